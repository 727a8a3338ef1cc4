#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qd::sim {

// Faults a script puts on one device's transfers: each takes longer (a hang), the next few fail,
// or all wait while held. The waits happen on the calling thread before the model is locked, so a
// hanging device stalls only the transfer that talks to it, never the script nor other devices.
// Thread-safety: all members from any thread.
class TransferFaults {
 public:
  // From now on every transfer completes `hang` later. A transfer already waiting follows the new
  // value: setting zero lets it through at once.
  void set_hang(std::chrono::milliseconds hang);
  // The next `count` transfers fail (the device rejected them but is still attached).
  void fail_next(unsigned count);
  // While held, transfers wait (a device slow to answer); releasing the hold lets them through.
  void hold(bool held);
  // Ends every wait now and later: an unplugged device has nothing left to delay.
  void release();

  enum class Outcome { kProceed, kFail, kTimedOut };
  // Run by a transfer before it reaches the model: waits out the hang and the hold, then tells
  // whether this transfer goes ahead or fails. A transfer with a time-out of its own (a USB
  // control transfer's) whose hang is longer ends at that time-out instead, as the kernel ends
  // it; a hold is a test's pause and is not timed.
  Outcome before_transfer(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds hang_{0};
  unsigned failures_ = 0;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace qd::sim
