#pragma once

#include <functional>

#include "platform/platform.hpp"

namespace qd {

class Runtime;

// Builds the runtime and serves driver.DriverGrpc on port 3814 of the loopback addresses until
// serving fails (the process ends with status 1) or SIGTERM or SIGINT comes (an orderly stop, and
// status 0). The devices, hotplug events, samplers and Bluetooth LE central are `platform`'s.
// `prepare` runs first, on the runtime's thread, before the service object exists.
[[noreturn]] void run_service(Platform platform, std::function<void(Runtime&)> prepare = {});

}  // namespace qd
