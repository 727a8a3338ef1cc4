#pragma once

// What the session's own exchanges and the receivers' link protocols share: the checksum-less
// layout of link queries, reply checks, the identifier's byte order, the two link commands both
// receivers understand, the wait for a link flag and the pause that keeps status polls out of a
// client's exchange. The receivers' links (src/families/) are built on it.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "qd_hid_device/qd_device.hpp"
#include "runtime/clock.hpp"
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

// 0xFC: tells a receiver that the relayed reply is about to be read.
asio::awaitable<Status> fc_24_reading_data(QdDevice& session);
// 0xFE: tells a receiver how long the next relayed packet is.
asio::awaitable<Status> fe_24_set_next_pack_length(QdDevice& session, std::uint8_t length);
// Reads the reply a receiver holds for the device behind it, once its ready flag is up: 0xFC,
// then the feature report, 10 ms before and after the 0xFC.
asio::awaitable<Result<Bytes>> take_relayed_reply(QdDevice& session);

// Which flag of a link a wait is for.
enum class Awaited { kWriteFinish, kReadyRead };

// One look at a link: whether it is online and whether the awaited flag is up.
struct LinkLook {
  bool online = false;
  bool done = false;
};

// Looks at the link up to 15 times, 100 ms before and after each look, until `look` reports the
// awaited flag; an offline link is an error, running out of looks is false. After a write the
// device gets 1 ms more.
template <class Look>
asio::awaitable<Result<bool>> wait_link(Awaited flag, Look look) {
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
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

// Keeps a receiver's background status queries off the link until 5 s after the latest client
// exchange began. A time point instead of a flag and a timer task: a pause restarted on one
// thread while the older timer fired on another could let the older one clear the newer pause.
// Thread-safety: any thread.
class LinkPause {
 public:
  static constexpr std::uint64_t kPauseMs = 5000;

  void restart() {
    const Clock::rep until =
        (Clock::now() + std::chrono::milliseconds(kPauseMs)).time_since_epoch().count();
    Clock::rep current = until_.load(std::memory_order_relaxed);
    // Only ever later: two callers racing never shorten each other's pause.
    while (current < until &&
           !until_.compare_exchange_weak(current, until, std::memory_order_relaxed)) {
    }
  }
  bool active() const {
    return Clock::now().time_since_epoch().count() < until_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> until_{std::numeric_limits<Clock::rep>::min()};
};

}  // namespace qd::session_protocol
