#pragma once

#include <memory>
#include <mutex>

#include "qd_hid_device/qd_hid/hid_sender.hpp"
#include "seams/usb_library.hpp"

namespace qd {

// Feature report 0 of a USB device through SET_REPORT / GET_REPORT control transfers.
// Thread-safety: the handle lock serialises all transfers of the device.
class HidLibusb : public HidSender {
 public:
  // Opens the USB device that the record's hidraw node belongs to; an error when there is none,
  // it has other IDs than the record, or it cannot be opened.
  static Result<std::unique_ptr<HidLibusb>> create(const QdDeviceInfo& info, UsbLibrary& library);

  Status send_feature(const Bytes& data) override;
  Result<Bytes> get_feature() override;

  static constexpr unsigned kTransferTimeoutMs = 2000;
  static constexpr std::size_t kReportSize = 64;

 private:
  HidLibusb(std::unique_ptr<UsbHandle> handle, QdDeviceInfo info)
      : usb_handle_(std::move(handle)), dev_info_(std::move(info)) {}

  std::mutex handle_mutex_;
  std::unique_ptr<UsbHandle> usb_handle_;
  QdDeviceInfo dev_info_;
};

}  // namespace qd
