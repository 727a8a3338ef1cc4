#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "serving/body_budget.hpp"
#include "serving/connection_registry.hpp"
#include "serving/grpc_call.hpp"

namespace qd::serving {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One HTTP/2 connection (prior knowledge) served by an nghttp2 server session.
// Thread-safety: strand-confined; every member runs on the connection's strand.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Http2Connection(tcp::socket socket, Strand strand, const Router& router, BodyBudget& budget,
                  std::chrono::milliseconds body_stall, ConnectionRegistry::Ticket ticket);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves until the peer or the session ends the connection. `received` holds the bytes already
  // read while the connection was sniffed.
  asio::awaitable<void> run(std::string received);

  // Ends the connection with GOAWAY, idle or stalled in its first request, at the registry's
  // request; closes it outright when the GOAWAY cannot be written in time.
  void stop();

  struct Stream;

 private:
  friend class Http2Sink;
  friend struct Http2Callbacks;

  void dispatch(Stream& stream);
  // Keeps a timer running while a request body is on its way, to cut off those that stall.
  void watch_bodies();
  void watch_bodies_until(std::chrono::steady_clock::time_point when);
  void cut_stalled_bodies();
  void kick_writer();
  asio::awaitable<void> write_loop();
  void close_all_streams();
  void update_busy();

  tcp::socket socket_;
  Strand strand_;
  // The strand as the type spawn() takes, made once: each conversion allocates a copy.
  asio::any_io_executor executor_;
  const Router& router_;
  std::shared_ptr<BodyShare> share_;
  std::chrono::milliseconds body_stall_;
  asio::steady_timer body_timer_;
  bool body_watch_armed_ = false;
  std::optional<ConnectionRegistry::Ticket> ticket_;  // reset when the connection has ended
  bool busy_ = false;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool writing_ = false;
  // Never expires by itself: the writer cancels it when a round ends, for the end of run().
  asio::steady_timer writer_done_;
  std::string write_buffer_;  // the writer's, kept between rounds
  bool closed_ = false;
};

}  // namespace qd::serving
