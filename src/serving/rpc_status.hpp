#pragma once

#include <string>
#include <utility>

namespace qd::serving {

// gRPC status codes used by the serving layer and the handlers.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

// How a call ends on the wire (grpc-status and grpc-message). Device-side failures are qd::Status;
// the handlers turn those into this.
struct RpcStatus {
  Code code = Code::kOk;
  std::string message;

  bool ok() const { return code == Code::kOk; }
  static RpcStatus Ok() { return {}; }
  static RpcStatus Error(Code code, std::string message) { return {code, std::move(message)}; }
};

}  // namespace qd::serving
