#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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
  void cancel() {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      // A sleeper unregisters its timer under the same lock before destroying it, so each
      // timer here is alive. Moving the expiry into the past (rather than cancel()) also ends a
      // wait that starts just after this.
      for (asio::steady_timer* timer : timers_) {
        timer->expires_at(asio::steady_timer::time_point::min());
      }
      actions = std::move(stop_actions_);
    }
    for (auto& action : actions) action();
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
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) co_return false;
      timers_.insert(&timer);
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    timers_.erase(&timer);
    co_return !cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::set<asio::steady_timer*> timers_;
  std::vector<std::function<void()>> stop_actions_;
};

}  // namespace qd
