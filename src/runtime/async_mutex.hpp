#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace qd {

namespace asio = boost::asio;

// A lock that a coroutine waits for without blocking its thread, and may hold across waits.
// Waiters get the lock in arrival order. Thread-safety: all operations from any thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // A free lock is taken at once; otherwise the caller parks until an unlock hands it over.
  asio::awaitable<Guard> lock() {
    co_await waiters_.wait(mutex_, [this] {
      if (locked_) return false;
      locked_ = true;
      return true;
    });
    co_return Guard(this);
  }

  // Never waits: a guard when the lock was free.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  // Hands the lock straight to the first waiter, so nobody can overtake it.
  void unlock() {
    std::lock_guard lock(mutex_);
    if (!waiters_.notify_one()) locked_ = false;
  }

  std::mutex mutex_;
  bool locked_ = false;
  WaitQueue waiters_;  // under mutex_
};

}  // namespace qd
