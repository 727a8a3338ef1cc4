/*
 * Converts between hex as the user types it and raw bytes. parse_hex skips separators and reads
 * one two-digit pair per byte; format_hex writes two lower-case digits per byte. Empty text parses
 * to empty bytes.
 */
#include "hex.hpp"

namespace qdctl {

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool separator(char c) {
  return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '-';
}

}  // namespace

std::optional<std::string> parse_hex(std::string_view text) {
  std::string bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    // A prefix is allowed before each byte; a "0x" with nothing after it fails the next check.
    if (text.substr(i, 2) == "0x" || text.substr(i, 2) == "0X") i += 2;
    // A byte is two digits: "1 2" must not silently become 0x12 or 0x01 0x02.
    if (i + 1 >= text.size() || digit(text[i]) < 0 || digit(text[i + 1]) < 0) return std::nullopt;
    // For example, "0b" gives 0*16 + 11 = 11.
    bytes.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
    i += 2;
  }
  return bytes;
}

std::string format_hex(std::string_view bytes, bool spaced) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    if (spaced && !text.empty()) text.push_back(' ');
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace qdctl
