#pragma once

#include <atomic>
#include <cstddef>

namespace qd::serving {

// The limits on request messages: the largest one message may be, and the bytes every connection
// together may hold for messages being received. One budget per process, so that many streams of
// large bodies cannot add up beyond it. Thread-safety: all members from any thread.
class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t max_message)
      : limit_(limit), max_message_(max_message) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` when they fit; otherwise takes nothing and returns false.
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }

  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  std::size_t max_message() const { return max_message_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  const std::size_t max_message_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace qd::serving
