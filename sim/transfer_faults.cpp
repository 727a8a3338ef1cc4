/*
 * Gates each transfer on one device's fault state. The setters change that state under one mutex
 * and then wake every waiting transfer. before_transfer loops on the same condition variable until
 * the hold lifts and the hang has run out, or until release() ends all waiting, and only then
 * takes one of the pending failures.
 */
#include "transfer_faults.hpp"

namespace qd::sim {

void TransferFaults::set_hang(std::chrono::milliseconds hang) {
  {
    std::lock_guard lock(mutex_);
    hang_ = hang;
  }
  changed_.notify_all();
}

void TransferFaults::fail_next(unsigned count) {
  std::lock_guard lock(mutex_);
  failures_ = count;
}

void TransferFaults::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
  }
  changed_.notify_all();
}

void TransferFaults::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

TransferFaults::Outcome TransferFaults::before_transfer(
    std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto start = std::chrono::steady_clock::now();
  while (!released_) {
    if (held_) {
      changed_.wait(lock);
      continue;
    }
    // Measured from the start each time round, so a changed hang applies to this transfer too.
    bool times_out = timeout && hang_ > *timeout;
    // With a 5000 ms hang and a 1000 ms time-out, the wait ends at start+1000 as kTimedOut; with a
    // 500 ms hang, it breaks at start+500.
    auto until = start + (times_out ? *timeout : hang_);
    if (std::chrono::steady_clock::now() >= until) {
      if (times_out) return Outcome::kTimedOut;
      break;
    }
    changed_.wait_until(lock, until);
  }
  // A released transfer still takes a pending failure.
  if (failures_ == 0) return Outcome::kProceed;
  --failures_;
  return Outcome::kFail;
}

}  // namespace qd::sim
