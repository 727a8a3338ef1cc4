// The newer receiver is registered at once; its poll fetches the links, identifiers and modes.
#include <fmt/format.h>

#include "families/dual_receiver/dangle_common.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd {

asio::awaitable<std::shared_ptr<QdDevInstance>> QdDeviceManger::register_dual_receiver(
    std::shared_ptr<QdDevice> session, VenderSender) {
  auto receiver = std::make_shared<MoxDangleCommon>(std::move(session));
  auto instance =
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxDangleCommon{receiver}});
  handle_dangle_common_24_status(receiver, instance);
  co_return instance;
}

}  // namespace qd
