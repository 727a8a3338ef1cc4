/*
 * Assembles the Platform from the machine's own backends. The light samplers are handed over as
 * functions, so none of them starts until a caller first asks for it.
 */
#include "main/real_platform.hpp"

#include <cstdlib>

#include "backends/bluez_central.hpp"
#include "backends/hidapi_library.hpp"
#include "backends/libusb_library.hpp"
#include "backends/udev_hotplug_monitor.hpp"
#include "backends/auto_screen_capture.hpp"
#include "backends/portal_screen_capture.hpp"
#include "backends/xcb_screen_capture.hpp"
#include "backends/pulse_audio_capture.hpp"

namespace qd {

Platform real_platform() {
  Platform platform;
  platform.devices.hid = std::make_shared<HidApi>(std::make_unique<HidapiLibrary>());
  platform.devices.usb = std::make_shared<LibusbLibrary>();
  platform.hotplug = std::make_shared<UdevHotplugMonitor>();
  platform.lights = real_light_sources();
  // The factory is stored, not called: the Bluetooth LE central is made only when something later
  // calls it.
  platform.ble_central = create_bluez_central;
  return platform;
}

LightSources real_light_sources() {
  // Never torn down: the service ends with _Exit while their threads may still run.
  LightSources lights;
  lights.screen = []() -> ScrapScreen& {
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // so every call returns the same sampler.
    static ScrapScreen screen([] {
      PortalScreenCapture::Options portal;
      portal.state_dir = PortalScreenCapture::default_state_dir();
      return std::make_unique<AutoScreenCapture>(
          std::make_unique<XcbScreenCapture>(), std::make_unique<PortalScreenCapture>(portal),
          [](const char* name) { return std::getenv(name); }, logind_session_type);
    }());
    return screen;
  };
  lights.sound = []() -> InputSound& {
    static InputSound sound(std::make_unique<PulseAudioHost>());
    return sound;
  };
  return lights;
}

}  // namespace qd
