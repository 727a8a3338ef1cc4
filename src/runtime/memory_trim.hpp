#pragma once

#include <malloc.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "runtime/runtime.hpp"

namespace qd {

// Gives freed heap back to the system once a burst of work has been over for `quiet`: glibc keeps
// what was freed in its arenas, and a service that runs all day should not keep the high-water
// mark of its busiest minute. Nothing runs while nothing happens.
// Thread-safety: soon() from any thread.
class MemoryTrim {
 public:
  MemoryTrim(const asio::any_io_executor& executor, std::chrono::milliseconds quiet)
      : strand_(asio::make_strand(executor)), timer_(strand_), quiet_(quiet) {}

  // Work just ended: trim `quiet` from now, unless more work ends meanwhile.
  void soon() {
    asio::post(strand_, [this] {
      due_ = std::chrono::steady_clock::now() + quiet_;
      if (armed_) return;
      armed_ = true;
      spawn(strand_, wait_then_trim(), "memory trim");
    });
  }

 private:
  asio::awaitable<void> wait_then_trim() {
    while (std::chrono::steady_clock::now() < due_) {
      timer_.expires_at(due_);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    malloc_trim(0);
    armed_ = false;
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // on strand_, as are due_ and armed_
  std::chrono::milliseconds quiet_;
  std::chrono::steady_clock::time_point due_{};
  bool armed_ = false;
};

}  // namespace qd
