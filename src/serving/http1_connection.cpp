#include "serving/http1_connection.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd::serving {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// Answers queued beyond this make the call that queues them wait until they are written.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024;
// The write buffer an idle connection keeps between answers.
constexpr std::size_t kKeptWriteBuffer = 4 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Lets Beast hand the body to a RequestBody as it arrives, instead of storing it whole.
struct detail::StreamedBody {
  using value_type = RequestBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
        taken += buffer.size();
      }
      // A failed body is answered at once; reading on would only waste the client's upload.
      ec = body_.failed() ? beast::error_code(http::error::body_limit) : beast::error_code();
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

namespace {

// RFC 9112: only "chunked" frames a request body here. Any other coding, a list of codings, or a
// coding beside Content-Length leaves the end of the body in doubt, and guessing it lets a second
// request hide inside the first.
std::optional<std::string> framing_problem(const RequestParser::value_type& message) {
  std::string codings;
  bool present = false;
  for (const auto& field : message) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (present) codings += ",";
    codings += std::string(field.value());
    present = true;
  }
  if (!present) return std::nullopt;
  if (message.version() < 11) return "transfer-encoding in an HTTP/1.0 request";
  if (message.find(http::field::content_length) != message.end()) {
    return "transfer-encoding together with content-length";
  }
  std::string_view only(codings);
  while (!only.empty() && (only.front() == ' ' || only.front() == '\t')) only.remove_prefix(1);
  while (!only.empty() && (only.back() == ' ' || only.back() == '\t')) only.remove_suffix(1);
  if (lower(only) == "chunked") return std::nullopt;
  return "unsupported transfer-encoding \"" + codings + "\"";
}

void append_status_line(std::string& out, int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
}

// Feeds the parser what has already arrived, without a trip through the event loop, so that
// pipelined requests are all served in one turn and their answers leave in one write. True when
// the header (or the whole request) is complete, or `ec` says why it cannot be; false when more
// bytes must be read.
bool parse_buffered(RequestParser& parser, beast::flat_buffer& buffer, bool whole_request,
                    beast::error_code& ec) {
  ec = {};
  auto done = [&] { return whole_request ? parser.is_done() : parser.is_header_done(); };
  while (!done() && buffer.size() > 0) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return done();
}

std::string status_line(int status) {
  std::string line;
  append_status_line(line, status);
  return line;
}

void append_hex(std::string& out, std::size_t value) {
  char digits[2 * sizeof value];
  char* end = std::end(digits);
  char* at = end;
  do {
    *--at = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out.append(at, end);
}

}  // namespace

class Http1Sink : public ResponseSink {
 public:
  Http1Sink(std::shared_ptr<Http1Connection> conn, bool keep_alive)
      : conn_(std::move(conn)), keep_alive_(keep_alive) {}

  bool ended() const { return ended_; }

  asio::awaitable<bool> send_head(int http_status, Headers headers, bool end_stream) override {
    if (ended_ || head_sent_) co_return false;
    head_sent_ = true;
    append_status_line(out_, http_status);
    for (const auto& [name, value] : headers) {
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += "\r\n";
    }
    if (end_stream) {
      out_ += "content-length: 0\r\n";
      ended_ = true;
    } else {
      out_ += "transfer-encoding: chunked\r\n";
    }
    if (!keep_alive_) out_ += "connection: close\r\n";
    out_ += "\r\n";
    co_return co_await flush();
  }

  asio::awaitable<bool> send_data(std::string bytes, bool end_stream) override {
    if (ended_ || !head_sent_) co_return false;
    if (!bytes.empty()) {
      append_hex(out_, bytes.size());
      out_ += "\r\n";
      out_ += bytes;
      out_ += "\r\n";
    }
    if (end_stream) {
      out_ += "0\r\n\r\n";
      ended_ = true;
    }
    co_return co_await flush();
  }

  asio::awaitable<bool> send_trailers(Headers) override { co_return false; }
  bool supports_trailers() const override { return false; }
  void cancel_after_status() override {}
  void gather() override { gathering_ = true; }

 private:
  // A gathered response leaves in one write, at its end, and nothing waits for it to be taken:
  // it is whole. Anything else goes part by part, each taken before the next is made.
  asio::awaitable<bool> flush() {
    if (gathering_) {
      if (!ended_) co_return !conn_->broken_;
      co_return co_await conn_->write(std::exchange(out_, std::string()), false);
    }
    co_return co_await conn_->write(std::exchange(out_, std::string()), true);
  }

  std::shared_ptr<Http1Connection> conn_;
  bool keep_alive_;
  bool head_sent_ = false;
  bool ended_ = false;
  bool gathering_ = false;
  std::string out_;  // the response bytes not yet handed to the connection
};

Http1Connection::Http1Connection(tcp::socket socket, Strand strand, const Router& router,
                                 BodyBudget& budget, std::chrono::milliseconds body_stall,
                                 ConnectionRegistry::Ticket ticket)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      router_(router),
      share_(std::make_shared<BodyShare>(budget)),
      body_stall_(body_stall),
      ticket_(std::move(ticket)),
      drained_(strand_, asio::steady_timer::time_point::max()) {}

void Http1Connection::stop() {
  stopped_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Http1Connection::set_busy(bool busy) {
  if (ticket_) ticket_->set_busy(busy, ConnectionRegistry::Clock::now());
}

asio::awaitable<bool> Http1Connection::write(std::string bytes, bool wait) {
  if (broken_) co_return false;
  if (queued_.empty()) {
    queued_ = std::move(bytes);
  } else {
    queued_ += bytes;
  }
  // The writer starts once this turn on the strand ends: the answers to pipelined requests
  // that are already here, served in the same turn, leave with this one.
  if (!writing_) at_turn_end();
  // A client that sends requests without reading the answers must not make them pile up here.
  if (wait || queued_.size() > kMaxQueuedBytes) co_await drained();
  co_return !broken_;
}

void Http1Connection::start_writing() {
  // What the calls logged is out before their answers are.
  flush_log();
  // Most answers fit the socket's buffer at once (the socket is non-blocking). Written here, they
  // need no completion to come back through the event loop, often on the other thread.
  boost::system::error_code ec;
  std::size_t n = socket_.write_some(asio::buffer(queued_), ec);
  if (!ec && n == queued_.size()) {
    queued_.clear();
    if (queued_.capacity() > kKeptWriteBuffer) std::string().swap(queued_);
    if (drain_waiters_ > 0) drained_.cancel();
    return;
  }
  if (ec && ec != asio::error::would_block) {
    on_written(ec);
    return;
  }
  queued_.erase(0, n);
  writing_ = true;
  sending_.swap(queued_);
  asio::async_write(socket_, asio::buffer(sending_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->on_written(ec);
                    });
}

void Http1Connection::on_written(boost::system::error_code ec) {
  sending_.clear();
  if (ec) {
    broken_ = true;
    queued_.clear();
  }
  if (!queued_.empty()) {
    start_writing();
    return;
  }
  writing_ = false;
  if (sending_.capacity() > kKeptWriteBuffer) std::string().swap(sending_);
  if (drain_waiters_ > 0) drained_.cancel();
}

asio::awaitable<void> Http1Connection::drained() {
  while (writing_ || (!queued_.empty() && !broken_)) {
    ++drain_waiters_;
    co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
    --drain_waiters_;
  }
}

asio::awaitable<void> Http1Connection::answer_plain(int status, std::string_view reason) {
  std::string response = status_line(status);
  response +=
      fmt::format("content-type: text/plain\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
                  reason.size(), reason);
  co_await write(std::move(response), true);
}

void Http1Connection::at_turn_end() {
  if (turn_end_posted_) return;
  turn_end_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->turn_end(); });
}

void Http1Connection::turn_end() {
  turn_end_posted_ = false;
  if (!writing_ && !queued_.empty()) start_writing();
  if (auto control = std::move(watch_for_)) start_watch(std::move(control));
}

// A client that goes away while its call runs must cancel the call, or a stream would wait for
// its next item forever. The socket is watched for as long as the call runs: bytes that come
// meanwhile (a pipelined request) are kept for after the call, and the end of input or an error
// means the peer is gone. The watch starts when the strand's turn ends with the call still
// running; most unary calls have ended by then, and nothing is watched.
void Http1Connection::watch_disconnect(std::shared_ptr<CallControl> control) {
  watch_for_ = std::move(control);
  at_turn_end();
}

void Http1Connection::start_watch(std::shared_ptr<CallControl> control) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  watch_cancel_ = signal;
  socket_.async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(
          signal->slot(), asio::bind_executor(strand_, [self = shared_from_this(), control,
                                                        signal](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted || self->watch_cancel_ != signal) return;
            if (ec) {
              control->cancel();
              return;
            }
            self->on_readable(std::move(control), std::move(signal));
          })));
}

void Http1Connection::on_readable(std::shared_ptr<CallControl> control,
                                  std::shared_ptr<asio::cancellation_signal> signal) {
  // More than a request's worth sent during one call is no pipelining a client needs; such a
  // client loses its call rather than making the connection hold its bytes.
  constexpr std::size_t kMaxHeldDuringCall = 64 * 1024;
  boost::system::error_code ec;
  auto space = buffer_.prepare(16 * 1024);
  std::size_t n = socket_.receive(space, 0, ec);
  if (ec == asio::error::would_block) {
    start_watch_again(std::move(control), std::move(signal));
    return;
  }
  if (ec || n == 0) {
    control->cancel();
    return;
  }
  buffer_.commit(n);
  if (buffer_.size() > kMaxHeldDuringCall) {
    overflowed_ = true;
    control->cancel();
    return;
  }
  start_watch_again(std::move(control), std::move(signal));
}

void Http1Connection::start_watch_again(std::shared_ptr<CallControl> control,
                                        std::shared_ptr<asio::cancellation_signal> signal) {
  if (watch_cancel_ != signal) return;
  start_watch(std::move(control));
}

void Http1Connection::end_watch() {
  watch_for_.reset();
  if (auto signal = std::exchange(watch_cancel_, nullptr)) {
    signal->emit(asio::cancellation_type::all);
  }
}

// Reads the rest of the body; a body that makes no progress for body_stall_ is cut off: the
// socket's read is cancelled and the body fails, so what it held goes back to the budget.
asio::awaitable<bool> Http1Connection::read_body(RequestParser& parser) {
  beast::error_code ec;
  if (parse_buffered(parser, buffer_, true, ec)) {
    body_ec_ = ec;
    co_return !ec;
  }
  // Looks at the body's progress five times per body_stall_, not at every chunk: a body is cut
  // off between body_stall_ and 1.2 body_stall_ after its last byte.
  struct Watchdog {
    asio::steady_timer timer;
    const RequestBody* body;
    std::size_t last = 0;
    std::chrono::steady_clock::time_point last_change;
    bool done = false;
    bool stalled = false;
  };
  const auto look_every = body_stall_ / 5;
  auto watchdog = std::make_shared<Watchdog>(
      Watchdog{asio::steady_timer(strand_), &parser.get().body(), parser.get().body().received(),
               std::chrono::steady_clock::now()});
  auto check = std::make_shared<std::function<void(boost::system::error_code)>>();
  *check = [this, watchdog, look_every, weak = std::weak_ptr(check)](boost::system::error_code ec) {
    if (ec || watchdog->done) return;
    const auto now = std::chrono::steady_clock::now();
    if (std::size_t received = watchdog->body->received(); received != watchdog->last) {
      watchdog->last = received;
      watchdog->last_change = now;
    } else if (now - watchdog->last_change >= body_stall_) {
      watchdog->stalled = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    watchdog->timer.expires_after(look_every);
    if (auto again = weak.lock()) watchdog->timer.async_wait(*again);
  };
  watchdog->timer.expires_after(look_every);
  watchdog->timer.async_wait(*check);
  auto [read_ec, n] =
      co_await http::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
  watchdog->done = true;
  watchdog->timer.cancel();
  if (watchdog->stalled) {
    parser.get().body().fail(RpcStatus::Error(
        Code::kDeadlineExceeded,
        fmt::format("the request body stopped arriving: no bytes for {} ms, so the service "
                    "stopped waiting for it",
                    body_stall_.count())));
    body_ec_ = {};
    co_return false;
  }
  body_ec_ = read_ec;
  co_return !read_ec;
}

asio::awaitable<void> Http1Connection::run(std::string received) {
  auto self = shared_from_this();
  boost::system::error_code nb_ec;
  socket_.non_blocking(true, nb_ec);
  {
    auto space = buffer_.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer_.commit(received.size());
  }
  auto gone = [](const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
  };
  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxHeaderBytes);
    // RequestBody bounds what is stored, whatever the length.
    parser.body_limit(boost::none);
    beast::error_code ec;
    if (!parse_buffered(parser, buffer_, false, ec)) {
      auto [read_ec, n] = co_await http::async_read_header(socket_, buffer_, parser,
                                                           asio::as_tuple(asio::use_awaitable));
      ec = read_ec;
    }
    if (stopped_ || gone(ec)) break;
    if (ec == http::error::header_limit) {
      co_await answer_plain(431, "request headers too large\n");
      break;
    }
    if (ec) {
      co_await answer_plain(400, fmt::format("malformed request: {}\n", ec.message()));
      break;
    }
    set_busy(true);
    if (auto problem = framing_problem(parser.get())) {
      co_await answer_plain(400, *problem + "\n");
      break;
    }
    Request request;
    request.method = std::string(parser.get().method_string());
    request.path = std::string(parser.get().target());
    for (const auto& field : parser.get()) {
      request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    // Decided from the headers: a request answered now never has its body stored.
    request.screening = screen(router_, request);
    if (!request.screening.answer) {
      parser.get().body() =
          RequestBody(request.screening.encoding, share_, request.screening.max_message);
    }
    bool whole = parser.is_done();
    if (!whole && !request.screening.answer) {
      body_ec_ = {};
      whole = co_await read_body(parser);
      if (stopped_) break;
      if (body_ec_ && !parser.get().body().failed()) {
        if (gone(body_ec_)) break;
        co_await answer_plain(400, fmt::format("malformed request: {}\n", body_ec_.message()));
        break;
      }
    }
    // A failed or refused body is answered now; the rest of it is never read, so the connection
    // ends after the answer.
    request.body = std::move(parser.get().body());
    if (whole) request.body.finish();
    if (ticket_) ticket_->request_complete(ConnectionRegistry::Clock::now());
    bool keep_alive = whole && parser.get().keep_alive();

    auto control = std::make_shared<CallControl>();
    auto sink = std::make_shared<Http1Sink>(self, keep_alive);
    if (whole) watch_disconnect(control);
    co_await serve_call(router_, std::move(request), sink, control);
    end_watch();
    set_busy(false);
    if (!keep_alive || broken_ || !sink->ended() || stopped_ || overflowed_) break;
  }
  if (!stopped_) co_await linger_close();
  ticket_.reset();
}

// Closing a socket with unread input makes the kernel send RST, which can destroy an answer the
// client has not read yet (a refused oversized body, say). So stop sending, read what is left for
// a bounded time, then close.
asio::awaitable<void> Http1Connection::linger_close() {
  co_await drained();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(strand_, kLingerTime);
  limit.async_wait([this](boost::system::error_code ec) {
    boost::system::error_code ignored_too;
    if (!ec) socket_.cancel(ignored_too);
  });
  std::vector<char> discard(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(discard),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  limit.cancel();
  socket_.close(ignored);
}

}  // namespace qd::serving
