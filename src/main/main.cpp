#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "grpc_server/grpc_server.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "serving/http_server.hpp"

namespace {

using qd::asio::ip::tcp;

constexpr unsigned short kPort = 3814;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

qd::asio::awaitable<void> main_operation(qd::Runtime& runtime) {
  // Loopback only: the app runs on this machine, and the service drives keyboards and writes
  // firmware, so nothing on the network may reach it.
  const std::vector<tcp::endpoint> endpoints{
      {qd::asio::ip::make_address("127.0.0.1"), kPort},
      {qd::asio::ip::make_address("::1"), kPort},
  };
  auto server = qd::GrpcServer::create(runtime);
  for (const auto& endpoint : endpoints) qd::log_line("addr :: " + endpoint_text(endpoint));

  static qd::serving::Router router;
  server->add_routes(router);
  static std::optional<qd::serving::HttpServer> http;
  http.emplace(runtime.executor(), router);
  std::string failure = http->bind(endpoints);
  if (failure.empty()) failure = co_await http->serve();
  qd::log_line("err ==== " + failure);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

int main() {
  std::unique_ptr<qd::Runtime> runtime;
  try {
    runtime = std::make_unique<qd::Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  qd::spawn(runtime->executor(), main_operation(*runtime), "main");
  runtime->run();
  qd::log_line("HHHHHHHHHHH");
  // Device threads and samplers still run: end here rather than tear them down behind them.
  std::fflush(stdout);
  std::_Exit(0);
}
