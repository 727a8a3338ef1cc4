#pragma once

#include <optional>
#include <string>
#include <string_view>

// Bytes as the user types them and as qdctl prints them. Messages travel as `bytes` fields,
// held in std::string by protobuf.
namespace qdctl {

// "0b010203", "0b 01 02 03", "0b:01:02:03", "0x0b,0x01": pairs of hex digits, each byte
// optionally prefixed by 0x and separated by spaces, colons, commas or dashes. Nothing for an
// odd digit count or any other character.
std::optional<std::string> parse_hex(std::string_view text);

// Lower-case pairs separated by single spaces, or without separator for JSON.
std::string format_hex(std::string_view bytes, bool spaced = true);

}  // namespace qdctl
