// Feeds arbitrary bytes through the request path: HTTP/1.1 parsing, gRPC-Web (binary and text),
// gRPC framing and message decoding, answered through a recording sink.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "driver.pb.h"
#include "grpc_server/proto_codec.hpp"
#include "serving/grpc_call.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace qd::serving;

class RecordingSink : public ResponseSink {
 public:
  asio::awaitable<bool> send_head(int, Headers, bool) override { co_return true; }
  asio::awaitable<bool> send_data(std::string bytes, bool) override {
    bytes_ += bytes.size();
    co_return true;
  }
  asio::awaitable<bool> send_trailers(Headers) override { co_return true; }
  bool supports_trailers() const override { return true; }
  void cancel_after_status() override {}

 private:
  std::size_t bytes_ = 0;
};

template <class M>
UnaryHandler decoding_handler() {
  return [](std::string bytes, std::shared_ptr<CallContext>) -> asio::awaitable<UnaryReply> {
    M message;
    RpcStatus status = qd::decode_request(bytes, message);
    if (!status.ok()) co_return UnaryReply{status, {}};
    co_return UnaryReply{RpcStatus::Ok(), message.SerializeAsString()};
  };
}

const Router& router() {
  static Router r = [] {
    Router built;
    built.add_unary("/driver.DriverGrpc/sendMsg", decoding_handler<driver::SendMsg>());
    built.add_unary("/driver.DriverGrpc/readMsg", decoding_handler<driver::ReadMsg>());
    built.add_unary("/driver.DriverGrpc/setLightType", decoding_handler<driver::SetLight>());
    built.add_unary("/driver.DriverGrpc/upgradeOTAGATT", decoding_handler<driver::OtaUpgrade>(),
                    16 * 1024);
    return built;
  }();
  return r;
}

// Small enough that the fuzzer reaches the budget and the size limit.
BodyBudget& budget() {
  static BodyBudget b(64 * 1024, 16 * 1024);
  return b;
}

// Screens the headers and feeds the body the way a transport does: in pieces as they arrive,
// then the end; a request answered from its headers stores nothing.
void collect(Request& request, std::string_view body, std::size_t split) {
  request.screening = screen(router(), request);
  if (!request.screening.answer) {
    request.body = RequestBody(request.screening.encoding, std::make_shared<BodyShare>(budget()),
                               request.screening.max_message);
  }
  split = std::min(split, body.size());
  request.body.append(body.substr(0, split));
  request.body.append(body.substr(split));
  request.body.finish();
}

void serve(Request request) {
  asio::io_context io;
  asio::co_spawn(io,
                 serve_call(router(), std::move(request), std::make_shared<RecordingSink>(),
                            std::make_shared<CallControl>()),
                 asio::detached);
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    // A whole HTTP/1.1 request, as the HTTP/1.1 connection parses it.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    boost::system::error_code ec;
    parser.eager(true);
    parser.put(asio::buffer(input.data(), input.size()), ec);
    if (ec || !parser.is_done()) return 0;
    Request request;
    request.method = std::string(parser.get().method_string());
    request.path = std::string(parser.get().target());
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    collect(request, parser.get().body(), data[0] >> 1);
    serve(std::move(request));
  } else {
    // A gRPC or gRPC-Web body for one of the methods, as either transport hands it over.
    static const char* kPaths[] = {"/driver.DriverGrpc/sendMsg", "/driver.DriverGrpc/readMsg",
                                   "/driver.DriverGrpc/setLightType",
                                   "/driver.DriverGrpc/upgradeOTAGATT"};
    static const char* kTypes[] = {"application/grpc", "application/grpc-web+proto",
                                   "application/grpc-web-text"};
    Request request;
    request.method = "POST";
    request.path = kPaths[(data[0] >> 1) % 4];
    request.http2 = true;
    request.headers = {{"content-type", kTypes[(data[0] >> 3) % 3]}, {"te", "trailers"}};
    collect(request, input, data[0] >> 5);
    serve(std::move(request));
  }
  return 0;
}
