#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qd_hid_device/qd_hid/hid_library.hpp"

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
  void fail_enumeration(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

  std::variant<std::vector<HidEntry>, std::string> enumerate() override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return failure_;
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<HidEntry> entries_;
  std::string failure_;
};

}  // namespace qd::sim
