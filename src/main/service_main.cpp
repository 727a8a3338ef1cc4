#include "main/service_main.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "consent/consent_policy.hpp"
#include "consent/desktop_prompt.hpp"
#include "grpc_server/grpc_server.hpp"
#include "grpc_server/origins_service.hpp"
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

ConsentSettings consent_settings(const Settings& settings, const std::string& path) {
  ConsentSettings consent;
  consent.web_pages = web_pages_named(settings.web_pages).value_or(WebPages::kAsk);
  consent.allowed_origins = settings.allowed_origins.value_or(std::vector<std::string>{});
  consent.settings_path = path;
  return consent;
}

// What the settings say about web pages, in one or two lines.
void log_web_pages(const Settings& settings, const std::string& path) {
  if (!settings.from_file) {
    log_line(fmt::format("web pages: {} (no settings file at {})", settings.web_pages, path));
    return;
  }
  if (auto& origins = settings.allowed_origins) {
    log_line(fmt::format("allowed origins (from {}): {}", path,
                         origins->empty() ? "none, only clients that are no web page"
                                          : fmt::format("{}", fmt::join(*origins, ", "))));
  }
  log_line(fmt::format("web pages: {} (settings file {})", settings.web_pages, path));
}

// SIGHUP reads the settings file again: what it says about web pages takes effect at once. A
// file that cannot be used now leaves the settings as they were, with a line that says why.
asio::awaitable<void> reload_on_hangup(std::string path, std::shared_ptr<ConsentPolicy> policy) {
  asio::signal_set hangup(co_await asio::this_coro::executor, SIGHUP);
  for (;;) {
    auto [ec, number] = co_await hangup.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto settings = Settings::load(path);
    if (auto* problem = std::get_if<std::string>(&settings)) {
      log_line("SIGHUP: keeping the settings as they were: " + *problem);
      continue;
    }
    log_line("SIGHUP: read the settings again");
    log_web_pages(std::get<Settings>(settings), path);
    set_log_level(std::get<Settings>(settings).log_level);
    policy->apply(consent_settings(std::get<Settings>(settings), path));
  }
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
  log_web_pages(std::get<Settings>(settings), settings_path);
  auto consent = std::make_shared<ConsentPolicy>(
      runtime.executor(), consent_settings(std::get<Settings>(settings), settings_path),
      OriginDecisions::path_from_environment(), make_desktop_prompt());
  if (auto problem = consent->load()) log_line(*problem);
  router.set_origin_gate(consent);
  add_origin_routes(router, consent);
  spawn(runtime.executor(), reload_on_hangup(settings_path, consent), "settings reload");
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
