#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qd_screen/screen_capture.hpp"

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
         std::move(painter)});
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

  Result<std::vector<DisplayInfo>> displays() override {
    std::lock_guard lock(state_->mutex);
    std::vector<DisplayInfo> out;
    for (const auto& d : state_->displays) out.push_back(d.info);
    return out;
  }

  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo& display) override {
    std::lock_guard lock(state_->mutex);
    for (const auto& d : state_->displays) {
      if (d.info.x != display.x) continue;
      ++state_->opened;
      return std::unique_ptr<ScreenCapturer>(std::make_unique<Capturer>(state_, d.info, d.painter));
    }
    return Error{"no such display"};
  }

 private:
  struct Display {
    DisplayInfo info;
    Painter painter;
  };
  struct State {
    mutable std::mutex mutex;
    std::vector<Display> displays;
    int failures = 0;
    int opened = 0;
  };

  class Capturer : public ScreenCapturer {
   public:
    Capturer(std::shared_ptr<State> state, DisplayInfo info, Painter painter)
        : state_(std::move(state)),
          info_(info),
          frame_(static_cast<std::size_t>(info.width) * info.height * 4) {
      for (unsigned y = 0; y < info.height; ++y) {
        for (unsigned x = 0; x < info.width; ++x) {
          auto [r, g, b] = painter(x, y);
          std::size_t p = (static_cast<std::size_t>(y) * info.width + x) * 4;
          frame_[p] = b;
          frame_[p + 1] = g;
          frame_[p + 2] = r;
        }
      }
    }
    unsigned width() const override { return info_.width; }
    unsigned height() const override { return info_.height; }
    FrameResult frame() override {
      std::lock_guard lock(state_->mutex);
      if (state_->failures > 0) {
        --state_->failures;
        return Error{"frame lost"};
      }
      return FrameResult(FrameView{frame_.data(), frame_.size()});
    }

   private:
    std::shared_ptr<State> state_;
    DisplayInfo info_;
    std::vector<std::uint8_t> frame_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qd::sim
