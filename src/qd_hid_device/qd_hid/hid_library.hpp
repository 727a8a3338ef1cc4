#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qd {

// One HID interface as the HID library enumerates it.
struct HidEntry {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = -1;
  std::string path;  // raw bytes of the library's path
};

// The HID library seam: hidapi in the service, firmware models in tests and the launcher.
// Thread-safety: callers serialise through HIDAPI's lock.
class HidLibrary {
 public:
  virtual ~HidLibrary() = default;
  // Every HID interface of the host, in the library's order; an error text when enumeration
  // failed.
  virtual std::variant<std::vector<HidEntry>, std::string> enumerate() = 0;
};

}  // namespace qd
