#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>

#include "seams/hotplug_monitor.hpp"

struct udev;
struct udev_monitor;

namespace qd {

// The hotplug seam on a libudev monitor of the hidraw subsystem. It listens to udev's events,
// not the kernel's: udev sends them once its rules ran, so the node carries the user's access by
// the time the service opens it. The monitor's socket is watched by Asio; nothing polls.
// Thread-safety: members run on one strand; start() and stop() may be called from any thread.
class UdevHotplugMonitor : public HotplugMonitor,
                           public std::enable_shared_from_this<UdevHotplugMonitor> {
 public:
  UdevHotplugMonitor() = default;
  ~UdevHotplugMonitor() override;
  UdevHotplugMonitor(const UdevHotplugMonitor&) = delete;
  UdevHotplugMonitor& operator=(const UdevHotplugMonitor&) = delete;

  Status start(asio::any_io_executor executor, Callback on_event) override;
  void stop() override;

 private:
  using Strand = asio::strand<asio::any_io_executor>;
  asio::awaitable<void> watch();

  ::udev* udev_ = nullptr;
  ::udev_monitor* monitor_ = nullptr;
  std::optional<Strand> strand_;
  std::optional<asio::posix::stream_descriptor> socket_;
  Callback on_event_;
};

}  // namespace qd
