/*
 * Reads the optional TOML settings file into a Settings value, or into an error text that names
 * the file and the place of the problem. load checks the path and reads the file, and parse then
 * validates each key. The first problem ends the parse, so a file is used whole or not at all.
 */
#include "main/settings.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/xdg_dirs.hpp"
#include "serving/origin.hpp"

namespace qd {

std::string Settings::path_from_environment() {
  return config_dir() + "/settings.toml";
}

std::variant<Settings, std::string> Settings::load(const std::string& path) {
  std::error_code ec;
  auto link = std::filesystem::symlink_status(path, ec);
  // This is checked before ec because a missing path also sets ec. Here it means there is no file,
  // so the defaults are returned with from_file false.
  if (link.type() == std::filesystem::file_type::not_found) return Settings{};
  if (ec) return fmt::format("settings file {}: {}", path, ec.message());
  auto status = std::filesystem::status(path, ec);
  // A link to nothing is a file the user meant to have, not the absence of one.
  if (status.type() == std::filesystem::file_type::not_found) {
    return fmt::format("settings file {}: a symbolic link to {}, which does not exist", path,
                       std::filesystem::read_symlink(path, ec).string());
  }
  if (ec) return fmt::format("settings file {}: {}", path, ec.message());
  // A directory, FIFO or device at the path is refused rather than read.
  if (!std::filesystem::is_regular_file(status)) {
    return fmt::format("settings file {}: not a regular file", path);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return fmt::format("settings file {}: cannot be read: {}", path, std::strerror(errno));
  std::stringstream text;
  text << file.rdbuf();
  return parse(text.str(), path);
}

std::variant<Settings, std::string> Settings::parse(std::string_view text,
                                                    const std::string& path) {
  toml::table table;
  try {
    table = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    return fmt::format("settings file {}: line {}, column {}: {}", path, error.source().begin.line,
                       error.source().begin.column, error.description());
  }
  Settings settings;
  // This is set before any key is read, so an empty file still counts as coming from a file.
  settings.from_file = true;
  for (const auto& [key, value] : table) {
    if (key.str() == "web_pages") {
      auto mode = value.value<std::string>();
      // Only the three literal modes pass; a value that is not a string, such as web_pages = 1,
      // yields no string and is refused too.
      if (!mode || (*mode != "ask" && *mode != "listed" && *mode != "any")) {
        return fmt::format(
            "settings file {}: line {}: web_pages must be \"ask\", \"listed\" or \"any\"", path,
            value.source().begin.line);
      }
      settings.web_pages = *mode;
      continue;
    }
    if (key.str() == "log_level") {
      const auto* name = value.as_string();
      auto level = name ? log_level_from_name(name->get()) : std::nullopt;
      if (!level) {
        return fmt::format(
            "settings file {}: line {}: log_level must be one of \"error\", \"warning\", "
            "\"info\", \"debug\"",
            path, value.source().begin.line);
      }
      settings.log_level = *level;
      continue;
    }
    // Any key other than the three known ones is an error, so a misspelt key is never silently
    // ignored.
    if (key.str() != "allowed_origins") {
      return fmt::format(
          "settings file {}: line {}: unknown setting `{}` (known: allowed_origins, log_level, "
          "web_pages)",
          path, value.source().begin.line, key.str());
    }
    const toml::array* origins = value.as_array();
    if (origins == nullptr) {
      return fmt::format("settings file {}: line {}: allowed_origins must be an array of strings",
                         path, value.source().begin.line);
    }
    std::vector<std::string> allowed;
    for (const toml::node& item : *origins) {
      const auto* origin = item.as_string();
      if (origin == nullptr) {
        return fmt::format("settings file {}: line {}: allowed_origins must be an array of strings",
                           path, item.source().begin.line);
      }
      // Only what a browser could send: anything else would never match, and the page the
      // user meant would be refused without a word.
      auto serialised = serving::serialised_origin(origin->get());
      if (!serialised) {
        std::string shown;
        for (unsigned char c : origin->get()) {
          // Control characters are shown as escapes, so a tab appears as \x09 and the message
          // stays on one line.
          shown += c < 0x20 || c == 0x7F ? fmt::format("\\x{:02x}", c) : std::string(1, c);
        }
        return fmt::format(
            "settings file {}: line {}: \"{}\" is not an origin: write scheme://host[:port] "
            "without a path, as in \"https://app.example\", as a browser sends it (a port "
            "without leading zeros, an international host name in its xn-- form)",
            path, item.source().begin.line, shown);
      }
      // The serialised form is stored instead of the text as written, so later comparisons see
      // what a browser would send.
      allowed.push_back(*serialised);
    }
    // An empty array still sets the value, to an empty list, which is different from the key being
    // absent.
    settings.allowed_origins = std::move(allowed);
  }
  return settings;
}

}  // namespace qd
