#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace qd {

// One USB device as the USB library lists it.
struct UsbDeviceEntry {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

// A control transfer's setup and data stage.
struct ControlTransfer {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  unsigned timeout_ms = 0;
};

// An opened USB device. Calls block; callers run them on the blocking pool.
class UsbHandle {
 public:
  virtual ~UsbHandle() = default;
  // Host-to-device transfer of `data`; bytes transferred.
  virtual Result<int> control_out(const ControlTransfer& setup,
                                  const std::vector<std::uint8_t>& data) = 0;
  // Device-to-host transfer into `data` (its size is wLength); bytes delivered.
  virtual Result<int> control_in(const ControlTransfer& setup, std::vector<std::uint8_t>& data) = 0;
};

// The USB library seam: libusb in the service, firmware models in tests and the launcher.
// Thread-safety: every member may be called from any thread.
class UsbLibrary {
 public:
  virtual ~UsbLibrary() = default;
  virtual Result<std::vector<UsbDeviceEntry>> list_devices() = 0;
  // Opens the device; the error names the node (usbfs, or the hidraw node the HID class requests
  // go through) when the user lacks permission on it.
  virtual Result<std::unique_ptr<UsbHandle>> open(const UsbDeviceEntry& device) = 0;
  // The USB device that the HID interface at `hid_path` (its hidraw node) belongs to: two
  // keyboards of one model share their IDs, never their bus address. The error says why there
  // is none.
  virtual Result<UsbDeviceEntry> device_of_hid_path(const std::string& hid_path) = 0;
};

}  // namespace qd
