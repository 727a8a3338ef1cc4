/*
 * Reduces live audio from the default input device to band levels for watchers. The stream's
 * callback folds each interleaved frame into one value in a ring and flags fresh audio. While
 * running_ is set, the constructor's thread wakes on that flag, copies the ring oldest first,
 * sends the levels and rests one period. get_shared_input_sound opens the stream, and on_error
 * reopens it after a delay unless stop() ran meanwhile.
 */
#include "qd_sound/input_sound.hpp"

#include <pthread.h>

#include <cmath>

#include "runtime/log.hpp"

namespace qd {

InputSound::InputSound(std::unique_ptr<AudioHost> host) : host_(std::move(host)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "qd-sound");
    std::unique_lock lock(wake_mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || (fresh_audio_ && running_); });
      if (quit_) return;
      // Cleared before unlocking, so audio that arrives while the levels are computed sets it
      // again and brings on the next round.
      fresh_audio_ = false;
      lock.unlock();
      sender_.send(compute_levels(ring_values()));
      lock.lock();
      // Keeps the pace of one publication per period however often the stream delivers.
      if (wake_.wait_for(lock, kPeriod, [this] { return quit_; })) return;
    }
  });
}

// Sets quit_ under wake_mutex_ so either wait of the thread returns at once, and joins before
// closing the stream.
InputSound::~InputSound() {
  {
    std::lock_guard lock(wake_mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
  stop();
}

// Copies from ring_head_ to the end, then from the start up to the head, giving arrival order:
// with head 3 the order is 3 to 2047, then 0 to 2.
std::vector<float> InputSound::ring_values() {
  std::lock_guard lock(ring_mutex_);
  std::vector<float> values;
  values.reserve(ring_.size());
  values.insert(values.end(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_head_), ring_.end());
  values.insert(values.end(), ring_.begin(),
                ring_.begin() + static_cast<std::ptrdiff_t>(ring_head_));
  return values;
}

// Any remainder past kBands equal groups is dropped, so 2048 values give 64 per band. Only
// positive values count, each times 60: 64 values of 0.05 sum to 192 and give level 3. Levels
// above 6 become 6, and fewer than 32 values give all zeros.
std::vector<std::uint8_t> InputSound::compute_levels(const std::vector<float>& values) {
  std::vector<std::uint8_t> levels(kBands, 0);
  std::size_t group = values.size() / kBands;
  if (group == 0) return levels;
  for (std::size_t band = 0; band < kBands; ++band) {
    float sum = 0.0F;
    for (std::size_t k = band * group; k < (band + 1) * group; ++k) {
      float x = values[k];
      if (x > 0.0F) sum += x * 6.0F * 10.0F;
    }
    float level = sum / static_cast<float>(group);
    levels[band] =
        level > 6.0F ? 6 : static_cast<std::uint8_t>(std::clamp(std::round(level), 0.0F, 255.0F));
  }
  return levels;
}

// Each frame's channel sum is halved into the ring, and a trailing partial frame is dropped: with
// 2 channels and 5 samples, sample 4 is unused. The thread is notified only when the flag turns
// on.
void InputSound::on_data(const float* samples, std::size_t count) {
  unsigned channels = 0;
  {
    std::lock_guard lock(channels_mutex_);
    channels = channels_;
  }
  if (channels == 0) return;
  std::lock_guard lock(ring_mutex_);
  for (std::size_t frame = 0; frame + channels <= count; frame += channels) {
    float sum = 0.0F;
    for (unsigned c = 0; c < channels; ++c) sum += samples[frame + c];
    ring_[ring_head_] = sum * 0.5F;  // replaces the oldest value
    ring_head_ = (ring_head_ + 1) % ring_.size();
  }
  {
    std::lock_guard wake_lock(wake_mutex_);
    if (fresh_audio_) return;
    fresh_audio_ = true;
  }
  wake_.notify_one();
}

void InputSound::get_shared_input_sound() {
  {
    std::lock_guard lock(stream_mutex_);
    if (stream_) {
      log_line(LogLevel::kDebug, "STREAM IS NOT NULLLLL");
      return;
    }
  }
  auto input = host_->default_input();
  if (!input) return;
  auto listed = input->configs();
  if (!listed) {
    log_line(LogLevel::kWarning, "audio input configuration error: " + listed.error().message);
    return;
  }
  auto& ranges = listed.value();
  if (ranges.empty()) {
    log_line(LogLevel::kWarning, "audio input offers no configuration");
    return;
  }
  // Takes the first listed range at its highest rate, and sets channels_ before the open so the
  // new stream's callbacks see the frame width.
  const AudioConfigRange config = ranges.front();
  log_line(LogLevel::kDebug,
           "!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  " + std::to_string(config.channels));
  {
    std::lock_guard lock(channels_mutex_);
    channels_ = config.channels;
  }
  auto opened = input->open(
      config.channels, config.max_rate,
      [this](const float* samples, std::size_t count) { on_data(samples, count); },
      [this](const std::string& error) { on_error(error); });
  if (!opened) {
    log_line(LogLevel::kWarning, "audio input stream did not start: " + opened.error().message);
    return;
  }
  log_line("audio input stream started");
  {
    std::lock_guard lock(stream_mutex_);
    stream_ = std::move(opened.value());
  }
  {
    // Audio may have arrived while the stream was opening: the sampler looks again now.
    std::lock_guard lock(wake_mutex_);
    running_ = true;
  }
  wake_.notify_all();
}

// Runs on a thread of its own that the stream starts for the error, so the wait before reopening
// holds up nobody: no lock is held across it, and a stop() meanwhile cancels the reopening.
void InputSound::on_error(const std::string& error) {
  log_line(LogLevel::kWarning, "err____________ : " + error);
  // The failed stream is kept in `old` until after the reopen attempt and is released outside any
  // lock.
  std::unique_ptr<AudioStream> old;
  std::uint64_t stops = 0;
  {
    std::lock_guard lock(stream_mutex_);
    old = std::move(stream_);
    stops = stops_;
    log_line("audio input stream stopped");
  }
  std::this_thread::sleep_for(kReopenDelay);
  bool stopped_meanwhile = false;
  {
    std::lock_guard lock(stream_mutex_);
    stopped_meanwhile = stops_ != stops;
  }
  if (!stopped_meanwhile) get_shared_input_sound();
  old.reset();
}

// Counting the stop under stream_mutex_ lets a pending on_error see it and skip the reopen.
void InputSound::stop() {
  {
    std::lock_guard lock(stream_mutex_);
    stream_.reset();
    ++stops_;
  }
  running_ = false;
}

}  // namespace qd
