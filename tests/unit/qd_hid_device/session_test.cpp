#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "qd_hid_device/qd_hid/hid_libusb.hpp"
#include "runtime/sleep.hpp"
#include "session_fixture.hpp"

namespace qd {
namespace {

using sim::Bytes;
using test::SessionFixture;

Bytes zeros_after(Bytes head, std::size_t size) {
  head.resize(size, 0);
  return head;
}

TEST(Framing, PadsCutsAndPlacesTheChecksum) {
  struct Case {
    const char* name;
    Bytes message;
    std::uint8_t type;
    bool ble;
    std::size_t at;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"type 0 on USB sums bytes 0..6 into 7", {0x8F}, 0, false, 7, 0x70},
      {"type 1 on USB sums bytes 0..7 into 8", {1, 2, 3, 4, 5, 6, 7, 8}, 1, false, 8, 0xDB},
      {"type 0 on BLE sums bytes 1..7 into 8", {0x55, 0x8F}, 0, true, 8, 0x70},
      {"type 1 on BLE sums bytes 1..8 into 9", {0x55, 1, 2, 3, 4, 5, 6, 7, 8}, 1, true, 9, 0xDB},
      {"type 2 adds nothing", {0xFB}, 2, false, 7, 0x00},
      {"the sum wraps", {0xFF, 0xFF}, 0, false, 7, 0x01},
  };
  for (const auto& c : cases) {
    Bytes frame = build_frame(c.message, c.type, c.ble);
    ASSERT_EQ(frame.size(), 66U) << c.name;
    EXPECT_EQ(frame[c.at], c.expected) << c.name;
    EXPECT_EQ(frame[0], c.message[0]) << c.name;
  }
  EXPECT_EQ(build_frame(Bytes(70, 0x11), 2, false), Bytes(66, 0x11));
}

TEST(ExchangeRegistryTest, UnsetRemovesEveryEntryWithSameBytesOrStart) {
  ExchangeRegistry registry;
  set_is_reading_or_sending(registry, {0x87}, 100);
  set_is_reading_or_sending(registry, {0x87}, 200);
  set_is_reading_or_sending(registry, {0x8F}, 300);
  set_is_reading_or_sending(registry, {0x01}, 100);
  unset_is_reading_or_sending(registry, {0x87}, 100);
  ASSERT_EQ(registry.entries().size(), 1U);
  EXPECT_EQ(registry.entries()[0].first, Bytes{0x8F});
  unset_is_reading_or_sending(registry, {0x8F}, 300);
  EXPECT_FALSE(check_is_msg_sending_or_reading(registry));
}

TEST_F(SessionFixture, UsbTransportSendsFeatureReportZeroAndPadsShortReplies) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  auto session = usb_session(keyboard, usb_info(0x3e03, 0x3001));
  ASSERT_TRUE(run(session->send_feature({0xFB}, 2)));
  ASSERT_TRUE(run(session->send_feature(Bytes(70, 0x22), 2)));
  auto sent = keyboard->log();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].bytes, zeros_after({0xFB}, 64));
  EXPECT_EQ(sent[1].bytes, Bytes(64, 0x22));  // cut to 66, and only 64 reach the device

  keyboard->set_short_reply(3);
  auto reply = run(session->get_feature());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value().size(), 64U);
  EXPECT_EQ(reply.value()[3], 0);
}

TEST_F(SessionFixture, TransferFailureIsAnErrorAndRemovesTheDevice) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  auto info = usb_info(0x3e03, 0x3002);
  auto session = usb_session(keyboard, info);
  keyboard->fail_transfers(true);
  Status sent = run(session->send_feature({0x07, 1}, 0));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Input/Output Error");
  // The failure ended the session: later transfers fail at once and announce nothing again.
  EXPECT_TRUE(session->retired());
  auto reply = run(session->get_feature());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, QdDevice::kRetiredError);
  EXPECT_EQ(removal_->snapshot(),
            (std::vector<std::string>{"clean_dev " + info.path, "clean_all_vendor"}));
}

TEST_F(SessionFixture, OpeningAnAbsentUsbDeviceFails) {
  usb_->attach({0x3e03, 0x3001, 1, 9}, "/dev/hidraw5", std::make_shared<sim::WiredKeyboard>());
  auto other_model = usb_info(0x3e03, 0x3002);
  other_model.path = other_model.hid_raw_path = "/dev/hidraw5";
  struct Case {
    QdDeviceInfo info;
    const char* error;
  };
  const Case cases[] = {
      {usb_info(0x3e04, 0x4004),
       "no USB device with ID 3e04:4004 for /dev/hidraw-15876-16388: no such hidraw node"},
      {other_model,
       "no USB device with ID 3e03:3002 for /dev/hidraw5: the node belongs to 3e03:3001"},
  };
  for (const auto& c : cases) {
    auto session = run(open_session(c.info));
    ASSERT_FALSE(session) << c.error;
    EXPECT_EQ(session.error().message, c.error);
  }
}

TEST_F(SessionFixture, TwoKeyboardsOfOneModelEachTalkToTheirOwn) {
  auto first = std::make_shared<sim::WiredKeyboard>(0x1111);
  auto second = std::make_shared<sim::WiredKeyboard>(0x2222);
  auto info = usb_info(0x3e03, 0x3001);
  info.path = info.hid_raw_path = "/dev/hidraw4";
  auto first_session = usb_session(first, info);
  info.path = info.hid_raw_path = "/dev/hidraw6";
  auto second_session = usb_session(second, info);
  ASSERT_TRUE(first_session && second_session);

  EXPECT_EQ(run(second_session->get_dev_id()).value(), 0x2222U);
  EXPECT_EQ(run(first_session->get_dev_id()).value(), 0x1111U);
  EXPECT_EQ(first->sent_with(0x8F).size(), 1U);
  EXPECT_EQ(second->sent_with(0x8F).size(), 1U);
}

TEST_F(SessionFixture, WiredKeyboardIdentifierIsQueriedOnceThenCached) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>(0x9234ABCD);
  auto session = usb_session(keyboard, usb_info(0x3e03, 0x3001));
  auto id = run(session->get_dev_id());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id.value(), 0x9234ABCDU);               // top bit as the device sent it
  EXPECT_EQ(keyboard->sent_with(0xFD).size(), 1U);  // the relay probe, answered "no"
  auto queries = keyboard->sent_with(0x8F);
  ASSERT_EQ(queries.size(), 1U);
  EXPECT_EQ(queries[0], zeros_after({0x8F, 0, 0, 0, 0, 0, 0, 0x70}, 64));

  std::size_t before = keyboard->log().size();
  EXPECT_EQ(run(session->get_dev_id()).value(), 0x9234ABCDU);
  EXPECT_EQ(keyboard->log().size(), before);        // no I/O
  EXPECT_EQ(keyboard->sent_with(0xFB).size(), 0U);  // no relay status queries on a wired link
}

TEST_F(SessionFixture, LockHoldsTrafficBackWithTheExchangeRegistered) {
  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  auto session = usb_session(keyboard, usb_info(0x3e03, 0x3001));
  // Whether the session was locked when each report reached the keyboard: the order that counts.
  std::atomic<int> reports_while_locked{0};
  keyboard->set_observer([&](const sim::LoggedReport&) {
    if (session->is_lock()) ++reports_while_locked;
  });
  session->set_lock(true);
  auto pending =
      asio::co_spawn(runtime_->executor(), session->comman_feature({0x87}, 0), asio::use_future);
  // The exchange is registered before the call waits for the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!check_is_msg_sending_or_reading(*session->reading_or_sending()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(check_is_msg_sending_or_reading(*session->reading_or_sending()));
  // Other work on the runtime gets done meanwhile; the call still waits.
  run([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  session->set_lock(false);
  auto reply = pending.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value()[0], 0x87);
  EXPECT_FALSE(check_is_msg_sending_or_reading(*session->reading_or_sending()));
  EXPECT_FALSE(keyboard->log().empty());
  EXPECT_EQ(reports_while_locked, 0);
}

TEST_F(SessionFixture, RelayDetectionNeedsNoExchangeWhereTheRecordDecides) {
  struct Case {
    const char* name;
    QdDeviceInfo info;
    bool relay;
    std::size_t probes;
  };
  auto receiver = usb_info(0x3e01, 0x1001, DevType::Normal, true);
  auto vendor = usb_info(0x3e01, 0x1003, DevType::Vender);
  auto boot = usb_info(0x3e01, 0x1f01, DevType::MoxBoot);
  auto relay = usb_info(0x3e01, 0x1004);
  const Case cases[] = {
      {"receiver row", receiver, true, 0},
      {"vendor record", vendor, false, 0},
      {"boot record", boot, false, 0},
      {"relay answering AA 55", relay, true, 1},
  };
  for (const auto& c : cases) {
    std::shared_ptr<sim::UsbModel> model;
    if (c.info.pid == 0x1004) {
      model = std::make_shared<sim::RelayReceiver>();
    } else {
      model = std::make_shared<sim::WiredKeyboard>();
    }
    auto session = usb_session(model, c.info);
    EXPECT_EQ(run(session->fd_24_check_is24()).value(), c.relay) << c.name;
    EXPECT_EQ(run(session->fd_24_check_is24()).value(), c.relay) << c.name;
    EXPECT_EQ(model->sent_with(0xFD).size(), c.probes) << c.name;
  }
}

TEST_F(SessionFixture, RelayIdentifierQueryAnnouncesLengthAndSetsTopBit) {
  auto receiver = std::make_shared<sim::RelayReceiver>(0x00a1b2c3);
  auto session = usb_session(receiver, usb_info(0x3e01, 0x1005));
  auto id = run(session->get_dev_id());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(id.value(), 0x80a1b2c3U);
  EXPECT_EQ(receiver->next_pack_length(), 64);
  // Relayed write then read: status polls before and after the write, 0xFC before the read.
  EXPECT_GE(receiver->sent_with(0xFB).size(), 3U);
  EXPECT_EQ(receiver->sent_with(0xFC).size(), 1U);
  EXPECT_TRUE(session->is_paused());
  // Cached, but the length announcement goes out on every call.
  EXPECT_EQ(run(session->get_dev_id()).value(), 0x80a1b2c3U);
  EXPECT_EQ(receiver->sent_with(0x8F).size(), 1U);
  EXPECT_EQ(receiver->sent_with(0xFE).size(), 2U);
}

// Sessions whose link waits (up to 15 looks, 200 ms apart) run out on the manual clock.
class SessionClockFixture : public SessionFixture {
 protected:
  bool manual_clock() const override { return true; }
};

// The pause lasts until 5 s after the latest call, whichever thread made it: a restart is never
// cut short by the end of an older pause.
TEST_F(SessionClockFixture, APauseRestartedLastsFiveSecondsFromTheLatestCall) {
  auto session = usb_session(std::make_shared<sim::RelayReceiver>(), usb_info(0x3e01, 0x1008));
  EXPECT_FALSE(session->is_paused());
  session->pasue24loop();
  advance(std::chrono::seconds(3));
  std::thread([&] { session->pasue24loop(); }).join();
  advance(std::chrono::milliseconds(4900));
  EXPECT_TRUE(session->is_paused()) << "7.9 s after the first call, 4.9 s after the second";
  advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(session->is_paused());
}

TEST_F(SessionClockFixture, RelayedWriteFailsWhenKeyboardIsOffOrWritesNeverFinish) {
  auto receiver = std::make_shared<sim::RelayReceiver>();
  auto session = usb_session(receiver, usb_info(0x3e01, 0x1006));
  receiver->set_link({true, false, 50});
  Status off = run(session->send_msg({0x07, 0x02}, 0));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "dev is not online");
  EXPECT_EQ(receiver->sent_with(0xFB).size(), 1U);  // fails after the first attempt
  EXPECT_TRUE(receiver->sent_with(0x07).empty());

  receiver->set_link({true, true, 50});
  receiver->never_finish_writes(true);
  ASSERT_TRUE(run(session->send_msg({0x07, 0x01}, 0)));  // finished before, never after
  receiver->clear_log();
  Status stuck = run(session->send_msg({0x07, 0x02}, 0));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "fb wait write 超时");
  EXPECT_EQ(receiver->sent_with(0xFB).size(), 15U);
  EXPECT_TRUE(receiver->sent_with(0x07).empty());  // the message is not written
}

TEST_F(SessionClockFixture, RelayedReadFailsWhenTheReplyNeverBecomesReady) {
  auto receiver = std::make_shared<sim::RelayReceiver>();
  auto session = usb_session(receiver, usb_info(0x3e01, 0x1003));
  receiver->never_ready(true);
  auto reply = run(session->send_read_msg({0x87}, 0));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "fb wait read 超时");
  EXPECT_TRUE(receiver->sent_with(0xFC).empty());  // never told to hand over a reply
  EXPECT_FALSE(check_is_msg_sending_or_reading(*session->reading_or_sending()));
}

TEST_F(SessionFixture, StatusDuringPauseComesFromCacheWithoutIo) {
  auto receiver = std::make_shared<sim::RelayReceiver>();
  auto session = usb_session(receiver, usb_info(0x3e01, 0x1007));
  receiver->set_link({true, true, 77});
  auto status = run(session->get_24_status());
  ASSERT_TRUE(status && status.value());
  EXPECT_EQ(status.value()->battery, 77U);
  session->pasue24loop();
  receiver->set_link({true, true, 10});
  std::size_t before = receiver->log().size();
  auto paused = run(session->get_24_status());
  EXPECT_EQ(paused.value()->battery, 77U);
  EXPECT_EQ(receiver->log().size(), before);

  auto keyboard = std::make_shared<sim::WiredKeyboard>();
  auto wired = usb_session(keyboard, usb_info(0x3e03, 0x3001));
  EXPECT_FALSE(run(wired->get_24_status()).value().has_value());
}

TEST_F(SessionFixture, ReceiverStatusDecodingAndTargets) {
  auto receiver = std::make_shared<sim::DualReceiver>(0x00111111, 0x00222222);
  auto session = usb_session(receiver, usb_info(0x3e01, 0x1001, DevType::Normal, true));
  receiver->set_keyboard({true, true, 0x50});
  receiver->set_mouse({false, true, 0});
  auto only_keyboard = run(session->dangle_common_f7_check_24_status());
  ASSERT_TRUE(only_keyboard);
  EXPECT_EQ(only_keyboard.value().first, (Status24{false, 0x50, true, true}));
  EXPECT_FALSE(only_keyboard.value().second.has_value());

  receiver->set_mouse({true, true, 0x40});
  auto status = run(session->get_dangle_common_status());
  ASSERT_TRUE(status && status.value());
  EXPECT_EQ(status.value()->keyboard_id, 0x80111111U);
  EXPECT_EQ(status.value()->mouse_id, 0x80222222U);
  EXPECT_EQ(session->dev_id(), 0x80222222U);  // the identifier queried last
  // The mouse write selected F6 05; its read sent no F6.
  auto selects = receiver->sent_with(0xF6);
  ASSERT_EQ(selects.size(), 2U);
  EXPECT_EQ(selects[0][1], 0x0A);
  EXPECT_EQ(selects[1][1], 0x05);
}

TEST_F(SessionFixture, ReceiverWithoutDevicesOrWithOnlyZeroRepliesFails) {
  auto receiver = std::make_shared<sim::DualReceiver>();
  auto session = usb_session(receiver, usb_info(0x3e01, 0x1002, DevType::Normal, true));
  receiver->set_keyboard({false, true, 1});
  receiver->set_mouse({false, true, 1});
  Status none = run(session->send_dangle_common_msg({0x07, 1}, 0, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "dev is not online");

  receiver->set_keyboard({true, true, 1});
  receiver->all_zero_replies(3);
  auto recovered = run(session->dangle_common_f7_check_24_status());
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered.value().first.has_value());
  receiver->all_zero_replies(1000);
  auto stuck = run(session->dangle_common_f7_check_24_status());
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "0xF7 status: 21 all-zero replies in a row");
}

}  // namespace
}  // namespace qd
