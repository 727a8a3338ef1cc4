/*
 * Turns base64 text into bytes four symbols at a time. A partial group stays in group_, filled_
 * and padding_ between feed() calls, so a group may span pieces, and finish() flushes a tail of
 * two or three symbols.
 */
#include "serving/base64_decoder.hpp"

#include <cstdint>

namespace qd::serving {

namespace {

// The standard and URL-safe alphabets give the same values; -1 marks anything else.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

bool Base64Decoder::feed(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      // Padding closes a group of at least two symbols.
      if (filled_ < 2) return false;
      ++padding_;
      // A pad counts as a zero symbol, so the group still fills to four.
      group_[filled_++] = 0;
    } else {
      if (padding_ > 0) return false;
      int v = base64_value(c);
      if (v < 0) return false;
      group_[filled_++] = v;
    }
    if (filled_ == 4) {
      std::uint32_t v = (group_[0] << 18) | (group_[1] << 12) | (group_[2] << 6) | group_[3];
      out.push_back(static_cast<char>(v >> 16));
      // Each pad drops one trailing byte: "TWE=" packs 19, 22, 4 and 0 into "Ma".
      if (padding_ < 2) out.push_back(static_cast<char>(v >> 8));
      if (padding_ < 1) out.push_back(static_cast<char>(v));
      filled_ = 0;
      padding_ = 0;
    }
  }
  return true;
}

bool Base64Decoder::finish(std::string& out) {
  if (filled_ == 0) return true;
  // Two symbols name one byte and three name two; a lone symbol holds only six bits.
  if (padding_ > 0 || filled_ == 1) return false;
  std::uint32_t v = (group_[0] << 18) | (group_[1] << 12) | (filled_ > 2 ? group_[2] << 6 : 0);
  out.push_back(static_cast<char>(v >> 16));
  if (filled_ == 3) out.push_back(static_cast<char>(v >> 8));
  filled_ = 0;
  return true;
}

}  // namespace qd::serving
