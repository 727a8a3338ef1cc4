// The X11 capture backend against a real Xvfb server painted with known colours.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "qd_screen/scrap_screen.hpp"
#include "qd_screen/xcb_screen_capture.hpp"

namespace qd {
namespace {

using Colour = std::vector<std::uint8_t>;

// Each test gets its own Xvfb child process and an XCB connection to it. DISPLAY is pointed at
// that server, so code that opens the default display reaches it.
class XvfbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    // A display number nobody uses; tests may run side by side.
    for (int attempt = 0; attempt < 20 && conn_ == nullptr; ++attempt) {
      // The number stays in 100..899 and shifts by 37 per attempt. For example, pid 4321 gives
      // :421 on attempt 0 and :458 on attempt 1.
      int number = 100 + static_cast<int>((getpid() + attempt * 37) % 800);
      std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      // A lock file means some server already owns that number, so no fork is spent on it.
      if (access(lock.c_str(), F_OK) == 0) continue;
      display_ = ":" + std::to_string(number);
      pid_ = fork();
      if (pid_ == 0) {
        execl("/usr/bin/Xvfb", "Xvfb", display_.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
              "0", "3200x1080x24", static_cast<char*>(nullptr));
        // This runs only if execl fails; _exit skips the parent's atexit and test teardown in the
        // child.
        _exit(127);
      }
      // Polls up to 100 times at 50 ms, about 5 s, until the server accepts connections.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(conn) == 0) {
          conn_ = conn;
          break;
        }
        // xcb_connect returns an object even on failure, so it must still be released.
        xcb_disconnect(conn);
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // that display was taken
          pid_ = -1;
          break;
        }
      }
      // The server is alive but never answered, so it is stopped and reaped before the next number
      // is tried.
      if (conn_ == nullptr && pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    // All 20 attempts failed.
    ASSERT_NE(conn_, nullptr) << "Xvfb did not start";
    setenv("DISPLAY", display_.c_str(), 1);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }

  void TearDown() override {
    if (conn_) xcb_disconnect(conn_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Paints a rectangle of the root window (24-bit TrueColor: 0xRRGGBB).
  void paint(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, screen_->root, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t rect{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, screen_->root, gc, 1, &rect);
    xcb_free_gc(conn_, gc);
    // Waiting for a reply forces the queued fill to be processed before paint returns; the reply
    // is freed unread.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
  }

  void xrandr(const std::string& args) {
    std::string command = "DISPLAY=" + display_ + " xrandr " + args;
    // A failed ASSERT here only leaves this helper, so the calling test keeps running.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Waits about 1 s (200 × 5 ms) and returns nullopt if no new value arrives.
  static std::optional<Colour> next_colour(WatchReceiver<Colour>& watcher) {
    for (int i = 0; i < 200; ++i) {
      if (watcher.has_changed()) return watcher.borrow_and_update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

TEST_F(XvfbFixture, PaintedColoursArePublishedForEachMonitor) {
  paint(0, 0, 1920, 1080, 0x123456);
  paint(1920, 0, 1280, 1080, 0xA0B0C0);
  // LEFT covers the first 1920 columns, and RIGHT sits at x 1920 with 720 rows, inside the painted
  // area.
  xrandr("--setmonitor LEFT 1920/508x1080/286+0+0 screen");
  xrandr("--setmonitor RIGHT 1280/338x720/190+1920+0 none");

  XcbScreenCapture capture;
  auto listed = capture.displays();
  ASSERT_TRUE(std::holds_alternative<std::vector<DisplayInfo>>(listed))
      << std::get<std::string>(listed);
  auto displays = std::get<std::vector<DisplayInfo>>(listed);
  ASSERT_EQ(displays.size(), 2U);
  EXPECT_EQ(displays[0].x, 0);
  EXPECT_EQ(displays[1].x, 1920);
  EXPECT_EQ(displays[1].height, 720U);

  ScrapScreen sampler(std::make_unique<XcbScreenCapture>());
  auto watcher = sampler.get_watcher();
  sampler.capture_start(0);
  ASSERT_TRUE(sampler.running());
  EXPECT_EQ(next_colour(watcher), (Colour{0x12, 0x34, 0x56}));
  sampler.capture_start(1);
  // Marks the current value as seen so that a stale colour from monitor 0 is not taken as the
  // result.
  watcher.borrow_and_update();
  EXPECT_EQ(next_colour(watcher), (Colour{0xA0, 0xB0, 0xC0}));
}

}  // namespace
}  // namespace qd
