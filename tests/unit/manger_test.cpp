/*
 * Drives QdDeviceManger on the fixture's runtime, with simulated wired keyboards pushed straight
 * into its device list. It covers concurrent first use, removal events from clean_dev and
 * clean_all_vendor, and removal after a failed transfer. It also covers the vendor queue, which
 * locks every interface of a product until the queue empties. Watchers from get_watcher receive
 * only events sent after they subscribed. Vendor work runs apart from the test thread, so results
 * are polled with eventually instead of expected at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qd_dev_api/mox_keyboard.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "session_fixture.hpp"

namespace qd {
namespace {

using test::SessionFixture;

class MangerFixture : public SessionFixture {
 protected:
  // The manager is created after the base set-up, on its runtime's executor.
  void SetUp() override {
    SessionFixture::SetUp();
    manger_ = QdDeviceManger::create(runtime_->executor());
  }
  void TearDown() override {
    // The manager is released before the base tear-down, while that runtime still exists.
    manger_.reset();
    SessionFixture::TearDown();
  }

  // A wired keyboard registered as if discovery had found it.
  std::shared_ptr<QdDevInstance> register_keyboard(std::uint16_t pid, const std::string& path) {
    auto info = usb_info(0x3e03, pid);
    info.path = path;
    auto model = std::make_shared<sim::WiredKeyboard>();
    auto session = usb_session(model, info);
    auto instance = std::make_shared<QdDevInstance>(
        QdDevInstance{QdDevInstance::MoxKeyboard{std::make_shared<MoxKeyboard>(session)}});
    // The list's mutex is held while pushing, as the manager's own work reads the same list.
    auto list = run(manger_->get_dev_list());
    std::lock_guard lock(list->mutex);
    list->items.push_back(instance);
    return instance;
  }

  static bool locked(const QdDevInstance& instance) {
    return std::get<QdDevInstance::MoxKeyboard>(instance.role).api->get_is_lock();
  }

  void vendor_event(const std::shared_ptr<QdDevInstance>& from, VenderType type) {
    // The event carries the device's info and the given type, with no payload.
    manger_->vender_sender()->send(VenderMsg{from->dev_info(), type, nullptr});
  }

  // Waits until `done` holds, up to two seconds.
  template <class Done>
  bool eventually(Done done) {
    // 200 tries 10 ms apart make the two seconds, with one last check after the final sleep.
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::size_t registry_size() {
    auto list = run(manger_->get_dev_list());
    std::lock_guard lock(list->mutex);
    return list->items.size();
  }

  std::shared_ptr<QdDeviceManger> manger_;
};

TEST_F(MangerFixture, ConcurrentFirstUseCreatesChannelsAndTasksOnce) {
  // Two coroutines make the manager's first calls concurrently; afterwards only one vendor task
  // must exist.
  auto a = asio::co_spawn(runtime_->executor(), manger_->get_watcher(), asio::use_future);
  auto b = asio::co_spawn(runtime_->executor(), manger_->get_dev_list(), asio::use_future);
  auto watcher = a.get();
  b.get();
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-a");
  vendor_event(keyboard, VenderType::start());
  ASSERT_TRUE(eventually([&] { return manger_->vender_bussy_size() == 1; }));
  // A second vendor task, had one been started, would have these 50 ms to add its entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(manger_->vender_bussy_size(), 1U);  // one vendor task, not two
}

TEST_F(MangerFixture, CleanDevAnnouncesRemovalEvenForUnknownPaths) {
  auto early = run(manger_->get_watcher());
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-k");
  // A copy of the keyboard's record with a path the registry does not hold.
  QdDeviceInfo unknown = keyboard->dev_info();
  unknown.path = "/dev/hidraw-unknown";
  // The removal is announced to the early watcher even though nothing is removed.
  run(manger_->clean_dev(unknown));
  EXPECT_EQ(registry_size(), 1U);
  auto late = run(manger_->get_watcher());  // subscribed after that event
  run(manger_->clean_dev(keyboard->dev_info()));
  EXPECT_EQ(registry_size(), 0U);

  auto first = run(early.recv());
  ASSERT_TRUE(std::holds_alternative<QdMangerEvent>(first));
  auto& removed = std::get<QdMangerEvent::Remove>(std::get<QdMangerEvent>(first).kind);
  EXPECT_EQ(removed.info.path, "/dev/hidraw-unknown");
  // The late watcher's first event is the second removal, not the unknown one.
  auto seen_late = run(late.recv());
  EXPECT_EQ(std::get<QdMangerEvent::Remove>(std::get<QdMangerEvent>(seen_late).kind).info.path,
            "/dev/hidraw-k");
  EXPECT_EQ(debug_string(std::get<QdMangerEvent>(seen_late)).rfind("Remove(QdDeviceInfo {", 0), 0U);
}

TEST_F(MangerFixture, CleanAllVendorDropsVendorStateAndAnnouncesIt) {
  auto watcher = run(manger_->get_watcher());
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-k");
  // RefreshVendor is announced even though the only device, a wired keyboard, stays.
  run(manger_->clean_all_vendor());
  EXPECT_EQ(registry_size(), 1U);  // not a vendor interface
  auto event = run(watcher.recv());
  EXPECT_EQ(debug_string(std::get<QdMangerEvent>(event)), "RefreshVendor");
}

TEST_F(MangerFixture, TransferFailureRemovesTheDeviceThroughTheManager) {
  auto watcher = run(manger_->get_watcher());
  auto info = usb_info(0x3e03, 0x3002);
  auto model = std::make_shared<sim::WiredKeyboard>();
  auto session = usb_session(model, info);
  {
    auto list = run(manger_->get_dev_list());
    std::lock_guard lock(list->mutex);
    list->items.push_back(std::make_shared<QdDevInstance>(
        QdDevInstance{QdDevInstance::MoxKeyboard{std::make_shared<MoxKeyboard>(session)}}));
  }
  // After unplugging, the failed send is what removes the device: the registry empties and the
  // watcher gets Remove and then RefreshVendor.
  model->unplug();
  EXPECT_FALSE(run(session->send_feature({0x87}, 0)));
  EXPECT_EQ(registry_size(), 0U);
  auto removed = run(watcher.recv());
  EXPECT_TRUE(std::holds_alternative<QdMangerEvent::Remove>(std::get<QdMangerEvent>(removed).kind));
  auto refreshed = run(watcher.recv());
  EXPECT_EQ(debug_string(std::get<QdMangerEvent>(refreshed)), "RefreshVendor");
}

TEST_F(MangerFixture, VendorOperationsLockTheProductUntilTheQueueEmpties) {
  auto a = register_keyboard(0x3001, "/dev/hidraw-a");
  // a and a_other share product 0x3001, so one Start locks both; b is 0x3002 and stays unlocked.
  auto a_other = register_keyboard(0x3001, "/dev/hidraw-a2");  // same product, other interface
  auto b = register_keyboard(0x3002, "/dev/hidraw-b");

  vendor_event(a, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*a) && locked(*a_other); }));
  EXPECT_TRUE(manger_->check_vender_bussy());
  EXPECT_FALSE(locked(*b));

  vendor_event(a, VenderType::light_switch());  // changes nothing
  // a's second Start makes two entries, b's Start a third, and a's Stop removes both of a's,
  // leaving one.
  vendor_event(a, VenderType::start());
  ASSERT_TRUE(eventually([&] { return manger_->vender_bussy_size() == 2; }));
  vendor_event(b, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*b); }));
  vendor_event(a, VenderType::stop());  // both of A's entries go; B's stays
  ASSERT_TRUE(eventually([&] { return manger_->vender_bussy_size() == 1; }));
  EXPECT_TRUE(locked(*a));  // the queue is not empty: no lock is released
  EXPECT_TRUE(manger_->check_vender_bussy());

  vendor_event(b, VenderType::stop());
  ASSERT_TRUE(eventually([&] { return !manger_->check_vender_bussy(); }));
  ASSERT_TRUE(eventually([&] { return !locked(*b); }));
  EXPECT_TRUE(locked(*a));  // released only for the product whose Stop emptied the queue
}

// Start locks a; 4.5 s later the queue is still busy, and within the next two seconds the entry
// expires, emptying the queue and releasing a's lock.
TEST_F(MangerFixture, TimeOutThatEmptiesTheQueueReleasesTheLocks) {
  auto a = register_keyboard(0x3001, "/dev/hidraw-a");
  vendor_event(a, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*a); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_TRUE(manger_->check_vender_bussy());
  ASSERT_TRUE(eventually([&] { return !manger_->check_vender_bussy(); }));
  ASSERT_TRUE(eventually([&] { return !locked(*a); }));
}

}  // namespace
}  // namespace qd
