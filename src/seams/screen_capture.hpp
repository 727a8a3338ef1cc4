#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace qd {

// One display of the host, in the capture facility's fixed order.
struct DisplayInfo {
  std::string name;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// A frame: 32-bit pixels in B, G, R, X order, rows 4 * width bytes apart, top-left first. The
// bytes stay valid until the capturer's next frame().
struct FrameView {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  bool unchanged = false;  // the previous frame's bytes, nothing drawn over them since
};
// No frame yet (nullopt) is not a failure: the sampler simply skips that period.
using FrameResult = Result<std::optional<FrameView>>;

// A capturer bound to one display. A frame may hand back the previous frame's bytes, untouched
// and flagged unchanged, when the display has not changed since: the sampler then publishes the
// same colour again without reading them. Thread-safety: used by one thread at a time.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual unsigned width() const = 0;
  virtual unsigned height() const = 0;
  virtual FrameResult frame() = 0;
  // True once frame() has failed for good: the user stopped sharing the screen or refused to.
  // Starting again would put the same question to the user, so the sampler stops instead.
  virtual bool ended() const { return false; }
};

// The screen capture seam: X11 (xcb-shm, RandR monitors) or the desktop portal in the service,
// synthetic frames in tests. Thread-safety: used under the sampler's capturer lock.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  virtual Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo& display) = 0;
  // Called first at each capture start. A backend that learns its displays only once the user
  // has chosen what to share (the desktop portal's dialog, which must not hold up whoever starts
  // capture) answers at once with a capturer of the index-th display that gives no frame until
  // then. Others answer nullptr and are opened through displays() and open().
  virtual Result<std::unique_ptr<ScreenCapturer>> open_index(std::uint64_t index) {
    return std::unique_ptr<ScreenCapturer>{};
  }
};

// Where the colour sampler reads a width x height frame: `n` pixels along each of four lines
// (the centred square's diagonal, the same counted back from the frame's end, the middle column
// and the middle row, which runs on into the next row when the height is odd). Each accessor is
// the byte offset of pixel i's blue byte; the sampler reads it and the two after it.
struct SampledLines {
  std::size_t n = 0;  // 0 when the shorter side is 100 pixels or less: nothing is read
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t left = 0;  // bytes from a row's start to the square's left edge
  std::size_t top = 0;   // the square's first row

  std::size_t diagonal(std::size_t i) const { return left + 4 * width * (top + i) + 4 * i; }
  // Subtracted from the frame's length: a frame shorter than its dimensions moves this line.
  std::size_t mirrored_from_end(std::size_t i) const {
    return 4 + left + 4 * (width * (top + i) + i);
  }
  std::size_t column(std::size_t i) const { return (2 * width) / 4 * 4 + 4 * width * (top + i); }
  std::size_t middle(std::size_t i) const { return (4 * width * height) / 2 + left + 4 * i; }
};
SampledLines sampled_lines(unsigned width, unsigned height);

// A rectangle of a display, in pixels from its top-left corner.
struct PixelRect {
  unsigned x = 0, y = 0, width = 0, height = 0;
};
// Rectangles, none larger than `max_pixels`, that together hold every byte the sampler reads
// from a whole frame (4 * width * height bytes): what a capturer needs to fetch. Empty when
// nothing is read.
std::vector<PixelRect> sampled_rects(unsigned width, unsigned height, std::size_t max_pixels);

}  // namespace qd
