#pragma once

#include <optional>
#include <string>

namespace qd {

// Who listens on a TCP port of this machine, for the message of a start that found it taken.
// Thread-safety: a plain value.
class PortHolder {
 public:
  // Whether anything listens on `port` (IPv4 or IPv6); the process holding it when /proc lets us
  // see its descriptors (a process of the same user).
  bool listening = false;
  std::optional<int> pid;
  std::string command;  // its /proc/PID/comm, when pid is known

  // Reads /proc/net/tcp, /proc/net/tcp6 and the descriptors under /proc; `proc` is the root, so
  // that a test can hand a tree of its own.
  static PortHolder find(unsigned short port, const std::string& proc = "/proc");

  // The line that tells the user what holds the port and how to stop the service's unit; nothing
  // when nothing listens there (the failure was something else).
  std::optional<std::string> advice(unsigned short port) const;
};

}  // namespace qd
