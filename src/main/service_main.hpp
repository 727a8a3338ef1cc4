#pragma once

#include <functional>

namespace qd {

class Runtime;

// Builds the runtime and serves driver.DriverGrpc on port 3814 of the loopback addresses until
// serving fails; then ends the process. `prepare` runs first, on the runtime's thread, before the
// service object exists (the simulated launcher installs its hardware there).
[[noreturn]] void run_service(std::function<void(Runtime&)> prepare = {});

}  // namespace qd
