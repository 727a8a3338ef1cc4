/*
 * Builds and parses the gRPC wire pieces that the HTTP/1 and HTTP/2 connections share. It covers
 * the 5-byte message frame, percent-coding of grpc-message, grpc-timeout parsing with a clamp,
 * base64, and the gRPC-Web trailer frame. Each function is a pure string transform with no shared
 * state. web_trailer_frame reuses frame_message with the trailer flag.
 */
#include "serving/grpc_wire.hpp"

#include <fmt/format.h>

namespace qd::serving {

std::string frame_message(std::string_view message, std::uint8_t flags) {
  std::string out;
  out.reserve(5 + message.size());
  // The length goes out big-endian after the flags byte: a 300-byte message gets the prefix 00 00
  // 00 01 2C when flags is 0.
  auto size = static_cast<std::uint32_t>(message.size());
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(size >> 24));
  out.push_back(static_cast<char>(size >> 16));
  out.push_back(static_cast<char>(size >> 8));
  out.push_back(static_cast<char>(size));
  out.append(message);
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // HTTP/2 forbids blanks at either end of a header value, so those are encoded too.
    bool edge_blank = c == ' ' && (i == 0 || i + 1 == text.size());
    // Printable ASCII passes through; anything else becomes two upper-case hex digits, so '%'
    // gives "%25" and a newline gives "%0A".
    if (c >= 0x20 && c <= 0x7E && c != '%' && !edge_blank) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two valid hex digits after it, as in "%4G" or a trailing "%4", is copied as is
    // rather than rejected.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  // The size limits give 1 to 8 digits plus the unit letter, so amount stays below 10^8 and cannot
  // overflow int64.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  nanoseconds unit;
  switch (value.back()) {
    case 'H':
      unit = hours(1);
      break;
    case 'M':
      unit = minutes(1);
      break;
    case 'S':
      unit = seconds(1);
      break;
    case 'm':
      unit = milliseconds(1);
      break;
    case 'u':
      unit = microseconds(1);
      break;
    case 'n':
      unit = nanoseconds(1);
      break;
    default:
      return std::nullopt;
  }
  // Eight digits of hours overflow a nanosecond count; compare before multiplying.
  if (amount > kMaxGrpcTimeout / unit) return kMaxGrpcTimeout;
  return unit * amount;
}

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte yields two characters plus "==", and two yield three plus "=": "ab" encodes
  // to "YWI=".
  if (data.size() - i == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (data.size() - i == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string web_trailer_frame(const Headers& trailers) {
  std::string block;
  // Names and values are copied as given; each line ends in CRLF.
  for (const auto& [name, value] : trailers) block += name + ": " + value + "\r\n";
  return frame_message(block, 0x80);
}

Headers status_headers(const RpcStatus& status) {
  // grpc-status is always present, and grpc-message is added only for a non-empty message.
  Headers headers{{"grpc-status", std::to_string(static_cast<int>(status.code))}};
  if (!status.message.empty()) headers.emplace_back("grpc-message", percent_encode(status.message));
  return headers;
}

}  // namespace qd::serving
