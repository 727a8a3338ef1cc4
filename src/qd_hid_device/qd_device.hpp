#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qd_hid_device/qd_hid/hid_sender.hpp"
#include "qd_hid_device/status24.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancellation_scope.hpp"
#include "runtime/clock.hpp"
#include "runtime/wait_queue.hpp"
#include "seams/device_libraries.hpp"

namespace qd {

namespace asio = boost::asio;

class QdDevice;

// What a session calls when its transport fails: the device manager removes the device and every
// vendor-event interface. Thread-safety: implementations accept calls from any task.
class DeviceRemoval {
 public:
  virtual ~DeviceRemoval() = default;
  virtual asio::awaitable<void> clean_dev(const QdDevice& session) = 0;
  virtual asio::awaitable<void> clean_all_vendor() = 0;
};

// The size of a device message's frame: what any message is padded or cut to on its way out.
inline constexpr std::size_t kFrameSize = 66;

// Builds the 66-byte frame of a device message: the message padded or cut, and the checksum the
// selector asks for (0: over 7 bytes, 1: over 8 bytes, other: none), shifted by one on BLE.
Bytes build_frame(const Bytes& data, std::uint8_t check_sum_type, bool ble);

// Exchanges in flight on one device: (message, start in ms since the epoch).
// Thread-safety: all members from any thread.
class ExchangeRegistry {
 public:
  using Entry = std::pair<Bytes, std::uint64_t>;

  // Runs `action` (outside the lock) whenever an exchange starts on a device that had none in
  // flight. Set once, before the device is shared.
  void on_first_exchange(std::function<void()> action) { on_first_exchange_ = std::move(action); }

  void add(Bytes data, std::uint64_t start) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = entries_.empty();
      entries_.emplace_back(std::move(data), start);
    }
    if (first && on_first_exchange_) on_first_exchange_();
  }
  // Removes every entry with these bytes or this start time.
  void remove(const Bytes& data, std::uint64_t start) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_,
                  [&](const Entry& entry) { return entry.first == data || entry.second == start; });
  }
  bool busy() const {
    std::lock_guard lock(mutex_);
    return !entries_.empty();
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::function<void()> on_first_exchange_;
};

std::uint64_t now_millis();
void set_is_reading_or_sending(ExchangeRegistry& list, Bytes data, std::uint64_t start);
// Removes every entry with these bytes or this start time.
void unset_is_reading_or_sending(ExchangeRegistry& list, const Bytes& data, std::uint64_t start);
bool check_is_msg_sending_or_reading(ExchangeRegistry& list);

// Registers one exchange for as long as it lives, so every path out of an exchange, success or
// error, unregisters it.
class ExchangeGuard {
 public:
  ExchangeGuard(ExchangeRegistry& list, Bytes data)
      : list_(list), data_(std::move(data)), start_(now_millis()) {
    set_is_reading_or_sending(list_, data_, start_);
  }
  ~ExchangeGuard() { unset_is_reading_or_sending(list_, data_, start_); }
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;

 private:
  ExchangeRegistry& list_;
  Bytes data_;
  std::uint64_t start_;
};

// The session of one supported HID interface: framing, checksums, the lock, the exchange registry
// and the transfer queue over the device's transport. A receiver's link to the devices behind it
// is built on a session (src/families/), not part of it.
// Thread-safety: shared by many tasks; each field has its own lock; the device's transfers run
// one at a time, whole exchanges of different callers are not serialised (the registry tells
// pollers to stay away).
class QdDevice : public std::enable_shared_from_this<QdDevice> {
 public:
  // Opens the transport the record asks for (BLE when `ble` is set at all, else USB) through
  // `libraries`. A failed transfer removes the device through `removal` (the device manager,
  // which owns the session: hence not owned here); an expired one removes nothing.
  static asio::awaitable<Result<std::shared_ptr<QdDevice>>> create(
      QdDeviceInfo info, DeviceLibraries libraries, std::weak_ptr<DeviceRemoval> removal);
  // A session over a given transport (tests, and transports opened elsewhere); its own tasks
  // run on `executor`.
  static std::shared_ptr<QdDevice> with_transport(asio::any_io_executor executor, QdDeviceInfo info,
                                                  std::shared_ptr<HidSender> sender,
                                                  std::weak_ptr<DeviceRemoval> removal);

  const QdDeviceInfo& dev_info() const { return dev_info_; }
  const std::shared_ptr<HidSender>& hid_sender() const { return hid_sender_; }
  // Where the session's own tasks run: the executor of the task that opened it.
  const asio::any_io_executor& executor() const { return executor_; }

  void set_lock(bool value);
  bool is_lock() const;

  // Ends everything bound to this session once the device has left the registry: its status
  // task, the Bluetooth LE reader, lighting sends, link waits and waits on the lock. Later
  // transfers fail with kRetiredError and remove nothing. Idempotent; true for the call that
  // retired it.
  bool retire();
  bool retired() const { return scope_.cancelled(); }
  // Waits and loops of tasks bound to this session go through its scope.
  CancellationScope& scope() { return scope_; }
  static constexpr std::string_view kRetiredError = "device removed";

  asio::awaitable<Status> send_feature(Bytes data, std::uint8_t check_sum_type);
  asio::awaitable<Result<Bytes>> get_feature();
  asio::awaitable<Result<Bytes>> comman_feature(Bytes data, std::uint8_t check_sum_type);

  // The exchanges of a device on its own link (wired, Bluetooth LE): a message and its reply as
  // one registered exchange; the identifier (0x8F), queried once and cached. A receiver's links
  // build theirs on the feature transfers above.
  asio::awaitable<Result<Bytes>> send_read_msg(Bytes data, std::uint8_t check_sum_type);
  asio::awaitable<Result<std::uint32_t>> get_dev_id();

  // Cache reads for the device list; no I/O.
  std::optional<std::uint32_t> dev_id() const;
  std::optional<BLEInfo> ble_info() const;
  void set_ble_info(BLEInfo info);
  void set_dev_id(std::uint32_t id);

  const std::shared_ptr<ExchangeRegistry>& reading_or_sending() const {
    return reading_or_sending_;
  }

 private:
  QdDevice(asio::any_io_executor executor, QdDeviceInfo info, std::shared_ptr<HidSender> sender,
           std::weak_ptr<DeviceRemoval> removal);

  // Retires the session and takes its device out of the service; only the call that retires it
  // removes, so two transfers failing together announce the removal once.
  asio::awaitable<void> remove_unless_retired();
  // Waits while the session is locked; an error once the session is retired.
  asio::awaitable<Status> wait_unlocked();
  // Runs one transfer of the transport on the blocking pool, after the device's earlier ones;
  // nothing when the session was retired meanwhile.
  template <class F>
  asio::awaitable<std::optional<std::invoke_result_t<F>>> transfer(F call);

  const asio::any_io_executor executor_;
  const QdDeviceInfo dev_info_;
  const std::shared_ptr<HidSender> hid_sender_;
  const std::weak_ptr<DeviceRemoval> removal_;
  mutable std::mutex lock_mutex_;
  bool lock_ = false;
  WaitQueue unlock_waiters_;   // sends waiting for the lock's release or the session's end
  AsyncMutex transfer_mutex_;  // one transfer of the device at a time
  CancellationScope scope_;

  mutable std::mutex dev_id_mutex_;
  std::optional<std::uint32_t> dev_id_;
  std::shared_ptr<ExchangeRegistry> reading_or_sending_ = std::make_shared<ExchangeRegistry>();
  mutable std::mutex ble_mutex_;
  std::optional<BLEInfo> ble_info_;
};

}  // namespace qd
