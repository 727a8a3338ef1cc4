#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "serving/router.hpp"

namespace qd::serving {

// Shared between a call and its transport: tells the call the client went away and closes the
// response stream so the producer notices. Always owned by a shared_ptr (make_shared).
// Thread-safety: all members from any thread.
class CallControl : public std::enable_shared_from_this<CallControl> {
 public:
  // The context lives inside this object and shares its ownership: one allocation per call.
  std::shared_ptr<CallContext> context() {
    return std::shared_ptr<CallContext>(shared_from_this(), &context_);
  }

  // Runs `on_cancel` now if already cancelled, else at cancel().
  void on_cancel(std::function<void()> hook) {
    std::unique_lock lock(mutex_);
    if (context_.cancelled) {
      lock.unlock();
      hook();
      return;
    }
    hooks_.push_back(std::move(hook));
  }

  void cancel() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mutex_);
      if (context_.cancelled.exchange(true)) return;
      hooks.swap(hooks_);
    }
    for (auto& hook : hooks) hook();
  }

  bool cancelled() const { return context_.cancelled; }

 private:
  CallContext context_;
  std::mutex mutex_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace qd::serving
