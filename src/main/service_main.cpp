#include "main/service_main.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "grpc_server/grpc_server.hpp"
#include "main/port_holder.hpp"
#include "main/settings.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "serving/http_server.hpp"

namespace qd {

namespace {

using asio::ip::tcp;

constexpr unsigned short kPort = 3814;
// How long an orderly stop waits for the calls in progress, and then again for the connections
// to close: a session manager stopping the unit must not wait on a client that hangs on.
constexpr std::chrono::milliseconds kStopGrace{2000};

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// The orderly stop on SIGTERM (the session ends, systemd stops the unit) or SIGINT: no new
// connections, the watch streams end with OK so the clients know, the calls in progress get a
// bounded time, then the process exits with status 0. Later signals change nothing.
asio::awaitable<void> stop_on_signal(Runtime& runtime, asio::signal_set& signals,
                                     std::shared_ptr<GrpcServer> server,
                                     serving::HttpServer& http) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  log_line(fmt::format("stopping on {}", number == SIGINT ? "SIGINT" : "SIGTERM"));
  http.stop_accepting();
  co_await server->end_streams();
  co_await http.drain(kStopGrace);
  runtime.stop();
}

asio::awaitable<void> main_operation(Runtime& runtime, Platform platform,
                                     std::function<void(Runtime&)> prepare) {
  // Installed first: a signal that comes while the service starts is handled once it serves.
  static asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
  if (prepare) prepare(runtime);
  // A settings file that cannot be used stops the start: serving any origin instead would drop
  // the restriction its author meant.
  const std::string settings_path = Settings::path_from_environment();
  auto settings = Settings::load(settings_path);
  if (auto* problem = std::get_if<std::string>(&settings)) {
    log_line(LogLevel::kError, "err ==== " + *problem);
    std::fflush(stdout);
    std::_Exit(1);
  }
  set_log_level(std::get<Settings>(settings).log_level);
  // Loopback only: the app runs on this machine, and the service drives keyboards and writes
  // firmware, so nothing on the network may reach it.
  const std::vector<tcp::endpoint> endpoints{
      {asio::ip::make_address("127.0.0.1"), kPort},
      {asio::ip::make_address("::1"), kPort},
  };
  BleCentralFactory ble_central = platform.ble_central;
  auto server =
      GrpcServer::create(runtime, QdDeviceManger::create(runtime.executor(), std::move(platform)),
                         std::move(ble_central));
  for (const auto& endpoint : endpoints) log_line("addr :: " + endpoint_text(endpoint));

  static serving::Router router;
  server->add_routes(router);
  if (auto& origins = std::get<Settings>(settings).allowed_origins) {
    log_line(fmt::format("allowed origins (from {}): {}", settings_path,
                         origins->empty() ? "none, only clients that are no web page"
                                          : fmt::format("{}", fmt::join(*origins, ", "))));
    router.set_origin_policy(serving::OriginPolicy(*origins));
  } else {
    std::error_code ec;
    log_line(std::filesystem::exists(settings_path, ec)
                 ? "allowed origins: any (" + settings_path + " sets no allowed_origins)"
                 : "allowed origins: any (no settings file at " + settings_path + ")");
  }
  static std::optional<serving::HttpServer> http;
  http.emplace(runtime.executor(), router, serving::ServingLimits::for_this_process());
  std::string failure = http->bind(endpoints);
  if (failure.empty()) {
    spawn(runtime.executor(), stop_on_signal(runtime, signals, server, *http), "orderly stop");
    failure = co_await http->serve();
    if (http->stopping()) co_return;  // the orderly stop ends the process
  }
  log_line(LogLevel::kError, "err ==== " + failure);
  if (auto advice = PortHolder::find(kPort).advice(kPort)) log_line(LogLevel::kError, *advice);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

void run_service(Platform platform, std::function<void(Runtime&)> prepare) {
  // Request messages of several MiB come and go. A fixed threshold keeps every large buffer in its
  // own mapping, returned to the system when freed; glibc would otherwise raise the threshold after
  // the first such free and keep later buffers in the heap, where they stay resident.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::_Exit(1);
  }
  spawn(runtime->executor(), main_operation(*runtime, std::move(platform), std::move(prepare)),
        "main");
  runtime->run();
  // The log's end marker, as the app's developers know it from earlier versions.
  log_line(LogLevel::kDebug, "HHHHHHHHHHH");
  // Device threads and samplers still run: end here rather than tear them down behind them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace qd
