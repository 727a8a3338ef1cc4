#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qd::serving {

namespace asio = boost::asio;

// Decides which web pages may call the service, by the Origin header of their requests. The
// verdict comes from the headers alone, before any body byte is stored; only an origin the user
// has not decided on yet waits for an answer, and then only once its request is whole.
// Thread-safety: implementations take calls from any thread.
class OriginGate {
 public:
  enum class Verdict {
    kServe,   // go on
    kRefuse,  // PERMISSION_DENIED now (preflights: 403)
    kAsk,     // ask() decides
  };

  struct Answer {
    bool allowed = false;
    std::string refusal;  // why not, for the caller, when not allowed
  };

  virtual ~OriginGate() = default;

  // `origin` is the header as sent; nullopt when the request carries none.
  virtual Verdict verdict(std::optional<std::string_view> origin) const = 0;
  // The text a refused page gets.
  virtual std::string refusal(std::string_view origin) const = 0;
  // Waits, within a bound, for the user's answer about `origin`, which wants to call `method`.
  virtual asio::awaitable<Answer> ask(std::string origin, std::string method) = 0;
};

// Every page is served: what the service did before it asked anyone.
class ServeAnyOrigin : public OriginGate {
 public:
  Verdict verdict(std::optional<std::string_view>) const override { return Verdict::kServe; }
  std::string refusal(std::string_view) const override { return {}; }
  asio::awaitable<Answer> ask(std::string, std::string) override { co_return Answer{true, {}}; }
};

}  // namespace qd::serving
