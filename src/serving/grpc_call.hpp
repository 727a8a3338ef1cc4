#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serving/call_control.hpp"
#include "serving/grpc_wire.hpp"
#include "serving/response_sink.hpp"
#include "serving/router.hpp"

namespace qd::serving {

// One complete HTTP request as a transport received it.
struct Request {
  std::string method;
  std::string path;
  Headers headers;  // names in lower case
  std::string body;
  bool body_too_large = false;  // the transport stopped buffering the body at its limit
  bool http2 = false;
};

// The body bytes a transport keeps at most: the largest message, its prefix, and base64 growth.
inline constexpr std::size_t kMaxRequestBody = (kMaxRequestMessage + 5) / 3 * 4 + 8;

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Answers one request: CORS preflight, gRPC or gRPC-Web, whatever the transport. Runs on the
// connection's strand; the transport calls control->cancel() when the client goes away.
asio::awaitable<void> serve_call(const Router& router, Request request,
                                 std::shared_ptr<ResponseSink> sink,
                                 std::shared_ptr<CallControl> control);

}  // namespace qd::serving
