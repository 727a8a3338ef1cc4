#include "serving/http2_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>
#include <cstring>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd::serving {

namespace {

// Request headers beyond this are refused with RST_STREAM.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Bytes collected from nghttp2 before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// How long a GOAWAY may take to leave before the connection is closed without it.
constexpr auto kGoawayGrace = std::chrono::seconds(1);
// The write buffer an idle connection keeps: enough for a burst of small answers without a
// fresh allocation each time, little enough for hundreds of idle connections.
constexpr std::size_t kKeptWriteBuffer = 4 * 1024;
// Room for the request headers a gRPC client sends, so that collecting them grows nothing.
constexpr std::size_t kUsualHeaderCount = 8;

}  // namespace

struct Http2Connection::Stream {
  std::int32_t id = 0;
  Request request;
  std::size_t header_bytes = 0;
  bool receiving = false;  // the headers are in, the body is not yet
  std::chrono::steady_clock::time_point last_progress;
  bool dispatched = false;
  std::shared_ptr<CallControl> control;

  // Response side.
  std::string out;
  std::size_t out_offset = 0;
  bool end_after_data = false;      // END_STREAM after `out` is sent
  std::optional<Headers> trailers;  // trailers after `out` is sent
  bool deferred = false;            // the data source returned NGHTTP2_ERR_DEFERRED
  bool reset_after_status = false;
  bool closed = false;
  std::function<void()> on_drained;  // the call waiting for `out` to be taken

  void wake() {
    if (on_drained) std::exchange(on_drained, nullptr)();
  }
};

namespace {

// nghttp2 copies the name/value pairs it is given, so they may point into short-lived strings.
using NvList = boost::container::small_vector<nghttp2_nv, 16>;

void add_nv(NvList& nv, std::string_view name, std::string_view value) {
  nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
}

NvList make_nv(const Headers& headers) {
  NvList nv;
  for (const auto& [name, value] : headers) add_nv(nv, name, value);
  return nv;
}

}  // namespace

// nghttp2 callbacks; user_data is the connection.
struct Http2Callbacks {
  static Http2Connection& conn(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  static Http2Connection::Stream* find(Http2Connection& c, std::int32_t id) {
    auto it = c.streams_.find(id);
    return it == c.streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = conn(user_data);
    auto stream = std::make_shared<Http2Connection::Stream>();
    stream->id = frame->hd.stream_id;
    stream->request.http2 = true;
    stream->request.headers.reserve(kUsualHeaderCount);
    c.streams_[stream->id] = std::move(stream);
    c.update_busy();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    auto* stream = find(conn(user_data), frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string_view val(reinterpret_cast<const char*>(value), valuelen);
    if (key == ":method") {
      stream->request.method = val;
    } else if (key == ":path") {
      stream->request.path = val;
    } else if (key == ":authority") {
      stream->request.headers.emplace_back("host", val);
    } else if (!key.empty() && key[0] != ':') {
      stream->request.headers.emplace_back(key, val);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    auto* stream = find(conn(user_data), stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    // Once the body has failed (or the request was answered from its headers), the rest of the
    // upload is dropped as it comes. The answer waits for the end of the request: node's HTTP/2
    // client loses an answer that arrives while it is still sending, whether or not RST_STREAM
    // follows it. A body that stops arriving is cut off by the connection's body watch.
    stream->last_progress = std::chrono::steady_clock::now();
    stream->request.body.append(std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& c = conn(user_data);
    auto* stream = find(c, frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Decided from the headers: a request answered now never has its body stored; any other
      // collects its one message as it arrives.
      Screening& screening = stream->request.screening;
      screening = screen(c.router_, stream->request);
      if (!screening.answer) {
        stream->request.body = RequestBody(screening.encoding, c.share_, screening.max_message);
      }
      if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        stream->receiving = true;
        stream->last_progress = std::chrono::steady_clock::now();
        c.watch_bodies();
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c.dispatch(*stream);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto* stream = find(conn(user_data), frame->hd.stream_id);
    if (stream != nullptr && stream->reset_after_status) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    auto& c = conn(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto stream = it->second;
    c.streams_.erase(it);
    c.update_busy();
    stream->closed = true;
    if (stream->control) stream->control->cancel();
    stream->wake();
    return 0;
  }

  static ssize_t read_data(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags, nghttp2_data_source*,
                           void* user_data) {
    auto* stream = find(conn(user_data), stream_id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t available = stream->out.size() - stream->out_offset;
    std::size_t n = std::min(length, available);
    if (n > 0) {
      std::memcpy(buf, stream->out.data() + stream->out_offset, n);
      stream->out_offset += n;
    }
    if (stream->out_offset == stream->out.size()) {
      stream->out.clear();
      stream->out_offset = 0;
      if (stream->trailers) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = make_nv(*stream->trailers);
        nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
        stream->trailers.reset();
      } else if (stream->end_after_data) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        stream->deferred = true;
        stream->wake();
        return NGHTTP2_ERR_DEFERRED;
      }
      stream->wake();
    }
    return static_cast<ssize_t>(n);
  }
};

// The response side of one HTTP/2 stream.
class Http2Sink : public ResponseSink {
 public:
  Http2Sink(std::shared_ptr<Http2Connection> conn, std::shared_ptr<Http2Connection::Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}

  asio::awaitable<bool> send_head(int http_status, Headers headers, bool end_stream) override {
    if (gone()) co_return false;
    std::string status = std::to_string(http_status);
    NvList nv;
    add_nv(nv, ":status", status);
    for (const auto& [name, value] : headers) add_nv(nv, name, value);
    nghttp2_data_provider provider{};
    provider.read_callback = &Http2Callbacks::read_data;
    int rv = nghttp2_submit_response(conn_->session_, stream_->id, nv.data(), nv.size(),
                                     end_stream ? nullptr : &provider);
    conn_->kick_writer();
    co_return rv == 0;
  }

  asio::awaitable<bool> send_data(std::string bytes, bool end_stream) override {
    if (gone()) co_return false;
    if (stream_->out.empty()) {
      stream_->out = std::move(bytes);
    } else {
      stream_->out.append(bytes);
    }
    stream_->end_after_data = stream_->end_after_data || end_stream;
    resume();
    if (gathering_) co_return true;
    co_return co_await drained();
  }

  asio::awaitable<bool> send_trailers(Headers trailers) override {
    if (gone()) co_return false;
    stream_->trailers = std::move(trailers);
    resume();
    if (gathering_) co_return true;
    co_return co_await drained();
  }

  bool supports_trailers() const override { return true; }

  void cancel_after_status() override { stream_->reset_after_status = true; }

  // The stream keeps what is queued until nghttp2 has taken it, so a gathered response need not
  // wait: the writer picks it all up in its next round.
  void gather() override { gathering_ = true; }

 private:
  bool gone() const { return stream_->closed || conn_->closed_; }

  void resume() {
    if (stream_->deferred) {
      stream_->deferred = false;
      nghttp2_session_resume_data(conn_->session_, stream_->id);
    }
    conn_->kick_writer();
  }

  // Completes when nghttp2 has taken everything queued, or the stream is gone.
  asio::awaitable<bool> drained() {
    while (!gone() && !stream_->out.empty()) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            auto parked = std::make_shared<decltype(handler)>(std::move(handler));
            stream_->on_drained = [parked, strand = conn_->strand_] {
              asio::post(strand, std::move(*parked));
            };
          },
          asio::use_awaitable);
    }
    co_return !gone();
  }

  std::shared_ptr<Http2Connection> conn_;
  std::shared_ptr<Http2Connection::Stream> stream_;
  bool gathering_ = false;
};

Http2Connection::Http2Connection(tcp::socket socket, Strand strand, const Router& router,
                                 BodyBudget& budget, std::chrono::milliseconds body_stall,
                                 ConnectionRegistry::Ticket ticket)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      executor_(strand_),
      router_(router),
      share_(std::make_shared<BodyShare>(budget)),
      body_stall_(body_stall),
      body_timer_(strand_),
      ticket_(std::move(ticket)),
      writer_done_(strand_) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                          &Http2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Http2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         &Http2Callbacks::on_stream_close);
  nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Connection::~Http2Connection() {
  nghttp2_session_del(session_);
}

asio::awaitable<void> Http2Connection::run(std::string received) {
  auto self = shared_from_this();
  kick_writer();
  std::string buffer = std::move(received);
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    if (!buffer.empty()) {
      auto rv = nghttp2_session_mem_recv(
          session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size());
      buffer.clear();
      update_busy();
      kick_writer();
      if (rv < 0) break;  // nghttp2 has queued GOAWAY; the writer sends it
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.assign(chunk.data(), n);
  }
  // Let a queued GOAWAY go out, then stop everything that still runs on this connection. The
  // writer wakes this wait when it ends; a call may start another round meanwhile.
  while (writing_ && !closed_) {
    writer_done_.expires_at(asio::steady_timer::time_point::max());
    co_await writer_done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  closed_ = true;
  body_timer_.cancel();
  close_all_streams();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  ticket_.reset();
}

void Http2Connection::stop() {
  if (closed_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  kick_writer();
  // The writer closes the socket once GOAWAY is out; a peer that reads nothing cannot hold it.
  auto grace = std::make_shared<asio::steady_timer>(strand_, kGoawayGrace);
  grace->async_wait([self = shared_from_this(), grace](boost::system::error_code) {
    boost::system::error_code ignored;
    if (!self->closed_) self->socket_.close(ignored);
  });
}

void Http2Connection::update_busy() {
  bool busy = !streams_.empty();
  if (busy == busy_ || !ticket_) return;
  busy_ = busy;
  ticket_->set_busy(busy, ConnectionRegistry::Clock::now());
}

void Http2Connection::close_all_streams() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    if (stream->control) stream->control->cancel();
    stream->wake();
  }
}

void Http2Connection::watch_bodies() {
  watch_bodies_until(std::chrono::steady_clock::now() + body_stall_);
}

void Http2Connection::watch_bodies_until(std::chrono::steady_clock::time_point when) {
  if (body_watch_armed_ || closed_) return;
  body_watch_armed_ = true;
  body_timer_.expires_at(when);
  body_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->body_watch_armed_ = false;
    if (!ec) self->cut_stalled_bodies();
  });
}

// Streams whose body made no progress for body_stall_ are reset, and what they held goes back to
// the budget. A connection left with nothing but such streams is told to go (GOAWAY): its client
// is not sending, only holding.
void Http2Connection::cut_stalled_bodies() {
  if (closed_) return;
  auto now = std::chrono::steady_clock::now();
  std::size_t stalled = 0;
  // The next look is when the stream that progressed least recently would stall.
  std::optional<std::chrono::steady_clock::time_point> next_look;
  for (auto& [id, stream] : streams_) {
    if (!stream->receiving || stream->dispatched) continue;
    if (now - stream->last_progress < body_stall_) {
      auto stalls_at = stream->last_progress + body_stall_;
      if (!next_look || stalls_at < *next_look) next_look = stalls_at;
      continue;
    }
    ++stalled;
    stream->receiving = false;
    stream->request.body.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  if (stalled > 0 && stalled == streams_.size()) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  }
  if (stalled > 0) kick_writer();
  if (next_look) watch_bodies_until(*next_look);
}

void Http2Connection::dispatch(Stream& stream) {
  stream.dispatched = true;
  stream.receiving = false;
  stream.request.body.finish();
  if (ticket_) ticket_->request_complete(ConnectionRegistry::Clock::now());
  stream.control = std::make_shared<CallControl>();
  auto sink = std::make_shared<Http2Sink>(shared_from_this(), streams_.at(stream.id));
  spawn(executor_, serve_call(router_, std::move(stream.request), sink, stream.control),
        "http/2 call");
}

void Http2Connection::kick_writer() {
  if (writing_ || closed_) return;
  writing_ = true;
  spawn(executor_, write_loop(), "http/2 writer");
}

asio::awaitable<void> Http2Connection::write_loop() {
  auto self = shared_from_this();
  std::string& out = write_buffer_;
  for (;;) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty() || closed_) break;
    // What the calls logged is out before their answers are.
    flush_log();
    auto [ec, written] =
        co_await asio::async_write(socket_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      closed_ = true;
      boost::system::error_code ignored;
      socket_.close(ignored);
      close_all_streams();
      break;
    }
  }
  writing_ = false;
  writer_done_.cancel();
  if (out.capacity() > kKeptWriteBuffer) {
    std::string().swap(out);
  } else {
    out.clear();
  }
  if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

}  // namespace qd::serving
