#pragma once

#include <memory>

#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// The vendor-event interface of a Bluetooth LE keyboard: wires the vendor-event channel into the
// transport of the session it shares with the keyboard's BleHid.
class BleVendor : public Vender {
 public:
  explicit BleVendor(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}
  void set_sender(VenderSender sender) override {
    session_->hid_sender()->set_sender(std::move(sender));
  }
  const QdDeviceInfo& get_dev_info() override { return session_->dev_info(); }
  void retire() override { session_->retire(); }
  bool retired() override { return session_->retired(); }

 private:
  std::shared_ptr<QdDevice> session_;
};

}  // namespace qd
