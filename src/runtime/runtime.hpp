#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace qd {

namespace asio = boost::asio;

// The task runtime: one io_context run by one thread per core for coroutines, and a separate pool
// for calls that block. Thread-safety: all members may be used from any thread once built.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs the io_context on the worker threads and on the calling thread until stop().
  void run();
  void stop();

  // The runtime whose io_context or blocking pool is `context`, e.g. the one a task's executor
  // runs on: tasks find their runtime through their executor, so two runtimes may share a
  // process. Throws std::logic_error for a context no Runtime owns.
  static Runtime& of(asio::execution_context& context);

 private:
  class Link;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Starts a task on `executor`. An exception that escapes it is logged with `what`, never
// propagated: one failed task must not take the process down.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what);

}  // namespace qd
