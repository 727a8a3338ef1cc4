#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serving/origin_policy.hpp"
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

// Maps exact request paths to handlers, and says which web pages may call them. Built once before
// serving; read-only afterwards.
class Router {
 public:
  struct Route {
    UnaryHandler unary;  // exactly one of the two is set
    StreamHandler stream;
  };

  void add_unary(std::string path, UnaryHandler handler) {
    routes_[std::move(path)] = Route{std::move(handler), {}};
  }
  void add_stream(std::string path, StreamHandler handler) {
    routes_[std::move(path)] = Route{{}, std::move(handler)};
  }
  const Route* find(std::string_view path) const {
    auto it = routes_.find(path);
    return it == routes_.end() ? nullptr : &it->second;
  }

  void set_origin_policy(OriginPolicy policy) { origin_policy_ = std::move(policy); }
  const OriginPolicy& origin_policy() const { return origin_policy_; }

 private:
  std::map<std::string, Route, std::less<>> routes_;
  OriginPolicy origin_policy_;
};

}  // namespace qd::serving
