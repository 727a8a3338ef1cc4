#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "qd_dev_api/qd_dev_instance.hpp"
#include "qd_dev_manger/qd_manger_event.hpp"
#include "qd_hid_device/qd_device.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"

namespace qd {

namespace asio = boost::asio;

class BleHid;
class RelayedKeyboard;

// A list of shared device instances. Thread-safety: any thread; each call holds the list's lock
// for its own duration only.
class InstanceList {
 public:
  using Items = std::vector<std::shared_ptr<QdDevInstance>>;

  void add(std::shared_ptr<QdDevInstance> instance) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(instance));
  }
  // The instances now, in list order.
  Items snapshot() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Runs `change` on the items under the lock, for steps that must look at the list and change
  // it (or the instances) as one: retiring what is removed, adding what is missing.
  template <class Change>
  auto modify(Change&& change) {
    std::lock_guard lock(mutex_);
    return change(items_);
  }

 private:
  mutable std::mutex mutex_;
  Items items_;
};

// One vendor operation in progress; `time_ns` (ns since the epoch when queued) identifies it for
// its time-out.
struct VenderBussy {
  VenderMsg vender_msg;
  unsigned __int128 time_ns = 0;
};

// The registry of device instances, the manager-event and vendor-message channels,
// the queue of vendor operations in progress and the two host-lighting lists.
// Thread-safety: any thread. Locks are taken in this order and at most one of each level: the
// manager lock, then one instance list's lock, then a session's own locks. The lighting,
// registering and denied-node locks are leaves taken alone. None is held across a suspension,
// device I/O, a timer or a sampler's start or stop.
class QdDeviceManger : public DeviceRemoval, public std::enable_shared_from_this<QdDeviceManger> {
 public:
  static constexpr std::size_t kChannelCapacity = 32;
  static constexpr std::uint64_t kVenderTimeoutMs = 5000;
  static constexpr std::uint64_t kRefreshPeriodMs = 2000;
  static constexpr std::uint64_t kBleStatusDelayMs = 100;

  // Whether the manager runs its refresh task; tests that register instances by hand turn it off
  // so the pass does not clean out devices it cannot see.
  enum class Discovery { kOn, kOff };

  // A manager whose tasks run on `executor` and reach the devices and samplers through
  // `platform`. With discovery on, a pass runs every `refresh_period` and at once when the
  // platform's hotplug monitor (if any) reports a HID node added or removed.
  static std::shared_ptr<QdDeviceManger> create(
      asio::any_io_executor executor, Platform platform, Discovery discovery = Discovery::kOn,
      std::chrono::milliseconds refresh_period = std::chrono::milliseconds(kRefreshPeriodMs));

  // Completes initialisation on first use: creates both channels and starts its tasks.
  void get_shared_instance();

  asio::awaitable<BroadcastReceiver<QdMangerEvent>> get_watcher();
  asio::awaitable<BroadcastReceiver<VenderMsg>> get_vender_watcher();
  asio::awaitable<std::shared_ptr<InstanceList>> get_dev_list();

  asio::awaitable<void> clean_dev(const QdDevice& session) override;
  asio::awaitable<void> clean_dev(QdDeviceInfo info);
  asio::awaitable<void> clean_all_vendor() override;

  // Discovery: one pass comparing the attached supported devices with the registry, and the
  // registration task of one new device.
  asio::awaitable<void> refresh_dev_list();
  asio::awaitable<void> register_device(QdDeviceInfo info, VenderSender vendor);

  // Each family's registration of an opened session (device_families.cpp asks them in order);
  // each is defined in its family's folder.
  asio::awaitable<std::shared_ptr<QdDevInstance>> register_boot_device(
      std::shared_ptr<QdDevice> session, VenderSender vendor);
  asio::awaitable<std::shared_ptr<QdDevInstance>> register_ble_keyboard(
      std::shared_ptr<QdDevice> session, VenderSender vendor);
  asio::awaitable<std::shared_ptr<QdDevInstance>> register_dual_receiver(
      std::shared_ptr<QdDevice> session, VenderSender vendor);
  asio::awaitable<std::shared_ptr<QdDevInstance>> register_keyboard(
      std::shared_ptr<QdDevice> session, VenderSender vendor);
  // Runs a discovery pass as soon as none is running: a burst of events costs at most one pass
  // after the one in progress. Any thread.
  void wake_discovery(const HotplugEvent& event);

  // Wireless status: each starts the polling task of one device and returns at once.
  void handle_24_status(std::shared_ptr<RelayedKeyboard> keyboard);
  void handle_dangle_common_24_status(std::shared_ptr<QdDangleCommon> receiver,
                                      std::shared_ptr<QdDevInstance> instance);
  void check_ble_status(std::shared_ptr<BleHid> ble_hid, std::shared_ptr<QdDevInstance> instance);
  asio::awaitable<void> check_dangle_common_light_type(std::shared_ptr<QdDangleCommon> receiver,
                                                       std::shared_ptr<QdDevInstance> instance);

  // Vendor operations.
  asio::awaitable<void> handle_vender(BroadcastReceiver<VenderMsg> receiver);
  bool check_vender_bussy();
  asio::awaitable<void> remove_vender_from_queue(QdDeviceInfo info);
  // Locks the keyboard-like instances of every product with an open vendor operation and
  // unlocks all others.
  void apply_vendor_locks();

  // Lighting modes.
  static asio::awaitable<LightType> handle_light(QdDevApi& dev);
  asio::awaitable<void> check_light_type(std::shared_ptr<QdDevInstance> instance, LightType light);
  // Takes the device out of the mode's list; the last one out stops the sampler.
  asio::awaitable<void> stop_screen_by_dev(const QdDeviceInfo& info);
  asio::awaitable<void> stop_music2_by_dev(const QdDeviceInfo& info);
  asio::awaitable<void> handle_screen();
  asio::awaitable<void> handle_music();

  // A clone of the vendor-message sender, for transports that raise vendor events.
  VenderSender vender_sender();
  // Announces an event; dropped when nobody listens.
  void send_event(QdMangerEvent event);

  // Closes both channels, which ends the vendor task and every watcher, and stops the hotplug
  // events. The service's manager lives as long as the process; a discarded one (tests) must
  // close them, or its parked vendor task keeps it alive.
  void close_channels();

 private:
  // Tests read the lighting lists, the vendor queue and the settled passes through it.
  friend struct QdDeviceMangerProbe;

  QdDeviceManger(asio::any_io_executor executor, Platform platform, Discovery discovery,
                 std::chrono::milliseconds refresh_period);
  ScrapScreen& screen();
  InputSound& sound();
  asio::awaitable<void> music_add(std::shared_ptr<QdDevInstance> instance);
  asio::awaitable<void> screen_add(std::shared_ptr<QdDevInstance> instance, std::uint64_t display);
  enum class Mode { kScreen, kMusic };
  // Takes the device out of the mode's list; true when that left the list empty.
  bool leave_mode(Mode mode, const QdDeviceInfo& info);
  asio::awaitable<void> stop_by_dev(Mode mode, const QdDeviceInfo& info);
  // Starts or stops the mode's sampler to match its list as it is when this caller's turn comes:
  // a start only while the list holds a device, a stop only once it is empty. Turns are taken
  // in arrival order and the sampler call runs on the blocking pool, so a start and a stop that
  // race end in the state of the list, and no I/O thread waits for the X or sound server.
  enum class SamplerChange { kStart, kStop };
  asio::awaitable<void> switch_sampler(Mode mode, SamplerChange change);
  void send_sample(Mode mode, const std::shared_ptr<QdDevInstance>& instance, Bytes value);
  asio::awaitable<void> send_one_sample(Mode mode, std::shared_ptr<QdDevInstance> instance,
                                        Bytes value);
  void start();
  class RegistrationGuard;
  asio::awaitable<void> refresh_loop();
  enum class Registered { kAnnounced, kUnheard, kSessionRetired };
  // Says once per node that the user may not open it and how to fix that; the passes that fail
  // the same way afterwards stay quiet. A node is reported again once its device was unplugged.
  void report_denied(const QdDeviceInfo& info, const Error& error);
  void forget_denied(const std::vector<std::string>& attached_paths);
  // Appends to the registry and announces it. kUnheard: nobody received the Add.
  // kSessionRetired: the device was removed while it registered; nothing is added.
  Registered add_to_registry(std::shared_ptr<QdDevInstance> instance);
  void send_change(const QdDeviceInfo& info);
  // Waits while a client's message exchange runs on the session; false once the session is
  // retired.
  asio::awaitable<bool> busy_wait(QdDevice& session);
  asio::awaitable<void> expire_vender(unsigned __int128 time_ns);

  asio::any_io_executor executor_;
  const Platform platform_;
  Discovery discovery_;
  std::chrono::milliseconds refresh_period_;
  // The refresh loop and its wake-ups share this strand, so passes never overlap and a wake-up
  // that comes during a pass is seen when it ends.
  asio::strand<asio::any_io_executor> discovery_strand_;
  Timer refresh_timer_;
  bool wake_pending_ = false;
  // Passes after which discovery had caught up (no hotplug event came during the pass) and went
  // back to waiting for its period: how a test knows what discovery has seen without guessing how
  // long a pass takes.
  std::atomic<std::uint64_t> settled_passes_{0};
  // The manager lock: held for short sections only, never across a suspension.
  std::mutex manger_lock_;
  bool initialised_ = false;  // under manger_lock_
  std::shared_ptr<InstanceList> dev_list_ = std::make_shared<InstanceList>();
  std::vector<VenderBussy> vender_bussy_;                         // under manger_lock_
  std::shared_ptr<BroadcastSender<QdMangerEvent>> event_sender_;  // under manger_lock_
  VenderSender vender_sender_;                                    // under manger_lock_
  // The display of the latest device put in screen mode, which the shared capture shows.
  std::atomic<std::uint64_t> screen_display_{0};
  // One turn at a time per sampler (screen, music) for starting and stopping it.
  AsyncMutex screen_switch_;
  AsyncMutex music_switch_;
  std::shared_ptr<InstanceList> music_dev_list_ = std::make_shared<InstanceList>();
  std::shared_ptr<InstanceList> screen_dev_list_ = std::make_shared<InstanceList>();
  // Lighting sends in flight, by device path and mode, each with the newest sample waiting
  // behind it.
  using LightingKey = std::pair<std::string, Mode>;
  std::mutex lighting_mutex_;
  std::map<LightingKey, std::optional<Bytes>> lighting_slots_;
  // Paths whose registration task runs.
  std::mutex registering_mutex_;
  std::set<std::string> registering_;
  // Nodes reported as not permitted, with the path of the device they belong to.
  std::mutex denied_mutex_;
  std::map<std::string, std::string> denied_nodes_;
};

}  // namespace qd
