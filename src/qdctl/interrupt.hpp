#pragma once

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace qdctl {

// Turns Ctrl-C (SIGINT) and SIGTERM into a call of the armed cancel action on a thread of its
// own, so that a blocked gRPC read ends through the normal path (cancelled call, cleanup, exit
// status) instead of the default handler killing the process mid-call. A signal while nothing is
// armed, or a second one while the first is being handled, ends the process at once with
// kInterrupted.
//
// Construct it before any other thread exists: the blocked signal mask is inherited by the
// threads started later (gRPC's among them), so only the watcher receives the signals.
// Thread-safety: arm(), disarm() and interrupted() may be called from any thread.
class Interrupt {
 public:
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Runs `cancel` on the next signal (at once if one came already). `cancel` must not call back
  // into this object.
  void arm(std::function<void()> cancel);
  // Returns once a running cancel action has finished: what it touches may then be destroyed.
  void disarm();
  bool interrupted() const;

 private:
  void watch();

  sigset_t signals_;
  mutable std::mutex mutex_;
  std::function<void()> cancel_;
  bool interrupted_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace qdctl
