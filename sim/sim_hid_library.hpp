#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware.hpp"
#include "seams/hid_library.hpp"

namespace qd::sim {

// The host's HID interfaces as the simulated hardware presents them. Scripts plug and unplug
// interfaces, or make the next enumeration fail. Thread-safety: all members from any thread.
class SimHidLibrary : public HidLibrary {
 public:
  void plug(HidEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void unplug(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const HidEntry& e) { return e.path == path; });
  }
  // A Bluetooth LE keyboard's hidraw node at `path`.
  void attach_ble(const std::string& path, std::shared_ptr<BleKeyboard> keyboard) {
    std::lock_guard lock(mutex_);
    ble_[path] = std::move(keyboard);
  }

  Result<std::unique_ptr<HidDevice>> open_path(const std::string& raw_path) override {
    std::lock_guard lock(mutex_);
    auto it = ble_.find(raw_path);
    if (it == ble_.end()) return Error{"hid_open_path: no such device " + raw_path};
    return std::unique_ptr<HidDevice>(std::make_unique<Node>(it->second));
  }

  void fail_enumeration(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

  // While held, a scan waits before it lists the interfaces, as one does behind a slow host; it is
  // counted as soon as it starts, so a test knows a scan is under way.
  void hold_enumerations(bool held) {
    {
      std::lock_guard lock(mutex_);
      hold_enumerations_ = held;
    }
    released_.notify_all();
  }

  Result<std::vector<HidEntry>> enumerate() override {
    std::unique_lock lock(mutex_);
    ++enumerations_;
    released_.wait(lock, [this] { return !hold_enumerations_; });
    if (!failure_.empty()) return Error{failure_};
    return entries_;
  }

  // How many scans the host has started so far.
  std::size_t enumerations() {
    std::lock_guard lock(mutex_);
    return enumerations_;
  }

 private:
  class Node : public HidDevice {
   public:
    explicit Node(std::shared_ptr<BleKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
    Result<int> write(const std::vector<std::uint8_t>& report) override {
      return result(keyboard_->write(report));
    }
    Result<int> read_timeout(std::vector<std::uint8_t>& buffer, int timeout_ms) override {
      return result(keyboard_->read(buffer, timeout_ms, &interrupted_));
    }
    void interrupt_read() override {
      interrupted_ = true;
      keyboard_->wake_readers();
    }

   private:
    static Result<int> result(std::variant<int, std::string> outcome) {
      if (auto* error = std::get_if<std::string>(&outcome)) return Error{*error};
      return std::get<int>(outcome);
    }
    std::shared_ptr<BleKeyboard> keyboard_;
    std::atomic<bool> interrupted_{false};
  };

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BleKeyboard>> ble_;
  std::vector<HidEntry> entries_;
  std::string failure_;
  std::size_t enumerations_ = 0;
  bool hold_enumerations_ = false;
  std::condition_variable released_;
};

}  // namespace qd::sim
