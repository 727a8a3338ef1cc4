#pragma once

#include <memory>
#include <mutex>

#include "seams/hid_library.hpp"
#include "seams/usb_library.hpp"

namespace qd {

// One HID library context with its lock, held for a whole scan and for opening a Bluetooth LE
// device: hidapi's enumeration and opening share state. Thread-safety: any thread.
class HidApi {
 public:
  explicit HidApi(std::unique_ptr<HidLibrary> hid_library) : library_(std::move(hid_library)) {}

  // Runs `use` with the library, holding the lock for the whole call.
  template <class F>
  auto with_library(F&& use) {
    std::lock_guard lock(mutex_);
    return use(*library_);
  }

 private:
  std::mutex mutex_;
  const std::unique_ptr<HidLibrary> library_;
};

// The libraries sessions reach their devices through: hidapi and libusb in the service,
// firmware models in tests and the launcher. Thread-safety: both from any thread.
struct DeviceLibraries {
  std::shared_ptr<HidApi> hid;
  std::shared_ptr<UsbLibrary> usb;
};

}  // namespace qd
