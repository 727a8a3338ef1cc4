#include "serving/request_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qd::serving {

namespace {

// Small messages get exactly their size; larger ones grow from here by doubling, so that a client
// announcing a large message holds at most twice what it has really sent. (A larger first step
// would let many stalled streams of a few bytes each pin the whole budget.)
constexpr std::size_t kFirstAllocation = 256;

// Assigning an empty string keeps the old buffer; swapping with one frees it.
void free_string(std::string& text) {
  std::string().swap(text);
}

}  // namespace

RequestBody::RequestBody(BodyEncoding encoding, std::shared_ptr<BodyShare> share,
                         std::size_t max_message)
    : encoding_(encoding), share_(std::move(share)), max_message_(max_message) {}

RequestBody::RequestBody(RequestBody&& other) noexcept {
  *this = std::move(other);
}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this == &other) return *this;
  release();
  encoding_ = other.encoding_;
  share_ = std::move(other.share_);
  max_message_ = other.max_message_;
  decoder_ = other.decoder_;
  decoded_ = std::move(other.decoded_);
  std::copy(std::begin(other.prefix_), std::end(other.prefix_), std::begin(prefix_));
  prefix_filled_ = other.prefix_filled_;
  declared_ = other.declared_;
  complete_ = other.complete_;
  finished_ = other.finished_;
  message_ = std::move(other.message_);
  charged_ = std::exchange(other.charged_, 0);
  received_ = other.received_;
  error_ = std::move(other.error_);
  free_string(other.message_);
  free_string(other.decoded_);
  return *this;
}

RequestBody::~RequestBody() {
  release();
}

void RequestBody::release() {
  // The capacity goes too: a finished stream must not keep a large buffer.
  free_string(message_);
  if (charged_ > 0) share_->give_back(std::exchange(charged_, 0));
}

void RequestBody::fail(RpcStatus status) {
  if (failed()) return;
  error_ = std::move(status);
  release();
  free_string(decoded_);
}

void RequestBody::append(std::string_view bytes) {
  received_ += bytes.size();
  if (failed() || finished_ || bytes.empty()) return;
  switch (encoding_) {
    case BodyEncoding::kNone:
      return;
    case BodyEncoding::kBinary:
      append_binary(bytes);
      return;
    case BodyEncoding::kBase64:
      decoded_.clear();
      if (!decoder_.feed(bytes, decoded_)) {
        fail(RpcStatus::Error(Code::kInternal, "grpc-web-text request body is not valid base64"));
        return;
      }
      append_binary(decoded_);
      return;
  }
}

void RequestBody::append_binary(std::string_view bytes) {
  while (!bytes.empty() && !failed()) {
    if (complete_) {
      fail(RpcStatus::Error(
          Code::kInternal, "received more than one request message; the method takes exactly one"));
      return;
    }
    if (prefix_filled_ < sizeof prefix_) {
      std::size_t n = std::min(sizeof prefix_ - prefix_filled_, bytes.size());
      std::copy_n(bytes.data(), n, prefix_ + prefix_filled_);
      prefix_filled_ += n;
      bytes.remove_prefix(n);
      if (prefix_filled_ < sizeof prefix_) return;
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(prefix_[i]); };
      if (byte(0) & 0x01) {
        fail(RpcStatus::Error(Code::kInternal,
                              "compressed message received but no grpc-encoding was negotiated"));
        return;
      }
      declared_ = (std::size_t{byte(1)} << 24) | (std::size_t{byte(2)} << 16) |
                  (std::size_t{byte(3)} << 8) | std::size_t{byte(4)};
      if (declared_ > max_message_) {
        fail(RpcStatus::Error(
            Code::kResourceExhausted,
            fmt::format("request message of {} bytes is larger than the limit of {} bytes",
                        declared_, max_message_)));
        return;
      }
      if (declared_ == 0) complete_ = true;
      continue;
    }
    std::size_t n = std::min(declared_ - message_.size(), bytes.size());
    if (!make_room(message_.size() + n)) return;
    message_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (message_.size() == declared_) complete_ = true;
  }
}

// Takes the budget for a larger buffer before allocating it; while the bytes move over, the old
// buffer is still charged, so the budget never undercounts what is really held. What is charged,
// not the string's capacity, says whether there is room: a short message fits a string's inline
// buffer, and would otherwise be held without being charged.
bool RequestBody::make_room(std::size_t needed) {
  if (needed <= charged_) return true;
  std::size_t want = std::min(declared_, std::max({needed, 2 * charged_, kFirstAllocation}));
  switch (share_->try_take(want, charged_)) {
    case BodyShare::Refusal::kNone:
      break;
    case BodyShare::Refusal::kConnection:
      fail(RpcStatus::Error(
          Code::kResourceExhausted,
          fmt::format("this connection is sending too many request bytes at once (at most {} "
                      "bytes together); send fewer calls at a time",
                      share_->cap())));
      return false;
    case BodyShare::Refusal::kBudget:
      fail(RpcStatus::Error(Code::kResourceExhausted,
                            fmt::format("the service is receiving too many request bytes at once "
                                        "(budget {} bytes); try again later",
                                        share_->budget().limit())));
      return false;
  }
  std::string grown;
  grown.reserve(want);
  grown.append(message_);
  message_ = std::move(grown);
  if (charged_ > 0) share_->give_back(charged_);
  charged_ = want;
  return true;
}

void RequestBody::finish() {
  if (finished_) return;
  finished_ = true;
  if (failed() || encoding_ == BodyEncoding::kNone) return;
  if (encoding_ == BodyEncoding::kBase64) {
    decoded_.clear();
    if (!decoder_.finish(decoded_)) {
      fail(RpcStatus::Error(Code::kInternal, "grpc-web-text request body is not valid base64"));
      return;
    }
    append_binary(decoded_);
    free_string(decoded_);
    if (failed()) return;
  }
  if (prefix_filled_ > 0 && prefix_filled_ < sizeof prefix_) {
    fail(RpcStatus::Error(Code::kInternal, "request body ends inside a message prefix"));
  } else if (prefix_filled_ == sizeof prefix_ && !complete_) {
    fail(RpcStatus::Error(Code::kInternal,
                          fmt::format("request body ends inside a message: {} of {} bytes",
                                      message_.size(), declared_)));
  }
}

}  // namespace qd::serving
