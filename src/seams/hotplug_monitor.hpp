#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace qd {

namespace asio = boost::asio;

// A HID node that came or went.
struct HotplugEvent {
  enum class Action { kAdded, kRemoved };
  Action action = Action::kAdded;
  std::string node;  // the device node, e.g. /dev/hidraw3
};

// "add /dev/hidraw3", for log lines.
std::string describe(const HotplugEvent& event);

// The hotplug seam: tells the device manager the moment a HID node is added or removed, so a
// plugged keyboard need not wait for the periodic scan. Real: a libudev monitor on the hidraw
// subsystem; simulated: the launcher's plug and unplug.
// Thread-safety: start() once, then stop() from any thread; the callback may run on any thread.
class HotplugMonitor {
 public:
  using Callback = std::function<void(const HotplugEvent&)>;

  virtual ~HotplugMonitor() = default;
  // Delivers every later add and remove to `on_event`. An error when the events cannot be
  // watched; the periodic scan then finds the devices alone.
  virtual Status start(asio::any_io_executor executor, Callback on_event) = 0;
  // Stops delivering; events after it are dropped.
  virtual void stop() = 0;
};

}  // namespace qd
