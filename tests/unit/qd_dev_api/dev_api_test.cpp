/*
 * Drives each device family against simulated hardware and checks the exact reports the host
 * writes. Each test opens a session through the fixture, calls the lighting, query or raw-message
 * methods, and then filters the model's log for host-to-device reports. Expected bytes come from
 * the local helpers rather than from the code under test. A session whose `reading_or_sending`
 * registry marks an exchange in flight drops lighting frames but still reports success.
 */
#include <gtest/gtest.h>

#include "families/ble_keyboard/ble_hid.hpp"
#include "families/ble_keyboard/ble_vendor.hpp"
#include "families/boot_device/mox_boot.hpp"
#include "families/dual_receiver/dangle_common.hpp"
#include "families/relay_receiver/relayed_keyboard.hpp"
#include "families/wired_keyboard/mox_keyboard.hpp"
#include "qd_dev_api/qd_dev_instance.hpp"
#include "session_fixture.hpp"

namespace qd {
namespace {

using sim::Bytes;
using test::SessionFixture;

// Pads `head` with zeros to `size`, 64 by default, which is the report length the models log.
Bytes report(Bytes head, std::size_t size = 64) {
  head.resize(size, 0);
  return head;
}

// The 32 values run 0..6 and repeat, so each one fits in a nibble and neighbouring values differ,
// making misplaced nibbles visible.
Bytes sampler_levels() {
  Bytes levels(32);
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<std::uint8_t>(i % 7);
  return levels;
}

// The bytes of the packed music form for `levels`, built independently of the code under test.
Bytes expected_packed(const Bytes& levels, std::size_t pairs) {
  Bytes out{0x0D};
  for (std::size_t i = 1; i <= pairs; ++i) {
    // Pair i holds level 2i-1 in the high nibble and level 2i-2 in the low one: with the sampler
    // levels, pair 1 is (1<<4)|0 = 0x10 and pair 2 is (3<<4)|2 = 0x32.
    out.push_back(static_cast<std::uint8_t>((levels[2 * i - 1] << 4) | levels[2 * i - 2]));
  }
  return report(out);
}

// `from_reply` reads byte 1 of a 0x87 reply: 0x14, 0x15 and 0x16 select a mode, and any other
// value or a one-byte reply gives `other()`.
TEST(LightTypeTest, RepliesMapToModes) {
  struct Case {
    Bytes reply;
    LightType expected;
  };
  const Case cases[] = {
      {{0x87, 0x14}, LightType::music1()}, {{0x87, 0x15}, LightType::screen(0)},
      {{0x87, 0x16}, LightType::music2()}, {{0x87, 0x13}, LightType::other()},
      {{0x87, 0x17}, LightType::other()},  {{0x87}, LightType::other()},  // too short: Other
  };
  for (const auto& c : cases) EXPECT_EQ(LightType::from_reply(c.reply), c.expected);
  // The screen index takes part in equality, so `screen(0)` and `screen(1)` differ.
  EXPECT_FALSE(LightType::screen(0) == LightType::screen(1));
  EXPECT_EQ(debug_string(LightType::screen(1)), "Screen(1)");
}

class DevApiFixture : public SessionFixture {
 protected:
  std::shared_ptr<MoxKeyboard> keyboard_on(std::shared_ptr<sim::UsbModel> model,
                                           std::uint16_t pid) {
    return std::make_shared<MoxKeyboard>(usb_session(std::move(model), usb_info(0x3e03, pid)));
  }
  std::shared_ptr<QdDevice> ble_session(std::shared_ptr<sim::BleKeyboard> keyboard) {
    // The counter gives each BLE session its own hidraw path, so several keyboards can be attached
    // in one test.
    std::string path = "/dev/hidraw-ble" + std::to_string(next_address_++);
    hid_->attach_ble(path, keyboard);
    QdDeviceInfo info;
    info.vid = 0x3e02;
    info.pid = 0x2001;
    info.interface_number = -1;
    info.path = info.hid_raw_path = path;
    info.ble = true;
    auto session = run(open_session(info));
    EXPECT_TRUE(session);
    return session.value();
  }
  // Keeps only host-to-device entries, in log order, so `back()` is the most recent write.
  static std::vector<Bytes> host_writes(const sim::BleKeyboard& keyboard) {
    std::vector<Bytes> writes;
    for (const auto& entry : keyboard.log()) {
      if (entry.direction == sim::LoggedReport::Direction::kHostToDevice)
        writes.push_back(entry.bytes);
    }
    return writes;
  }
};

TEST_F(DevApiFixture, WiredKeyboardScreenAndMusicReports) {
  auto model = std::make_shared<sim::WiredKeyboard>();
  auto keyboard = keyboard_on(model, 0x3001);
  ASSERT_TRUE(run(keyboard->set_screen({0x12, 0x34, 0x56})));
  // Byte 7 is 0xFF minus the sum of bytes 0..6: 0xFF - (0x0E+0x12+0x34+0x56) = 0x55.
  EXPECT_EQ(model->sent_with(0x0E).at(0), report({0x0E, 0x12, 0x34, 0x56, 0, 0, 0, 0x55}));

  Bytes levels = sampler_levels();
  ASSERT_TRUE(run(keyboard->set_music(levels)));
  // Here byte 7 covers only the 8-byte header, 0xFF - 0x0D = 0xF2, and the 32 raw levels follow
  // unpacked.
  Bytes long_form{0x0D, 0, 0, 0, 0, 0, 0, 0xF2};
  long_form.insert(long_form.end(), levels.begin(), levels.end());
  EXPECT_EQ(model->sent_with(0x0D).at(0), report(long_form));
  EXPECT_TRUE(model->sent_with(0xFE).empty());  // no pack-length announcement on a wired link
}

TEST_F(DevApiFixture, RelayKeyboardGetsPackedMusicAfterLengthAnnouncement) {
  auto model = std::make_shared<sim::RelayReceiver>();
  auto keyboard = std::make_shared<RelayedKeyboard>(
      std::make_shared<RelayLink>(usb_session(model, usb_info(0x3e03, 0x3002))));
  struct Case {
    const char* name;
    Bytes levels;
    Bytes expected;
  };
  // 70 levels cycling 0..4 exceed the 61-level bound, so packing stops at 29 pairs.
  Bytes many(70);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i % 5);
  const Case cases[] = {
      {"32 sampler levels: pairs 0..29, the last two not sent", sampler_levels(),
       expected_packed(sampler_levels(), 15)},
      {"all zero", Bytes(32, 0), report({0x0D})},
      {"fewer than 4 levels", Bytes{5, 5, 5}, report({0x0D})},
      {"more than 61 levels: 29 pairs fit", many, expected_packed(many, 29)},
  };
  for (const auto& c : cases) {
    // Clearing the log between cases lets `sent_with` see only this case's reports.
    model->clear_log();
    ASSERT_TRUE(run(keyboard->set_music(c.levels))) << c.name;
    auto fe = model->sent_with(0xFE);
    ASSERT_EQ(fe.size(), 1U) << c.name;
    // Exactly one 0xFE announcement precedes each frame; its byte 1 is 12 for music and, as
    // checked below, 8 for a screen frame.
    EXPECT_EQ(fe[0][1], 12) << c.name;
    EXPECT_EQ(model->sent_with(0x0D).at(0), c.expected) << c.name;
  }
  model->clear_log();
  ASSERT_TRUE(run(keyboard->set_screen({1, 2, 3})));
  EXPECT_EQ(model->sent_with(0xFE).at(0)[1], 8);
}

TEST_F(DevApiFixture, LightingFramesAreDroppedWhileAnExchangeIsInFlight) {
  auto model = std::make_shared<sim::WiredKeyboard>();
  auto keyboard = keyboard_on(model, 0x3001);
  // Marks an exchange with command 0x87 as in flight; both lighting calls below still succeed, yet
  // the model logs nothing.
  set_is_reading_or_sending(*keyboard->get_dev().reading_or_sending(), {0x87}, 1);
  EXPECT_TRUE(run(keyboard->set_screen({1, 2, 3})));
  EXPECT_TRUE(run(keyboard->set_music(Bytes(32, 1))));
  EXPECT_TRUE(model->log().empty());
}

TEST_F(DevApiFixture, LightQueryAndIdentifierOfAWiredKeyboard) {
  // The model reports identifier 0x01020304 and light byte 0x16, so the light reply maps to
  // `music2()`.
  auto model = std::make_shared<sim::WiredKeyboard>(0x01020304, 0x16);
  auto keyboard = keyboard_on(model, 0x3001);
  auto reply = run(keyboard->get_light());
  ASSERT_TRUE(reply);
  // Query checksum: 0xFF - 0x87 = 0x78.
  EXPECT_EQ(model->sent_with(0x87).at(0), report({0x87, 0, 0, 0, 0, 0, 0, 0x78}));
  EXPECT_EQ(keyboard->check_light_type(reply.value()), LightType::music2());
  EXPECT_EQ(run(keyboard->get_id()).value(), 0x01020304U);
  QdDevInstance instance{QdDevInstance::MoxKeyboard{keyboard}};
  // The debug form starts with the role name, followed by the device info's own debug text.
  EXPECT_EQ(debug_string(instance).rfind("MoxKeyboard(QdDeviceInfo { dev_type: Normal", 0), 0U);
  EXPECT_EQ(instance.dev_info().pid, 0x3001);
}

// On the dual receiver, each lighting frame costs three writes: an 0xF6 target select, the 0xFE
// length announcement, then the frame itself. Side 0 selects 0x0A, side 2 selects 0x0D and side 1
// selects 0x05.
TEST_F(DevApiFixture, ReceiverSelectsTheTargetBeforeLightingFrames) {
  auto model = std::make_shared<sim::DualReceiver>();
  auto session = usb_session(model, usb_info(0x3e01, 0x1001, DevType::Normal, true));
  auto receiver = std::make_shared<MoxDangleCommon>(session);
  // A new receiver starts with no light type stored for either side.
  EXPECT_EQ(receiver->get_light_type(), DangleLightTypes{});

  ASSERT_TRUE(run(receiver->set_screen({9, 8, 7}, 0)));
  ASSERT_TRUE(run(receiver->set_music(sampler_levels(), 2)));
  std::vector<Bytes> commands;
  for (const auto& entry : model->log()) {
    if (entry.direction == sim::LoggedReport::Direction::kHostToDevice)
      commands.push_back(entry.bytes);
  }
  ASSERT_EQ(commands.size(), 6U);
  EXPECT_EQ(commands[0], report({0xF6, 0x0A}));
  EXPECT_EQ(commands[1], report({0xFE, 8}));
  // Screen checksum: 0xFF - (0x0E+9+8+7) = 0xFF - 0x26 = 0xD9.
  EXPECT_EQ(commands[2], report({0x0E, 9, 8, 7, 0, 0, 0, 0xD9}));
  EXPECT_EQ(commands[3], report({0xF6, 0x0D}));  // both sides, before the announcement
  EXPECT_EQ(commands[4], report({0xFE, 12}));
  EXPECT_EQ(commands[5], expected_packed(sampler_levels(), 15));

  model->clear_log();
  auto light = run(receiver->get_light(1));
  ASSERT_TRUE(light) << light.error().message;
  EXPECT_EQ(model->sent_with(0xF6).at(0)[1], 0x05);
  EXPECT_EQ(model->sent_with(0x87).at(0), report({0x87, 0, 0, 0, 0, 0, 0, 0x78}));

  // Light types are stored per side and read back exactly as set.
  receiver->set_light_type({LightType::screen(1), std::nullopt});
  EXPECT_EQ(receiver->get_light_type(), (DangleLightTypes{LightType::screen(1), std::nullopt}));

  model->clear_log();
  // A busy mark for an unrelated command (0x01) also drops the receiver's frame.
  set_is_reading_or_sending(*session->reading_or_sending(), {0x01}, 1);
  EXPECT_TRUE(run(receiver->set_screen({1, 1, 1}, 0)));
  EXPECT_TRUE(model->log().empty());
}

// On BLE, `send_msg` frames the payload with 0x55 at byte 1 and the command from byte 2 on.
// `read_msg` returns the frame's 64 bytes from byte 2 onward. The identifier is fetched once and
// then cached.
TEST_F(DevApiFixture, BleKeyboardFramesRepliesAndSleep) {
  auto model = std::make_shared<sim::BleKeyboard>(1);
  auto session = ble_session(model);
  auto keyboard = std::make_shared<BleHid>(session);
  EXPECT_EQ(keyboard->light_type(), LightType::other());

  ASSERT_TRUE(run(keyboard->send_msg({0x81, 0x00}, 0)));
  EXPECT_EQ(host_writes(*model).back()[1], 0x55);
  EXPECT_EQ(host_writes(*model).back()[2], 0x81);
  auto echoed = run(keyboard->read_msg());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed.value().size(), 64U);  // bytes 2..65 of the frame
  EXPECT_EQ(echoed.value()[0], 0x81);

  EXPECT_EQ(run(keyboard->get_id()).value(), 1U);
  std::size_t writes = host_writes(*model).size();
  EXPECT_EQ(run(keyboard->get_id()).value(), 1U);
  EXPECT_EQ(host_writes(*model).size(), writes);  // cached

  // A BLE screen frame carries the header 0x56 0x0C, then the command and the colours, and no
  // checksum.
  ASSERT_TRUE(run(keyboard->set_screen({0xAA, 0xBB, 0xCC})));
  Bytes screen = host_writes(*model).back();
  EXPECT_EQ(Bytes(screen.begin(), screen.begin() + 7),
            (Bytes{0x06, 0x56, 0x0C, 0x0E, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(screen[7], 0);  // no checksum

  Bytes levels = sampler_levels();
  ASSERT_TRUE(run(keyboard->set_music(levels)));
  Bytes music = host_writes(*model).back();
  EXPECT_EQ(Bytes(music.begin() + 1, music.begin() + 4), (Bytes{0x56, 0x0C, 0x0D}));
  // Byte 1+i carries pair i (levels 2i-2 and 2i-1). For i=3 that is levels[5]<<4 | levels[4] =
  // 0x54, and with 32 levels pair 16 is not sent, so byte 17 stays zero.
  for (std::size_t i = 3; i < 16; ++i) {
    EXPECT_EQ(music[1 + i], (levels[2 * i - 1] << 4) | levels[2 * i - 2]) << i;
  }
  EXPECT_EQ(music[1 + 16], 0);
  ASSERT_TRUE(run(keyboard->set_music(Bytes(7, 3))));
  EXPECT_EQ(host_writes(*model).back()[4], 0);  // fewer than 8 levels: nothing packed

  // A sleeping keyboard fails the light query with a message. The failed query leaves no busy mark
  // behind, and the status call still answers.
  model->set_asleep(true);
  model->set_battery(100);
  model->set_link_value(0x0201);
  auto sleeping = run(keyboard->get_light());
  ASSERT_FALSE(sleeping);
  EXPECT_EQ(sleeping.error().message, "ble is sleeping !");
  EXPECT_FALSE(check_is_msg_sending_or_reading(*session->reading_or_sending()));
  auto status = run(keyboard->check_ble_status());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status.value().is_online);
  EXPECT_EQ(status.value().battery, 100);
  // The link value is returned as set: 0x0201 = 513.
  EXPECT_EQ(status.value().link_value, 513);
  // The status call also writes the battery level into the session's BLE info.
  EXPECT_EQ(session->ble_info()->battery, 100);
}

TEST_F(DevApiFixture, BootAndVendorRoles) {
  auto boot_model = std::make_shared<sim::BootDevice>();
  auto boot = std::make_shared<MoxBoot>(
      usb_session(boot_model, usb_info(0x3e01, 0x1f01, DevType::MoxBoot)));
  // A boot-loader device is reached through the raw reports only; this one echoes them.
  ASSERT_TRUE(run(boot->pure_send_feature({0x01, 0x02, 0x03}, 0)));
  auto echoed = run(boot->pure_get_feature());
  ASSERT_TRUE(echoed) << echoed.error().message;
  // The boot model echoes the report, so bytes 1 and 2 come back at the same positions they were
  // sent in.
  EXPECT_EQ(echoed.value().at(1), 0x02);
  EXPECT_EQ(echoed.value().at(2), 0x03);

  auto model = std::make_shared<sim::BleKeyboard>();
  auto vendor = std::make_shared<BleVendor>(ble_session(model));
  auto first = std::make_shared<BroadcastSender<VenderMsg>>(4);
  auto second = std::make_shared<BroadcastSender<VenderMsg>>(4);
  auto first_rx = first->subscribe();
  auto second_rx = second->subscribe();
  vendor->set_sender(first);
  // The second `set_sender` call takes effect, so the vendor event below arrives on `second_rx`.
  vendor->set_sender(second);
  model->raise_vendor_event(0x03, 0x02, 0x00);
  auto event = run(second_rx.recv());
  ASSERT_TRUE(std::holds_alternative<VenderMsg>(event));
  // The raised event 0x03, 0x02, 0x00 is decoded into a system switch to Mac.
  EXPECT_EQ(std::get<VenderMsg>(event).msg, VenderType::system_switch(SystemType::Mac));
  EXPECT_EQ(first->send(VenderMsg{}), 1U);  // the first channel only has its own item
  EXPECT_EQ(debug_string(QdDevInstance{QdDevInstance::MoxVender{vendor}}).rfind("MoxVender(", 0),
            0U);
}

}  // namespace
}  // namespace qd
