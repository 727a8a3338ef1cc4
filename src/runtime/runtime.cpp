#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>

#include "runtime/log.hpp"

namespace qd {

namespace {

std::atomic<Runtime*> current_runtime{nullptr};

// Blocking calls (device I/O, D-Bus, long-running samplers) each hold one of these threads.
constexpr std::size_t kBlockingThreads = 16;

}  // namespace

Runtime::Runtime()
    : io_(static_cast<int>(std::max(2U, std::thread::hardware_concurrency()))),
      work_(io_.get_executor()),
      blocking_(kBlockingThreads) {
  current_runtime.store(this);
}

Runtime::~Runtime() {
  stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  blocking_.join();
  current_runtime.store(nullptr);
}

void Runtime::run() {
  unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < threads; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "qd-io");
      io_.run();
    });
  }
  io_.run();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

Runtime& Runtime::current() {
  return *current_runtime.load();
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_line(fmt::format("task {} ended with an error: {}", what, e.what()));
    } catch (...) {
      log_line(fmt::format("task {} ended with an unknown error", what));
    }
  });
}

}  // namespace qd
