/*
 * Drives the newer receiver's link: 0xF7 status reads decoded into a keyboard side and a mouse
 * side, 0xF6 selection of the target, and the send, read and identifier exchanges built on them.
 * Each send or read calls pasue24loop first, so while it runs get_dangle_common_status returns the
 * cached reading instead of querying. A send waits for the previous write to finish, selects the
 * target, sends, then waits again; a read waits and then takes the relayed reply. The cached
 * status and identifiers in dangle_common_status_ are read and written only under status_mutex_.
 */
#include "families/dual_receiver/receiver_link.hpp"

#include <algorithm>

#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd {

using namespace session_protocol;

namespace {

// Maps 0 (keyboard) and 1 (mouse) to their own selection codes; any other value, such as 2 or 255,
// gets the third code.
std::uint8_t f6_code(std::uint8_t dangle_dev_type) {
  switch (dangle_dev_type) {
    case 0:
      return 0x0A;
    case 1:
      return 0x05;
    default:
      return 0x0D;
  }
}

}  // namespace

asio::awaitable<Result<ReceiverLink::DangleStatuses>>
ReceiverLink::dangle_common_f7_check_24_status() {
  // An all-zero reply carries no state and is asked again, but not forever: a receiver that
  // keeps answering zeros is reported instead of holding the caller.
  for (int zero_replies = 0; zero_replies <= kMaxZeroF7Replies; ++zero_replies) {
    // Each pass sends a fresh query, so the loop makes at most kMaxZeroF7Replies + 1 = 21 queries
    // before giving up.
    auto reply = co_await session_->comman_feature(Bytes{0xF7}, kNoChecksum);
    if (!reply) co_return reply.error();
    const Bytes& r = reply.value();
    // The decode below reads up to byte 6, so a reply shorter than 7 bytes is an error rather than
    // an out-of-range read.
    if (Status enough = require_length(r, 7, "0xF7"); !enough) co_return enough.error();
    if (std::all_of(r.begin(), r.end(), [](std::uint8_t b) { return b == 0; })) continue;
    DangleStatuses statuses;
    // Byte 6 says which sides are paired: 1 keyboard, 2 mouse, 3 both. Any other value, e.g. 0 in
    // a reply that is not all zero, leaves both sides empty.
    bool keyboard = r[6] == 1 || r[6] == 3;
    bool mouse = r[6] == 2 || r[6] == 3;
    // Bytes 0 and 5 are shared by both sides; the keyboard takes bytes 1 and 3, the mouse bytes 2
    // and 4.
    if (keyboard) statuses.first = Status24{r[0] == 1, r[1], r[3] == 0, r[5] == 1};
    if (mouse) statuses.second = Status24{r[0] == 1, r[2], r[4] == 0, r[5] == 1};
    co_return statuses;
  }
  co_return Error{fmt::format("0xF7 status: {} all-zero replies in a row", kMaxZeroF7Replies + 1)};
}

asio::awaitable<Status> ReceiverLink::f6_dangle_common_select_dev(std::uint8_t dangle_dev_type) {
  Status sent = co_await session_->send_feature(Bytes{0xF6, f6_code(dangle_dev_type)}, kNoChecksum);
  if (!sent) co_return sent;
  // Short pause after the selection before the message itself is sent on the same session.
  co_await sleep(10);
  co_return Status{};
}

// Both waits look at the write-finished flag; the ready flag is decoded but not consulted.
asio::awaitable<Result<bool>> ReceiverLink::wait_dangle_common(Awaited flag) {
  co_return co_await wait_link(flag, [this]() -> asio::awaitable<Result<LinkLook>> {
    auto statuses = co_await dangle_common_f7_check_24_status();
    if (!statuses) co_return statuses.error();
    const auto& [keyboard, mouse] = statuses.value();
    co_return LinkLook{
        (keyboard && keyboard->is_online) || (mouse && mouse->is_online),
        (keyboard && keyboard->is_write_finish) || (mouse && mouse->is_write_finish)};
  });
}

asio::awaitable<Status> ReceiverLink::send_dangle_common_msg(Bytes data,
                                                             std::uint8_t dangle_dev_type,
                                                             std::uint8_t check_sum_type) {
  // Pausing first keeps the status poll from sending 0xF7 queries between the steps of this
  // exchange.
  pasue24loop();
  auto finished = co_await wait_dangle_common(Awaited::kWriteFinish);
  if (!finished) co_return finished.error();
  // A wait that ends without the write-finished flag is reported as a timeout, and nothing is
  // selected or sent.
  if (!finished.value()) co_return Error{"f7 wait write 超时"};
  Status selected = co_await f6_dangle_common_select_dev(dangle_dev_type);
  if (!selected) co_return selected;
  Status sent = co_await session_->send_feature(std::move(data), check_sum_type);
  if (!sent) co_return sent;
  auto after = co_await wait_dangle_common(Awaited::kWriteFinish);
  if (!after) co_return after.error();
  co_return Status{};
}

asio::awaitable<Result<Bytes>> ReceiverLink::read_dangle_common_msg() {
  pasue24loop();
  auto ready = co_await wait_dangle_common(Awaited::kReadyRead);
  if (!ready) co_return ready.error();
  if (!ready.value()) co_return Error{"f7 wait read 超时"};
  co_return co_await take_relayed_reply(*session_);
}

asio::awaitable<Result<Bytes>> ReceiverLink::dangle_common_send_read_msg(
    Bytes data, std::uint8_t dangle_dev_type, std::uint8_t check_sum_type) {
  // The guard marks the session busy across both the send and the read; lighting frames check this
  // mark and are dropped while it is set.
  ExchangeGuard exchange(*session_->reading_or_sending(), data);
  Status sent = co_await send_dangle_common_msg(data, dangle_dev_type, check_sum_type);
  if (!sent) co_return sent.error();
  co_await sleep(10);
  co_return co_await read_dangle_common_msg();
}

asio::awaitable<Result<std::uint32_t>> ReceiverLink::dangle_common_get_dev_id(
    std::uint8_t dangle_dev_type) {
  // The next relayed packet is announced as 64 bytes before the identifier query goes out.
  Status announced = co_await fe_24_set_next_pack_length(*session_, 64);
  if (!announced) co_return announced.error();
  auto reply = co_await dangle_common_send_read_msg(Bytes{0x8F}, dangle_dev_type, 0);
  if (!reply) co_return reply.error();
  if (Status enough = require_length(reply.value(), 5, "identifier"); !enough) {
    co_return enough.error();
  }
  // Both sides share one session, so set_dev_id keeps whichever identifier was fetched last.
  std::uint32_t id = little_endian_id(reply.value(), true);
  session_->set_dev_id(id);
  co_return id;
}

asio::awaitable<Result<std::optional<DangleCommonStatus>>>
ReceiverLink::get_dangle_common_status() {
  // While paused this does no I/O: the result is whatever was cached, which is empty before the
  // first reading.
  if (is_paused()) co_return dangle_common_status();
  auto statuses = co_await dangle_common_f7_check_24_status();
  if (!statuses) co_return statuses.error();
  bool need_keyboard_id = false;
  bool need_mouse_id = false;
  {
    std::lock_guard lock(status_mutex_);
    // Both sides are overwritten on each reading, so a side missing from this reply clears the
    // cached one, while identifiers already fetched are kept.
    if (!dangle_common_status_) dangle_common_status_ = DangleCommonStatus{};
    dangle_common_status_->keyboard_status = statuses.value().first;
    dangle_common_status_->mouse_status = statuses.value().second;
    need_keyboard_id = !dangle_common_status_->keyboard_id && statuses.value().first;
    need_mouse_id = !dangle_common_status_->mouse_id && statuses.value().second;
  }
  // Runs outside the lock because it awaits I/O; the lock is taken again only to store the result.
  auto fetch =
      [this](std::uint8_t target, const char* label,
             std::optional<std::uint32_t> DangleCommonStatus::*slot) -> asio::awaitable<void> {
    // This exchange pauses status queries for 5 s, so the next few polls return the cached
    // reading.
    auto id = co_await dangle_common_get_dev_id(target);
    log_line(LogLevel::kDebug,
             std::string(label) +
                 (id ? fmt::format("Ok({})", id.value()) : debug_string(id.error())) + " (" +
                 session_->dev_info().path + ")");
    if (!id) {
      log_line(LogLevel::kWarning,
               "common dangle get id errrrrr (" + session_->dev_info().path + ")");
      // The slot stays empty, so the next fresh reading asks for this identifier again.
      co_return;
    }
    std::lock_guard lock(status_mutex_);
    dangle_common_status_.value().*slot = id.value();
  };
  if (need_keyboard_id)
    co_await fetch(0, "keyeyeyeyeyeyeyIIIIDDD ", &DangleCommonStatus::keyboard_id);
  if (need_mouse_id) co_await fetch(1, "MMMMIIIIIIDDDDDD ", &DangleCommonStatus::mouse_id);
  co_return dangle_common_status();
}

std::optional<DangleCommonStatus> ReceiverLink::dangle_common_status() const {
  std::lock_guard lock(status_mutex_);
  return dangle_common_status_;
}

void ReceiverLink::pasue24loop() {
  // A retired session is not paused again.
  if (session_->retired()) return;
  pause_.restart();
}

}  // namespace qd
