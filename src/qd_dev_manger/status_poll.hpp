#pragma once

// What the wireless families' status polls share: the wait while a client's exchange runs and how
// their log lines show a reading. Only the polls include it.

#include <cstdint>
#include <optional>
#include <string>

#include "qd_hid_device/qd_device.hpp"
#include "runtime/result.hpp"

namespace qd::status_poll {

inline constexpr std::uint64_t kBusyRecheckMs = 2000;

inline bool id_missing(const QdDevice& session) {
  auto id = session.dev_id();
  return !id || *id == 0;
}

template <class T, class F>
inline std::string result_text(const Result<std::optional<T>>& result, F text) {
  if (!result) return debug_string(result.error());
  return result.value() ? "Ok(Some(" + text(*result.value()) + "))" : "Ok(None)";
}

}  // namespace qd::status_poll
