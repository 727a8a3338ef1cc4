#pragma once

#include "seams/usb_library.hpp"

struct libusb_context;

namespace qd {

// The USB library seam on libusb-1.0. While a kernel driver owns interface 0 (usbhid on a
// keyboard), the HID class requests go out unchanged through that interface's hidraw node
// (HIDIOCSFEATURE / HIDIOCGFEATURE): libusb cannot send a class request to an interface it
// cannot claim, and detaching usbhid would stop the keyboard from typing.
class LibusbLibrary : public UsbLibrary {
 public:
  LibusbLibrary();
  ~LibusbLibrary() override;
  Result<std::vector<UsbDeviceEntry>> list_devices() override;
  Result<std::unique_ptr<UsbHandle>> open(const UsbDeviceEntry& device) override;
  // From sysfs through libudev: the `usb_device` parent of the hidraw node, its busnum and devnum.
  Result<UsbDeviceEntry> device_of_hid_path(const std::string& hid_path) override;

 private:
  ::libusb_context* context_ = nullptr;
  std::string init_error_;
};

}  // namespace qd
