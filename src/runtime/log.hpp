#pragma once

#include <optional>
#include <string_view>

namespace qd {

// How much a line matters, as syslog numbers it (the number is the line's journal priority).
enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// Writes one diagnostic line of `level` to standard output, when the level is let through (see
// set_log_level). Lines from different threads never interleave. When standard output is the
// journal (systemd's JOURNAL_STREAM names it), each line starts with its priority, `<6>` and so
// on, which journald takes off and keeps as the entry's priority; a terminal or a pipe gets the
// plain line.
void log_line(LogLevel level, std::string_view line);
// An info line.
void log_line(std::string_view line);

// Lets through the lines of `most_verbose` and every more important level; info by default.
void set_log_level(LogLevel most_verbose);
// Whether lines of `level` are written now: a caller whose line costs work to build asks first.
bool log_enabled(LogLevel level);
// "error", "warning", "info" or "debug"; nothing for any other text.
std::optional<LogLevel> log_level_from_name(std::string_view name);

// Writes `line` as it is, whatever the level and without a priority: answers a program reads
// from standard output, not diagnostics.
void write_line(std::string_view line);

// Writes out the lines logged so far, now. Lines into a pipe or file otherwise leave a little
// later, many at a time; whoever must have them out before something else happens (an answer to
// the call that logged them) calls this first. Cheap when nothing is waiting.
void flush_log();

}  // namespace qd
