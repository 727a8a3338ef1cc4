// The older 2.4 GHz receiver's link protocol, as the session speaks it: 0xFB relay status,
// 0xFC "the relayed reply was read", 0xFD "is this a receiver", 0xFE length of the next relayed
// packet, and the pause that keeps status polls out of a client's exchange.
#include "qd_hid_device/qd_device.hpp"
#include "qd_hid_device/session_protocol.hpp"
#include "runtime/sleep.hpp"

namespace qd {

using namespace session_protocol;

namespace {

constexpr std::uint64_t kPauseMs = 5000;

Status24 decode_fb(const Bytes& reply) {
  return Status24{reply[0] == 1, reply[1], reply[2] == 0, reply[3] == 1};
}

}  // namespace

asio::awaitable<Result<Status24>> QdDevice::fb_24_check_status() {
  auto reply = co_await comman_feature(Bytes{0xFB}, kNoChecksum);
  if (!reply) co_return reply.error();
  if (Status enough = require_length(reply.value(), 4, "0xFB"); !enough) co_return enough.error();
  co_return decode_fb(reply.value());
}

asio::awaitable<Status> QdDevice::fc_24_reading_data() {
  Status sent = co_await send_feature(Bytes{0xFC}, kNoChecksum);
  if (!sent) co_return sent;
  co_await sleep(10);
  co_return Status{};
}

asio::awaitable<Result<bool>> QdDevice::fd_24_check_is24() {
  {
    std::lock_guard lock(is_24_mutex_);
    if (is_24_) co_return *is_24_;
  }
  bool answer = false;
  if (dev_info_.ble) {
    answer = false;
  } else if (dev_info_.dangle_common) {
    answer = true;
  } else if (dev_info_.dev_type == DevType::Normal) {
    auto reply = co_await comman_feature(Bytes{0xFD}, kNoChecksum);
    if (!reply) co_return reply.error();
    if (Status enough = require_length(reply.value(), 2, "0xFD"); !enough) co_return enough.error();
    answer = reply.value()[0] == 0xAA && reply.value()[1] == 0x55;
  }
  std::lock_guard lock(is_24_mutex_);
  is_24_ = answer;
  co_return answer;
}

asio::awaitable<Status> QdDevice::fe_24_set_next_pack_length(std::uint8_t length) {
  Status sent = co_await send_feature(Bytes{0xFE, length}, kNoChecksum);
  if (!sent) co_return sent;
  co_await sleep(10);
  co_return Status{};
}

asio::awaitable<Result<std::optional<Status24>>> QdDevice::get_24_status() {
  auto is24 = co_await fd_24_check_is24();
  if (!is24) co_return is24.error();
  if (!is24.value()) co_return std::optional<Status24>{};
  if (!is_paused()) {
    auto status = co_await fb_24_check_status();
    if (!status) co_return status.error();
    std::lock_guard lock(status_24_mutex_);
    status_24_ = status.value();
  }
  std::lock_guard lock(status_24_mutex_);
  co_return status_24_;
}

void QdDevice::pasue24loop() {
  if (retired()) return;
  const Clock::rep until =
      (Clock::now() + std::chrono::milliseconds(kPauseMs)).time_since_epoch().count();
  Clock::rep current = pause_24_until_.load(std::memory_order_relaxed);
  // Only ever later: two callers racing never shorten each other's pause.
  while (current < until &&
         !pause_24_until_.compare_exchange_weak(current, until, std::memory_order_relaxed)) {
  }
}

bool QdDevice::is_paused() const {
  return Clock::now().time_since_epoch().count() < pause_24_until_.load(std::memory_order_relaxed);
}

asio::awaitable<Result<bool>> QdDevice::wait_fb(Awaited flag) {
  co_return co_await wait_link(flag, [this, flag]() -> asio::awaitable<Result<LinkLook>> {
    auto status = co_await fb_24_check_status();
    if (!status) co_return status.error();
    const Status24& s = status.value();
    co_return LinkLook{s.is_online,
                       flag == Awaited::kWriteFinish ? s.is_write_finish : s.is_ready_read};
  });
}

asio::awaitable<Result<bool>> QdDevice::wait_fb_write_finish() {
  co_return co_await wait_fb(Awaited::kWriteFinish);
}

asio::awaitable<Result<bool>> QdDevice::wait_fb_already_read() {
  co_return co_await wait_fb(Awaited::kReadyRead);
}

}  // namespace qd
