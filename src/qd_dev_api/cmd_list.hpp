#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qd {

// Command bytes of the keyboard firmware: the first byte of every feature message the device API
// builds itself. A get command is its set command with bit 7 added.
struct CMDList {
  std::uint8_t FEA_CMD_SET_REV;
  std::uint8_t FEA_CMD_GET_REV;
  std::uint8_t FEA_CMD_GET_INFOR;
  std::uint8_t FEA_CMD_SET_RESERT;
  std::uint8_t FEA_CMD_GET_BATTERY;
  std::uint8_t FEA_CMD_SET_REPORT;
  std::uint8_t FEA_CMD_GET_REPORT;
  std::uint8_t FEA_CMD_SET_PROFILE;
  std::uint8_t FEA_CMD_GET_PROFILE;
  std::uint8_t FEA_CMD_SET_KBOPTION;
  std::uint8_t FEA_CMD_GET_KBOPTION;
  std::uint8_t FEA_CMD_SET_LEDPARAM;
  std::uint8_t FEA_CMD_GET_LEDPARAM;
  std::uint8_t FEA_CMD_SET_SLEDPARAM;
  std::uint8_t FEA_CMD_GET_SLEDPARAM;
  std::uint8_t FEA_CMD_SET_KEYMATRIX;
  std::uint8_t FEA_CMD_GET_KEYMATRIX;
  std::uint8_t FEA_CMD_SET_KEYENABLE;
  std::uint8_t FEA_CMD_GET_KEYENABLE;
  std::uint8_t FEA_CMD_SET_MACRO;
  std::uint8_t FEA_CMD_GET_MACRO;
  std::uint8_t FEA_CMD_SET_USERPIC;
  std::uint8_t FEA_CMD_GET_USERPIC;
  std::uint8_t FEA_CMD_SET_AUDIO;
  std::uint8_t FEA_CMD_SET_WINDOS;
};

// The built-in command text, one "NAME = 0xHH" line per field.
extern const std::string_view kCmdListText;

// Parses a command text field by name; unknown keys are ignored. An error text when a field is
// missing, out of 0..255, or the text is not TOML.
std::variant<CMDList, std::string> parse_cmd_list(std::string_view text);

// The process-wide list, parsed from the built-in text on first use. Thread-safe; immutable.
const CMDList& MOX_CMD_LIST();

}  // namespace qd
