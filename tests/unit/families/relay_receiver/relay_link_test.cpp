/*
 * Exercises RelayLink over simulated USB sessions. It covers deciding whether a device is a relay
 * receiver, the cached identifier query, cached status while paused, how long a pause lasts, and
 * failed relayed writes and reads. RelayLinkFixture builds each link on a session with vendor
 * 0x3e01 and a chosen product id. RelayLinkClockFixture switches to a manual clock, so every wait
 * and pause end moves only through advance(). The simulated receivers log each frame, and the
 * tests count the logged frames that sent_with selects for a given command byte to tell which
 * steps ran.
 */
#include "families/relay_receiver/relay_link.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.hpp"

namespace qd {
namespace {

using sim::Bytes;
using test::SessionFixture;

// relay_on puts a RelayLink on a fresh session for vendor 0x3e01 and the given product id; tests
// that count frames keep their own pointer to the model.
class RelayLinkFixture : public SessionFixture {
 protected:
  RelayLink relay_on(std::shared_ptr<sim::UsbModel> model, std::uint16_t pid) {
    return RelayLink(usb_session(std::move(model), usb_info(0x3e01, pid)));
  }
};

TEST_F(RelayLinkFixture, DetectionAsksOnlyWhereTheRecordDoesNotDecide) {
  struct Case {
    const char* name;
    QdDeviceInfo info;
    bool relay;
    std::size_t probes;
  };
  // The record alone settles the first three cases: a Normal record built with the extra true
  // argument, a vendor record and a boot record; only the two plain records leave the answer to a
  // 0xFD probe.
  auto receiver = usb_info(0x3e01, 0x1001, DevType::Normal, true);
  auto vendor = usb_info(0x3e01, 0x1003, DevType::Vender);
  auto boot = usb_info(0x3e01, 0x1f01, DevType::MoxBoot);
  auto relay = usb_info(0x3e01, 0x1004);
  auto wired = usb_info(0x3e03, 0x3001);
  const Case cases[] = {
      {"receiver row", receiver, true, 0},
      {"vendor record", vendor, false, 0},
      {"boot record", boot, false, 0},
      {"relay answering AA 55", relay, true, 1},
      {"wired keyboard answering no", wired, false, 1},
  };
  for (const auto& c : cases) {
    std::shared_ptr<sim::UsbModel> model;
    // Only product 0x1004 gets a simulated relay receiver; every other case gets a wired keyboard,
    // so the receiver row is reported as a relay even though its model is a wired keyboard.
    if (c.info.pid == 0x1004) {
      model = std::make_shared<sim::RelayReceiver>();
    } else {
      model = std::make_shared<sim::WiredKeyboard>();
    }
    auto session = usb_session(model, c.info);
    EXPECT_EQ(run(RelayLink::fd_24_check_is24(*session)).value(), c.relay) << c.name;
    EXPECT_EQ(model->sent_with(0xFD).size(), c.probes) << c.name;
  }
}

TEST_F(RelayLinkFixture, IdentifierQueryAnnouncesLengthAndSetsTopBit) {
  auto receiver = std::make_shared<sim::RelayReceiver>(0x00a1b2c3);
  auto link = relay_on(receiver, 0x1005);
  auto id = run(link.get_dev_id());
  ASSERT_TRUE(id) << id.error().message;
  // The receiver holds 0x00a1b2c3 and the link reports 0x80a1b2c3, the same value with bit 31 set.
  EXPECT_EQ(id.value(), 0x80a1b2c3U);
  EXPECT_EQ(receiver->next_pack_length(), 64);
  // Relayed write then read: status polls before and after the write, 0xFC before the read.
  EXPECT_GE(receiver->sent_with(0xFB).size(), 3U);
  EXPECT_EQ(receiver->sent_with(0xFC).size(), 1U);
  // Asking for the identifier leaves the link paused.
  EXPECT_TRUE(link.is_paused());
  // Cached, but the length announcement goes out on every call.
  EXPECT_EQ(run(link.get_dev_id()).value(), 0x80a1b2c3U);
  // 0x8F went out once over two calls, so the second identifier came from the cache, while 0xFE
  // went out on both.
  EXPECT_EQ(receiver->sent_with(0x8F).size(), 1U);
  EXPECT_EQ(receiver->sent_with(0xFE).size(), 2U);
}

TEST_F(RelayLinkFixture, StatusDuringPauseComesFromCacheWithoutIo) {
  auto receiver = std::make_shared<sim::RelayReceiver>();
  auto link = relay_on(receiver, 0x1007);
  // The third link field is the battery: 77 is read from the device while the link is not paused.
  receiver->set_link({true, true, 77});
  auto status = run(link.get_24_status());
  ASSERT_TRUE(status && status.value());
  EXPECT_EQ(status.value()->battery, 77U);
  link.pasue24loop();
  receiver->set_link({true, true, 10});
  // The log length is taken after the device's battery changes to 10, so any frame the paused
  // query sent would show as growth; the answer stays the cached 77.
  std::size_t before = receiver->log().size();
  auto paused = run(link.get_24_status());
  EXPECT_EQ(paused.value()->battery, 77U);
  EXPECT_EQ(receiver->log().size(), before);
}

// Links whose waits (up to 15 looks, 200 ms apart) run out on the manual clock.
class RelayLinkClockFixture : public RelayLinkFixture {
 protected:
  // Waits and pause ends then move only when the test calls advance.
  bool manual_clock() const override { return true; }
};

// The pause lasts until 5 s after the latest call, whichever thread made it: a restart is never
// cut short by the end of an older pause.
TEST_F(RelayLinkClockFixture, APauseRestartedLastsFiveSecondsFromTheLatestCall) {
  auto link = relay_on(std::make_shared<sim::RelayReceiver>(), 0x1008);
  EXPECT_FALSE(link.is_paused());
  link.pasue24loop();
  advance(std::chrono::seconds(3));
  // The second call comes from another thread and is joined before time moves on.
  std::thread([&] { link.pasue24loop(); }).join();
  advance(std::chrono::milliseconds(4900));
  EXPECT_TRUE(link.is_paused()) << "7.9 s after the first call, 4.9 s after the second";
  // First call at 0 s, second at 3 s: the link is still paused at 7.9 s, past the first call's 5
  // s, and the pause is over at 8.1 s, 5.1 s after the second call.
  advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(link.is_paused());
}

TEST_F(RelayLinkClockFixture, WriteFailsWhenKeyboardIsOffOrWritesNeverFinish) {
  auto receiver = std::make_shared<sim::RelayReceiver>();
  auto link = relay_on(receiver, 0x1006);
  // With the second link field false the keyboard counts as offline.
  receiver->set_link({true, false, 50});
  Status off = run(link.send_msg({0x07, 0x02}, 0));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "dev is not online");
  EXPECT_EQ(receiver->sent_with(0xFB).size(), 1U);  // fails after the first attempt
  EXPECT_TRUE(receiver->sent_with(0x07).empty());

  receiver->set_link({true, true, 50});
  receiver->never_finish_writes(true);
  ASSERT_TRUE(run(link.send_msg({0x07, 0x01}, 0)));  // finished before, never after
  // Clearing the log makes the counts below cover the stuck send alone.
  receiver->clear_log();
  Status stuck = run(link.send_msg({0x07, 0x02}, 0));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "fb wait write 超时");
  // Fifteen polls is the whole wait, all spent before the message would be written.
  EXPECT_EQ(receiver->sent_with(0xFB).size(), 15U);
  EXPECT_TRUE(receiver->sent_with(0x07).empty());  // the message is not written
}

TEST_F(RelayLinkClockFixture, ReadFailsWhenTheReplyNeverBecomesReady) {
  auto receiver = std::make_shared<sim::RelayReceiver>();
  auto link = relay_on(receiver, 0x1003);
  // The reply is never reported ready, so the read wait runs out on the manual clock.
  receiver->never_ready(true);
  auto reply = run(link.send_read_msg({0x87}, 0));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "fb wait read 超时");
  EXPECT_TRUE(receiver->sent_with(0xFC).empty());  // never told to hand over a reply
  // After the failed read, the session's reading-or-sending marker no longer reports a transfer in
  // progress.
  EXPECT_FALSE(check_is_msg_sending_or_reading(*link.session().reading_or_sending()));
}

}  // namespace
}  // namespace qd
