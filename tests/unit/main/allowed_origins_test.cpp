// The allowed_origins setting: how the settings file is read, and which requests the policy lets
// through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "main/settings.hpp"

namespace qd {
namespace {

using Origins = std::optional<std::vector<std::string>>;

// Origins are stored as a browser sends them: host lowercased, default port dropped (443 for
// https, 80 for http), other ports kept. No setting gives nullopt, while an explicit empty array
// gives an empty list, a different result.
TEST(Settings, AllowedOriginsAreReadAsBrowsersSendThem) {
  struct Case {
    const char* text;
    Origins origins;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"# nothing set yet\n", std::nullopt},
      {"allowed_origins = []", std::vector<std::string>{}},
      {"allowed_origins = [\"https://App.Example\", \"http://localhost:5173\",\n"
       "  \"https://a.example:443\", \"http://b.example:80\", \"http://[::1]:8080\"]",
       std::vector<std::string>{"https://app.example", "http://localhost:5173", "https://a.example",
                                "http://b.example", "http://[::1]:8080"}},
  };
  for (const auto& c : cases) {
    // The path only appears in messages; the text is parsed as given.
    auto parsed = Settings::parse(c.text, "/cfg/settings.toml");
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed))
        << c.text << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<Settings>(parsed).allowed_origins, c.origins) << c.text;
    // An empty file is a file all the same: the log says it was read.
    EXPECT_TRUE(std::get<Settings>(parsed).from_file) << c.text;
  }
  // Each of the three web_pages modes is accepted and kept as the same string.
  for (const char* mode : {"ask", "listed", "any"}) {
    auto parsed = Settings::parse(std::string("web_pages = \"") + mode + "\"", "/cfg/settings.toml");
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed));
    EXPECT_EQ(std::get<Settings>(parsed).web_pages, mode);
  }
}

// Every refusal starts with the file's path, then the line and the problem; an origin with a path,
// a trailing slash, no scheme, a wildcard, the literal null, a port above 65535 or user info is
// refused as not an origin.
TEST(Settings, AFileThatCannotBeUsedNamesThePlaceAndTheProblem) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"allowed_origins = \"https://a.example\"",
       "line 1: allowed_origins must be an array of strings"},
      {"allowed_origins = [\n  \"https://a.example\",\n  7,\n]",
       "line 3: allowed_origins must be an array of strings"},
      {"allowed_origins = [\"https://a.example/app\"]",
       "line 1: \"https://a.example/app\" is not an origin: write scheme://host[:port]"},
      {"allowed_origins = [\"https://a.example/\"]", "is not an origin"},
      {"allowed_origins = [\"app.example\"]", "is not an origin"},
      {"allowed_origins = [\"*\"]", "is not an origin"},
      {"allowed_origins = [\"null\"]", "is not an origin"},
      {"allowed_origins = [\"https://a.example:99999\"]", "is not an origin"},
      {"allowed_origins = [\"https://user@a.example\"]", "is not an origin"},
      // Entries no browser could ever send, which would silently never match.
      {"allowed_origins = [\n  \"http://localhost:0080\"]", "line 2: \"http://localhost:0080\" is not an origin"},
      {"allowed_origins = [\"http://[::1\"]", "is not an origin"},
      {"allowed_origins = [\"https://a.example\\u0007\"]", "\"https://a.example\\x07\" is not an origin"},
      {"allowed_origins = [\"https://bücher.example\"]", "in its xn-- form"},
      {"web_pages = \"sometimes\"", "line 1: web_pages must be \"ask\", \"listed\" or \"any\""},
      {"\nallowed_origin = []", "line 2: unknown setting `allowed_origin`"},
      {"allowed_origins = [\n  \"https://a.example\"\n  \"https://b.example\"\n]",
       "line 3, column"},
  };
  for (const auto& c : cases) {
    auto parsed = Settings::parse(c.text, "/cfg/settings.toml");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    const auto& error = std::get<std::string>(parsed);
    // rfind from position 0 only matches at the start, so this checks the prefix.
    EXPECT_EQ(error.rfind("settings file /cfg/settings.toml: ", 0), 0U) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// A missing file gives the defaults; a directory where the file should be, or a symlink whose
// target is gone, is an error with its own wording rather than the defaults.
TEST(Settings, NoFileMeansTheDefaultsAndAnythingElseThereIsRead) {
  // The directory is named after the process id so concurrent runs do not share it.
  auto dir = std::filesystem::temp_directory_path() / ("qd-settings-" + std::to_string(::getpid()));
  // This makes a directory named settings.toml, for the not-a-regular-file case.
  std::filesystem::create_directories(dir / "qd-driver" / "settings.toml");  // a directory
  auto missing = Settings::load((dir / "settings.toml").string());
  ASSERT_TRUE(std::holds_alternative<Settings>(missing));
  EXPECT_EQ(std::get<Settings>(missing).allowed_origins, std::nullopt);

  auto directory = Settings::load((dir / "qd-driver" / "settings.toml").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(directory));
  EXPECT_NE(std::get<std::string>(directory).find("not a regular file"), std::string::npos);

  // A link to a file that does not exist is an error, not "no settings".
  std::filesystem::create_symlink(dir / "gone.toml", dir / "dangling.toml");
  auto dangling = Settings::load((dir / "dangling.toml").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(dangling));
  EXPECT_NE(std::get<std::string>(dangling).find("does not exist"), std::string::npos);

  // Finally a real file, whose one origin is read back.
  std::ofstream(dir / "settings.toml") << "allowed_origins = [\"https://app.example\"]\n";
  auto read = Settings::load((dir / "settings.toml").string());
  ASSERT_TRUE(std::holds_alternative<Settings>(read));
  EXPECT_EQ(std::get<Settings>(read).allowed_origins,
            (std::vector<std::string>{"https://app.example"}));
  std::filesystem::remove_all(dir);
}

TEST(Settings, LogLevelNamesOneOfTheFourLevels) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;  // nothing: the file is refused
  };
  const Case cases[] = {
      {"", LogLevel::kInfo},
      {"log_level = \"error\"", LogLevel::kError},
      {"log_level = \"warning\"", LogLevel::kWarning},
      {"log_level = \"debug\"\nallowed_origins = []", LogLevel::kDebug},
      {"log_level = \"Debug\"", std::nullopt},
      {"log_level = \"verbose\"", std::nullopt},
      {"log_level = 7", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = Settings::parse(c.text, "/cfg/settings.toml");
    if (!c.level) {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
      EXPECT_EQ(std::get<std::string>(parsed),
                "settings file /cfg/settings.toml: line 1: log_level must be one of \"error\", "
                "\"warning\", \"info\", \"debug\"");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << c.text;
    EXPECT_EQ(std::get<Settings>(parsed).log_level, *c.level) << c.text;
  }
}

TEST(Settings, PathFollowsTheXdgBaseDirectoryRules) {
  // keep records each variable's current value, or its absence, so the environment can be put back
  // at the end.
  auto keep = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto config = keep("XDG_CONFIG_HOME");
  auto home = keep("HOME");
  ::setenv("HOME", "/home/ada", 1);
  ::setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
  // An absolute XDG_CONFIG_HOME is used with qd-driver/settings.toml appended.
  EXPECT_EQ(Settings::path_from_environment(), "/srv/cfg/qd-driver/settings.toml");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(Settings::path_from_environment(), "/home/ada/.config/qd-driver/settings.toml");
  ::unsetenv("XDG_CONFIG_HOME");
  // Unset, the path falls back to HOME/.config, as it does for the relative value.
  EXPECT_EQ(Settings::path_from_environment(), "/home/ada/.config/qd-driver/settings.toml");
  // Restores each variable, or unsets it if it was absent, so later tests see the environment they
  // started with.
  config ? ::setenv("XDG_CONFIG_HOME", config->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace qd
