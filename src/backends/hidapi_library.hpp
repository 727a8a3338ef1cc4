#pragma once

#include "seams/hid_library.hpp"

namespace qd {

// The HID library seam on hidapi's hidraw backend (the libusb backend would detach the keyboard
// driver). Thread-safety: used under its HidApi's lock.
class HidapiLibrary : public HidLibrary {
 public:
  HidapiLibrary();
  ~HidapiLibrary() override;
  Result<std::vector<HidEntry>> enumerate() override;
  Result<std::unique_ptr<HidDevice>> open_path(const std::string& raw_path) override;

 private:
  bool initialised_ = false;
};

}  // namespace qd
