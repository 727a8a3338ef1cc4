#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace qd {

// One HID interface as the HID library enumerates it.
struct HidEntry {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = -1;
  std::string path;  // raw bytes of the library's path
};

// One opened HID device. Calls block; callers run them on the blocking pool.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report (report ID in byte 0); bytes written.
  virtual Result<int> write(const std::vector<std::uint8_t>& report) = 0;
  // Reads one input report into `buffer`, waiting at most `timeout_ms` (-1: as long as it takes);
  // 0 bytes when none came or interrupt_read() ended the wait. One reader may wait here while
  // other threads write.
  virtual Result<int> read_timeout(std::vector<std::uint8_t>& buffer, int timeout_ms) = 0;
  // Ends the wait of a read in progress, and of the next one if none is (from any thread).
  virtual void interrupt_read() = 0;
};

// The HID library seam: hidapi in the service, firmware models in tests and the launcher.
// Thread-safety: callers serialise through the lock of the HidApi that owns it.
class HidLibrary {
 public:
  virtual ~HidLibrary() = default;
  // Every HID interface of the host, in the library's order.
  virtual Result<std::vector<HidEntry>> enumerate() = 0;
  // Opens a device by the raw path of its enumeration entry. The error names the node when the
  // user lacks permission on it.
  virtual Result<std::unique_ptr<HidDevice>> open_path(const std::string& raw_path) = 0;
};

}  // namespace qd
