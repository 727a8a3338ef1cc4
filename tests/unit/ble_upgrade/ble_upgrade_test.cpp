/*
 * Drives the BLE firmware upgrade against simulated keyboards and checks what each keyboard
 * received. A fixture runs the runtime on its own thread and gives the upgrade a factory that
 * returns the same simulated central every time. Progress is collected through a channel while a
 * manual clock is stepped until the upgrade's future is ready. Tests compare the 0x16 chunk and
 * 0x17 block-end packets, the rebuilt image, the control packets and the progress fractions with
 * values worked out by hand. They also check that failures leave no upgrade marked as started and
 * no scan running.
 */
#include "ble_upgrade/ble_upgrade.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "ble_update_target.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using ble_upgrade::Progress;
using ble_upgrade::UpgradeLimits;

// A firmware file: the part before the image, then `image_length` bytes of image.
Bytes firmware(std::size_t image_length) {
  // Everything before kImageOffset is 0xEE filler; only what follows is the image, which
  // image_of() cuts back out for comparison.
  Bytes file(ble_upgrade::kImageOffset, 0xEE);
  // Image bytes are i*7+3 truncated to 8 bits: i=0 gives 3, i=1 gives 10, i=37 gives 262, kept as
  // 6. Since 7 is odd, the 256 values in each period all differ, so a chunk written at an offset
  // that is not a multiple of 256 changes the image.
  for (std::size_t i = 0; i < image_length; ++i)
    file.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return file;
}

Bytes image_of(const Bytes& file) {
  return Bytes(file.begin() + ble_upgrade::kImageOffset, file.end());
}

// A data chunk (0x16) or block end (0x17) as the keyboard received it.
struct DataPacket {
  std::uint8_t kind;
  std::uint16_t sequence;
  std::size_t length;
};

// Keeps packets of at least 5 bytes whose byte 1 is 0x16 or 0x17. Bytes 2 and 3 hold the sequence
// number, low byte first, and everything past the first 5 bytes counts as data, so a full 128-byte
// chunk arrives as 133 bytes.
std::vector<DataPacket> data_packets(const sim::UpdateTarget& target) {
  std::vector<DataPacket> out;
  for (const auto& p : target.packets()) {
    if (p.size() >= 5 && (p[1] == 0x16 || p[1] == 0x17)) {
      out.push_back({p[1], static_cast<std::uint16_t>(p[2] | (p[3] << 8)), p.size() - 5});
    }
  }
  return out;
}

// What one run ended with: the coroutine's returned status and every progress item the stream
// delivered before it ended.
struct Outcome {
  ::qd::Status status;
  std::vector<Progress> progress;
};

// The upgrade on a running runtime whose clock the test drives: the 2 s scan periods and the
// answer limits pass while the test waits, without their real time.
class UpgradeFixture : public ::testing::Test {
 protected:
  // The factory captures the central by value, so each call returns a new shared_ptr to that one
  // central; tests can then add and remove targets on central_ between runs.
  void SetUp() override {
    runtime_ = std::make_unique<Runtime>();
    runner_ = std::thread([this] { runtime_->run(); });
    central_ = std::make_shared<sim::SimBleCentral>();
    auto central = central_;
    factory_ = [central]() -> Result<std::shared_ptr<BleCentral>> {
      return std::shared_ptr<BleCentral>(central);
    };
  }
  // Stops and joins the runtime thread before destroying the runtime, so no handler is still
  // running on it.
  void TearDown() override {
    runtime_->stop();
    runner_.join();
    runtime_.reset();
  }

  // A target stays registered until a test removes it, so a loop of cases must remove each one or
  // the next run may find it too.
  std::shared_ptr<sim::UpdateTarget> add_target(sim::UpdateTargetScript script = {}) {
    auto target = std::make_shared<sim::UpdateTarget>(std::move(script));
    central_->add(target);
    return target;
  }

  // Loops until recv() yields nothing, so the future of this coroutine is ready only after the
  // stream has ended.
  static asio::awaitable<std::vector<Progress>> collect(Receiver<Progress> receiver) {
    std::vector<Progress> items;
    while (auto item = co_await receiver.recv()) items.push_back(std::move(*item));
    co_return items;
  }

  // The collector is spawned first so the 100-item channel keeps draining. clock_.wait_for steps
  // the manual clock until the upgrade's future is ready, and only then does items.get() wait for
  // the stream's end.
  Outcome run_upgrade(Bytes file, UpgradeLimits limits = {}) {
    auto [sender, receiver] = make_channel<Progress>(100);
    auto items =
        asio::co_spawn(runtime_->executor(), collect(std::move(receiver)), asio::use_future);
    auto status = clock_.wait_for(
        runtime_->executor(),
        asio::co_spawn(runtime_->executor(),
                       ble_upgrade::upgrade(factory_, std::move(file), std::move(sender), limits),
                       asio::use_future));
    return {status, items.get()};
  }

  // Only the fractions, so a whole progress run can be compared with one vector literal.
  static std::vector<float> values(const Outcome& outcome) {
    std::vector<float> out;
    for (const auto& p : outcome.progress) out.push_back(p.fraction);
    return out;
  }

  // Manual before the runtime starts, until after it has gone. The steps are coarse: nothing in
  // an upgrade waits less than the 300 ms answer limit of one test.
  test::ManualClock clock_{std::chrono::milliseconds(100)};
  std::unique_ptr<Runtime> runtime_;
  std::thread runner_;
  std::shared_ptr<sim::SimBleCentral> central_;
  // Built in SetUp; NoAdapter replaces it together with central_ before any run.
  BleCentralFactory factory_;
};

// 10000 image bytes split into blocks of 4096, 4096 and 1808. Each full block is 32 chunks of 128
// plus an empty block end, 33 numbered packets, so the two full blocks take sequence 0 to 65. 1808
// = 14 × 128 + 16 gives chunks 66 to 79 and a block end numbered 80 that carries the last 16
// bytes.
TEST_F(UpgradeFixture, WorkedExample) {
  auto target = add_target({.block_size = 4096, .chunk_size = 128});
  Bytes file = firmware(10000);
  // test_count() is global and earlier tests may have raised it, so the check is relative.
  auto before = ble_upgrade::test_count();
  Outcome outcome = run_upgrade(file);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message;

  std::vector<DataPacket> expected;
  std::uint16_t sequence = 0;
  for (int block = 0; block < 2; ++block) {
    for (int c = 0; c < 32; ++c) expected.push_back({0x16, sequence++, 128});
    expected.push_back({0x17, sequence++, 0});
  }
  for (int c = 0; c < 14; ++c) expected.push_back({0x16, sequence++, 128});
  expected.push_back({0x17, 80, 16});
  auto received = data_packets(*target);
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i].kind, expected[i].kind) << i;
    EXPECT_EQ(received[i].sequence, expected[i].sequence) << i;
    EXPECT_EQ(received[i].length, expected[i].length) << i;
  }
  EXPECT_EQ(target->image(), image_of(file));
  auto packets = target->packets();
  // Before any data the keyboard gets the two-byte packets 0xBA 0x10, 0xBA 0x11 and 0xBA 0x15, in
  // that order.
  EXPECT_EQ(packets[0], (Bytes{0xBA, 0x10}));
  EXPECT_EQ(packets[1], (Bytes{0xBA, 0x11}));
  EXPECT_EQ(packets[2], (Bytes{0xBA, 0x15}));
  // The last packet ends with 10 27 00 00, which is 10000 (0x2710), the image length, low byte
  // first. After it comes the byte sum of the image, also low byte first, wrapping modulo 2^32
  // because sum is uint32_t.
  std::uint32_t sum = 0;
  for (auto b : image_of(file)) sum += b;
  Bytes verify{0xBA, 0x18, 0x00, 0x10, 0x27, 0x00, 0x00};
  for (int shift = 0; shift < 32; shift += 8)
    verify.push_back(static_cast<std::uint8_t>(sum >> shift));
  EXPECT_EQ(packets.back(), verify);

  EXPECT_EQ(values(outcome), (std::vector<float>{0.0F, 0.45F, 1.0F}));
  for (const auto& p : outcome.progress) EXPECT_EQ(p.error, "");
  EXPECT_EQ(ble_upgrade::test_count(), before + 1);
  EXPECT_FALSE(ble_upgrade::is_started());
  // The central is stopped exactly once, also after a successful run.
  EXPECT_EQ(central_->stop_count(), 1);
}

// Chunk counts traced per case: 8192 is two blocks of exactly 32 chunks, with an empty last end.
// 1000 = 7 × 128 + 104. 4224 is one block of 32 chunks, then the 128-byte tail inside the block
// end with no chunk. With 1000-byte blocks, 2500 splits as 1000, 1000, 500; each full block is 7
// chunks with its 104-byte rest in the end, and 500 = 3 × 128 + 116, so 7 + 7 + 3 = 17.
TEST_F(UpgradeFixture, ImageShapes) {
  struct Case {
    const char* what;
    std::uint16_t block_size, chunk_size;
    std::size_t image_length;
    std::size_t chunks;      // 0x16 packets
    std::size_t final_data;  // bytes in the last block end
    std::vector<float> progress;
  };
  const Case cases[] = {
      {"exact multiple of the block size", 4096, 128, 8192, 64, 0, {0.0F, 0.45F, 1.0F}},
      {"shorter than one block", 4096, 128, 1000, 7, 104, {1.0F}},
      {"tail of exactly one chunk", 4096, 128, 4096 + 128, 32, 128, {0.0F, 1.0F}},
      {"block not a multiple of the chunk", 1000, 128, 2500, 17, 116, {0.0F, 0.45F, 1.0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = add_target({.block_size = c.block_size, .chunk_size = c.chunk_size});
    Bytes file = firmware(c.image_length);
    Outcome outcome = run_upgrade(file);
    // Removed before the assertions, so a failing case still leaves only the next case's target on
    // the central.
    central_->remove(target);
    ASSERT_TRUE(outcome.status) << outcome.status.error().message;
    auto received = data_packets(*target);
    std::size_t chunks = std::count_if(received.begin(), received.end(),
                                       [](const DataPacket& p) { return p.kind == 0x16; });
    EXPECT_EQ(chunks, c.chunks);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().kind, 0x17);
    EXPECT_EQ(received.back().length, c.final_data);
    EXPECT_EQ(target->image(), image_of(file));
    EXPECT_EQ(values(outcome), c.progress);
  }
}

TEST_F(UpgradeFixture, SequenceNumberWraps) {
  // 257 blocks of 255 one-byte chunks and a block end: 65792 numbered packets.
  auto target = add_target({.block_size = 255, .chunk_size = 1});
  Bytes file = firmware(257 * 255);
  Outcome outcome = run_upgrade(file);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message;
  auto received = data_packets(*target);
  // 65792 packets need sequence numbers past 65535, where the 16-bit field wraps: index 65535
  // carries 0xFFFF and index 65536 carries 0.
  ASSERT_GT(received.size(), 65536U);
  EXPECT_EQ(received[65535].sequence, 0xFFFF);
  EXPECT_EQ(received[65536].sequence, 0);
  EXPECT_EQ(target->image(), image_of(file));
  EXPECT_EQ(outcome.progress.size(), 258U);
}

// A failed verify still returns an OK status. The stream ends with fraction -1 and the keyboard's
// message, test_count() stays unchanged, and the central is stopped once.
TEST_F(UpgradeFixture, VerifyMismatchIsReportedInTheStream) {
  add_target({.verify_ok = false});
  auto before = ble_upgrade::test_count();
  Outcome outcome = run_upgrade(firmware(5000));
  ASSERT_TRUE(outcome.status);
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_EQ(outcome.progress.back().fraction, -1.0F);
  EXPECT_EQ(outcome.progress.back().error, "checksum err!,please upgrade again");
  EXPECT_EQ(ble_upgrade::test_count(), before);
  EXPECT_EQ(central_->stop_count(), 1);
}

// Targets whose name differs from the exact one by a suffix or by case, or that have no name, are
// never connected. The correctly named one without the service is connected, found lacking and
// sent nothing, and the last target receives the image.
TEST_F(UpgradeFixture, OnlyTheExactNameIsChosen) {
  auto longer = add_target({.name = std::string("RI ZE RUD2")});
  auto lower = add_target({.name = std::string("ri ze rud")});
  auto unnamed = add_target({.name = std::nullopt});
  auto without_service = add_target({.has_service = false});
  auto keyboard = add_target();
  ASSERT_TRUE(run_upgrade(firmware(300)).status);
  EXPECT_FALSE(longer->connected());
  EXPECT_FALSE(lower->connected());
  EXPECT_FALSE(unnamed->connected());
  EXPECT_TRUE(without_service->connected());  // looked at, then passed over
  EXPECT_TRUE(without_service->packets().empty());
  EXPECT_EQ(keyboard->image(), image_of(firmware(300)));
}

// kImageOffset - 1 is 130559, so the first message names the offset as 130560.
TEST_F(UpgradeFixture, FailuresEndTheUpgradeWithTheirReasonAndFreeIt) {
  struct Case {
    const char* what;
    sim::UpdateTargetScript script;
    std::size_t file_length;
    std::string error;
  };
  const Case cases[] = {
      {"file shorter than the image offset",
       {},
       ble_upgrade::kImageOffset - 1,
       "firmware file too short: 130559 bytes, the image starts at byte 130560"},
      {"chunk size 0",
       {.chunk_size = 0},
       ble_upgrade::kImageOffset + 10,
       "the keyboard announced block size 4096 and chunk size 0; neither may be 0"},
      {"short parameters answer",
       {.parameters_length = 5},
       ble_upgrade::kImageOffset + 10,
       "parameters answer too short: 5 bytes, need 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = add_target(c.script);
    Outcome outcome = run_upgrade(Bytes(c.file_length, 1));
    central_->remove(target);
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message, c.error);
    // After each of these failures the started flag is free again.
    EXPECT_FALSE(ble_upgrade::is_started());
  }

  auto silent = add_target();
  silent->set_silent(true);
  // The 300 ms answer limit passes within a few 100 ms steps of the manual clock.
  Outcome unanswered = run_upgrade(firmware(10), UpgradeLimits{.answer_ms = 300});
  ASSERT_FALSE(unanswered.status);
  EXPECT_EQ(unanswered.status.error().message,
            "the keyboard did not answer the hello packet within 300 ms");
  central_->remove(silent);

  auto unreadable = add_target();
  unreadable->set_unreadable(true);
  // The central's own error text comes back unchanged as the upgrade's error.
  Outcome unread = run_upgrade(firmware(10));
  ASSERT_FALSE(unread.status);
  EXPECT_EQ(unread.status.error().message,
            "org.freedesktop.DBus.Error.UnknownObject: no such peripheral");
  central_->remove(unreadable);

  // With no target left, scan_ms 2500 outlasts one 2 s scan period. The upgrade then gives up,
  // stops scanning and frees the started flag.
  Outcome not_found = run_upgrade(firmware(10), UpgradeLimits{.scan_ms = 2500});
  ASSERT_FALSE(not_found.status);
  EXPECT_EQ(not_found.status.error().message,
            "no keyboard named \"RI ZE RUD\" found within 2500 ms");
  EXPECT_FALSE(central_->scanning());
  EXPECT_FALSE(ble_upgrade::is_started());
}

// A central built with false reports no adapter, and the factory is rebuilt so runs use it.
TEST_F(UpgradeFixture, NoAdapter) {
  central_ = std::make_shared<sim::SimBleCentral>(false);
  auto central = central_;
  factory_ = [central]() -> Result<std::shared_ptr<BleCentral>> {
    return std::shared_ptr<BleCentral>(central);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed upgrade can be retried at once
    Outcome outcome = run_upgrade(firmware(10));
    ASSERT_FALSE(outcome.status);
    EXPECT_EQ(outcome.status.error().message, "No Bluetooth adapters found");
    EXPECT_TRUE(outcome.progress.empty());
  }
}

// With no target, the first upgrade keeps scanning. The test waits in real time until it does,
// then a second call is refused while the first holds the started flag.
TEST_F(UpgradeFixture, SecondUpgradeIsRefusedAndAClosedStreamStopsTheScan) {
  auto [sender, receiver] = make_channel<Progress>(100);
  auto first = asio::co_spawn(runtime_->executor(),
                              ble_upgrade::upgrade(factory_, firmware(10), std::move(sender)),
                              asio::use_future);
  while (!central_->scanning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Outcome second = run_upgrade(firmware(10));
  ASSERT_FALSE(second.status);
  EXPECT_EQ(second.status.error().message, "already started");
  EXPECT_TRUE(ble_upgrade::is_started());

  receiver.close();  // the app went away
  // Steps the manual clock until the first upgrade's future is ready, for at most 5 s of clock
  // time.
  ASSERT_TRUE(clock_.step_until(
      runtime_->executor(),
      [&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(5)));
  EXPECT_EQ(first.get().error().message, "the progress stream was closed: upgrade abandoned");
  EXPECT_FALSE(central_->scanning());
  EXPECT_FALSE(ble_upgrade::is_started());
}

}  // namespace
}  // namespace qd
