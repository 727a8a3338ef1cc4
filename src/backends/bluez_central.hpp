#pragma once

#include "seams/ble_central.hpp"

namespace qd {

// The central on BlueZ over the system D-Bus; an error when the bus cannot be reached. Without
// BlueZ on the bus, listing adapters fails with the bus's own text.
Result<std::shared_ptr<BleCentral>> create_bluez_central();

}  // namespace qd
