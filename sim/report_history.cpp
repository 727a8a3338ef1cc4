/*
 * The observer sees every report, even at capacity zero, where nothing is kept.
 */
#include "report_history.hpp"

namespace qd::sim {

void ReportHistory::record(LoggedReport report) {
  if (observer_) observer_(report);
  if (capacity_ == 0) return;
  if (reports_.size() == capacity_) reports_.pop_front();
  reports_.push_back(std::move(report));
}

}  // namespace qd::sim
