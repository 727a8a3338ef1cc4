#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "qd_dev_api/cmd_list.hpp"
#include "qd_dev_api/light_type.hpp"
#include "qd_hid_device/qd_device.hpp"

// The operations the RPC surface and the device manager invoke on an attached device, whatever
// its link. Every implementation talks to its device only through its session. All
// implementations are safe to share between tasks; they are held by shared ownership.
namespace qd {

namespace asio = boost::asio;

// Operations common to every device with a session.
class Base {
 public:
  virtual ~Base() = default;
  virtual QdDevice& get_dev() = 0;
  virtual void set_lock(bool lock);
  virtual bool get_is_lock();
  virtual asio::awaitable<Status> pure_send_feature(Bytes data, std::uint8_t check_sum_type);
  virtual asio::awaitable<Result<Bytes>> pure_get_feature();
};

// What the device list shows of a keyboard's link, from caches only.
struct KeyboardLinkState {
  bool is24 = false;  // behind a 2.4 GHz receiver
  std::uint32_t battery = 0;
  bool is_online = true;
};

// A keyboard's message and lighting operations. The defaults are a keyboard on its own link,
// whose messages are the session's feature reports; a keyboard behind a receiver overrides them.
class QdDevApi : public virtual Base {
 public:
  virtual const CMDList& get_cmd_list() = 0;
  virtual asio::awaitable<Status> send_msg(Bytes msg, std::uint8_t check_sum_type);
  virtual asio::awaitable<Result<Bytes>> read_msg();
  virtual asio::awaitable<Result<Bytes>> send_read_msg(Bytes msg, std::uint8_t check_sum_type);
  virtual asio::awaitable<Result<std::uint32_t>> get_id();
  virtual KeyboardLinkState link_state();
  virtual asio::awaitable<Result<Bytes>> get_light();
  virtual asio::awaitable<Status> set_screen(Bytes colour);
  virtual asio::awaitable<Status> set_music(Bytes levels);
  virtual LightType check_light_type(Bytes reply);
};

class QdKeyboradApi : public virtual QdDevApi {};

// A device in boot-loader mode: only the common operations; its firmware update is not driven
// through this interface.
class Boot : public virtual Base {};

// The vendor-event interface of a Bluetooth LE keyboard.
class Vender {
 public:
  virtual ~Vender() = default;
  virtual void set_sender(VenderSender sender) = 0;
  virtual const QdDeviceInfo& get_dev_info() = 0;
  // Retires the session it shares with the keyboard (see QdDevice::retire).
  virtual void retire() = 0;
  virtual bool retired() = 0;
};

// Lighting modes of the keyboard and the mouse behind a receiver.
using DangleLightTypes = std::pair<std::optional<LightType>, std::optional<LightType>>;

// A 2.4 GHz receiver serving a keyboard and a mouse; `dangle_dev_type` picks the side
// (0 keyboard, 1 mouse, 2 both).
class QdDangleCommon : public virtual Base {
 public:
  virtual const CMDList& get_cmd_list() = 0;
  virtual std::optional<DangleCommonStatus> get_status() = 0;
  virtual asio::awaitable<Status> send_dangle_common_msg(Bytes msg, std::uint8_t dangle_dev_type,
                                                         std::uint8_t check_sum_type) = 0;
  virtual asio::awaitable<Result<Bytes>> read_dangle_common_msg() = 0;
  virtual asio::awaitable<Result<std::optional<DangleCommonStatus>>> get_dangle_common_status() = 0;
  virtual asio::awaitable<Result<Bytes>> get_light(std::uint8_t dangle_dev_type) = 0;
  virtual asio::awaitable<Status> set_screen(Bytes colour, std::uint8_t dangle_dev_type) = 0;
  virtual asio::awaitable<Status> set_music(Bytes levels, std::uint8_t dangle_dev_type) = 0;
  virtual LightType check_light_type(Bytes reply) = 0;
  virtual void set_light_type(DangleLightTypes types) = 0;
  virtual DangleLightTypes get_light_type() = 0;
  // Which side a lighting frame of this kind is for (a `dangle_dev_type`); none when neither
  // side shows it.
  virtual std::optional<std::uint8_t> lighting_target(LightType::Kind kind) = 0;
};

// The screen colour frame: the command, then the colour.
Bytes screen_frame(std::uint8_t command, const Bytes& colour);
// The long music form: the command, seven zero bytes, then one byte per level.
Bytes long_music_frame(std::uint8_t command, const Bytes& levels);

// The packed music form: 30 bytes, byte 0 the command, byte i = (levels[2i-1] << 4) | levels[2i-2]
// for i from `first` up to but excluding n/2. The form has room for 29 pairs: levels past them
// are not sent.
Bytes pack_music_levels(const Bytes& levels, Bytes head, std::size_t first);

}  // namespace qd
