#include "serving/origin.hpp"

#include <array>

namespace qd::serving {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A port as browsers write it: digits without leading zeros, 1-65535.
bool valid_port(std::string_view port) {
  // The length limit keeps value from overflowing. "65536" passes the length check but fails the
  // range check, and "080" is refused for its leading zero.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// An ASCII host name or IPv4 address: letters, digits, '-', '.', '_'; or a bracketed IPv6
// address of hex digits, ':' and '.'.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // "[]" fails the size check. Only lowercase hex digits pass, which suits callers that
    // lowercase the text first.
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      bool hex = is_digit(c) || (c >= 'a' && c <= 'f');
      if (!hex && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Splits "host[:port]" (host possibly bracketed); false when the form is wrong.
bool split_authority(std::string_view authority, std::string_view& host, std::string_view& port) {
  // A bracketed host keeps its brackets. A trailing ':' with no digits fails because valid_port
  // rejects an empty port. In "a:b:c" the first colon splits off "b:c", which fails the digit
  // check.
  port = {};
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return valid_port(port);
  }
  auto colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon == std::string_view::npos) return true;
  port = authority.substr(colon + 1);
  return valid_port(port);
}

bool is_loopback_host(std::string_view host) {
  static constexpr std::array<std::string_view, 3> kLoopback{"localhost", "127.0.0.1", "[::1]"};
  for (auto name : kLoopback) {
    if (host == name) return true;
  }
  return false;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

std::optional<std::string> serialised_origin(std::string_view text) {
  auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  std::string scheme = lower_case(text.substr(0, separator));
  // scheme is never empty here, since a separator at position 0 was already refused.
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string authority = lower_case(text.substr(separator + 3));
  std::string_view host;
  std::string_view port;
  if (!split_authority(authority, host, port) || !valid_host(host)) return std::nullopt;
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = {};
  std::string origin = scheme + "://" + std::string(host);
  if (!port.empty()) origin += ":" + std::string(port);
  return origin;
}

bool is_this_machines_page(std::string_view origin) {
  // The literal origin "null" is counted as this machine's page.
  if (origin == "null") return true;
  auto serialised = serialised_origin(origin);
  if (!serialised) return false;
  std::string_view rest(*serialised);
  // Only http and https origins can be loopback pages; any other scheme is refused.
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  std::string_view host;
  std::string_view port;
  return split_authority(rest, host, port) && is_loopback_host(host);
}

bool is_loopback_authority(std::string_view authority) {
  // For example, "LOCALHOST:8080" lowercases to "localhost:8080", which splits into the host
  // "localhost" and is accepted.
  std::string text = lower_case(authority);
  std::string_view host;
  std::string_view port;
  return split_authority(text, host, port) && is_loopback_host(host);
}

}  // namespace qd::serving
