#include "serving/connection_registry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qd::serving {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRegistry::Clock;

// The registry is driven with explicit times, so minutes of idling take no time here.
class ConnectionRegistryTest : public ::testing::Test {
 protected:
  ConnectionRegistry::Limits limits{3, 5s, 60s};
  ConnectionRegistry registry{limits};
  const Clock::time_point t0 = Clock::now();
  std::vector<std::string> closed;

  ConnectionRegistry::Ticket admit(std::string name, Clock::duration at) {
    auto ticket = registry.admit(t0 + at, [this, name] { closed.push_back(name); });
    EXPECT_TRUE(ticket.has_value()) << name;
    return std::move(*ticket);
  }
};

TEST_F(ConnectionRegistryTest, FirstRequestAndIdleDeadlines) {
  auto silent = admit("silent", 0s);
  auto served = admit("served", 0s);
  served.set_busy(true, t0 + 1s);
  served.request_complete(t0 + 1s);
  served.set_busy(false, t0 + 2s);

  EXPECT_EQ(registry.sweep(t0 + 4s), t0 + 5s);
  EXPECT_TRUE(closed.empty());
  // A whole request ends the first-request deadline; the idle time counts from the last close.
  EXPECT_EQ(registry.sweep(t0 + 5s), t0 + 62s);
  EXPECT_EQ(closed, std::vector<std::string>{"silent"});
  EXPECT_EQ(registry.size(), 1u);

  registry.sweep(t0 + 61s);
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(registry.sweep(t0 + 62s), std::nullopt);
  EXPECT_EQ(closed, (std::vector<std::string>{"silent", "served"}));
}

TEST_F(ConnectionRegistryTest, AnOpenStreamIsNeverIdle) {
  auto watcher = admit("watcher", 0s);
  watcher.set_busy(true, t0);
  watcher.request_complete(t0);
  EXPECT_EQ(registry.sweep(t0 + 24h), std::nullopt);
  EXPECT_TRUE(closed.empty());

  // Idle again once its last stream ends.
  watcher.set_busy(false, t0 + 24h);
  registry.sweep(t0 + 24h + 59s);
  EXPECT_TRUE(closed.empty());
  registry.sweep(t0 + 24h + 60s);
  EXPECT_EQ(closed, std::vector<std::string>{"watcher"});
}

TEST_F(ConnectionRegistryTest, AFirstRequestThatNeverEndsIsClosedEvenWithAStreamOpen) {
  auto stalled = admit("stalled", 0s);
  stalled.set_busy(true, t0);
  registry.sweep(t0 + 5s);
  EXPECT_EQ(closed, std::vector<std::string>{"stalled"});
}

TEST_F(ConnectionRegistryTest, AtTheCapTheLongestIdleMakesRoom) {
  auto busy = admit("busy", 0s);
  busy.set_busy(true, t0);
  busy.request_complete(t0);
  auto fresh = admit("fresh", 2s);
  auto idle = admit("idle", 0s);
  idle.request_complete(t0 + 1s);
  idle.set_busy(false, t0 + 1s);  // idle since 1 s, before "fresh" was accepted
  ASSERT_EQ(registry.size(), 3u);

  auto second = admit("second", 3s);
  EXPECT_EQ(closed, std::vector<std::string>{"idle"});
  auto third = admit("third", 3s);
  EXPECT_EQ(closed, (std::vector<std::string>{"idle", "fresh"}));
  EXPECT_EQ(registry.size(), 3u) << "connections asked to close no longer count";

  // Only connections with open streams left: nothing can make room.
  second.set_busy(true, t0 + 3s);
  second.request_complete(t0 + 3s);
  third.set_busy(true, t0 + 3s);
  third.request_complete(t0 + 3s);
  EXPECT_FALSE(registry.admit(t0 + 4s, [] {}).has_value());
  EXPECT_EQ(closed.size(), 2u);

  // A connection that ends leaves its place to the next.
  { auto leaving = std::move(second); }
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_TRUE(registry.admit(t0 + 4s, [] {}).has_value());
}

TEST_F(ConnectionRegistryTest, WakesTheSweeperForAnEarlierDeadline) {
  int wakes = 0;
  registry.on_earlier_deadline([&] { ++wakes; });
  auto first = admit("first", 0s);
  EXPECT_EQ(wakes, 1) << "nothing was planned";
  auto second = admit("second", 1s);
  EXPECT_EQ(wakes, 1) << "a later deadline waits for the planned sweep";
  EXPECT_EQ(registry.sweep(t0 + 1s), t0 + 5s);
  first.request_complete(t0 + 2s);  // idle until 62 s: later than the planned 6 s
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(registry.sweep(t0 + 6s), t0 + 62s);
  EXPECT_EQ(closed, std::vector<std::string>{"second"});
  auto third = admit("third", 7s);  // its deadline, 12 s, comes before 62 s
  EXPECT_EQ(wakes, 2);
}

TEST_F(ConnectionRegistryTest, StoppingClosesEveryConnectionAndCountsThemUntilTheyAreGone) {
  auto fresh = admit("fresh", 0s);
  auto idle = admit("idle", 0s);
  idle.request_complete(t0);
  auto streaming = std::make_optional(admit("streaming", 0s));
  streaming->set_busy(true, t0);
  streaming->request_complete(t0);
  EXPECT_EQ(registry.busy(), 1u);

  registry.close_all();
  EXPECT_EQ(closed, (std::vector<std::string>{"fresh", "idle", "streaming"}));
  // Asked to close, they still count as open until their connections end.
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.open(), 3u);
  // A stream that ends while the connection closes does not bring it back.
  streaming->set_busy(false, t0 + 1s);
  EXPECT_EQ(registry.busy(), 0u);
  EXPECT_EQ(registry.sweep(t0 + 1h), std::nullopt);
  EXPECT_EQ(closed.size(), 3u);
  streaming.reset();
  EXPECT_EQ(registry.open(), 2u);
}

}  // namespace
}  // namespace qd::serving
