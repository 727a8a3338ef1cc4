#include "interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include "command_error.hpp"

namespace qdctl {

namespace {

// Wakes the watcher out of sigwait when this object goes away.
constexpr int kWakeSignal = SIGUSR1;

}  // namespace

Interrupt::Interrupt() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

Interrupt::~Interrupt() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  pthread_kill(watcher_.native_handle(), kWakeSignal);
  watcher_.join();
}

void Interrupt::arm(std::function<void()> cancel) {
  std::unique_lock lock(mutex_);
  if (interrupted_) {
    lock.unlock();
    cancel();
    return;
  }
  cancel_ = std::move(cancel);
}

void Interrupt::disarm() {
  std::lock_guard lock(mutex_);
  cancel_ = nullptr;
}

bool Interrupt::interrupted() const {
  std::lock_guard lock(mutex_);
  return interrupted_;
}

void Interrupt::watch() {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals_, &signal) != 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (signal == kWakeSignal) continue;  // sent from outside: not a request to stop
    // Nothing to cancel cleanly (no call open), or the user asked twice: whatever is in progress
    // is not worth more waiting.
    if (interrupted_ || !cancel_) _exit(kInterrupted);
    interrupted_ = true;
    // Under the lock: disarm() waits for it, so the call's context outlives its cancellation.
    cancel_();
  }
}

}  // namespace qdctl
