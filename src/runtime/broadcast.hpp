#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/wait_queue.hpp"

namespace qd {

// Why a broadcast receive failed.
struct BroadcastLagged {
  std::uint64_t missed;  // items overwritten before this receiver read them
};
struct BroadcastClosed {};

template <class T>
using BroadcastRecv = std::variant<T, BroadcastLagged, BroadcastClosed>;

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next item
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitQueue waiters;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// Fixed-capacity broadcast: every receiver sees every item sent after it subscribed, unless it
// falls more than `capacity` items behind, in which case its next receive reports how many it
// missed and continues with the oldest item still kept.
// Thread-safety: all operations may be called from any thread.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  // Never waits. Returns the number of receivers that will see the item (0: nobody listens and
  // the item is dropped).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    auto& ring = state_->ring;
    ring[state_->tail % ring.size()] = std::move(value);
    ++state_->tail;
    state_->waiters.notify_all();
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }
  // An unsubscribed receiver: every receive reports the channel closed.
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  asio::awaitable<BroadcastRecv<T>> recv() {
    if (!state_) co_return BroadcastClosed{};
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        std::uint64_t capacity = s.ring.size();
        std::uint64_t oldest = s.tail > capacity ? s.tail - capacity : 0;
        if (next_ < oldest) {
          BroadcastLagged lagged{oldest - next_};
          next_ = oldest;
          co_return lagged;
        }
        if (next_ < s.tail) {
          T value = *s.ring[next_ % capacity];
          ++next_;
          co_return value;
        }
        if (s.senders == 0) co_return BroadcastClosed{};
      }
      co_await s.waiters.wait(s.mutex, [this, &s] { return next_ < s.tail || s.senders == 0; });
    }
  }

 private:
  // The reference is dropped only after the guard has unlocked: when it is the last one, the
  // state (and its mutex) goes with it.
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace qd
