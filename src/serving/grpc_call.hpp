#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serving/call_control.hpp"
#include "serving/grpc_wire.hpp"
#include "serving/request_body.hpp"
#include "serving/response_sink.hpp"
#include "serving/router.hpp"

namespace qd::serving {

// One HTTP request as a transport received it: whole, or cut short by a body that failed.
struct Request {
  std::string method;
  std::string path;
  Headers headers;   // names in lower case
  RequestBody body;  // finished, or failed
  bool http2 = false;
};

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// How the body of a request with this method and these headers carries its message; the
// transport collects it that way while it arrives.
BodyEncoding body_encoding(std::string_view method, const Headers& headers);

// Answers one request: CORS preflight, gRPC or gRPC-Web, whatever the transport. Runs on the
// connection's strand; the transport calls control->cancel() when the client goes away.
asio::awaitable<void> serve_call(const Router& router, Request request,
                                 std::shared_ptr<ResponseSink> sink,
                                 std::shared_ptr<CallControl> control);

}  // namespace qd::serving
