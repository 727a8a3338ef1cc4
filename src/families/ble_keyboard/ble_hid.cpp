/*
 * Frames messages for a Bluetooth LE keyboard over the session's feature reports. send_msg
 * prepends the message prefix. read_msg checks and strips the two header bytes of a reply.
 * send_read_msg pairs the two while holding an exchange guard. get_id asks the keyboard only when
 * the session has no cached identifier, then caches it. set_screen and set_music send nothing
 * while the session shows an exchange in progress. check_ble_status stores its reading in the
 * session, which is where link_state reads it back.
 */
#include "families/ble_keyboard/ble_hid.hpp"

#include <fmt/format.h>

#include "runtime/sleep.hpp"

namespace qd {

namespace {

constexpr std::uint8_t kMessagePrefix = 0x55;
constexpr std::uint8_t kLightPrefix[] = {0x56, 0x0C};
constexpr std::uint8_t kAsleep = 0x88;

}  // namespace

asio::awaitable<Status> BleHid::send_msg(Bytes msg, std::uint8_t check_sum_type) {
  Bytes prefixed{kMessagePrefix};
  prefixed.insert(prefixed.end(), msg.begin(), msg.end());
  // The checksum type is handed unchanged to the session's send_feature.
  co_return co_await session_->send_feature(std::move(prefixed), check_sum_type);
}

asio::awaitable<Result<Bytes>> BleHid::read_msg() {
  auto reply = co_await session_->get_feature();
  // A transport error is returned as it is.
  if (!reply) co_return reply;
  const Bytes& raw = reply.value();
  // Report ID and status byte come first; a frame without them is a device fault.
  if (raw.size() < 2) co_return Error{fmt::format("ble reply too short: {} bytes", raw.size())};
  if (raw[1] == kAsleep) co_return Error{"ble is sleeping !"};
  // For example, a reply {report, status, a, b} gives {a, b}.
  co_return Bytes(raw.begin() + 2, raw.end());
}

asio::awaitable<Result<Bytes>> BleHid::send_read_msg(Bytes msg, std::uint8_t check_sum_type) {
  // The guard on the session's reading_or_sending state lasts from the send, through the pause, to
  // the end of the read. set_screen and set_music check that same state and drop their frames
  // meanwhile.
  ExchangeGuard exchange(*session_->reading_or_sending(), msg);
  Status sent = co_await send_msg(msg, check_sum_type);
  if (!sent) co_return sent.error();
  co_await sleep(10);
  co_return co_await read_msg();
}

asio::awaitable<Result<std::uint32_t>> BleHid::get_id() {
  // A cached identifier is returned with no traffic to the keyboard.
  if (auto cached = session_->dev_id()) co_return *cached;
  // The identity query is the one place where the command byte is written as a literal.
  Status sent = co_await send_msg(Bytes{0x8F}, 0);
  if (!sent) co_return sent.error();
  auto reply = co_await read_msg();
  if (!reply) co_return reply.error();
  const Bytes& r = reply.value();
  if (r.size() < 5)
    co_return Error{fmt::format("ble identifier reply too short: {} bytes", r.size())};
  // Little-endian from bytes 1 to 4, with byte 0 skipped. For example, {x, 0x78, 0x56, 0x34, 0x12}
  // gives 0x12345678.
  std::uint32_t id = std::uint32_t{r[1]} | (std::uint32_t{r[2]} << 8) |
                     (std::uint32_t{r[3]} << 16) | (std::uint32_t{r[4]} << 24);
  session_->set_dev_id(id);
  co_return id;
}

asio::awaitable<Status> BleHid::set_screen(Bytes colour) {
  // While an exchange runs, the frame is dropped and success is reported.
  if (check_is_msg_sending_or_reading(*session_->reading_or_sending())) co_return Status{};
  Bytes payload{kLightPrefix[0], kLightPrefix[1], get_cmd_list().FEA_CMD_SET_WINDOS};
  payload.insert(payload.end(), colour.begin(), colour.end());
  co_return co_await session_->send_feature(std::move(payload), 2);
}

asio::awaitable<Status> BleHid::set_music(Bytes levels) {
  if (check_is_msg_sending_or_reading(*session_->reading_or_sending())) co_return Status{};
  Bytes head{kLightPrefix[0], kLightPrefix[1], get_cmd_list().FEA_CMD_SET_AUDIO};
  co_return co_await session_->send_feature(pack_music_levels(levels, std::move(head), 3), 2);
}

asio::awaitable<Result<BleStatus>> BleHid::check_ble_status() {
  auto reply = co_await session_->comman_feature(Bytes{0x77}, 2);
  if (!reply) co_return reply.error();
  const Bytes& r = reply.value();
  if (r.size() < 5) co_return Error{fmt::format("ble status reply too short: {} bytes", r.size())};
  // Byte 1 against the asleep marker gives the online flag, byte 2 gives the battery, and bytes
  // 3–4 give the link value in little-endian. For example, 0x34 then 0x12 gives 0x1234.
  BleStatus status{r[1] != kAsleep, r[2],
                   static_cast<std::uint16_t>(r[3] | (std::uint16_t{r[4]} << 8))};
  session_->set_ble_info(BLEInfo{status.link_value, status.is_online, status.battery});
  co_return status;
}

KeyboardLinkState BleHid::link_state() {
  // With no stored reading, the default link state is returned.
  if (auto info = session_->ble_info()) return {false, info->battery, info->is_online};
  return KeyboardLinkState{};
}

LightType BleHid::light_type() const {
  std::lock_guard lock(light_mutex_);
  return light_type_;
}

void BleHid::set_light_type(LightType type) {
  std::lock_guard lock(light_mutex_);
  light_type_ = type;
}

}  // namespace qd
