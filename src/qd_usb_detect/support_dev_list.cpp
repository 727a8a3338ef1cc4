/*
 * Parses the TOML device table into the support, boot and vender lists. RowReader reads one row's
 * fields, keeps the first error and ignores keys it is not asked for. parse_rows handles the
 * support and boot arrays, and parse_support_dev_list handles vender rows itself, returning the
 * first error found in section order. SUPPORTDEVLIST parses the built-in text once and aborts the
 * process if that fails.
 */
#include "qd_usb_detect/support_dev_list.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <limits>

#include "runtime/log.hpp"

namespace qd {

// Vendor 0x3e01: receivers (newer kind first, then feature interfaces of wired keyboards and
// relay receivers); 0x3e02: Bluetooth LE keyboards; 0x3e03 to 0x3e05: keyboards whose feature
// interface is their keyboard interface. Boot-loader IDs sit at 0x?f01 of the same vendors.
const std::string_view kSupportDevText = R"(support = [
  { vid = 0x3e01, pid = 0x1001, usage = 2, usage_page = 0xffff, interface_number = 2, dongle_common = true },
  { vid = 0x3e01, pid = 0x1002, usage = 2, usage_page = 0xffff, interface_number = 2, dongle_common = true },
  { vid = 0x3e02, pid = 0x2001, usage = 0x202, usage_page = 0xff55, interface_number = -1, ble = true },
  { vid = 0x3e02, pid = 0x2002, usage = 0x202, usage_page = 0xff66, interface_number = -1, ble = true },
  { vid = 0x3e03, pid = 0x3001, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e03, pid = 0x3002, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e01, pid = 0x1003, usage = 2, usage_page = 0xffff, interface_number = 2 },
  { vid = 0x3e01, pid = 0x1004, usage = 2, usage_page = 0xffff, interface_number = 2 },
  { vid = 0x3e01, pid = 0x1005, usage = 2, usage_page = 0xffff, interface_number = 2 },
  { vid = 0x3e01, pid = 0x1006, usage = 2, usage_page = 0xffff, interface_number = 2 },
  { vid = 0x3e01, pid = 0x1007, usage = 2, usage_page = 0xffff, interface_number = 2 },
  { vid = 0x3e04, pid = 0x4001, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e04, pid = 0x4002, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e04, pid = 0x4003, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e04, pid = 0x4004, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e05, pid = 0x5001, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e05, pid = 0x5002, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e05, pid = 0x5003, usage = 6, usage_page = 1, interface_number = 0 },
  { vid = 0x3e05, pid = 0x5004, usage = 6, usage_page = 1, interface_number = 0 },
]
boot = [
  { vid = 0x3e01, pid = 0x1f01, usage = 1, usage_page = 0xff01, interface_number = -1 },
  { vid = 0x3e03, pid = 0x3f01, usage = 1, usage_page = 0xff01, interface_number = -1 },
  { vid = 0x3e04, pid = 0x4f01, usage = 1, usage_page = 0xff01, interface_number = -1 },
  { vid = 0x3e05, pid = 0x5f01, usage = 6, usage_page = 1, interface_number = -1 },
  { vid = 0x3e05, pid = 0x5f01, usage = 1, usage_page = 0xff01, interface_number = -1 },
  { vid = 0x3e02, pid = 0x2f01, usage = 1, usage_page = 0x0c, interface_number = -1 },
]
vender = [
  { usage = 1, usage_page = 0xffff, interface_number = 1 },
]
)";

namespace {

// Reads the fields of one row, naming the first problem.
class RowReader {
 public:
  // Holds a reference to the row, so the row must outlive the reader.
  RowReader(const toml::table& row, std::string where) : row_(row), where_(std::move(where)) {}

  // Once error is set, every later call does nothing, so the message names only the first bad
  // field.
  template <class Int>
  void required(const char* name, Int& out) {
    if (!error.empty()) return;
    if (!row_.contains(name)) {
      error = fmt::format("missing field `{}` in {}", name, where_);
      return;
    }
    integer(name, out);
  }

  // An absent key leaves `out` empty, and a bad value sets error without touching `out`.
  template <class Int>
  void optional_int(const char* name, std::optional<Int>& out) {
    if (!error.empty() || !row_.contains(name)) return;
    Int value{};
    integer(name, value);
    if (error.empty()) out = value;
  }

  // Both the bool value and is_boolean must succeed, so only a TOML boolean is taken.
  void optional_bool(const char* name, std::optional<bool>& out) {
    if (!error.empty() || !row_.contains(name)) return;
    auto value = row_[name].value<bool>();
    if (!value || !row_[name].is_boolean()) {
      error = fmt::format("field `{}` in {} is not a boolean", name, where_);
      return;
    }
    out = *value;
  }

  std::string error;

 private:
  // Range-checks against the destination type: interface_number -1 fits int32, but usage 0x10000
  // exceeds the 65535 of uint16 and report_id 256 exceeds uint8, so both give an out-of-range
  // error.
  template <class Int>
  void integer(const char* name, Int& out) {
    const toml::node* node = row_.get(name);
    if (node == nullptr || !node->is_integer()) {
      error = fmt::format("field `{}` in {} is not an integer", name, where_);
      return;
    }
    std::int64_t value = node->as_integer()->get();
    if (value < std::numeric_limits<Int>::min() || value > std::numeric_limits<Int>::max()) {
      error = fmt::format("field `{}` = {} in {} is out of range", name, value, where_);
      return;
    }
    out = static_cast<Int>(value);
  }

  const toml::table& row_;
  std::string where_;
};

// Returns an empty string on success, otherwise the first error, with rows counted from 1, e.g.
// "boot row 3 is not a table". Rows before a bad one are already in `out`; parse_support_dev_list
// then drops the whole list.
std::string parse_rows(const toml::table& table, const char* section,
                       std::vector<SupportDev>& out) {
  const toml::array* rows = table[section].as_array();
  if (rows == nullptr) return fmt::format("missing field `{}`", section);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const toml::table* row = (*rows)[i].as_table();
    if (row == nullptr) return fmt::format("{} row {} is not a table", section, i + 1);
    RowReader reader(*row, fmt::format("{} row {}", section, i + 1));
    SupportDev dev;
    reader.required("vid", dev.vid);
    reader.required("pid", dev.pid);
    reader.required("usage", dev.usage);
    reader.required("usage_page", dev.usage_page);
    reader.required("interface_number", dev.interface_number);
    reader.optional_int("report_id", dev.report_id);
    // The TOML key dongle_common fills the member dangle_common.
    reader.optional_bool("dongle_common", dev.dangle_common);
    reader.optional_bool("ble", dev.ble);
    if (!reader.error.empty()) return reader.error;
    out.push_back(dev);
  }
  return {};
}

}  // namespace

// A duplicate key is recognised only by the parser's description containing "redefin", and its
// line comes from the error's source position; every other parse error is reported as not TOML.
std::variant<SupportDevList, std::string> parse_support_dev_list(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    std::string description(error.description());
    // TOML itself forbids a key twice in one table; that is the table's "duplicate field".
    if (description.find("redefin") != std::string::npos) {
      return fmt::format("duplicate field: {} (line {})", description, error.source().begin.line);
    }
    return fmt::format("device table is not TOML: {}", description);
  }
  // All three sections are required and checked in the order support, boot, vender.
  SupportDevList list;
  if (auto error = parse_rows(table, "support", list.support); !error.empty()) return error;
  if (auto error = parse_rows(table, "boot", list.boot); !error.empty()) return error;
  const toml::array* venders = table["vender"].as_array();
  if (venders == nullptr) return std::string("missing field `vender`");
  // Vender rows take only usage, usage_page and interface_number, all required.
  for (std::size_t i = 0; i < venders->size(); ++i) {
    const toml::table* row = (*venders)[i].as_table();
    if (row == nullptr) return fmt::format("vender row {} is not a table", i + 1);
    RowReader reader(*row, fmt::format("vender row {}", i + 1));
    SupportVender vender;
    reader.required("usage", vender.usage);
    reader.required("usage_page", vender.usage_page);
    reader.required("interface_number", vender.interface_number);
    if (!reader.error.empty()) return reader.error;
    list.vender.push_back(vender);
  }
  return list;
}

// The function-local static is initialised once, even with concurrent first callers, and the
// parsed list is moved out of the variant.
const SupportDevList& SUPPORTDEVLIST() {
  static const SupportDevList list = [] {
    auto parsed = parse_support_dev_list(kSupportDevText);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      // The table is part of the service: a parse failure is a build defect.
      log_line(LogLevel::kError, "built-in device table does not parse: " + *error);
      std::abort();
    }
    return std::get<SupportDevList>(std::move(parsed));
  }();
  return list;
}

}  // namespace qd
