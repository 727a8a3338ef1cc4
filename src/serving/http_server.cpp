#include "serving/http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "serving/http1_connection.hpp"
#include "serving/http2_connection.hpp"

namespace qd::serving {

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, const Router& router, ServingLimits limits)
    : executor_(std::move(executor)),
      router_(router),
      max_connections_(limits.max_connections),
      open_connections_(std::make_shared<std::atomic<std::size_t>>(0)),
      budget_(limits.request_body_budget, limits.max_request_message) {}

std::string HttpServer::bind(const std::vector<tcp::endpoint>& endpoints) {
  for (const auto& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor_);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available) {
      // A host without IPv6 (or IPv4) still serves on the other loopback address.
      log_line(fmt::format("skipping {}: {}", endpoint_text(endpoint), ec.message()));
      continue;
    }
    if (ec) {
      return fmt::format("cannot listen on {}: {} (os error {})", endpoint_text(endpoint),
                         ec.message(), ec.value());
    }
    acceptors_.push_back(std::move(acceptor));
  }
  if (acceptors_.empty()) return "no address could be bound";
  return {};
}

asio::awaitable<std::string> HttpServer::serve() {
  // Every acceptor runs its own loop; the first one that fails for good ends serving.
  auto [sender, receiver] = make_channel<std::string>(acceptors_.size());
  for (auto& acceptor : acceptors_) {
    spawn(
        executor_,
        [](HttpServer* self, tcp::acceptor* acc,
           Sender<std::string> done) -> asio::awaitable<void> {
          co_await done.send(co_await self->accept_loop(*acc));
        }(this, acceptor.get(), sender),
        "accept loop");
  }
  { auto drop = std::move(sender); }
  auto failure = co_await receiver.recv();
  co_return failure.value_or("all listeners ended");
}

asio::awaitable<std::string> HttpServer::accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto strand = asio::make_strand(executor_);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Running out of descriptors passes; anything else means the listener is broken.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return fmt::format("accept on {} failed: {}", endpoint_text(acceptor.local_endpoint()),
                            ec.message());
    }
    if (open_connections_->load() >= max_connections_) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    spawn(strand, handle(std::move(socket), strand), "connection");
  }
}

asio::awaitable<void> HttpServer::handle(tcp::socket socket, Http1Connection::Strand strand) {
  auto counter = open_connections_;
  counter->fetch_add(1);
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> counter;
    ~Release() { counter->fetch_sub(1); }
  } release{counter};

  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Read until the bytes either are the HTTP/2 preface or cannot become it.
  std::string received;
  char chunk[4096];
  while (received.size() < kHttp2Preface.size() &&
         kHttp2Preface.compare(0, received.size(), received) == 0) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    received.append(chunk, n);
  }
  if (received.compare(0, kHttp2Preface.size(), kHttp2Preface) == 0) {
    auto conn = std::make_shared<Http2Connection>(std::move(socket), strand, router_, budget_);
    co_await conn->run(std::move(received));
  } else {
    auto conn = std::make_shared<Http1Connection>(std::move(socket), strand, router_, budget_);
    co_await conn->run(std::move(received));
  }
}

}  // namespace qd::serving
