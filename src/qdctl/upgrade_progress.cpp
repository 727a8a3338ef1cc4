#include "upgrade_progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qdctl {

namespace {

constexpr int kBarWidth = 30;
// Block reports stop here; the last partial block and the verification bring 1.0.
constexpr float kLastBlockFraction = 0.9F;

std::string duration_text(double seconds) {
  auto whole = static_cast<long>(std::lround(seconds));
  if (whole < 60) return fmt::format("{} s", whole);
  return fmt::format("{} min {:02} s", whole / 60, whole % 60);
}

}  // namespace

void UpgradeProgress::update(float fraction, Clock::time_point now) {
  if (fraction >= 1.0F) {
    stage_ = Stage::kDone;
    fraction_ = 1.0F;
    return;
  }
  if (!first_at_) {
    first_at_ = now;
    first_fraction_ = fraction;
  } else if (fraction > fraction_) {
    step_ = fraction - fraction_;
  }
  stage_ = Stage::kTransferring;
  fraction_ = fraction;
  last_at_ = now;
}

int UpgradeProgress::percent() const {
  // The service's fractions are floats (block i of 9 is 0.099999994): a little slack keeps them
  // from showing one percent short.
  return std::min(stage_ == Stage::kDone ? 100 : 99, static_cast<int>(fraction_ * 100 + 0.01F));
}

std::string UpgradeProgress::stage_text() const {
  switch (stage_) {
    case Stage::kSearching:
      return "switching the keyboard to update mode and looking for it";
    case Stage::kTransferring:
      return "transferring";
    case Stage::kDone:
      return "done";
  }
  return {};
}

std::optional<double> UpgradeProgress::remaining_seconds() const {
  if (stage_ == Stage::kDone) return 0.0;
  if (!first_at_ || !last_at_ || fraction_ <= first_fraction_) return std::nullopt;
  double elapsed = std::chrono::duration<double>(*last_at_ - *first_at_).count();
  if (elapsed <= 0) return std::nullopt;
  double rate = (fraction_ - first_fraction_) / elapsed;
  // One more block's time covers the final partial block and the verification.
  double left = kLastBlockFraction - fraction_ + step_;
  return std::max(0.0, left / rate);
}

std::string UpgradeProgress::bar() const {
  int filled = static_cast<int>(fraction_ * kBarWidth);
  std::string text = fmt::format("[{}{}] {:3}%  {}", std::string(filled, '#'),
                                 std::string(kBarWidth - filled, '.'), percent(), stage_text());
  if (stage_ == Stage::kTransferring) {
    auto left = remaining_seconds();
    text += left ? "  about " + duration_text(*left) + " left" : "  estimating time left";
  }
  return text;
}

std::string UpgradeProgress::search_bar(Clock::time_point started, Clock::time_point now) const {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(kSearchTime - (now - started));
  // The service's own time starts a little after ours: never show a search already over.
  return fmt::format("{}, {} s left to find it", bar(), std::max<long>(1, left.count()));
}

std::string UpgradeProgress::line() const {
  if (stage_ == Stage::kSearching) return stage_text();
  std::string text = fmt::format("{}% {}", percent(), stage_text());
  if (stage_ == Stage::kTransferring) {
    if (auto left = remaining_seconds()) text += ", about " + duration_text(*left) + " left";
  }
  return text;
}

bool UpgradeProgress::line_changed() {
  std::string key = fmt::format("{}/{}", static_cast<int>(stage_), percent());
  if (key == last_line_key_) return false;
  last_line_key_ = key;
  return true;
}

}  // namespace qdctl
