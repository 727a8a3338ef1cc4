#include <gtest/gtest.h>

#include <map>

#include "families/ble_keyboard/ble_vendor.hpp"
#include "families/dual_receiver/dangle_common.hpp"
#include "families/relay_receiver/relayed_keyboard.hpp"
#include "grpc_server/device_list.hpp"
#include "grpc_server/device_rpc.hpp"
#include "manger_fixture.hpp"
#include "qd_dev_manger/device_calls.hpp"
#include "sim_hotplug_monitor.hpp"

namespace qd {
namespace {

using test::MangerFixture;

// The manager with its refresh task, over simulated interfaces plugged by the test; every manager
// event is collected. Its 2 s period passes on the manual clock.
class DiscoveryFixture : public MangerFixture {
 protected:
  QdDeviceManger::Discovery discovery() const override { return QdDeviceManger::Discovery::kOn; }
  bool manual_clock() const override { return true; }

  void SetUp() override {
    MangerFixture::SetUp();
    auto watcher = run(manger_->get_watcher());
    spawn(
        runtime_->executor(),
        [](BroadcastReceiver<QdMangerEvent> watcher,
           DiscoveryFixture* self) -> asio::awaitable<void> {
          for (;;) {
            auto received = co_await watcher.recv();
            auto* event = std::get_if<QdMangerEvent>(&received);
            if (event == nullptr) co_return;
            std::lock_guard lock(self->events_mutex_);
            self->events_.push_back(debug_string(*event));
          }
        }(std::move(watcher), this),
        "event collector");
  }

  // One interface of the table's rows, backed by `model` on USB.
  void plug_usb(std::shared_ptr<sim::UsbModel> model, HidEntry entry) {
    usb_->attach({entry.vid, entry.pid, 1, next_address_++}, entry.path, model);
    hid_->plug(std::move(entry));
  }

  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(events_mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }

  // Lets the refresh period pass and waits for a pass to settle: what it found is registered or
  // being registered, and what it missed is announced. (When a pass was already under way, that
  // one may be the pass waited for.)
  bool period_pass() {
    const auto before = settled_passes();
    advance(std::chrono::milliseconds(QdDeviceManger::kRefreshPeriodMs));
    return eventually([&] { return settled_passes() > before; }, 3000);
  }

  std::map<std::string, std::string> registry_roles() {
    auto list = run(manger_->get_dev_list());
    std::map<std::string, std::string> roles;
    for (const auto& instance : list->snapshot())
      roles[instance->dev_info().path] = instance->role_name();
    return roles;
  }

  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

const HidEntry kWired{0x3e03, 0x3001, 6, 1, 0, "/dev/hidraw-kb"};
const HidEntry kReceiver{0x3e01, 0x1001, 2, 0xffff, 2, "/dev/hidraw-rx"};
const HidEntry kVendorInterface{0x3e03, 0x3001, 1, 0xffff, 1, "/dev/hidraw-vendor"};
const HidEntry kBoot{0x3e01, 0x1f01, 1, 0xff01, -1, "/dev/hidraw-boot"};

TEST_F(DiscoveryFixture, RegistersEachKindOnceAndAnnouncesEveryRemovalTwice) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>(0x01020304);
  auto receiver = std::make_shared<sim::DualReceiver>();
  auto boot = std::make_shared<sim::BootDevice>();
  plug_usb(keyboard, kWired);
  plug_usb(receiver, kReceiver);
  hid_->plug(kVendorInterface);
  plug_usb(boot, kBoot);

  ASSERT_TRUE(eventually([&] { return registry_roles().size() == 3; }, 4000));
  EXPECT_EQ(registry_roles(),
            (std::map<std::string, std::string>{{"/dev/hidraw-kb", "MoxKeyboard"},
                                                {"/dev/hidraw-rx", "MoxDangleCommon"},
                                                {"/dev/hidraw-boot", "MoxBoot"}}));
  // A later pass registers nothing more, given time to.
  ASSERT_TRUE(period_pass());
  pass_time(std::chrono::milliseconds(500));
  EXPECT_EQ(count("Add("), 3U);
  auto list = run(get_grpc_dev(DeviceCalls(manger_)));
  auto wired = std::find_if(list.begin(), list.end(), [](const driver::QdDev& d) {
    return d.dev().path() == "/dev/hidraw-kb";
  });
  ASSERT_NE(wired, list.end());
  EXPECT_EQ(wired->dev().id(), 0x01020304);
  EXPECT_TRUE(wired->dev().is_online());

  hid_->unplug(kWired.path);
  keyboard->unplug();
  ASSERT_TRUE(period_pass());
  ASSERT_TRUE(eventually([&] { return registry_roles().size() == 2; }, 3000));
  const std::string removed_wired = "Remove(QdDeviceInfo { dev_type: Normal, vid: 0x3e03";
  ASSERT_TRUE(settles([&] { return count(removed_wired) >= 2; }));
  EXPECT_EQ(count(removed_wired), 2U);

  hid_->unplug(kReceiver.path);
  hid_->unplug(kBoot.path);
  ASSERT_TRUE(period_pass());
  ASSERT_TRUE(eventually([&] { return registry_roles().empty(); }, 3000));
  // The pass announces removals after it has taken them out of the registry.
  EXPECT_TRUE(eventually([&] { return count("Remove(") >= 6U; }));
}

// The 0xFD answer decides once, at registration, whether a keyboard's traffic goes through the
// older receiver's relay; the keyboard on its own link is asked nothing of the relay again.
TEST_F(DiscoveryFixture, TheRelayProbeChoosesHowAKeyboardIsReached) {
  const HidEntry relay_entry{0x3e01, 0x1004, 2, 0xffff, 2, "/dev/hidraw-relay"};
  auto wired = std::make_shared<sim::WiredKeyboard>(0x01020304);
  auto relay = std::make_shared<sim::RelayReceiver>(0x00a1b2c3);
  plug_usb(wired, kWired);
  plug_usb(relay, relay_entry);
  ASSERT_TRUE(eventually([&] { return registry_roles().size() == 2; }, 4000));

  struct Case {
    const char* path;
    std::shared_ptr<sim::UsbModel> model;
    bool relayed;
    std::uint32_t id;
  };
  const Case cases[] = {
      {"/dev/hidraw-kb", wired, false, 0x01020304},
      {"/dev/hidraw-relay", relay, true, 0x80a1b2c3},
  };
  auto list = run(get_grpc_dev(DeviceCalls(manger_)));
  for (const auto& c : cases) {
    auto found = run(DeviceCalls(manger_).find(c.path));
    ASSERT_TRUE(found) << c.path;
    auto api = std::get<QdDevInstance::MoxKeyboard>(found.value()->role).api;
    EXPECT_EQ(std::dynamic_pointer_cast<RelayedKeyboard>(api) != nullptr, c.relayed) << c.path;
    auto listed = std::find_if(list.begin(), list.end(),
                               [&](const driver::QdDev& d) { return d.dev().path() == c.path; });
    ASSERT_NE(listed, list.end()) << c.path;
    EXPECT_EQ(listed->dev().is24(), c.relayed) << c.path;
    EXPECT_EQ(listed->dev().id(), c.id) << c.path;
    EXPECT_EQ(c.model->sent_with(0xFD).size(), 1U) << c.path;
    EXPECT_EQ(c.model->sent_with(0xFE).empty(), !c.relayed) << c.path;
    EXPECT_EQ(c.model->sent_with(0xFB).empty(), !c.relayed) << c.path;
  }
}

TEST_F(DiscoveryFixture, RegistrationSlowerThanAPassIsStartedOnce) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  keyboard->hold_transfers(true);
  plug_usb(keyboard, kWired);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(period_pass());  // they see it unregistered
  keyboard->hold_transfers(false);
  ASSERT_TRUE(eventually([&] { return registry_roles().size() == 1; }, 3000));
  ASSERT_TRUE(period_pass());
  pass_time(std::chrono::milliseconds(500));
  EXPECT_EQ(registry_roles().size(), 1U);
  EXPECT_EQ(count("Add("), 1U);
}

// Discovery whose periodic pass is an hour away: whatever it finds after its first pass, a hotplug
// event made it look.
class HotplugFixture : public DiscoveryFixture {
 protected:
  std::shared_ptr<HotplugMonitor> hotplug() const override { return hotplug_; }
  std::chrono::milliseconds refresh_period() const override { return std::chrono::hours(1); }

  void SetUp() override {
    DiscoveryFixture::SetUp();
    ASSERT_TRUE(eventually([&] { return settled_passes() == 1; }));
  }

  void raise(HotplugEvent::Action action, const HidEntry& entry) {
    hotplug_->notify({action, entry.path});
  }

  std::shared_ptr<sim::SimHotplugMonitor> hotplug_ = std::make_shared<sim::SimHotplugMonitor>();
};

TEST_F(HotplugFixture, AddAndRemoveEventsEachRunAPass) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  plug_usb(keyboard, kWired);
  raise(HotplugEvent::Action::kAdded, kWired);
  ASSERT_TRUE(eventually([&] { return count("Add(") == 1; }, 5000));
  EXPECT_EQ(registry_roles().size(), 1U);

  hid_->unplug(kWired.path);
  keyboard->unplug();
  raise(HotplugEvent::Action::kRemoved, kWired);
  ASSERT_TRUE(eventually([&] { return registry_roles().empty(); }, 5000));
  EXPECT_TRUE(eventually([&] { return count("Remove(") >= 1; }));
}

TEST_F(HotplugFixture, ABurstOfEventsCostsAtMostOnePassAfterTheOneInProgress) {
  plug_usb(std::make_shared<sim::WiredKeyboard>(), kWired);
  plug_usb(std::make_shared<sim::DualReceiver>(), kReceiver);
  const auto settled = settled_passes();
  const auto scans = hid_->enumerations();
  // A held scan keeps the woken pass from finishing while the rest of the burst arrives: a
  // receiver's interfaces appear one by one, each with its own event.
  hid_->hold_enumerations(true);
  raise(HotplugEvent::Action::kAdded, kWired);
  const bool scanning = eventually([&] { return hid_->enumerations() > scans; });
  for (int i = 0; i < 100; ++i) raise(HotplugEvent::Action::kAdded, i % 2 ? kWired : kReceiver);
  hid_->hold_enumerations(false);
  ASSERT_TRUE(scanning);
  ASSERT_TRUE(eventually([&] { return registry_roles().size() == 2; }, 5000));
  // The burst came before the woken pass could end: discovery settles once after it, and then
  // waits for its period with no pass owed.
  ASSERT_TRUE(eventually([&] { return settled_passes() > settled; }));
  EXPECT_GE(hid_->enumerations(), 2U);
  EXPECT_LE(hid_->enumerations(), 3U);
  EXPECT_EQ(settled_passes(), settled + 1);
  EXPECT_EQ(count("Add("), 2U);
}

TEST_F(HotplugFixture, AClosedManagerStopsListening) {
  manger_->close_channels();
  plug_usb(std::make_shared<sim::WiredKeyboard>(), kWired);
  // An event heard during a pass costs one more pass before discovery settles (as in the burst
  // above). So the event comes while the periodic pass is held in its scan: discovery settling
  // after that pass alone shows that nobody heard it.
  hid_->hold_enumerations(true);
  advance(refresh_period());
  const bool scanning = eventually([&] { return hid_->enumerations() == 2; });
  raise(HotplugEvent::Action::kAdded, kWired);
  hid_->hold_enumerations(false);
  ASSERT_TRUE(scanning);
  ASSERT_TRUE(eventually([&] { return settled_passes() == 2; }));
  EXPECT_EQ(hid_->enumerations(), 2U);
}

TEST_F(HotplugFixture, ANodeTheUserMayNotOpenIsReportedOncePerPlugWithTheFix) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  // One more pass, and its registration attempt to the end: a settled pass has handed the path to
  // its registration, which keeps it in progress until the attempt is over.
  auto pass = [&](HotplugEvent::Action action) {
    const auto settled = settled_passes();
    raise(action, kWired);
    ASSERT_TRUE(
        eventually([&] { return settled_passes() > settled && registrations_in_progress() == 0; }));
  };
  testing::internal::CaptureStdout();
  plug_usb(keyboard, kWired);
  usb_->deny_open(keyboard, true);
  for (int i = 0; i < 3; ++i) pass(HotplugEvent::Action::kAdded);
  hid_->unplug(kWired.path);
  pass(HotplugEvent::Action::kRemoved);
  hid_->plug(kWired);
  for (int i = 0; i < 2; ++i) pass(HotplugEvent::Action::kAdded);
  usb_->deny_open(keyboard, false);  // the rules are in place now
  pass(HotplugEvent::Action::kAdded);
  ASSERT_TRUE(eventually([&] { return count("Add(") == 1; }));
  std::string out = testing::internal::GetCapturedStdout();

  const std::string line =
      "no permission to open /dev/bus/usb/001/002 (device 3e03:3001 at /dev/hidraw-kb): install "
      "qd-driver's udev rules (/usr/lib/udev/rules.d/70-qd-driver.rules, in its package), then "
      "replug the device or run `sudo udevadm trigger`\n";
  std::size_t reported = 0;
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++reported;
  EXPECT_EQ(reported, 2U) << out;
  EXPECT_EQ(out.find("open normal err"), std::string::npos) << out;
}

TEST(DangleStatusChange, OnlyWhatTheListShowsCounts) {
  Status24 online{false, 80, true, true};
  DangleCommonStatus base{online, online, 1, 2};
  auto with = [&](auto change) {
    DangleCommonStatus s = base;
    change(s);
    return std::optional<DangleCommonStatus>(s);
  };
  struct Case {
    const char* what;
    std::optional<DangleCommonStatus> other;
    bool differs;
  };
  const Case cases[] = {
      {"same", base, false},
      {"ready flag only", with([](auto& s) { s.keyboard_status->is_ready_read = true; }), false},
      {"write flag only", with([](auto& s) { s.mouse_status->is_write_finish = false; }), false},
      {"battery", with([](auto& s) { s.keyboard_status->battery = 79; }), true},
      {"online", with([](auto& s) { s.mouse_status->is_online = false; }), true},
      {"side gone", with([](auto& s) { s.mouse_status.reset(); }), true},
      {"identifier", with([](auto& s) { s.keyboard_id = 3; }), true},
      {"identifier gone", with([](auto& s) { s.mouse_id.reset(); }), true},
      {"empty result", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(status_differs(base, c.other), c.differs) << c.what;
  EXPECT_FALSE(status_differs(std::nullopt, std::nullopt));
}

// The RPC layer over hand-registered instances; the busy window passes on the manual clock.
class DeviceRpcFixture : public MangerFixture {
 protected:
  bool manual_clock() const override { return true; }
};

TEST_F(DeviceRpcFixture, LookupSkipsTheVendorInterfaceAndNamesWhatIsMissing) {
  auto info = usb_info(0x3e02, 0x2001);
  auto session = usb_session(std::make_shared<sim::WiredKeyboard>(), info);
  driver::ReadMsg request;
  request.set_device_path(info.path);
  EXPECT_EQ(run(read_msg_by_dev_path(DeviceCalls(manger_), request, false)).err(),
            "cant find path ");

  register_instance(std::make_shared<QdDevInstance>(
      QdDevInstance{QdDevInstance::MoxVender{std::make_shared<BleVendor>(session)}}));
  auto only_vendor = run(read_msg_by_dev_path(DeviceCalls(manger_), request, false));
  EXPECT_EQ(only_vendor.err(), "cant find path 2 ");
  EXPECT_TRUE(only_vendor.msg().empty());

  auto keyboard = std::make_shared<QdDevInstance>(
      QdDevInstance{QdDevInstance::MoxKeyboard{std::make_shared<MoxKeyboard>(session)}});
  register_instance(keyboard);
  auto found = run(DeviceCalls(manger_).find(info.path));
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), keyboard);
}

// Only the frame's worth of a long message reaches the device, so that is all the busy window
// keeps: a megabyte message held twice for 2 s is what took the service far past its budget.
TEST_F(DeviceRpcFixture, ALongMessageKeepsOnlyItsFrameInTheBusyWindow) {
  auto model = std::make_shared<sim::WiredKeyboard>();
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-long", model);
  auto& session = std::get<QdDevInstance::MoxKeyboard>(keyboard->role).api->get_dev();
  std::string message(1 << 20, '\x5a');
  message[0] = 0x09;
  driver::SendMsg request;
  request.set_device_path("/dev/hidraw-long");
  request.set_msg(message);
  request.set_check_sum_type(2);
  EXPECT_EQ(run(send_msg_by_dev_path(DeviceCalls(manger_), request, false)).err(), "");

  auto registry = session.reading_or_sending();
  auto entries = registry->entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].first, Bytes(message.begin(), message.begin() + kFrameSize));
  auto sent = model->sent_with(0x09);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], Bytes(message.begin(), message.begin() + 64));
  advance(std::chrono::milliseconds(2300));
  EXPECT_TRUE(settles([&] { return !check_is_msg_sending_or_reading(*registry); }));
}

TEST_F(DeviceRpcFixture, ReceiverTargetsAndLightSlots) {
  auto model = std::make_shared<sim::DualReceiver>();
  auto info = usb_info(0x3e01, 0x1001, DevType::Normal, true);
  auto receiver = std::make_shared<MoxDangleCommon>(usb_session(model, info));
  register_instance(
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxDangleCommon{receiver}}));

  // Listed without statuses until the first poll, then with both sides.
  auto listed = [&] { return run(get_grpc_dev(DeviceCalls(manger_))).at(0).dangle_common_dev(); };
  EXPECT_FALSE(listed().has_keyboard());
  EXPECT_FALSE(listed().has_mouse());
  EXPECT_EQ(listed().keyboard_id(), 0U);
  ASSERT_TRUE(run(receiver->get_dangle_common_status()));
  EXPECT_EQ(listed().keyboard().dangle_dev_case(), driver::DangleStatus::kStatus);
  EXPECT_EQ(listed().keyboard().status().battery(), 80U);
  EXPECT_EQ(listed().mouse().status().battery(), 60U);
  EXPECT_NE(listed().mouse_id(), 0U);

  for (auto [dangle_dev_type, code] : {std::pair{0, 0x0A}, {1, 0x0A}, {2, 0x05}, {7, 0x0A}}) {
    driver::SendMsg request;
    request.set_device_path(info.path);
    request.set_msg(std::string("\x09\x01", 2));
    request.set_dangle_dev_type(dangle_dev_type);
    EXPECT_EQ(run(send_msg_by_dev_path(DeviceCalls(manger_), request, false)).err(), "");
    EXPECT_EQ(model->selected_code(), code) << "dangle_dev_type " << dangle_dev_type;
  }
  // The busy window outlasts the send: 2 s from its start.
  EXPECT_TRUE(check_is_msg_sending_or_reading(*receiver->get_dev().reading_or_sending()));

  receiver->set_light_type({LightType::screen(0), std::nullopt});
  driver::SetLight light;
  light.set_device_path(info.path);
  light.set_light_type(5);
  light.set_dangle_dev_type(2);
  run(set_light_type_by_dev_path(DeviceCalls(manger_), light));
  EXPECT_EQ(receiver->get_light_type(),
            (DangleLightTypes{LightType::screen(0), LightType::music2()}));
  EXPECT_EQ(music_devices(), 1U);

  advance(std::chrono::milliseconds(2300));
  EXPECT_TRUE(settles(
      [&] { return !check_is_msg_sending_or_reading(*receiver->get_dev().reading_or_sending()); }));
}

}  // namespace
}  // namespace qd
