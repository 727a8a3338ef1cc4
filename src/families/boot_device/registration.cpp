// A device in its boot loader is registered as it is: no identifier, no lighting, no poll.
#include <fmt/format.h>

#include "families/boot_device/mox_boot.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd {

asio::awaitable<std::shared_ptr<QdDevInstance>> QdDeviceManger::register_boot_device(
    std::shared_ptr<QdDevice> session, VenderSender) {
  co_return std::make_shared<QdDevInstance>(
      QdDevInstance{QdDevInstance::MoxBoot{std::make_shared<MoxBoot>(std::move(session))}});
}

}  // namespace qd
