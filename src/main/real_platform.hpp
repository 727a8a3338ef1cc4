#pragma once

#include "platform/platform.hpp"

namespace qd {

// The machine's own backends: hidapi (hidraw), libusb, the libudev hotplug monitor, BlueZ on the
// system bus, and the samplers of real_light_sources().
Platform real_platform();

// The screen sampler (X11 or the desktop portal) and the PulseAudio sampler, each created on first use.
LightSources real_light_sources();

}  // namespace qd
