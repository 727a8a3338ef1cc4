// Which web pages may call: the origin forms, the decisions file, and the user's consent asked
// once per site through a scripted prompt, on the manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "consent/consent_policy.hpp"
#include "consent/origin_decisions.hpp"
#include "runtime/runtime.hpp"
#include "serving/origin.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using Verdict = serving::OriginGate::Verdict;
using Decision = OriginDecisions::Decision;

TEST(Origin, ThisMachinesPagesAndLookalikes) {
  struct Case {
    const char* origin;
    bool this_machine;
  };
  const Case cases[] = {
      {"null", true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]", true},
      {"http://[::1]:3000", true},
      {"HTTP://LOCALHOST:5173", true},
      {"http://localhost:80", true},  // the default port spelled out
      {"https://localhost:443", true},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example", false},
      {"http://localhost/", false},  // no browser sends a path
      {"http://localhost:", false},
      {"http://localhost:0080", false},
      {"http://[::1", false},
      {"http://user@localhost", false},
      {"https://app.example", false},
      {"file://", false},
      {"", false},
      {"Null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serving::is_this_machines_page(c.origin), c.this_machine) << c.origin;
  }
}

// Serialisation lowercases the host and drops a port equal to the scheme's default (443 for https,
// 80 for http), keeping any other. A non-ASCII host must already be in punycode. Control bytes,
// paths, a zero-padded port, a port above 65535, a missing scheme and "null" give no origin.
TEST(Origin, SerialisedAsBrowsersSendThem) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://App.Example", "https://app.example"},
      {"https://a.example:443", "https://a.example"},
      {"http://b.example:80", "http://b.example"},
      {"http://b.example:8080", "http://b.example:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://bücher.example", std::nullopt},
      {"https://a.example\x01", std::nullopt},
      {"https://a.example/", std::nullopt},
      {"https://a.example:0443", std::nullopt},
      {"https://a.example:99999", std::nullopt},
      {"http://[::1", std::nullopt},
      {"app.example", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serving::serialised_origin(c.text), c.origin) << c.text;
}

TEST(Origin, OnlyLoopbackHostsAreThisMachine) {
  for (const char* host :
       {"localhost", "localhost:3814", "127.0.0.1:3814", "[::1]:3814", "[::1]", "LOCALHOST:3814"}) {
    EXPECT_TRUE(serving::is_loopback_authority(host)) << host;
  }
  for (const char* host : {"evil.example:3814", "localhost.evil.example", "127.0.0.2:3814",
                           "localhost:3814x", "", "[::2]:3814"}) {
    EXPECT_FALSE(serving::is_loopback_authority(host)) << host;
  }
}

// A private directory, removed at the end.
class TempDir {
 public:
  // The name joins the process id with a per-process counter, so test processes running side by
  // side and several TempDirs in one process each get their own directory.
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("qd-consent-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  // Removes the whole tree, including files the code under test moved aside inside it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::filesystem::path path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(OriginDecisions, RoundTripAtomicWriteAndAnUnreadableFileMovedAside) {
  TempDir dir;
  // The file lies in a subdirectory that does not exist yet. load() must treat the missing file as
  // no entries, and the save below leaves the directory in place.
  std::string path = dir.file("qd-driver/origins.toml");
  EXPECT_TRUE(OriginDecisions::load(path).entries.empty());

  OriginDecisions::Entries entries{
      {"https://app.example", {Decision::kAllowed, "2026-12-13T10:00:00Z"}},
      {"https://evil.example:8443", {Decision::kRefused, "2026-12-13T11:00:00Z"}},
  };
  // nullopt from save() and from load().problem means no problem was found.
  ASSERT_EQ(OriginDecisions::save(path, entries), std::nullopt);
  auto loaded = OriginDecisions::load(path);
  EXPECT_EQ(loaded.problem, std::nullopt);
  ASSERT_EQ(loaded.entries.size(), 2u);
  EXPECT_EQ(loaded.entries.at("https://app.example").decision, Decision::kAllowed);
  EXPECT_EQ(loaded.entries.at("https://evil.example:8443").decided, "2026-12-13T11:00:00Z");
  // Written through a temporary file that is renamed over the old one: nothing else is left.
  auto files = std::distance(std::filesystem::directory_iterator(dir.path() / "qd-driver"),
                             std::filesystem::directory_iterator());
  EXPECT_EQ(files, 1);

  // Three unreadable files: a decision value outside the known ones, a broken table header, and an
  // origin with a path. Each load gives no entries and a problem naming the new path with an
  // .unreadable- suffix, and leaves nothing at the old path.
  for (const char* text :
       {"[[origin]]\norigin = \"https://a.example\"\ndecision = \"maybe\"\n", "[[origin]\n",
        "[[origin]]\norigin = \"https://a.example/x\"\n"
        "decision = \"allowed\"\n"}) {
    // A new stream each round recreates the file the previous load moved away.
    std::ofstream(path) << text;
    auto broken = OriginDecisions::load(path);
    EXPECT_TRUE(broken.entries.empty()) << text;
    ASSERT_TRUE(broken.problem) << text;
    EXPECT_NE(broken.problem->find("moved it to " + path + ".unreadable-"), std::string::npos)
        << *broken.problem;
    EXPECT_FALSE(std::filesystem::exists(path)) << "moved aside, so the next save starts afresh";
  }
}

// Answers as the test says, and counts the questions.
class ScriptedPrompt : public ConsentPrompt {
 public:
  // Counts callers inside show() and records the most at once. Waiting on held_cv_ releases
  // mutex_, so several callers can be counted while held. Once let through, show() fails if
  // unavailable. Otherwise it stores the origin and the reply callback and returns the running
  // count as the id, 1 for the first question.
  Result<std::uint32_t> show(const std::string& origin, const std::string&,
                             Replied replied) override {
    {
      std::unique_lock lock(mutex_);
      ++showing;
      most_showing = std::max(most_showing.load(), showing.load());
      held_cv_.wait(lock, [this] { return !hold_shows; });
      --showing;
    }
    std::lock_guard lock(mutex_);
    if (unavailable) return Error{"no notification server"};
    ++shown;
    asked.push_back(origin);
    replied_ = std::move(replied);
    return static_cast<std::uint32_t>(shown);
  }
  // Drops the stored callback, so an answer() after a withdraw fails its assertion.
  void withdraw(std::uint32_t) override {
    std::lock_guard lock(mutex_);
    ++withdrawn;
    replied_ = nullptr;
  }
  // Takes the callback out under the lock but calls it only after releasing the lock, so a reply
  // that calls back into this prompt cannot deadlock on the non-recursive mutex. The exchange also
  // means each question is answered at most once.
  void answer(Reply reply) {
    Replied replied;
    {
      std::lock_guard lock(mutex_);
      replied = std::exchange(replied_, nullptr);
    }
    ASSERT_TRUE(replied) << "no question on screen";
    replied(reply);
  }
  // While held, show() waits, as a notification server that is slow to answer does.
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      hold_shows = held;
    }
    // Notifies after unlocking, so the woken show() calls do not wake only to block on the mutex.
    held_cv_.notify_all();
  }
  // True from the moment show() stores a callback until answer() or withdraw() clears it.
  bool on_screen() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(replied_);
  }

  // These are atomics so the test thread can read them while show() runs on another thread; asked
  // is only written under mutex_.
  std::atomic<bool> unavailable{false};
  std::atomic<int> shown{0};
  std::atomic<int> withdrawn{0};
  std::atomic<int> showing{0};
  std::atomic<int> most_showing{0};
  std::vector<std::string> asked;

 private:
  std::mutex mutex_;
  std::condition_variable held_cv_;
  bool hold_shows = false;
  Replied replied_;
};

class ConsentTest : public ::testing::Test {
 protected:
  // Each test starts with a policy in ask mode on an empty decisions file in its own TempDir.
  void SetUp() override {
    runtime_ = std::make_unique<Runtime>();
    runner_ = std::thread([this] { runtime_->run(); });
    prompt_ = std::make_shared<ScriptedPrompt>();
    policy_ = make_policy(WebPages::kAsk);
  }
  // The policy is released after the runtime thread has joined and before the runtime, whose
  // executor it was built on.
  void TearDown() override {
    runtime_->stop();
    runner_.join();
    policy_.reset();
    runtime_.reset();
  }

  // Each call builds a new policy on the same decisions file, so a second call stands for a
  // restart; load() must report no problem.
  std::shared_ptr<ConsentPolicy> make_policy(WebPages mode) {
    ConsentSettings settings{mode, {"https://listed.example"}, "/cfg/settings.toml"};
    auto policy = std::make_shared<ConsentPolicy>(runtime_->executor(), settings,
                                                  dir_.file("origins.toml"), prompt_);
    EXPECT_EQ(policy->load(), std::nullopt);
    return policy;
  }

  std::future<serving::OriginGate::Answer> ask(const std::string& origin) {
    return asio::co_spawn(runtime_->executor(), policy_->ask(origin, "sendMsg"), asio::use_future);
  }

  // Polls every millisecond for about 2 s. The final ASSERT returns only from this helper, so the
  // test body goes on after a timeout and fails there.
  template <class Done>
  static void wait_until(Done done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }

  TempDir dir_;
  std::unique_ptr<Runtime> runtime_;
  std::thread runner_;
  std::shared_ptr<ScriptedPrompt> prompt_;
  std::shared_ptr<ConsentPolicy> policy_;
};

// Sites asking at once are put to the user one call at a time: a burst of made-up origins
// against a slow notification server parks one thread of the blocking pool, not all of them.
TEST_F(ConsentTest, ManySitesAskingAtOnceTakeOneThreadForTheQuestions) {
  // While held, each show() stays inside, so showing counts the questions being put at the same
  // time.
  prompt_->hold(true);
  std::vector<std::future<serving::OriginGate::Answer>> answers;
  for (int i = 0; i < 24; ++i)
    answers.push_back(ask("https://site" + std::to_string(i) + ".example"));
  // Once one question is held, 200 ms of real time gives other calls room to enter show(), yet
  // most_showing must still be 1.
  wait_until([&] { return prompt_->showing == 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for more, had they run
  EXPECT_EQ(prompt_->most_showing, 1);
  prompt_->hold(false);
  wait_until([&] { return prompt_->shown == 24; });
  EXPECT_EQ(prompt_->most_showing, 1);
  // The last question on screen is closed while the runtime its timer lives on still runs.
  prompt_->answer(ConsentPrompt::Reply::kClosed);
}

// No origin, null, this machine's pages and listed origins (matched after serialisation) are
// served in every mode. Stored decisions count in ask mode, listed mode refuses every other site,
// and any mode serves all. An origin with a path is refused rather than asked.
TEST_F(ConsentTest, VerdictsByModeFromTheHeadersAlone) {
  ASSERT_TRUE(policy_->decide("https://allowed.example", Decision::kAllowed));
  ASSERT_TRUE(policy_->decide("https://refused.example", Decision::kRefused));
  struct Case {
    std::optional<std::string_view> origin;
    Verdict ask, listed, any;
  };
  const Case cases[] = {
      {std::nullopt, Verdict::kServe, Verdict::kServe, Verdict::kServe},  // qdctl, grpc tools
      {"null", Verdict::kServe, Verdict::kServe, Verdict::kServe},
      {"http://localhost:5173", Verdict::kServe, Verdict::kServe, Verdict::kServe},
      {"https://listed.example", Verdict::kServe, Verdict::kServe, Verdict::kServe},
      {"HTTPS://LISTED.EXAMPLE:443", Verdict::kServe, Verdict::kServe, Verdict::kServe},
      {"https://allowed.example", Verdict::kServe, Verdict::kRefuse, Verdict::kServe},
      {"https://refused.example", Verdict::kRefuse, Verdict::kRefuse, Verdict::kServe},
      {"https://new.example", Verdict::kAsk, Verdict::kRefuse, Verdict::kServe},
      {"http://localhost.new.example", Verdict::kAsk, Verdict::kRefuse, Verdict::kServe},
      {"https://new.example/", Verdict::kRefuse, Verdict::kRefuse, Verdict::kServe},
  };
  for (WebPages mode : {WebPages::kAsk, WebPages::kListed, WebPages::kAny}) {
    // apply() changes the mode of the running policy between passes.
    policy_->apply(ConsentSettings{mode, {"https://listed.example"}, "/cfg/settings.toml"});
    for (const auto& c : cases) {
      Verdict expected = mode == WebPages::kAsk      ? c.ask
                         : mode == WebPages::kListed ? c.listed
                                                     : c.any;
      EXPECT_EQ(policy_->verdict(c.origin), expected)
          << c.origin.value_or("(none)") << " in mode " << static_cast<int>(mode);
    }
  }
}

// Two calls from one origin while a question is open share it: one prompt, and one answer allows
// both. The first call stays pending until the user replies.
TEST_F(ConsentTest, OneQuestionForConcurrentCallsAndAnAllowIsRemembered) {
  auto first = ask("https://app.example");
  auto second = ask("https://app.example");
  wait_until([&] { return prompt_->on_screen(); });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "the call waits for the user";
  prompt_->answer(ConsentPrompt::Reply::kAllow);
  EXPECT_TRUE(first.get().allowed);
  EXPECT_TRUE(second.get().allowed);
  EXPECT_EQ(prompt_->shown, 1);
  EXPECT_EQ(policy_->verdict(std::string_view("https://app.example")), Verdict::kServe);

  // Kept across a restart.
  auto restarted = make_policy(WebPages::kAsk);
  EXPECT_EQ(restarted->verdict(std::string_view("https://app.example")), Verdict::kServe);
}

// A refusal is stored, and its text names the origin and the command that would allow it. A fresh
// policy on the same file still refuses.
TEST_F(ConsentTest, ARefusalIsRememberedAndNamesTheCommandThatAllows) {
  auto call = ask("https://evil.example");
  wait_until([&] { return prompt_->on_screen(); });
  prompt_->answer(ConsentPrompt::Reply::kDeny);
  auto answer = call.get();
  EXPECT_FALSE(answer.allowed);
  EXPECT_NE(answer.refusal.find("https://evil.example"), std::string::npos) << answer.refusal;
  EXPECT_NE(answer.refusal.find("qdctl origins allow https://evil.example"), std::string::npos)
      << answer.refusal;
  EXPECT_EQ(policy_->verdict(std::string_view("https://evil.example")), Verdict::kRefuse);
  auto restarted = make_policy(WebPages::kAsk);
  EXPECT_EQ(restarted->verdict(std::string_view("https://evil.example")), Verdict::kRefuse);
}

TEST_F(ConsentTest, NoAnswerInTimeOrAClosedQuestionRefusesThisCallOnly) {
  {
    // Manual time in this block: one second short of kAnswerTime the call still waits, and the
    // last second refuses it.
    test::ManualClock clock;
    auto call = ask("https://slow.example");
    wait_until([&] { return prompt_->on_screen(); });
    test::ManualClock::advance(runtime_->executor(),
                               ConsentPolicy::kAnswerTime - std::chrono::seconds(1));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    test::ManualClock::advance(runtime_->executor(), std::chrono::seconds(1));
    auto answer = call.get();
    EXPECT_FALSE(answer.allowed);
    EXPECT_NE(answer.refusal.find("did not answer in time"), std::string::npos) << answer.refusal;
    // After the timeout, the question is withdrawn from the screen.
    wait_until([&] { return prompt_->withdrawn == 1; });
  }
  // A timeout is not stored, so the origin is asked again next time.
  EXPECT_EQ(policy_->verdict(std::string_view("https://slow.example")), Verdict::kAsk);

  auto closed = ask("https://slow.example");
  wait_until([&] { return prompt_->on_screen(); });
  // Closing the question refuses only this call and stores nothing; shown reaches 2 for the two
  // questions.
  prompt_->answer(ConsentPrompt::Reply::kClosed);
  EXPECT_FALSE(closed.get().allowed);
  EXPECT_EQ(policy_->verdict(std::string_view("https://slow.example")), Verdict::kAsk);
  EXPECT_EQ(prompt_->shown, 2);
}

TEST_F(ConsentTest, NoOneToAskRefusesAtOnceAndADecisionFromTheCommandLineAnswersAWaitingCall) {
  // With no prompt available, the call is refused at once and nothing is stored.
  prompt_->unavailable = true;
  auto answer = ask("https://app.example").get();
  EXPECT_FALSE(answer.allowed);
  EXPECT_NE(answer.refusal.find("cannot be asked"), std::string::npos) << answer.refusal;
  EXPECT_EQ(policy_->verdict(std::string_view("https://app.example")), Verdict::kAsk);

  prompt_->unavailable = false;
  auto waiting = ask("https://app.example");
  wait_until([&] { return prompt_->on_screen(); });
  // A decision made while a question is open answers the waiting call; deciding nullopt forgets
  // it, so the origin is asked again.
  ASSERT_TRUE(policy_->decide("https://app.example", Decision::kAllowed));
  EXPECT_TRUE(waiting.get().allowed);
  ASSERT_TRUE(policy_->decide("https://app.example", std::nullopt));
  EXPECT_EQ(policy_->verdict(std::string_view("https://app.example")), Verdict::kAsk);
  // decide() rejects this machine's own pages and text that is not an origin.
  EXPECT_FALSE(policy_->decide("http://localhost:5173", Decision::kRefused));
  EXPECT_FALSE(policy_->decide("app.example", Decision::kAllowed));
}

}  // namespace
}  // namespace qd
