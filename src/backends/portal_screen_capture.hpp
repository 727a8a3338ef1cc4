#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "seams/screen_capture.hpp"

namespace qd {

// Screen capture through the desktop portal's ScreenCast interface (D-Bus, sdbus-c++) with the
// frames from PipeWire: what a Wayland desktop offers instead of reading the screen. Each capture
// start opens a portal session on a thread of its own, so whoever starts capture never waits for
// the user to answer the share-screen dialog; the capturer gives no frame until the session
// streams. Monitors are shared until revoked: the restore token of the last session is kept in
// `state_dir`, and the dialog shows only when the portal has none or refuses it.
// Thread-safety: used under the sampler's capturer lock; sessions run on their own threads.
class PortalScreenCapture : public ScreenCapture {
 public:
  struct Options {
    std::filesystem::path state_dir;  // where the restore token is kept
    std::string bus_address;          // the session bus when empty
    // How long the user may take to answer the dialog, and how long the desktop may take to
    // agree a picture format once the stream is connected.
    std::chrono::seconds dialog_timeout{180};
    std::chrono::seconds format_timeout{5};
  };
  explicit PortalScreenCapture(Options options);
  // Waits (briefly) for the sessions still closing.
  ~PortalScreenCapture() override;

  // The portal lists monitors only once the user has shared them: capture opens by index.
  Result<std::vector<DisplayInfo>> displays() override;
  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo& display) override;
  Result<std::unique_ptr<ScreenCapturer>> open_index(std::uint64_t index) override;

  // $XDG_STATE_HOME/qd-driver, by default ~/.local/state/qd-driver.
  static std::filesystem::path default_state_dir();
  static constexpr const char* kTokenFile = "screencast-restore-token";

 private:
  Options options_;
  // Sessions still running or closing, counted so the destructor can wait for them.
  struct Sessions {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
};

}  // namespace qd
