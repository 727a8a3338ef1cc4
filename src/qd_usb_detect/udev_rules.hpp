#pragma once

#include <string>

#include "qd_usb_detect/support_dev_list.hpp"

namespace qd {

// udev rules that let the user at the seat open every device of `table` without root: each
// vendor/product pair of `support` and `boot` tags its hidraw nodes and, on USB, its usbfs node
// with `uaccess`. USB devices are matched by idVendor/idProduct; a Bluetooth LE keyboard has no
// USB parent, so its hidraw node is matched by the HID device name, bus 0005. The file must sort
// before 73-seat-late.rules, which turns the tag into an ACL.
std::string udev_rules(const SupportDevList& table);

}  // namespace qd
