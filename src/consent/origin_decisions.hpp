#pragma once

#include <map>
#include <optional>
#include <string>

namespace qd {

// The user's decisions about web sites, kept in $XDG_STATE_HOME/qd-driver/origins.toml so that
// each site is asked about once. Written whole to a temporary file and renamed over the old one,
// so a crash leaves the old or the new file, never half of one. Thread-safety: a plain value;
// load() and save() touch the file, and callers serialise them.
class OriginDecisions {
 public:
  enum class Decision { kAllowed, kRefused };
  struct Entry {
    Decision decision;
    std::string decided;  // when, as UTC "YYYY-MM-DDTHH:MM:SSZ"
  };
  using Entries = std::map<std::string, Entry>;  // by serialised origin

  // $XDG_STATE_HOME/qd-driver/origins.toml, or ~/.local/state/qd-driver/origins.toml when
  // XDG_STATE_HOME is unset or not an absolute path.
  static std::string path_from_environment();

  // What the file at `path` holds. No file: nothing decided. A file that cannot be read or
  // understood is moved aside (to PATH.unreadable-TIME), and `problem` says where: the service
  // then asks again rather than serve more than the user allowed.
  struct Loaded {
    Entries entries;
    std::optional<std::string> problem;
  };
  static Loaded load(const std::string& path);
  // Writes `entries`; an error text that names the file when it cannot.
  static std::optional<std::string> save(const std::string& path, const Entries& entries);

  static std::string now_utc();
  static const char* name(Decision decision);
};

}  // namespace qd
