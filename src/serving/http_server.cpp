/*
 * Accepts TCP connections on the bound addresses and hands each to an HTTP/2 or an HTTP/1.1
 * connection object, chosen by whether the first bytes match the HTTP/2 client preface. bind()
 * must run before serve(), which starts a sweep loop for registry deadlines and one accept loop
 * per acceptor; each loop reports why it ended through a channel, and serve() returns the first
 * reason. Each accepted socket gets its own strand, a registry ticket and a StopHook, through
 * which the registry can close it both before and after its protocol is known. stop_accepting()
 * and drain() end serving in that order.
 */
#include "serving/http_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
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

// The 24-byte HTTP/2 client preface; only a connection whose first 24 bytes equal it is served as
// HTTP/2.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string endpoint_text(const tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// How long after the last connection closed the heap is trimmed.
constexpr std::chrono::milliseconds kTrimAfterQuiet{2000};

}  // namespace

// The sweep timer runs on its own strand, so the cancel that on_earlier_deadline posts and the
// sweep loop's waits never touch it at the same time.
HttpServer::HttpServer(asio::any_io_executor executor, const Router& router, ServingLimits limits)
    : executor_(std::move(executor)),
      router_(router),
      registry_(ConnectionRegistry::Limits{limits.max_connections, limits.first_request_timeout,
                                           limits.idle_timeout}),
      budget_(limits.request_body_budget, limits.max_request_message),
      body_stall_(limits.body_stall_timeout),
      sweep_strand_(asio::make_strand(executor_)),
      sweep_timer_(sweep_strand_),
      trim_(executor_, kTrimAfterQuiet) {}

// Each step runs only while ec is still clear, so ec ends up holding the first failure. Acceptors
// bound before a hard failure stay in acceptors_.
std::string HttpServer::bind(const std::vector<tcp::endpoint>& endpoints) {
  for (const auto& endpoint : endpoints) {
    auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(executor_));
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // Keeps an IPv6 listener from also taking IPv4 traffic, so a separate IPv4 endpoint can bind
    // the same port.
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available) {
      // A host without IPv6 (or IPv4) still serves on the other loopback address.
      log_line(LogLevel::kWarning,
               fmt::format("skipping {}: {}", endpoint_text(endpoint), ec.message()));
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
  registry_.on_earlier_deadline(
      [this] { asio::post(sweep_strand_, [this] { sweep_timer_.cancel(); }); });
  spawn(sweep_strand_, sweep_loop(), "connection sweep");
  // The capacity is one slot per acceptor, so every accept loop's single send completes even after
  // serve() has taken the first result and stopped receiving.
  auto [sender, receiver] = make_channel<std::string>(acceptors_.size());
  for (auto& acceptor : acceptors_) {
    spawn(
        acceptor->get_executor(),
        [](HttpServer* self, tcp::acceptor* acc,
           Sender<std::string> done) -> asio::awaitable<void> {
          // The coroutine lambda takes its inputs as parameters rather than captures: parameters
          // are copied into the coroutine frame, while captures would die with the temporary
          // lambda.
          co_await done.send(co_await self->accept_loop(*acc));
        }(this, acceptor.get(), sender),
        "accept loop");
  }
  { auto drop = std::move(sender); }
  auto failure = co_await receiver.recv();
  co_return failure.value_or("all listeners ended");
}

// Each socket is accepted onto a fresh strand, which its connection then runs on for its whole
// life.
asio::awaitable<std::string> HttpServer::accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto strand = asio::make_strand(executor_);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // Checked before ec, so the operation_aborted that closing the listener causes is reported as
    // stopping rather than as a failure.
    if (stopping_) co_return std::string("the server is stopping");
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
    // The closer may run on any thread and after the connection is gone: it goes through the
    // strand and a hook that dies with the connection.
    auto stop = std::make_shared<StopHook>();
    auto closer = [strand, weak = std::weak_ptr<StopHook>(stop)] {
      asio::post(strand, [weak] {
        auto hook = weak.lock();
        if (!hook) return;
        hook->requested = true;
        if (hook->close) hook->close();
      });
    };
    // When the registry returns no ticket, the socket is closed at once and the loop goes on
    // accepting.
    auto ticket = registry_.admit(ConnectionRegistry::Clock::now(), std::move(closer));
    if (!ticket) {
      // Every connection has an open stream: nothing can make room.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    spawn(strand, handle(std::move(socket), strand, std::move(*ticket), std::move(stop)),
          "connection");
  }
}

// Closes connections whose time ran out; sleeps until the next deadline, woken early when the
// registry gains an earlier one.
asio::awaitable<void> HttpServer::sweep_loop() {
  for (;;) {
    // sweep() returns the next deadline, or nothing when there is none. The wait is then unbounded
    // until a cancel, whose error as_tuple swallows, sends the loop round to sweep again.
    auto next = registry_.sweep(ConnectionRegistry::Clock::now());
    sweep_timer_.expires_at(next.value_or(ConnectionRegistry::Clock::time_point::max()));
    co_await sweep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> HttpServer::handle(tcp::socket socket, Strand strand,
                                         ConnectionRegistry::Ticket ticket,
                                         std::shared_ptr<StopHook> stop) {
  // Buffers of a closed connection (and of a burst of them) go back to the system.
  struct TrimWhenDone {
    MemoryTrim& trim;
    // The destructor runs on every exit of the coroutine, including the early returns below.
    ~TrimWhenDone() { trim.soon(); }
  } trim_when_done{trim_};
  // Made room for another connection before this one even started.
  if (stop->requested) co_return;
  // Until the protocol is known, closing the socket is enough: the pending read fails and handle()
  // returns.
  stop->close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Read until the bytes either are the HTTP/2 preface or cannot become it.
  std::string received;
  std::array<char, kHttp2Preface.size()> chunk;
  // Reads stop as soon as the bytes stop being a prefix of the preface. For example, "GET /
  // HTTP/1.1" fails the compare after the first read. A partial "PRI * HTTP/2.0\r\n" (16 bytes)
  // keeps reading. Any bytes beyond the preface are passed on to run().
  while (received.size() < kHttp2Preface.size() &&
         kHttp2Preface.compare(0, received.size(), received) == 0) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || !socket.is_open()) co_return;
    received.append(chunk.data(), n);
  }
  if (received.compare(0, kHttp2Preface.size(), kHttp2Preface) == 0) {
    auto conn = std::make_shared<Http2Connection>(std::move(socket), strand, router_, budget_,
                                                  body_stall_, std::move(ticket));
    // From here on, a registry request calls the connection's own stop(). The weak pointer means a
    // request that arrives after the connection is gone does nothing.
    stop->close = [weak = std::weak_ptr<Http2Connection>(conn)] {
      if (auto c = weak.lock()) c->stop();
    };
    co_await conn->run(std::move(received));
  } else {
    auto conn = std::make_shared<Http1Connection>(std::move(socket), strand, router_, budget_,
                                                  body_stall_, std::move(ticket));
    stop->close = [weak = std::weak_ptr<Http1Connection>(conn)] {
      if (auto c = weak.lock()) c->stop();
    };
    co_await conn->run(std::move(received));
  }
}

void HttpServer::stop_accepting() {
  // Set before the listeners close, so each accept loop sees it when its pending accept is
  // aborted.
  stopping_ = true;
  for (auto& acceptor : acceptors_) {
    // The close is posted to the acceptor's own strand, which its accept loop shares.
    asio::post(acceptor->get_executor(), [acc = acceptor.get()] {
      boost::system::error_code ignored;
      acc->close(ignored);
    });
  }
}

asio::awaitable<void> HttpServer::drain(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // Polls every 10 ms until done() holds or the deadline passes. Each phase below has its own
  // grace, so drain() can take up to twice grace.
  auto wait_until = [this](auto done, Clock::time_point deadline) -> asio::awaitable<void> {
    while (!done() && Clock::now() < deadline) {
      asio::steady_timer pause(executor_, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  co_await wait_until([this] { return registry_.busy() == 0; }, Clock::now() + grace);
  registry_.close_all();
  co_await wait_until([this] { return registry_.open() == 0; }, Clock::now() + grace);
}

}  // namespace qd::serving
