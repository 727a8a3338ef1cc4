#include "qd_hid_device/qd_hid/hid_libusb.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace qd {

Result<std::unique_ptr<HidLibusb>> HidLibusb::create(const QdDeviceInfo& info,
                                                     UsbLibrary& library) {
  // The node's own USB device: the first with these IDs would be another keyboard of the model.
  auto located = library.device_of_hid_path(info.hid_raw_path);
  auto missing = [&](const std::string& why) {
    return Error{fmt::format("no USB device with ID {:04x}:{:04x} for {}: {}", info.vid, info.pid,
                             info.path, why)};
  };
  if (!located) return missing(located.error().message);
  const UsbDeviceEntry& device = located.value();
  if (device.vid != info.vid || device.pid != info.pid) {
    // The node was handed to another device since the scan.
    return missing(fmt::format("the node belongs to {:04x}:{:04x}", device.vid, device.pid));
  }
  auto opened = library.open(device);
  if (!opened) return opened.error();
  return std::unique_ptr<HidLibusb>(new HidLibusb(std::move(opened.value()), info));
}

Status HidLibusb::send_feature(const Bytes& data) {
  Bytes report(kReportSize, 0);
  std::copy_n(data.begin(), std::min(data.size(), kReportSize), report.begin());
  ControlTransfer setup{0x21, 0x09, 0x0300, 0, kTransferTimeoutMs};
  std::lock_guard lock(handle_mutex_);
  auto result = usb_handle_->control_out(setup, report);
  if (!result) {
    log_line(LogLevel::kWarning, "errr ___ " + result.error().message);
    // A write that did not reach the device is a failure, not a success.
    return result.error();
  }
  return {};
}

Result<Bytes> HidLibusb::get_feature() {
  Bytes report(kReportSize, 0);
  ControlTransfer setup{0xA1, 0x01, 0x0300, 0, kTransferTimeoutMs};
  std::lock_guard lock(handle_mutex_);
  auto result = usb_handle_->control_in(setup, report);
  if (!result) return result.error();
  // The whole buffer, whatever the device delivered: a short report reads as zero-padded.
  return report;
}

}  // namespace qd
