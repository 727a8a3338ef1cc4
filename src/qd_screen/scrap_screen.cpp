#include "qd_screen/scrap_screen.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <optional>

#include "runtime/log.hpp"

namespace qd {

namespace {

// Below this shorter side there is nothing left to sample once the 50-pixel margins are taken.
constexpr unsigned kMargin = 100;

bool contains(const PixelRect& r, std::size_t x, std::size_t y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

}  // namespace

SampledLines sampled_lines(unsigned width, unsigned height) {
  SampledLines lines;
  lines.width = width;
  lines.height = height;
  const std::size_t m = std::min(width, height);
  if (m <= kMargin) return lines;
  lines.n = m - kMargin;
  lines.left = (2 * (width - m) + 200) / 4 * 4;
  lines.top = (height - m + kMargin) / 2;
  return lines;
}

// Walks each line in order and grows a bounding box while it stays within `max_pixels`, so a
// diagonal becomes a chain of small squares and a straight line one thin strip. Pixels an earlier
// rectangle holds are passed over: on most displays the second line retraces the first.
std::vector<PixelRect> sampled_rects(unsigned width, unsigned height, std::size_t max_pixels) {
  const SampledLines lines = sampled_lines(width, height);
  std::vector<PixelRect> rects;
  if (lines.n == 0) return rects;
  const std::size_t len = 4 * lines.width * lines.height;
  std::optional<PixelRect> open;
  auto close = [&] {
    if (open) rects.push_back(*open);
    open.reset();
  };
  auto add_byte = [&](std::size_t byte) {
    if (byte >= len) return;  // the sampler refuses such a frame before reading it
    const std::size_t x = byte / 4 % lines.width;
    const std::size_t y = byte / 4 / lines.width;
    if (open && contains(*open, x, y)) return;
    if (std::any_of(rects.begin(), rects.end(), [&](const auto& r) { return contains(r, x, y); }))
      return;
    if (open) {
      const std::size_t x0 = std::min<std::size_t>(open->x, x);
      const std::size_t y0 = std::min<std::size_t>(open->y, y);
      const std::size_t x1 = std::max<std::size_t>(open->x + open->width, x + 1);
      const std::size_t y1 = std::max<std::size_t>(open->y + open->height, y + 1);
      if ((x1 - x0) * (y1 - y0) <= max_pixels) {
        *open = PixelRect{static_cast<unsigned>(x0), static_cast<unsigned>(y0),
                          static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0)};
        return;
      }
      close();
    }
    open = PixelRect{static_cast<unsigned>(x), static_cast<unsigned>(y), 1, 1};
  };
  // The three bytes of a read straddle two pixels when the middle row starts mid-pixel (odd
  // width and height).
  auto add_read = [&](std::size_t byte) {
    add_byte(byte);
    add_byte(byte + 2);
  };
  for (std::size_t i = 0; i < lines.n; ++i) add_read(lines.diagonal(i));
  close();
  for (std::size_t i = 0; i < lines.n; ++i) {
    if (lines.mirrored_from_end(i) <= len) add_read(len - lines.mirrored_from_end(i));
  }
  close();
  for (std::size_t i = 0; i < lines.n; ++i) add_read(lines.column(i));
  close();
  for (std::size_t i = 0; i < lines.n; ++i) add_read(lines.middle(i));
  close();
  return rects;
}

ScrapScreen::ScrapScreen(std::unique_ptr<ScreenCapture> capture) : capture_(std::move(capture)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "qd-screen");
    std::unique_lock lock(park_mutex_);
    while (!quit_) {
      // No device in screen mode: sleep until one starts capture instead of polling.
      if (!running_) {
        wake_.wait(lock, [this] { return quit_ || running_; });
        continue;
      }
      if (wake_.wait_for(lock, kPeriod, [this] { return quit_.load(); })) break;
      lock.unlock();
      if (running_) get_rgb();
      lock.lock();
    }
  });
}

ScrapScreen::~ScrapScreen() {
  set_and_wake(quit_, true);
  thread_.join();
}

// Under the park lock, so the sampler cannot miss the change between testing it and sleeping.
void ScrapScreen::set_and_wake(std::atomic<bool>& flag, bool value) {
  {
    std::lock_guard lock(park_mutex_);
    flag = value;
  }
  wake_.notify_all();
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
  auto deferred = capture_->open_index(index);
  if (!deferred) {
    log_line("_________eeeeee   " + deferred.error().message);
    return;
  }
  if (deferred.value()) {
    capturer_ = std::move(deferred.value());
    set_and_wake(running_, true);
    log_line("screen start");
    return;
  }
  auto listed = capture_->displays();
  if (!listed) {
    log_line(LogLevel::kWarning, "CAPTURE SCREEN EEEErrr EEEErrr  " + listed.error().message);
    return;
  }
  auto& displays = listed.value();
  if (index >= displays.size()) {
    log_line(LogLevel::kWarning, "GET DISPLAY  ERERRRRRRRRRR");
    return;
  }
  auto opened = capture_->open(displays[index]);
  if (!opened) {
    log_line(LogLevel::kWarning, "_________eeeeee   " + opened.error().message);
    return;
  }
  capturer_ = std::move(opened.value());
  set_and_wake(running_, true);
  log_line("screen start");
}

void ScrapScreen::capture_stop() {
  running_ = false;
  std::lock_guard lock(capturer_mutex_);
  capturer_.reset();
  last_colour_.reset();
}

void ScrapScreen::get_rgb() {
  std::unique_lock lock(capturer_mutex_);
  if (!capturer_) {
    log_line(LogLevel::kDebug, "NOENOENOENOENOENONEONEONEON  GET RGBBBBBB");
    return;
  }
  const std::size_t w = capturer_->width();
  const std::size_t h = capturer_->height();
  FrameResult result = capturer_->frame();
  if (!result) {
    if (capturer_->ended()) {
      // Under the same lock: a capture started meanwhile is not this one to stop.
      log_line(LogLevel::kWarning, "screen capture ended: " + result.error().message);
      running_ = false;
      capturer_.reset();
      last_colour_.reset();
      return;
    }
    log_line(LogLevel::kWarning, "________________ " + result.error().message);
    lock.unlock();
    capture_stop();
    capture_start(std::nullopt);
    return;
  }
  if (!result.value()) return;  // no frame yet
  const FrameView frame = *result.value();
  // The sampled pixels lie one row apart in a frame-sized buffer, so reading them again costs a
  // cache miss each: most of a still screen's cost.
  if (frame.unchanged && last_colour_) {
    sender_.send(*last_colour_);
    return;
  }

  const SampledLines lines = sampled_lines(static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (lines.n == 0) {
    // Nothing to sample on a display this small: publish nothing rather than read outside it.
    if (!too_small_logged_.exchange(true)) {
      log_line(LogLevel::kWarning,
               "screen too small to sample: " + std::to_string(w) + "x" + std::to_string(h));
    }
    return;
  }
  const std::size_t n = lines.n;
  const std::size_t len = frame.len;

  std::array<std::array<std::uint64_t, 3>, 4> sums{};
  auto add = [&](std::size_t line, std::size_t p) {
    if (p + 2 >= len) return false;
    for (std::size_t k = 0; k < 3; ++k) sums[line][k] += frame.data[p + k];
    return true;
  };
  bool inside = true;
  for (std::size_t i = 0; i < n && inside; ++i) {
    std::size_t mirrored_from_end = lines.mirrored_from_end(i);
    inside = add(0, lines.diagonal(i)) && mirrored_from_end <= len &&
             add(1, len - mirrored_from_end) && add(2, lines.column(i)) && add(3, lines.middle(i));
  }
  if (!inside) {
    // A frame shorter than its dimensions say (padded rows are the capturer's to remove).
    log_line(LogLevel::kWarning, "screen frame of " + std::to_string(len) +
                                     " bytes is too short for " + std::to_string(w) + "x" +
                                     std::to_string(h));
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
  last_colour_ = {static_cast<std::uint8_t>(total[0] >> 2),
                  static_cast<std::uint8_t>(total[1] >> 2),
                  static_cast<std::uint8_t>(total[2] >> 2)};
  sender_.send(*last_colour_);
}

}  // namespace qd
