/*
 * Talks to the older receiver over its session: 0xFD decides whether a device is such a receiver,
 * 0xFB reads the relay status, and the send and read exchanges for the keyboard behind it wait on
 * that status. Every exchange calls pasue24loop first, so get_24_status serves the cached
 * status_24_ instead of querying while a client message is in flight. The cache is written by
 * get_24_status and read by status_24, both under status_mutex_.
 */
#include "families/relay_receiver/relay_link.hpp"

#include "runtime/sleep.hpp"

namespace qd {

using namespace session_protocol;

namespace {

// Callers check for at least 4 bytes first; bytes 0 to 3 map one to one onto the four fields.
Status24 decode_fb(const Bytes& reply) {
  return Status24{reply[0] == 1, reply[1], reply[2] == 0, reply[3] == 1};
}

}  // namespace

asio::awaitable<Result<bool>> RelayLink::fd_24_check_is24(QdDevice& session) {
  const QdDeviceInfo& info = session.dev_info();
  // The device record settles the answer without I/O where it can; only a Normal keyboard that is
  // neither BLE nor a dual receiver is asked.
  if (info.ble) co_return false;
  if (info.dangle_common) co_return true;
  if (info.dev_type != DevType::Normal) co_return false;
  auto reply = co_await session.comman_feature(Bytes{0xFD}, kNoChecksum);
  if (!reply) co_return reply.error();
  if (Status enough = require_length(reply.value(), 2, "0xFD"); !enough) co_return enough.error();
  // A reply of 2 or more bytes beginning AA 55 means a receiver; any other pair, such as 00 00,
  // means not.
  co_return reply.value()[0] == 0xAA && reply.value()[1] == 0x55;
}

asio::awaitable<Result<Status24>> RelayLink::fb_24_check_status() {
  auto reply = co_await session_->comman_feature(Bytes{0xFB}, kNoChecksum);
  if (!reply) co_return reply.error();
  if (Status enough = require_length(reply.value(), 4, "0xFB"); !enough) co_return enough.error();
  co_return decode_fb(reply.value());
}

asio::awaitable<Result<std::optional<Status24>>> RelayLink::get_24_status() {
  if (!is_paused()) {
    auto status = co_await fb_24_check_status();
    // A failed read leaves the cache as it was.
    if (!status) co_return status.error();
    std::lock_guard lock(status_mutex_);
    status_24_ = status.value();
  }
  // While paused this is the cached status, which is empty before the first successful read.
  co_return status_24();
}

std::optional<Status24> RelayLink::status_24() const {
  std::lock_guard lock(status_mutex_);
  return status_24_;
}

void RelayLink::pasue24loop() {
  if (session_->retired()) return;
  pause_.restart();
}

asio::awaitable<Result<bool>> RelayLink::wait_fb(Awaited flag) {
  co_return co_await wait_link(flag, [this, flag]() -> asio::awaitable<Result<LinkLook>> {
    auto status = co_await fb_24_check_status();
    if (!status) co_return status.error();
    const Status24& s = status.value();
    // Unlike the dual receiver's wait, the flag looked at follows what is awaited: write-finished
    // for a send, ready-read for a read.
    co_return LinkLook{s.is_online,
                       flag == Awaited::kWriteFinish ? s.is_write_finish : s.is_ready_read};
  });
}

asio::awaitable<Status> RelayLink::send_msg(Bytes data, std::uint8_t check_sum_type) {
  pasue24loop();
  auto finished = co_await wait_fb(Awaited::kWriteFinish);
  if (!finished) co_return finished.error();
  if (!finished.value()) co_return Error{"fb wait write 超时"};
  Status sent = co_await session_->send_feature(std::move(data), check_sum_type);
  if (!sent) co_return sent;
  // Waiting after the send keeps the next message from going out before the receiver has passed
  // this one on.
  auto after = co_await wait_fb(Awaited::kWriteFinish);
  if (!after) co_return after.error();
  co_return Status{};
}

asio::awaitable<Result<Bytes>> RelayLink::read_msg() {
  pasue24loop();
  auto ready = co_await wait_fb(Awaited::kReadyRead);
  if (!ready) co_return ready.error();
  if (!ready.value()) co_return Error{"fb wait read 超时"};
  co_return co_await take_relayed_reply(*session_);
}

asio::awaitable<Result<Bytes>> RelayLink::send_read_msg(Bytes data, std::uint8_t check_sum_type) {
  ExchangeGuard exchange(*session_->reading_or_sending(), data);
  Status sent = co_await send_msg(data, check_sum_type);
  if (!sent) co_return sent.error();
  co_await sleep(10);
  co_return co_await read_msg();
}

asio::awaitable<Result<std::uint32_t>> RelayLink::get_dev_id() {
  // The length announcement is sent before the cache check, so even a cached identifier costs one
  // write.
  Status announced = co_await fe_24_set_next_pack_length(*session_, 64);
  if (!announced) co_return announced.error();
  // An identifier of 0 counts as missing and is queried again.
  if (auto cached = session_->dev_id(); cached && *cached != 0) co_return *cached;
  auto reply = co_await send_read_msg(Bytes{0x8F}, 0);
  if (!reply) co_return reply.error();
  if (Status enough = require_length(reply.value(), 5, "identifier"); !enough) {
    co_return enough.error();
  }
  std::uint32_t id = little_endian_id(reply.value(), true);
  session_->set_dev_id(id);
  co_return id;
}

}  // namespace qd
