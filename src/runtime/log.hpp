#pragma once

#include <string_view>

namespace qd {

// Writes one diagnostic line to standard output. Lines from different threads never interleave.
void log_line(std::string_view line);

// Writes out the lines logged so far, now. Lines into a pipe or file otherwise leave a little
// later, many at a time; whoever must have them out before something else happens (an answer to
// the call that logged them) calls this first. Cheap when nothing is waiting.
void flush_log();

}  // namespace qd
