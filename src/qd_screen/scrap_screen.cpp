#include "qd_screen/scrap_screen.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "runtime/log.hpp"

namespace qd {

namespace {

// Below this shorter side there is nothing left to sample once the 50-pixel margins are taken.
constexpr unsigned kMargin = 100;

std::size_t saturating_index(float value) {
  if (!(value > 0.0F)) return 0;  // negative or not-a-number
  return static_cast<std::size_t>(value);
}

}  // namespace

SampledRegion sampled_region(unsigned width, unsigned height) {
  SampledRegion region;
  unsigned m = std::min(width, height);
  if (m <= kMargin) return region;
  region.side = m - kMargin;
  region.x = (width - m + kMargin) / 2;
  region.y = (height - m + kMargin) / 2;
  region.middle_row = height / 2;
  region.middle_rows = (height % 2 == 0 || region.middle_row + 1 >= height) ? 1 : 2;
  return region;
}

ScrapScreen::ScrapScreen(std::unique_ptr<ScreenCapture> capture) : capture_(std::move(capture)) {
  thread_ = std::thread([this] {
    while (!quit_) {
      std::this_thread::sleep_for(kPeriod);
      if (running_) get_rgb();
    }
  });
}

ScrapScreen::~ScrapScreen() {
  quit_ = true;
  thread_.join();
}

void ScrapScreen::capture_start(std::optional<std::uint64_t> display) {
  capture_stop();
  std::lock_guard lock(capturer_mutex_);
  std::uint64_t index = 0;
  {
    std::lock_guard display_lock(display_mutex_);
    if (display) display_ = *display;
    index = display_;
  }
  auto listed = capture_->displays();
  if (auto* error = std::get_if<std::string>(&listed)) {
    log_line("CAPTURE SCREEN EEEErrr EEEErrr  " + *error);
    return;
  }
  auto& displays = std::get<std::vector<DisplayInfo>>(listed);
  if (index >= displays.size()) {
    log_line("GET DISPLAY  ERERRRRRRRRRR");
    return;
  }
  auto opened = capture_->open(displays[index]);
  if (auto* error = std::get_if<std::string>(&opened)) {
    log_line("_________eeeeee   " + *error);
    return;
  }
  capturer_ = std::move(std::get<std::unique_ptr<ScreenCapturer>>(opened));
  running_ = true;
  log_line("screen start");
}

void ScrapScreen::capture_stop() {
  running_ = false;
  std::lock_guard lock(capturer_mutex_);
  capturer_.reset();
}

void ScrapScreen::get_rgb() {
  std::unique_lock lock(capturer_mutex_);
  if (!capturer_) {
    log_line("NOENOENOENOENOENONEONEONEON  GET RGBBBBBB");
    return;
  }
  const std::size_t w = capturer_->width();
  const std::size_t h = capturer_->height();
  FrameResult result = capturer_->frame();
  if (std::holds_alternative<FrameNotReady>(result)) return;
  if (auto* error = std::get_if<std::string>(&result)) {
    log_line("________________ " + *error);
    lock.unlock();
    capture_stop();
    capture_start(std::nullopt);
    return;
  }
  const FrameView frame = std::get<FrameView>(result);

  const std::size_t m = std::min(w, h);
  if (m <= kMargin) {
    // Nothing to sample on a display this small: publish nothing rather than read outside it.
    if (!too_small_logged_.exchange(true)) {
      log_line("screen too small to sample: " + std::to_string(w) + "x" + std::to_string(h));
    }
    return;
  }
  const std::size_t n = m - kMargin;
  const std::size_t xb = (2 * (w - m) + 200) / 4 * 4;
  const std::size_t y0 = (h - m + kMargin) / 2;
  const float step = static_cast<float>(n) / static_cast<float>(n);
  const std::size_t len = frame.len;

  std::array<std::array<std::uint64_t, 3>, 4> sums{};
  auto add = [&](std::size_t line, std::size_t p) {
    if (p + 2 >= len) return false;
    for (std::size_t k = 0; k < 3; ++k) sums[line][k] += frame.data[p + k];
    return true;
  };
  bool inside = true;
  for (std::size_t i = 0; i < n && inside; ++i) {
    std::size_t x = saturating_index(static_cast<float>(i) * step);
    std::size_t diagonal = xb + 4 * w * (y0 + i) + 4 * x;
    std::size_t mirrored_from_end = 4 + xb + 4 * (w * (y0 + i) + x);
    inside = add(0, diagonal) && mirrored_from_end <= len && add(1, len - mirrored_from_end) &&
             add(2, (2 * w) / 4 * 4 + 4 * w * (y0 + i)) && add(3, (4 * w * h) / 2 + xb + 4 * i);
  }
  if (!inside) {
    // A frame shorter than its dimensions say (padded rows are the capturer's to remove).
    log_line("screen frame of " + std::to_string(len) + " bytes is too short for " +
             std::to_string(w) + "x" + std::to_string(h));
    return;
  }
  std::array<unsigned, 3> total{};
  for (const auto& line : sums) {
    // Byte 2 is red, byte 1 green, byte 0 blue.
    for (std::size_t channel = 0; channel < 3; ++channel) {
      float average = static_cast<float>(line[2 - channel]) / static_cast<float>(n);
      total[channel] += static_cast<unsigned>(std::clamp(average, 0.0F, 255.0F));
    }
  }
  sender_.send({static_cast<std::uint8_t>(total[0] >> 2), static_cast<std::uint8_t>(total[1] >> 2),
                static_cast<std::uint8_t>(total[2] >> 2)});
}

}  // namespace qd
