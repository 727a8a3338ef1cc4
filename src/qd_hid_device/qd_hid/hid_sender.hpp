#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qd_hid_device/qd_hid/qd_device_info.hpp"
#include "qd_hid_device/qd_hid/vender_msg.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/result.hpp"

namespace qd {

using Bytes = std::vector<std::uint8_t>;
using VenderSender = std::shared_ptr<BroadcastSender<VenderMsg>>;

// The transport of one device: moves raw reports. Every call blocks its thread (up to 2 s per
// USB transfer, about 8 s for a Bluetooth LE read); sessions run them on the blocking pool.
// Thread-safety: each implementation serialises its own transfers.
class HidSender {
 public:
  virtual ~HidSender() = default;

  virtual Status send_feature(const Bytes& data) = 0;
  virtual Result<Bytes> get_feature() = 0;
  // Hands over the sending end of the vendor-event channel; only Bluetooth LE devices raise
  // vendor events.
  virtual void set_sender(VenderSender sender);
  // Ends the transport's background work (the Bluetooth LE reader) when its device leaves the
  // service; later reads fail at once. Transfers in progress finish.
  virtual void stop() {}
  // Forgets input that no exchange is waiting for (a reply that came after its request gave up),
  // so that it cannot answer the next request.
  virtual void drop_stale_input() {}
};

}  // namespace qd
