#include "qd_dev_api/qd_dev_api.hpp"

#include <fmt/format.h>

namespace qd {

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
  co_return co_await get_dev().send_msg(std::move(msg), check_sum_type);
}

asio::awaitable<Result<Bytes>> QdDevApi::read_msg() {
  co_return co_await get_dev().read_msg();
}

asio::awaitable<Result<Bytes>> QdDevApi::send_read_msg(Bytes msg, std::uint8_t check_sum_type) {
  co_return co_await get_dev().send_read_msg(std::move(msg), check_sum_type);
}

asio::awaitable<Result<std::optional<Status24>>> QdDevApi::get_24_status() {
  co_return co_await get_dev().get_24_status();
}

asio::awaitable<Result<std::uint32_t>> QdDevApi::get_id() {
  co_return co_await get_dev().get_dev_id();
}

asio::awaitable<Result<Bytes>> QdDevApi::get_light() {
  co_return co_await send_read_msg(Bytes{get_cmd_list().FEA_CMD_GET_LEDPARAM}, 0);
}

asio::awaitable<Status> QdDevApi::set_screen(Bytes colour) {
  QdDevice& session = get_dev();
  // Lighting frames are best-effort: dropped rather than mixed into a running exchange.
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  auto is24 = co_await session.fd_24_check_is24();
  if (!is24) co_return is24.error();
  if (is24.value()) {
    Status announced = co_await session.fe_24_set_next_pack_length(8);
    if (!announced) co_return announced;
  }
  Bytes payload{get_cmd_list().FEA_CMD_SET_WINDOS};
  payload.insert(payload.end(), colour.begin(), colour.end());
  co_return co_await session.send_feature(std::move(payload), 0);
}

asio::awaitable<Status> QdDevApi::set_music(Bytes levels) {
  QdDevice& session = get_dev();
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  auto is24 = co_await session.fd_24_check_is24();
  if (!is24) co_return is24.error();
  if (is24.value()) {
    Status announced = co_await session.fe_24_set_next_pack_length(12);
    if (!announced) co_return announced;
  }
  std::uint8_t command = get_cmd_list().FEA_CMD_SET_AUDIO;
  Bytes long_form{command, 0, 0, 0, 0, 0, 0, 0};
  long_form.insert(long_form.end(), levels.begin(), levels.end());
  auto again = co_await session.fd_24_check_is24();
  if (!again) co_return again.error();
  if (!again.value() && !session.dev_info().ble) {
    co_return co_await session.send_feature(std::move(long_form), 0);
  }
  co_return co_await session.send_feature(pack_music_levels(levels, Bytes{command}, 1), 2);
}

LightType QdDevApi::check_light_type(Bytes reply) {
  return LightType::from_reply(reply);
}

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
