#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serving/origin_gate.hpp"
#include "serving/rpc_status.hpp"

namespace qd::serving {

namespace asio = boost::asio;

// Per-call facts a handler may look at. Thread-safety: `cancelled` may be read from any thread.
struct CallContext {
  std::atomic<bool> cancelled{false};
};

struct UnaryReply {
  RpcStatus status;
  std::string message;  // the encoded reply when status is ok
};

// One item of a response stream: an encoded message, or a status that ends the stream.
struct StreamItem {
  RpcStatus status;
  std::string message;
};

// The response side of a server-streaming call. Dropping it tells the producer the client is gone.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // The next item; nullopt when the producer has finished (the call then ends with OK).
  virtual asio::awaitable<std::optional<StreamItem>> next() = 0;
  // Called from the transport when the client went away; wakes a pending next(). Any thread.
  virtual void close() = 0;
};

struct StreamReply {
  RpcStatus status;                       // not ok: the call ends at once with this status
  std::unique_ptr<MessageStream> stream;  // set when status is ok
};

using UnaryHandler =
    std::function<asio::awaitable<UnaryReply>(std::string request, std::shared_ptr<CallContext>)>;
using StreamHandler =
    std::function<asio::awaitable<StreamReply>(std::string request, std::shared_ptr<CallContext>)>;

// Who may call a route.
enum class Callers {
  kAny,         // web pages too, as the origin gate decides
  kNativeOnly,  // only clients that are no web page: a request with an Origin header is refused
};

// The largest request message of a route unless it says otherwise: the service's messages are a
// device path and a report; only a firmware image is larger.
inline constexpr std::size_t kSmallRequestMessage = 64 * 1024;

// Maps exact request paths to handlers, and says which web pages may call them. Built once before
// serving; read-only afterwards (the gate decides for itself, from any thread).
class Router {
 public:
  struct Route {
    UnaryHandler unary;  // exactly one of the two is set
    StreamHandler stream;
    std::size_t max_message = kSmallRequestMessage;
    Callers callers = Callers::kAny;
  };

  void add_unary(std::string path, UnaryHandler handler,
                 std::size_t max_message = kSmallRequestMessage, Callers callers = Callers::kAny) {
    routes_[std::move(path)] = Route{std::move(handler), {}, max_message, callers};
  }
  void add_stream(std::string path, StreamHandler handler,
                  std::size_t max_message = kSmallRequestMessage, Callers callers = Callers::kAny) {
    routes_[std::move(path)] = Route{{}, std::move(handler), max_message, callers};
  }
  const Route* find(std::string_view path) const {
    auto it = routes_.find(path);
    return it == routes_.end() ? nullptr : &it->second;
  }

  void set_origin_gate(std::shared_ptr<OriginGate> gate) { gate_ = std::move(gate); }
  OriginGate& origin_gate() const { return *gate_; }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  std::shared_ptr<OriginGate> gate_ = std::make_shared<ServeAnyOrigin>();
};

}  // namespace qd::serving
