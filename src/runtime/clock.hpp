#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace qd {

namespace asio = boost::asio;

// The time of the runtime's timers: the steady clock, unless a test has taken it over. A test
// that waits for a 2 s scan or a 5 s time-out sets it to manual and moves it by hand, so that the
// service's waits keep their lengths and the test neither sleeps them out nor races the machine's
// load. Its own type (not steady_clock's) keeps the compiler from mixing the two kinds of time.
// Thread-safety: all members from any thread; switch modes only while no timer waits.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (manual_.load(std::memory_order_acquire)) {
      return time_point(duration(manual_now_.load(std::memory_order_acquire)));
    }
    return time_point(std::chrono::steady_clock::now().time_since_epoch());
  }

  static bool manual() noexcept { return manual_.load(std::memory_order_acquire); }

  // On: the clock stops where the steady clock is and moves only by advance(). Off: back to the
  // steady clock.
  static void set_manual(bool on) noexcept {
    manual_now_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_release);
    manual_.store(on, std::memory_order_release);
  }

  // Moves a manual clock. Timers that became due fire when their reactor next looks at the clock,
  // which a timer started after this (with an expiry in the past) makes it do at once.
  static void advance(duration by) noexcept {
    manual_now_.fetch_add(by.count(), std::memory_order_acq_rel);
  }

 private:
  static inline std::atomic<bool> manual_{false};
  static inline std::atomic<rep> manual_now_{0};
};

// How long a reactor may block before it looks at the clock again. On the steady clock that is
// the time left, as for any steady timer, so the service wakes no more often than before. A manual
// clock does not move while the reactor sleeps: only a due timer needs waking, and advance()'s
// callers make the reactor look.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& left) {
    if (left <= Clock::duration::zero() || !Clock::manual()) return left;
    return kManualRecheck;
  }
  static Clock::duration to_wait_duration(const Clock::time_point& expiry) {
    const auto now = Clock::now();
    if (expiry <= now) return Clock::duration::zero();
    return to_wait_duration(expiry - now);
  }

 private:
  static constexpr Clock::duration kManualRecheck = std::chrono::hours(1);
};

// The runtime's timer: every wait of the device side goes through it.
using Timer = asio::basic_waitable_timer<Clock, ClockWaitTraits, asio::any_io_executor>;

}  // namespace qd
