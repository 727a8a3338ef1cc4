#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "families/dual_receiver/dangle_common.hpp"
#include "manger_fixture.hpp"

namespace qd {
namespace {

using test::MangerFixture;
using test::zeros;

TEST_F(MangerFixture, ConcurrentFirstUseCreatesChannelsAndTasksOnce) {
  auto a = asio::co_spawn(runtime_->executor(), manger_->get_watcher(), asio::use_future);
  auto b = asio::co_spawn(runtime_->executor(), manger_->get_dev_list(), asio::use_future);
  auto watcher = a.get();
  b.get();
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-a");
  vendor_event(keyboard, VenderType::start());
  ASSERT_TRUE(eventually([&] { return open_vendor_operations() == 1; }));
  // A later event, seen once it locked its product: a second vendor task would have handled the
  // first one again by then.
  auto other = register_keyboard(0x3002, "/dev/hidraw-b");
  vendor_event(other, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*other); }));
  EXPECT_EQ(open_vendor_operations(), 2U);  // one vendor task, not two
}

TEST_F(MangerFixture, CleanDevAnnouncesRemovalEvenForUnknownPaths) {
  auto early = run(manger_->get_watcher());
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-k");
  QdDeviceInfo unknown = keyboard->dev_info();
  unknown.path = "/dev/hidraw-unknown";
  run(manger_->clean_dev(unknown));
  EXPECT_EQ(registry_size(), 1U);
  auto late = run(manger_->get_watcher());  // subscribed after that event
  run(manger_->clean_dev(keyboard->dev_info()));
  EXPECT_EQ(registry_size(), 0U);

  auto first = run(early.recv());
  ASSERT_TRUE(std::holds_alternative<QdMangerEvent>(first));
  auto& removed = std::get<QdMangerEvent::Remove>(std::get<QdMangerEvent>(first).kind);
  EXPECT_EQ(removed.info.path, "/dev/hidraw-unknown");
  auto seen_late = run(late.recv());
  EXPECT_EQ(std::get<QdMangerEvent::Remove>(std::get<QdMangerEvent>(seen_late).kind).info.path,
            "/dev/hidraw-k");
  EXPECT_EQ(debug_string(std::get<QdMangerEvent>(seen_late)).rfind("Remove(QdDeviceInfo {", 0), 0U);
}

TEST_F(MangerFixture, CleanAllVendorDropsVendorStateAndAnnouncesIt) {
  auto watcher = run(manger_->get_watcher());
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-k");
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
    list->add(std::make_shared<QdDevInstance>(
        QdDevInstance{QdDevInstance::MoxKeyboard{std::make_shared<MoxKeyboard>(session)}}));
  }
  model->unplug();
  EXPECT_FALSE(run(session->send_feature({0x87}, 0)));
  EXPECT_EQ(registry_size(), 0U);
  auto removed = run(watcher.recv());
  EXPECT_TRUE(std::holds_alternative<QdMangerEvent::Remove>(std::get<QdMangerEvent>(removed).kind));
  auto refreshed = run(watcher.recv());
  EXPECT_EQ(debug_string(std::get<QdMangerEvent>(refreshed)), "RefreshVendor");
}

TEST_F(MangerFixture, AProductIsLockedExactlyWhileItHasAnOpenVendorOperation) {
  auto a = register_keyboard(0x3001, "/dev/hidraw-a");
  auto a_other = register_keyboard(0x3001, "/dev/hidraw-a2");  // same product, other interface
  auto b = register_keyboard(0x3002, "/dev/hidraw-b");

  vendor_event(a, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*a) && locked(*a_other); }));
  EXPECT_TRUE(manger_->check_vender_bussy());
  EXPECT_FALSE(locked(*b));

  vendor_event(a, VenderType::light_switch());  // changes nothing
  vendor_event(a, VenderType::start());
  ASSERT_TRUE(eventually([&] { return open_vendor_operations() == 2; }));
  vendor_event(b, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*b); }));
  vendor_event(a, VenderType::stop());  // both of A's entries go; B's stays
  ASSERT_TRUE(eventually([&] { return open_vendor_operations() == 1; }));
  ASSERT_TRUE(eventually([&] { return !locked(*a) && !locked(*a_other); }));
  EXPECT_TRUE(locked(*b));
  EXPECT_TRUE(manger_->check_vender_bussy());

  vendor_event(b, VenderType::stop());
  ASSERT_TRUE(eventually([&] { return !manger_->check_vender_bussy() && !locked(*b); }));
}

// Every way an operation ends releases what its Start took, whoever else has one open.
TEST_F(MangerFixture, CleanUpReleasesTheLocksOfTheOperationsItDrops) {
  struct Case {
    const char* name;
    std::function<void(QdDeviceManger&, const QdDevInstance& a)> end;
  };
  const std::vector<Case> cases{
      {"the device is removed",
       [&](QdDeviceManger& m, const QdDevInstance& a) { run(m.clean_dev(a.dev_info())); }},
      {"another device's transfer failed",
       [&](QdDeviceManger& m, const QdDevInstance&) { run(m.clean_all_vendor()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = register_keyboard(0x3001, "/dev/hidraw-a");
    auto a_other = register_keyboard(0x3001, "/dev/hidraw-a2");  // same product, stays
    vendor_event(a, VenderType::start());
    ASSERT_TRUE(eventually([&] { return locked(*a_other); }));
    c.end(*manger_, *a);
    EXPECT_FALSE(locked(*a_other));
    EXPECT_FALSE(manger_->check_vender_bussy());
    run(manger_->clean_dev(a->dev_info()));
    run(manger_->clean_dev(a_other->dev_info()));
  }
}

// The manager whose 5 s vendor time-out passes on the manual clock.
class MangerClockFixture : public MangerFixture {
 protected:
  bool manual_clock() const override { return true; }
};

TEST_F(MangerClockFixture, TimeOutReleasesEveryProductWithoutAStop) {
  auto a = register_keyboard(0x3001, "/dev/hidraw-a");
  auto b = register_keyboard(0x3002, "/dev/hidraw-b");
  vendor_event(a, VenderType::start());
  vendor_event(b, VenderType::start());
  ASSERT_TRUE(eventually([&] { return locked(*a) && locked(*b); }));
  advance(std::chrono::milliseconds(4500));
  EXPECT_TRUE(manger_->check_vender_bussy());
  advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(eventually([&] { return !manger_->check_vender_bussy(); }));
  EXPECT_TRUE(settles([&] { return !locked(*a) && !locked(*b); }));
}

TEST_F(MangerFixture, KeyboardInScreenModeGetsThePaintedColourUntilAVendorOperation) {
  auto model = std::make_shared<sim::WiredKeyboard>();
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-s", model);
  run(manger_->get_watcher());  // brings the manager and its loops up
  run(manger_->check_light_type(keyboard, LightType::screen(0)));
  ASSERT_TRUE(eventually([&] { return !model->sent_with(0x0E).empty(); }));
  EXPECT_EQ(model->sent_with(0x0E).back(),
            zeros({0x0E, 0x10, 0x20, 0x30, 0, 0, 0, static_cast<std::uint8_t>(0xFF - 0x6E)}));

  vendor_event(keyboard, VenderType::start());
  ASSERT_TRUE(eventually([&] { return manger_->check_vender_bussy(); }));
  // A colour painted during the operation is sampled, several times over, but not sent until the
  // operation ends.
  const std::array<std::uint8_t, 3> painted{0x70, 0x71, 0x72};
  paint(painted);
  auto samples = screen_->get_watcher();
  int sampled = 0;
  ASSERT_TRUE(eventually([&] {
    if (samples.has_changed() &&
        samples.borrow_and_update() == Bytes(painted.begin(), painted.end()))
      ++sampled;
    return sampled >= 3;
  }));
  EXPECT_FALSE(received(*model, painted));
  vendor_event(keyboard, VenderType::stop());
  ASSERT_TRUE(eventually([&] { return received(*model, painted); }));

  run(manger_->check_light_type(keyboard, LightType::other()));  // the last one leaves
  EXPECT_FALSE(screen_->running());
}

// A keyboard that stops answering in screen mode holds one send; the samples that come meanwhile
// replace each other instead of queueing on the blocking pool ahead of everybody else. Each sample
// gets a colour of its own, so the order of what each keyboard received tells the story.
TEST_F(MangerFixture, SilentKeyboardHoldsOneLightingSendAndOthersKeepTheirPace) {
  auto silent_model = std::make_shared<sim::WiredKeyboard>();
  auto healthy_model = std::make_shared<sim::WiredKeyboard>();
  auto silent = register_keyboard(0x3001, "/dev/hidraw-silent", silent_model);
  auto healthy = register_keyboard(0x3002, "/dev/hidraw-healthy", healthy_model);
  run(manger_->get_watcher());
  run(manger_->check_light_type(silent, LightType::screen(0)));
  run(manger_->check_light_type(healthy, LightType::screen(0)));
  ASSERT_TRUE(eventually([&] { return !silent_model->sent_with(0x0E).empty(); }));

  silent_model->hold_transfers(true);
  // More samples than the blocking pool has threads: sends queued one per sample would fill it,
  // had they been, and the healthy keyboard would stop getting new colours.
  constexpr std::uint8_t kSamples = 24;
  auto colour = [](std::uint8_t k) { return std::array<std::uint8_t, 3>{k, 0x80, 0x81}; };
  for (std::uint8_t k = 1; k <= kSamples; ++k) {
    paint(colour(k));
    ASSERT_TRUE(eventually([&] { return received(*healthy_model, colour(k)); })) << int(k);
  }

  silent_model->hold_transfers(false);
  // The send that was held, then the newest sample: none of those in between.
  ASSERT_TRUE(eventually([&] { return received(*silent_model, colour(kSamples)); }));
  std::size_t in_between = 0;
  for (std::uint8_t k = 2; k < kSamples - 1; ++k) in_between += received(*silent_model, colour(k));
  EXPECT_EQ(in_between, 0U);
  run(manger_->check_light_type(silent, LightType::other()));
  run(manger_->check_light_type(healthy, LightType::other()));
}

// A capture start waiting on the desktop (its screen-sharing dialog left open) holds only the
// screen sampler: the removal of its device is announced at once, and the capture that start
// opens is stopped once it is through, since nobody is left in screen mode.
TEST_F(MangerFixture, ARemovalDoesNotWaitForAPendingCaptureStart) {
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-a");
  auto watcher = run(manger_->get_watcher());
  displays_->hold_opens(true);
  auto start =
      asio::co_spawn(runtime_->executor(),
                     manger_->check_light_type(keyboard, LightType::screen(0)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return displays_->waiting_opens() == 1; }));
  auto removal = asio::co_spawn(runtime_->executor(), manger_->clean_dev(keyboard->dev_info()),
                                asio::use_future);
  const auto removed = removal.wait_for(std::chrono::seconds(2));
  displays_->hold_opens(false);  // the user answers the dialog
  EXPECT_EQ(removed, std::future_status::ready);
  auto event = run(watcher.recv());
  auto* announced = std::get_if<QdMangerEvent>(&event);
  ASSERT_NE(announced, nullptr);
  EXPECT_TRUE(std::holds_alternative<QdMangerEvent::Remove>(announced->kind));
  start.wait();
  EXPECT_TRUE(eventually([&] { return !screen_->running(); }));
}

TEST_F(MangerFixture, ScreenModeSharesOneCaptureAndMusicModeFeedsLevels) {
  auto a_model = std::make_shared<sim::WiredKeyboard>();
  auto b_model = std::make_shared<sim::WiredKeyboard>();
  auto a = register_keyboard(0x3001, "/dev/hidraw-a", a_model);
  auto b = register_keyboard(0x3002, "/dev/hidraw-b", b_model);
  run(manger_->get_watcher());
  run(manger_->check_light_type(a, LightType::screen(0)));
  run(manger_->check_light_type(b, LightType::screen(1)));  // moves the capture for both
  ASSERT_TRUE(eventually([&] {
    return !a_model->sent_with(0x0E).empty() && a_model->sent_with(0x0E).back()[1] == 0x40;
  }));

  run(manger_->check_light_type(a, LightType::music2()));
  EXPECT_TRUE(screen_->running());                        // b is still in screen mode
  audio_->deliver(std::vector<float>(2 * 2048, 0.025F));  // stereo: frames of 0.025, level 2
  // Levels of silence may go out first; the fed signal's follow.
  ASSERT_TRUE(eventually([&] {
    auto frames = a_model->sent_with(0x0D);
    return !frames.empty() && frames.back()[8] == 2 && frames.back()[39] == 2;
  }));
  run(manger_->check_light_type(a, LightType::music1()));  // stays in the music list
  EXPECT_TRUE(sound_->running());
  run(manger_->stop_music2_by_dev(b->dev_info()));  // not in the list: stops nothing
  EXPECT_TRUE(sound_->running());
  run(manger_->stop_music2_by_dev(a->dev_info()));
  EXPECT_FALSE(sound_->running());
}

TEST_F(MangerFixture, ReceiverTargetFollowsItsSidesAndMusicWins) {
  auto model = std::make_shared<sim::DualReceiver>();
  auto session = usb_session(model, usb_info(0x3e01, 0x1001, DevType::Normal, true));
  auto receiver = std::make_shared<MoxDangleCommon>(session);
  auto instance =
      std::make_shared<QdDevInstance>(QdDevInstance{QdDevInstance::MoxDangleCommon{receiver}});
  run(manger_->get_watcher());

  receiver->set_light_type({LightType::music2(), LightType::screen(0)});
  run(manger_->check_light_type(instance, LightType::other()));
  EXPECT_EQ(music_devices(), 1U);
  EXPECT_TRUE(screen_devices() == 0);
  run(manger_->stop_music2_by_dev(instance->dev_info()));

  struct Case {
    DangleLightTypes sides;
    std::uint8_t code;
  };
  const Case cases[] = {
      {{LightType::screen(0), std::nullopt}, 0x0A},
      {{std::nullopt, LightType::screen(0)}, 0x05},
      {{LightType::screen(0), LightType::screen(0)}, 0x0D},
  };
  for (const auto& c : cases) {
    receiver->set_light_type(c.sides);
    run(manger_->check_light_type(instance, LightType::other()));
    model->clear_log();
    // Frames of the previous case may still be in flight: wait for this case's target.
    EXPECT_TRUE(eventually([&] {
      auto selects = model->sent_with(0xF6);
      return !selects.empty() && selects.back()[1] == c.code && !model->sent_with(0x0E).empty();
    })) << int(c.code);
  }
}

TEST_F(MangerFixture, FailedLightReadIsOtherAndFailedSendRemovesTheDevice) {
  auto model = std::make_shared<sim::WiredKeyboard>();
  auto keyboard = register_keyboard(0x3001, "/dev/hidraw-f", model);
  auto watcher = run(manger_->get_watcher());
  auto api = std::get<QdDevInstance::MoxKeyboard>(keyboard->role).api;
  run(manger_->check_light_type(keyboard, LightType::screen(0)));
  model->fail_transfers(true);
  EXPECT_EQ(run(QdDeviceManger::handle_light(*api)), LightType::other());
  ASSERT_TRUE(eventually([&] { return registry_size() == 0; }));
  // The removal takes it out of screen mode, and the last one out stops the capture.
  EXPECT_TRUE(eventually([&] { return screen_devices() == 0 && !screen_->running(); }));
}

}  // namespace
}  // namespace qd
