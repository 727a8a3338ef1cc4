#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace qd::sim {

using Bytes = std::vector<std::uint8_t>;

// One report as a model saw it.
struct LoggedReport {
  enum class Direction { kHostToDevice, kDeviceToHost } direction;
  Bytes bytes;
};

// Called with every report a model logs, under the model's lock (keep it short).
using ReportObserver = std::function<void(const LoggedReport&)>;

// A model's most recent reports, and an observer that sees every one. Bounded because the launcher
// runs all day under a web app's polling; its transfer log (the observer) is the complete record.
// Thread-safety: none; the owning model calls it under its lock.
class ReportHistory {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  explicit ReportHistory(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Shows the report to the observer, then keeps it, dropping the oldest beyond the capacity.
  void record(LoggedReport report);
  void set_observer(ReportObserver observer) { observer_ = std::move(observer); }
  // Oldest first.
  std::vector<LoggedReport> reports() const { return {reports_.begin(), reports_.end()}; }
  void clear() { reports_.clear(); }

 private:
  std::size_t capacity_;
  std::deque<LoggedReport> reports_;
  ReportObserver observer_;
};

}  // namespace qd::sim
