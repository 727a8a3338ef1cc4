/*
 * Unit tests for the runtime's asynchronous building blocks: the bounded channel, broadcast,
 * watch, async mutex, cancellation scope, manual clock, sleep, run_blocking and log_line. Most
 * tests drive one io_context through the test_support helpers run_task and settle. A coroutine
 * advances only while the test runs that context, so the point where each send, receive or wake
 * happens is fixed. The ManualClock tests replace real time with a clock that only the test moves.
 * RunBlocking uses two runtimes on their own threads, and LogLine forks a child that logs into a
 * pipe the parent reads back.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation_scope.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::run_task;
using test::settle;

// With capacity 2 the spawned producer finishes two sends with no reader, then suspends on the
// third until a recv makes room.
TEST(BoundedChannel, SendWaitsWhileFullAndResumesWhenDrained) {
  asio::io_context io;
  auto tx_rx = make_channel<int>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  std::vector<int> sent;
  asio::co_spawn(
      io,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          EXPECT_TRUE(co_await tx.send(i));
          sent.push_back(i);
        }
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1}));  // the third send waits for room

  // Taking 0 out frees one slot; the following settle lets the suspended send of 2 finish, so sent
  // then holds all three.
  EXPECT_EQ(run_task(io, rx.recv()), 0);
  settle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(run_task(io, rx.recv()), 1);
  EXPECT_EQ(run_task(io, rx.recv()), 2);
}

// Capacity 1 is already taken by "first", so the second send suspends; dropping the only receiver
// must resume it with false, and a later send must return false as well.
TEST(BoundedChannel, DroppedReceiverFailsWaitingAndLaterSends) {
  asio::io_context io;
  auto tx_rx = make_channel<std::string>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  EXPECT_EQ(tx.try_send("first"), Offer::kSent);
  std::optional<bool> waiting_result;
  asio::co_spawn(
      io,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        waiting_result = co_await tx.send("second");
      },
      asio::detached);
  settle(io);
  EXPECT_FALSE(waiting_result.has_value());

  { auto gone = std::move(rx); }
  // The block above moved rx into a local that dies at its closing brace; that is how these tests
  // drop one end of a channel.
  settle(io);
  EXPECT_EQ(waiting_result, false);
  EXPECT_FALSE(run_task(io, tx.send("third")));
  EXPECT_TRUE(tx.is_closed());
}

// Only one sender exists and it is dropped after queueing 7; recv still yields the queued 7 before
// nullopt marks the end, so buffered items outlive their senders.
TEST(BoundedChannel, ReceiverDrainsQueueAfterLastSenderThenEnds) {
  asio::io_context io;
  auto tx_rx = make_channel<int>(4);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  EXPECT_EQ(tx.try_send(7), Offer::kSent);
  { auto gone = std::move(tx); }
  EXPECT_EQ(run_task(io, rx.recv()), 7);
  EXPECT_EQ(run_task(io, rx.recv()), std::nullopt);
}

// close() on the receiving side resumes a recv that is already suspended, and try_send afterwards
// reports kClosed instead of queueing.
TEST(BoundedChannel, CloseWakesPendingReceive) {
  asio::io_context io;
  auto tx_rx = make_channel<int>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // The outer optional records whether recv finished at all; the inner one is recv's own result,
  // nullopt meaning the channel ended.
  std::optional<std::optional<int>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  settle(io);
  EXPECT_FALSE(got.has_value());
  rx.close();
  settle(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(tx.try_send(1), Offer::kClosed);
}

// Four producers on a four-thread pool push 0 to 1999 between them through only 3 slots, so
// senders contend all the time; the receiver's sum must be n(n-1)/2 = 2000·1999/2 = 1999000, which
// fails if any value is lost or delivered twice.
TEST(BoundedChannel, ManyProducersOnAThreadPoolLoseNothing) {
  asio::thread_pool pool(4);
  auto tx_rx = make_channel<int>(3);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  constexpr int kProducers = 4, kEach = 500;
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        pool,
        [p, tx = tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await tx.send(p * kEach + i);
        },
        asio::detached);
  }
  { auto gone = std::move(tx); }
  // The test's own sender was dropped just above, leaving only the producers' copies, so recv
  // returns nullopt and the loop ends once all four producers have finished.
  auto total = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<long> {
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
      },
      asio::use_future);
  long n = kProducers * kEach;
  EXPECT_EQ(total.get(), n * (n - 1) / 2);
  pool.join();
}

// send returns how many receivers it reached, 2 here; with capacity 4 both items stay buffered for
// each receiver independently.
TEST(Broadcast, EveryReceiverSeesEveryItemInOrder) {
  asio::io_context io;
  BroadcastSender<int> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2U);
  EXPECT_EQ(tx.send(2), 2U);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(std::get<int>(run_task(io, rx->recv())), 1);
    EXPECT_EQ(std::get<int>(run_task(io, rx->recv())), 2);
  }
}

// Capacity 2 with five sends keeps only 3 and 4, so the first recv reports BroadcastLagged with
// missed = 5 − 2 = 3 and the next recv resumes at the oldest kept item.
TEST(Broadcast, LaggingReceiverGetsErrorThenOldestKeptItem) {
  asio::io_context io;
  BroadcastSender<int> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  auto first = run_task(io, rx.recv());
  ASSERT_TRUE(std::holds_alternative<BroadcastLagged>(first));
  EXPECT_EQ(std::get<BroadcastLagged>(first).missed, 3U);
  EXPECT_EQ(std::get<int>(run_task(io, rx.recv())), 3);
  EXPECT_EQ(std::get<int>(run_task(io, rx.recv())), 4);
}

// Destroying the only sender does not discard the unread 9; BroadcastClosed comes only after it
// has been read.
TEST(Broadcast, ClosedWhenLastSenderGoesAndNothingUnread) {
  asio::io_context io;
  auto tx = std::make_unique<BroadcastSender<int>>(2);
  auto rx = tx->subscribe();
  tx->send(9);
  tx.reset();
  EXPECT_EQ(std::get<int>(run_task(io, rx.recv())), 9);
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(run_task(io, rx.recv())));
}

// With no subscriber send reaches 0 receivers and keeps nothing, so a receiver subscribed
// afterwards starts with the next item, 2.
TEST(Broadcast, SendWithoutReceiversIsDroppedAndLateSubscriberStartsAtNow) {
  asio::io_context io;
  BroadcastSender<int> tx(2);
  EXPECT_EQ(tx.send(1), 0U);
  auto rx = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(std::get<int>(run_task(io, rx.recv())), 2);
}

// Two sends before any read collapse into one change: changed() is true once and borrow_and_update
// yields 2, never 1; a later changed() waits for a value newer than the one marked seen.
TEST(Watch, KeepsOnlyNewestValue) {
  asio::io_context io;
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(run_task(io, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 2);

  bool changed = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { changed = co_await rx.changed(); }, asio::detached);
  settle(io);
  EXPECT_FALSE(changed);  // nothing newer than 2 yet
  tx.send(3);
  settle(io);
  EXPECT_TRUE(changed);
}

// Once the sender is gone changed() returns false instead of waiting, and the last value stays
// readable.
TEST(Watch, ChangedIsFalseOnceSenderIsGone) {
  asio::io_context io;
  auto tx = std::make_unique<WatchSender<int>>(5);
  auto rx = tx->subscribe();
  tx.reset();
  EXPECT_FALSE(run_task(io, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 5);
}

// Each holder keeps its guard across a 5 ms sleep while the others wait in lock(), and they get it
// in spawn order; the final try_lock shows the last guard released the mutex when its coroutine
// ended.
TEST(AsyncMutex, HoldsAcrossWaitsAndHandsOverInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(name + " in");
    co_await sleep(5);
    order.push_back(name + " out");
  };
  asio::co_spawn(io, holder("a"), asio::detached);
  asio::co_spawn(io, holder("b"), asio::detached);
  asio::co_spawn(io, holder("c"), asio::detached);
  // run returns only when no work is left, so all three holders have finished before order is
  // checked.
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// What a device session's tasks rely on when it leaves the registry: a wait in progress ends at
// once, later waits do not start, and the stop actions run once, also when added late.
TEST(CancellationScope, CancelEndsWaitsNowAndLaterAndRunsStopActionsOnce) {
  asio::io_context io;
  CancellationScope scope;
  int stops = 0;
  scope.on_cancel([&] { ++stops; });
  // Before any cancel a 1 ms scope sleep returns true, so true means the full time passed.
  EXPECT_TRUE(run_task(io, scope.sleep(1)));

  std::optional<bool> slept;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await scope.sleep(60000); }, asio::detached);
  settle(io);
  auto start = std::chrono::steady_clock::now();
  // The second cancel checks that stop actions are not run again; the loop below then runs the
  // context with zero-length scope sleeps, which end at once after a cancel, until the pending
  // sleep's coroutine has stored its result.
  scope.cancel();
  scope.cancel();
  while (!slept) run_task(io, scope.sleep(0));
  EXPECT_EQ(slept, false);
  // The 60 s sleep must end well under a second after the cancel, not when its timer would have
  // fired.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(scope.cancelled());
  EXPECT_FALSE(run_task(io, scope.sleep(60000)));
  EXPECT_EQ(stops, 1);
  // An action registered after the cancel runs inside on_cancel itself, so stops reaches 2 without
  // another cancel.
  scope.on_cancel([&] { ++stops; });
  EXPECT_EQ(stops, 2);
}

// Moves a manual clock and lets `io` run what that made due.
void advance_clock(asio::io_context& io, Clock::duration by) {
  // The clock moves first; running timers_checked and then settle on io lets the sleeps that the
  // move made due finish before the caller checks them.
  Clock::advance(by);
  test::run_task(io, test::timers_checked());
  settle(io);
}

// The manual clock is the only time a timer sees: real time does not fire it, and it fires as
// soon as the clock reaches its expiry, not a step later.
TEST(ManualClock, ATimerFiresWhenTheClockReachesItsExpiryAndOnlyThen) {
  // While clock exists Clock::now() stands still unless advance_clock moves it, as the check after
  // 50 ms of real running below shows.
  test::ManualClock clock;
  asio::io_context io;
  const auto start = Clock::now();
  std::vector<std::uint64_t> woke;
  // The two sleeps of 1000 ms check that timers with the same expiry wake together.
  for (std::uint64_t ms : {1, 1000, 1000, 2500}) {
    asio::co_spawn(
        io,
        [&woke, ms]() -> asio::awaitable<void> {
          co_await sleep(ms);
          woke.push_back(ms);
        },
        asio::detached);
  }
  settle(io);
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Clock::now(), start);
  EXPECT_TRUE(woke.empty());

  struct Step {
    std::uint64_t to_ms;
    std::vector<std::uint64_t> woke;
  };
  // Each step is an absolute time from start; 999 and 2499 are one millisecond short of an expiry
  // and must wake nothing new.
  const Step steps[] = {
      {1, {1}},
      {999, {1}},
      {1000, {1, 1000, 1000}},
      {2499, {1, 1000, 1000}},
      {2500, {1, 1000, 1000, 2500}},
  };
  for (const auto& step : steps) {
    // The amount passed is the gap from the current reading to the target, e.g. from 1000 ms to
    // 2499 ms it advances 1499 ms.
    advance_clock(io, start + std::chrono::milliseconds(step.to_ms) - Clock::now());
    EXPECT_EQ(woke, step.woke) << "at " << step.to_ms << " ms";
  }
}

// A device session's sleep still ends at once when its scope is cancelled, though the clock
// stands still; and a scope's sleep that is not cancelled lasts its length of clock time.
TEST(ManualClock, ScopeSleepEndsOnCancelWithoutTheClockMoving) {
  test::ManualClock clock;
  asio::io_context io;
  CancellationScope scope;
  std::optional<bool> finished;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { finished = co_await scope.sleep(100); }, asio::detached);
  settle(io);
  // At 99 of 100 ms the sleep is still pending; the next 1 ms reaches its expiry and it ends with
  // true.
  advance_clock(io, std::chrono::milliseconds(99));
  EXPECT_FALSE(finished);
  advance_clock(io, std::chrono::milliseconds(1));
  EXPECT_EQ(finished, true);

  std::optional<bool> slept;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await scope.sleep(60000); }, asio::detached);
  settle(io);
  EXPECT_FALSE(slept);
  scope.cancel();
  // Real time runs for 50 ms while the manual clock stands still, yet the cancelled 60000 ms sleep
  // must already have finished with false.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slept, false);
  EXPECT_FALSE(test::run_task(io, scope.sleep(60000)));  // starts after the cancel
}

// Measured with steady_clock; only a lower bound is checked, since a busy machine may wake the
// sleep late.
TEST(Sleep, WaitsAtLeastTheGivenTime) {
  asio::io_context io;
  auto start = std::chrono::steady_clock::now();
  run_task(io, sleep(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// What one blocking call saw: where it ran, what came back, and where the caller resumed.
struct BlockingTrip {
  // True when the callable ran on a thread of the calling runtime's blocking pool.
  bool on_own_pool = false;
  // True when it ran on the other runtime's pool, which must never happen.
  bool on_other_pool = false;
  std::unique_ptr<int> value;  // results need not be copyable
  std::string error;
  // Sampled after the call returns or throws, on the coroutine's own thread.
  bool resumed_on_strand = false;
};

// The callable records which pool runs it; with fail set it throws, so the exception travels back
// through run_blocking into the catch below, and resumed_on_strand is sampled on both paths.
asio::awaitable<BlockingTrip> blocking_trip(Runtime& own, Runtime& other, bool fail,
                                            asio::strand<asio::any_io_executor> strand) {
  BlockingTrip trip;
  try {
    trip.value = co_await run_blocking([&] {
      trip.on_own_pool = own.blocking_pool().get_executor().running_in_this_thread();
      trip.on_other_pool = other.blocking_pool().get_executor().running_in_this_thread();
      if (fail) throw std::runtime_error("device gone");
      return std::make_unique<int>(42);
    });
  } catch (const std::runtime_error& e) {
    trip.error = e.what();
  }
  trip.resumed_on_strand = strand.running_in_this_thread();
  co_return trip;
}

// Two runtimes in one process: a blocking call runs on the pool of the runtime its caller runs on,
// never the other's, and the caller resumes on its own executor (a strand here) with the result
// or with the call's exception.
TEST(RunBlocking, RunsOnTheCallersRuntimeAndResumesWhereTheCallerRuns) {
  // Each runtime is run on a thread of its own so calls from either can be served at the same
  // time.
  Runtime first;
  Runtime second;
  std::thread first_runner([&] { first.run(); });
  std::thread second_runner([&] { second.run(); });
  for (bool fail : {false, true}) {
    for (auto [own, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
      // The trip is spawned on a strand of own's executor, which makes own the caller's runtime.
      auto strand = asio::make_strand(own->executor());
      // get() blocks the test thread until the trip has finished on the runner threads.
      BlockingTrip trip =
          asio::co_spawn(strand, blocking_trip(*own, *other, fail, strand), asio::use_future).get();
      EXPECT_TRUE(trip.on_own_pool);
      EXPECT_FALSE(trip.on_other_pool);
      EXPECT_TRUE(trip.resumed_on_strand);
      if (fail) {
        EXPECT_EQ(trip.error, "device gone");
        EXPECT_EQ(trip.value, nullptr);
      } else {
        EXPECT_NE(trip.value, nullptr);
        if (trip.value) EXPECT_EQ(*trip.value, 42);
        EXPECT_EQ(trip.error, "");
      }
    }
  }
  first.stop();
  second.stop();
  first_runner.join();
  second_runner.join();

  // A task on a context no runtime owns has no pool to block on.
  asio::io_context foreign;
  // The exception from run_blocking reaches the caller through run_task.
  EXPECT_THROW(run_task(foreign, run_blocking([] { return 1; })), std::logic_error);
}

// Log lines into a pipe are written out later and many at a time; whichever way the process
// ends without crashing (exit(), or the fflush(stdout) before _Exit that the service does), every
// line arrives whole, and the lines of each thread arrive in their order.
TEST(LogLine, EveryLineArrivesWholeAndInOrderWhenTheProcessEnds) {
  // 4 threads of 2000 lines each, 8000 lines in all, checked once for each way of ending the
  // child.
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  for (bool quick_exit : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Flushing before fork keeps output buffered in the parent from being written a second time by
    // the child.
    std::fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // The child's stdout becomes the pipe's write end, so everything log_line writes reaches the
      // parent.
      dup2(fds[1], STDOUT_FILENO);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < kLines; ++i)
            log_line("thread " + std::to_string(t) + " line " + std::to_string(i) +
                     std::string(40, '.'));
        });
      }
      for (auto& thread : threads) thread.join();
      // _Exit runs no exit handlers and flushes no streams, so the explicit fflush is the only
      // flush on this path.
      if (quick_exit) {
        std::fflush(stdout);
        std::_Exit(0);
      }
      std::exit(0);
    }
    // The parent closes its copy of the write end; otherwise read would never see end-of-file
    // after the child exits.
    close(fds[1]);
    std::string output;
    char chunk[4096];
    // Reads until read returns 0, which happens once every write end is closed, or fails.
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));

    // next[t] is the line number expected next from thread t, so any gap or reordering within one
    // thread fails.
    std::vector<int> next(kThreads, 0);
    std::size_t lines = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]) << line;
      EXPECT_EQ(line.size(), line.find('.') + 40) << line;
      next[t] = i + 1;
      ++lines;
    }
    EXPECT_EQ(lines, std::size_t{kThreads * kLines}) << (quick_exit ? "_Exit" : "exit");
    // The output must end with a newline, so the last line is complete as well.
    EXPECT_EQ(output.back(), '\n');
  }
}

}  // namespace
}  // namespace qd
