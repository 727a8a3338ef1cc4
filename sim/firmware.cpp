/*
 * Implements the keyboard firmware logic, a USB device model that speaks only feature report 0,
 * and a simulated USB library that hands out handles to those models. KeyboardCore turns one
 * message into its answer. UsbModel::set_report checks scripted faults and the unplugged and
 * failing flags, records the report and passes it to the subclass's on_report, which leaves the
 * answer in reply_ for the next get_report. SimUsbHandle maps libusb-style control transfers onto
 * set_report and get_report. SimUsbLibrary keeps the attached models under its own mutex and
 * lists, opens and resolves them.
 */
#include "firmware.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qd::sim {

// The light mode is stored as if the host had sent set command 0x07, so a later get 0x87 finds it
// through answer and returns it at byte 1.
KeyboardCore::KeyboardCore(std::uint32_t keyboard_id, std::uint8_t light_mode) : id(keyboard_id) {
  settings_[0x07] = Bytes{0x07, light_mode};
}

Bytes KeyboardCore::answer(const Bytes& message) {
  // An empty message has no command byte and gets an empty reply. Only non-empty messages are ever
  // stored, so a stored entry always has a byte 0.
  if (message.empty()) return {};
  std::uint8_t command = message[0];
  // The reply carries the 32-bit id in little-endian order after the command byte: id 0x12345678
  // gives 8F 78 56 34 12.
  if (command == 0x8F) {
    return Bytes{0x8F, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  }
  // A set command replaces whatever was stored for its code with the whole message, including byte
  // 0, and echoes it back.
  if (command < 0x80) {
    settings_[command] = message;
    return message;
  }
  // A get command is looked up with bit 7 cleared, so 0x87 finds what 0x07 stored. Without a
  // stored entry the reply is the command byte alone. Otherwise byte 0 of the copy becomes the get
  // command, so 07 05 is answered as 87 05.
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
  // Scripted faults are checked before the model's lock is taken. A transfer held or hanging there
  // therefore does not block calls that lock the model, such as unplug.
  auto outcome = faults_.before_transfer(timeout);
  if (outcome == TransferFaults::Outcome::kTimedOut) return std::string(kTimedOut);
  bool failing = outcome == TransferFaults::Outcome::kFail;
  std::lock_guard lock(mutex_);
  // Being unplugged wins over failing. A refused transfer is neither recorded nor passed to
  // on_report.
  if (unplugged_) return std::string("No such device (it may have been disconnected)");
  if (fail_ || failing) return std::string("Input/Output Error");
  // The report is recorded, and so shown to the observer, before on_report computes the answer.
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
  // The reply is brought to 64 bytes: a 5-byte 0x8F answer gains 59 zero bytes. A scripted short
  // length then cuts it. reply_ is left as it is, so repeated reads return the same answer until
  // the next SET_REPORT changes it.
  Bytes reply = padded(reply_, 64);
  if (short_reply_) reply.resize(*short_reply_);
  history_.record({LoggedReport::Direction::kDeviceToHost, reply});
  return reply;
}

std::vector<LoggedReport> UsbModel::log() const {
  std::lock_guard lock(mutex_);
  return history_.reports();
}

// log() copies the history under the lock, and the filtering then runs on that copy without
// holding it.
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

// The flag is set before faults_.release() runs outside the lock. Transfers let through then take
// the lock, see unplugged_ and fail with the disconnect text.
void UsbModel::unplug() {
  {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
  }
  faults_.release();
}

void UsbModel::set_short_reply(std::size_t length) {
  std::lock_guard lock(mutex_);
  // The length stays in force for every later GET_REPORT.
  short_reply_ = length;
}

WiredKeyboard::WiredKeyboard(std::uint32_t id, std::uint8_t light_mode)
    : keyboard_(id, light_mode) {}

// Every other command goes to KeyboardCore. There 0xFD, having bit 7, would be read as a get of
// code 0x7D and answered with the single byte FD, unless 0x7D had been set.
void WiredKeyboard::on_report(const Bytes& report) {
  // A wired keyboard is not a relay: its answer to the 0xFD probe is not AA 55.
  reply_ = report[0] == 0xFD ? Bytes{0xFD, 0x00} : keyboard_.answer(report);
}

void WiredKeyboard::set_id(std::uint32_t id) {
  // Changes go through locked() because on_report reads keyboard_ under the same lock during
  // set_report.
  locked([&] { keyboard_.id = id; });
}
void WiredKeyboard::set_light_mode(std::uint8_t light_mode) {
  locked([&] { keyboard_.set_light_mode(light_mode); });
}

namespace {

class SimUsbHandle : public UsbHandle {
 public:
  explicit SimUsbHandle(std::shared_ptr<UsbModel> model) : model_(std::move(model)) {}

  Result<int> control_out(const ControlTransfer& setup, const Bytes& data) override {
    // Only a class request to the interface, host to device (0x21), with SET_REPORT (0x09) and
    // wValue 0x0300 passes. The high byte 3 means feature and the low byte 0 is the report ID.
    if (setup.request_type != 0x21 || setup.request != 0x09 || setup.value != 0x0300) {
      return Error{"Pipe error"};  // the model speaks only feature report 0
    }
    if (auto error = model_->set_report(data, own_timeout(setup))) {
      return Error{*error};
    }
    // A successful transfer reports the whole buffer as sent.
    return static_cast<int>(data.size());
  }

  Result<int> control_in(const ControlTransfer& setup, Bytes& data) override {
    if (setup.request_type != 0xA1 || setup.request != 0x01 || setup.value != 0x0300) {
      return Error{"Pipe error"};
    }
    auto reply = model_->get_report(own_timeout(setup));
    if (auto* error = std::get_if<std::string>(&reply)) return Error{*error};
    const Bytes& bytes = std::get<Bytes>(reply);
    // The copy is cut to the smaller of the two sizes. A 64-byte reply into a 16-byte buffer
    // transfers 16 bytes, and an 8-byte short reply into a 64-byte buffer transfers 8.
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
  // Entries are appended without a duplicate check. open and device_of_hid_path take the first
  // match.
  devices_.push_back({entry, std::move(hid_path), std::move(model)});
}

void SimUsbLibrary::detach(const std::shared_ptr<UsbModel>& model) {
  std::lock_guard lock(mutex_);
  // Every entry holding this model pointer is removed. Handles already opened keep their own
  // shared_ptr to the model.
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
    // Devices are matched by bus and address only; vid and pid are not compared.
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
    // This applies to every entry holding the model; a model not attached is ignored.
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
