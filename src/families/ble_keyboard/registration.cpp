// A Bluetooth LE keyboard registers its vendor interface at once (its events flow from then on),
// then reads its identifier and lighting mode and starts its status poll.
#include <fmt/format.h>

#include "families/ble_keyboard/ble_hid.hpp"
#include "families/ble_keyboard/ble_vendor.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd {

asio::awaitable<std::shared_ptr<QdDevInstance>> QdDeviceManger::register_ble_keyboard(
    std::shared_ptr<QdDevice> session, VenderSender vendor) {
  const QdDeviceInfo info = session->dev_info();
  auto vender = std::make_shared<BleVendor>(session);
  vender->set_sender(vendor);
  auto vender_instance =
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxVender{vender}});
  if (add_to_registry(vender_instance) == Registered::kUnheard) {
    log_line(LogLevel::kWarning,
             "EEEE ______ no receiver for Add(" + debug_string(*vender_instance) + ")");
  }
  auto ble_hid = std::make_shared<BleHid>(session);
  auto id = co_await ble_hid->get_id();
  log_line(LogLevel::kDebug,
           "ble id ---->" + (id ? fmt::format("Ok({})", id.value()) : debug_string(id.error())) +
               " (" + info.path + ")");
  LightType light = co_await handle_light(*ble_hid);
  ble_hid->set_light_type(light);
  auto instance =
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxKeyboard{ble_hid}});
  co_await check_light_type(instance, light);
  co_await sleep(kBleStatusDelayMs);
  check_ble_status(ble_hid, instance);
  co_return instance;
}

}  // namespace qd
