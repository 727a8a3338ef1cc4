#pragma once

#include <algorithm>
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
  // What one connection may hold at once: a quarter of the budget, so that a few connections
  // cannot shut every other client out, and never less than one largest message.
  std::size_t fair_share() const { return std::max(limit_ / 4, max_message_); }
  std::size_t max_message() const { return max_message_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  const std::size_t max_message_;
  std::atomic<std::size_t> used_{0};
};

// One connection's part of the budget: what its request bodies hold together, at most the
// budget's fair share. Shared by the connection and its request bodies, which may outlive it
// briefly. Thread-safety: all members from any thread.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget& budget) : budget_(budget), cap_(budget.fair_share()) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  enum class Refusal { kNone, kConnection, kBudget };

  // Takes `bytes` for a buffer that replaces one of `replacing` bytes, which is given back
  // separately once the bytes have moved over; the connection's cap counts the buffer it keeps.
  Refusal try_take(std::size_t bytes, std::size_t replacing) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held > cap_ + replacing || bytes > cap_ + replacing - held) return Refusal::kConnection;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    if (!budget_.try_take(bytes)) {
      held_.fetch_sub(bytes, std::memory_order_relaxed);
      return Refusal::kBudget;
    }
    return Refusal::kNone;
  }

  void give_back(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    budget_.give_back(bytes);
  }

  BodyBudget& budget() { return budget_; }
  std::size_t cap() const { return cap_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  BodyBudget& budget_;
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace qd::serving
