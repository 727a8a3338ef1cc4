/*
 * Simulates a Bluetooth LE peripheral in firmware update mode, and a central that lists such
 * peripherals, so the update code can run without hardware. Every UpdateTarget call takes the
 * mutex, and after unplug each one fails with kGone. A write needs a prior connect, and a
 * notification also needs a subscription to the notify characteristic and a registered handler.
 * write_without_response logs the packet, collects image bytes and builds the answer under the
 * lock, then calls the handler once the lock is released. SimBleCentral acts as its own single
 * adapter and lists peripherals only while a scan is running.
 */
#include "ble_update_target.hpp"

#include <algorithm>

#include "ble_upgrade/ble_upgrade.hpp"

namespace qd::sim {

namespace {

using ble_upgrade::kNotifyUuid;
using ble_upgrade::kServiceUuid;
using ble_upgrade::kWriteUuid;

}  // namespace

// Unreadable fails only the name; the other calls ignore unreadable_. A script with no name gives
// an empty optional, not an error.
Result<std::optional<std::string>> UpdateTarget::local_name() {
  std::lock_guard lock(mutex_);
  if (gone_ || unreadable_) return Error{std::string(kGone)};
  return script_.name;
}

Status UpdateTarget::connect() {
  std::lock_guard lock(mutex_);
  if (gone_) return Error{std::string(kGone)};
  connected_ = true;
  return {};
}

// Only checks state; services() answers from the script whether or not this has run.
Status UpdateTarget::discover_services() {
  std::lock_guard lock(mutex_);
  if (gone_) return Error{std::string(kGone)};
  if (!connected_) return Error{"discover: not connected"};
  return {};
}

Result<std::vector<GattService>> UpdateTarget::services() {
  std::lock_guard lock(mutex_);
  if (gone_) return Error{std::string(kGone)};
  // The Generic Access service (0x1800 in the Bluetooth base UUID) is always listed with no
  // characteristics, so a target without the update service still offers one service.
  std::vector<GattService> services{{"00001800-0000-1000-8000-00805f9b34fb", {}}};
  if (script_.has_service) {
    services.push_back(
        {std::string(kServiceUuid), {std::string(kWriteUuid), std::string(kNotifyUuid)}});
  }
  return services;
}

// Only the notify characteristic accepts a subscription, and subscribing does not require connect.
Status UpdateTarget::subscribe(const std::string& characteristic) {
  std::lock_guard lock(mutex_);
  if (gone_) return Error{std::string(kGone)};
  if (characteristic != kNotifyUuid)
    return Error{"subscribe: " + characteristic + " does not notify"};
  subscribed_ = true;
  return {};
}

Status UpdateTarget::on_notification(NotificationHandler handler) {
  std::lock_guard lock(mutex_);
  if (gone_) return Error{std::string(kGone)};
  handler_ = std::move(handler);
  return {};
}

// The handler is copied under the lock and called after it is released, so a handler that calls
// back into the target does not block on the non-recursive mutex.
Status UpdateTarget::write_without_response(const std::string& characteristic, const Bytes& data) {
  NotificationHandler handler;
  Bytes answer;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return Error{std::string(kGone)};
    if (!connected_) return Error{"write: not connected"};
    if (characteristic != kWriteUuid) return Error{"write: " + characteristic + " is not writable"};
    packets_.push_back(data);
    // Packets shorter than two bytes or not starting with 0xBA are logged but get no answer.
    if (data.size() < 2 || data[0] != 0xBA) return {};
    switch (data[1]) {
      case 0x10:
      case 0x15:
        // Acknowledges with 0xBA, the same command byte and a zero status.
        answer = {0xBA, data[1], 0x00};
        break;
      case 0x11:
        // Status 0, then block and chunk size little-endian; with the defaults 4096 and 128 this
        // is BA 11 00 00 10 80 00.
        answer = {0xBA,
                  0x11,
                  0x00,
                  static_cast<std::uint8_t>(script_.block_size),
                  static_cast<std::uint8_t>(script_.block_size >> 8),
                  static_cast<std::uint8_t>(script_.chunk_size),
                  static_cast<std::uint8_t>(script_.chunk_size >> 8)};
        // Truncates or zero-pads to the scripted length: 5 keeps the answer up to the block size,
        // and 10 adds three zero bytes.
        answer.resize(script_.parameters_length, 0);
        break;
      case 0x16:
      case 0x17:
        // Image bytes follow a five-byte header, so a packet of five bytes or fewer adds none;
        // 0x16 packets are taken silently and only 0x17 is acknowledged.
        if (data.size() >= 5) image_.insert(image_.end(), data.begin() + 5, data.end());
        if (data[1] == 0x17) answer = {0xBA, 0x17, 0x00};
        break;
      case 0x18:
        answer = data;
        // The last byte wraps from 0xFF to 0x00, so the echo never matches the packet.
        if (!script_.verify_ok) ++answer.back();
        break;
      default:
        break;
    }
    // Silent, unsubscribed or unanswered packets are still logged; only the notification is
    // skipped.
    if (silent_ || !subscribed_ || answer.empty()) return {};
    handler = handler_;
  }
  if (handler) handler(std::string(kNotifyUuid), answer);
  return {};
}

void UpdateTarget::set_script(UpdateTargetScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

UpdateTargetScript UpdateTarget::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

void UpdateTarget::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

// Nothing resets gone_, and dropping the handler releases whatever it captured.
void UpdateTarget::unplug() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  connected_ = false;
  handler_ = nullptr;
}

void UpdateTarget::set_unreadable(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

std::vector<Bytes> UpdateTarget::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

Bytes UpdateTarget::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

bool UpdateTarget::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

// Duplicates are not checked; remove erases every copy of the pointer.
void SimBleCentral::add(std::shared_ptr<BlePeripheral> peripheral) {
  std::lock_guard lock(mutex_);
  peripherals_.push_back(std::move(peripheral));
}

void SimBleCentral::remove(const std::shared_ptr<BlePeripheral>& peripheral) {
  std::lock_guard lock(mutex_);
  std::erase(peripherals_, peripheral);
}

bool SimBleCentral::scanning() const {
  std::lock_guard lock(mutex_);
  return scanning_;
}

int SimBleCentral::stop_count() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

// Without an adapter the list is empty rather than an error; shared_from_this requires the central
// to be owned by a shared_ptr.
Result<std::vector<std::shared_ptr<BleAdapter>>> SimBleCentral::adapters() {
  std::lock_guard lock(mutex_);
  if (!has_adapter_) return std::vector<std::shared_ptr<BleAdapter>>{};
  return std::vector<std::shared_ptr<BleAdapter>>{shared_from_this()};
}

Status SimBleCentral::start_scan() {
  std::lock_guard lock(mutex_);
  scanning_ = true;
  return {};
}

// Before start_scan or after stop_scan the list is empty, not an error.
Result<std::vector<std::shared_ptr<BlePeripheral>>> SimBleCentral::peripherals() {
  std::lock_guard lock(mutex_);
  if (!scanning_) return std::vector<std::shared_ptr<BlePeripheral>>{};
  return peripherals_;
}

// Counts every call, even one made while no scan was running.
Status SimBleCentral::stop_scan() {
  std::lock_guard lock(mutex_);
  scanning_ = false;
  ++stops_;
  return {};
}

}  // namespace qd::sim
