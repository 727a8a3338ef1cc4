/*
 * Reports hidraw devices being added or removed. start opens a udev monitor filtered to hidraw,
 * wraps its socket in an Asio descriptor on a strand, and spawns watch. After each readiness,
 * watch reads every queued device and forwards add and remove events to the callback. stop runs on
 * the same strand, clears the callback and cancels the wait. The object must be owned by a
 * shared_ptr, since start and stop use shared_from_this, and the coroutine keeps it alive until
 * watch ends.
 */
#include "backends/udev_hotplug_monitor.hpp"

#include <libudev.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/runtime.hpp"

namespace qd {

UdevHotplugMonitor::~UdevHotplugMonitor() {
  // The monitor owns its socket: the descriptor object lets go of it rather than close it twice.
  if (socket_ && socket_->is_open()) socket_->release();
  // This also frees whatever a start that failed partway had created.
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

Status UdevHotplugMonitor::start(asio::any_io_executor executor, Callback on_event) {
  udev_ = udev_new();
  if (udev_ == nullptr) return Error{"libudev is not available"};
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_ == nullptr) return Error{"cannot open a udev monitor"};
  if (int rv = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
      rv < 0) {
    // libudev returns negative errno values, hence the negation.
    return Error{std::string("cannot filter udev events: ") + std::strerror(-rv)};
  }
  if (int rv = udev_monitor_enable_receiving(monitor_); rv < 0) {
    return Error{std::string("cannot receive udev events: ") + std::strerror(-rv)};
  }
  on_event_ = std::move(on_event);
  strand_.emplace(asio::make_strand(executor));
  socket_.emplace(*strand_, udev_monitor_get_fd(monitor_));
  spawn(
      *strand_,
      [](std::shared_ptr<UdevHotplugMonitor> self) -> asio::awaitable<void> {
        co_await self->watch();
      }(shared_from_this()),
      "udev hotplug monitor");
  return {};
}

void UdevHotplugMonitor::stop() {
  if (!strand_) return;
  // Runs on the strand, so it never interleaves with watch. The cancelled wait returns an error
  // and watch ends. Before start there is nothing to stop.
  asio::post(*strand_, [self = shared_from_this()] {
    self->on_event_ = nullptr;
    boost::system::error_code ignored;
    self->socket_->cancel(ignored);
  });
}

asio::awaitable<void> UdevHotplugMonitor::watch() {
  for (;;) {
    auto [ec] = co_await socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    // Testing on_event_ ends the loop when stop ran between the readiness and this point.
    if (ec || !on_event_) co_return;
    // The socket does not block: take every event that is queued, then wait again.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
      std::string_view action =
          udev_device_get_action(device) ? udev_device_get_action(device) : "";
      const char* node = udev_device_get_devnode(device);
      // Other actions, such as change, are skipped. Devices without a node are named by their
      // sysfs path.
      if ((action == "add" || action == "remove") && on_event_) {
        on_event_(HotplugEvent{
            action == "add" ? HotplugEvent::Action::kAdded : HotplugEvent::Action::kRemoved,
            node ? node : udev_device_get_syspath(device)});
      }
      udev_device_unref(device);
    }
  }
}

}  // namespace qd
