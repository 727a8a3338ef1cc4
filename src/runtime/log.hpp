#pragma once

#include <string_view>

namespace qd {

// Writes one diagnostic line to standard output. Lines from different threads never interleave.
void log_line(std::string_view line);

}  // namespace qd
