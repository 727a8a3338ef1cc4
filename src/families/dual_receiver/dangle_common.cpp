#include "families/dual_receiver/dangle_common.hpp"

#include "runtime/sleep.hpp"

namespace qd {

asio::awaitable<Status> MoxDangleCommon::send_dangle_common_msg(Bytes msg,
                                                                std::uint8_t dangle_dev_type,
                                                                std::uint8_t check_sum_type) {
  co_return co_await session_->send_dangle_common_msg(std::move(msg), dangle_dev_type,
                                                      check_sum_type);
}

asio::awaitable<Result<Bytes>> MoxDangleCommon::read_dangle_common_msg() {
  co_return co_await session_->read_dangle_common_msg();
}

asio::awaitable<Result<std::optional<DangleCommonStatus>>>
MoxDangleCommon::get_dangle_common_status() {
  co_return co_await session_->get_dangle_common_status();
}

asio::awaitable<Result<Bytes>> MoxDangleCommon::get_light(std::uint8_t dangle_dev_type) {
  co_return co_await session_->dangle_common_send_read_msg(
      Bytes{get_cmd_list().FEA_CMD_GET_LEDPARAM}, dangle_dev_type, 0);
}

asio::awaitable<Status> MoxDangleCommon::set_screen(Bytes colour, std::uint8_t dangle_dev_type) {
  if (check_is_msg_sending_or_reading(*session_->reading_or_sending())) co_return Status{};
  Status selected = co_await session_->f6_dangle_common_select_dev(dangle_dev_type);
  if (!selected) co_return selected;
  co_await sleep(5);
  Status announced = co_await session_->fe_24_set_next_pack_length(8);
  if (!announced) co_return announced;
  Bytes payload{get_cmd_list().FEA_CMD_SET_WINDOS};
  payload.insert(payload.end(), colour.begin(), colour.end());
  co_return co_await session_->send_feature(std::move(payload), 0);
}

asio::awaitable<Status> MoxDangleCommon::set_music(Bytes levels, std::uint8_t dangle_dev_type) {
  if (check_is_msg_sending_or_reading(*session_->reading_or_sending())) co_return Status{};
  Status selected = co_await session_->f6_dangle_common_select_dev(dangle_dev_type);
  if (!selected) co_return selected;
  Status announced = co_await session_->fe_24_set_next_pack_length(12);
  if (!announced) co_return announced;
  std::uint8_t command = get_cmd_list().FEA_CMD_SET_AUDIO;
  Bytes long_form{command, 0, 0, 0, 0, 0, 0, 0};
  long_form.insert(long_form.end(), levels.begin(), levels.end());
  auto is24 = co_await session_->fd_24_check_is24();
  if (!is24) co_return is24.error();
  if (!is24.value()) co_return co_await session_->send_feature(std::move(long_form), 0);
  co_return co_await session_->send_feature(pack_music_levels(levels, Bytes{command}, 1), 2);
}

void MoxDangleCommon::set_light_type(DangleLightTypes types) {
  std::lock_guard lock(light_mutex_);
  light_types_ = std::move(types);
}

DangleLightTypes MoxDangleCommon::get_light_type() {
  std::lock_guard lock(light_mutex_);
  return light_types_;
}

}  // namespace qd
