#pragma once

#include <memory>
#include <mutex>

#include "qd_hid_device/qd_hid/hid_library.hpp"
#include "qd_hid_device/qd_hid/usb_library.hpp"

namespace qd {

// One HID library context with its lock, held for a whole scan and for opening a Bluetooth LE
// device: hidapi's enumeration and opening share state.
struct HidApi {
  explicit HidApi(std::unique_ptr<HidLibrary> hid_library) : library(std::move(hid_library)) {}
  std::mutex mutex;
  const std::unique_ptr<HidLibrary> library;
};

// The libraries sessions reach their devices through: hidapi and libusb in the service,
// firmware models in tests and the launcher. Thread-safety: `hid` only under its lock; `usb` from
// any thread.
struct DeviceLibraries {
  std::shared_ptr<HidApi> hid;
  std::shared_ptr<UsbLibrary> usb;
};

}  // namespace qd
