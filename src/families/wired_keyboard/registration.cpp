// A wired keyboard, or the older receiver with its keyboard behind it (the 0xFD probe tells
// them apart): its identifier, its lighting mode, and for the receiver the relay's status poll.
#include <fmt/format.h>

#include "families/wired_keyboard/mox_keyboard.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd {

asio::awaitable<std::shared_ptr<QdDevInstance>> QdDeviceManger::register_keyboard(
    std::shared_ptr<QdDevice> session, VenderSender) {
  const QdDeviceInfo info = session->dev_info();
  auto id = co_await session->get_dev_id();
  auto is24 = co_await session->fd_24_check_is24();
  if (id) {
    log_line(LogLevel::kDebug, fmt::format("id ====  {} ({})", id.value(), info.path));
  } else {
    log_line("get id err == " + id.error().message + " (" + info.path + ")");
  }
  auto keyboard = std::make_shared<MoxKeyboard>(session);
  if (is24 && is24.value()) handle_24_status(keyboard);
  LightType light = co_await handle_light(*keyboard);
  auto instance =
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxKeyboard{keyboard}});
  co_await check_light_type(instance, light);
  co_return instance;
}

}  // namespace qd
