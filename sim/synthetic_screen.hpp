#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "seams/screen_capture.hpp"

namespace qd::sim {

// Displays that show what a test paints: a pixel function per display, or a scripted failure.
// Thread-safety: all members from any thread.
class SyntheticScreen : public ScreenCapture {
 public:
  using Painter = std::function<std::array<std::uint8_t, 3>(unsigned x, unsigned y)>;  // R, G, B

  void add_display(unsigned width, unsigned height, Painter painter) {
    std::lock_guard lock(state_->mutex);
    state_->displays.push_back(
        {DisplayInfo{"synthetic", static_cast<int>(state_->displays.size()) * 10000, 0, width,
                     height},
         std::move(painter), std::nullopt});
  }
  // Fills display `index` (in the order added) with one colour: frames taken from now on show it.
  void fill(std::size_t index, std::array<std::uint8_t, 3> colour) {
    std::lock_guard lock(state_->mutex);
    auto& display = state_->displays.at(index);
    display.painter = [colour](unsigned, unsigned) { return colour; };
    display.fill = colour;
    ++display.generation;
  }
  // The next `count` frames of every capturer fail.
  void fail_frames(int count) {
    std::lock_guard lock(state_->mutex);
    state_->failures = count;
  }
  int opened() const {
    std::lock_guard lock(state_->mutex);
    return state_->opened;
  }
  // While held, opening a capture waits, as a start does while the desktop's screen-sharing
  // dialog is left open.
  void hold_opens(bool hold) {
    {
      std::lock_guard lock(state_->mutex);
      state_->hold_opens = hold;
    }
    state_->released.notify_all();
  }
  int waiting_opens() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting_opens;
  }
  // Capturers open now: a sampler with none has no frame to take a colour from.
  int open_capturers() const {
    std::lock_guard lock(state_->mutex);
    return state_->open_capturers;
  }
  // Frames asked of all capturers so far, failed ones too. A sampler asks for the next frame only
  // once it is done with the last, so one more frame asked shows the pass before it ended.
  std::uint64_t frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
  }
  // Waits until `count` frames in all have been asked for; false at `deadline`.
  bool wait_frames(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->frame_asked.wait_until(lock, deadline, [&] { return state_->frames >= count; });
  }

  Result<std::vector<DisplayInfo>> displays() override {
    std::lock_guard lock(state_->mutex);
    std::vector<DisplayInfo> out;
    for (const auto& d : state_->displays) out.push_back(d.info);
    return out;
  }

  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo& display) override {
    std::unique_lock lock(state_->mutex);
    ++state_->waiting_opens;
    state_->released.wait(lock, [this] { return !state_->hold_opens; });
    --state_->waiting_opens;
    for (std::size_t i = 0; i < state_->displays.size(); ++i) {
      if (state_->displays[i].info.x != display.x) continue;
      ++state_->opened;
      return std::unique_ptr<ScreenCapturer>(std::make_unique<Capturer>(state_, i));
    }
    return Error{"no such display"};
  }

 private:
  struct Display {
    DisplayInfo info;
    Painter painter;
    std::optional<std::array<std::uint8_t, 3>> fill;  // when the painter is one colour
    std::uint64_t generation = 0;                     // of the painter
  };
  struct State {
    mutable std::mutex mutex;
    std::vector<Display> displays;
    int failures = 0;
    int opened = 0;
    bool hold_opens = false;
    int waiting_opens = 0;
    std::condition_variable released;
    int open_capturers = 0;
    std::uint64_t frames = 0;
    std::condition_variable frame_asked;
  };

  class Capturer : public ScreenCapturer {
   public:
    // Under the state's lock.
    Capturer(std::shared_ptr<State> state, std::size_t index)
        : state_(std::move(state)),
          index_(index),
          info_(state_->displays[index].info),
          frame_(static_cast<std::size_t>(info_.width) * info_.height * 4) {
      ++state_->open_capturers;
      paint();
    }
    ~Capturer() override {
      std::lock_guard lock(state_->mutex);
      --state_->open_capturers;
    }
    unsigned width() const override { return info_.width; }
    unsigned height() const override { return info_.height; }
    FrameResult frame() override {
      std::lock_guard lock(state_->mutex);
      ++state_->frames;
      state_->frame_asked.notify_all();
      if (state_->failures > 0) {
        --state_->failures;
        return Error{"frame lost"};
      }
      if (state_->displays[index_].generation != generation_) paint();
      return FrameResult(FrameView{frame_.data(), frame_.size()});
    }

   private:
    // Under the state's lock.
    void paint() {
      const Display& display = state_->displays[index_];
      generation_ = display.generation;
      if (display.fill) {
        const auto [r, g, b] = *display.fill;
        for (std::size_t p = 0; p < frame_.size(); p += 4) {
          frame_[p] = b;
          frame_[p + 1] = g;
          frame_[p + 2] = r;
        }
        return;
      }
      for (unsigned y = 0; y < info_.height; ++y) {
        for (unsigned x = 0; x < info_.width; ++x) {
          auto [r, g, b] = display.painter(x, y);
          std::size_t p = (static_cast<std::size_t>(y) * info_.width + x) * 4;
          frame_[p] = b;
          frame_[p + 1] = g;
          frame_[p + 2] = r;
        }
      }
    }

    std::shared_ptr<State> state_;
    std::size_t index_;
    DisplayInfo info_;
    std::uint64_t generation_ = 0;
    std::vector<std::uint8_t> frame_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qd::sim
