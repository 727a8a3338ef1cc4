#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/memory_trim.hpp"
#include "serving/body_budget.hpp"
#include "serving/connection_registry.hpp"
#include "serving/router.hpp"
#include "serving/serving_limits.hpp"

namespace qd::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts connections on a set of addresses and serves HTTP/2 and HTTP/1.1 on each, telling them
// apart by the HTTP/2 client preface. Thread-safety: bind() before serving; then immutable, but
// for stop_accepting() and drain(), which may be called from any thread.
class HttpServer {
 public:
  HttpServer(asio::any_io_executor executor, const Router& router, ServingLimits limits);

  // Binds every endpoint. Empty on success, else the error text of the first that failed.
  std::string bind(const std::vector<tcp::endpoint>& endpoints);

  // Accepts until an acceptor fails for good, or until stop_accepting(); returns why.
  asio::awaitable<std::string> serve();

  // The first steps of an orderly stop. stop_accepting() closes the listeners, so serve()
  // returns; drain() then waits, at most `grace`, for the calls in progress to end (the caller
  // ends its own streams first), and closes every connection, HTTP/2 ones with GOAWAY, waiting at
  // most `grace` again for them to go.
  void stop_accepting();
  bool stopping() const { return stopping_; }
  asio::awaitable<void> drain(std::chrono::milliseconds grace);

 private:
  using Strand = asio::strand<asio::any_io_executor>;
  // What closes a connection at the registry's request; replaced once its protocol is known.
  // A request that comes before the connection set its closer is kept and honoured at once.
  struct StopHook {
    std::function<void()> close;
    bool requested = false;
  };

  asio::awaitable<std::string> accept_loop(tcp::acceptor& acceptor);
  asio::awaitable<void> handle(tcp::socket socket, Strand strand, ConnectionRegistry::Ticket ticket,
                               std::shared_ptr<StopHook> stop);
  asio::awaitable<void> sweep_loop();

  asio::any_io_executor executor_;
  const Router& router_;
  // Each acceptor's executor is a strand of its own, which its accept loop and its closing share.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::atomic<bool> stopping_{false};
  ConnectionRegistry registry_;
  BodyBudget budget_;
  std::chrono::milliseconds body_stall_;
  Strand sweep_strand_;
  asio::steady_timer sweep_timer_;
  MemoryTrim trim_;
};

}  // namespace qd::serving
