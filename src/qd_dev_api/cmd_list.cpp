/*
 * Holds the firmware command bytes as TOML text and parses them into a CMDList by field name.
 * MOX_CMD_LIST parses the built-in text once and keeps the result for the life of the process, so
 * every caller reads the same values.
 */
#include "qd_dev_api/cmd_list.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <utility>

#include "runtime/log.hpp"

namespace qd {

const std::string_view kCmdListText =
    "FEA_CMD_SET_REV = 0x00\n"
    "FEA_CMD_GET_REV = 0x80\n"
    "FEA_CMD_GET_INFOR = 0x8F\n"
    "FEA_CMD_SET_RESERT = 0x02\n"
    "FEA_CMD_GET_BATTERY = 0x83\n"
    "FEA_CMD_SET_REPORT = 0x04\n"
    "FEA_CMD_GET_REPORT = 0x84\n"
    "FEA_CMD_SET_PROFILE = 0x05\n"
    "FEA_CMD_GET_PROFILE = 0x85\n"
    "FEA_CMD_SET_KBOPTION = 0x06\n"
    "FEA_CMD_GET_KBOPTION = 0x86\n"
    "FEA_CMD_SET_LEDPARAM = 0x07\n"
    "FEA_CMD_GET_LEDPARAM = 0x87\n"
    "FEA_CMD_SET_SLEDPARAM = 0x08\n"
    "FEA_CMD_GET_SLEDPARAM = 0x88\n"
    "FEA_CMD_SET_KEYMATRIX = 0x09\n"
    "FEA_CMD_GET_KEYMATRIX = 0x89\n"
    "FEA_CMD_SET_KEYENABLE = 0x0A\n"
    "FEA_CMD_GET_KEYENABLE = 0x8A\n"
    "FEA_CMD_SET_MACRO = 0x0B\n"
    "FEA_CMD_GET_MACRO = 0x8B\n"
    "FEA_CMD_SET_USERPIC = 0x0C\n"
    "FEA_CMD_GET_USERPIC = 0x8C\n"
    "FEA_CMD_SET_AUDIO = 0x0D\n"
    "FEA_CMD_SET_WINDOS = 0x0E\n";

std::variant<CMDList, std::string> parse_cmd_list(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    return fmt::format("command list is not TOML: {}", error.description());
  }
  CMDList list{};
  std::string error;
  // Only the first error is kept: once error is set, later fields are skipped, so the message
  // names the first bad field in the order listed below.
  auto field = [&](const char* name, std::uint8_t& out) {
    if (!error.empty()) return;
    auto value = table[name].value<std::int64_t>();
    if (!value) {
      error = fmt::format("missing field `{}`", name);
    } else if (*value < 0 || *value > 255) {
      error = fmt::format("field `{}` = {} is outside 0..255", name, *value);
    } else {
      out = static_cast<std::uint8_t>(*value);
    }
  };
// The macro turns the member name into a string, so each TOML key must be spelled exactly like its
// CMDList member.
#define QD_CMD_FIELD(name) field(#name, list.name)
  QD_CMD_FIELD(FEA_CMD_SET_REV);
  QD_CMD_FIELD(FEA_CMD_GET_REV);
  QD_CMD_FIELD(FEA_CMD_GET_INFOR);
  QD_CMD_FIELD(FEA_CMD_SET_RESERT);
  QD_CMD_FIELD(FEA_CMD_GET_BATTERY);
  QD_CMD_FIELD(FEA_CMD_SET_REPORT);
  QD_CMD_FIELD(FEA_CMD_GET_REPORT);
  QD_CMD_FIELD(FEA_CMD_SET_PROFILE);
  QD_CMD_FIELD(FEA_CMD_GET_PROFILE);
  QD_CMD_FIELD(FEA_CMD_SET_KBOPTION);
  QD_CMD_FIELD(FEA_CMD_GET_KBOPTION);
  QD_CMD_FIELD(FEA_CMD_SET_LEDPARAM);
  QD_CMD_FIELD(FEA_CMD_GET_LEDPARAM);
  QD_CMD_FIELD(FEA_CMD_SET_SLEDPARAM);
  QD_CMD_FIELD(FEA_CMD_GET_SLEDPARAM);
  QD_CMD_FIELD(FEA_CMD_SET_KEYMATRIX);
  QD_CMD_FIELD(FEA_CMD_GET_KEYMATRIX);
  QD_CMD_FIELD(FEA_CMD_SET_KEYENABLE);
  QD_CMD_FIELD(FEA_CMD_GET_KEYENABLE);
  QD_CMD_FIELD(FEA_CMD_SET_MACRO);
  QD_CMD_FIELD(FEA_CMD_GET_MACRO);
  QD_CMD_FIELD(FEA_CMD_SET_USERPIC);
  QD_CMD_FIELD(FEA_CMD_GET_USERPIC);
  QD_CMD_FIELD(FEA_CMD_SET_AUDIO);
  QD_CMD_FIELD(FEA_CMD_SET_WINDOS);
#undef QD_CMD_FIELD
  if (!error.empty()) return error;
  return list;
}

const CMDList& MOX_CMD_LIST() {
  // The text is part of the service: failing to parse it is a build defect.
  static const CMDList list = [] {
    auto parsed = parse_cmd_list(kCmdListText);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      log_line(LogLevel::kError, "built-in command list does not parse: " + *error);
      // Aborting instead of returning a partly filled list means no message is built from a list
      // that failed to parse.
      std::abort();
    }
    return std::get<CMDList>(parsed);
  }();
  return list;
}

}  // namespace qd
