#pragma once

#include <functional>
#include <memory>

namespace qd {

class Runtime;
class HotplugMonitor;

// Builds the runtime and serves driver.DriverGrpc on port 3814 of the loopback addresses until
// serving fails (the process ends with status 1) or SIGTERM or SIGINT comes (an orderly stop, and
// status 0). `hotplug` wakes device discovery when a HID node comes or
// goes (none: the periodic scan alone). `prepare` runs first, on the runtime's thread, before the
// service object exists.
[[noreturn]] void run_service(std::shared_ptr<HotplugMonitor> hotplug,
                              std::function<void(Runtime&)> prepare = {});

}  // namespace qd
