#include <gtest/gtest.h>

#include <chrono>

#include "qd_hid_device/qd_hid/hid_ble.hpp"
#include "session_fixture.hpp"

namespace qd {
namespace {

using test::SessionFixture;

class BleFixture : public SessionFixture {
 protected:
  QdDeviceInfo ble_info(const std::string& path) {
    QdDeviceInfo info;
    info.vid = 0x3e02;
    info.pid = 0x2001;
    info.usage = 0x202;
    info.usage_page = 0xff55;
    info.interface_number = -1;
    info.path = info.hid_raw_path = path;
    info.ble = true;
    return info;
  }
};

TEST_F(BleFixture, OutputReportSixOutAndInputFramesBackInOrder) {
  auto keyboard = std::make_shared<sim::BleKeyboard>(0x01020304);
  hid_->attach_ble("/dev/hidraw9", keyboard);
  auto session = run(open_session(ble_info("/dev/hidraw9")));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE(session.value()->ble_info().has_value());

  ASSERT_TRUE(run(session.value()->send_feature({0x55, 0x8F}, 0)));
  auto first = run(session.value()->get_feature());
  ASSERT_TRUE(run(session.value()->send_feature({0x55, 0x87}, 0)));
  auto second = run(session.value()->get_feature());
  std::vector<sim::LoggedReport> written;
  for (const auto& entry : keyboard->log()) {
    if (entry.direction == sim::LoggedReport::Direction::kHostToDevice) written.push_back(entry);
  }
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[0].bytes.size(), 67U);
  EXPECT_EQ(written[0].bytes[0], 0x06);
  EXPECT_EQ(written[0].bytes[1], 0x55);
  EXPECT_EQ(written[0].bytes[9], 0x70);  // checksum over frame bytes 1..7 into 8

  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.value().size(), 66U);
  EXPECT_EQ(first.value()[2], 0x8F);
  EXPECT_EQ(first.value()[3], 0x04);
  EXPECT_EQ(second.value()[2], 0x87);
}

// A reply nobody took (its request gave up) would answer the next request, and every later reply
// would be one behind. So it is dropped when traffic starts on an idle device; while an exchange
// is in flight nothing is dropped, so a concurrent caller cannot erase another's reply.
TEST_F(BleFixture, RepliesLeftOverWhenTrafficStartsAreStale) {
  auto keyboard = std::make_shared<sim::BleKeyboard>();
  hid_->attach_ble("/dev/hidraw6", keyboard);
  auto opened = run(open_session(ble_info("/dev/hidraw6")));
  ASSERT_TRUE(opened);
  auto session = opened.value();
  auto reply_to = [&](std::uint8_t command) -> int {
    EXPECT_TRUE(run(session->send_feature({0x55, command}, 2)));
    auto reply = run(session->get_feature());
    return reply ? reply.value()[2] : -1;
  };
  ASSERT_TRUE(run(session->send_feature({0x55, 0x8A}, 2)));  // nobody reads this reply
  ASSERT_TRUE(keyboard->wait_all_read());                    // it is queued in the transport
  EXPECT_EQ(reply_to(0x8B), 0x8B);
  EXPECT_EQ(reply_to(0x8C), 0x8C);

  // A status poll is in flight when a client's message goes out: both replies stay, in order.
  ExchangeGuard poll(*session->reading_or_sending(), {0x77});
  ASSERT_TRUE(run(session->send_feature({0x55, 0x8D}, 2)));
  ASSERT_TRUE(keyboard->wait_all_read());  // queued before the next request goes out
  EXPECT_EQ(reply_to(0x8E), 0x8D);
  auto second = run(session->get_feature());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value()[2], 0x8E);
}

// Keys and media keys come in input reports of their own IDs while a reply is on its way.
TEST_F(BleFixture, OnlyReplyReportsAnswerARequest) {
  auto keyboard = std::make_shared<sim::BleKeyboard>();
  hid_->attach_ble("/dev/hidraw5", keyboard);
  auto transport = HidBLE::create(ble_info("/dev/hidraw5"), *libraries_.hid);
  ASSERT_TRUE(transport);
  keyboard->set_reply_delay(std::chrono::milliseconds(200));
  ASSERT_TRUE(transport.value()->send_feature(build_frame({0x55, 0x8D}, 2, true)));
  for (std::uint8_t key = 4; key < 10; ++key) keyboard->input_report({0x00, key}, 0x01);
  auto reply = transport.value()->get_feature();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value()[0], HidBLE::kReplyReportId);
  EXPECT_EQ(reply.value()[2], 0x8D);
}

TEST_F(BleFixture, VendorEventsAreBroadcastNotQueuedAndDroppedWithoutSender) {
  auto keyboard = std::make_shared<sim::BleKeyboard>();
  hid_->attach_ble("/dev/hidraw8", keyboard);
  auto transport = HidBLE::create(ble_info("/dev/hidraw8"), *libraries_.hid);
  ASSERT_TRUE(transport);
  keyboard->raise_vendor_event(0x0F, 0x00, 0x00);  // before any sender: dropped
  ASSERT_TRUE(keyboard->wait_all_read());

  auto sender = std::make_shared<BroadcastSender<VenderMsg>>(32);
  auto receiver = sender->subscribe();
  transport.value()->set_sender(sender);
  keyboard->raise_vendor_event(0x0F, 0x01, 0x00);
  auto event = run(receiver.recv());
  ASSERT_TRUE(std::holds_alternative<VenderMsg>(event));
  const auto& msg = std::get<VenderMsg>(event);
  EXPECT_EQ(msg.msg, VenderType::start());
  EXPECT_EQ(*msg.raw, (std::array<std::uint8_t, 4>{0x05, 0x0F, 0x01, 0x00}));
  EXPECT_EQ(msg.dev_info.path, "/dev/hidraw8");

  // Neither event reached the reply queue.
  keyboard->set_asleep(true);
  ASSERT_TRUE(transport.value()->send_feature(build_frame({0x55, 0x87}, 0, true)));
  auto reply = transport.value()->get_feature();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value()[1], 0x88);  // the asleep marker, not an event
}

TEST_F(BleFixture, GetFeatureGivesUpAfterAboutEightSeconds) {
  auto keyboard = std::make_shared<sim::BleKeyboard>();
  hid_->attach_ble("/dev/hidraw7", keyboard);
  auto transport = HidBLE::create(ble_info("/dev/hidraw7"), *libraries_.hid);
  ASSERT_TRUE(transport);
  auto start = std::chrono::steady_clock::now();
  auto reply = transport.value()->get_feature();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "time out read nothing!");
  EXPECT_GE(waited, std::chrono::seconds(8));
}

TEST_F(BleFixture, OpeningAMissingNodeFails) {
  auto session = run(open_session(ble_info("/dev/hidraw-none")));
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().message.find("no such device"), std::string::npos);
}

}  // namespace
}  // namespace qd
