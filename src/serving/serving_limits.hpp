#pragma once

#include <cstddef>

#include "serving/grpc_wire.hpp"

namespace qd::serving {

// The figures that bound what clients can make the server hold.
struct ServingLimits {
  // Connections beyond this are closed at once; the one client needs a handful.
  std::size_t max_connections = 512;
  std::size_t max_request_message = kMaxRequestMessage;
  // Request messages being received, all connections together: room for a firmware image
  // several times over, far below what the machine has.
  std::size_t request_body_budget = 64 * 1024 * 1024;
};

}  // namespace qd::serving
