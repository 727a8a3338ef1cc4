#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qd {

// 2.4 GHz link status, from a 0xFB reply (or one side of a 0xF7 reply).
struct Status24 {
  bool is_ready_read = false;
  std::uint32_t battery = 0;
  bool is_online = false;
  bool is_write_finish = false;
  bool operator==(const Status24&) const = default;
};

// A receiver's status with the state and identifier of the keyboard and the mouse behind it.
struct DangleCommonStatus {
  std::optional<Status24> keyboard_status;
  std::optional<Status24> mouse_status;
  std::optional<std::uint32_t> keyboard_id;
  std::optional<std::uint32_t> mouse_id;
};

// The last Bluetooth LE status reading of a keyboard.
struct BLEInfo {
  std::uint16_t link_value = 0;
  bool is_online = false;
  std::uint8_t battery = 0;
};

// "Status24 { is_ready_read: false, battery: 80, is_online: true, is_write_finish: true }".
std::string debug_string(const Status24& status);
// "DangleCommonStatus { keyboard_status: Some(Status24 { ... }), mouse_status: None, ... }".
std::string debug_string(const DangleCommonStatus& status);

// Whether two receiver polls (empty: no status) differ in what the device list shows: presence,
// battery and online flag of either side, and the identifiers.
bool status_differs(const std::optional<DangleCommonStatus>& a,
                    const std::optional<DangleCommonStatus>& b);

}  // namespace qd
