#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "runtime/clock.hpp"

namespace qd {

namespace asio = boost::asio;

// A wait of whole milliseconds on the runtime's timer; never blocks a thread.
inline asio::awaitable<void> sleep(std::uint64_t ms) {
  Timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qd
