/*
 * Tests InputSound, which turns a ring of float samples into 32 one-byte band levels and publishes
 * them through a watcher. compute_levels is checked on its own with whole rings. The stream tests
 * hand a SyntheticAudio to the constructor, open the stream with get_shared_input_sound, deliver
 * sample blocks and poll the watcher until the expected levels arrive. They also cover stop, audio
 * that arrives while the stream opens, reopening after a device error, and not starting when there
 * is no device.
 */
#include "qd_sound/input_sound.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "synthetic_audio.hpp"

namespace qd {
namespace {

using Levels = std::vector<std::uint8_t>;

TEST(AudioLevels, BandsFromRingValues) {
  struct Case {
    const char* name;
    float value;
    std::uint8_t level;
  };
  const Case cases[] = {
      {"silence", 0.0F, 0},
      {"steady +0.05 mono gives frame values 0.025, levels 1.5", 0.025F, 2},
      {"negative values count nothing", -0.25F, 0},
      {"levels above 6 are 6", 0.5F, 6},
      {"1.4 rounds down", 1.4F / 60.0F, 1},
  };
  for (const auto& c : cases) {
    // Each case fills the whole ring with one value, so all 32 bands must come out equal; the
    // expected levels fit a band value of about sample × 60, rounded to nearest and held to 0..6:
    // 0.025 gives 1.5 and so 2, 0.5 gives 30 and so 6.
    auto levels = InputSound::compute_levels(std::vector<float>(InputSound::kRingSize, c.value));
    EXPECT_EQ(levels, Levels(32, c.level)) << c.name;
  }
  std::vector<float> one_band(InputSound::kRingSize, 0.0F);
  // Only indices 64 to 127 are nonzero, so the expected levels show bands of 64 samples, with band
  // 1 at 0.05 × 60 = 3 and its neighbours at 0.
  for (std::size_t i = 64; i < 128; ++i) one_band[i] = 0.05F;  // band 1 only: 3.0
  auto levels = InputSound::compute_levels(one_band);
  EXPECT_EQ(levels[0], 0);
  EXPECT_EQ(levels[1], 3);
  EXPECT_EQ(levels[2], 0);
}

// Polls up to 200 times, 5 ms apart (about one second), and returns as soon as all 32 bands equal
// `wanted`; otherwise it returns the last value seen, empty if nothing was published, so the
// failing EXPECT shows what did arrive.
Levels wait_levels(WatchReceiver<Levels>& watcher, std::uint8_t wanted) {
  Levels last;
  for (int i = 0; i < 200; ++i) {
    if (watcher.has_changed()) {
      last = watcher.borrow_and_update();
      if (last == Levels(32, wanted)) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last;
}

TEST(InputSoundTest, StreamFramesFeedTheRingAndOneStreamIsOpen) {
  auto owned = std::make_unique<sim::SyntheticAudio>();
  auto* audio = owned.get();
  InputSound sound(std::move(owned));
  auto watcher = sound.get_watcher();
  sound.get_shared_input_sound();
  sound.get_shared_input_sound();  // already open: logged, no second stream
  EXPECT_EQ(audio->opened(), 1);
  EXPECT_EQ(audio->opened_rate(), 48000U);

  // Stereo frames of (0.05, 0.05) push 0.05 each: level 3. A trailing half frame is ignored.
  std::vector<float> block(2 * InputSound::kRingSize + 1, 0.05F);
  // The block holds kRingSize interleaved stereo frames plus one lone float, enough to fill the
  // ring once.
  audio->deliver(block);
  EXPECT_EQ(wait_levels(watcher, 3), Levels(32, 3));

  sound.stop();
  EXPECT_FALSE(sound.running());
  // Takes whatever was published before the stop, so the 100 ms wait checks only for publishing
  // after it.
  watcher.borrow_and_update();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(watcher.has_changed());
}

TEST(InputSoundTest, AudioThatCameWhileTheStreamOpenedIsPublished) {
  auto owned = std::make_unique<sim::SyntheticAudio>();
  // The synthetic device delivers this block 50 ms after the stream opens, not through a later
  // deliver call.
  owned->deliver_on_open(std::vector<float>(2 * InputSound::kRingSize, 0.05F),
                         std::chrono::milliseconds(50));
  InputSound sound(std::move(owned));
  auto watcher = sound.get_watcher();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the sampler has parked
  sound.get_shared_input_sound();
  // No more audio comes: the sampler must not wait for it to publish what it has.
  EXPECT_EQ(wait_levels(watcher, 3), Levels(32, 3));
}

TEST(InputSoundTest, NoDeviceStartsNothingAndAnErrorReopensTheStream) {
  auto owned = std::make_unique<sim::SyntheticAudio>();
  auto* audio = owned.get();
  InputSound sound(std::move(owned));
  sound.get_shared_input_sound();
  ASSERT_EQ(audio->opened(), 1);
  auto start = std::chrono::steady_clock::now();
  audio->fail("device unplugged");
  // The checks right after fail expect the reopen to have happened already, and no sooner than
  // kReopenDelay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, InputSound::kReopenDelay);
  EXPECT_EQ(audio->opened(), 2);
  EXPECT_TRUE(sound.running());

  auto none = std::make_unique<sim::SyntheticAudio>();
  // With no input device, get_shared_input_sound leaves the sampler stopped instead of failing.
  none->remove_device();
  InputSound silent(std::move(none));
  silent.get_shared_input_sound();
  EXPECT_FALSE(silent.running());
}

}  // namespace
}  // namespace qd
