/*
 * Decides whether a page's Origin may call the service. With no list or no Origin header, every
 * request passes; otherwise the origin must equal a listed entry, ignoring ASCII case only.
 */
#include "serving/origin_policy.hpp"

#include <algorithm>
#include <cctype>

namespace qd::serving {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}

bool OriginPolicy::allows(std::optional<std::string_view> origin) const {
  if (!allowed_ || !origin) return true;
  return std::any_of(allowed_->begin(), allowed_->end(), [&](const std::string& allowed) {
    return same_ignoring_case(allowed, *origin);
  });
}

}  // namespace qd::serving
