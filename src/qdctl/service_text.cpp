/*
 * Turns the service's err texts and qdctl's own arguments into messages for the user.
 * device_error_message and upgrade_failure_cause map the service texts they know to an explanation
 * and keep the service's text in it. address_problem and firmware_size_problem check arguments
 * before any call is made: each returns nullopt when the value is usable and a sentence otherwise.
 * The helpers in the unnamed namespace do the unquoting and the digit and port checks.
 */
#include "service_text.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string_view>

namespace qdctl {

namespace {

// The service precedes every upgrade failure with this text for the app's users on another
// operating system, then the cause in double quotes with \" and \\ escaped.
constexpr std::string_view kUpgradeFailurePrefix =
    "if you use windows , please connect 'RI ZE RUD' to computer first  ";

// Strips one pair of surrounding double quotes and undoes backslash escapes. \n and \t become a
// newline and a tab, and any other escaped character stands for itself, so "a\"b" gives a"b. Text
// without both quotes comes back unchanged, and a lone backslash at the very end is kept.
std::string unquoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An empty string fails all_digits. The length limit is checked before stoul, so a long digit
// string is rejected instead of overflowing. "70000" passes both checks but exceeds 65535.
std::optional<std::string> port_problem(std::string_view port) {
  if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
      std::stoul(std::string(port)) > 65535) {
    return fmt::format("\"{}\" is not a port (1 to 65535)", port);
  }
  return std::nullopt;
}

}  // namespace

std::string device_error_message(const std::string& path, const std::string& err) {
  if (err == kUnknownPathText) {
    return fmt::format("no device has the path {} (qdctl devices lists them): {}", path, err);
  }
  // This differs from kUnknownPathText only by the "2 " before the end.
  if (err == "cant find path 2 ") {
    return fmt::format(
        "the keyboard at {} is still being set up (only its vendor interface is listed yet); try "
        "again in a moment: {}",
        path, err);
  }
  return err;
}

std::string upgrade_failure_cause(const std::string& err) {
  std::string_view text = err;
  // The prefix is dropped only when err starts with it; any other text is unquoted whole.
  if (text.substr(0, kUpgradeFailurePrefix.size()) == kUpgradeFailurePrefix) {
    text.remove_prefix(kUpgradeFailurePrefix.size());
  }
  std::string cause = unquoted(text);
  if (cause == "already started") return "an upgrade is already running: " + cause;
  return cause;
}

std::optional<std::string> address_problem(const std::string& address) {
  const std::string usage = "write HOST:PORT, a port on this machine, or unix:PATH";
  // A bare "unix:" is rejected; any path after it is accepted unchecked.
  if (address.rfind("unix:", 0) == 0) {
    if (address.size() > 5) return std::nullopt;
    return fmt::format("--address \"{}\" is not an address: unix: needs a path", address);
  }
  // Digits alone name a port on this machine.
  if (all_digits(address)) {
    if (auto problem = port_problem(address)) {
      return fmt::format("--address \"{}\" is not an address: {}", address, *problem);
    }
    return std::nullopt;
  }
  std::string host;
  std::string port;
  // "[::1]:50051" gives host ::1 and port 50051. "[::1]", with no colon after the bracket, is
  // rejected.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || address.compare(close + 1, 1, ":") != 0) {
      return fmt::format("--address \"{}\" is not an address: {}", address, usage);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Exactly one colon, not first: "localhost:50051" passes. ":50051" fails for its empty host,
    // and "::1:5" fails because it has more than one colon.
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        address.find(':') != colon) {  // an IPv6 address goes in brackets
      return fmt::format("--address \"{}\" is not an address: {}", address, usage);
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (auto problem = port_problem(port)) {
    return fmt::format("--address \"{}\" is not an address: {}", address, *problem);
  }
  // The lookup only decides whether the host resolves; its results are freed unused.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (failed != 0) {
    return fmt::format("--address \"{}\" is not an address: host \"{}\": {}", address, host,
                       gai_strerror(failed));
  }
  return std::nullopt;
}

// The size must exceed kImageOffset: a file of exactly 130560 bytes holds no image byte.
std::optional<std::string> firmware_size_problem(std::size_t size) {
  if (size > kImageOffset) return std::nullopt;
  return fmt::format(
      "the file has {} bytes: too short for a firmware file, whose image starts at byte {}", size,
      kImageOffset);
}

}  // namespace qdctl
