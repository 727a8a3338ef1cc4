/*
 * Tests send_msg_per, which hands one SystemInfo to every sender in a shared SubscriberList. Each
 * sample carries its number in memory_total, so a value read from a receiver tells which send it
 * came from. StdoutCapture redirects the process's standard output into a temporary file to check
 * the line logged when a subscriber's channel is found closed. The tests show that a closed
 * subscriber is logged and removed from the list, that a full subscriber holds back the items
 * after it until it reads or closes, and that an empty list is left as it is.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <cstdio>

#include "driver.pb.h"
#include "grpc_server/subscribers.hpp"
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
  // Assumes recv returned an item; std::get throws bad_variant_access if it holds anything but a
  // SystemInfo.
  return std::get<driver::SystemInfo>(*item).memory_total();
}

// Captures what the code under test writes to standard output.
class StdoutCapture {
 public:
  // stdout is flushed before the redirect so earlier buffered output is not captured, and saved_
  // keeps the original descriptor for restore.
  StdoutCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    saved_ = dup(fileno(stdout));
    dup2(fileno(file_), fileno(stdout));
  }
  ~StdoutCapture() {
    restore();
    std::fclose(file_);
  }
  // Restores stdout first, which flushes what was written into the file, then reads the file from
  // the start; calling it again reads the same text.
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
    // saved_ of -1 marks stdout as already restored, so the destructor after text() does nothing
    // here.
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
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>();
  auto tx1_rx1 = make_channel<Item>(kSubscriberCapacity);
  auto& tx1 = tx1_rx1.first;
  auto& rx1 = tx1_rx1.second;
  auto tx2_rx2 = make_channel<Item>(kSubscriberCapacity);
  auto& tx2 = tx2_rx2.first;
  auto& rx2 = tx2_rx2.second;
  auto tx3_rx3 = make_channel<Item>(kSubscriberCapacity);
  auto& tx3 = tx3_rx3.first;
  auto& rx3 = tx3_rx3.second;
  // The senders are put in the list before rx2 is dropped, so send_msg_per has to discover the
  // closed channel itself.
  list->senders = {tx1, tx2, tx3};
  { auto gone = std::move(rx2); }

  StdoutCapture capture;
  run_task(io, send_msg_per(list, sample(1)));
  // Exactly one log line, for the one closed subscriber, and that sender is removed from the list.
  EXPECT_EQ(capture.text(), "sender errrrr channel closed\n");
  EXPECT_EQ(list->senders.size(), 2U);
  EXPECT_EQ(value(run_task(io, rx1.recv())), 1U);
  EXPECT_EQ(value(run_task(io, rx3.recv())), 1U);
}

TEST(SendMsgPer, FullSubscriberHoldsBackOthersUntilItReadsOrLeaves) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>();
  auto slow_tx_slow_rx = make_channel<Item>(kSubscriberCapacity);
  auto& slow_tx = slow_tx_slow_rx.first;
  auto& slow_rx = slow_tx_slow_rx.second;
  auto fast_tx_fast_rx = make_channel<Item>(kSubscriberCapacity);
  auto& fast_tx = fast_tx_fast_rx.first;
  auto& fast_rx = fast_tx_fast_rx.second;
  list->senders = {slow_tx, fast_tx};

  int delivered = 0;
  asio::co_spawn(
      io,
      [&, list = list]() -> asio::awaitable<void> {
        for (std::uint64_t n = 1; n <= 6; ++n) {
          co_await send_msg_per(list, sample(n));
          ++delivered;
        }
      },
      asio::detached);
  // The fast one reads everything it gets; the slow one reads nothing.
  std::vector<std::uint64_t> fast_seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await fast_rx.recv()) fast_seen.push_back(value(item));
      },
      asio::detached);
  // With the fast reader draining at once, only the slow channel's capacity limits how far the six
  // sends get.
  settle(io);
  // Four items fill the slow channel; the fifth waits for it, with the fast one still unserved.
  EXPECT_EQ(delivered, 4);
  EXPECT_EQ(fast_seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));

  EXPECT_EQ(value(run_task(io, slow_rx.recv())), 1U);  // room for one more
  settle(io);
  EXPECT_EQ(delivered, 5);
  EXPECT_EQ(fast_seen.size(), 5U);

  StdoutCapture capture;
  slow_rx.close();  // the slow client goes away
  settle(io);
  // Closing the slow receiver fails its pending send, which is logged and removed, and the sixth
  // item then reaches the fast one alone.
  EXPECT_EQ(delivered, 6);
  EXPECT_EQ(fast_seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(capture.text(), "sender errrrr channel closed\n");
  // Closing the fast receiver ends its reading loop so no coroutine is left suspended on it.
  fast_rx.close();
  settle(io);
}

TEST(SendMsgPer, EmptyListIsANoOp) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<driver::SystemInfo>>();
  run_task(io, send_msg_per(list, sample(1)));
  EXPECT_TRUE(list->senders.empty());
}

}  // namespace
}  // namespace qd
