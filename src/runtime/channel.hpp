#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace qd {

// The text of a send to a channel whose receiving end is gone.
inline constexpr std::string_view kChannelClosed = "channel closed";

// What became of an item offered without waiting.
enum class Offer { kSent, kFull, kClosed };

namespace detail {

template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  bool finished = false;  // a last item was sent: the stream ends after it
  WaitQueue send_waiters;
  WaitQueue recv_waiters;
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of a bounded channel; copies share the channel.
// Thread-safety: one Sender object is used by one task at a time; copies may be used concurrently.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full. False when the receiving end is gone; the value is dropped.
  asio::awaitable<bool> send(T value) {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (!s.receiver_open || s.finished) co_return false;
        if (s.items.size() < s.capacity) {
          s.items.push_back(std::move(value));
          s.recv_waiters.notify_all();
          co_return true;
        }
      }
      co_await s.send_waiters.wait(
          s.mutex, [&s] { return !s.receiver_open || s.finished || s.items.size() < s.capacity; });
    }
  }

  // Never waits.
  Offer try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open || state_->finished) return Offer::kClosed;
    if (state_->items.size() >= state_->capacity) return Offer::kFull;
    state_->items.push_back(std::move(value));
    state_->recv_waiters.notify_all();
    return Offer::kSent;
  }

  // Never waits: when the channel is full its oldest item makes room, so a receiver that falls
  // behind finds the newest items. False when the receiving end is gone.
  bool send_replacing_oldest(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open || state_->finished) return false;
    if (state_->items.size() >= state_->capacity) state_->items.pop_front();
    state_->items.push_back(std::move(value));
    state_->recv_waiters.notify_all();
    return true;
  }

  // Queues `last` even on a full channel and ends the stream after it: later sends fail and the
  // receiver sees the end once it has read `last`. False when the receiving end is gone.
  bool finish_with(T last) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open || state_->finished) return false;
    state_->items.push_back(std::move(last));
    state_->finished = true;
    state_->recv_waiters.notify_all();
    state_->send_waiters.notify_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open || state_->finished;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->recv_waiters.notify_all();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// Receiving end of a bounded channel. Dropping it, or close(), makes every later send fail.
// Thread-safety: recv() from one task at a time; close() from any thread.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item in sending order; nullopt once every sender is gone (or one finished the
  // stream) and the queue is drained, or after close().
  asio::awaitable<std::optional<T>> recv() {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (!s.receiver_open) co_return std::nullopt;
        if (!s.items.empty()) {
          T value = std::move(s.items.front());
          s.items.pop_front();
          s.send_waiters.notify_all();
          co_return value;
        }
        if (s.senders == 0 || s.finished) co_return std::nullopt;
      }
      co_await s.recv_waiters.wait(s.mutex, [&s] {
        return !s.receiver_open || !s.items.empty() || s.senders == 0 || s.finished;
      });
    }
  }

  // Stops receiving: queued items are dropped, waiting senders and a waiting recv() are released.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return;
    state_->receiver_open = false;
    state_->items.clear();
    state_->send_waiters.notify_all();
    state_->recv_waiters.notify_all();
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
};

// A bounded multi-producer, single-consumer channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qd
