#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "serving/body_budget.hpp"
#include "serving/connection_registry.hpp"
#include "serving/grpc_call.hpp"

namespace qd::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace detail {
struct StreamedBody;
}
using RequestParser = beast::http::request_parser<detail::StreamedBody>;

// One HTTP/1.1 connection: requests one after the other (keep-alive), gRPC-Web answers with
// chunked bodies. Thread-safety: strand-confined.
class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Http1Connection(tcp::socket socket, Strand strand, const Router& router, BodyBudget& budget,
                  std::chrono::milliseconds body_stall, ConnectionRegistry::Ticket ticket);

  // `received` holds the bytes already read while the connection was sniffed.
  asio::awaitable<void> run(std::string received);

  // Closes the connection, idle or stalled in its first request, at the registry's request.
  void stop();

 private:
  friend class Http1Sink;

  // Queues `bytes` behind what is already queued; they leave in the writer's next write. With
  // `wait`, completes once they are written. False once the connection is broken.
  asio::awaitable<bool> write(std::string bytes, bool wait);
  void start_writing();
  void on_written(boost::system::error_code ec);
  // Completes when everything queued has been written (or the connection broke).
  asio::awaitable<void> drained();
  asio::awaitable<void> answer_plain(int status, std::string_view reason);
  // Runs turn_end() once the current turn on the strand is over, once however often asked.
  void at_turn_end();
  void turn_end();
  void watch_disconnect(std::shared_ptr<CallControl> control);
  void start_watch(std::shared_ptr<CallControl> control);
  void on_readable(std::shared_ptr<CallControl> control,
                   std::shared_ptr<asio::cancellation_signal> signal);
  // Cuts off a body that makes no progress for body_stall_; true when it did.
  asio::awaitable<bool> read_body(RequestParser& parser);
  void start_watch_again(std::shared_ptr<CallControl> control,
                         std::shared_ptr<asio::cancellation_signal> signal);
  void end_watch();
  asio::awaitable<void> linger_close();
  void set_busy(bool busy);

  tcp::socket socket_;
  Strand strand_;
  const Router& router_;
  std::shared_ptr<BodyShare> share_;
  std::chrono::milliseconds body_stall_;
  // Bytes read but not parsed yet: what came after a request, also while its call runs.
  beast::flat_buffer buffer_;
  std::optional<ConnectionRegistry::Ticket> ticket_;  // reset when the connection has ended
  std::string queued_;                                // answers waiting for the writer
  std::string sending_;                               // what the writer is writing now
  bool writing_ = false;
  bool turn_end_posted_ = false;
  asio::steady_timer drained_;  // cancelled when the writer runs dry, to wake drained()
  int drain_waiters_ = 0;
  std::shared_ptr<CallControl> watch_for_;                   // the call to watch once the turn ends
  std::shared_ptr<asio::cancellation_signal> watch_cancel_;  // ends the watch of the current call
  beast::error_code body_ec_;  // why read_body() stopped, unless it stalled
  bool overflowed_ = false;     // the client sent too much while a call ran
  bool broken_ = false;
  bool stopped_ = false;
};

}  // namespace qd::serving
