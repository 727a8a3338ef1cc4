// The older receiver's firmware: relays to one keyboard through 0xFB-0xFE.
#include "firmware.hpp"

namespace qd::sim {

// Sets bit 31 on the id, here and in set_id, so 0x1234 becomes 0x80001234.
RelayReceiver::RelayReceiver(std::uint32_t keyboard_id, std::uint8_t light_mode)
    : keyboard_(keyboard_id | 0x80000000U, light_mode) {}

void RelayReceiver::set_link(LinkScript link) {
  locked([&] { link_ = link; });
}
LinkScript RelayReceiver::link() {
  LinkScript link;
  locked([&] { link = link_; });
  return link;
}
void RelayReceiver::set_id(std::uint32_t keyboard_id) {
  locked([&] { keyboard_.id = keyboard_id | 0x80000000U; });
}
void RelayReceiver::set_light_mode(std::uint8_t light_mode) {
  locked([&] { keyboard_.set_light_mode(light_mode); });
}
void RelayReceiver::never_ready(bool value) {
  locked([&] { never_ready_ = value; });
}
void RelayReceiver::never_finish_writes(bool value) {
  locked([&] { never_finish_ = value; });
}
std::uint8_t RelayReceiver::next_pack_length() const {
  return next_length_;
}

void RelayReceiver::on_report(const Bytes& report) {
  switch (report[0]) {
    case 0xFB:
      // A command sent since the last poll is reported finished at this poll, unless never_finish_
      // is set.
      if (finish_at_next_poll_ && !never_finish_) {
        write_finished_ = true;
        finish_at_next_poll_ = false;
      }
      // Ready, battery, offline (1 when off), write finished.
      reply_ = Bytes{static_cast<std::uint8_t>(ready_ ? 1 : 0), link_.battery,
                     static_cast<std::uint8_t>(link_.online ? 0 : 1),
                     static_cast<std::uint8_t>(write_finished_ ? 1 : 0)};
      return;
    case 0xFC:
      reply_ = pending_;
      ready_ = false;
      return;
    case 0xFD:
      reply_ = Bytes{0xAA, 0x55};
      return;
    case 0xFE:
      // Only stores the length for next_pack_length; nothing is replied.
      next_length_ = report[1];
      return;
    default:
      if (!link_.online) return;  // the keyboard is off: nothing is relayed
      write_finished_ = false;
      finish_at_next_poll_ = true;
      pending_ = keyboard_.answer(report);
      // With never_ready set, the answer is stored but the poll never reports it ready.
      ready_ = !never_ready_;
  }
}

}  // namespace qd::sim
