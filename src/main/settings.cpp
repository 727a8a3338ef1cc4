#include "main/settings.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qd {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An origin as browsers send it: scheme://host[:port], lower case, without the scheme's default
// port; nothing when `text` is not one.
std::optional<std::string> serialised_origin(const std::string& text) {
  auto separator = text.find("://");
  if (separator == std::string::npos || separator == 0) return std::nullopt;
  std::string scheme = lower(text.substr(0, separator));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string authority = lower(text.substr(separator + 3));
  // No path, query, fragment or user information: an origin is only where the page comes from.
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string::npos) {
    return std::nullopt;
  }
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      return std::nullopt;
    }
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
      authority.erase(colon);
    }
  }
  if (authority.empty() || authority[0] == ':') return std::nullopt;
  return scheme + "://" + authority;
}

}  // namespace

std::string Settings::path_from_environment() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/qd-driver/settings.toml";
}

std::variant<Settings, std::string> Settings::load(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return Settings{};
  if (ec) return fmt::format("settings file {}: {}", path, ec.message());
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
  for (const auto& [key, value] : table) {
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
    if (key.str() != "allowed_origins") {
      return fmt::format(
          "settings file {}: line {}: unknown setting `{}` (known: allowed_origins, log_level)",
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
      auto serialised = serialised_origin(origin->get());
      if (!serialised) {
        return fmt::format(
            "settings file {}: line {}: \"{}\" is not an origin: write scheme://host[:port] "
            "without a path, as in \"https://app.example\"",
            path, item.source().begin.line, origin->get());
      }
      allowed.push_back(*serialised);
    }
    settings.allowed_origins = std::move(allowed);
  }
  return settings;
}

}  // namespace qd
