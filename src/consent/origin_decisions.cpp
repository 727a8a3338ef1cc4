/*
 * Keeps the user's allow/refuse decision for each web origin in a TOML file of `[[origin]]`
 * tables. load() reads the file and checks every entry with parse(). A file that is missing gives
 * no entries. A file that cannot be read or understood is renamed aside, so the service asks about
 * every site again instead of guessing. save() writes the whole map to PATH.tmp, syncs it and
 * renames it over PATH. kHeader, name() and now_utc() supply the text that save() writes and that
 * parse() reads back.
 */
#include "consent/origin_decisions.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>
#include <variant>

#include "runtime/xdg_dirs.hpp"
#include "serving/origin.hpp"

namespace qd {

namespace {

constexpr const char* kHeader =
    "# Web sites the user allowed or refused to use qd-driver, written by the service.\n"
    "# Change them with `qdctl origins allow|deny|forget ORIGIN`; `qdctl origins` lists them.\n";

// The inverse of name(). Any other word gives nullopt, which parse() reports as a bad decision
// rather than a default.
std::optional<OriginDecisions::Decision> decision_named(std::string_view name) {
  if (name == "allowed") return OriginDecisions::Decision::kAllowed;
  if (name == "refused") return OriginDecisions::Decision::kRefused;
  return std::nullopt;
}

// The entries of `text`, or why it cannot be understood.
std::variant<OriginDecisions::Entries, std::string> parse(std::string_view text,
                                                          const std::string& path) {
  toml::table table;
  try {
    // toml::parse throws on a syntax error, and its source position gives the line number quoted
    // in the returned text.
    table = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    return fmt::format("line {}: {}", error.source().begin.line, error.description());
  }
  OriginDecisions::Entries entries;
  const toml::node* origins = table.get("origin");
  // A file with no `origin` key, such as one holding only the header, means nothing is decided; it
  // is not an error.
  if (origins == nullptr) return entries;
  const toml::array* list = origins->as_array();
  if (list == nullptr) return std::string("`origin` is not a list of tables");
  for (const toml::node& item : *list) {
    const toml::table* entry = item.as_table();
    auto line = item.source().begin.line;
    if (entry == nullptr) return fmt::format("line {}: an origin entry is not a table", line);
    auto origin = (*entry)["origin"].value<std::string>();
    auto decision = (*entry)["decision"].value<std::string>();
    auto decided = (*entry)["decided"].value<std::string>();
    // The origin must already be in serialised form: one that serialised_origin rejects, or would
    // rewrite to different text, fails the comparison. This keeps the file's keys the same as the
    // map keys that save() writes back.
    auto serialised = origin ? serving::serialised_origin(*origin) : std::nullopt;
    if (!serialised || *serialised != *origin) {
      return fmt::format("line {}: no valid origin in the entry", line);
    }
    auto known = decision ? decision_named(*decision) : std::nullopt;
    if (!known) return fmt::format("line {}: decision must be \"allowed\" or \"refused\"", line);
    // When an origin appears twice, the later entry replaces the earlier one. A missing `decided`
    // is stored as an empty string.
    entries[*serialised] = OriginDecisions::Entry{*known, decided.value_or("")};
  }
  return entries;
}

}  // namespace

std::string OriginDecisions::path_from_environment() {
  return state_dir() + "/origins.toml";
}

std::string OriginDecisions::now_utc() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The result is UTC. The 20 characters of the format plus the terminator fit in the 32-byte
  // buffer.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

const char* OriginDecisions::name(Decision decision) {
  return decision == Decision::kAllowed ? "allowed" : "refused";
}

OriginDecisions::Loaded OriginDecisions::load(const std::string& path) {
  Loaded loaded;
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // symlink_status reports a link itself, so a dangling symlink is not taken as "no file". It
  // falls through to the regular-file check and is moved aside.
  if (status.type() == std::filesystem::file_type::not_found) return loaded;
  std::string why;
  // The status call failed for another reason, such as a permission error, and its message becomes
  // the reason given.
  if (ec) {
    why = ec.message();
  } else if (!std::filesystem::is_regular_file(path, ec)) {
    why = "not a regular file";
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      why = std::strerror(errno);
    } else {
      std::stringstream text;
      text << file.rdbuf();
      auto parsed = parse(text.str(), path);
      if (auto* entries = std::get_if<Entries>(&parsed)) {
        loaded.entries = std::move(*entries);
        return loaded;
      }
      why = std::get<std::string>(parsed);
    }
  }
  // The aside name carries the current UTC time, so failures in different seconds leave separate
  // files.
  std::string aside = path + ".unreadable-" + now_utc();
  // If the rename fails, ec holds its error and the file stays in place. Either way `entries`
  // stays empty.
  std::filesystem::rename(path, aside, ec);
  loaded.problem =
      ec ? fmt::format("the decisions file {} cannot be read ({}) nor moved aside ({}); every web "
                       "site will be asked again",
                       path, why, ec.message())
         : fmt::format("the decisions file {} cannot be read ({}); moved it to {} and will ask "
                       "about every web site again",
                       path, why, aside);
  return loaded;
}

// Returns nullopt on success. On any failure after the temporary file is opened, the temporary
// file is unlinked and the old file is left untouched.
std::optional<std::string> OriginDecisions::save(const std::string& path, const Entries& entries) {
  std::string text = kHeader;
  for (const auto& [origin, entry] : entries) {
    // Origins are serialised ASCII without quotes or backslashes: safe in a basic string.
    text += fmt::format("\n[[origin]]\norigin = \"{}\"\ndecision = \"{}\"\ndecided = \"{}\"\n",
                        origin, name(entry.decision), entry.decided);
  }
  std::filesystem::path target(path);
  std::error_code ec;
  // An existing directory is no error, so only a real failure to create it stops the save.
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message());
  std::string temporary = path + ".tmp";
  // Mode 0600 keeps the file to its owner. O_TRUNC drops anything left by an earlier failed save
  // at the same temporary path.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("cannot write {}: {}", temporary, std::strerror(errno));
  std::size_t written = 0;
  // write() may take only part of the buffer, so the loop continues from `written`. EINTR is
  // retried, and a return of zero counts as a failure.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink, which could overwrite it.
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fmt::format("cannot write {}: {}", temporary, std::strerror(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so the new name never points at unwritten content. errno
  // is kept because close() may change it.
  bool synced = ::fsync(fd) == 0;
  int sync_error = errno;
  ::close(fd);
  if (!synced) {
    ::unlink(temporary.c_str());
    return fmt::format("cannot write {}: {}", temporary, std::strerror(sync_error));
  }
  // rename() replaces PATH in one step, so readers see either the old file or the new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return fmt::format("cannot replace {}: {}", path, std::strerror(error));
  }
  return std::nullopt;
}

}  // namespace qd
