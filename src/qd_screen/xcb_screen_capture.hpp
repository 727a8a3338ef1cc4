#pragma once

#include "qd_screen/screen_capture.hpp"

namespace qd {

// Screen capture on X11: displays are the RandR monitors sorted by position (RandR reorders
// them when one becomes primary), or the whole screen without RandR. Each frame fetches only
// the sampled pixels through MIT-SHM into a frame-sized buffer; the rest stays zero.
class XcbScreenCapture : public ScreenCapture {
 public:
  std::variant<std::vector<DisplayInfo>, std::string> displays() override;
  std::variant<std::unique_ptr<ScreenCapturer>, std::string> open(
      const DisplayInfo& display) override;
};

}  // namespace qd
