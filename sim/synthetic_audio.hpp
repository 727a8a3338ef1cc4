#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "seams/audio_capture.hpp"

namespace qd::sim {

// An input device whose stream delivers what the test pushes, and fails when told to.
// Thread-safety: all members from any thread.
class SyntheticAudio : public AudioHost {
 public:
  struct Shared {
    std::mutex mutex;
    bool has_device = true;
    unsigned channels = 2;
    unsigned rate = 48000;
    int opened = 0;
    unsigned opened_rate = 0;  // asked of the last open()
    AudioDataHandler on_data;
    AudioErrorHandler on_error;
    std::vector<float> on_open;  // delivered before open() returns, as a real server may
    std::chrono::milliseconds open_rest{0};
  };

  std::unique_ptr<AudioInput> default_input() override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->has_device) return nullptr;
    return std::make_unique<Input>(shared_);
  }

  void remove_device() {
    std::lock_guard lock(shared_->mutex);
    shared_->has_device = false;
  }
  int opened() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened;
  }
  // The sample rate the last stream was opened at; 0 before any.
  unsigned opened_rate() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opened_rate;
  }
  // Delivers one block of interleaved samples to the open stream.
  void deliver(const std::vector<float>& samples) {
    AudioDataHandler handler;
    {
      std::lock_guard lock(shared_->mutex);
      handler = shared_->on_data;
    }
    if (handler) handler(samples.data(), samples.size());
  }
  // The next open() delivers `samples` to its stream, then takes `rest` more to return.
  void deliver_on_open(std::vector<float> samples, std::chrono::milliseconds rest) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_open = std::move(samples);
    shared_->open_rest = rest;
  }
  void fail(const std::string& error) {
    AudioErrorHandler handler;
    {
      std::lock_guard lock(shared_->mutex);
      handler = shared_->on_error;
    }
    if (handler) handler(error);
  }

 private:
  class Input : public AudioInput {
   public:
    explicit Input(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Result<std::vector<AudioConfigRange>> configs() override {
      std::lock_guard lock(shared_->mutex);
      return std::vector<AudioConfigRange>{{shared_->channels, 8000, shared_->rate}};
    }
    Result<std::unique_ptr<AudioStream>> open(unsigned, unsigned rate, AudioDataHandler on_data,
                                              AudioErrorHandler on_error) override {
      std::vector<float> early;
      std::chrono::milliseconds rest{0};
      {
        std::lock_guard lock(shared_->mutex);
        ++shared_->opened;
        shared_->opened_rate = rate;
        shared_->on_data = on_data;
        shared_->on_error = std::move(on_error);
        early = std::move(shared_->on_open);
        shared_->on_open.clear();
        rest = shared_->open_rest;
      }
      if (!early.empty()) on_data(early.data(), early.size());
      std::this_thread::sleep_for(rest);
      return std::unique_ptr<AudioStream>(std::make_unique<AudioStream>());
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qd::sim
