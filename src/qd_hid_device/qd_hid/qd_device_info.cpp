/*
 * Builds device records from enumerated HID entries and formats them for logs. from_hid_info
 * copies the entry's IDs, usages and path. It takes the receiver and Bluetooth LE flags only from
 * a matching table row and leaves them empty otherwise. request_type and value_type keep their
 * defaults.
 */
#include "qd_hid_device/qd_hid/qd_device_info.hpp"

#include <fmt/format.h>

#include "qd_usb_detect/support_dev_list.hpp"

namespace qd {

const char* to_string(DevType type) {
  switch (type) {
    case DevType::Vender:
      return "Vender";
    case DevType::Normal:
      return "Normal";
    case DevType::MoxBoot:
      return "MoxBoot";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a stray byte.
  return "Unknown";
}

QdDeviceInfo QdDeviceInfo::from_hid_info(const HidEntry& entry, DevType dev_type,
                                         const SupportDev* row) {
  QdDeviceInfo info;
  info.dev_type = dev_type;
  info.vid = entry.vid;
  info.pid = entry.pid;
  info.usage = entry.usage;
  info.usage_page = entry.usage_page;
  info.interface_number = entry.interface_number;
  info.path = entry.path;  // Linux hidraw paths are ASCII
  info.hid_raw_path = entry.path;
  if (row != nullptr) {
    info.dangle_common = row->dangle_common;
    info.ble = row->ble;
  }
  return info;
}

namespace {

std::string optional_bool(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

}  // namespace

// The hex fields print with 0x and zero padding, so vid 0x3e01 gives "0x3e01". hid_raw_path uses
// {:?}, so it appears quoted and escaped.
std::string debug_string(const QdDeviceInfo& info) {
  return fmt::format(
      "QdDeviceInfo {{ dev_type: {}, vid: {:#06x}, pid: {:#06x}, usage: {:#x}, usage_page: {:#x}, "
      "interface_number: {}, request_type: {:#06x}, value_type: {}, path: \"{}\", "
      "hid_raw_path: {:?}, dangle_common: {}, ble: {} }}",
      to_string(info.dev_type), info.vid, info.pid, info.usage, info.usage_page,
      info.interface_number, info.request_type, info.value_type, info.path, info.hid_raw_path,
      optional_bool(info.dangle_common), optional_bool(info.ble));
}

}  // namespace qd
