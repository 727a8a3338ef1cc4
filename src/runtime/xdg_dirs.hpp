#pragma once

#include <cstdlib>
#include <string>

namespace qd {

// qd-driver's folder under an XDG base directory: $`variable`/qd-driver, or
// $HOME/`home_default`/qd-driver when the variable is unset or not an absolute path, as the XDG
// base directory rules say.
inline std::string xdg_dir(const char* variable, const char* home_default) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::string(value) + "/qd-driver";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + home_default + "/qd-driver";
}

// $XDG_CONFIG_HOME/qd-driver (settings) and $XDG_STATE_HOME/qd-driver (what the service keeps).
inline std::string config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
inline std::string state_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

}  // namespace qd
