#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "seams/hotplug_monitor.hpp"

namespace qd::sim {

// The hotplug seam of the simulated hardware: plugging and unplugging a simulated HID device
// raise the event a udev monitor would, so the launcher shows apps the real timing.
// Thread-safety: all members from any thread.
class SimHotplugMonitor : public HotplugMonitor {
 public:
  Status start(asio::any_io_executor, Callback on_event) override {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(on_event);
    return {};
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    on_event_ = nullptr;
  }

  // Raised by whatever plugs or unplugs a simulated device; dropped before start().
  void notify(const HotplugEvent& event) {
    Callback on_event;
    {
      std::lock_guard lock(mutex_);
      on_event = on_event_;
    }
    if (on_event) on_event(event);
  }

 private:
  std::mutex mutex_;
  Callback on_event_;
};

}  // namespace qd::sim
