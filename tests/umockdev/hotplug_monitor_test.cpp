// The real udev hotplug monitor against uevents of a umockdev testbed: it reports hidraw nodes
// added and removed, and nothing of other subsystems. Run under umockdev-wrapper.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/udev_hotplug_monitor.hpp"

namespace qd {
namespace {

constexpr const char* kHidraw = "/sys/devices/virtual/misc/uhid/0005:3E02:2001.0001/hidraw/hidraw5";

class UdevHotplug : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
      GTEST_SKIP() << "needs umockdev-wrapper";
    }
    testbed_ = umockdev_testbed_new();
    monitor_ = std::make_shared<UdevHotplugMonitor>();
    Status started = monitor_->start(io_.get_executor(), [this](const HotplugEvent& event) {
      std::lock_guard lock(mutex_);
      seen_.push_back(describe(event));
    });
    ASSERT_TRUE(started) << started.error().message;
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (!runner_.joinable()) return;
    monitor_->stop();
    work_.reset();
    runner_.join();
    monitor_.reset();
    g_object_unref(testbed_);
  }

  void add(const char* record) {
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record, &error))
        << (error ? error->message : "");
  }

  // The events seen once `count` arrived (or after five seconds).
  std::vector<std::string> seen(std::size_t count) {
    for (int waited = 0; waited < 5000; waited += 10) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.size() >= count) return seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return seen_;
  }

  UMockdevTestbed* testbed_ = nullptr;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<UdevHotplugMonitor> monitor_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(UdevHotplug, ReportsHidrawNodesComingAndGoingAndNothingElse) {
  add("P: /devices/pci0000:00/usb1/1-4\n"
      "N: bus/usb/001/004\n"
      "E: DEVNAME=/dev/bus/usb/001/004\n"
      "E: DEVTYPE=usb_device\n"
      "E: SUBSYSTEM=usb\n"
      "A: idVendor=3e03\n"
      "A: idProduct=3001\n");
  add("P: /devices/virtual/misc/uhid/0005:3E02:2001.0001/hidraw/hidraw5\n"
      "N: hidraw5\n"
      "E: DEVNAME=/dev/hidraw5\n"
      "E: SUBSYSTEM=hidraw\n"
      "L: device=../..\n"
      "\n"
      "P: /devices/virtual/misc/uhid/0005:3E02:2001.0001\n"
      "E: SUBSYSTEM=hid\n"
      "E: HID_ID=0005:00003E02:00002001\n");
  // umockdev raises the add events itself (the USB device's is filtered out); a removal it
  // leaves to the test, as udev would send it.
  umockdev_testbed_uevent(testbed_, kHidraw, "change");
  umockdev_testbed_uevent(testbed_, kHidraw, "remove");
  umockdev_testbed_remove_device(testbed_, kHidraw);
  EXPECT_EQ(seen(2), (std::vector<std::string>{"add /dev/hidraw5", "remove /dev/hidraw5"}));
}

}  // namespace
}  // namespace qd
