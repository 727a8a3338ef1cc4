/*
 * Default behaviour of the device interfaces, plus the frame builders the lighting setters use.
 * The Base and QdDevApi methods pass each message, read and id query straight to the session's
 * feature reports. The lighting setters first look at the session's exchange registry, then build
 * their frame with screen_frame or long_music_frame. LightType::from_reply turns a reply into a
 * lighting kind, and debug_string turns a kind back into text.
 */
#include "qd_dev_api/qd_dev_api.hpp"

#include <fmt/format.h>

namespace qd {

// Only byte 1 of the reply decides the kind. A reply shorter than two bytes, or any byte value not
// listed, yields Other. The screen kind made here always carries index 0.
LightType LightType::from_reply(const std::vector<std::uint8_t>& reply) {
  if (reply.size() < 2) return other();
  switch (reply[1]) {
    case 0x14:
      return music1();
    case 0x15:
      return screen(0);
    case 0x16:
      return music2();
    default:
      return other();
  }
}

std::string debug_string(const LightType& type) {
  switch (type.kind()) {
    case LightType::Kind::Music1:
      return "Music1";
    case LightType::Kind::Music2:
      return "Music2";
    case LightType::Kind::Screen:
      return fmt::format("Screen({})", type.screen_index());
    case LightType::Kind::Other:
      return "Other";
  }
  // Reached only for a kind value outside the four enumerators, so the function never ends without
  // a return.
  return "Other";
}

void Base::set_lock(bool lock) {
  get_dev().set_lock(lock);
}

bool Base::get_is_lock() {
  return get_dev().is_lock();
}

asio::awaitable<Status> Base::pure_send_feature(Bytes data, std::uint8_t check_sum_type) {
  co_return co_await get_dev().send_feature(std::move(data), check_sum_type);
}

asio::awaitable<Result<Bytes>> Base::pure_get_feature() {
  co_return co_await get_dev().get_feature();
}

asio::awaitable<Status> QdDevApi::send_msg(Bytes msg, std::uint8_t check_sum_type) {
  co_return co_await get_dev().send_feature(std::move(msg), check_sum_type);
}

asio::awaitable<Result<Bytes>> QdDevApi::read_msg() {
  co_return co_await get_dev().get_feature();
}

asio::awaitable<Result<Bytes>> QdDevApi::send_read_msg(Bytes msg, std::uint8_t check_sum_type) {
  co_return co_await get_dev().send_read_msg(std::move(msg), check_sum_type);
}

asio::awaitable<Result<std::uint32_t>> QdDevApi::get_id() {
  co_return co_await get_dev().get_dev_id();
}

// The default is a keyboard on its own link: not behind a receiver, battery 0, online.
KeyboardLinkState QdDevApi::link_state() {
  return KeyboardLinkState{};
}

asio::awaitable<Result<Bytes>> QdDevApi::get_light() {
  // The request is the single command byte with checksum layout 0, and the reply is returned
  // unparsed.
  co_return co_await send_read_msg(Bytes{get_cmd_list().FEA_CMD_GET_LEDPARAM}, 0);
}

// Lighting frames are best-effort: dropped rather than mixed into a running exchange.
asio::awaitable<Status> QdDevApi::set_screen(Bytes colour) {
  QdDevice& session = get_dev();
  // While an exchange runs, the call reports success without sending, so a caller cannot tell a
  // dropped frame from a sent one.
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  co_return co_await session.send_feature(screen_frame(get_cmd_list().FEA_CMD_SET_WINDOS, colour),
                                          0);
}

asio::awaitable<Status> QdDevApi::set_music(Bytes levels) {
  QdDevice& session = get_dev();
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  const std::uint8_t command = get_cmd_list().FEA_CMD_SET_AUDIO;
  co_return co_await session.send_feature(long_music_frame(command, levels), 0);
}

LightType QdDevApi::check_light_type(Bytes reply) {
  return LightType::from_reply(reply);
}

Bytes screen_frame(std::uint8_t command, const Bytes& colour) {
  Bytes frame{command};
  frame.insert(frame.end(), colour.begin(), colour.end());
  return frame;
}

Bytes long_music_frame(std::uint8_t command, const Bytes& levels) {
  Bytes frame{command, 0, 0, 0, 0, 0, 0, 0};
  frame.insert(frame.end(), levels.begin(), levels.end());
  return frame;
}

// The head is padded with zeros or cut to 30 bytes, and the pairs overwrite it from index first.
// For levels {1, 2, 3, 4} and first 1, end is min(2, 30) = 2, so only byte 1 is written: (2 << 4)
// | 1 = 0x21.
Bytes pack_music_levels(const Bytes& levels, Bytes head, std::size_t first) {
  constexpr std::size_t kPackedSize = 30;
  Bytes packed = std::move(head);
  packed.resize(kPackedSize, 0);
  std::size_t end = std::min(levels.size() / 2, kPackedSize);
  for (std::size_t i = first; i < end; ++i) {
    packed[i] = static_cast<std::uint8_t>((levels[2 * i - 1] << 4) | levels[2 * i - 2]);
  }
  return packed;
}

}  // namespace qd
