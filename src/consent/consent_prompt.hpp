#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/result.hpp"

namespace qd {

// Asks the desktop user whether a web site may use the service. Real: a desktop notification
// with actions; tests: a scripted one. Thread-safety: all members from any thread; show() and
// withdraw() may block (D-Bus round trips), so callers run them on the blocking pool.
class ConsentPrompt {
 public:
  enum class Reply { kAllow, kDeny, kClosed };
  using Replied = std::function<void(Reply)>;

  virtual ~ConsentPrompt() = default;

  // Shows the question about `origin`, which wants to call `method`. `replied` runs at most once,
  // on any thread, when the user answers or closes the question. An error says why no one can be
  // asked (no notification server, or one without actions).
  virtual Result<std::uint32_t> show(const std::string& origin, const std::string& method,
                                     Replied replied) = 0;
  // Takes an unanswered question off the screen; `replied` of its show() does not run after.
  virtual void withdraw(std::uint32_t id) = 0;
};

}  // namespace qd
