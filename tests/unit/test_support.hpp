#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace qd::test {

namespace asio = boost::asio;

// Runs `io` until `task` is done; other coroutines parked on `io` may stay parked.
template <class T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return future.get();
}

// Lets ready handlers of `io` run without waiting for anything else.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace qd::test
