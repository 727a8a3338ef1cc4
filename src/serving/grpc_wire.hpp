#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serving/status.hpp"

namespace qd::serving {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest request message accepted; firmware images are a few MiB.
inline constexpr std::size_t kMaxRequestMessage = 16 * 1024 * 1024;

// grpc-timeout values beyond this are taken as this: longer than any call lasts, and far enough
// from the 292 years a nanosecond count holds that adding it to the clock cannot overflow.
inline constexpr std::chrono::nanoseconds kMaxGrpcTimeout = std::chrono::hours(24 * 365 * 100);

// The 5-byte length prefix of gRPC framing followed by the message.
std::string frame_message(std::string_view message, std::uint8_t flags = 0);

// Splits a request body into its messages. `compressed_allowed` is false because only the
// identity encoding is accepted.
struct RequestMessages {
  std::vector<std::string> messages;
  Status error;  // not ok when the body is malformed
};
RequestMessages split_request_messages(std::string_view body, std::size_t max_message);

// grpc-message is percent-encoded: bytes outside printable ASCII and '%' itself.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

// grpc-timeout: 1 to 8 digits followed by H, M, S, m, u or n; clamped to kMaxGrpcTimeout.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

std::string base64_encode(std::string_view data);
// Accepts one or more padded base64 segments back to back, as gRPC-Web text bodies are sent.
std::optional<std::string> base64_decode(std::string_view text);

// The gRPC-Web trailer frame: flag 0x80 and lower-case `name: value` lines.
std::string web_trailer_frame(const Headers& trailers);

// grpc-status and (when there is a message) grpc-message.
Headers status_headers(const Status& status);

}  // namespace qd::serving
