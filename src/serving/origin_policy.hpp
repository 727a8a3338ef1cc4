#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::serving {

// Which web pages may call the service, by their origin. By default any origin: the app may be
// served from anywhere. A request without an Origin header is no page's (browsers send one with
// every cross-origin request and every POST), so it is always allowed: local programs can reach
// the port anyway. Thread-safety: immutable.
class OriginPolicy {
 public:
  OriginPolicy() = default;
  // Only these origins, as browsers serialise them ("https://app.example:8443").
  explicit OriginPolicy(std::vector<std::string> allowed);

  bool allows(std::optional<std::string_view> origin) const;
  // Unset when any origin is accepted.
  const std::optional<std::vector<std::string>>& allowed() const { return allowed_; }

 private:
  std::optional<std::vector<std::string>> allowed_;
};

}  // namespace qd::serving
