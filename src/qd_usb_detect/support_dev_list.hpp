#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qd {

// One row of `support` or `boot` in the device table.
struct SupportDev {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = 0;
  std::optional<std::uint8_t> report_id;  // accepted, never consulted
  std::optional<bool> dangle_common;      // a receiver of the newer kind
  std::optional<bool> ble;                // a Bluetooth LE keyboard: selects the BLE transport
};

// One row of `vender`: the vendor-event interface of any device listed in `support`.
struct SupportVender {
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = 0;
};

struct SupportDevList {
  std::vector<SupportDev> support;
  std::vector<SupportDev> boot;
  std::vector<SupportVender> vender;
};

// The built-in table. Its vendor and product IDs are this product's own data and live only here.
extern const std::string_view kSupportDevText;

// Parses a table text; an error text ("duplicate field ...", "missing field ...") when it is bad.
std::variant<SupportDevList, std::string> parse_support_dev_list(std::string_view text);

// The process-wide table, parsed from the built-in text on first use. Thread-safe; immutable.
const SupportDevList& SUPPORTDEVLIST();

}  // namespace qd
