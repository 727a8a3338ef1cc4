#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_mutex.hpp"
#include "serving/body_budget.hpp"
#include "serving/connection_registry.hpp"
#include "serving/grpc_call.hpp"

namespace qd::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One HTTP/1.1 connection: requests one after the other (keep-alive), gRPC-Web answers with
// chunked bodies. Thread-safety: strand-confined.
class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Http1Connection(tcp::socket socket, Strand strand, const Router& router, BodyBudget& budget,
                  ConnectionRegistry::Ticket ticket);

  // `received` holds the bytes already read while the connection was sniffed.
  asio::awaitable<void> run(std::string received);

  // Closes the connection, idle or stalled in its first request, at the registry's request.
  void stop();

 private:
  friend class Http1Sink;

  asio::awaitable<bool> write(std::string bytes);
  asio::awaitable<void> answer_plain(int status, std::string_view reason);
  asio::awaitable<void> watch_disconnect(std::shared_ptr<CallControl> control);
  asio::awaitable<void> linger_close();
  void set_busy(bool busy);

  tcp::socket socket_;
  Strand strand_;
  const Router& router_;
  BodyBudget& budget_;
  std::optional<ConnectionRegistry::Ticket> ticket_;  // reset when the connection has ended
  AsyncMutex write_mutex_;
  bool broken_ = false;
  bool stopped_ = false;
};

}  // namespace qd::serving
