// qdctl's parsing of typed bytes and its upgrade time estimate; the commands themselves are
// tested against the service in tests/system/test_qdctl.py.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "qdctl/hex.hpp"
#include "qdctl/upgrade_progress.hpp"

namespace {

using namespace std::chrono_literals;
using qdctl::UpgradeProgress;

TEST(QdctlHex, ParsesTheFormsPeopleType) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"0b010203", std::string("\x0b\x01\x02\x03", 4)},
      {"0b 01:02,03-ff", std::string("\x0b\x01\x02\x03\xff", 5)},
      {"0x0B 0X01 0xa0", std::string("\x0b\x01\xa0", 3)},
      {"  00  ", std::string("\x00", 1)},
      {"", std::string()},
      {"123", std::nullopt},  // an odd digit count is a typing error, not 0x12 0x03
      {"0b 1 02", std::nullopt},
      {"0g", std::nullopt},
      {"0x", std::nullopt},
      {"0b;01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qdctl::parse_hex(c.text), c.bytes) << c.text;
  EXPECT_EQ(qdctl::format_hex(std::string("\x0b\x00\xff", 3)), "0b 00 ff");
  EXPECT_EQ(qdctl::format_hex(std::string("\x0b\x00\xff", 3), false), "0b00ff");
}

TEST(QdctlUpgradeProgress, EstimatesTheTimeLeftFromThePaceOfTheBlocks) {
  UpgradeProgress progress;
  const auto start = UpgradeProgress::Clock::time_point{} + 100s;
  EXPECT_EQ(progress.stage(), UpgradeProgress::Stage::kSearching);
  EXPECT_EQ(progress.line(), "switching the keyboard to update mode and looking for it");

  // Nine blocks of 0.1 at one per second; the first item arrives after the search.
  progress.update(0.0F, start);
  EXPECT_EQ(progress.remaining_seconds(), std::nullopt) << "no pace from one item";
  EXPECT_EQ(progress.line(), "0% transferring");
  progress.update(0.9F / 9, start + 1s);
  EXPECT_EQ(progress.percent(), 10) << "0.099999994 is 10%, not 9%";
  progress.update(0.2F, start + 2s);
  ASSERT_TRUE(progress.remaining_seconds());
  // Seven blocks to 0.9, then one block's time for the last partial block and the verification.
  EXPECT_NEAR(*progress.remaining_seconds(), 8.0, 0.01);
  EXPECT_EQ(progress.line(), "20% transferring, about 8 s left");
  EXPECT_EQ(progress.bar(), "[######........................]  20%  transferring  about 8 s left");

  progress.update(0.999F, start + 9s);
  EXPECT_EQ(progress.percent(), 99) << "100% only once the keyboard verified the image";
  progress.update(1.0F, start + 10s);
  EXPECT_EQ(progress.stage(), UpgradeProgress::Stage::kDone);
  EXPECT_EQ(progress.remaining_seconds(), 0.0);
  EXPECT_EQ(progress.line(), "100% done");
}

TEST(QdctlUpgradeProgress, PlainOutputGetsALineOnlyForANewPercentOrStage) {
  UpgradeProgress progress;
  const auto start = UpgradeProgress::Clock::time_point{};
  EXPECT_TRUE(progress.line_changed());
  EXPECT_FALSE(progress.line_changed());
  progress.update(0.0F, start);
  EXPECT_TRUE(progress.line_changed()) << "searching to transferring, both at 0%";
  progress.update(0.001F, start + 1s);
  EXPECT_FALSE(progress.line_changed()) << "still 0%";
  progress.update(0.015F, start + 2s);
  EXPECT_TRUE(progress.line_changed());
  progress.update(1.0F, start + 3s);
  EXPECT_TRUE(progress.line_changed());
}

}  // namespace
