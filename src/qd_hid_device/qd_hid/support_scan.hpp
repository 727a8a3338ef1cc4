#pragma once

#include <vector>

#include "seams/device_libraries.hpp"
#include "seams/hid_library.hpp"
#include "qd_hid_device/qd_hid/qd_device_info.hpp"
#include "qd_usb_detect/support_dev_list.hpp"

namespace qd {

// Matches enumerated interfaces against the table: per interface the Normal, Vender and boot
// checks in that order, each one that matches adds a record.
std::vector<QdDeviceInfo> match_support_devices(const SupportDevList& table,
                                                const std::vector<HidEntry>& entries);

// Scans the attached HID devices under the library's lock. An enumeration failure is logged and
// gives an empty list, so the service keeps running.
std::vector<QdDeviceInfo> get_support_dev(HidApi& api);

}  // namespace qd
