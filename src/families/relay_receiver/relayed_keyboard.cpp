/*
 * Routes the relayed keyboard's messages and identifier to its RelayLink and writes lighting
 * frames straight onto the receiver's session. Each lighting frame is skipped while a client
 * exchange holds the session; otherwise its length is announced with 0xFE and the frame follows.
 * link_state reports the last cached relay status without any I/O.
 */
#include "families/relay_receiver/relayed_keyboard.hpp"

namespace qd {

using session_protocol::fe_24_set_next_pack_length;

asio::awaitable<Status> RelayedKeyboard::send_msg(Bytes msg, std::uint8_t check_sum_type) {
  co_return co_await link_->send_msg(std::move(msg), check_sum_type);
}

asio::awaitable<Result<Bytes>> RelayedKeyboard::read_msg() {
  co_return co_await link_->read_msg();
}

asio::awaitable<Result<Bytes>> RelayedKeyboard::send_read_msg(Bytes msg,
                                                              std::uint8_t check_sum_type) {
  co_return co_await link_->send_read_msg(std::move(msg), check_sum_type);
}

asio::awaitable<Result<std::uint32_t>> RelayedKeyboard::get_id() {
  co_return co_await link_->get_dev_id();
}

// Lighting frames are best-effort: dropped rather than mixed into a running exchange.
asio::awaitable<Status> RelayedKeyboard::set_screen(Bytes colour) {
  QdDevice& session = link_->session();
  // A dropped frame reports success, so lighting loops keep going without an error.
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  // The screen frame is announced as 8 bytes and sent with checksum type 0.
  Status announced = co_await fe_24_set_next_pack_length(session, 8);
  if (!announced) co_return announced;
  co_return co_await session.send_feature(screen_frame(get_cmd_list().FEA_CMD_SET_WINDOS, colour),
                                          0);
}

// Through the relay the levels go in the packed form.
asio::awaitable<Status> RelayedKeyboard::set_music(Bytes levels) {
  QdDevice& session = link_->session();
  if (check_is_msg_sending_or_reading(*session.reading_or_sending())) co_return Status{};
  // The packed music frame is announced as 12 bytes and sent with checksum type 2.
  Status announced = co_await fe_24_set_next_pack_length(session, 12);
  if (!announced) co_return announced;
  const std::uint8_t command = get_cmd_list().FEA_CMD_SET_AUDIO;
  co_return co_await session.send_feature(pack_music_levels(levels, Bytes{command}, 1), 2);
}

KeyboardLinkState RelayedKeyboard::link_state() {
  KeyboardLinkState state;
  state.is24 = true;
  if (auto status = link_->status_24()) {
    state.battery = status->battery;
    state.is_online = status->is_online;
  }
  return state;
}

}  // namespace qd
