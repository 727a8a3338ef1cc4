#include "qd_hid_device/qd_hid/hid_sender.hpp"

#include "runtime/log.hpp"

namespace qd {

Status HidSender::send_output(const Bytes&) {
  return Error{"not impl"};
}

Result<Bytes> HidSender::get_output() {
  return Error{"not impl"};
}

void HidSender::set_sender(VenderSender) {
  log_line(LogLevel::kDebug, "Set Sender Is BLE Only!!!");
}

}  // namespace qd
