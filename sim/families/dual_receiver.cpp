// The newer receiver's firmware: a keyboard and a mouse behind 0xF6 and 0xF7.
#include "firmware.hpp"

namespace qd::sim {

DualReceiver::DualReceiver(std::uint32_t keyboard_id, std::uint32_t mouse_id,
                           std::uint8_t light_mode)
    : keyboard_(keyboard_id, light_mode), mouse_(mouse_id, light_mode) {}

void DualReceiver::set_keyboard(LinkScript link) {
  locked([&] { keyboard_link_ = link; });
}
void DualReceiver::set_mouse(LinkScript link) {
  locked([&] { mouse_link_ = link; });
}
LinkScript DualReceiver::keyboard_link() {
  LinkScript link;
  locked([&] { link = keyboard_link_; });
  return link;
}
LinkScript DualReceiver::mouse_link() {
  LinkScript link;
  locked([&] { link = mouse_link_; });
  return link;
}
void DualReceiver::set_ids(std::optional<std::uint32_t> keyboard_id,
                           std::optional<std::uint32_t> mouse_id) {
  locked([&] {
    if (keyboard_id) keyboard_.id = *keyboard_id;
    if (mouse_id) mouse_.id = *mouse_id;
  });
}
void DualReceiver::set_light_modes(std::optional<std::uint8_t> keyboard,
                                   std::optional<std::uint8_t> mouse) {
  locked([&] {
    if (keyboard) keyboard_.set_light_mode(*keyboard);
    if (mouse) mouse_.set_light_mode(*mouse);
  });
}
// The next count 0xF7 polls get 64 zero bytes and do not advance the write-finished state.
void DualReceiver::all_zero_replies(int count) {
  locked([&] { zero_replies_ = count; });
}
// Turning this on also clears a finish already reported; the next poll after turning it off
// finishes any pending write.
void DualReceiver::never_finish_writes(bool value) {
  locked([&] {
    never_finish_ = value;
    if (value) write_finished_ = false;
  });
}
std::uint8_t DualReceiver::selected_code() const {
  return target_code_;
}

// report must be non-empty, and 0xF6 reads a second byte. Any other first byte is a command: it is
// answered now, marked finished at the next 0xF7 poll, and its answer is handed out by 0xFC.
void DualReceiver::on_report(const Bytes& report) {
  switch (report[0]) {
    case 0xF7: {
      if (zero_replies_ > 0) {
        --zero_replies_;
        reply_ = Bytes(64, 0);
        return;
      }
      if (finish_at_next_poll_ && !never_finish_) {
        write_finished_ = true;
        finish_at_next_poll_ = false;
      }
      // Bit 0 is the keyboard and bit 1 the mouse, so both present gives 3.
      std::uint8_t present = (keyboard_link_.present ? 1 : 0) | (mouse_link_.present ? 2 : 0);
      // Offline flags are 1 when the link is offline and 0 when it is online.
      reply_ = Bytes{static_cast<std::uint8_t>(ready_ ? 1 : 0),
                     keyboard_link_.battery,
                     mouse_link_.battery,
                     static_cast<std::uint8_t>(keyboard_link_.online ? 0 : 1),
                     static_cast<std::uint8_t>(mouse_link_.online ? 0 : 1),
                     static_cast<std::uint8_t>(write_finished_ ? 1 : 0),
                     present};
      return;
    }
    case 0xF6:
      target_code_ = report[1];
      return;
    case 0xFC:
      // Repeated 0xFC requests return the same bytes, with ready already cleared.
      reply_ = pending_;
      ready_ = false;
      return;
    case 0xFE:
      return;
    default:
      write_finished_ = false;
      finish_at_next_poll_ = true;
      // Code 0x05 goes to the mouse and any other code to the keyboard; with 0x0D the mouse also
      // receives the command, but only the keyboard's answer is kept.
      pending_ = target_code_ == 0x05 ? mouse_.answer(report) : keyboard_.answer(report);
      if (target_code_ == 0x0D) mouse_.answer(report);
      ready_ = true;
  }
}

}  // namespace qd::sim
