#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qd {

namespace asio = boost::asio;

// Parks coroutines until the state guarded by the caller's mutex changes.
// Thread-safety: every member must be called with that mutex held, except wait(), which takes it.
class WaitQueue {
 public:
  // Returns at once when `ready()` is true under `mutex`; otherwise parks until notify_all(). A
  // woken coroutine must check its condition again: another one may have been faster.
  template <class Ready>
  asio::awaitable<void> wait(std::mutex& mutex, Ready ready) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &mutex, &ready](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          auto parked = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([parked, executor] { asio::post(executor, std::move(*parked)); });
        },
        asio::use_awaitable);
  }

  void notify_all() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& wake : waiters) wake();
  }

  // Wakes the longest-parked coroutine; false when none waits.
  bool notify_one() {
    if (waiters_.empty()) return false;
    auto wake = std::move(waiters_.front());
    waiters_.pop_front();
    wake();
    return true;
  }

  bool empty() const { return waiters_.empty(); }

 private:
  std::deque<std::function<void()>> waiters_;
};

}  // namespace qd
