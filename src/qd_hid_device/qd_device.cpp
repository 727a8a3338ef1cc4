#include "qd_hid_device/qd_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "qd_hid_device/qd_hid/hid_ble.hpp"
#include "qd_hid_device/qd_hid/hid_libusb.hpp"
#include "qd_hid_device/session_protocol.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd {

using namespace session_protocol;

Bytes build_frame(const Bytes& data, std::uint8_t check_sum_type, bool ble) {
  Bytes frame(kFrameSize, 0);
  std::copy_n(data.begin(), std::min(data.size(), kFrameSize), frame.begin());
  if (check_sum_type == 0 || check_sum_type == 1) {
    std::size_t first = ble ? 1 : 0;
    std::size_t count = check_sum_type == 0 ? 7 : 8;
    std::uint8_t sum = 0;
    for (std::size_t i = first; i < first + count; ++i)
      sum = static_cast<std::uint8_t>(sum + frame[i]);
    frame[first + count] = static_cast<std::uint8_t>(0xFF - sum);
  }
  return frame;
}

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void set_is_reading_or_sending(ExchangeRegistry& list, Bytes data, std::uint64_t start) {
  list.add(std::move(data), start);
}

void unset_is_reading_or_sending(ExchangeRegistry& list, const Bytes& data, std::uint64_t start) {
  list.remove(data, start);
}

bool check_is_msg_sending_or_reading(ExchangeRegistry& list) {
  return list.busy();
}

// Input nobody waits for is dropped whenever traffic starts on an idle device: a reply that came
// after its request gave up would otherwise answer the next request, and every later one would be
// off by one. While an exchange is in flight nothing is dropped, so a concurrent caller (a status
// poll, a client's message) never erases a reply that another is about to read.
QdDevice::QdDevice(asio::any_io_executor executor, QdDeviceInfo info,
                   std::shared_ptr<HidSender> sender, std::weak_ptr<DeviceRemoval> removal)
    : executor_(std::move(executor)),
      dev_info_(std::move(info)),
      hid_sender_(std::move(sender)),
      removal_(std::move(removal)) {
  if (dev_info_.ble) ble_info_ = BLEInfo{};
  scope_.on_cancel([this] {
    std::lock_guard lock(lock_mutex_);
    unlock_waiters_.notify_all();
  });
  reading_or_sending_->on_first_exchange([weak = std::weak_ptr<HidSender>(hid_sender_)] {
    if (auto sender = weak.lock()) sender->drop_stale_input();
  });
}

std::shared_ptr<QdDevice> QdDevice::with_transport(asio::any_io_executor executor,
                                                   QdDeviceInfo info,
                                                   std::shared_ptr<HidSender> sender,
                                                   std::weak_ptr<DeviceRemoval> removal) {
  return std::shared_ptr<QdDevice>(
      new QdDevice(std::move(executor), std::move(info), std::move(sender), std::move(removal)));
}

asio::awaitable<Result<std::shared_ptr<QdDevice>>> QdDevice::create(
    QdDeviceInfo info, DeviceLibraries libraries, std::weak_ptr<DeviceRemoval> removal) {
  auto opened = co_await run_blocking([info, libraries]() -> Result<std::shared_ptr<HidSender>> {
    if (info.ble) {
      auto ble = HidBLE::create(info, *libraries.hid);
      if (!ble) return ble.error();
      return std::shared_ptr<HidSender>(std::move(ble.value()));
    }
    auto usb = HidLibusb::create(info, *libraries.usb);
    if (!usb) return usb.error();
    return std::shared_ptr<HidSender>(std::move(usb.value()));
  });
  if (!opened) co_return opened.error();
  co_return with_transport(co_await asio::this_coro::executor, std::move(info),
                           std::move(opened.value()), std::move(removal));
}

// The session ends first: a registration still running for it then adds nothing, and one that
// already added it is undone by the removal below. A retired session's device has been removed
// already; a second removal would announce it again.
asio::awaitable<void> QdDevice::remove_unless_retired() {
  if (!retire()) co_return;
  if (auto removal = removal_.lock()) {
    co_await removal->clean_dev(*this);
    co_await removal->clean_all_vendor();
  }
}

bool QdDevice::retire() {
  const bool first = scope_.cancel();
  hid_sender_->stop();
  return first;
}

// The lock is not bounded here: the manager holds it only while the product has an open vendor
// operation, which ends by itself after 5 s. A message must not go out while the keyboard is in
// a vendor mode.
asio::awaitable<Status> QdDevice::wait_unlocked() {
  auto released = [this] { return !lock_ || scope_.cancelled(); };
  for (;;) {
    co_await unlock_waiters_.wait(lock_mutex_, released);
    std::lock_guard lock(lock_mutex_);
    if (released()) break;
  }
  if (retired()) co_return Error{std::string(kRetiredError)};
  co_return Status{};
}

void QdDevice::set_lock(bool value) {
  std::lock_guard lock(lock_mutex_);
  lock_ = value;
  if (!lock_) unlock_waiters_.notify_all();
}

bool QdDevice::is_lock() const {
  std::lock_guard lock(lock_mutex_);
  return lock_;
}

// Callers queue for the device here as suspended tasks and only the one whose turn it is takes
// a blocking-pool thread: with the transport's own lock as the only queue, every call waiting
// for a slow device held a pool thread, and the scan and the other devices waited for the pool.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> QdDevice::transfer(F call) {
  auto turn = co_await transfer_mutex_.lock();
  // A device that left while this caller queued is not touched again.
  if (retired()) co_return std::nullopt;
  co_return co_await run_blocking(std::move(call));
}

asio::awaitable<Status> QdDevice::send_feature(Bytes data, std::uint8_t check_sum_type) {
  if (Status ready = co_await wait_unlocked(); !ready) co_return ready;
  // A send outside any registered exchange (an identifier query, a lighting frame) on an idle
  // device starts traffic too.
  if (!check_is_msg_sending_or_reading(*reading_or_sending_)) hid_sender_->drop_stale_input();
  auto sent = co_await transfer(
      [sender = hid_sender_, frame = build_frame(data, check_sum_type, dev_info_.ble.has_value())] {
        return sender->send_feature(frame);
      });
  if (!sent) co_return Error{std::string(kRetiredError)};
  if (!*sent) co_await remove_unless_retired();
  co_return std::move(*sent);
}

asio::awaitable<Result<Bytes>> QdDevice::get_feature() {
  if (Status ready = co_await wait_unlocked(); !ready) co_return ready.error();
  auto reply = co_await transfer([sender = hid_sender_] { return sender->get_feature(); });
  if (!reply) co_return Error{std::string(kRetiredError)};
  if (!*reply) co_await remove_unless_retired();
  co_return std::move(*reply);
}

// The request, the device's 1 ms and the reply make one trip to the blocking pool: as three
// trips and a timer, every status poll woke the I/O threads five or six times.
asio::awaitable<Result<Bytes>> QdDevice::comman_feature(Bytes data, std::uint8_t check_sum_type) {
  ExchangeGuard exchange(*reading_or_sending_, data);
  if (Status ready = co_await wait_unlocked(); !ready) co_return ready.error();
  struct Outcome {
    Status sent;
    std::optional<Result<Bytes>> reply;
  };
  auto outcome = co_await transfer(
      [sender = hid_sender_, frame = build_frame(data, check_sum_type, dev_info_.ble.has_value())] {
        Outcome done{sender->send_feature(frame), std::nullopt};
        if (done.sent) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          done.reply = sender->get_feature();
        }
        return done;
      });
  if (!outcome) co_return Error{std::string(kRetiredError)};
  if (!outcome->sent) {
    co_await remove_unless_retired();
    co_return outcome->sent.error();
  }
  if (!*outcome->reply) co_await remove_unless_retired();
  co_return std::move(*outcome->reply);
}

asio::awaitable<Result<Bytes>> QdDevice::send_read_msg(Bytes data, std::uint8_t check_sum_type) {
  ExchangeGuard exchange(*reading_or_sending_, data);
  Status sent = co_await send_feature(data, check_sum_type);
  if (!sent) co_return sent.error();
  co_await sleep(10);
  co_return co_await get_feature();
}

asio::awaitable<Result<std::uint32_t>> QdDevice::get_dev_id() {
  if (auto cached = dev_id(); cached && *cached != 0) co_return *cached;
  auto reply = co_await send_read_msg(Bytes{0x8F}, 0);
  if (!reply) co_return reply.error();
  if (Status enough = require_length(reply.value(), 5, "identifier"); !enough) {
    co_return enough.error();
  }
  std::uint32_t id = little_endian_id(reply.value(), false);
  set_dev_id(id);
  co_return id;
}

std::optional<std::uint32_t> QdDevice::dev_id() const {
  std::lock_guard lock(dev_id_mutex_);
  return dev_id_;
}

void QdDevice::set_dev_id(std::uint32_t id) {
  std::lock_guard lock(dev_id_mutex_);
  dev_id_ = id;
}

std::optional<BLEInfo> QdDevice::ble_info() const {
  std::lock_guard lock(ble_mutex_);
  return ble_info_;
}

void QdDevice::set_ble_info(BLEInfo info) {
  std::lock_guard lock(ble_mutex_);
  ble_info_ = info;
}

}  // namespace qd
