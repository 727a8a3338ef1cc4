// Discovery of the device manager: the refresh pass that compares the attached supported devices
// with the registry, and the registration task that opens one device and registers it through
// its family.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qd_dev_manger/device_families.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "qd_hid_device/qd_hid/support_scan.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace qd {

namespace {

bool contains_path(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

// Keeps a path in the set of registrations in progress for as long as its task runs, so a
// registration slower than one pass is not started a second time.
class QdDeviceManger::RegistrationGuard {
 public:
  RegistrationGuard(std::shared_ptr<QdDeviceManger> manger, std::string path)
      : manger_(std::move(manger)), path_(std::move(path)) {}
  ~RegistrationGuard() {
    std::lock_guard lock(manger_->registering_mutex_);
    manger_->registering_.erase(path_);
  }
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;

 private:
  std::shared_ptr<QdDeviceManger> manger_;
  std::string path_;
};

asio::awaitable<void> QdDeviceManger::refresh_loop() {
  for (;;) {
    wake_pending_ = false;
    co_await refresh_dev_list();
    // Events that came during the pass may name nodes it did not see: one more pass covers them.
    if (wake_pending_) continue;
    settled_passes_.fetch_add(1, std::memory_order_release);
    refresh_timer_.expires_after(refresh_period_);
    co_await refresh_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void QdDeviceManger::wake_discovery(const HotplugEvent& event) {
  log_line("hotplug: " + describe(event));
  asio::post(discovery_strand_, [self = shared_from_this()] {
    self->wake_pending_ = true;
    self->refresh_timer_.cancel();
  });
}

asio::awaitable<void> QdDeviceManger::refresh_dev_list() {
  auto self = shared_from_this();
  std::vector<QdDeviceInfo> attached =
      co_await run_blocking([hid = platform_.devices.hid] { return get_support_dev(*hid); });

  std::shared_ptr<BroadcastSender<QdMangerEvent>> events;
  VenderSender vendor;
  {
    std::lock_guard lock(manger_lock_);
    events = event_sender_;
    vendor = vender_sender_;
  }

  std::vector<QdDeviceInfo> fresh;
  std::vector<QdDeviceInfo> gone;
  dev_list_->modify([&](InstanceList::Items& items) {
    std::vector<std::string> existing;
    for (const auto& instance : items) existing.push_back(instance->dev_info().path);
    std::vector<std::string> attached_paths;
    for (const auto& info : attached) attached_paths.push_back(info.path);
    forget_denied(attached_paths);
    for (const auto& info : attached) {
      if (!contains_path(existing, info.path)) fresh.push_back(info);
    }
    for (const auto& instance : items) {
      if (!contains_path(attached_paths, instance->dev_info().path)) {
        gone.push_back(instance->dev_info());
      }
    }
    std::erase_if(items, [&](const auto& instance) {
      if (contains_path(attached_paths, instance->dev_info().path)) return false;
      instance->retire();
      return true;
    });
  });

  for (auto& info : fresh) {
    {
      std::lock_guard lock(registering_mutex_);
      if (!registering_.insert(info.path).second) continue;  // its registration still runs
    }
    auto guard = std::make_shared<RegistrationGuard>(self, info.path);
    spawn(
        executor_,
        [](std::shared_ptr<QdDeviceManger> manger, QdDeviceInfo info, VenderSender vendor,
           std::shared_ptr<RegistrationGuard> guard) -> asio::awaitable<void> {
          co_await manger->register_device(std::move(info), std::move(vendor));
        }(self, info, vendor, guard),
        "device registration");
  }

  for (const auto& info : gone) {
    // clean_dev already announced a Remove; the app counts on this second one of the pass too.
    co_await clean_dev(info);
    if (events == nullptr || events->send(QdMangerEvent{QdMangerEvent::Remove{info}}) == 0) {
      log_line(LogLevel::kWarning,
               "EEEEEEEEEEE no receiver for Remove(" + debug_string(info) + ")");
    }
  }
}

void QdDeviceManger::report_denied(const QdDeviceInfo& info, const Error& error) {
  {
    std::lock_guard lock(denied_mutex_);
    if (!denied_nodes_.emplace(error.denied_node, info.path).second) return;
  }
  log_line(
      LogLevel::kWarning,
      fmt::format(
          "no permission to open {} (device {:04x}:{:04x} at {}): install qd-driver's udev rules "
          "(/usr/lib/udev/rules.d/{}, in its package), then replug the device or run "
          "`sudo udevadm trigger`",
          error.denied_node, info.vid, info.pid, info.path, QD_UDEV_RULES_NAME));
}

void QdDeviceManger::forget_denied(const std::vector<std::string>& attached_paths) {
  std::lock_guard lock(denied_mutex_);
  std::erase_if(denied_nodes_,
                [&](const auto& entry) { return !contains_path(attached_paths, entry.second); });
}

QdDeviceManger::Registered QdDeviceManger::add_to_registry(
    std::shared_ptr<QdDevInstance> instance) {
  bool heard = false;
  {
    std::lock_guard lock(manger_lock_);
    {
      // Removals retire sessions under this lock: a session that is not retired here stays
      // registered until the next removal of its path.
      bool added = dev_list_->modify([&](InstanceList::Items& items) {
        if (instance->retired()) return false;
        items.push_back(instance);
        return true;
      });
      if (!added) return Registered::kSessionRetired;
    }
    heard = event_sender_ != nullptr &&
            event_sender_->send(QdMangerEvent{QdMangerEvent::Add{instance}}) > 0;
  }
  // A keyboard of a product with an open vendor operation starts locked.
  apply_vendor_locks();
  return heard ? Registered::kAnnounced : Registered::kUnheard;
}

asio::awaitable<void> QdDeviceManger::register_device(QdDeviceInfo info, VenderSender vendor) {
  const DeviceFamily* family = family_of(info);
  if (family == nullptr) co_return;  // a vendor interface: its keyboard's family registers it
  auto opened = co_await QdDevice::create(info, platform_.devices, weak_from_this());
  if (!opened) {
    if (!opened.error().denied_node.empty()) {
      report_denied(info, opened.error());
    } else if (family->log_open_failure) {
      log_line(LogLevel::kWarning, "open normal err : " + opened.error().message);
    }
    co_return;
  }
  std::shared_ptr<QdDevInstance> instance =
      co_await (this->*family->register_session)(opened.value(), vendor);
  const Registered registered = add_to_registry(instance);
  if (!family->log_registration) co_return;  // whatever the outcome, this task ends here
  switch (registered) {
    case Registered::kAnnounced:
      break;
    case Registered::kUnheard:
      log_line(LogLevel::kWarning,
               "!!!EEEE  sendddd   --->>  no receiver for Add(" + debug_string(*instance) + ")");
      break;
    case Registered::kSessionRetired:
      // Removed while it registered (a transfer failed): the next pass registers it afresh.
      log_line("registration abandoned, the device was removed meanwhile: " + debug_string(info));
      break;
  }
}

}  // namespace qd
