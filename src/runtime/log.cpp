#include "runtime/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qd {

void log_line(std::string_view line) {
  static std::mutex mutex;
  std::string out(line);
  out.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qd
