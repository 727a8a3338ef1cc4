#pragma once

#include <optional>
#include <string>

// What qdctl says about the service's texts and about its own arguments. The service's `err`
// texts are fixed by the app that reads them; qdctl says what they mean in its own words and
// keeps the service's text after a colon (and whole in --json).
namespace qdctl {

// The service's whole answer to a path no device has.
inline constexpr const char* kUnknownPathText = "cant find path ";

// "no device has the path P (qdctl devices lists them): cant find path " for the service's
// unknown-path answer, likewise for a keyboard still being set up; any other text as it is.
std::string device_error_message(const std::string& path, const std::string& err);

// The cause of a failed upgrade as the service's final `err` gives it, without the words that
// precede it for another operating system's users: "firmware file too short: ...", "an upgrade
// is already running: already started".
std::string upgrade_failure_cause(const std::string& err);

// Nothing when `address` is one qdctl can reach (HOST:PORT, a port on this machine, unix:PATH);
// otherwise what is wrong with it. Host names are looked up.
std::optional<std::string> address_problem(const std::string& address);

// Nothing when `size` bytes can be a firmware image (longer than the part before the image);
// otherwise why not.
std::optional<std::string> firmware_size_problem(std::size_t size);
inline constexpr std::size_t kImageOffset = 130560;

}  // namespace qdctl
