/*
 * Transports without vendor events only log the hand-over and drop the sender.
 */
#include "qd_hid_device/qd_hid/hid_sender.hpp"

#include "runtime/log.hpp"

namespace qd {

void HidSender::set_sender(VenderSender) {
  log_line(LogLevel::kDebug, "Set Sender Is BLE Only!!!");
}

}  // namespace qd
