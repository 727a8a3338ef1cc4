// A keyboard on USB: on its own link, or behind the older receiver (the 0xFD probe tells them
// apart): its identifier, its lighting mode, and for the receiver the relay's status poll.
#include <fmt/format.h>

#include "families/relay_receiver/relayed_keyboard.hpp"
#include "families/wired_keyboard/mox_keyboard.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"

namespace qd {

asio::awaitable<std::shared_ptr<QdDevInstance>> QdDeviceManger::register_keyboard(
    std::shared_ptr<QdDevice> session, VenderSender) {
  const QdDeviceInfo info = session->dev_info();
  // A probe that fails leaves a keyboard on its own link, without an identifier.
  auto relayed = co_await RelayLink::fd_24_check_is24(*session);
  std::shared_ptr<RelayedKeyboard> relay;
  std::shared_ptr<QdKeyboradApi> keyboard;
  if (relayed && relayed.value()) {
    relay = std::make_shared<RelayedKeyboard>(std::make_shared<RelayLink>(session));
    keyboard = relay;
  } else {
    keyboard = std::make_shared<MoxKeyboard>(session);
  }
  Result<std::uint32_t> id = Error{"no result"};
  if (relayed) {
    id = co_await keyboard->get_id();
  } else {
    id = relayed.error();
  }
  if (id) {
    log_line(LogLevel::kDebug, fmt::format("id ====  {} ({})", id.value(), info.path));
  } else {
    log_line("get id err == " + id.error().message + " (" + info.path + ")");
  }
  if (relay) handle_24_status(relay);
  LightType light = co_await handle_light(*keyboard);
  auto instance =
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxKeyboard{keyboard}});
  co_await check_light_type(instance, light);
  co_return instance;
}

}  // namespace qd
