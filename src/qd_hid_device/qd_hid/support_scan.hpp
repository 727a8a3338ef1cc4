#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "qd_hid_device/qd_hid/hid_library.hpp"
#include "qd_hid_device/qd_hid/qd_device_info.hpp"
#include "qd_usb_detect/support_dev_list.hpp"

namespace qd {

// The process-wide HID library context. Its lock is held for a whole scan and for opening a
// Bluetooth LE device.
struct HidApi {
  std::mutex mutex;
  std::unique_ptr<HidLibrary> library;  // hidapi unless a simulated library was installed
};
HidApi& HIDAPI();

// Replaces the HID library (the simulated hardware of tests and the launcher).
void install_hid_library(std::unique_ptr<HidLibrary> library);

// Matches enumerated interfaces against the table: per interface the Normal, Vender and boot
// checks in that order, each one that matches adds a record.
std::vector<QdDeviceInfo> match_support_devices(const SupportDevList& table,
                                                const std::vector<HidEntry>& entries);

// Scans the attached HID devices under HIDAPI's lock. An enumeration failure is logged and gives
// an empty list, so the service keeps running.
std::vector<QdDeviceInfo> get_support_dev();

}  // namespace qd
