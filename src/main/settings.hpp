#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/log.hpp"

namespace qd {

// The user's optional settings file. Without one the service behaves as it always has; with one
// that cannot be used, it does not start, so a restriction the user wrote is never silently
// dropped. Thread-safety: a plain value.
class Settings {
 public:
  // Sites whose pages are served without asking the user, lower case and without default ports;
  // unset when the file does not name any.
  std::optional<std::vector<std::string>> allowed_origins;
  // How other sites are treated: "ask" (the default), "listed" or "any".
  std::string web_pages = "ask";
  // Whether the values came from a file (even an empty one), or are the defaults of no file.
  bool from_file = false;
  // Which diagnostic lines the service writes: this level and the more important ones.
  LogLevel log_level = LogLevel::kInfo;

  // $XDG_CONFIG_HOME/qd-driver/settings.toml, or ~/.config/qd-driver/settings.toml when
  // XDG_CONFIG_HOME is unset or not an absolute path (as the XDG base directory rules say).
  static std::string path_from_environment();

  // The settings in the file at `path`, the defaults when there is no such file, or an error text
  // that names the file, the place and the problem.
  static std::variant<Settings, std::string> load(const std::string& path);
  // The settings in `text`; errors name `path`.
  static std::variant<Settings, std::string> parse(std::string_view text, const std::string& path);
};

}  // namespace qd
