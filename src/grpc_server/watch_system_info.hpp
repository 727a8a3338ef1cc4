#pragma once

#include "driver.pb.h"
#include "grpc_server/subscribers.hpp"
#include "system_info/system_info_manger.hpp"

namespace qd {

class Runtime;

// The schema's message for one sample.
driver::SystemInfo to_wire(const SystemFigures& figures);

// Starts the sampling loop on a thread of the blocking pool: every 2 s one sample of
// SYSTEM_INFO_MANGER goes to every subscriber of `list`. Returns at once.
void start_watch_system_info(Runtime& runtime, SharedSubscribers<driver::SystemInfo> list);

}  // namespace qd
