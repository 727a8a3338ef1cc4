/*
 * Turns one HTTP request into a gRPC, gRPC-Web or CORS answer in two stages. screen() judges the
 * headers alone, in a fixed order of checks, and either settles an EarlyAnswer or says how to
 * collect the body; serve_call() later sends that answer or runs the route's unary or streaming
 * handler. CallWriter owns the response's framing and its head and finished flags; the handler
 * path and an optional deadline coroutine share one writer, so whichever finishes first sends the
 * status and the other's writes become no-ops. Cancelling the call also closes an open message
 * stream through a weak hook.
 */
#include "serving/grpc_call.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "serving/origin.hpp"

namespace qd::serving {

namespace {

enum class Protocol { kGrpc, kGrpcWeb, kGrpcWebText };

constexpr std::string_view kExposeHeaders = "grpc-status, grpc-message, grpc-status-details-bin";
constexpr std::string_view kDefaultAllowHeaders =
    "content-type, x-grpc-web, x-user-agent, grpc-timeout, connect-protocol-version";

// ASCII only, as header names and tokens are (the service keeps the C locale); no copy and no
// library call per character on the path of every call.
bool equals_lower(std::string_view text, std::string_view lower_case) {
  return text.size() == lower_case.size() &&
         std::equal(text.begin(), text.end(), lower_case.begin(), [](char a, char b) {
           // Only A–Z is folded; the second argument must already be lower case.
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool contains_lower(std::string_view text, std::string_view lower_case) {
  // Tries every start position; nothing is found when the needle is longer than the text.
  for (std::size_t at = 0; at + lower_case.size() <= text.size(); ++at) {
    if (equals_lower(text.substr(at, lower_case.size()), lower_case)) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<Protocol> protocol_of(std::string_view content_type) {
  // Parameters after ';' are dropped, so "application/grpc-web+proto; charset=utf-8" is gRPC-Web.
  std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  auto is = [type](std::string_view name) { return equals_lower(type, name); };
  if (is("application/grpc") || is("application/grpc+proto")) return Protocol::kGrpc;
  if (is("application/grpc-web") || is("application/grpc-web+proto")) return Protocol::kGrpcWeb;
  if (is("application/grpc-web-text") || is("application/grpc-web-text+proto")) {
    return Protocol::kGrpcWebText;
  }
  return std::nullopt;
}

std::string content_type_of(Protocol protocol) {
  switch (protocol) {
    case Protocol::kGrpc:
      return "application/grpc";
    case Protocol::kGrpcWeb:
      return "application/grpc-web+proto";
    case Protocol::kGrpcWebText:
      return "application/grpc-web-text+proto";
  }
  // Reached only for a value outside the three enumerators.
  return "application/grpc";
}

Headers cors_headers(const Request& request) {
  Headers headers;
  // Without an Origin header no CORS headers are added at all; the origin is echoed, not a
  // wildcard.
  if (auto origin = find_header(request.headers, "origin")) {
    headers.emplace_back("access-control-allow-origin", std::string(*origin));
    headers.emplace_back("access-control-expose-headers", std::string(kExposeHeaders));
    headers.emplace_back("vary", "origin");
  }
  return headers;
}

Headers preflight_headers(const Request& request) {
  Headers headers;
  auto origin = find_header(request.headers, "origin");
  // With no Origin header the preflight allows any origin.
  headers.emplace_back("access-control-allow-origin", origin ? std::string(*origin) : "*");
  headers.emplace_back("access-control-allow-methods", "POST, OPTIONS");
  auto asked = find_header(request.headers, "access-control-request-headers");
  // Echoes the headers the page asked for; the default list is used only when it asked for none.
  headers.emplace_back("access-control-allow-headers",
                       asked ? std::string(*asked) : std::string(kDefaultAllowHeaders));
  // 86400 seconds lets the browser reuse this preflight for a day.
  headers.emplace_back("access-control-max-age", "86400");
  auto private_network = find_header(request.headers, "access-control-request-private-network");
  if (private_network && equals_lower(*private_network, "true")) {
    headers.emplace_back("access-control-allow-private-network", "true");
  }
  headers.emplace_back("vary", "origin");
  return headers;
}

void append(Headers& to, const Headers& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// What a page gets on a route that serves only clients that are no web page.
constexpr std::string_view kNativeOnly =
    "this service takes no calls from web pages; run qdctl on this machine instead";

EarlyAnswer plain(int http_status, std::string text) {
  EarlyAnswer answer;
  answer.kind = EarlyAnswer::Kind::kPlain;
  answer.http_status = http_status;
  answer.text = std::move(text);
  return answer;
}

EarlyAnswer grpc_error(RpcStatus status, int http_status = 200) {
  EarlyAnswer answer;
  answer.kind = EarlyAnswer::Kind::kGrpc;
  answer.http_status = http_status;
  answer.status = std::move(status);
  return answer;
}

// The most bytes a body may have for one message of `max_message` bytes: the 5-byte prefix, and
// base64's four characters for three bytes in the text form.
std::size_t largest_body(std::size_t max_message, bool text) {
  std::size_t binary = max_message + 5;
  // Rounds up to whole base64 groups: max_message 10 gives 15 binary bytes, and (15+2)/3*4 = 20
  // text characters.
  return text ? (binary + 2) / 3 * 4 : binary;
}

std::optional<std::size_t> content_length(const Headers& headers) {
  auto value = find_header(headers, "content-length");
  // Nineteen digits cannot overflow a 64-bit size_t. Missing or malformed values give nullopt,
  // which skips the declared-size check.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::size_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  return length;
}

// Every Host the request names (HTTP/2's :authority is kept as one) must be this machine's.
std::optional<std::string> foreign_host(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Checks every host header, not just the first, and returns the first one that
    // is_loopback_authority rejects.
    if (name == "host" && !is_loopback_authority(value)) return value;
  }
  return std::nullopt;
}

// Writes the gRPC or gRPC-Web form of a call's answer. Strand-confined; the call and its deadline
// share it, and whoever ends the call first wins.
class CallWriter {
 public:
  CallWriter(std::shared_ptr<ResponseSink> sink, Protocol protocol, Headers cors)
      : sink_(std::move(sink)), protocol_(protocol), cors_(std::move(cors)) {}

  bool finished() const { return finished_; }

  asio::awaitable<bool> start() {
    // A second call sends nothing and reports only whether the call is still open.
    if (head_sent_ || finished_) co_return !finished_;
    head_sent_ = true;
    Headers headers{{"content-type", content_type_of(protocol_)}};
    append(headers, cors_);
    co_return co_await sink_->send_head(200, std::move(headers), false);
  }

  asio::awaitable<bool> message(std::string_view message) {
    if (finished_) co_return false;
    if (!co_await start()) co_return false;
    // Re-checked after awaiting start(): the deadline coroutine may have finished the call
    // meanwhile.
    if (finished_) co_return false;
    co_return co_await sink_->send_data(encode(frame_message(message)), false);
  }

  // Ends the call with `status`: in trailers after a started response, else Trailers-Only.
  asio::awaitable<void> finish(const RpcStatus& status, int http_status = 200, Headers extra = {},
                               std::optional<std::string> content_type = std::nullopt) {
    if (finished_) co_return;
    // Set before any await so a concurrent finish on the strand returns at once.
    finished_ = true;
    Headers trailers = status_headers(status);
    append(trailers, extra);
    // Trailers-Only: the status travels in the head, which also ends the stream.
    if (!head_sent_) {
      head_sent_ = true;
      Headers headers{{"content-type", content_type.value_or(content_type_of(protocol_))}};
      append(headers, trailers);
      append(headers, cors_);
      co_await sink_->send_head(http_status, std::move(headers), true);
      co_return;
    }
    // Plain gRPC sends HTTP trailers; the web forms carry the status as a final data frame,
    // base64-encoded in the text form.
    if (protocol_ == Protocol::kGrpc) {
      co_await sink_->send_trailers(std::move(trailers));
    } else {
      co_await sink_->send_data(encode(web_trailer_frame(trailers)), true);
    }
  }

 private:
  std::string encode(std::string bytes) const {
    return protocol_ == Protocol::kGrpcWebText ? base64_encode(bytes) : bytes;
  }

  std::shared_ptr<ResponseSink> sink_;
  Protocol protocol_;
  Headers cors_;
  bool head_sent_ = false;
  bool finished_ = false;
};

asio::awaitable<void> enforce_deadline(std::shared_ptr<asio::steady_timer> timer,
                                       std::shared_ptr<CallWriter> writer,
                                       std::shared_ptr<ResponseSink> sink,
                                       std::shared_ptr<CallControl> control) {
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled timer sets ec; a call that already ended needs nothing.
  if (ec || writer->finished()) co_return;
  co_await writer->finish(RpcStatus::Error(Code::kDeadlineExceeded, "Deadline Exceeded"));
  // The status is written before the call is cancelled, so the client sees DEADLINE_EXCEEDED
  // first.
  sink->cancel_after_status();
  control->cancel();
}

// Closes the response stream when the client goes away, without keeping it alive.
void close_on_cancel(CallControl& control, const std::shared_ptr<MessageStream>& stream) {
  // The weak pointer keeps the hook from prolonging the stream; if the call is already cancelled
  // the hook runs now.
  control.on_cancel([weak = std::weak_ptr<MessageStream>(stream)] {
    if (auto stream = weak.lock()) stream->close();
  });
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Exact comparison, since names arrive in lower case; the first match wins.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

Screening screen(const Router& router, const Request& request) {
  Screening screening;
  auto answer = [&screening](EarlyAnswer early) {
    screening.answer = std::move(early);
    return screening;
  };
  // Checked first, and answered with cors false, so a page on a rebound domain can read nothing.
  if (auto host = foreign_host(request.headers)) {
    // A page whose domain was made to resolve to 127.0.0.1: whatever it asks, it is not for us.
    auto refused = plain(421, "host \"" + *host +
                                  "\" is not this machine: qd-driver answers only requests for "
                                  "localhost, 127.0.0.1 or [::1]\n");
    refused.cors = false;
    return answer(std::move(refused));
  }
  const Router::Route* route = router.find(request.path);
  auto origin = find_header(request.headers, "origin");
  OriginGate::Verdict verdict = router.origin_gate().verdict(origin);
  std::string refusal;
  // Any Origin header refuses a native-only route, whatever the origin gate says.
  if (origin && route != nullptr && route->callers == Callers::kNativeOnly) {
    verdict = OriginGate::Verdict::kRefuse;
    refusal = std::string(kNativeOnly);
  } else if (verdict == OriginGate::Verdict::kRefuse) {
    refusal = router.origin_gate().refusal(*origin);
  }

  // A refused preflight gets 403 without CORS headers, so the browser blocks the page's call.
  if (request.method == "OPTIONS") {
    if (verdict == OriginGate::Verdict::kRefuse) {
      auto refused = plain(403, refusal + "\n");
      refused.cors = false;
      return answer(std::move(refused));
    }
    EarlyAnswer preflight;
    preflight.kind = EarlyAnswer::Kind::kPreflight;
    preflight.http_status = 204;
    return answer(std::move(preflight));
  }
  if (request.method != "POST") {
    auto refused = plain(405, "");
    refused.extra = {{"allow", "POST, OPTIONS"}};
    return answer(std::move(refused));
  }
  auto protocol = protocol_of(find_header(request.headers, "content-type").value_or(""));
  // Plain gRPC needs HTTP/2 trailers; over HTTP/1.1 only gRPC-Web can work.
  if (!protocol || (*protocol == Protocol::kGrpc && !request.http2)) return answer(plain(415, ""));
  if (verdict == OriginGate::Verdict::kRefuse) {
    // Answered as a gRPC status with CORS headers, so the page can read why it was refused.
    return answer(grpc_error(RpcStatus::Error(Code::kPermissionDenied, refusal)));
  }
  if (*protocol == Protocol::kGrpc) {
    auto te = find_header(request.headers, "te");
    if (!te || !contains_lower(*te, "trailers")) {
      // HTTP 400 with an INTERNAL status.
      return answer(
          grpc_error(RpcStatus::Error(Code::kInternal, "missing header \"te: trailers\""), 400));
    }
  }
  if (auto encoding = find_header(request.headers, "grpc-encoding")) {
    if (!equals_lower(trim(*encoding), "identity")) {
      auto refused = grpc_error(RpcStatus::Error(
          Code::kUnimplemented, "grpc-encoding \"" + std::string(*encoding) + "\" is not supported"));
      refused.extra = {{"grpc-accept-encoding", "identity"}};
      return answer(std::move(refused));
    }
  }
  if (auto value = find_header(request.headers, "grpc-timeout")) {
    // Validated here so serve_call can parse the value again without handling an error.
    if (!parse_grpc_timeout(trim(*value))) {
      return answer(grpc_error(
          RpcStatus::Error(Code::kInternal, "malformed grpc-timeout \"" + std::string(*value) + "\"")));
    }
  }
  if (route == nullptr) {
    auto unknown = grpc_error(RpcStatus::Error(Code::kUnimplemented, ""));
    // Uses the plain gRPC content type whatever form the request used.
    unknown.content_type = "application/grpc";
    return answer(std::move(unknown));
  }
  bool text = *protocol == Protocol::kGrpcWebText;
  // Only a declared Content-Length is compared here; without one the check is skipped.
  if (auto length = content_length(request.headers);
      length && *length > largest_body(route->max_message, text)) {
    return answer(grpc_error(RpcStatus::Error(
        Code::kResourceExhausted,
        fmt::format("request body of {} bytes is larger than this method takes ({} bytes "
                    "at most for its message)",
                    *length, route->max_message))));
  }
  screening.encoding = text ? BodyEncoding::kBase64 : BodyEncoding::kBinary;
  screening.max_message = route->max_message;
  // kAsk defers the decision to serve_call, which asks before running the handler.
  screening.ask_origin = verdict == OriginGate::Verdict::kAsk;
  return screening;
}

asio::awaitable<void> serve_call(const Router& router, Request request,
                                 std::shared_ptr<ResponseSink> sink,
                                 std::shared_ptr<CallControl> control) {
  auto origin = find_header(request.headers, "origin");
  Screening& screening = request.screening;
  // Plain and preflight answers need no CallWriter; gRPC early answers are sent through one below.
  if (screening.answer && screening.answer->kind != EarlyAnswer::Kind::kGrpc) {
    const EarlyAnswer& early = *screening.answer;
    if (early.kind == EarlyAnswer::Kind::kPreflight) {
      co_await sink->send_head(204, preflight_headers(request), true);
      co_return;
    }
    Headers headers = early.extra;
    if (!early.text.empty()) headers.emplace_back("content-type", "text/plain");
    if (early.cors) append(headers, cors_headers(request));
    if (early.text.empty()) {
      co_await sink->send_head(early.http_status, std::move(headers), true);
    } else if (co_await sink->send_head(early.http_status, std::move(headers), false)) {
      co_await sink->send_data(early.text, true);
    }
    co_return;
  }

  auto protocol = protocol_of(find_header(request.headers, "content-type").value_or(""));
  // kGrpc is only a fallback when the content type does not parse.
  auto writer = std::make_shared<CallWriter>(sink, protocol.value_or(Protocol::kGrpc),
                                             cors_headers(request));
  if (screening.answer) {
    const EarlyAnswer& early = *screening.answer;
    co_await writer->finish(early.status, early.http_status, early.extra, early.content_type);
    co_return;
  }
  const Router::Route* route = router.find(request.path);
  // The route is looked up again; a missing one is answered as screen() answers it.
  if (route == nullptr) {
    co_await writer->finish(RpcStatus::Error(Code::kUnimplemented, ""), 200, {},
                            "application/grpc");
    co_return;
  }
  if (request.body.failed()) {
    co_await writer->finish(request.body.error());
    co_return;
  }
  if (!request.body.has_message()) {
    co_await writer->finish(RpcStatus::Error(Code::kInternal, "Missing request message."));
    co_return;
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (auto value = find_header(request.headers, "grpc-timeout")) {
    timeout = parse_grpc_timeout(trim(*value));
  }

  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> deadline;
  if (timeout) {
    // Started before asking about the origin, so the user's wait counts against the call's
    // deadline.
    deadline = std::make_shared<asio::steady_timer>(executor, *timeout);
    spawn(executor, enforce_deadline(deadline, writer, sink, control), "call deadline");
  }
  if (screening.ask_origin) {
    // The page's first call waits for the user; the call's own deadline still holds.
    auto method = request.path.substr(request.path.rfind('/') + 1);
    OriginGate::Answer answer =
        co_await router.origin_gate().ask(std::string(*origin), std::move(method));
    if (!answer.allowed) {
      request.body.reset();
      co_await writer->finish(RpcStatus::Error(Code::kPermissionDenied, answer.refusal));
      if (deadline) deadline->cancel();
      co_return;
    }
    // The deadline may have ended the call while the user was deciding.
    if (writer->finished()) co_return;
  }

  if (route->unary) {
    UnaryReply reply = co_await route->unary(request.body.take_message(), control->context());
    request.body.reset();
    // Nothing else comes between the reply and its status.
    sink->gather();
    if (!reply.status.ok()) {
      co_await writer->finish(reply.status);
    } else if (co_await writer->message(reply.message)) {
      co_await writer->finish(RpcStatus::Ok());
    }
  } else {
    StreamReply reply = co_await route->stream(request.body.take_message(), control->context());
    // The handler has decoded the message; its bytes no longer count against the budget.
    request.body.reset();
    if (!reply.status.ok()) {
      co_await writer->finish(reply.status);
    } else {
      std::shared_ptr<MessageStream> stream = std::move(reply.stream);
      close_on_cancel(*control, stream);
      // The head goes out before the first item so the client sees the response start.
      bool open = co_await writer->start();
      // Ends when the stream runs out, the writer is finished by the deadline, an item carries an
      // error, or the sink stops accepting data.
      while (open && !writer->finished()) {
        std::optional<StreamItem> item = co_await stream->next();
        if (!item || writer->finished()) break;
        if (!item->status.ok()) {
          co_await writer->finish(item->status);
          break;
        }
        open = co_await writer->message(item->message);
      }
      // Closed on every exit from the loop; finish below does nothing if the call already ended.
      stream->close();
      co_await writer->finish(RpcStatus::Ok());
    }
  }
  // Cancelling makes enforce_deadline's wait return with an error, so it exits without writing.
  if (deadline) deadline->cancel();
}

}  // namespace qd::serving
