#include "serving/serving_limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace qd::serving {

namespace {

// Descriptors kept for everything but client connections: devices, /proc and /sys reads, the
// display, audio and D-Bus connections, the listeners, and connections on their way out.
constexpr rlim_t kDescriptorHeadroom = 128;

}  // namespace

ServingLimits ServingLimits::for_this_process() {
  ServingLimits limits;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return limits;
  if (files.rlim_cur != files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY) return limits;
  // A tiny limit still leaves half of it to the rest of the service.
  rlim_t cap = files.rlim_cur > 2 * kDescriptorHeadroom ? files.rlim_cur - kDescriptorHeadroom
                                                        : files.rlim_cur / 2;
  limits.max_connections = static_cast<std::size_t>(std::max<rlim_t>(cap, 1));
  return limits;
}

}  // namespace qd::serving
