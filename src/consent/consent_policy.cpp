/*
 * Decides which web origins may use the service: verdict() answers at once from settings and
 * remembered decisions, and ask() handles the undecided case with one desktop question per origin.
 * The first ask() for an origin creates a Question in asking_ and spawns put_question on the
 * strand, and every concurrent ask() for that origin waits on answered_ until settle() records an
 * outcome. settle() is reached from the prompt's reply callback, the answer timer, a failed show
 * or decide() from the command line, and only its first call per Question counts. Allowed and
 * refused outcomes go into decisions_ and through save() to the decisions file; the other outcomes
 * are only reported.
 */
#include "consent/consent_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "serving/origin.hpp"

namespace qd {

namespace {

// The command that lifts a refusal made by the user; refusal_locked appends it except in listed
// mode, where only the settings file can lift a refusal.
std::string approve_hint(const std::string& origin) {
  return fmt::format("to allow it, run: qdctl origins allow {}", origin);
}

}  // namespace

// Exact, case-sensitive match of the settings value; any other name gives nothing, so the caller
// can report it.
std::optional<WebPages> web_pages_named(std::string_view name) {
  if (name == "ask") return WebPages::kAsk;
  if (name == "listed") return WebPages::kListed;
  if (name == "any") return WebPages::kAny;
  return std::nullopt;
}

ConsentPolicy::ConsentPolicy(asio::any_io_executor executor, ConsentSettings settings,
                             std::string decisions_path, std::shared_ptr<ConsentPrompt> prompt,
                             Clock::duration answer_time)
    : strand_(asio::make_strand(std::move(executor))),
      decisions_path_(std::move(decisions_path)),
      prompt_(std::move(prompt)),
      answer_time_(answer_time),
      settings_(std::move(settings)) {}

// The file is read before the lock is taken, so slow disk I/O does not hold up verdict() or ask();
// the loaded entries then replace the in-memory decisions wholesale.
std::optional<std::string> ConsentPolicy::load() {
  auto loaded = OriginDecisions::load(decisions_path_);
  std::lock_guard lock(mutex_);
  decisions_ = std::move(loaded.entries);
  return loaded.problem;
}

void ConsentPolicy::apply(ConsentSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

// Checks run in this order: no Origin header or this machine's page, then any mode, then
// allowed_origins, then listed mode, then the decisions file. Example: in ask mode, an origin
// found neither in allowed_origins nor in decisions_ yields kAsk, which sends the caller on to
// ask().
serving::OriginGate::Verdict ConsentPolicy::verdict(std::optional<std::string_view> origin) const {
  if (!origin || serving::is_this_machines_page(*origin)) return Verdict::kServe;
  std::lock_guard lock(mutex_);
  if (settings_.web_pages == WebPages::kAny) return Verdict::kServe;
  auto serialised = serving::serialised_origin(*origin);
  // No browser sends a malformed origin; nothing could ever be decided about it.
  if (!serialised) return Verdict::kRefuse;
  const auto& listed = settings_.allowed_origins;
  if (std::find(listed.begin(), listed.end(), *serialised) != listed.end()) return Verdict::kServe;
  if (settings_.web_pages == WebPages::kListed) return Verdict::kRefuse;
  auto decided = decisions_.find(*serialised);
  if (decided == decisions_.end()) return Verdict::kAsk;
  return decided->second.decision == OriginDecisions::Decision::kAllowed ? Verdict::kServe
                                                                         : Verdict::kRefuse;
}

std::string ConsentPolicy::refusal(std::string_view origin) const {
  auto serialised = serving::serialised_origin(origin);
  if (!serialised) {
    return fmt::format("origin {} may not call this service: it is not an origin a browser sends",
                       origin);
  }
  std::lock_guard lock(mutex_);
  return refusal_locked(*serialised, std::nullopt);
}

// The caller holds mutex_, since settings_ is read. In listed mode the outcome is ignored because
// only the settings can help; otherwise a missing outcome or kRefused reads as a refusal by the
// user.
std::string ConsentPolicy::refusal_locked(const std::string& origin,
                                          std::optional<Outcome> outcome) const {
  if (settings_.web_pages == WebPages::kListed) {
    return fmt::format(
        "origin {} may not call this service: it is not in allowed_origins of qd-driver's "
        "settings ({}), and web_pages = \"listed\" serves no other site",
        origin, settings_.settings_path);
  }
  std::string why = "the user refused it";
  if (outcome == Outcome::kUnanswered) {
    why = "the user did not answer in time";
  } else if (outcome == Outcome::kClosed) {
    why = "the user closed the question without answering";
  } else if (outcome == Outcome::kUnavailable) {
    why = "the user cannot be asked on this desktop (no notification server with buttons)";
  }
  return fmt::format("origin {} may not call this service: {}; {}", origin, why,
                     approve_hint(origin));
}

asio::awaitable<serving::OriginGate::Answer> ConsentPolicy::ask(std::string origin,
                                                                std::string method) {
  auto serialised = serving::serialised_origin(origin);
  // A malformed origin is refused without asking anyone, through refusal(), which takes the lock
  // itself.
  if (!serialised) co_return Answer{false, refusal(origin)};
  std::shared_ptr<Question> question;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Decided while this call's body was on its way.
    if (auto decided = decisions_.find(*serialised); decided != decisions_.end()) {
      if (decided->second.decision == OriginDecisions::Decision::kAllowed)
        co_return Answer{true, {}};
      co_return Answer{false, refusal_locked(*serialised, std::nullopt)};
    }
    // operator[] inserts an empty pointer for a new origin; the caller that finds it empty creates
    // the shared Question and is the only one to put it, so a burst of calls from one site
    // produces one notification.
    auto& asking = asking_[*serialised];
    if (!asking) {
      asking = std::make_shared<Question>();
      first = true;
    }
    question = asking;
  }
  if (first) {
    spawn(strand_, put_question(*serialised, std::move(method), question), "consent question");
  }
  // The predicate reads outcome, which settle() sets under this same mutex_ before calling
  // notify_all.
  co_await answered_.wait(mutex_, [&question] { return question->outcome.has_value(); });
  std::lock_guard lock(mutex_);
  if (*question->outcome == Outcome::kAllowed) co_return Answer{true, {}};
  co_return Answer{false, refusal_locked(*serialised, question->outcome)};
}

asio::awaitable<void> ConsentPolicy::put_question(std::string origin, std::string method,
                                                  std::shared_ptr<Question> question) {
  // Holding self keeps the policy alive until this coroutine ends, while the prompt callback
  // captures only a weak pointer, so a reply arriving after the policy is gone is dropped.
  auto self = shared_from_this();
  log_line(
      fmt::format("web site {} asks to use the keyboards ({}): asking the user", origin, method));
  // The user's time counts from the question being put, showing it included. Strand-confined
  // from here: settle() cancels the timer through the strand too.
  question->timer.emplace(strand_, answer_time_);
  std::weak_ptr<ConsentPolicy> weak = self;
  // One call to the desktop at a time: the prompt serialises its D-Bus calls anyway, and a burst
  // of made-up origins must not park every thread of the blocking pool, which the devices need.
  auto turn = co_await prompt_turn_.lock();
  auto shown = co_await run_blocking([this, origin, method, question, weak] {
    return prompt_->show(origin, method, [weak, origin, question](ConsentPrompt::Reply reply) {
      auto policy = weak.lock();
      if (!policy) return;
      Outcome outcome = reply == ConsentPrompt::Reply::kAllow  ? Outcome::kAllowed
                        : reply == ConsentPrompt::Reply::kDeny ? Outcome::kRefused
                                                               : Outcome::kClosed;
      policy->settle(origin, question, outcome);
    });
  });
  // show() failed, so no reply callback will come: the question is settled here as kUnavailable,
  // which is not written to the decisions file, so a later call asks again.
  if (!shown) {
    bool first_time = false;
    {
      std::lock_guard lock(mutex_);
      // Bounded: a local program can send any number of made-up origins.
      if (told_unavailable_.size() >= kMaxRemembered) told_unavailable_.clear();
      first_time = told_unavailable_.insert(origin).second;
    }
    if (first_time) {
      log_line(
          fmt::format("cannot ask the user about web site {}: {}; its calls are refused "
                      "until it is allowed with `qdctl origins allow {}`",
                      origin, shown.error().message, origin));
    }
    settle(origin, question, Outcome::kUnavailable);
    co_return;
  }
  // The question is up: waiting for its answer takes no turn.
  { auto end_of_turn = std::move(turn); }
  bool answered = false;
  {
    std::lock_guard lock(mutex_);
    answered = question->outcome.has_value();
  }
  // Any error of the wait, cancellation by settle() included, is taken as a tuple and ignored; the
  // outcome is read again below. Since this coroutine runs on the strand and settle() posts its
  // cancel there, the cancel cannot run between the check above and the start of this wait.
  if (!answered) co_await question->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  bool on_screen = false;
  {
    std::lock_guard lock(mutex_);
    answered = question->outcome.has_value();
    on_screen = !question->answered_on_screen;
  }
  // If a reply lands between the check above and this call, settle() keeps whichever outcome came
  // first.
  if (!answered) settle(origin, question, Outcome::kUnanswered);
  if (!answered || on_screen) {
    // Unanswered, or answered from the command line meanwhile: the question goes.
    std::uint32_t id = shown.value();
    auto withdraw_turn = co_await prompt_turn_.lock();
    co_await run_blocking([this, id] {
      prompt_->withdraw(id);
      return true;
    });
  }
}

// The erase compares pointers, so only this Question's entry is removed; a later ask() for the
// origin then finds the decision or, for outcomes that are not remembered, starts a new question.
void ConsentPolicy::settle(const std::string& origin, const std::shared_ptr<Question>& question,
                           Outcome outcome, bool by_user) {
  {
    std::lock_guard lock(mutex_);
    if (question->outcome) return;
    question->outcome = outcome;
    // Tells put_question whether the notification is already gone: true for a reply from the
    // prompt, false for kUnanswered and for decide(), which makes put_question withdraw it.
    question->answered_on_screen = by_user && outcome != Outcome::kUnanswered;
    if (auto it = asking_.find(origin); it != asking_.end() && it->second == question) {
      asking_.erase(it);
    }
    if (outcome == Outcome::kAllowed || outcome == Outcome::kRefused) {
      decisions_[origin] =
          OriginDecisions::Entry{outcome == Outcome::kAllowed ? OriginDecisions::Decision::kAllowed
                                                              : OriginDecisions::Decision::kRefused,
                                 OriginDecisions::now_utc()};
    }
    answered_.notify_all();
  }
  // The timer is strand-confined, so its cancellation is posted to the strand rather than done
  // here; the handler captures the Question so the timer stays alive until it runs.
  asio::post(strand_, [question] {
    if (question->timer) question->timer->cancel();
  });
  switch (outcome) {
    case Outcome::kAllowed:
    case Outcome::kRefused:
      if (by_user) {
        log_line(fmt::format("web site {} {} by the user", origin,
                             outcome == Outcome::kAllowed ? "allowed" : "refused"));
      }
      save();
      break;
    case Outcome::kUnanswered:
      log_line(fmt::format("web site {}: the user did not answer in {} s; refused for now", origin,
                           std::chrono::duration_cast<std::chrono::seconds>(answer_time_).count()));
      break;
    case Outcome::kClosed:
      log_line(fmt::format("web site {}: the user closed the question; refused for now", origin));
      break;
    // Nothing is logged here: put_question has already logged this origin's first failure.
    case Outcome::kUnavailable:
      break;
  }
}

// file_mutex_ is taken before the snapshot is copied, so writes happen in lock order and each one
// writes a snapshot at least as new as the last; the file is written outside mutex_, so verdict()
// is not held up by disk I/O.
void ConsentPolicy::save() {
  std::lock_guard file(file_mutex_);
  OriginDecisions::Entries snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = decisions_;
  }
  if (auto problem = OriginDecisions::save(decisions_path_, snapshot)) {
    log_line("the decisions about web sites are not kept after a restart: " + *problem);
  }
}

OriginDecisions::Entries ConsentPolicy::decisions() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}

Status ConsentPolicy::decide(std::string_view origin,
                             std::optional<OriginDecisions::Decision> decision) {
  auto serialised = serving::serialised_origin(origin);
  // verdict() always serves this machine's pages, so a decision about one would never be
  // consulted; it is rejected as an error.
  if (!serialised || serving::is_this_machines_page(*serialised)) {
    return Error{fmt::format(
        "\"{}\" is {}: write the origin as the browser shows it, scheme://host[:port], as in "
        "https://app.example",
        origin, serialised ? "one of this machine's pages, which are always served" : "no origin")};
  }
  std::shared_ptr<Question> pending;
  {
    std::lock_guard lock(mutex_);
    if (decision) {
      decisions_[*serialised] = OriginDecisions::Entry{*decision, OriginDecisions::now_utc()};
    } else {
      decisions_.erase(*serialised);
    }
    if (auto it = asking_.find(*serialised); it != asking_.end()) pending = it->second;
  }
  // A call waiting for the user is answered by the decision just made.
  if (pending && decision) {
    // settle() saves the decisions file itself, so save() runs only on the other branch; by_user
    // false makes put_question withdraw the notification. Forgetting an origin leaves any pending
    // question waiting for the user.
    settle(*serialised, pending,
           *decision == OriginDecisions::Decision::kAllowed ? Outcome::kAllowed : Outcome::kRefused,
           false);
  } else {
    save();
  }
  log_line(fmt::format("web site {} {} from the command line", *serialised,
                       decision ? OriginDecisions::name(*decision) : "forgotten"));
  return {};
}

}  // namespace qd
