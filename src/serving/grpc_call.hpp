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

// An answer decided from the request headers alone.
struct EarlyAnswer {
  enum class Kind {
    kPreflight,  // 204 with the CORS preflight headers
    kPlain,      // `http_status` with `text` as a plain-text body
    kGrpc,       // `status`, as gRPC or gRPC-Web answers it
  };
  Kind kind = Kind::kPlain;
  int http_status = 200;
  std::string text;
  RpcStatus status;
  Headers extra;                            // kGrpc: further headers, e.g. grpc-accept-encoding
  std::optional<std::string> content_type;  // kGrpc: instead of the protocol's own
  bool cors = true;                         // whether the page may read the answer
};

// What the headers decide before any body byte is stored: an answer, or how to collect the one
// request message and whether the page's origin must be asked about first.
struct Screening {
  std::optional<EarlyAnswer> answer;  // set: the body is never stored
  BodyEncoding encoding = BodyEncoding::kNone;
  std::size_t max_message = 0;
  bool ask_origin = false;
};

// One HTTP request as a transport received it: whole, or cut short by a body that failed.
struct Request {
  std::string method;
  std::string path;
  Headers headers;   // names in lower case; HTTP/2's :authority as "host"
  RequestBody body;  // finished, or failed
  bool http2 = false;
  Screening screening;  // what screen() said once the headers were in
};

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Decides what can be decided from `request`'s method, path and headers (its body is not in
// yet): the Host (a rebound domain gets nothing), the origin, the method and content type, the
// route, the gRPC headers and the declared size against the route's limit. The transport calls it
// once the headers are in, stores request.screening, and collects the body only when no answer
// was decided.
Screening screen(const Router& router, const Request& request);

// Answers one screened request: CORS preflight, gRPC or gRPC-Web, whatever the transport. Runs on
// the connection's strand; the transport calls control->cancel() when the client goes away.
asio::awaitable<void> serve_call(const Router& router, Request request,
                                 std::shared_ptr<ResponseSink> sink,
                                 std::shared_ptr<CallControl> control);

}  // namespace qd::serving
