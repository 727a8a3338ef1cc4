#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "seams/audio_capture.hpp"
#include "runtime/watch.hpp"

namespace qd {

// Turns the audio of the default input device into 32 levels (0 to 6): the stream feeds a ring of
// the newest 2048 frame values; a thread reduces the ring at most every 30 ms and publishes the
// levels. The thread parks while no stream runs and while no audio came since it last published.
// Thread-safety: all members from any thread; no lock is held across the wait before reopening.
class InputSound {
 public:
  static constexpr std::size_t kRingSize = 2048;
  static constexpr std::size_t kBands = 32;
  static constexpr auto kPeriod = std::chrono::milliseconds(30);
  static constexpr auto kReopenDelay = std::chrono::seconds(1);

  explicit InputSound(std::unique_ptr<AudioHost> host);
  ~InputSound();
  InputSound(const InputSound&) = delete;
  InputSound& operator=(const InputSound&) = delete;

  WatchReceiver<std::vector<std::uint8_t>> get_watcher() const { return sender_.subscribe(); }
  // Starts capturing unless a stream is already open.
  void get_shared_input_sound();
  void stop();
  bool running() const { return running_; }

  // The 32 level bytes of a ring's values, oldest first.
  static std::vector<std::uint8_t> compute_levels(const std::vector<float>& values);

 private:
  void on_data(const float* samples, std::size_t count);
  void on_error(const std::string& error);
  std::vector<float> ring_values();

  std::unique_ptr<AudioHost> host_;
  std::mutex ring_mutex_;
  std::vector<float> ring_ = std::vector<float>(kRingSize, 0.0F);
  std::size_t ring_head_ = 0;  // index of the oldest value
  std::mutex stream_mutex_;
  std::unique_ptr<AudioStream> stream_;
  std::uint64_t stops_ = 0;  // under stream_mutex_: stop() calls, which cancel a pending reopen
  std::mutex channels_mutex_;
  unsigned channels_ = 0;  // of the open stream's frames
  std::atomic<bool> running_{false};
  WatchSender<std::vector<std::uint8_t>> sender_{{}};
  std::mutex wake_mutex_;
  std::condition_variable wake_;  // audio came, or the sampler ends
  bool fresh_audio_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace qd
