// What every wireless family's status poll uses of the manager: the change announcement and the
// wait while a client's exchange runs. The polls themselves live with their families.
#include <fmt/format.h>

#include "qd_dev_manger/qd_device_manger.hpp"
#include "qd_dev_manger/status_poll.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

using namespace status_poll;

void QdDeviceManger::send_change(const QdDeviceInfo& info) {
  std::lock_guard lock(manger_lock_);
  // Nobody listening: the next device list is rebuilt whole anyway.
  if (event_sender_) event_sender_->send(QdMangerEvent{QdMangerEvent::Change{info}});
}

asio::awaitable<bool> QdDeviceManger::busy_wait(QdDevice& session) {
  while (check_is_msg_sending_or_reading(*session.reading_or_sending())) {
    if (!co_await session.scope().sleep(kBusyRecheckMs)) co_return false;
  }
  co_return !session.retired();
}

}  // namespace qd
