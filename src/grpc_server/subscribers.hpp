#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "serving/router.hpp"

namespace qd {

// Capacity of each watch stream's channel.
inline constexpr std::size_t kSubscriberCapacity = 4;

// One item of a watch stream: a message or an error status.
template <class M>
using StreamItemOf = std::variant<M, serving::RpcStatus>;

// How a watch method's subscribers are served when one of them stops reading. Delivery never
// waits on a subscriber: one frozen client must not hold back the others.
enum class Delivery {
  // The device list and the system figures are states: a subscriber that falls behind skips to
  // the newest ones (its channel keeps the latest kSubscriberCapacity items).
  kNewestState,
  // Vendor events are discrete: a subscriber whose buffer is full has its stream ended with
  // RESOURCE_EXHAUSTED, so the app knows to subscribe again, rather than miss events silently.
  kEveryEvent,
};

inline constexpr std::string_view kFellBehind =
    "this client fell behind: its buffer of vendor events was full; subscribe again";

// The sending ends of the open streams of one watch method, in joining order. Once closed, the
// service is stopping: the streams have ended and no new one joins.
// Thread-safety: all members from any thread; the list is only touched under its async lock.
template <class M>
class SubscriberList {
 public:
  explicit SubscriberList(Delivery kind) : delivery_(kind) {}

  // Adds the sending end of a new stream; false when the service is stopping.
  asio::awaitable<bool> join(Sender<StreamItemOf<M>> sender) {
    auto guard = co_await mutex_.lock();
    if (closed_) co_return false;
    senders_.push_back(std::move(sender));
    note_count();
    co_return true;
  }

  // Ends every stream (the clients see it end with OK) and refuses new ones.
  asio::awaitable<void> close() {
    auto guard = co_await mutex_.lock();
    closed_ = true;
    senders_.clear();
    note_count();
  }

  // Offers a copy of `message` to every subscriber without waiting on any of them. A subscriber
  // whose stream is gone, or that fell behind on events, is dropped and reported.
  asio::awaitable<void> publish(const M& message) {
    auto guard = co_await mutex_.lock();
    std::size_t index = 0;
    while (index < senders_.size()) {
      auto& sender = senders_[index];
      StreamItemOf<M> item(message);
      bool kept = false;
      if (delivery_ == Delivery::kNewestState) {
        kept = sender.send_replacing_oldest(std::move(item));
      } else {
        switch (sender.try_send(std::move(item))) {
          case Offer::kSent:
            kept = true;
            break;
          case Offer::kFull:
            sender.finish_with(serving::RpcStatus::Error(serving::Code::kResourceExhausted,
                                                         std::string(kFellBehind)));
            log_line(LogLevel::kWarning, fmt::format("sender errrrr {}", kFellBehind));
            senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(index));
            continue;
          case Offer::kClosed:
            break;
        }
      }
      if (kept) {
        ++index;
        continue;
      }
      senders_.erase(senders_.begin() + static_cast<std::ptrdiff_t>(index));
      log_line(LogLevel::kDebug, fmt::format("sender errrrr {}", kChannelClosed));
    }
    note_count();
  }

  // How many streams are open, as of the last change; a producer thread parks while none is.
  std::size_t size() {
    std::lock_guard lock(count_mutex_);
    return count_;
  }
  bool has_subscriber() { return size() > 0; }
  // Blocks the calling thread until a stream is open.
  void wait_for_subscriber() {
    std::unique_lock lock(count_mutex_);
    count_changed_.wait(lock, [this] { return count_ > 0; });
  }

 private:
  // Called with the async lock held after `senders_` changed.
  void note_count() {
    {
      std::lock_guard lock(count_mutex_);
      count_ = senders_.size();
    }
    count_changed_.notify_all();
  }

  const Delivery delivery_;
  AsyncMutex mutex_;
  std::vector<Sender<StreamItemOf<M>>> senders_;
  bool closed_ = false;
  std::mutex count_mutex_;
  std::condition_variable count_changed_;
  std::size_t count_ = 0;
};

template <class M>
using SharedSubscribers = std::shared_ptr<SubscriberList<M>>;

// Offers `message` to every subscriber of `list`; see SubscriberList::publish.
template <class M>
asio::awaitable<void> send_msg_per(SharedSubscribers<M> list, M message) {
  co_await list->publish(message);
}

// A watch stream as the serving layer sees it: items of the channel, encoded.
template <class M>
class ChannelStream : public serving::MessageStream {
 public:
  explicit ChannelStream(Receiver<StreamItemOf<M>> receiver) : receiver_(std::move(receiver)) {}

  asio::awaitable<std::optional<serving::StreamItem>> next() override {
    auto item = co_await receiver_.recv();
    if (!item) co_return std::nullopt;
    if (auto* status = std::get_if<serving::RpcStatus>(&*item)) {
      co_return serving::StreamItem{*status, {}};
    }
    co_return serving::StreamItem{serving::RpcStatus::Ok(), std::get<M>(*item).SerializeAsString()};
  }

  void close() override { receiver_.close(); }

 private:
  Receiver<StreamItemOf<M>> receiver_;
};

}  // namespace qd
