#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "seams/ble_central.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

// Firmware upgrade of a Bluetooth LE keyboard in its update mode: found by its advertised name,
// fed the image block by block over a transparent-UART GATT service, then verified.
namespace qd::ble_upgrade {

namespace asio = boost::asio;

// How far the upgrade got: the fraction of the image the keyboard acknowledged (0 to 1), or -1
// with the reason in `error` when it failed. Thread-safety: a plain value type.
struct Progress {
  float fraction = 0;
  std::string error;
};
using ProgressSender = Sender<Progress>;

inline constexpr std::string_view kPeripheralName = "RI ZE RUD";
inline constexpr std::string_view kServiceUuid = "49535343-fe7d-4ae5-8fa9-9fafd205e455";
inline constexpr std::string_view kWriteUuid = "49535343-8841-43f4-a8d4-ecbe34729bb3";
inline constexpr std::string_view kNotifyUuid = "49535343-1e4d-4bd9-ba61-23c647249616";
inline constexpr std::size_t kImageOffset = 130560;
inline constexpr std::uint64_t kScanPeriodMs = 2000;

// Bounds that keep a lost keyboard from holding the upgrade (and every later one) forever.
struct UpgradeLimits {
  std::uint64_t scan_ms = 60000;    // looking for the keyboard
  std::uint64_t answer_ms = 10000;  // each awaited answer
};

// Notifications of the keyboard, oldest first. Thread-safety: any thread; its lock is held only
// to append or take one entry.
class AnswerQueue {
 public:
  void push(Bytes value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    // Moving the expiry into the past (rather than cancel()) also ends a wait not started yet.
    if (waiter_) waiter_->expires_at(Clock::time_point::min());
  }
  // The oldest answer, if one came.
  std::optional<Bytes> pop() {
    std::lock_guard lock(mutex_);
    if (values_.empty()) return std::nullopt;
    Bytes value = std::move(values_.front());
    values_.pop_front();
    return value;
  }
  // Returns when an answer is queued or `limit` has passed, whichever comes first (one waiter
  // at a time).
  asio::awaitable<void> wait_for(Clock::duration limit) {
    auto timer = std::make_shared<Timer>(co_await asio::this_coro::executor, limit);
    const auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    // The timer is only touched under the lock: the wait starts there and push() wakes it there,
    // so the two never race, whichever comes first (as CancellationScope::sleep does).
    co_await asio::async_initiate<decltype(kNoThrow), void(boost::system::error_code)>(
        [this, timer](auto handler) {
          std::lock_guard lock(mutex_);
          if (!values_.empty()) timer->expires_at(Clock::time_point::min());
          waiter_ = timer;
          timer->async_wait(std::move(handler));
        },
        kNoThrow);
    std::lock_guard lock(mutex_);
    waiter_.reset();
  }

 private:
  std::mutex mutex_;
  std::deque<Bytes> values_;
  std::shared_ptr<Timer> waiter_;
};

// Whether an upgrade runs, and how many completed since the service started.
bool is_started();
std::uint64_t test_count();

inline constexpr std::string_view kAlreadyStarted = "already started";

// The right to run the one upgrade, from the moment it is taken until it is destroyed: taken
// before the keyboard is switched into its update mode, so that a refused upgrade touches no
// device. Thread-safety: a move-only value; take() from any thread.
class UpgradeSlot {
 public:
  // Nothing while another upgrade holds the slot.
  static std::optional<UpgradeSlot> take();
  UpgradeSlot(UpgradeSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  UpgradeSlot(const UpgradeSlot&) = delete;
  UpgradeSlot& operator=(const UpgradeSlot&) = delete;
  UpgradeSlot& operator=(UpgradeSlot&&) = delete;
  ~UpgradeSlot();

 private:
  UpgradeSlot() = default;
  bool held_ = true;
};

// One upgrade at a time ("already started" otherwise), through a central that `central`
// creates.
asio::awaitable<Status> upgrade(BleCentralFactory central, Bytes file_buf, ProgressSender progress,
                                UpgradeLimits limits = {});
// The same with the slot taken beforehand; it is given back when the upgrade ends.
asio::awaitable<Status> upgrade(UpgradeSlot slot, BleCentralFactory central, Bytes file_buf,
                                ProgressSender progress, UpgradeLimits limits = {});

// Whether the file holds an image (at least one byte from kImageOffset on). Checked before the
// keyboard is asked to reboot into its update mode, so a wrong file changes nothing.
Status check_image(const Bytes& file_buf);

// The procedure itself: check the file, find the keyboard, transfer, verify.
asio::awaitable<Status> _upgrade(BleCentralFactory central, Bytes file_buf, ProgressSender progress,
                                 UpgradeLimits limits);

// Prints the packet and writes it without response.
asio::awaitable<Status> send_msg(std::shared_ptr<BlePeripheral> peripheral,
                                 std::string characteristic, Bytes data);

// The oldest answer, as soon as it comes; an error when none came within `limit_ms`.
asio::awaitable<Result<Bytes>> await_rec(std::shared_ptr<AnswerQueue> queue, std::uint64_t limit_ms,
                                         std::string_view awaited);

}  // namespace qd::ble_upgrade
