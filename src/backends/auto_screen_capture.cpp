/*
 * Chooses between an X11 and a desktop-portal screen capture backend. choose_screen_backend weighs
 * its signals in a fixed order: a BadMatch from an earlier X11 capture, then XDG_SESSION_TYPE,
 * then WAYLAND_DISPLAY, and last the session type that logind reports over the system D-Bus.
 * AutoScreenCapture lists and opens displays through X11 and wraps each capturer so that a
 * BadMatch frame error sets a shared flag. open_index reads that flag, so the next capture start
 * after a BadMatch goes to the portal.
 */
#include "backends/auto_screen_capture.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include "backends/xcb_screen_capture.hpp"
#include "runtime/log.hpp"

namespace qd {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr auto kLogindTimeout = std::chrono::seconds(2);

// True only for a non-null, non-empty value, so an empty variable counts as unset.
bool set(const char* value) {
  return value != nullptr && value[0] != '\0';
}

// Notes BadMatch for the next capture start; the sampler restarts capture after any failure.
class WatchedCapturer : public ScreenCapturer {
 public:
  WatchedCapturer(std::unique_ptr<ScreenCapturer> inner,
                  std::shared_ptr<std::atomic<bool>> bad_match)
      : inner_(std::move(inner)), bad_match_(std::move(bad_match)) {}
  unsigned width() const override { return inner_->width(); }
  unsigned height() const override { return inner_->height(); }
  FrameResult frame() override {
    FrameResult result = inner_->frame();
    // Only failed frames are checked. The error is still returned unchanged, so the sampler
    // restarts capture and the restarted open_index chooses the portal.
    if (!result && is_bad_match(result.error())) *bad_match_ = true;
    return result;
  }
  bool ended() const override { return inner_->ended(); }

 private:
  std::unique_ptr<ScreenCapturer> inner_;
  std::shared_ptr<std::atomic<bool>> bad_match_;
};

// Reads the Type property of a logind session object, with a two-second time-out. A failed call
// throws to the caller.
std::string session_type(sdbus::IConnection& bus, const std::string& session) {
  sdbus::Variant type;
  sdbus::createProxy(bus, kLogin, session)
      ->callMethod("Get")
      .onInterface("org.freedesktop.DBus.Properties")
      .withTimeout(kLogindTimeout)
      .withArguments(std::string("org.freedesktop.login1.Session"), std::string("Type"))
      .storeResultsTo(type);
  return type.get<std::string>();
}

}  // namespace

ScreenBackendChoice choose_screen_backend(const EnvLookup& env, const SessionTypeProbe& logind,
                                          bool x11_bad_match) {
  if (x11_bad_match) {
    return {ScreenBackend::kPortal,
            "the X server refused to read the screen (BadMatch): Wayland windows are on it"};
  }
  // With XDG_SESSION_TYPE=x11 and WAYLAND_DISPLAY set, the portal is still chosen, because
  // WAYLAND_DISPLAY is checked before a non-wayland type is trusted.
  const char* type = env("XDG_SESSION_TYPE");
  if (set(type) && std::string(type) == "wayland") {
    return {ScreenBackend::kPortal, "XDG_SESSION_TYPE is wayland"};
  }
  if (set(env("WAYLAND_DISPLAY"))) return {ScreenBackend::kPortal, "WAYLAND_DISPLAY is set"};
  if (set(type)) return {ScreenBackend::kX11, "XDG_SESSION_TYPE is " + std::string(type)};
  // logind is asked only when neither variable gives an answer. If the probe yields nothing, the
  // choice falls through to X11.
  if (auto probed = logind()) {
    if (*probed == "wayland") return {ScreenBackend::kPortal, "logind reports a wayland session"};
    return {ScreenBackend::kX11, "logind reports a " + *probed + " session"};
  }
  return {ScreenBackend::kX11, "no sign of a Wayland session"};
}

std::optional<std::string> logind_session_type() {
  try {
    auto bus = sdbus::createSystemBusConnection();
    try {
      return session_type(*bus, "/org/freedesktop/login1/session/auto");
    } catch (const sdbus::Error&) {
      // Not in a session (a user unit): the user's graphical session then.
    }
    sdbus::Variant display;
    sdbus::createProxy(*bus, kLogin, "/org/freedesktop/login1/user/self")
        ->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(kLogindTimeout)
        .withArguments(std::string("org.freedesktop.login1.User"), std::string("Display"))
        .storeResultsTo(display);
    // User.Display is a pair of session id and object path. A path of "/" means the user has no
    // graphical session.
    auto session = std::get<1>(display.get<sdbus::Struct<std::string, sdbus::ObjectPath>>());
    if (session == "/") return std::nullopt;
    return session_type(*bus, session);
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

AutoScreenCapture::AutoScreenCapture(std::unique_ptr<ScreenCapture> x11,
                                     std::unique_ptr<ScreenCapture> portal, EnvLookup env,
                                     SessionTypeProbe logind)
    : x11_(std::move(x11)),
      portal_(std::move(portal)),
      env_(std::move(env)),
      logind_(std::move(logind)) {}

// Displays always come from X11, even when captures later open through the portal.
Result<std::vector<DisplayInfo>> AutoScreenCapture::displays() {
  return x11_->displays();
}

Result<std::unique_ptr<ScreenCapturer>> AutoScreenCapture::open(const DisplayInfo& display) {
  auto opened = x11_->open(display);
  if (!opened) return opened.error();
  return std::unique_ptr<ScreenCapturer>(
      std::make_unique<WatchedCapturer>(std::move(opened.value()), bad_match_));
}

Result<std::unique_ptr<ScreenCapturer>> AutoScreenCapture::open_index(std::uint64_t index) {
  // The choice is made again at every start, so a BadMatch takes effect at the next one.
  const ScreenBackendChoice choice = choose_screen_backend(env_, logind_, *bad_match_);
  if (choice.backend == ScreenBackend::kPortal) {
    log_line("screen capture through the desktop portal: " + choice.reason);
    return portal_->open_index(index);
  }
  log_line("screen capture through X11: " + choice.reason);
  return x11_->open_index(index);
}

}  // namespace qd
