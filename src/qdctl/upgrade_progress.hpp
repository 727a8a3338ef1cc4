#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qdctl {

// What an upgrade's progress stream has said so far, and how it is shown: a bar redrawn in place
// on a terminal, plain lines otherwise. The service reports a fraction per transferred block
// (0 towards 0.9), then 1.0 once the keyboard verified the image; before the first item it is
// switching the keyboard into update mode and looking for it over Bluetooth LE.
// Not thread-safe: one reader of the stream drives it.
class UpgradeProgress {
 public:
  // How long the service looks for the keyboard in update mode before it gives up.
  static constexpr std::chrono::seconds kSearchTime{60};

  using Clock = std::chrono::steady_clock;

  enum class Stage { kSearching, kTransferring, kDone };

  // Takes one progress item (a value from 0 to 1) received at `now`.
  void update(float fraction, Clock::time_point now);

  Stage stage() const { return stage_; }
  float fraction() const { return fraction_; }
  // Whole percent done, never rounded up to 100 before the end.
  int percent() const;
  std::string stage_text() const;
  // Seconds to the end, from the pace of the blocks so far; nothing before two blocks came.
  std::optional<double> remaining_seconds() const;

  // "[#######.............]  35%  transferring  about 12 s left", for redrawing in place.
  std::string bar() const;
  // While searching: the bar with the seconds left of the service's search for the keyboard,
  // which began at `started` ("... looking for it, 57 s left to find it").
  std::string search_bar(Clock::time_point started, Clock::time_point now) const;
  // "35% transferring, about 12 s left"; also "searching ..." and "100% done".
  std::string line() const;
  // Whether line() says something the last printed line did not: a new stage or a new whole
  // percent, so that a plain log of a large image stays near 100 lines.
  bool line_changed();

 private:
  Stage stage_ = Stage::kSearching;
  float fraction_ = 0;
  std::optional<Clock::time_point> first_at_;
  float first_fraction_ = 0;
  std::optional<Clock::time_point> last_at_;
  float step_ = 0;  // the latest increase: one block's share
  std::string last_line_key_;
};

}  // namespace qdctl
