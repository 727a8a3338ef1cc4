#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace qd {

// Runs a blocking call on the blocking pool of the caller's runtime and resumes the caller with
// its result (or its exception) on the caller's executor, so an I/O thread never blocks on a
// device. The call goes straight onto the pool and its result straight back: one hand-off each
// way, which is what an idle poll pays every period.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F call) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  auto& pool = Runtime::of(asio::query(executor, asio::execution::context)).blocking_pool();
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, std::optional<R>)>(
          [&pool](auto handler, F call) {
            // Counted as work of the caller's context until the result is handed back.
            auto resume = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
            asio::post(pool, [call = std::move(call), handler = std::move(handler),
                              resume = std::move(resume)]() mutable {
              std::exception_ptr error;
              std::optional<R> value;
              try {
                value.emplace(call());
              } catch (...) {
                error = std::current_exception();
              }
              asio::post(resume,
                         [handler = std::move(handler), error, value = std::move(value)]() mutable {
                           std::move(handler)(error, std::move(value));
                         });
            });
          },
          asio::use_awaitable, std::move(call));
  co_return std::move(*result);
}

}  // namespace qd
