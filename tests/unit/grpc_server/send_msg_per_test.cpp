#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <cstdio>

#include "driver.pb.h"
#include "grpc_server/subscribers.hpp"
#include "runtime/log.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::run_task;
using test::settle;
using Item = StreamItemOf<driver::SystemInfo>;

driver::SystemInfo sample(std::uint64_t n) {
  driver::SystemInfo info;
  info.set_memory_total(n);
  return info;
}

std::uint64_t value(const std::optional<Item>& item) {
  return std::get<driver::SystemInfo>(*item).memory_total();
}

// Captures what the code under test writes to standard output.
class StdoutCapture {
 public:
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = dup(fileno(stdout));
    dup2(fileno(file_), fileno(stdout));
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[256];
    while (auto n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, fileno(stdout));
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST(SendMsgPer, DeliversToEverySubscriberAndDropsClosedOnesWithALogLine) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>(Delivery::kNewestState);
  auto tx1_rx1 = make_channel<Item>(kSubscriberCapacity);
  auto& tx1 = tx1_rx1.first;
  auto& rx1 = tx1_rx1.second;
  auto tx2_rx2 = make_channel<Item>(kSubscriberCapacity);
  auto& tx2 = tx2_rx2.first;
  auto& rx2 = tx2_rx2.second;
  auto tx3_rx3 = make_channel<Item>(kSubscriberCapacity);
  auto& tx3 = tx3_rx3.first;
  auto& rx3 = tx3_rx3.second;
  for (auto* tx : {&tx1, &tx2, &tx3}) ASSERT_TRUE(run_task(io, list->join(*tx)));
  { auto gone = std::move(rx2); }

  // A client that left is ordinary: its line is a debug line.
  set_log_level(LogLevel::kDebug);
  StdoutCapture capture;
  run_task(io, send_msg_per(list, sample(1)));
  set_log_level(LogLevel::kInfo);
  EXPECT_EQ(capture.text(), "sender errrrr channel closed\n");
  EXPECT_EQ(list->size(), 2U);
  EXPECT_EQ(value(run_task(io, rx1.recv())), 1U);
  EXPECT_EQ(value(run_task(io, rx3.recv())), 1U);
}

// Delivery of states never waits: a client that stops reading keeps only the newest items, and
// neither the others nor a new subscriber notice it.
TEST(SendMsgPer, StalledSubscriberOfStatesHoldsBackNobodyAndCatchesUpWithTheNewest) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>(Delivery::kNewestState);
  auto [stalled_tx, stalled_rx] = make_channel<Item>(kSubscriberCapacity);
  auto [live_tx, live_rx] = make_channel<Item>(kSubscriberCapacity);
  ASSERT_TRUE(run_task(io, list->join(stalled_tx)));
  ASSERT_TRUE(run_task(io, list->join(live_tx)));

  std::vector<std::uint64_t> live_seen;
  for (std::uint64_t n = 1; n <= 10; ++n) {
    run_task(io, send_msg_per(list, sample(n)));
    live_seen.push_back(value(run_task(io, live_rx.recv())));
  }
  EXPECT_EQ(live_seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // Joining takes the list lock: the stalled client does not hold it.
  auto [late_tx, late_rx] = make_channel<Item>(kSubscriberCapacity);
  ASSERT_TRUE(run_task(io, list->join(late_tx)));
  run_task(io, send_msg_per(list, sample(11)));
  EXPECT_EQ(value(run_task(io, late_rx.recv())), 11U);

  std::vector<std::uint64_t> stalled_seen;
  for (int i = 0; i < static_cast<int>(kSubscriberCapacity); ++i) {
    stalled_seen.push_back(value(run_task(io, stalled_rx.recv())));
  }
  EXPECT_EQ(stalled_seen, (std::vector<std::uint64_t>{8, 9, 10, 11}));
  EXPECT_EQ(list->size(), 3U);
}

// Events are not states: a client whose buffer is full is told so and dropped; the rest go on.
TEST(SendMsgPer, SubscriberFallingBehindOnEventsIsEndedWithResourceExhausted) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>(Delivery::kEveryEvent);
  auto [stalled_tx, stalled_rx] = make_channel<Item>(kSubscriberCapacity);
  auto [live_tx, live_rx] = make_channel<Item>(kSubscriberCapacity);
  ASSERT_TRUE(run_task(io, list->join(stalled_tx)));
  ASSERT_TRUE(run_task(io, list->join(live_tx)));

  StdoutCapture capture;
  for (std::uint64_t n = 1; n <= kSubscriberCapacity + 2; ++n) {
    run_task(io, send_msg_per(list, sample(n)));
    EXPECT_EQ(value(run_task(io, live_rx.recv())), n);
  }
  EXPECT_EQ(list->size(), 1U);
  EXPECT_NE(capture.text().find("sender errrrr this client fell behind"), std::string::npos);

  // What it had buffered, nothing lost silently, then the reason and the end of the stream.
  for (std::uint64_t n = 1; n <= kSubscriberCapacity; ++n) {
    EXPECT_EQ(value(run_task(io, stalled_rx.recv())), n);
  }
  auto last = run_task(io, stalled_rx.recv());
  ASSERT_TRUE(last.has_value());
  auto* status = std::get_if<serving::RpcStatus>(&*last);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, serving::Code::kResourceExhausted);
  EXPECT_NE(status->message.find("fell behind"), std::string::npos);
  EXPECT_FALSE(run_task(io, stalled_rx.recv()).has_value());
}

TEST(SendMsgPer, EmptyListIsANoOp) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>(Delivery::kEveryEvent);
  run_task(io, send_msg_per(list, sample(1)));
  EXPECT_EQ(list->size(), 0U);
}

}  // namespace
}  // namespace qd
