#include "runtime/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <stdexcept>

#include "runtime/log.hpp"

namespace qd {

namespace {

// Blocking calls (device I/O, D-Bus, long-running samplers) each hold one of these threads.
constexpr std::size_t kBlockingThreads = 16;

// One, although run() starts a thread per core. With more, the thread that takes a ready handler
// first wakes another to wait on the reactor in its place: every timer of an idle service cost
// two wake-ups instead of one. The other threads still run what the blocking pool and other
// threads post while one is busy, and the request benchmark (bench/run.sh) lost nothing.
constexpr int kIoConcurrencyHint = 1;

}  // namespace

// Ties a context to the Runtime that owns it; lives as long as the context's services.
class Runtime::Link : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  Link(asio::execution_context& context, Runtime* runtime) : service(context), runtime(runtime) {}
  // Only for use_service(), which is never reached without a Link in place.
  explicit Link(asio::execution_context& context) : Link(context, nullptr) {}

  Runtime* const runtime;

 private:
  void shutdown() override {}
};

Runtime::Runtime()
    : io_(kIoConcurrencyHint), work_(io_.get_executor()), blocking_(kBlockingThreads) {
  asio::make_service<Link>(io_, this);
  asio::make_service<Link>(blocking_, this);
}

Runtime::~Runtime() {
  stop();
  for (auto& worker : workers_) worker.join();
  blocking_.stop();
  blocking_.join();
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

Runtime& Runtime::of(asio::execution_context& context) {
  if (!asio::has_service<Link>(context)) {
    throw std::logic_error("the executor belongs to no Runtime");
  }
  return *asio::use_service<Link>(context).runtime;
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(executor, std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_line(LogLevel::kError, fmt::format("task {} ended with an error: {}", what, e.what()));
    } catch (...) {
      log_line(LogLevel::kError, fmt::format("task {} ended with an unknown error", what));
    }
  });
}

}  // namespace qd
