#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace qd {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_open = true;
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// Single-value channel: keeps only the newest value and tells receivers that it changed.
// Thread-safety: all operations may be called from any thread.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    std::lock_guard lock(state_->mutex);
    state_->sender_open = false;
    state_->waiters.notify_all();
  }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // Waits until a value newer than the last one seen arrives. False when the sender is gone.
  asio::awaitable<bool> changed() {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (s.version != seen_) {
          seen_ = s.version;
          co_return true;
        }
        if (!s.sender_open) co_return false;
      }
      co_await s.waiters.wait(s.mutex, [this, &s] { return s.version != seen_ || !s.sender_open; });
    }
  }

  // Whether a value newer than the last one seen arrived; never waits.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // The newest value; marks it as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace qd
