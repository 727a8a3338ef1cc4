// The X11 capture backend against a real Xvfb server painted with known colours.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "qd_screen/scrap_screen.hpp"
#include "backends/xcb_screen_capture.hpp"

namespace qd {
namespace {

using Colour = std::vector<std::uint8_t>;

class XvfbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    // A display number nobody uses; tests may run side by side.
    for (int attempt = 0; attempt < 20 && conn_ == nullptr; ++attempt) {
      int number = 100 + static_cast<int>((getpid() + attempt * 37) % 800);
      std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      display_ = ":" + std::to_string(number);
      std::vector<std::string> args{"Xvfb", display_,  "-noreset", "-nolisten",
                                    "tcp",  "-screen", "0",        "3840x1080x24"};
      for (auto& option : server_options()) args.push_back(option);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      pid_ = fork();
      if (pid_ == 0) {
        execv("/usr/bin/Xvfb", argv.data());
        _exit(127);
      }
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(conn) == 0) {
          conn_ = conn;
          break;
        }
        xcb_disconnect(conn);
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // that display was taken
          pid_ = -1;
          break;
        }
      }
      if (conn_ == nullptr && pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    ASSERT_NE(conn_, nullptr) << "Xvfb did not start";
    setenv("DISPLAY", display_.c_str(), 1);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }

  virtual std::vector<std::string> server_options() { return {}; }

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
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
  }

  // Fills the rectangle with pixels from a seeded generator, so that every pixel differs from
  // its neighbours and from black.
  void paint_noise(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                   unsigned seed) {
    xcb_gcontext_t gc = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc, screen_->root, 0, nullptr);
    std::mt19937 random(seed);
    const std::size_t row_bytes = std::size_t{w} * 4;
    const std::size_t rows_per_request =
        std::max<std::size_t>(1, (xcb_get_maximum_request_length(conn_) * 4 - 64) / row_bytes);
    for (std::size_t row = 0; row < h; row += rows_per_request) {
      const std::size_t rows = std::min<std::size_t>(rows_per_request, h - row);
      std::vector<std::uint8_t> pixels(rows * row_bytes);
      for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc, w,
                    static_cast<std::uint16_t>(rows), x, static_cast<std::int16_t>(y + row), 0,
                    screen_->root_depth, static_cast<std::uint32_t>(pixels.size()), pixels.data());
    }
    xcb_free_gc(conn_, gc);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  void xrandr(const std::string& args) {
    std::string command = "DISPLAY=" + display_ + " xrandr " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static std::optional<Colour> next_colour(WatchReceiver<Colour>& watcher) {
    for (int i = 0; i < 200; ++i) {
      if (watcher.has_changed()) return watcher.borrow_and_update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // The first published colour equal to `expected`, or the last one seen within two seconds.
  static std::optional<Colour> colour_becoming(WatchReceiver<Colour>& watcher,
                                               const Colour& expected) {
    std::optional<Colour> seen;
    for (int i = 0; i < 60 && seen != expected; ++i) {
      if (auto next = next_colour(watcher)) seen = next;
    }
    return seen;
  }

  pid_t pid_ = -1;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

TEST_F(XvfbFixture, PaintedColoursArePublishedForEachMonitor) {
  paint(0, 0, 1920, 1080, 0x123456);
  paint(1920, 0, 1280, 1080, 0xA0B0C0);
  xrandr("--setmonitor LEFT 1920/508x1080/286+0+0 screen");
  xrandr("--setmonitor RIGHT 1280/338x720/190+1920+0 none");

  XcbScreenCapture capture;
  auto listed = capture.displays();
  ASSERT_TRUE(listed) << listed.error().message;
  auto displays = listed.value();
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
  watcher.borrow_and_update();
  EXPECT_EQ(next_colour(watcher), (Colour{0xA0, 0xB0, 0xC0}));
}

// Odd sizes on purpose: a width or height that exceeds the shorter side by an odd count moves the
// second line one pixel off the first, and an odd width and height start the middle row's reads
// in the middle of a pixel.
TEST_F(XvfbFixture, SampledRectanglesReadTheSameBytesAsTheWholeFrame) {
  paint_noise(0, 0, 3840, 1080, 7);
  xrandr("--setmonitor WIDE 1921/508x1080/286+0+0 screen");
  xrandr("--setmonitor ODD 1001/265x999/264+1921+0 none");
  xrandr("--setmonitor TALL 720/190x1001/265+2922+0 none");

  auto listed = XcbScreenCapture().displays();
  ASSERT_TRUE(listed) << listed.error().message;
  auto displays = listed.value();
  ASSERT_EQ(displays.size(), 3U);
  for (std::size_t d = 0; d < displays.size(); ++d) {
    const DisplayInfo& display = displays[d];
    SCOPED_TRACE(std::to_string(display.width) + "x" + std::to_string(display.height));
    auto whole_opened = XcbScreenCapture(true).open(display);
    auto rects_opened = XcbScreenCapture(false).open(display);
    ASSERT_TRUE(whole_opened) << whole_opened.error().message;
    ASSERT_TRUE(rects_opened) << rects_opened.error().message;
    auto whole_frame = whole_opened.value()->frame();
    auto rects_frame = rects_opened.value()->frame();
    ASSERT_TRUE(whole_frame && whole_frame.value());
    ASSERT_TRUE(rects_frame && rects_frame.value());
    const FrameView whole = *whole_frame.value();
    const FrameView rects = *rects_frame.value();
    ASSERT_EQ(whole.len, rects.len);

    const SampledLines lines = sampled_lines(display.width, display.height);
    ASSERT_GT(lines.n, 0U);
    int differing = 0;
    auto compare = [&](std::size_t p) {
      for (std::size_t k = 0; k < 3; ++k) differing += whole.data[p + k] != rects.data[p + k];
    };
    for (std::size_t i = 0; i < lines.n; ++i) {
      compare(lines.diagonal(i));
      compare(whole.len - lines.mirrored_from_end(i));
      compare(lines.column(i));
      compare(lines.middle(i));
    }
    EXPECT_EQ(differing, 0);

    Colour published[2];
    for (bool whole_frame_fetch : {true, false}) {
      ScrapScreen sampler(std::make_unique<XcbScreenCapture>(whole_frame_fetch));
      auto watcher = sampler.get_watcher();
      sampler.capture_start(d);
      auto colour = next_colour(watcher);
      ASSERT_TRUE(colour);
      published[whole_frame_fetch] = *colour;
    }
    EXPECT_EQ(published[0], published[1]);
  }
}

// With DAMAGE a frame is fetched only after drawing over the sampled pixels; without it, every
// frame. Either way the colour follows the screen and is published every period.
class XvfbDrawing : public XvfbFixture, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> server_options() override {
    if (GetParam()) return {};
    return {"-extension", "DAMAGE"};
  }
};

TEST_P(XvfbDrawing, ColourFollowsWhatIsDrawnAndRepeatsWhileNothingIs) {
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn_, &xcb_damage_id);
  ASSERT_EQ(damage != nullptr && damage->present, GetParam());
  paint(0, 0, 3840, 1080, 0x102030);
  ScrapScreen sampler(std::make_unique<XcbScreenCapture>());
  auto watcher = sampler.get_watcher();
  sampler.capture_start(0);
  ASSERT_EQ(colour_becoming(watcher, {0x10, 0x20, 0x30}), (Colour{0x10, 0x20, 0x30}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next_colour(watcher), (Colour{0x10, 0x20, 0x30}));

  paint(0, 0, 3840, 1080, 0x405060);
  EXPECT_EQ(colour_becoming(watcher, {0x40, 0x50, 0x60}), (Colour{0x40, 0x50, 0x60}));

  // Applications draw into windows, not the root: their drawing counts too. The window is off
  // the root's origin so that its coordinates differ from the root's.
  xcb_window_t window = xcb_generate_id(conn_);
  std::uint32_t values[] = {0x708090, 1};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen_->root, 100, 0, 3740, 1080, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn_, window);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  EXPECT_EQ(colour_becoming(watcher, {0x70, 0x80, 0x90}), (Colour{0x70, 0x80, 0x90}));

  // One pixel wide, on the middle column: that line turns 0xF0 while the others keep their
  // average (one pixel in 980), so red becomes (3 * 0x70 + 0xF0) / 4.
  xcb_gcontext_t gc = xcb_generate_id(conn_);
  std::uint32_t foreground = 0xF0F0F0;
  xcb_create_gc(conn_, gc, window, XCB_GC_FOREGROUND, &foreground);
  xcb_rectangle_t column{1820, 0, 1, 1080};
  xcb_poly_fill_rectangle(conn_, window, gc, 1, &column);
  xcb_free_gc(conn_, gc);
  free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  EXPECT_EQ(colour_becoming(watcher, {0x90, 0x9C, 0xA8}), (Colour{0x90, 0x9C, 0xA8}));
}

INSTANTIATE_TEST_SUITE_P(Damage, XvfbDrawing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithDamage" : "Without"; });

}  // namespace
}  // namespace qd
