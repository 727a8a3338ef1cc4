#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "families/wired_keyboard/mox_keyboard.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "session_fixture.hpp"
#include "synthetic_audio.hpp"
#include "synthetic_screen.hpp"

namespace qd {

// What only tests read of a manager: state that the service's callers never need.
struct QdDeviceMangerProbe {
  static std::size_t music_devices(const QdDeviceManger& m) { return m.music_dev_list_->size(); }
  static std::size_t screen_devices(const QdDeviceManger& m) { return m.screen_dev_list_->size(); }
  static std::size_t open_vendor_operations(QdDeviceManger& m) {
    std::lock_guard lock(m.manger_lock_);
    return m.vender_bussy_.size();
  }
  static std::size_t registrations_in_progress(QdDeviceManger& m) {
    std::lock_guard lock(m.registering_mutex_);
    return m.registering_.size();
  }
  static std::uint64_t settled_passes(const QdDeviceManger& m) {
    return m.settled_passes_.load(std::memory_order_acquire);
  }
};

}  // namespace qd

namespace qd::test {

inline sim::Bytes zeros(sim::Bytes head) {
  head.resize(64, 0);
  return head;
}

class MangerFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    auto screen = std::make_unique<sim::SyntheticScreen>();
    displays_ = screen.get();
    screen->add_display(1920, 1080, [](unsigned, unsigned) {
      return std::array<std::uint8_t, 3>{0x10, 0x20, 0x30};
    });
    screen->add_display(1280, 720, [](unsigned, unsigned) {
      return std::array<std::uint8_t, 3>{0x40, 0x50, 0x60};
    });
    screen_ = std::make_unique<ScrapScreen>(std::move(screen));
    auto audio = std::make_unique<sim::SyntheticAudio>();
    audio_ = audio.get();
    sound_ = std::make_unique<InputSound>(std::move(audio));
    Platform platform;
    platform.devices = libraries_;
    platform.hotplug = hotplug();
    platform.lights.screen = [screen = screen_.get()]() -> ScrapScreen& { return *screen; };
    platform.lights.sound = [sound = sound_.get()]() -> InputSound& { return *sound; };
    manger_ = QdDeviceManger::create(runtime_->executor(), std::move(platform), discovery(),
                                     refresh_period());
  }

  // Sessions opened by the tests belong to the manager, as discovery's do.
  std::weak_ptr<DeviceRemoval> session_removal() override { return manger_; }
  void TearDown() override {
    // Tasks still in flight use the samplers: stop them first. The samplers then wake the
    // parked loops onto the stopped runtime, which discards them when it goes.
    manger_->close_channels();
    manger_.reset();
    stop_runtime();
    // A sampler's start or stop may still be running on the blocking pool (a test that saw the
    // sampler stopped may end while the stop releases the capture): it ends before the samplers
    // go. What was queued behind it is dropped, as the runtime's own end would drop it.
    runtime_->blocking_pool().stop();
    runtime_->blocking_pool().join();
    sound_.reset();
    screen_.reset();
    SessionFixture::TearDown();
  }

  // Tests that register instances by hand keep the refresh pass from cleaning them out.
  virtual QdDeviceManger::Discovery discovery() const { return QdDeviceManger::Discovery::kOff; }
  virtual std::shared_ptr<HotplugMonitor> hotplug() const { return nullptr; }
  virtual std::chrono::milliseconds refresh_period() const {
    return std::chrono::milliseconds(QdDeviceManger::kRefreshPeriodMs);
  }

  void register_instance(std::shared_ptr<QdDevInstance> instance) {
    run(manger_->get_dev_list())->add(std::move(instance));
  }

  // A wired keyboard registered as if discovery had found it.
  std::shared_ptr<QdDevInstance> register_keyboard(
      std::uint16_t pid, const std::string& path,
      std::shared_ptr<sim::WiredKeyboard> model = nullptr) {
    auto info = usb_info(0x3e03, pid);
    info.path = path;
    if (!model) model = std::make_shared<sim::WiredKeyboard>();
    auto session = usb_session(model, info);
    auto instance = std::make_shared<QdDevInstance>(
        QdDevInstance{QdDevInstance::MoxKeyboard{std::make_shared<MoxKeyboard>(session)}});
    run(manger_->get_dev_list())->add(instance);
    return instance;
  }

  static bool locked(const QdDevInstance& instance) {
    return std::get<QdDevInstance::MoxKeyboard>(instance.role).api->get_is_lock();
  }

  void vendor_event(const std::shared_ptr<QdDevInstance>& from, VenderType type) {
    manger_->vender_sender()->send(VenderMsg{from->dev_info(), type, nullptr});
  }

  // Waits until `done` holds, up to `limit_ms` of real time (two seconds unless told); the
  // manual clock moves meanwhile.
  template <class Done>
  bool eventually(Done done, int limit_ms = 2000) {
    if (clock_) {
      return clock_->step_until(runtime_->executor(), done, std::chrono::milliseconds(limit_ms));
    }
    for (int waited = 0; waited < limit_ms; waited += 10) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Waits until `done` holds without moving the clock: for what the clock's last move woke.
  template <class Done>
  bool settles(Done done) {
    for (int waited = 0; waited < 2000; ++waited) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  std::size_t registry_size() { return run(manger_->get_dev_list())->size(); }
  std::size_t open_vendor_operations() {
    return QdDeviceMangerProbe::open_vendor_operations(*manger_);
  }
  std::uint64_t settled_passes() { return QdDeviceMangerProbe::settled_passes(*manger_); }
  std::size_t registrations_in_progress() {
    return QdDeviceMangerProbe::registrations_in_progress(*manger_);
  }
  std::size_t music_devices() { return QdDeviceMangerProbe::music_devices(*manger_); }
  std::size_t screen_devices() { return QdDeviceMangerProbe::screen_devices(*manger_); }

  // Paints the first display (the one screen mode 0 samples) in one colour.
  void paint(std::array<std::uint8_t, 3> colour) { displays_->fill(0, colour); }
  // The colours of the screen-mode frames a keyboard received, in order.
  static std::vector<std::array<std::uint8_t, 3>> screen_colours(const sim::WiredKeyboard& model) {
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (const auto& frame : model.sent_with(0x0E))
      colours.push_back({frame[1], frame[2], frame[3]});
    return colours;
  }
  static bool received(const sim::WiredKeyboard& model, std::array<std::uint8_t, 3> colour) {
    auto colours = screen_colours(model);
    return std::find(colours.begin(), colours.end(), colour) != colours.end();
  }

  sim::SyntheticScreen* displays_ = nullptr;  // screen_'s
  std::unique_ptr<ScrapScreen> screen_;
  sim::SyntheticAudio* audio_ = nullptr;
  std::unique_ptr<InputSound> sound_;
  std::shared_ptr<QdDeviceManger> manger_;
};

}  // namespace qd::test
