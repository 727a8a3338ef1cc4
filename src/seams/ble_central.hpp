#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

// The Bluetooth LE central seam: the operating system's central service (BlueZ over D-Bus in the
// service, a keyboard model in update mode in tests and the launcher). Every call blocks its
// thread and is bounded; callers run them on the blocking pool. UUIDs are lower-case hyphenated
// text.
namespace qd {

using Bytes = std::vector<std::uint8_t>;

struct GattService {
  std::string uuid;
  std::vector<std::string> characteristics;  // their UUIDs
};

// A value a peripheral notified: the characteristic's UUID and the bytes.
using NotificationHandler =
    std::function<void(const std::string& characteristic, const Bytes& value)>;

// One peripheral the scan found. Thread-safety: calls from one thread at a time; the notification
// handler is called from the implementation's own thread.
class BlePeripheral {
 public:
  virtual ~BlePeripheral() = default;
  // The advertised local name; nullopt when it has none, an error when the properties cannot be
  // read.
  virtual Result<std::optional<std::string>> local_name() = 0;
  virtual Status connect() = 0;
  // Waits until the peripheral's services are known.
  virtual Status discover_services() = 0;
  virtual Result<std::vector<GattService>> services() = 0;
  // Turns on notifications of a characteristic.
  virtual Status subscribe(const std::string& characteristic) = 0;
  // Hands over every later notification of the peripheral until it is dropped.
  virtual Status on_notification(NotificationHandler handler) = 0;
  virtual Status write_without_response(const std::string& characteristic, const Bytes& data) = 0;
};

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // Starts discovery with an empty filter.
  virtual Status start_scan() = 0;
  // The peripherals found so far.
  virtual Result<std::vector<std::shared_ptr<BlePeripheral>>> peripherals() = 0;
  virtual Status stop_scan() = 0;
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  virtual Result<std::vector<std::shared_ptr<BleAdapter>>> adapters() = 0;
};

// Creates the central manager of one upgrade; an error when the platform service is unreachable.
// Called on the blocking pool.
using BleCentralFactory = std::function<Result<std::shared_ptr<BleCentral>>()>;

}  // namespace qd
