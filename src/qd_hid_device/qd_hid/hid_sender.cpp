#include "qd_hid_device/qd_hid/hid_sender.hpp"

#include "qd_hid_device/qd_hid/support_scan.hpp"
#include "runtime/log.hpp"

namespace qd {

std::vector<QdDeviceInfo> HidSender::get_support_dev() {
  return qd::get_support_dev();
}

Status HidSender::send_output(const Bytes&) {
  return Error{"not impl"};
}

Result<Bytes> HidSender::get_output() {
  return Error{"not impl"};
}

void HidSender::set_sender(VenderSender) {
  log_line("Set Sender Is BLE Only!!!");
}

}  // namespace qd
