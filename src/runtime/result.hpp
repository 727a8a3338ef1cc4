#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qd {

// An expected failure with the text the user sees.
struct Error {
  std::string message;
  // The device node the user may not open, when that is why it failed: the fix is a udev rule,
  // not a retry.
  std::string denied_node = {};
};

// The debug form of a text: in double quotes, with quotes and backslashes escaped.
inline std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// "Err(\"text\")": the debug form of a failed result, as the log lines show it.
inline std::string debug_string(const Error& error) {
  return "Err(" + debug_quoted(error.message) + ")";
}

// A value or an Error. Thread-safety: a plain value type.
template <class T>
class [[nodiscard]] Result {
 public:
  // Asio's coroutine plumbing needs a default; it reads as "nothing happened".
  Result() : state_(Error{"no result"}) {}
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace qd
