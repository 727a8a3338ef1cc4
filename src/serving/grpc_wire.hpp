#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serving/rpc_status.hpp"

namespace qd::serving {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest request message accepted: the upgrade carries a whole firmware file (a few MiB) in one
// message.
inline constexpr std::size_t kMaxRequestMessage = 16 * 1024 * 1024;

// grpc-timeout values beyond this are taken as this: longer than any call lasts, and far enough
// from the 292 years a nanosecond count holds that adding it to the clock cannot overflow.
inline constexpr std::chrono::nanoseconds kMaxGrpcTimeout = std::chrono::hours(24 * 365 * 100);

// The 5-byte length prefix of gRPC framing followed by the message.
std::string frame_message(std::string_view message, std::uint8_t flags = 0);

// grpc-message is percent-encoded: bytes outside printable ASCII and '%' itself.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

// grpc-timeout: 1 to 8 digits followed by H, M, S, m, u or n; clamped to kMaxGrpcTimeout.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

std::string base64_encode(std::string_view data);

// The gRPC-Web trailer frame: flag 0x80 and lower-case `name: value` lines.
std::string web_trailer_frame(const Headers& trailers);

// grpc-status and (when there is a message) grpc-message.
Headers status_headers(const RpcStatus& status);

}  // namespace qd::serving
