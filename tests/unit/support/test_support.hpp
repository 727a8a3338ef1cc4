#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/clock.hpp"

namespace qd::test {

namespace asio = boost::asio;

// Runs `io` until `task` is done; other coroutines parked on `io` may stay parked.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return future.get();
}

// Lets ready handlers of `io` run without waiting for anything else.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Returns once the reactor of the caller's context has looked at the clock: every timer that was
// due by then has fired (its handler is queued). A reactor sleeps until the expiry it saw last, so
// a timer that a manual clock's advance() made due needs this look; the look's own timer, due at
// once, makes the reactor look at once.
inline asio::awaitable<void> timers_checked() {
  Timer look(co_await asio::this_coro::executor, Clock::time_point::min());
  co_await look.async_wait(asio::use_awaitable);
}

// The manual clock of a test whose runtime threads run on `executor`: time moves only when the
// test says, or one step per short pause while the test waits for the runtime (wait_for,
// step_until), so the service's own waits keep their lengths in clock time but take little real
// time. The clock is manual from construction (before any timer waits) to destruction (after the
// runtime is gone). A step should be short next to the waits whose order a test relies on.
class ManualClock {
 public:
  static constexpr std::chrono::microseconds kPause{500};

  explicit ManualClock(Clock::duration step = std::chrono::milliseconds(10)) : step_(step) {
    Clock::set_manual(true);
  }
  ~ManualClock() { Clock::set_manual(false); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the clock by `by` at once, and returns when the timers that became due have fired.
  static void advance(const asio::any_io_executor& executor, Clock::duration by) {
    Clock::advance(by);
    asio::co_spawn(executor, timers_checked(), asio::use_future).get();
  }

  // Lets `span` of clock time pass one step at a time, with a pause for what each step woke:
  // periodic work runs as often as it would in real time.
  void pass(const asio::any_io_executor& executor, Clock::duration span) const {
    for (Clock::duration passed{}; passed < span; passed += step_) {
      advance(executor, step_);
      std::this_thread::sleep_for(kPause);
    }
  }

  // Waits until `done` holds, moving the clock a step per pause meanwhile; up to `limit` of real
  // time.
  template <class Done>
  bool step_until(const asio::any_io_executor& executor, Done done,
                  std::chrono::steady_clock::duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      advance(executor, step_);
      std::this_thread::sleep_for(kPause);
    }
    return true;
  }

  // The result of a task on `executor`, whatever clock time it waits for.
  template <class T>
  T wait_for(const asio::any_io_executor& executor, std::future<T> result) const {
    while (result.wait_for(kPause) != std::future_status::ready) advance(executor, step_);
    return result.get();
  }

 private:
  Clock::duration step_;
};

}  // namespace qd::test
