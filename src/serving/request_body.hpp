#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "serving/base64_decoder.hpp"
#include "serving/body_budget.hpp"
#include "serving/rpc_status.hpp"

namespace qd::serving {

// How a request body carries its message. kNone: not a gRPC body; its bytes are dropped.
enum class BodyEncoding { kNone, kBinary, kBase64 };

// Collects the one request message of a call while the body arrives, so that nothing beyond that
// message is ever stored: the size limit and the process budget are checked before bytes are kept,
// and any byte after the first message fails the call at once. Every method of the service takes
// exactly one request message. Every byte kept is charged to the connection's share of the
// budget. Thread-safety: one owner at a time; the share is shared.
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(BodyEncoding encoding, std::shared_ptr<BodyShare> share, std::size_t max_message);
  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody();

  // The next bytes of the body. Bytes after a failure are dropped.
  void append(std::string_view bytes);
  // The body ended; a message or prefix cut short fails the call.
  void finish();
  // Fails the call from outside, e.g. when the transport gave up on the body.
  void fail(RpcStatus status);

  // Bytes of the body seen so far, stored or not: how a stalled upload is told from a slow one.
  std::size_t received() const { return received_; }
  // Still taking bytes: neither finished nor failed.
  bool receiving() const { return !finished_ && !failed(); }

  // Once failed, the call can be answered without waiting for the rest of the body.
  bool failed() const { return !error_.ok(); }
  const RpcStatus& error() const { return error_; }
  // True after finish() when the body held exactly one whole message.
  bool has_message() const { return finished_ && complete_ && !failed(); }
  // Moves the message out; its share of the budget is kept until this body is destroyed or reset.
  std::string take_message() { return std::move(message_); }
  // Gives the stored bytes and their share of the budget back.
  void reset() { *this = RequestBody(); }

 private:
  void append_binary(std::string_view bytes);
  bool make_room(std::size_t needed);
  void release();

  BodyEncoding encoding_ = BodyEncoding::kNone;
  std::shared_ptr<BodyShare> share_;
  std::size_t max_message_ = 0;
  Base64Decoder decoder_;
  std::string decoded_;  // scratch for text bodies
  char prefix_[5] = {};
  std::size_t prefix_filled_ = 0;
  std::size_t declared_ = 0;  // the message's size from its prefix
  bool complete_ = false;     // the first message was received whole
  bool finished_ = false;
  std::string message_;
  std::size_t charged_ = 0;  // bytes taken from the budget for message_
  std::size_t received_ = 0;
  RpcStatus error_;
};

}  // namespace qd::serving
