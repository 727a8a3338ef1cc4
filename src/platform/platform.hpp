#pragma once

#include <functional>
#include <memory>

#include "seams/ble_central.hpp"
#include "seams/device_libraries.hpp"
#include "seams/hotplug_monitor.hpp"
#include "qd_screen/scrap_screen.hpp"
#include "qd_sound/input_sound.hpp"

namespace qd {

// The samplers behind the two host lighting modes, reached on first use: the real ones start a
// thread and talk to the X server or the sound server, which a service without a lighting
// client never needs. Each call returns the same sampler.
struct LightSources {
  std::function<ScrapScreen&()> screen;
  std::function<InputSound&()> sound;
};

// Everything the service reaches the machine through, built once: from the real backends in
// `main`, from simulated hardware in the launcher and the tests. Passed down to the device
// manager (which hands the libraries to its sessions) and to the upgrade.
// Thread-safety: each member documents its own; the value itself is not changed once built.
struct Platform {
  DeviceLibraries devices;
  // Wakes discovery when a HID node comes or goes; null: the periodic scan alone.
  std::shared_ptr<HotplugMonitor> hotplug;
  LightSources lights;
  BleCentralFactory ble_central;
};

}  // namespace qd
