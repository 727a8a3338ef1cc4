#pragma once

#include "seams/screen_capture.hpp"

namespace qd {

// Screen capture on X11: displays are the RandR monitors sorted by position (RandR reorders
// them when one becomes primary), or the whole screen without RandR. A frame fetches only the
// rectangles holding the sampled pixels, through MIT-SHM, into a frame-sized buffer whose other
// pixels stay zero; and with the DAMAGE extension, only when something was drawn over them
// since the last fetch.
class XcbScreenCapture : public ScreenCapture {
 public:
  // `whole_frame` fetches every pixel instead (for comparison in benchmarks).
  explicit XcbScreenCapture(bool whole_frame = false) : whole_frame_(whole_frame) {}
  Result<std::vector<DisplayInfo>> displays() override;
  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo& display) override;

 private:
  bool whole_frame_;
};

// Whether a frame failed because the X server refused to read the root window (BadMatch): what
// XWayland answers while Wayland windows are on the screen.
bool is_bad_match(const Error& error);

}  // namespace qd
