#pragma once

#include <chrono>
#include <cstddef>

#include "serving/grpc_wire.hpp"

namespace qd::serving {

// The figures that bound what clients can make the server hold.
struct ServingLimits {
  // Open connections; the cap follows the file limit (see for_this_process()).
  std::size_t max_connections = 512;
  // A connection must have sent one whole request by then; browsers and gRPC clients send theirs
  // at once, so only silent or stalled connections hit this.
  std::chrono::milliseconds first_request_timeout{5000};
  // A connection without an open stream for this long is closed; clients reconnect when needed.
  std::chrono::milliseconds idle_timeout{60000};
  // A request body that makes no progress for this long is cut off, and what it held given
  // back: a client that declares a large body and stops must not hold the budget.
  std::chrono::milliseconds body_stall_timeout{5000};
  std::size_t max_request_message = kMaxRequestMessage;
  // Request messages being received, all connections together: room for a firmware image
  // several times over, far below what the machine has.
  std::size_t request_body_budget = 64 * 1024 * 1024;

  // The defaults, with the connection cap taken from the file limit after raising the soft limit
  // to the hard one.
  static ServingLimits for_this_process();
};

}  // namespace qd::serving
