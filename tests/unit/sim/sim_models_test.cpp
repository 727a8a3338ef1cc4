// What the firmware models do for the launcher beyond the protocol: the fault scripts its commands
// drive (hangs, failing transfers, late Bluetooth LE answers) and a history that stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "firmware.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

// A 64-byte report with the command in byte 0 and zeros after it.
Bytes report(std::uint8_t command) {
  Bytes bytes(64, 0);
  bytes[0] = command;
  return bytes;
}

// Waits up to `within` and reports whether the future finished.
bool ready(const std::future<void>& future, std::chrono::milliseconds within) {
  return future.wait_for(within) == std::future_status::ready;
}

TEST(TransferFaultsTest, TheNextTransfersFailThenTheDeviceWorksAgain) {
  sim::WiredKeyboard keyboard;
  // A set and a get each count as one transfer, so fail_next(2) covers exactly the first pair
  // below.
  keyboard.faults().fail_next(2);
  EXPECT_EQ(keyboard.set_report(report(0x8F)), "Input/Output Error");
  auto failed_read = keyboard.get_report();
  ASSERT_TRUE(std::holds_alternative<std::string>(failed_read));
  EXPECT_EQ(std::get<std::string>(failed_read), "Input/Output Error");
  EXPECT_TRUE(keyboard.log().empty()) << "a rejected report never reached the firmware";

  // The third transfer goes through, and the following read answers with the command byte that was
  // sent.
  EXPECT_EQ(keyboard.set_report(report(0x8F)), std::nullopt);
  auto reply = keyboard.get_report();
  ASSERT_TRUE(std::holds_alternative<Bytes>(reply));
  EXPECT_EQ(std::get<Bytes>(reply)[0], 0x8F);

  sim::BleKeyboard ble;
  ble.faults().fail_next(1);
  Bytes message{sim::BleKeyboard::kReportId, 0x55, 0x8F};
  auto rejected = ble.write(message);
  ASSERT_TRUE(std::holds_alternative<std::string>(rejected));
  EXPECT_EQ(std::get<std::string>(rejected), "hidraw write: Input/output error");
  // With the single failure used up, the write goes through and returns the 3 bytes of the
  // message.
  EXPECT_EQ(std::get<int>(ble.write(message)), 3);
}

TEST(TransferFaultsTest, AHangStallsOnlyTheTransferWithThatDevice) {
  auto hanging = std::make_shared<sim::WiredKeyboard>(0x1111);
  auto other = std::make_shared<sim::WiredKeyboard>(0x2222);
  hanging->faults().set_hang(60s);
  // The transfer runs on its own thread because set_report blocks while the hang lasts. The
  // expectation asks for no error once it returns.
  auto send = std::async(std::launch::async, [&] { EXPECT_FALSE(hanging->set_report(report(9))); });
  EXPECT_FALSE(ready(send, 100ms));

  // A script change takes the model's lock: the waiting transfer must not hold it.
  EXPECT_TRUE(ready(std::async(std::launch::async, [&] { hanging->set_id(0x3333); }), 5s));
  // A transfer with a different model must not wait behind the hung one.
  EXPECT_TRUE(ready(std::async(std::launch::async, [&] { other->set_report(report(9)); }), 5s));
  EXPECT_EQ(other->log().size(), 1U);
  // The hung report is not logged while it waits.
  EXPECT_TRUE(hanging->log().empty());

  // Turning the hang off lets the waiting transfer complete normally.
  hanging->faults().set_hang(0ms);
  ASSERT_TRUE(ready(send, 5s));
  // Once the hang ends, the report is logged exactly once.
  EXPECT_EQ(hanging->sent_with(9).size(), 1U);

  // Unplugging ends a hang: the transfer fails as one with a vanished device does.
  hanging->faults().set_hang(60s);
  auto lost = std::async(std::launch::async, [&] { return hanging->set_report(report(9)); });
  // The transfer is still blocked under the new 60-second hang when the device is unplugged.
  EXPECT_NE(lost.wait_for(100ms), std::future_status::ready);
  hanging->unplug();
  ASSERT_EQ(lost.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(lost.get(), "No such device (it may have been disconnected)");
}

TEST(BleKeyboardScript, LateAnswersComeAfterFramesSentMeanwhile) {
  sim::BleKeyboard keyboard(0x01020304);
  Bytes frame(66, 0);
  auto read = [&] { return std::get<int>(keyboard.read(frame)); };

  // The delay runs in real time, so the answer is missing at first and the loop below polls
  // steady_clock for it.
  keyboard.set_reply_delay(1500ms);
  keyboard.write(Bytes{sim::BleKeyboard::kReportId, 0x55, 0x8F});
  // A read that finds nothing pending returns 0 bytes, not an error.
  EXPECT_EQ(read(), 0) << "the answer is not there yet";

  // An input report queued while the answer is still delayed is read first.
  keyboard.input_report(Bytes{0x01, 0x04, 0x00, 0x07});
  ASSERT_EQ(read(), 66);
  Bytes input(66, 0);
  input[0] = sim::BleKeyboard::kReportId;
  input[1] = 0x01;
  input[2] = 0x04;
  input[4] = 0x07;
  EXPECT_EQ(frame, input) << "report ID 6, the bytes from byte 1 on, zero-padded";

  // Polls every 20 ms for up to 5 s of real time, so the 1.5 s delay is waited out.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int got = 0;
  while (got == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    got = read();
  }
  ASSERT_EQ(got, 66) << "the late answer still arrives";
  EXPECT_EQ(frame[1], 0x00);
  // Byte 2 echoes the command byte 0x8F of the write.
  EXPECT_EQ(frame[2], 0x8F);
  EXPECT_EQ(frame[3], 0x04);

  keyboard.set_reply_delay(0ms);
  keyboard.write(Bytes{sim::BleKeyboard::kReportId, 0x77, 0x00});
  ASSERT_EQ(read(), 66) << "without a delay the status answer is there at once";
  EXPECT_EQ(frame[2], 90);  // the default battery
}

TEST(ReportHistoryTest, AModelKeepsItsRecentReportsWhileTheObserverSeesEveryOne) {
  sim::WiredKeyboard keyboard;
  std::size_t observed = 0;  // the observer runs under the model's lock
  keyboard.set_observer([&](const sim::LoggedReport&) { ++observed; });
  constexpr int kExchanges = 5000;
  // The counter goes into bytes 1 and 2, low byte first, so all 5000 messages differ; a single
  // byte would repeat after 256.
  auto numbered = [](int i) {
    Bytes message = report(0x09);
    message[1] = static_cast<std::uint8_t>(i);
    message[2] = static_cast<std::uint8_t>(i >> 8);
    return message;
  };
  for (int i = 0; i < kExchanges; ++i) {
    ASSERT_EQ(keyboard.set_report(numbered(i)), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Bytes>(keyboard.get_report()));
  }
  // Every set and every get reaches the observer: 2 × 5000 = 10000 calls, although the log keeps
  // far fewer.
  EXPECT_EQ(observed, 2U * kExchanges) << "the transfer log's feed misses nothing";

  // One message and one answer per exchange: the newest 500 exchanges, oldest first.
  auto log = keyboard.log();
  // At two entries per exchange, 500 exchanges make kDefaultCapacity, that is 1000 entries.
  ASSERT_EQ(log.size(), sim::ReportHistory::kDefaultCapacity);
  EXPECT_EQ(log.front().direction, sim::LoggedReport::Direction::kHostToDevice);
  // The oldest entry kept is the message of exchange 5000 − 500 = 4500.
  EXPECT_EQ(log.front().bytes, numbered(kExchanges - 500));
  EXPECT_EQ(log.back().direction, sim::LoggedReport::Direction::kDeviceToHost);
  // The last answer equals the last message, because get_report answers with what was set.
  EXPECT_EQ(log.back().bytes, numbered(kExchanges - 1));
  EXPECT_EQ(keyboard.sent_with(0x09).size(), 500U);
}

}  // namespace
}  // namespace qd
