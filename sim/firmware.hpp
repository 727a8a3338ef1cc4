#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "seams/hid_library.hpp"
#include "seams/usb_library.hpp"
#include "report_history.hpp"
#include "transfer_faults.hpp"

// Firmware models of the supported devices, in plain C++ without I/O. Each answers what the host
// sends the way the device protocol describes, shows every report to an observer and keeps the
// recent ones, and can be scripted.
namespace qd::sim {

// A reply or frame brought to the size its transport delivers: cut, or filled up with zeros.
inline Bytes padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// What a keyboard's firmware answers to one message (command in byte 0). Set commands (below
// 0x80) are stored and echoed; the matching get command (with bit 7) returns what was stored.
class KeyboardCore {
 public:
  KeyboardCore(std::uint32_t id, std::uint8_t light_mode);
  Bytes answer(const Bytes& message);
  // The byte the lighting-parameter query returns at position 1.
  void set_light_mode(std::uint8_t light_mode);
  std::uint32_t id = 0;

 private:
  std::map<std::uint8_t, Bytes> settings_;
};

// A USB device seen through feature report 0. Thread-safety: all members lock the model.
class UsbModel {
 public:
  virtual ~UsbModel() = default;

  // Host SET_REPORT with 64 bytes; an error text when the transfer fails. `timeout`: the
  // transfer's own, after which a hanging device's transfer fails with kTimedOut.
  std::optional<std::string> set_report(
      const Bytes& report, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Host GET_REPORT; 64 bytes (or fewer, for a short report), or an error text.
  std::variant<Bytes, std::string> get_report(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // What libusb says of a control transfer that reached its time-out.
  static constexpr std::string_view kTimedOut = "Operation timed out";

  // The most recent reports (ReportHistory::kDefaultCapacity), oldest first.
  std::vector<LoggedReport> log() const;
  // The host-to-device reports among them whose first byte is `command`.
  std::vector<Bytes> sent_with(std::uint8_t command) const;
  void clear_log();

  void fail_transfers(bool fail);
  void unplug();
  void set_short_reply(std::size_t length);  // next replies are cut to this many bytes
  void set_observer(ReportObserver observer);
  // While held, host transfers wait (a device slow to answer); releasing lets them through.
  void hold_transfers(bool hold);
  // Hangs and failures of single transfers, scripted while the host talks to the device.
  TransferFaults& faults() { return faults_; }

 protected:
  // Under the model's lock.
  virtual void on_report(const Bytes& report) = 0;
  // Runs a script change under the model's lock.
  template <class F>
  void locked(F change) {
    std::lock_guard lock(mutex_);
    change();
  }
  Bytes reply_;  // what the next GET_REPORT returns

 private:
  TransferFaults faults_;
  mutable std::mutex mutex_;
  ReportHistory history_;
  bool fail_ = false;
  bool unplugged_ = false;
  std::optional<std::size_t> short_reply_;
};

// A wired keyboard: answers directly, never a relay.
class WiredKeyboard : public UsbModel {
 public:
  explicit WiredKeyboard(std::uint32_t id = 0x12345678, std::uint8_t light_mode = 0);
  void set_id(std::uint32_t id);
  void set_light_mode(std::uint8_t light_mode);

 protected:
  void on_report(const Bytes& report) override;

 private:
  KeyboardCore keyboard_;
};

// A boot-loader device: echoes what it gets.
class BootDevice : public UsbModel {
 protected:
  void on_report(const Bytes& report) override { reply_ = report; }
};

// Link state of one wireless device behind a receiver.
struct LinkScript {
  bool present = true;
  bool online = true;
  std::uint8_t battery = 80;
};

// The older receiver: relays to one keyboard; 0xFB status, 0xFC read, 0xFD probe, 0xFE length.
// The write-finished flag drops when a message is relayed and rises at the next 0xFB poll; the
// ready-to-read flag rises when the keyboard has answered and drops when the host reads (0xFC).
class RelayReceiver : public UsbModel {
 public:
  explicit RelayReceiver(std::uint32_t keyboard_id = 0x00a1b2c3, std::uint8_t light_mode = 0);

  void set_link(LinkScript link);
  LinkScript link();
  void set_id(std::uint32_t keyboard_id);
  void set_light_mode(std::uint8_t light_mode);
  void never_ready(bool value);          // a reply that never becomes ready
  void never_finish_writes(bool value);  // the write-finished flag never rises again
  std::uint8_t next_pack_length() const;

 protected:
  void on_report(const Bytes& report) override;

 private:
  KeyboardCore keyboard_;
  LinkScript link_;
  bool ready_ = false;
  bool write_finished_ = true;
  bool never_ready_ = false;
  bool never_finish_ = false;
  bool finish_at_next_poll_ = false;
  Bytes pending_;
  std::uint8_t next_length_ = 0;
};

// The newer receiver with a keyboard and a mouse: 0xF7 status of both, 0xF6 target selection,
// 0xFC and 0xFE as on the older one.
class DualReceiver : public UsbModel {
 public:
  DualReceiver(std::uint32_t keyboard_id = 0x00111111, std::uint32_t mouse_id = 0x00222222,
               std::uint8_t light_mode = 0);

  void set_keyboard(LinkScript link);
  void set_mouse(LinkScript link);
  LinkScript keyboard_link();
  LinkScript mouse_link();
  void set_ids(std::optional<std::uint32_t> keyboard_id, std::optional<std::uint32_t> mouse_id);
  void set_light_modes(std::optional<std::uint8_t> keyboard, std::optional<std::uint8_t> mouse);
  void all_zero_replies(int count);  // the next `count` 0xF7 replies are all zero
  void never_finish_writes(bool value);
  std::uint8_t selected_code() const;

 protected:
  void on_report(const Bytes& report) override;

 private:
  KeyboardCore keyboard_;
  KeyboardCore mouse_;
  LinkScript keyboard_link_;
  LinkScript mouse_link_ = {true, true, 60};
  int zero_replies_ = 0;
  bool ready_ = false;
  bool write_finished_ = true;
  bool never_finish_ = false;
  bool finish_at_next_poll_ = false;
  std::uint8_t target_code_ = 0x0A;
  Bytes pending_;
};

// A Bluetooth LE keyboard's hidraw node: output report 6 in, 66-byte input frames out (report
// ID in byte 0, status byte in byte 1: 0x88 while asleep). Messages start with 0x55; lighting
// payloads start with 0x56 0x0C and get no answer; the status query [0x77] is answered with the
// battery and the link value; vendor events are frames with byte 1 = 0x66. Answers can be scripted
// to arrive late, after frames the keyboard sends on its own.
class BleKeyboard {
 public:
  explicit BleKeyboard(std::uint32_t id = 0x0badcafe, std::uint8_t light_mode = 0);

  std::variant<int, std::string> write(const Bytes& report);
  // The next readable input frame, waiting up to `timeout_ms` (-1: as long as it takes) for
  // one; 0 bytes when none came, or when `interrupted` was set (it is cleared then).
  std::variant<int, std::string> read(Bytes& buffer, int timeout_ms = 0,
                                      std::atomic<bool>* interrupted = nullptr);
  // Wakes the reads waiting for a frame, so that they look at their interruption flag.
  void wake_readers();
  // Waits until the host has read every frame sent so far and a read waits for the next: a host
  // reader that takes one frame at a time has handled the last one. False after `limit`.
  bool wait_all_read(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  void set_asleep(bool asleep);
  void set_battery(std::uint8_t battery);
  void set_link_value(std::uint16_t value);
  void set_id(std::uint32_t id);
  void set_light_mode(std::uint8_t light_mode);
  void raise_vendor_event(std::uint8_t a, std::uint8_t b, std::uint8_t c);
  // Sends one input report: report ID 6, then `bytes` from byte 1 on, zero-padded to 66 bytes.
  void input_report(const Bytes& bytes, std::uint8_t report_id = kReportId);
  // Answers (to messages and to the status query) become readable `delay` after their request.
  void set_reply_delay(std::chrono::milliseconds delay);
  // Hangs and failures of single output-report writes.
  TransferFaults& faults() { return faults_; }
  // Whether the host asked the keyboard to switch into its firmware update mode.
  bool update_mode_requested() const;
  void unplug();
  // The most recent reports, oldest first.
  std::vector<LoggedReport> log() const;
  void set_observer(ReportObserver observer);

  static constexpr std::uint8_t kReportId = 0x06;

 private:
  // An input frame and when the host can first read it.
  struct Frame {
    std::chrono::steady_clock::time_point readable_at;
    Bytes bytes;
  };

  void queue_answer(std::uint8_t status, const Bytes& payload);

  TransferFaults faults_;
  mutable std::mutex mutex_;
  std::condition_variable input_changed_;
  int waiting_reads_ = 0;                 // reads blocked until a frame comes
  std::condition_variable read_waiting_;  // a read started to wait
  ReportHistory history_;
  KeyboardCore keyboard_;
  bool asleep_ = false;
  bool unplugged_ = false;
  bool update_mode_requested_ = false;
  std::uint8_t battery_ = 90;
  std::uint16_t link_value_ = 0x0201;
  std::chrono::milliseconds reply_delay_{0};
  std::deque<Frame> input_;
};

// The simulated host: USB devices and HID interfaces backed by the models above.
class SimUsbLibrary : public UsbLibrary {
 public:
  // A USB device whose HID interface the HID library lists at `hid_path`.
  void attach(UsbDeviceEntry entry, std::string hid_path, std::shared_ptr<UsbModel> model);
  void detach(const std::shared_ptr<UsbModel>& model);
  Result<std::vector<UsbDeviceEntry>> list_devices() override;
  Result<std::unique_ptr<UsbHandle>> open(const UsbDeviceEntry& device) override;
  // Opening the device fails as it does for a user without access to its node.
  void deny_open(const std::shared_ptr<UsbModel>& model, bool denied);
  Result<UsbDeviceEntry> device_of_hid_path(const std::string& hid_path) override;

 private:
  struct Attached {
    UsbDeviceEntry entry;
    std::string hid_path;
    std::shared_ptr<UsbModel> model;
    bool denied = false;
  };

  std::mutex mutex_;
  std::vector<Attached> devices_;
};

}  // namespace qd::sim
