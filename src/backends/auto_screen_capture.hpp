#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "seams/screen_capture.hpp"

namespace qd {

enum class ScreenBackend { kX11, kPortal };

struct ScreenBackendChoice {
  ScreenBackend backend = ScreenBackend::kX11;
  std::string reason;
};

// The environment as getenv answers it, and the session type logind reports for this user.
using EnvLookup = std::function<const char*(const char*)>;
using SessionTypeProbe = std::function<std::optional<std::string>()>;

// The desktop portal on a Wayland session (XWayland shows X11 clients nothing of Wayland
// windows), X11 otherwise. A systemd user unit may lack the session's variables: logind is asked
// then. An X11 capture that met BadMatch on the root window is on a Wayland desktop whatever the
// variables say.
ScreenBackendChoice choose_screen_backend(const EnvLookup& env, const SessionTypeProbe& logind,
                                          bool x11_bad_match);

// The session type logind knows for this process's session or, outside one (a user unit), for
// the user's graphical session; nullopt when it cannot tell.
std::optional<std::string> logind_session_type();

// Picks the backend at each capture start and says which and why in one log line.
// Thread-safety: used under the sampler's capturer lock, as its backends are.
class AutoScreenCapture : public ScreenCapture {
 public:
  AutoScreenCapture(std::unique_ptr<ScreenCapture> x11, std::unique_ptr<ScreenCapture> portal,
                    EnvLookup env, SessionTypeProbe logind);

  Result<std::vector<DisplayInfo>> displays() override;
  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo& display) override;
  Result<std::unique_ptr<ScreenCapturer>> open_index(std::uint64_t index) override;

 private:
  std::unique_ptr<ScreenCapture> x11_;
  std::unique_ptr<ScreenCapture> portal_;
  EnvLookup env_;
  SessionTypeProbe logind_;
  // Set by an X11 capturer (on the sampler's thread) that met BadMatch.
  std::shared_ptr<std::atomic<bool>> bad_match_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qd
