#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace qd {

// Runs a blocking call on the runtime's blocking pool and resumes the caller with its result, so
// an I/O thread never blocks on a device.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F call) {
  using R = std::invoke_result_t<F>;
  auto& pool = Runtime::current().blocking_pool();
  std::optional<R> result = co_await asio::co_spawn(
      pool,
      [call = std::move(call)]() mutable -> asio::awaitable<std::optional<R>> {
        co_return std::optional<R>(call());
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace qd
