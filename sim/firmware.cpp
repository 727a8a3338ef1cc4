#include "firmware.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qd_dev_api/ble_hid.hpp"

namespace qd::sim {

namespace {

Bytes padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

}  // namespace

KeyboardCore::KeyboardCore(std::uint32_t keyboard_id, std::uint8_t light_mode) : id(keyboard_id) {
  settings_[0x07] = Bytes{0x07, light_mode};
}

Bytes KeyboardCore::answer(const Bytes& message) {
  if (message.empty()) return {};
  std::uint8_t command = message[0];
  if (command == 0x8F) {
    return Bytes{0x8F, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  }
  if (command < 0x80) {
    settings_[command] = message;
    return message;
  }
  auto stored = settings_.find(command & 0x7F);
  if (stored == settings_.end()) return Bytes{command};
  Bytes reply = stored->second;
  reply[0] = command;
  return reply;
}

void KeyboardCore::set_light_mode(std::uint8_t light_mode) {
  settings_[0x07] = Bytes{0x07, light_mode};
}

void UsbModel::set_observer(ReportObserver observer) {
  std::lock_guard lock(mutex_);
  history_.set_observer(std::move(observer));
}

void UsbModel::hold_transfers(bool hold) {
  faults_.hold(hold);
}

std::optional<std::string> UsbModel::set_report(const Bytes& report,
                                                std::optional<std::chrono::milliseconds> timeout) {
  auto outcome = faults_.before_transfer(timeout);
  if (outcome == TransferFaults::Outcome::kTimedOut) return std::string(kTimedOut);
  bool failing = outcome == TransferFaults::Outcome::kFail;
  std::lock_guard lock(mutex_);
  if (unplugged_) return std::string("No such device (it may have been disconnected)");
  if (fail_ || failing) return std::string("Input/Output Error");
  history_.record({LoggedReport::Direction::kHostToDevice, report});
  on_report(report);
  return std::nullopt;
}

std::variant<Bytes, std::string> UsbModel::get_report(
    std::optional<std::chrono::milliseconds> timeout) {
  auto outcome = faults_.before_transfer(timeout);
  if (outcome == TransferFaults::Outcome::kTimedOut) return std::string(kTimedOut);
  bool failing = outcome == TransferFaults::Outcome::kFail;
  std::lock_guard lock(mutex_);
  if (unplugged_) return std::string("No such device (it may have been disconnected)");
  if (fail_ || failing) return std::string("Input/Output Error");
  Bytes reply = padded(reply_, 64);
  if (short_reply_) reply.resize(*short_reply_);
  history_.record({LoggedReport::Direction::kDeviceToHost, reply});
  return reply;
}

std::vector<LoggedReport> UsbModel::log() const {
  std::lock_guard lock(mutex_);
  return history_.reports();
}

std::vector<Bytes> UsbModel::sent_with(std::uint8_t command) const {
  std::vector<Bytes> sent;
  for (const auto& entry : log()) {
    if (entry.direction == LoggedReport::Direction::kHostToDevice && !entry.bytes.empty() &&
        entry.bytes[0] == command) {
      sent.push_back(entry.bytes);
    }
  }
  return sent;
}

void UsbModel::clear_log() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

void UsbModel::fail_transfers(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

void UsbModel::unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
  }
  faults_.release();
}

void UsbModel::set_short_reply(std::size_t length) {
  std::lock_guard lock(mutex_);
  short_reply_ = length;
}

WiredKeyboard::WiredKeyboard(std::uint32_t id, std::uint8_t light_mode)
    : keyboard_(id, light_mode) {}

void WiredKeyboard::on_report(const Bytes& report) {
  // A wired keyboard is not a relay: its answer to the 0xFD probe is not AA 55.
  reply_ = report[0] == 0xFD ? Bytes{0xFD, 0x00} : keyboard_.answer(report);
}

RelayReceiver::RelayReceiver(std::uint32_t keyboard_id, std::uint8_t light_mode)
    : keyboard_(keyboard_id | 0x80000000U, light_mode) {}

void WiredKeyboard::set_id(std::uint32_t id) {
  locked([&] { keyboard_.id = id; });
}
void WiredKeyboard::set_light_mode(std::uint8_t light_mode) {
  locked([&] { keyboard_.set_light_mode(light_mode); });
}

void RelayReceiver::set_link(LinkScript link) {
  locked([&] { link_ = link; });
}
LinkScript RelayReceiver::link() {
  LinkScript link;
  locked([&] { link = link_; });
  return link;
}
void RelayReceiver::set_id(std::uint32_t keyboard_id) {
  locked([&] { keyboard_.id = keyboard_id | 0x80000000U; });
}
void RelayReceiver::set_light_mode(std::uint8_t light_mode) {
  locked([&] { keyboard_.set_light_mode(light_mode); });
}
void RelayReceiver::never_ready(bool value) {
  locked([&] { never_ready_ = value; });
}
void RelayReceiver::never_finish_writes(bool value) {
  locked([&] { never_finish_ = value; });
}
std::uint8_t RelayReceiver::next_pack_length() const {
  return next_length_;
}

void RelayReceiver::on_report(const Bytes& report) {
  switch (report[0]) {
    case 0xFB:
      if (finish_at_next_poll_ && !never_finish_) {
        write_finished_ = true;
        finish_at_next_poll_ = false;
      }
      reply_ = Bytes{static_cast<std::uint8_t>(ready_ ? 1 : 0), link_.battery,
                     static_cast<std::uint8_t>(link_.online ? 0 : 1),
                     static_cast<std::uint8_t>(write_finished_ ? 1 : 0)};
      return;
    case 0xFC:
      reply_ = pending_;
      ready_ = false;
      return;
    case 0xFD:
      reply_ = Bytes{0xAA, 0x55};
      return;
    case 0xFE:
      next_length_ = report[1];
      return;
    default:
      if (!link_.online) return;  // the keyboard is off: nothing is relayed
      write_finished_ = false;
      finish_at_next_poll_ = true;
      pending_ = keyboard_.answer(report);
      ready_ = !never_ready_;
  }
}

DualReceiver::DualReceiver(std::uint32_t keyboard_id, std::uint32_t mouse_id,
                           std::uint8_t light_mode)
    : keyboard_(keyboard_id, light_mode), mouse_(mouse_id, light_mode) {}

void DualReceiver::set_keyboard(LinkScript link) {
  locked([&] { keyboard_link_ = link; });
}
void DualReceiver::set_mouse(LinkScript link) {
  locked([&] { mouse_link_ = link; });
}
LinkScript DualReceiver::keyboard_link() {
  LinkScript link;
  locked([&] { link = keyboard_link_; });
  return link;
}
LinkScript DualReceiver::mouse_link() {
  LinkScript link;
  locked([&] { link = mouse_link_; });
  return link;
}
void DualReceiver::set_ids(std::optional<std::uint32_t> keyboard_id,
                           std::optional<std::uint32_t> mouse_id) {
  locked([&] {
    if (keyboard_id) keyboard_.id = *keyboard_id;
    if (mouse_id) mouse_.id = *mouse_id;
  });
}
void DualReceiver::set_light_modes(std::optional<std::uint8_t> keyboard,
                                   std::optional<std::uint8_t> mouse) {
  locked([&] {
    if (keyboard) keyboard_.set_light_mode(*keyboard);
    if (mouse) mouse_.set_light_mode(*mouse);
  });
}
void DualReceiver::all_zero_replies(int count) {
  locked([&] { zero_replies_ = count; });
}
void DualReceiver::never_finish_writes(bool value) {
  locked([&] {
    never_finish_ = value;
    if (value) write_finished_ = false;
  });
}
std::uint8_t DualReceiver::selected_code() const {
  return target_code_;
}

void DualReceiver::on_report(const Bytes& report) {
  switch (report[0]) {
    case 0xF7: {
      if (zero_replies_ > 0) {
        --zero_replies_;
        reply_ = Bytes(64, 0);
        return;
      }
      if (finish_at_next_poll_ && !never_finish_) {
        write_finished_ = true;
        finish_at_next_poll_ = false;
      }
      std::uint8_t present = (keyboard_link_.present ? 1 : 0) | (mouse_link_.present ? 2 : 0);
      reply_ = Bytes{static_cast<std::uint8_t>(ready_ ? 1 : 0),
                     keyboard_link_.battery,
                     mouse_link_.battery,
                     static_cast<std::uint8_t>(keyboard_link_.online ? 0 : 1),
                     static_cast<std::uint8_t>(mouse_link_.online ? 0 : 1),
                     static_cast<std::uint8_t>(write_finished_ ? 1 : 0),
                     present};
      return;
    }
    case 0xF6:
      target_code_ = report[1];
      return;
    case 0xFC:
      reply_ = pending_;
      ready_ = false;
      return;
    case 0xFE:
      return;
    default:
      write_finished_ = false;
      finish_at_next_poll_ = true;
      pending_ = target_code_ == 0x05 ? mouse_.answer(report) : keyboard_.answer(report);
      if (target_code_ == 0x0D) mouse_.answer(report);
      ready_ = true;
  }
}

BleKeyboard::BleKeyboard(std::uint32_t id, std::uint8_t light_mode) : keyboard_(id, light_mode) {}

std::variant<int, std::string> BleKeyboard::write(const Bytes& report) {
  // A hidraw write has no time-out of its own: a hang only delays it.
  bool failing = faults_.before_transfer() == TransferFaults::Outcome::kFail;
  std::lock_guard lock(mutex_);
  if (unplugged_) return std::string("hidraw write: No such device");
  if (failing) return std::string("hidraw write: Input/output error");
  history_.record({LoggedReport::Direction::kHostToDevice, report});
  if (report.size() < 3 || report[0] != kReportId) return static_cast<int>(report.size());
  Bytes message(report.begin() + 1, report.end());
  if (message.size() >= kUpdateModeCommand.size() &&
      std::equal(kUpdateModeCommand.begin(), kUpdateModeCommand.end(), message.begin())) {
    update_mode_requested_ = true;  // it reboots into update mode: no answer
    return static_cast<int>(report.size());
  }
  if (message[0] == 0x56 && message[1] == 0x0C) return static_cast<int>(report.size());
  if (message[0] == 0x77) {
    // Status query: awake flag in the status byte, then battery and the link value.
    queue_answer(asleep_ ? 0x88 : 0x00, Bytes{battery_, static_cast<std::uint8_t>(link_value_),
                                              static_cast<std::uint8_t>(link_value_ >> 8)});
    return static_cast<int>(report.size());
  }
  if (message[0] != 0x55) return static_cast<int>(report.size());
  if (asleep_) {
    queue_answer(0x88, {});
  } else {
    queue_answer(0x00, keyboard_.answer(Bytes(message.begin() + 1, message.end())));
  }
  return static_cast<int>(report.size());
}

std::variant<int, std::string> BleKeyboard::read(Bytes& buffer, int timeout_ms,
                                                 std::atomic<bool>* interrupted) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout_ms < 0 ? std::chrono::steady_clock::time_point::max()
                                       : now + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (unplugged_) return std::string("hidraw read: No such device");
    if (interrupted != nullptr && interrupted->exchange(false)) return 0;
    // A late answer comes after the frames the keyboard sent in the meantime.
    const auto at = std::chrono::steady_clock::now();
    auto next = input_.end();
    auto first_pending = std::chrono::steady_clock::time_point::max();
    for (auto it = input_.begin(); it != input_.end(); ++it) {
      if (it->readable_at <= at) {
        if (next == input_.end() || it->readable_at < next->readable_at) next = it;
      } else {
        first_pending = std::min(first_pending, it->readable_at);
      }
    }
    if (next != input_.end()) {
      Bytes frame = std::move(next->bytes);
      input_.erase(next);
      history_.record({LoggedReport::Direction::kDeviceToHost, frame});
      std::size_t n = std::min(buffer.size(), frame.size());
      std::copy_n(frame.begin(), n, buffer.begin());
      return static_cast<int>(n);
    }
    if (at >= deadline) return 0;
    const auto until = std::min(deadline, first_pending);
    if (until == std::chrono::steady_clock::time_point::max()) {
      input_changed_.wait(lock);
    } else {
      input_changed_.wait_until(lock, until);
    }
  }
}

void BleKeyboard::wake_readers() {
  std::lock_guard lock(mutex_);
  input_changed_.notify_all();
}

void BleKeyboard::queue_answer(std::uint8_t status, const Bytes& payload) {
  Bytes frame{kReportId, status};
  frame.insert(frame.end(), payload.begin(), payload.end());
  input_.push_back({std::chrono::steady_clock::now() + reply_delay_, padded(std::move(frame), 66)});
  input_changed_.notify_all();
}

void BleKeyboard::input_report(const Bytes& bytes, std::uint8_t report_id) {
  Bytes frame{report_id};
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  std::lock_guard lock(mutex_);
  input_.push_back({std::chrono::steady_clock::now(), padded(std::move(frame), 66)});
  input_changed_.notify_all();
}

void BleKeyboard::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  reply_delay_ = delay;
}

void BleKeyboard::set_asleep(bool asleep) {
  std::lock_guard lock(mutex_);
  asleep_ = asleep;
}

void BleKeyboard::set_battery(std::uint8_t battery) {
  std::lock_guard lock(mutex_);
  battery_ = battery;
}

void BleKeyboard::set_link_value(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  link_value_ = value;
}

void BleKeyboard::set_id(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  keyboard_.id = id;
}

void BleKeyboard::set_light_mode(std::uint8_t light_mode) {
  std::lock_guard lock(mutex_);
  keyboard_.set_light_mode(light_mode);
}

void BleKeyboard::set_observer(ReportObserver observer) {
  std::lock_guard lock(mutex_);
  history_.set_observer(std::move(observer));
}

void BleKeyboard::raise_vendor_event(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  input_report(Bytes{0x66, a, b, c});
}

bool BleKeyboard::update_mode_requested() const {
  std::lock_guard lock(mutex_);
  return update_mode_requested_;
}

void BleKeyboard::unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    input_changed_.notify_all();
  }
  faults_.release();
}

std::vector<LoggedReport> BleKeyboard::log() const {
  std::lock_guard lock(mutex_);
  return history_.reports();
}

namespace {

class SimUsbHandle : public UsbHandle {
 public:
  explicit SimUsbHandle(std::shared_ptr<UsbModel> model) : model_(std::move(model)) {}

  Result<int> control_out(const ControlTransfer& setup, const Bytes& data) override {
    if (setup.request_type != 0x21 || setup.request != 0x09 || setup.value != 0x0300) {
      return Error{"Pipe error"};  // the model speaks only feature report 0
    }
    if (auto error = model_->set_report(data, own_timeout(setup))) {
      return Error{*error};
    }
    return static_cast<int>(data.size());
  }

  Result<int> control_in(const ControlTransfer& setup, Bytes& data) override {
    if (setup.request_type != 0xA1 || setup.request != 0x01 || setup.value != 0x0300) {
      return Error{"Pipe error"};
    }
    auto reply = model_->get_report(own_timeout(setup));
    if (auto* error = std::get_if<std::string>(&reply)) return Error{*error};
    const Bytes& bytes = std::get<Bytes>(reply);
    std::size_t n = std::min(bytes.size(), data.size());
    std::copy_n(bytes.begin(), n, data.begin());
    return static_cast<int>(n);
  }

 private:
  // As libusb reads it: 0 is no time-out.
  static std::optional<std::chrono::milliseconds> own_timeout(const ControlTransfer& setup) {
    if (setup.timeout_ms == 0) return std::nullopt;
    return std::chrono::milliseconds(setup.timeout_ms);
  }

  std::shared_ptr<UsbModel> model_;
};

}  // namespace

void SimUsbLibrary::attach(UsbDeviceEntry entry, std::string hid_path,
                           std::shared_ptr<UsbModel> model) {
  std::lock_guard lock(mutex_);
  devices_.push_back({entry, std::move(hid_path), std::move(model)});
}

void SimUsbLibrary::detach(const std::shared_ptr<UsbModel>& model) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const Attached& device) { return device.model == model; });
}

Result<std::vector<UsbDeviceEntry>> SimUsbLibrary::list_devices() {
  std::lock_guard lock(mutex_);
  std::vector<UsbDeviceEntry> entries;
  for (const auto& device : devices_) entries.push_back(device.entry);
  return entries;
}

Result<std::unique_ptr<UsbHandle>> SimUsbLibrary::open(const UsbDeviceEntry& wanted) {
  std::lock_guard lock(mutex_);
  for (const auto& device : devices_) {
    if (device.entry.bus == wanted.bus && device.entry.address == wanted.address) {
      if (device.denied) {
        return Error{"Access denied (insufficient permissions)",
                     fmt::format("/dev/bus/usb/{:03}/{:03}", wanted.bus, wanted.address)};
      }
      return std::unique_ptr<UsbHandle>(std::make_unique<SimUsbHandle>(device.model));
    }
  }
  return Error{"No such device (it may have been disconnected)"};
}

void SimUsbLibrary::deny_open(const std::shared_ptr<UsbModel>& model, bool denied) {
  std::lock_guard lock(mutex_);
  for (auto& device : devices_) {
    if (device.model == model) device.denied = denied;
  }
}

Result<UsbDeviceEntry> SimUsbLibrary::device_of_hid_path(const std::string& hid_path) {
  std::lock_guard lock(mutex_);
  for (const auto& device : devices_) {
    if (device.hid_path == hid_path) return device.entry;
  }
  return Error{"no such hidraw node"};
}

}  // namespace qd::sim
