#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"

namespace qd {

namespace asio = boost::asio;

// Ends the work bound to one owner (a device session) at once: after cancel(), every wait taken
// through the scope returns early, loops that check cancelled() stop, and the stop actions
// registered with on_cancel() run. Thread-safety: all members from any thread.
class CancellationScope {
 public:
  CancellationScope() = default;
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // Idempotent. Wakes every sleep in progress and runs the stop actions once, on this thread.
  // True for the one call that did the cancelling.
  bool cancel() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return false;
      cancelled_ = true;
      for (const auto& timer : timers_) wake(timer);
      actions = std::move(stop_actions_);
    }
    for (auto& action : actions) action();
    return true;
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Runs `action` when the scope is cancelled, or at once when it already is.
  void on_cancel(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        stop_actions_.push_back(std::move(action));
        return;
      }
    }
    action();
  }

  // Waits `ms` milliseconds on the runtime's timer; false when the scope was cancelled before or
  // during the wait.
  asio::awaitable<bool> sleep(std::uint64_t ms) {
    auto timer = std::make_shared<qd::Timer>(co_await asio::this_coro::executor,
                                             std::chrono::milliseconds(ms));
    const auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    // The timer is only touched under the scope's lock: the wait starts there and cancel() wakes
    // it there, so the two never race, whichever comes first. (A strand would do the same for
    // one more hand-off per wait, which an idle poll pays every period.)
    co_await asio::async_initiate<decltype(kNoThrow), void(boost::system::error_code)>(
        [this, timer](auto handler) {
          std::lock_guard lock(mutex_);
          if (cancelled_) {
            wake(timer);
          } else {
            timers_.insert(timer);
          }
          timer->async_wait(std::move(handler));
        },
        kNoThrow);
    std::lock_guard lock(mutex_);
    timers_.erase(timer);
    co_return !cancelled_;
  }

 private:
  using TimerPtr = std::shared_ptr<qd::Timer>;

  // Moving the expiry into the past (rather than cancel()) also ends a wait that starts after
  // this. Called with the lock held.
  static void wake(const TimerPtr& timer) { timer->expires_at(Clock::time_point::min()); }

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::set<TimerPtr> timers_;
  std::vector<std::function<void()>> stop_actions_;
};

}  // namespace qd
