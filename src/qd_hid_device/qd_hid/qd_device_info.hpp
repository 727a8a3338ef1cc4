#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "seams/hid_library.hpp"

namespace qd {

struct SupportDev;

// Kind of a supported HID interface.
enum class DevType : std::uint8_t {
  Vender = 0,   // vendor-event interface of a supported device
  Normal = 1,   // feature interface of a keyboard, receiver or Bluetooth LE keyboard
  MoxBoot = 2,  // interface of a device in boot-loader mode
};

const char* to_string(DevType type);

// One supported HID interface, as the scan found it. A value type; `path` identifies a device
// throughout the service.
struct QdDeviceInfo {
  DevType dev_type = DevType::Normal;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = 0;
  std::uint16_t request_type = 0x0300;
  std::uint16_t value_type = 0;
  std::string path;          // the HID library's path as UTF-8 text
  std::string hid_raw_path;  // the same path as raw bytes, to open the device with
  std::optional<bool> dangle_common;
  std::optional<bool> ble;

  static QdDeviceInfo from_hid_info(const HidEntry& entry, DevType dev_type, const SupportDev* row);

  bool operator==(const QdDeviceInfo&) const = default;
};

// "QdDeviceInfo { dev_type: Normal, vid: 0x3e01, ... }": all twelve fields in order.
std::string debug_string(const QdDeviceInfo& info);

}  // namespace qd
