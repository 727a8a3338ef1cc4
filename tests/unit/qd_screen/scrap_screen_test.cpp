#include "qd_screen/scrap_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "synthetic_screen.hpp"

namespace qd {
namespace {

using Colour = std::vector<std::uint8_t>;

// Waits for the next published colour, up to `timeout`. A sampler publishes a pass's colour
// before it asks for the next frame, so each frame asked for is the moment to look again.
std::optional<Colour> next_colour(
    WatchReceiver<Colour>& watcher, const sim::SyntheticScreen& screen,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto asked = screen.frames();
    if (watcher.has_changed()) return watcher.borrow_and_update();
    if (!screen.wait_frames(asked + 1, deadline)) break;
  }
  if (watcher.has_changed()) return watcher.borrow_and_update();
  return std::nullopt;
}

// A sampler of a display of its own that runs while a test watches another one: each frame it
// asks for marks one more period gone, in which a sampler that still ran would have sampled too.
class Periods {
 public:
  Periods() {
    auto owned = std::make_unique<sim::SyntheticScreen>();
    screen_ = owned.get();
    screen_->add_display(200, 200, [](unsigned, unsigned) {
      return std::array<std::uint8_t, 3>{1, 2, 3};
    });
    sampler_ = std::make_unique<ScrapScreen>(std::move(owned));
    sampler_->capture_start(0);
  }

  // Waits until `n` more periods have gone by; false if the sampler falls far behind.
  bool pass(int n) {
    return screen_->wait_frames(
        screen_->frames() + n,
        std::chrono::steady_clock::now() + n * ScrapScreen::kPeriod + std::chrono::seconds(5));
  }

 private:
  sim::SyntheticScreen* screen_;
  std::unique_ptr<ScrapScreen> sampler_;
};

struct ScreenFixture : ::testing::Test {
  ScreenFixture() {
    auto owned = std::make_unique<sim::SyntheticScreen>();
    screen = owned.get();
    screen->add_display(1920, 1080, [](unsigned, unsigned) {
      return std::array<std::uint8_t, 3>{0x12, 0x34, 0x56};
    });
    // Left half black, right half white.
    screen->add_display(1920, 1080, [](unsigned x, unsigned) {
      std::uint8_t v = x < 960 ? 0 : 255;
      return std::array<std::uint8_t, 3>{v, v, v};
    });
    screen->add_display(150, 100, [](unsigned, unsigned) {
      return std::array<std::uint8_t, 3>{9, 9, 9};
    });
    sampler = std::make_unique<ScrapScreen>(std::move(owned));
  }
  sim::SyntheticScreen* screen;
  std::unique_ptr<ScrapScreen> sampler;
};

TEST_F(ScreenFixture, UniformFramePublishesItsColour) {
  auto watcher = sampler->get_watcher();
  sampler->capture_start(0);
  EXPECT_EQ(next_colour(watcher, *screen), (Colour{0x12, 0x34, 0x56}));
}

TEST_F(ScreenFixture, FourLinesAreAveragedSeparately) {
  auto watcher = sampler->get_watcher();
  sampler->capture_start(1);
  // Diagonals and the middle row see 490 black and 490 white pixels (127 each, truncated); the
  // middle column x = 960 is white: (127 + 127 + 255 + 127) / 4 = 159.
  EXPECT_EQ(next_colour(watcher, *screen), (Colour{159, 159, 159}));
}

TEST_F(ScreenFixture, DisplayChoiceIsKeptAcrossRestartsAndBadIndexesPublishNothing) {
  auto watcher = sampler->get_watcher();
  sampler->capture_start(1);
  ASSERT_TRUE(next_colour(watcher, *screen));
  sampler->capture_start(std::nullopt);  // same display as before
  EXPECT_EQ(next_colour(watcher, *screen), (Colour{159, 159, 159}));

  sampler->capture_start(7);
  EXPECT_FALSE(sampler->running());
  EXPECT_EQ(screen->open_capturers(), 0);  // the earlier capture is closed
  watcher.borrow_and_update();  // whatever the earlier capture published before it stopped
  Periods periods;
  ASSERT_TRUE(periods.pass(5));
  EXPECT_FALSE(watcher.has_changed());
}

TEST_F(ScreenFixture, StopEndsPublishing) {
  auto watcher = sampler->get_watcher();
  sampler->capture_start(0);
  ASSERT_TRUE(next_colour(watcher, *screen));
  sampler->capture_stop();
  EXPECT_EQ(screen->open_capturers(), 0);
  watcher.borrow_and_update();
  Periods periods;
  ASSERT_TRUE(periods.pass(5));
  EXPECT_FALSE(watcher.has_changed());
}

TEST_F(ScreenFixture, FrameFailureRestartsCaptureOnTheSameDisplay) {
  auto watcher = sampler->get_watcher();
  sampler->capture_start(0);
  ASSERT_TRUE(next_colour(watcher, *screen));
  int opened = screen->opened();
  screen->fail_frames(1);
  // The colour of a frame taken before the failure may still come first: look until the
  // capture has been opened anew, then the restarted capture must publish.
  for (int looks = 0; looks < 3 && screen->opened() == opened; ++looks) {
    next_colour(watcher, *screen);
  }
  EXPECT_EQ(screen->opened(), opened + 1);
  ASSERT_TRUE(next_colour(watcher, *screen));
  EXPECT_TRUE(sampler->running());
}

TEST_F(ScreenFixture, DisplayWithShortSideOfAtMost100PixelsPublishesNothing) {
  auto watcher = sampler->get_watcher();
  const auto asked = screen->frames();
  sampler->capture_start(2);
  EXPECT_TRUE(sampler->running());
  // Its third frame is asked for once the passes over the first two have ended.
  ASSERT_TRUE(
      screen->wait_frames(asked + 3, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_FALSE(watcher.has_changed());
}

// The sampler thread's kernel tasks: those named as it names itself.
std::map<std::string, long> sampler_threads_switches() {
  std::map<std::string, long> switches;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "qd-screen") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        switches[task.path().filename()] = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// Whether the kernel task `tid` of this process sleeps (waits for something) now.
bool sleeping(const std::string& tid) {
  std::ifstream stat(std::filesystem::path("/proc/self/task") / tid / "stat");
  std::string line;
  std::getline(stat, line);
  const auto name_end = line.rfind(')');  // the state follows the name in parentheses
  return name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
}

// Each wake-up of a sleeping thread is a voluntary context switch: a stopped sampler that polls
// shows one per period, a parked one none.
TEST(ScrapScreenThread, StoppedSamplerSleepsUntilCaptureStarts) {
  Periods periods;  // its sampler thread runs before the snapshot: it is not the one watched
  ASSERT_TRUE(periods.pass(1));
  auto before = sampler_threads_switches();
  auto uniform = std::make_unique<sim::SyntheticScreen>();
  auto* screen = uniform.get();
  uniform->add_display(1920, 1080, [](unsigned, unsigned) {
    return std::array<std::uint8_t, 3>{0x12, 0x34, 0x56};
  });
  ScrapScreen own(std::move(uniform));
  // The new thread names itself first, then parks.
  std::string tid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((tid.empty() || !sleeping(tid)) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [task, count] : sampler_threads_switches())
      if (!before.count(task)) tid = task;
    std::this_thread::yield();
  }
  ASSERT_FALSE(tid.empty());
  ASSERT_TRUE(sleeping(tid));
  auto switches = [&] { return sampler_threads_switches().at(tid); };

  long parked = switches();
  ASSERT_TRUE(periods.pass(10));
  EXPECT_EQ(switches(), parked);

  auto watcher = own.get_watcher();
  own.capture_start(0);
  EXPECT_EQ(next_colour(watcher, *screen), (Colour{0x12, 0x34, 0x56}));
  own.capture_stop();
  ASSERT_TRUE(periods.pass(3));  // the period under way ends
  EXPECT_GT(switches(), parked);
  parked = switches();
  ASSERT_TRUE(periods.pass(10));
  EXPECT_EQ(switches(), parked);
}

TEST(SampledLines, CentredSquareOfTheShorterSideLessTheMargins) {
  auto lines = sampled_lines(1920, 1080);
  EXPECT_EQ(lines.n, 980U);
  EXPECT_EQ(lines.left, 470U * 4);
  EXPECT_EQ(lines.top, 50U);
  EXPECT_EQ(lines.diagonal(0), (50U * 1920 + 470) * 4);
  EXPECT_EQ(lines.column(979), (1029U * 1920 + 960) * 4);
  EXPECT_EQ(lines.middle(0), (540U * 1920 + 470) * 4);
  EXPECT_EQ(sampled_lines(100, 800).n, 0U);
}

// Every byte the sampler reads from a whole frame lies in a rectangle, no rectangle leaves the
// display or exceeds its size, and together they are a small part of the frame.
TEST(SampledRects, HoldEveryByteTheSamplerReads) {
  constexpr std::size_t kMax = 1024;
  struct Case {
    unsigned width, height;
  };
  for (const Case& c : {Case{1920, 1080}, Case{1080, 1920}, Case{3840, 2160}, Case{1921, 1080},
                        Case{1080, 1923}, Case{1001, 999}, Case{1000, 999}, Case{101, 101}}) {
    const unsigned w = c.width, h = c.height;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto rects = sampled_rects(w, h, kMax);
    const SampledLines lines = sampled_lines(w, h);
    const std::size_t len = std::size_t{w} * h * 4;
    std::size_t area = 0;
    for (const auto& r : rects) {
      EXPECT_LE(r.x + r.width, w);
      EXPECT_LE(r.y + r.height, h);
      EXPECT_LE(std::size_t{r.width} * r.height, kMax);
      area += std::size_t{r.width} * r.height;
    }
    auto held = [&](std::size_t byte) {
      std::size_t x = byte / 4 % w, y = byte / 4 / w;
      return std::any_of(rects.begin(), rects.end(), [&](const PixelRect& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      });
    };
    int missing = 0;
    for (std::size_t i = 0; i < lines.n; ++i) {
      for (std::size_t p : {lines.diagonal(i), len - lines.mirrored_from_end(i), lines.column(i),
                            lines.middle(i)}) {
        for (std::size_t k = 0; k < 3; ++k) missing += !held(p + k);
      }
    }
    EXPECT_EQ(missing, 0);
    if (std::min(w, h) >= 1000) EXPECT_LT(area, std::size_t{w} * h / 20);
  }
  EXPECT_TRUE(sampled_rects(150, 100, kMax).empty());
}

}  // namespace
}  // namespace qd
