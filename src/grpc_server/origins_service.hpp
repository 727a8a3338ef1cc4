#pragma once

#include <memory>

#include "consent/consent_policy.hpp"
#include "serving/router.hpp"

namespace qd {

// Adds qd_admin.Origins (List, Decide) over `policy` to `router`, for clients that are no web
// page only.
void add_origin_routes(serving::Router& router, std::shared_ptr<ConsentPolicy> policy);

}  // namespace qd
