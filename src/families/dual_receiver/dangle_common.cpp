/*
 * Sends messages to a keyboard or mouse through a receiver link, with the target chosen by a
 * device-type byte. The plain send, read and status calls forward to the link. The lighting calls
 * select the target device, announce the length of the next packet, and then send one feature
 * report straight on the link's session. The lighting modes of the two sides are kept under a
 * lock. lighting_target turns them into the device-type byte for a given kind of lighting.
 */
#include "families/dual_receiver/dangle_common.hpp"

#include "runtime/sleep.hpp"

namespace qd {

using session_protocol::fe_24_set_next_pack_length;

asio::awaitable<Status> MoxDangleCommon::send_dangle_common_msg(Bytes msg,
                                                                std::uint8_t dangle_dev_type,
                                                                std::uint8_t check_sum_type) {
  co_return co_await link_->send_dangle_common_msg(std::move(msg), dangle_dev_type, check_sum_type);
}

asio::awaitable<Result<Bytes>> MoxDangleCommon::read_dangle_common_msg() {
  co_return co_await link_->read_dangle_common_msg();
}

asio::awaitable<Result<std::optional<DangleCommonStatus>>>
MoxDangleCommon::get_dangle_common_status() {
  co_return co_await link_->get_dangle_common_status();
}

asio::awaitable<Result<Bytes>> MoxDangleCommon::get_light(std::uint8_t dangle_dev_type) {
  // Sends the LED-parameter query command to the chosen device with checksum type 0 and returns
  // its reply.
  co_return co_await link_->dangle_common_send_read_msg(Bytes{get_cmd_list().FEA_CMD_GET_LEDPARAM},
                                                        dangle_dev_type, 0);
}

// Lighting frames are best-effort: dropped rather than mixed into a running exchange.
asio::awaitable<Status> MoxDangleCommon::set_screen(Bytes colour, std::uint8_t dangle_dev_type) {
  QdDevice& session = link_->session();
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  // The target device is selected first. If selecting fails, nothing further is sent.
  Status selected = co_await link_->f6_dangle_common_select_dev(dangle_dev_type);
  if (!selected) co_return selected;
  co_await sleep(5);
  // Eight is announced as the length of the next packet before the screen frame itself is sent,
  // with checksum type 0.
  Status announced = co_await fe_24_set_next_pack_length(session, 8);
  if (!announced) co_return announced;
  co_return co_await session.send_feature(screen_frame(get_cmd_list().FEA_CMD_SET_WINDOS, colour),
                                          0);
}

// Through the receiver the levels go in the packed form.
asio::awaitable<Status> MoxDangleCommon::set_music(Bytes levels, std::uint8_t dangle_dev_type) {
  QdDevice& session = link_->session();
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  Status selected = co_await link_->f6_dangle_common_select_dev(dangle_dev_type);
  if (!selected) co_return selected;
  // Twelve is announced here. The packed levels then go with the command byte as head and checksum
  // type 2, unlike the screen frame's 0.
  Status announced = co_await fe_24_set_next_pack_length(session, 12);
  if (!announced) co_return announced;
  const std::uint8_t command = get_cmd_list().FEA_CMD_SET_AUDIO;
  co_return co_await session.send_feature(pack_music_levels(levels, Bytes{command}, 1), 2);
}

void MoxDangleCommon::set_light_type(DangleLightTypes types) {
  std::lock_guard lock(light_mutex_);
  light_types_ = std::move(types);
}

DangleLightTypes MoxDangleCommon::get_light_type() {
  std::lock_guard lock(light_mutex_);
  // A copy is returned, so callers read it without holding the lock.
  return light_types_;
}

// The mouse alone when the keyboard's mode is unknown or only the mouse shows it, both when both
// show it, else the keyboard.
std::optional<std::uint8_t> MoxDangleCommon::lighting_target(LightType::Kind kind) {
  auto [keyboard_side, mouse_side] = get_light_type();
  const bool keyboard_on = keyboard_side && keyboard_side->kind() == kind;
  const bool mouse_on = mouse_side && mouse_side->kind() == kind;
  // A missing side counts as off, so with the keyboard unknown and the mouse not showing this
  // kind, the result is nullopt, not 1.
  if (!keyboard_on && !mouse_on) return std::nullopt;
  if (!keyboard_side) return 1;
  // For example, keyboard unknown and mouse on gives 1, both on gives 2, and a known keyboard that
  // is off with the mouse on gives 1.
  if (mouse_on) return keyboard_on ? 2 : 1;
  return 0;
}

}  // namespace qd
