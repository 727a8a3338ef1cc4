#include "qd_dev_manger/qd_device_manger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace qd {

namespace {

constexpr std::uint64_t kLockRetryMs = 10;

unsigned __int128 now_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

void erase_path(InstanceList& list, const std::string& path) {
  std::lock_guard lock(list.mutex);
  std::erase_if(list.items,
                [&](const auto& instance) { return instance->dev_info().path == path; });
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
                                                       LightSources sources, Discovery discovery) {
  return std::shared_ptr<QdDeviceManger>(
      new QdDeviceManger(std::move(executor), sources, discovery));
}

std::shared_ptr<QdDeviceManger> QDDEV_MANGER() {
  static std::shared_ptr<QdDeviceManger> manger =
      QdDeviceManger::create(Runtime::current().executor());
  return manger;
}

void QdDeviceManger::get_shared_instance() {
  {
    std::lock_guard lock(manger_lock_);
    if (initialised_) return;
    initialised_ = true;
    event_sender_ = std::make_shared<BroadcastSender<QdMangerEvent>>(kChannelCapacity);
    vender_sender_ = std::make_shared<BroadcastSender<VenderMsg>>(kChannelCapacity);
  }
  set_device_removal(shared_from_this());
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
        executor_,
        [](std::shared_ptr<QdDeviceManger> manger) -> asio::awaitable<void> {
          co_await manger->refresh_loop();
        }(self),
        "device refresh");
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

asio::awaitable<std::unique_lock<std::mutex>> QdDeviceManger::lock_manger() {
  for (;;) {
    std::unique_lock lock(manger_lock_, std::try_to_lock);
    if (lock.owns_lock()) co_return lock;
    log_line("LLLLOOOOCCCCKKKK ____ eeee manager lock is held by another task");
    co_await sleep(kLockRetryMs);
  }
}

asio::awaitable<BroadcastReceiver<QdMangerEvent>> QdDeviceManger::get_watcher() {
  get_shared_instance();
  auto lock = co_await lock_manger();
  if (!event_sender_) co_return BroadcastReceiver<QdMangerEvent>{};  // closed
  co_return event_sender_->subscribe();
}

asio::awaitable<BroadcastReceiver<VenderMsg>> QdDeviceManger::get_vender_watcher() {
  get_shared_instance();
  auto lock = co_await lock_manger();
  if (!vender_sender_) co_return BroadcastReceiver<VenderMsg>{};  // closed
  co_return vender_sender_->subscribe();
}

asio::awaitable<std::shared_ptr<InstanceList>> QdDeviceManger::get_dev_list() {
  get_shared_instance();
  auto lock = co_await lock_manger();
  co_return dev_list_;
}

VenderSender QdDeviceManger::vender_sender() {
  get_shared_instance();
  std::lock_guard lock(manger_lock_);
  return vender_sender_;
}

void QdDeviceManger::close_channels() {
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
    auto lock = co_await lock_manger();
    erase_path(*dev_list_, info.path);
    std::unique_lock queue(vender_bussy_mutex_);
    std::erase_if(vender_bussy_, [&](const VenderBussy& entry) {
      return entry.vender_msg.dev_info.path == info.path;
    });
  }
  stop_screen_by_dev(info);
  stop_music2_by_dev(info);
  send_event(QdMangerEvent{QdMangerEvent::Remove{std::move(info)}});
}

asio::awaitable<void> QdDeviceManger::clean_all_vendor() {
  {
    auto lock = co_await lock_manger();
    {
      std::unique_lock queue(vender_bussy_mutex_);
      vender_bussy_.clear();
    }
    std::lock_guard registry(dev_list_->mutex);
    std::erase_if(dev_list_->items, [](const auto& instance) {
      return instance->dev_info().dev_type == DevType::Vender;
    });
  }
  send_event(QdMangerEvent{QdMangerEvent::RefreshVendor{}});
}

asio::awaitable<void> QdDeviceManger::handle_vender(BroadcastReceiver<VenderMsg> receiver) {
  for (;;) {
    auto received = co_await receiver.recv();
    auto* message = std::get_if<VenderMsg>(&received);
    if (message == nullptr) co_return;  // closed, or fell too far behind
    log_line("VVVEEENNNDDDERRRR  " + debug_string(message->msg));
    if (message->msg == VenderType::start()) {
      QdDeviceInfo info = message->dev_info;
      unsigned __int128 time_ns = now_nanos();
      {
        auto lock = co_await lock_manger();
        std::unique_lock queue(vender_bussy_mutex_);
        vender_bussy_.push_back(VenderBussy{*message, time_ns});
      }
      co_await set_lock_all_dev(true, info);
      spawn(executor_, expire_vender(time_ns, info), "vendor time-out");
    } else if (message->msg == VenderType::stop()) {
      co_await remove_vender_from_queue(message->dev_info);
    }
    log_line("HHHHHHHHHHHHHHHHHH");
  }
}

// A Start whose Stop never comes would leave the product's keyboards locked, and a locked
// session holds back every message of the app. So when the time-out empties the queue it also
// releases the locks of that product.
asio::awaitable<void> QdDeviceManger::expire_vender(unsigned __int128 time_ns, QdDeviceInfo info) {
  auto self = shared_from_this();
  co_await sleep(kVenderTimeoutMs);
  bool emptied = false;
  {
    auto lock = co_await lock_manger();
    std::unique_lock queue(vender_bussy_mutex_);
    auto before = vender_bussy_.size();
    std::erase_if(vender_bussy_,
                  [&](const VenderBussy& entry) { return entry.time_ns == time_ns; });
    emptied = before != vender_bussy_.size() && vender_bussy_.empty();
  }
  if (emptied) co_await set_lock_all_dev(false, info);
}

asio::awaitable<void> QdDeviceManger::remove_vender_from_queue(QdDeviceInfo info) {
  bool empty = false;
  {
    auto lock = co_await lock_manger();
    std::unique_lock queue(vender_bussy_mutex_);
    std::erase_if(vender_bussy_, [&](const VenderBussy& entry) {
      return entry.vender_msg.dev_info.path == info.path;
    });
    empty = vender_bussy_.empty();
  }
  if (empty) co_await set_lock_all_dev(false, info);
}

bool QdDeviceManger::check_vender_bussy() {
  std::lock_guard lock(manger_lock_);
  std::shared_lock queue(vender_bussy_mutex_, std::try_to_lock);
  if (!queue.owns_lock()) return true;  // being written: treat as busy
  return !vender_bussy_.empty();
}

std::size_t QdDeviceManger::vender_bussy_size() {
  std::shared_lock queue(vender_bussy_mutex_);
  return vender_bussy_.size();
}

asio::awaitable<void> QdDeviceManger::set_lock_all_dev(bool lock, QdDeviceInfo info) {
  auto list = co_await get_dev_list();
  std::lock_guard registry(list->mutex);
  for (const auto& instance : list->items) {
    const QdDeviceInfo& dev = instance->dev_info();
    if (dev.pid != info.pid || dev.vid != info.vid) continue;
    std::visit(
        [lock](const auto& role) {
          using Role = std::decay_t<decltype(role)>;
          if constexpr (!std::is_same_v<Role, QdDevInstance::MoxVender>) role.api->set_lock(lock);
        },
        instance->role);
  }
}

}  // namespace qd
