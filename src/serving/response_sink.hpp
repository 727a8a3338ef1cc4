#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "serving/grpc_wire.hpp"

namespace qd::serving {

namespace asio = boost::asio;

// What a call writes to its transport. All calls are made on the connection's strand. Each returns
// false once the stream or connection is gone; the later calls then do nothing.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Response status line and headers; `end_stream` for a response without body.
  virtual asio::awaitable<bool> send_head(int http_status, Headers headers, bool end_stream) = 0;
  // Body bytes; completes when the transport has taken them, which is how back-pressure reaches
  // the producer.
  virtual asio::awaitable<bool> send_data(std::string bytes, bool end_stream) = 0;
  // HTTP trailers, which end the response. Only HTTP/2 carries them.
  virtual asio::awaitable<bool> send_trailers(Headers trailers) = 0;
  virtual bool supports_trailers() const = 0;
  // Aborts the stream after the final status was written (HTTP/2 RST_STREAM CANCEL).
  virtual void cancel_after_status() = 0;
  // The rest of this response follows at once and then ends it (a unary answer): the transport
  // may gather it into one write, and the calls above complete without waiting for each part to
  // be taken. Never for a stream, whose messages must leave as they come.
  virtual void gather() {}
};

}  // namespace qd::serving
