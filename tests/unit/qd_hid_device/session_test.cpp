/*
 * Checks how sessions frame and move feature reports: the checksum layout of build_frame, the
 * registry of exchanges in flight, USB padding and cutting, how a transfer failure retires a
 * session and asks for removal, and the error text for nodes that are missing or belong to another
 * device. Further tests show that two devices of one model keep separate sessions, that the device
 * ID is read only once and then cached, and that a locked session registers its exchange while
 * holding traffic back.
 */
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
  // In each expected checksum, the checksum byte equals 0xFF minus the low byte of the summed
  // bytes: 0x8F gives 0xFF-0x8F=0x70; 1+2+…+8=0x24 gives 0xDB; 0xFF+0xFF=0x1FE, low byte 0xFE,
  // gives 0x01.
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
  // A 70-byte message is cut to 66 bytes, and type 2 writes no checksum, so every byte stays 0x11.
  EXPECT_EQ(build_frame(Bytes(70, 0x11), 2, false), Bytes(66, 0x11));
}

TEST(ExchangeRegistryTest, UnsetRemovesEveryEntryWithSameBytesOrStart) {
  ExchangeRegistry registry;
  set_is_reading_or_sending(registry, {0x87}, 100);
  set_is_reading_or_sending(registry, {0x87}, 200);
  set_is_reading_or_sending(registry, {0x8F}, 300);
  set_is_reading_or_sending(registry, {0x01}, 100);
  // Unsetting ({0x87},100) drops both 0x87 entries (same bytes) and ({0x01},100) (same start),
  // which leaves only the 0x8F entry.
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

  // The keyboard answers with only 3 bytes, and the session still returns 64, zero-filled past
  // what arrived.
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
  // The first failed transfer returns the I/O error and retires the session, so the later call
  // fails with kRetiredError without touching the device.
  Status sent = run(session->send_feature({0x07, 1}, 0));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Input/Output Error");
  // The failure ended the session: later transfers fail at once and announce nothing again.
  EXPECT_TRUE(session->retired());
  auto reply = run(session->get_feature());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, QdDevice::kRetiredError);
  // The removal log must hold exactly these two requests in this order, once each: a retired
  // session does not announce again.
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
  // usb_info builds a default node path from the IDs; with nothing attached there it reports a
  // missing node, while a node attached for 3001 is rejected for 3002 by comparing IDs.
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

  // The second keyboard is queried first, so a lookup that grabs the first device of a model would
  // return 0x1111 and fail here.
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
  EXPECT_EQ(id.value(), 0x9234ABCDU);  // top bit as the device sent it
  auto queries = keyboard->sent_with(0x8F);
  ASSERT_EQ(queries.size(), 1U);
  // The single ID query is a type 0 USB frame: 0x8F, then zeros, then checksum 0x70 at byte 7,
  // padded to 64.
  EXPECT_EQ(queries[0], zeros_after({0x8F, 0, 0, 0, 0, 0, 0, 0x70}, 64));

  std::size_t before = keyboard->log().size();
  EXPECT_EQ(run(session->get_dev_id()).value(), 0x9234ABCDU);
  EXPECT_EQ(keyboard->log().size(), before);       // no I/O
  EXPECT_TRUE(keyboard->sent_with(0xFB).empty());  // no relay status queries on its own link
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
  // The lock test polls for up to 2 s until comman_feature has registered its exchange, because
  // the registration happens on the runtime thread while the call waits for the lock.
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
  // The observer counted every report that reached the keyboard while is_lock() was true, and zero
  // proves nothing went out before set_lock(false).
  EXPECT_EQ(reports_while_locked, 0);
}

}  // namespace
}  // namespace qd
