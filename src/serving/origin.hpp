#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qd::serving {

// An origin as browsers serialise it (RFC 6454): scheme://host[:port] in lower case, without the
// scheme's default port, with an IPv6 host in brackets and nothing after the authority. Anything
// else is nothing: a browser never sends it, and no list or decision should ever match it. Hosts
// must be ASCII (an internationalised name in its xn-- form), as browsers send them.
std::optional<std::string> serialised_origin(std::string_view text);

// A page of this machine: a local file (Origin "null") or a page served from a loopback host
// (localhost, 127.0.0.1, [::1]) on any port. `origin` as sent; a lookalike such as
// http://localhost.example is not one.
bool is_this_machines_page(std::string_view origin);

// A Host header or :authority that names this machine's loopback (localhost, 127.0.0.1 or [::1],
// with or without a port). Anything else means the page's domain was made to resolve here (DNS
// rebinding), and the request is not for us.
bool is_loopback_authority(std::string_view authority);

}  // namespace qd::serving
