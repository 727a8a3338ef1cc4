#include "qd_dev_manger/qd_device_manger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace qd {

namespace {

unsigned __int128 now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

// Removes the registered instances with `path` and retires their sessions under the registry
// lock, so a registration that appends afterwards sees the session retired.
void erase_path(InstanceList& list, const std::string& path) {
  list.modify([&](InstanceList::Items& items) {
    std::erase_if(items, [&](const auto& instance) {
      if (instance->dev_info().path != path) return false;
      instance->retire();
      return true;
    });
  });
}

bool same_product(const QdDeviceInfo& a, const QdDeviceInfo& b) {
  return a.vid == b.vid && a.pid == b.pid;
}

}  // namespace

std::string debug_string(const QdMangerEvent& event) {
  struct Visitor {
    std::string operator()(const QdMangerEvent::Add& add) const {
      return "Add(" + debug_string(*add.instance) + ")";
    }
    std::string operator()(const QdMangerEvent::Remove& remove) const {
      return "Remove(" + debug_string(remove.info) + ")";
    }
    std::string operator()(const QdMangerEvent::Change& change) const {
      return "Change(" + debug_string(change.info) + ")";
    }
    std::string operator()(const QdMangerEvent::RefreshVendor&) const { return "RefreshVendor"; }
  };
  return std::visit(Visitor{}, event.kind);
}

std::shared_ptr<QdDeviceManger> QdDeviceManger::create(asio::any_io_executor executor,
                                                       Platform platform, Discovery discovery,
                                                       std::chrono::milliseconds refresh_period) {
  return std::shared_ptr<QdDeviceManger>(
      new QdDeviceManger(std::move(executor), std::move(platform), discovery, refresh_period));
}

QdDeviceManger::QdDeviceManger(asio::any_io_executor executor, Platform platform,
                               Discovery discovery, std::chrono::milliseconds refresh_period)
    : executor_(std::move(executor)),
      platform_(std::move(platform)),
      discovery_(discovery),
      refresh_period_(refresh_period),
      discovery_strand_(asio::make_strand(executor_)),
      refresh_timer_(discovery_strand_) {}

void QdDeviceManger::get_shared_instance() {
  {
    std::lock_guard lock(manger_lock_);
    if (initialised_) return;
    initialised_ = true;
    event_sender_ = std::make_shared<BroadcastSender<QdMangerEvent>>(kChannelCapacity);
    vender_sender_ = std::make_shared<BroadcastSender<VenderMsg>>(kChannelCapacity);
  }
  start();
}

void QdDeviceManger::start() {
  BroadcastReceiver<VenderMsg> vendor_events = [this] {
    std::lock_guard lock(manger_lock_);
    return vender_sender_->subscribe();
  }();
  auto self = shared_from_this();
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger,
         BroadcastReceiver<VenderMsg> receiver) -> asio::awaitable<void> {
        co_await manger->handle_vender(std::move(receiver));
      }(self, std::move(vendor_events)),
      "vendor events");
  if (discovery_ == Discovery::kOn) {
    spawn(
        discovery_strand_,
        [](std::shared_ptr<QdDeviceManger> manger) -> asio::awaitable<void> {
          co_await manger->refresh_loop();
        }(self),
        "device refresh");
    if (platform_.hotplug) {
      Status started = platform_.hotplug->start(
          executor_, [weak = std::weak_ptr<QdDeviceManger>(self)](const HotplugEvent& event) {
            if (auto manger = weak.lock()) manger->wake_discovery(event);
          });
      if (!started) {
        log_line(LogLevel::kWarning, "hotplug events are not available (" +
                                         started.error().message + "): devices are found by the " +
                                         std::to_string(refresh_period_.count()) +
                                         " ms scan alone");
      }
    }
  }
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger) -> asio::awaitable<void> {
        co_await manger->handle_music();
      }(self),
      "music loop");
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger) -> asio::awaitable<void> {
        co_await manger->handle_screen();
      }(self),
      "screen loop");
}

asio::awaitable<BroadcastReceiver<QdMangerEvent>> QdDeviceManger::get_watcher() {
  get_shared_instance();
  std::lock_guard lock(manger_lock_);
  if (!event_sender_) co_return BroadcastReceiver<QdMangerEvent>{};  // closed
  co_return event_sender_->subscribe();
}

asio::awaitable<BroadcastReceiver<VenderMsg>> QdDeviceManger::get_vender_watcher() {
  get_shared_instance();
  std::lock_guard lock(manger_lock_);
  if (!vender_sender_) co_return BroadcastReceiver<VenderMsg>{};  // closed
  co_return vender_sender_->subscribe();
}

asio::awaitable<std::shared_ptr<InstanceList>> QdDeviceManger::get_dev_list() {
  get_shared_instance();
  co_return dev_list_;
}

VenderSender QdDeviceManger::vender_sender() {
  get_shared_instance();
  std::lock_guard lock(manger_lock_);
  return vender_sender_;
}

void QdDeviceManger::close_channels() {
  if (platform_.hotplug) platform_.hotplug->stop();
  std::shared_ptr<BroadcastSender<QdMangerEvent>> events;
  VenderSender vendor;
  {
    std::lock_guard lock(manger_lock_);
    events = std::move(event_sender_);
    vendor = std::move(vender_sender_);
  }
}

void QdDeviceManger::send_event(QdMangerEvent event) {
  std::shared_ptr<BroadcastSender<QdMangerEvent>> sender;
  {
    std::lock_guard lock(manger_lock_);
    sender = event_sender_;
  }
  // Nobody listening: the event is dropped; the device list is rebuilt whole at the next one.
  if (sender) sender->send(std::move(event));
}

asio::awaitable<void> QdDeviceManger::clean_dev(const QdDevice& session) {
  co_await clean_dev(session.dev_info());
}

asio::awaitable<void> QdDeviceManger::clean_dev(QdDeviceInfo info) {
  {
    // With the registry change under the manager lock, as the registration's Add is: a watcher
    // never gets this device's Remove before its Add.
    std::lock_guard lock(manger_lock_);
    erase_path(*dev_list_, info.path);
    std::erase_if(vender_bussy_, [&](const VenderBussy& entry) {
      return entry.vender_msg.dev_info.path == info.path;
    });
  }
  apply_vendor_locks();
  // The device leaves the lighting lists now; a sampler it leaves with nobody stops in a task of
  // its own. A removal (and the discovery pass that found it) must not wait for the sampler's
  // turn, which a capture start still waiting on the desktop's screen-sharing dialog can hold.
  const bool screen_left_empty = leave_mode(Mode::kScreen, info);
  const bool music_left_empty = leave_mode(Mode::kMusic, info);
  if (screen_left_empty || music_left_empty) {
    spawn(
        executor_,
        [](std::shared_ptr<QdDeviceManger> manger, bool screen,
           bool music) -> asio::awaitable<void> {
          if (screen) co_await manger->switch_sampler(Mode::kScreen, SamplerChange::kStop);
          if (music) co_await manger->switch_sampler(Mode::kMusic, SamplerChange::kStop);
        }(shared_from_this(), screen_left_empty, music_left_empty),
        "sampler stop");
  }
  send_event(QdMangerEvent{QdMangerEvent::Remove{std::move(info)}});
  co_return;
}

asio::awaitable<void> QdDeviceManger::clean_all_vendor() {
  {
    std::lock_guard lock(manger_lock_);
    vender_bussy_.clear();
    dev_list_->modify([](InstanceList::Items& items) {
      std::erase_if(items, [](const auto& instance) {
        if (instance->dev_info().dev_type != DevType::Vender) return false;
        instance->retire();
        return true;
      });
    });
  }
  apply_vendor_locks();
  send_event(QdMangerEvent{QdMangerEvent::RefreshVendor{}});
  co_return;
}

asio::awaitable<void> QdDeviceManger::handle_vender(BroadcastReceiver<VenderMsg> receiver) {
  for (;;) {
    auto received = co_await receiver.recv();
    if (std::holds_alternative<BroadcastClosed>(received)) co_return;
    if (auto* lagged = std::get_if<BroadcastLagged>(&received)) {
      // Ending here would stop tracking vendor operations for good; a lost Stop is covered by
      // the time-out of its Start.
      log_line(LogLevel::kWarning,
               fmt::format("vendor events: {} lost while this task fell behind", lagged->missed));
      continue;
    }
    const VenderMsg& message = std::get<VenderMsg>(received);
    log_line(LogLevel::kDebug, "VVVEEENNNDDDERRRR  " + debug_string(message.msg) + " (" +
                                   message.dev_info.path + ")");
    if (message.msg == VenderType::start()) {
      unsigned __int128 time_ns = now_nanos();
      {
        std::lock_guard lock(manger_lock_);
        vender_bussy_.push_back(VenderBussy{message, time_ns});
      }
      apply_vendor_locks();
      spawn(executor_, expire_vender(time_ns), "vendor time-out");
    } else if (message.msg == VenderType::stop()) {
      co_await remove_vender_from_queue(message.dev_info);
    }
    log_line(LogLevel::kDebug, "HHHHHHHHHHHHHHHHHH");
  }
}

// A Start whose Stop never comes must not leave the product's keyboards locked: a locked session
// holds back every message of the app, every status poll and every lighting frame.
asio::awaitable<void> QdDeviceManger::expire_vender(unsigned __int128 time_ns) {
  auto self = shared_from_this();
  co_await sleep(kVenderTimeoutMs);
  {
    std::lock_guard lock(manger_lock_);
    std::erase_if(vender_bussy_,
                  [&](const VenderBussy& entry) { return entry.time_ns == time_ns; });
  }
  apply_vendor_locks();
}

asio::awaitable<void> QdDeviceManger::remove_vender_from_queue(QdDeviceInfo info) {
  {
    std::lock_guard lock(manger_lock_);
    std::erase_if(vender_bussy_, [&](const VenderBussy& entry) {
      return entry.vender_msg.dev_info.path == info.path;
    });
  }
  apply_vendor_locks();
  co_return;
}

bool QdDeviceManger::check_vender_bussy() {
  std::lock_guard lock(manger_lock_);
  return !vender_bussy_.empty();
}

// Whatever ended an operation (Stop, time-out, clean-up) or opened one, the locks are set from
// the queue as it is now: a product is locked exactly while it has an open vendor operation.
// Matching by vendor and product ID reaches every interface of the product. The manager lock
// is held throughout, so an older view of the queue never overwrites a newer one; inside it the
// registry's lock is taken only for its snapshot and each session's lock flag on its own.
void QdDeviceManger::apply_vendor_locks() {
  std::lock_guard lock(manger_lock_);
  const InstanceList::Items registered = dev_list_->snapshot();
  for (const auto& instance : registered) {
    const QdDeviceInfo& dev = instance->dev_info();
    bool locked = std::any_of(vender_bussy_.begin(), vender_bussy_.end(), [&](const auto& open) {
      return same_product(open.vender_msg.dev_info, dev);
    });
    std::visit(
        [locked](const auto& role) {
          using Role = std::decay_t<decltype(role)>;
          if constexpr (!std::is_same_v<Role, QdDevInstance::MoxVender>) {
            if (role.api->get_is_lock() != locked) role.api->set_lock(locked);
          }
        },
        instance->role);
  }
}

}  // namespace qd
