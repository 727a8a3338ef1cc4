#pragma once

// What the session's own exchanges and the receiver families' link protocols share: the
// checksum-less layout of link queries, reply checks, the identifier's byte order and the wait
// for a link flag. Only the session's implementation files include it.

#include <fmt/format.h>

#include <cstdint>

#include "qd_hid_device/qd_device.hpp"
#include "runtime/sleep.hpp"

namespace qd::session_protocol {

inline constexpr std::uint8_t kNoChecksum = 2;
inline constexpr int kWaitAttempts = 15;

// A reply must be long enough for what is decoded from it; the transports deliver 64 or 66
// bytes, so a shorter one is a device fault reported as such rather than read past its end.
inline Status require_length(const Bytes& reply, std::size_t needed, const char* what) {
  if (reply.size() >= needed) return {};
  return Error{fmt::format("{} reply too short: {} bytes, need {}", what, reply.size(), needed)};
}

inline std::uint32_t little_endian_id(const Bytes& reply, bool set_top_bit) {
  std::uint8_t top = set_top_bit ? static_cast<std::uint8_t>(reply[4] | 0x80) : reply[4];
  return std::uint32_t{reply[1]} | (std::uint32_t{reply[2]} << 8) |
         (std::uint32_t{reply[3]} << 16) | (std::uint32_t{top} << 24);
}

}  // namespace qd::session_protocol

namespace qd {

// Looks at the link up to 15 times, 100 ms before and after each look, until `look` reports the
// awaited flag; an offline link is an error, running out of looks is false. After a write the
// device gets 1 ms more.
template <class Look>
asio::awaitable<Result<bool>> QdDevice::wait_link(Awaited flag, Look look) {
  for (int attempt = 0; attempt < session_protocol::kWaitAttempts; ++attempt) {
    co_await sleep(100);
    Result<LinkLook> seen = co_await look();
    if (!seen) co_return seen.error();
    if (!seen.value().online) co_return Error{"dev is not online"};
    if (seen.value().done) {
      if (flag == Awaited::kWriteFinish) co_await sleep(1);
      co_return true;
    }
    co_await sleep(100);
  }
  co_return false;
}

}  // namespace qd
