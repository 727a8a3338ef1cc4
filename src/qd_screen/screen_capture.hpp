#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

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
};
struct FrameNotReady {};
using FrameResult = std::variant<FrameView, FrameNotReady, std::string>;

// A capturer bound to one display. Thread-safety: used by one thread at a time.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual unsigned width() const = 0;
  virtual unsigned height() const = 0;
  virtual FrameResult frame() = 0;
};

// The screen capture seam: X11 (xcb-shm, RandR monitors) in the service, synthetic frames in
// tests. Thread-safety: used under the sampler's capturer lock.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual std::variant<std::vector<DisplayInfo>, std::string> displays() = 0;
  virtual std::variant<std::unique_ptr<ScreenCapturer>, std::string> open(
      const DisplayInfo& display) = 0;
};

// The pixels the colour sampler reads, as rows and columns of the frame: a centred square of
// side m - 100 (m = the shorter side), plus the middle row, which for an odd height runs on into
// the next row. A capturer may fetch just these.
struct SampledRegion {
  unsigned x = 0, y = 0, side = 0;  // the square
  unsigned middle_row = 0;          // first of the rows holding the horizontal line
  unsigned middle_rows = 0;         // 1, or 2 when the line wraps
};
// Empty (side 0) when the shorter side is 100 pixels or less.
SampledRegion sampled_region(unsigned width, unsigned height);

}  // namespace qd
