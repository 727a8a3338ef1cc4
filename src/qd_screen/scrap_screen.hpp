#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "seams/screen_capture.hpp"
#include "runtime/watch.hpp"

namespace qd {

// Turns the picture on one display into one colour: while capture runs, a thread samples the
// newest frame every 30 ms along four lines through the middle and publishes (R, G, B); while it
// is stopped the thread sleeps until capture starts.
// Thread-safety: all members from any thread; a sampling pass holds the capturer lock.
class ScrapScreen {
 public:
  explicit ScrapScreen(std::unique_ptr<ScreenCapture> capture);
  ~ScrapScreen();
  ScrapScreen(const ScrapScreen&) = delete;
  ScrapScreen& operator=(const ScrapScreen&) = delete;

  WatchReceiver<std::vector<std::uint8_t>> get_watcher() const { return sender_.subscribe(); }
  // (Re)starts capture, switching to `display` when given.
  void capture_start(std::optional<std::uint64_t> display);
  void capture_stop();
  // One sampling pass; the sampler thread's.
  void get_rgb();
  bool running() const { return running_; }

  static constexpr auto kPeriod = std::chrono::milliseconds(30);

 private:
  std::unique_ptr<ScreenCapture> capture_;
  std::mutex capturer_mutex_;
  std::unique_ptr<ScreenCapturer> capturer_;
  std::optional<std::vector<std::uint8_t>> last_colour_;  // of capturer_
  WatchSender<std::vector<std::uint8_t>> sender_{{}};
  std::mutex display_mutex_;
  std::uint64_t display_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> too_small_logged_{false};
  std::atomic<bool> quit_{false};
  std::mutex park_mutex_;
  std::condition_variable wake_;
  std::thread thread_;

  void set_and_wake(std::atomic<bool>& flag, bool value);
};

}  // namespace qd
