#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qd_dev_api/light_type.hpp"
#include "qd_hid_device/qd_hid/hid_sender.hpp"
#include "qd_hid_device/status24.hpp"
#include "runtime/result.hpp"

namespace qd {

namespace asio = boost::asio;

class QdDeviceManger;
struct QdDevInstance;

// Which device behind a dual receiver a message or a lighting mode is for.
enum class ReceiverSide { kKeyboard, kMouse };

// How a report goes out: framed with the device's relay and receiver handshakes, or as the
// feature report itself.
enum class Framing { kFramed, kRaw };

// One registered device as the device list shows it, from the session caches only.
struct DeviceView {
  enum class Kind { kKeyboard, kBoot, kVendor, kDualReceiver };
  Kind kind = Kind::kKeyboard;
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  // A keyboard's.
  std::uint32_t id = 0;
  bool is24 = false;
  std::uint32_t battery = 0;
  bool is_online = false;
  // A dual receiver's, when it has been polled.
  std::optional<DangleCommonStatus> receiver;
};

// How long a client's message keeps the lighting loops and status pollers off its device.
inline constexpr std::uint64_t kBusyWindowMs = 2000;

// What a client may ask of the registered devices, by path and in plain values: the one door from
// the RPC layer to the devices. Which operation a device's role provides, the receiver's target
// byte, the busy window and the update-mode command are decided here, not by the caller.
// Thread-safety: any thread; each call holds no lock across the device's answer.
class DeviceCalls {
 public:
  explicit DeviceCalls(std::shared_ptr<QdDeviceManger> manger) : manger_(std::move(manger)) {}

  // The registered instance with this path, never a vendor interface: "cant find path " when no
  // instance has it, "cant find path 2 " when only a vendor interface has it.
  asio::awaitable<Result<std::shared_ptr<QdDevInstance>>> find(std::string path);

  // Sends `message` to the device at `path` with checksum layout `checksum` (0, 1 or 2); only its
  // first frame's worth reaches the device, so only that is kept. A framed message to a keyboard
  // or receiver keeps the device's pollers off it for kBusyWindowMs; `side` picks the device
  // behind a dual receiver. A boot device takes only raw reports.
  asio::awaitable<Status> send(std::string path, std::string message, std::uint8_t checksum,
                               Framing framing, ReceiverSide side = ReceiverSide::kKeyboard);
  asio::awaitable<Result<Bytes>> read(std::string path, Framing framing);

  // Puts the device at `path` in a host lighting mode; for a dual receiver `side` says which of
  // its devices takes the mode, or none to apply what the receiver already has. A path that
  // names no device is logged and ignored.
  asio::awaitable<void> set_light(std::string path, LightType light,
                                  std::optional<ReceiverSide> side);

  // Switches the keyboard at `path` into update mode before a firmware upgrade. A path that names
  // no keyboard is left alone: the upgrade then looks for a keyboard already in update mode.
  asio::awaitable<Status> enter_update_mode(std::string path);

  // The registry in registry order.
  asio::awaitable<std::vector<DeviceView>> list();

 private:
  std::shared_ptr<QdDeviceManger> manger_;
};

// The view of one registered instance.
DeviceView view_of(const QdDevInstance& instance);

}  // namespace qd
