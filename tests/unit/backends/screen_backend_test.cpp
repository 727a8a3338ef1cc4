/*
 * Checks how the screen backend is chosen and when it changes. The first test hands
 * choose_screen_backend a fake environment lookup and a fake logind query for each case. It then
 * checks the backend, the exact reason text, and whether logind was asked. The second test runs
 * ScrapScreen over an AutoScreenCapture that holds an X11 capture whose frames always fail and a
 * portal that counts its starts. It checks that only the BadMatch error leads to a portal start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "backends/auto_screen_capture.hpp"
#include "qd_screen/scrap_screen.hpp"

namespace qd {
namespace {

// The cases show the order of precedence. BadMatch overrides XDG_SESSION_TYPE=x11, and
// XDG_SESSION_TYPE overrides logind. A non-empty WAYLAND_DISPLAY overrides DISPLAY, while an empty
// one counts as unset. With no variables and no logind answer, X11 is chosen.
TEST(ScreenBackend, ChoiceFollowsTheSession) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> logind;
    bool bad_match;
    ScreenBackend expected;
    const char* reason;
  };
  const auto portal = ScreenBackend::kPortal;
  const auto x11 = ScreenBackend::kX11;
  const Case cases[] = {
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
       "x11",
       false,
       portal,
       "XDG_SESSION_TYPE is wayland"},
      // XWayland sets DISPLAY too.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       std::nullopt,
       false,
       portal,
       "WAYLAND_DISPLAY is set"},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}},
       "wayland",
       false,
       x11,
       "XDG_SESSION_TYPE is x11"},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
       "x11",
       false,
       x11,
       "logind reports a x11 session"},
      // A user unit without the session's variables.
      {{}, "wayland", false, portal, "logind reports a wayland session"},
      {{}, std::nullopt, false, x11, "no sign of a Wayland session"},
      {{{"XDG_SESSION_TYPE", "x11"}},
       "x11",
       true,
       portal,
       "the X server refused to read the screen (BadMatch): Wayland windows are on it"},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The lookup returns nullptr for absent names, as getenv does; the second lambda records
    // whether logind was queried.
    auto choice = choose_screen_backend(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&] {
          asked = true;
          return c.logind;
        },
        c.bad_match);
    EXPECT_EQ(choice.backend, c.expected) << c.reason;
    EXPECT_EQ(choice.reason, c.reason);
    // logind is asked only when the variables cannot tell.
    EXPECT_EQ(asked,
              c.env.count("XDG_SESSION_TYPE") == 0 && !c.bad_match &&
                  (c.env.count("WAYLAND_DISPLAY") == 0 || c.env.at("WAYLAND_DISPLAY").empty()))
        << c.reason;
  }
}

// An X server that fails every frame with the given error.
class FailingX11 : public ScreenCapture {
 public:
  // Lists one 640x480 display; open always succeeds, and each frame of the capturer is an error
  // carrying the given text.
  explicit FailingX11(std::string error) : error_(std::move(error)) {}
  Result<std::vector<DisplayInfo>> displays() override {
    return std::vector<DisplayInfo>{{"screen", 0, 0, 640, 480}};
  }
  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo&) override {
    struct Capturer : ScreenCapturer {
      std::string error;
      unsigned width() const override { return 640; }
      unsigned height() const override { return 480; }
      FrameResult frame() override { return Error{error}; }
    };
    auto capturer = std::make_unique<Capturer>();
    capturer->error = error_;
    return std::unique_ptr<ScreenCapturer>(std::move(capturer));
  }

 private:
  std::string error_;
};

// Counts the capture starts that reach it; its capturer never has a frame.
class CountingPortal : public ScreenCapture {
 public:
  // displays and open both fail, so a start can only arrive through open_index. The counter is
  // atomic because capture starts may run on another thread.
  explicit CountingPortal(std::atomic<int>& opened) : opened_(opened) {}
  Result<std::vector<DisplayInfo>> displays() override { return Error{"not listed"}; }
  Result<std::unique_ptr<ScreenCapturer>> open(const DisplayInfo&) override {
    return Error{"not listed"};
  }
  Result<std::unique_ptr<ScreenCapturer>> open_index(std::uint64_t) override {
    struct Waiting : ScreenCapturer {
      unsigned width() const override { return 0; }
      unsigned height() const override { return 0; }
      // An empty result rather than an error, so the sampler keeps the portal capture open instead
      // of failing again.
      FrameResult frame() override { return FrameResult(std::nullopt); }
    };
    ++opened_;
    return std::unique_ptr<ScreenCapturer>(std::make_unique<Waiting>());
  }

 private:
  std::atomic<int>& opened_;
};

// XWayland refuses to read the root window while Wayland windows show (BadMatch): the restart
// after that failure goes through the portal, whatever the variables said. Other X errors stay
// on X11.
TEST(ScreenBackend, BadMatchOnX11SwitchesToThePortal) {
  // The two errors differ only in the X error number. Per the test comment, error 8 (BadMatch)
  // must switch to the portal, and error 11 must not.
  for (const auto& [error, switches] :
       {std::pair{"xcb shm get image failed (X error 8)", true},
        std::pair{"xcb shm get image failed (X error 11)", false}}) {
    std::atomic<int> opened{0};
    // The environment says x11 and logind answers nothing, so the first choice is X11. The portal
    // can only be reached through the switch after a failed frame. opened is declared before
    // sampler, so it outlives the portal.
    ScrapScreen sampler(std::make_unique<AutoScreenCapture>(
        std::make_unique<FailingX11>(error), std::make_unique<CountingPortal>(opened),
        [](const char* name) -> const char* {
          return std::string(name) == "XDG_SESSION_TYPE" ? "x11" : nullptr;
        },
        [] { return std::optional<std::string>(); }));
    sampler.capture_start(0);
    // Polls for up to 500 ms. In the case that must not switch, the full wait passes before opened
    // is checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (opened == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(opened > 0, switches) << error;
    sampler.capture_stop();
  }
}

}  // namespace
}  // namespace qd
