// A Bluetooth LE keyboard's firmware, as its hidraw node shows it.
#include <fmt/format.h>

#include <algorithm>

#include "families/ble_keyboard/ble_hid.hpp"
#include "firmware.hpp"

namespace qd::sim {

BleKeyboard::BleKeyboard(std::uint32_t id, std::uint8_t light_mode) : keyboard_(id, light_mode) {}

// Logs every report that passes the fault check, then acts on the bytes after the report ID: the
// update-mode command, 0x56 0x0C, the 0x77 status query and 0x55 commands; anything else is
// accepted with no answer, and the full report size is returned.
std::variant<int, std::string> BleKeyboard::write(const Bytes& report) {
  // A hidraw write has no time-out of its own: a hang only delays it.
  bool failing = faults_.before_transfer() == TransferFaults::Outcome::kFail;
  // Faults are checked before the lock is taken, so a delay they add does not hold the mutex; an
  // unplugged keyboard reports no such device even when a failure was injected.
  std::lock_guard lock(mutex_);
  if (unplugged_) return std::string("hidraw write: No such device");
  if (failing) return std::string("hidraw write: Input/output error");
  history_.record({LoggedReport::Direction::kHostToDevice, report});
  // Reports this short or with another report ID are logged but not answered; the minimum of three
  // guarantees that message[0] and message[1] exist below.
  if (report.size() < 3 || report[0] != kReportId) return static_cast<int>(report.size());
  Bytes message(report.begin() + 1, report.end());
  if (message.size() >= kUpdateModeCommand.size() &&
      std::equal(kUpdateModeCommand.begin(), kUpdateModeCommand.end(), message.begin())) {
    update_mode_requested_ = true;  // it reboots into update mode: no answer
    return static_cast<int>(report.size());
  }
  // Accepted with no answer.
  if (message[0] == 0x56 && message[1] == 0x0C) return static_cast<int>(report.size());
  // The link value goes out little-endian, so 0x1234 is sent as 34 12; this query is answered even
  // while asleep.
  if (message[0] == 0x77) {
    // Status query: awake flag in the status byte, then battery and the link value.
    queue_answer(asleep_ ? 0x88 : 0x00, Bytes{battery_, static_cast<std::uint8_t>(link_value_),
                                              static_cast<std::uint8_t>(link_value_ >> 8)});
    return static_cast<int>(report.size());
  }
  if (message[0] != 0x55) return static_cast<int>(report.size());
  // While asleep, any 0x55 command gets status 0x88 and no payload; when awake, the bytes after
  // 0x55 go to the keyboard model.
  if (asleep_) {
    queue_answer(0x88, {});
  } else {
    queue_answer(0x00, keyboard_.answer(Bytes(message.begin() + 1, message.end())));
  }
  return static_cast<int>(report.size());
}

// Returns the number of bytes copied, or 0 on timeout or interrupt; a negative timeout waits with
// no limit.
std::variant<int, std::string> BleKeyboard::read(Bytes& buffer, int timeout_ms,
                                                 std::atomic<bool>* interrupted) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout_ms < 0 ? std::chrono::steady_clock::time_point::max()
                                       : now + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (unplugged_) return std::string("hidraw read: No such device");
    // exchange clears the flag, so one interrupt ends exactly one read.
    if (interrupted != nullptr && interrupted->exchange(false)) return 0;
    // A late answer comes after the frames the keyboard sent in the meantime.
    const auto at = std::chrono::steady_clock::now();
    auto next = input_.end();
    auto first_pending = std::chrono::steady_clock::time_point::max();
    // Of the frames already due, the one with the earliest readable_at is taken; frames not yet
    // due only set the next wake-up time.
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
      // A frame longer than the buffer is cut, and the rest is dropped rather than kept for a
      // later read.
      std::size_t n = std::min(buffer.size(), frame.size());
      std::copy_n(frame.begin(), n, buffer.begin());
      return static_cast<int>(n);
    }
    if (at >= deadline) return 0;
    // Waking at the next pending frame's time lets a delayed answer be read without any notify.
    const auto until = std::min(deadline, first_pending);
    // The count and read_waiting_ let wait_all_read see that a reader is blocked.
    ++waiting_reads_;
    read_waiting_.notify_all();
    if (until == std::chrono::steady_clock::time_point::max()) {
      input_changed_.wait(lock);
    } else {
      input_changed_.wait_until(lock, until);
    }
    --waiting_reads_;
  }
}

// True once the queue is empty and at least one read is blocked; false if the limit passes first.
bool BleKeyboard::wait_all_read(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return read_waiting_.wait_for(lock, limit,
                                [this] { return input_.empty() && waiting_reads_ > 0; });
}

void BleKeyboard::wake_readers() {
  std::lock_guard lock(mutex_);
  input_changed_.notify_all();
}

// The caller must hold mutex_; the frame becomes readable only after the current reply delay.
void BleKeyboard::queue_answer(std::uint8_t status, const Bytes& payload) {
  Bytes frame{kReportId, status};
  frame.insert(frame.end(), payload.begin(), payload.end());
  input_.push_back({std::chrono::steady_clock::now() + reply_delay_, padded(std::move(frame), 66)});
  input_changed_.notify_all();
}

// Readable at once, so it can overtake an answer that is still waiting out its reply delay.
void BleKeyboard::input_report(const Bytes& bytes, std::uint8_t report_id) {
  Bytes frame{report_id};
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  std::lock_guard lock(mutex_);
  input_.push_back({std::chrono::steady_clock::now(), padded(std::move(frame), 66)});
  input_changed_.notify_all();
}

// Only answers queued later use the new delay; queued frames keep their time.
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
  // No report ID is passed, so input_report's default argument supplies it.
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
  // Called after the lock is dropped, because a writer held in the fault check takes mutex_
  // afterwards.
  faults_.release();
}

std::vector<LoggedReport> BleKeyboard::log() const {
  std::lock_guard lock(mutex_);
  return history_.reports();
}

}  // namespace qd::sim
