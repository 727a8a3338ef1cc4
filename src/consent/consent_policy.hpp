#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consent/consent_prompt.hpp"
#include "consent/origin_decisions.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/wait_queue.hpp"
#include "serving/origin_gate.hpp"

namespace qd {

// How web pages are treated, from the settings file.
enum class WebPages {
  kAsk,     // listed sites and this machine's pages; others once the user allows them
  kListed,  // only listed sites and this machine's pages; nobody is asked
  kAny,     // every page, as before the user was asked about any
};

struct ConsentSettings {
  WebPages web_pages = WebPages::kAsk;
  std::vector<std::string> allowed_origins;  // serialised
  std::string settings_path;                 // named in refusals that the settings can lift
};

// Which web pages may drive the keyboards. Clients that are no page (no Origin header) and this
// machine's pages are served; in `ask` mode any other site waits, at its first call, for the
// user's answer to one desktop notification, shared by the site's calls meanwhile and bounded by
// `answer_time`; the answer is remembered in the decisions file. Answers of no one (no
// notification server, no answer in time, the notification closed) are not remembered: the site
// is asked again at a later call. Thread-safety: all members from any thread.
class ConsentPolicy : public serving::OriginGate,
                      public std::enable_shared_from_this<ConsentPolicy> {
 public:
  static constexpr std::chrono::seconds kAnswerTime{60};

  ConsentPolicy(asio::any_io_executor executor, ConsentSettings settings,
                std::string decisions_path, std::shared_ptr<ConsentPrompt> prompt,
                Clock::duration answer_time = kAnswerTime);

  // Reads the decisions file; a line for the log when it had to be moved aside.
  std::optional<std::string> load();
  // New settings (the settings file was read again).
  void apply(ConsentSettings settings);

  Verdict verdict(std::optional<std::string_view> origin) const override;
  std::string refusal(std::string_view origin) const override;
  asio::awaitable<Answer> ask(std::string origin, std::string method) override;

  // For `qdctl origins`: the decisions, and changes that take effect at once. Changing a
  // malformed origin is an error that says so. decide() writes the decisions file before it
  // returns (a user's answer on the notification server's thread does too): callers keep it off
  // the I/O threads.
  OriginDecisions::Entries decisions() const;
  Status decide(std::string_view origin, std::optional<OriginDecisions::Decision> decision);
  const std::string& decisions_path() const { return decisions_path_; }
  WebPages web_pages() const {
    std::lock_guard lock(mutex_);
    return settings_.web_pages;
  }

 private:
  enum class Outcome { kAllowed, kRefused, kUnanswered, kClosed, kUnavailable };
  struct Question {
    std::optional<Outcome> outcome;
    bool answered_on_screen = false;  // else the question is still up when it is settled
    std::optional<Timer> timer;       // strand-confined
  };

  asio::awaitable<void> put_question(std::string origin, std::string method,
                                     std::shared_ptr<Question> question);
  // Records the outcome (once), wakes the waiting calls, writes what the user decided.
  void settle(const std::string& origin, const std::shared_ptr<Question>& question, Outcome outcome,
              bool by_user = true);
  void save();
  std::string refusal_locked(const std::string& origin, std::optional<Outcome> outcome) const;

  asio::strand<asio::any_io_executor> strand_;
  const std::string decisions_path_;
  const std::shared_ptr<ConsentPrompt> prompt_;
  const Clock::duration answer_time_;

  mutable std::mutex mutex_;  // guards what follows
  ConsentSettings settings_;
  OriginDecisions::Entries decisions_;
  std::map<std::string, std::shared_ptr<Question>> asking_;
  static constexpr std::size_t kMaxRemembered = 1024;
  std::set<std::string> told_unavailable_;  // origins whose "cannot ask" line was logged
  WaitQueue answered_;
  // Taken for each call to the prompt (show, withdraw), so the desktop question takes at most
  // one thread of the blocking pool however many sites ask at once.
  AsyncMutex prompt_turn_;

  std::mutex file_mutex_;  // serialises writes of the decisions file
};

std::optional<WebPages> web_pages_named(std::string_view name);

}  // namespace qd
