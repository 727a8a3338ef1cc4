#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "firmware.hpp"
#include "qd_hid_device/qd_device.hpp"
#include "runtime/runtime.hpp"
#include "sim_hid_library.hpp"
#include "test_support.hpp"

namespace qd::test {

// Records the removal calls a failing session makes.
class RecordingRemoval : public DeviceRemoval {
 public:
  asio::awaitable<void> clean_dev(const QdDevice& session) override {
    std::lock_guard lock(mutex);
    calls.push_back("clean_dev " + session.dev_info().path);
    co_return;
  }
  asio::awaitable<void> clean_all_vendor() override {
    std::lock_guard lock(mutex);
    calls.push_back("clean_all_vendor");
    co_return;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// A running runtime with simulated USB and HID libraries.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (manual_clock()) clock_.emplace();
    runtime_ = std::make_unique<Runtime>();
    runner_ = std::thread([this] { runtime_->run(); });
    auto usb = std::make_shared<sim::SimUsbLibrary>();
    usb_ = usb.get();
    libraries_.usb = std::move(usb);
    auto hid = std::make_unique<sim::SimHidLibrary>();
    hid_ = hid.get();
    libraries_.hid = std::make_shared<HidApi>(std::move(hid));
    removal_ = std::make_shared<RecordingRemoval>();
  }

  void TearDown() override {
    stop_runtime();
    runtime_.reset();
    clock_.reset();
  }

  // Fixtures whose tests wait out seconds of the service's timers move its clock by hand: it
  // stands still except while a test waits for the runtime (run(), its own waits) or advances it.
  virtual bool manual_clock() const { return false; }

  // With the manual clock: moves it by `by` and returns when the timers that became due fired.
  void advance(Clock::duration by) { ManualClock::advance(runtime_->executor(), by); }
  // With the manual clock: lets `span` of clock time pass in steps.
  void pass_time(Clock::duration span) { clock_->pass(runtime_->executor(), span); }

  // Stops running tasks; their pending work stays queued until the runtime is destroyed.
  void stop_runtime() {
    if (!runner_.joinable()) return;
    runtime_->stop();
    runner_.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = asio::co_spawn(runtime_->executor(), std::move(task), asio::use_future);
    if (clock_) return clock_->wait_for(runtime_->executor(), std::move(result));
    return result.get();
  }

  // Who the sessions this fixture opens report a failed transfer to.
  virtual std::weak_ptr<DeviceRemoval> session_removal() { return removal_; }

  asio::awaitable<Result<std::shared_ptr<QdDevice>>> open_session(QdDeviceInfo info) {
    return QdDevice::create(std::move(info), libraries_, session_removal());
  }

  // A USB device of the model at the next bus address, and its session.
  std::shared_ptr<QdDevice> usb_session(std::shared_ptr<sim::UsbModel> model, QdDeviceInfo info) {
    usb_->attach({info.vid, info.pid, 1, next_address_++}, info.hid_raw_path, std::move(model));
    auto session = run(open_session(info));
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().message);
    return session.ok() ? session.value() : nullptr;
  }

  static QdDeviceInfo usb_info(std::uint16_t vid, std::uint16_t pid, DevType type = DevType::Normal,
                               std::optional<bool> dangle_common = std::nullopt) {
    QdDeviceInfo info;
    info.dev_type = type;
    info.vid = vid;
    info.pid = pid;
    info.path = info.hid_raw_path =
        "/dev/hidraw-" + std::to_string(vid) + "-" + std::to_string(pid);
    info.dangle_common = dangle_common;
    return info;
  }

  std::optional<ManualClock> clock_;
  std::unique_ptr<Runtime> runtime_;
  std::thread runner_;
  DeviceLibraries libraries_;
  sim::SimUsbLibrary* usb_ = nullptr;
  sim::SimHidLibrary* hid_ = nullptr;
  std::shared_ptr<RecordingRemoval> removal_;
  std::uint8_t next_address_ = 2;
};

}  // namespace qd::test
