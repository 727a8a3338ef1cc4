/*
 * Opens recording from the audio server's default source. PulseAudioHost::default_input connects a
 * PulseContext, asks the server for its default source name and then that source's sample spec,
 * and wraps both in a PulseInput whose one configuration is that spec. PulseInput::open creates a
 * PulseStream that records float32 samples and hands each fragment to the data handler. The
 * context is shared by the input and every stream it opens, so the main loop outlives them all.
 * Each call into the library is made with the loop locked, and callbacks wake the waiting caller
 * with a loop signal.
 */
#include "backends/pulse_audio_capture.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

#include "runtime/log.hpp"

namespace qd {

namespace {

// A connected context on its own threaded main loop; callbacks run on that loop's thread.
class PulseContext {
 public:
  // A null loop means connect never got as far as creating it, so there is nothing to stop or
  // free. The loop thread is stopped first, so no callback runs while the context is disconnected
  // and released.
  ~PulseContext() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  // An error text, or empty when connected.
  std::string connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return "cannot create the audio main loop";
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "qd-driver");
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    // With NOAUTOSPAWN, this fails when no server is running instead of starting one.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::string("cannot connect to the audio server: ") +
             pa_strerror(pa_context_errno(context_));
    }
    // The lock is taken before the loop starts, so the state callback cannot signal before this
    // thread waits. The wait releases the lock while it sleeps.
    pa_threaded_mainloop_lock(loop_);
    pa_threaded_mainloop_start(loop_);
    std::string error;
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      // The loop ends on FAILED or TERMINATED as well as on READY. Any other state, such as
      // connecting or authorizing, keeps it waiting for the next state change.
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = std::string("audio server connection failed: ") +
                pa_strerror(pa_context_errno(context_));
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return error;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Shared between default_input and the two info callbacks on the loop thread. `done` ends a wait,
// and `found` tells that a source info actually arrived, since the list may end without one.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::string name;
  pa_sample_spec spec{};
  bool done = false;
  bool found = false;
};

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<PulseContext> context, AudioDataHandler on_data,
              AudioErrorHandler on_error)
      : context_(std::move(context)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // A stream that was never created has nothing to release. The callbacks are cleared under the
  // loop lock before disconnecting, so neither can run afterwards with this object gone.
  ~PulseStream() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(context_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(context_->loop());
  }

  // Asks for float32 little-endian at the caller's channels and rate, and blocks until the stream
  // is READY or has failed.
  std::string start(const std::string& source, unsigned channels, unsigned rate) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
    pa_threaded_mainloop_lock(context_->loop());
    stream_ = pa_stream_new(context_->context(), "keyboard light levels", &spec, nullptr);
    if (!stream_) {
      pa_threaded_mainloop_unlock(context_->loop());
      return std::string("cannot create the input stream: ") +
             pa_strerror(pa_context_errno(context_->context()));
    }
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    std::string error;
    if (pa_stream_connect_record(stream_, source.c_str(), nullptr, PA_STREAM_NOFLAGS) < 0) {
      error = std::string("cannot record from ") + source + ": " +
              pa_strerror(pa_context_errno(context_->context()));
    }
    while (error.empty()) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        error = std::string("input stream failed: ") +
                pa_strerror(pa_context_errno(context_->context()));
        break;
      }
      pa_threaded_mainloop_wait(context_->loop());
    }
    // Set only after a successful start: a failure while connecting comes back as the return
    // value, not through the error handler.
    started_ = error.empty();
    pa_threaded_mainloop_unlock(context_->loop());
    return error;
  }

 private:
  // Drains every queued fragment. A fragment with no data is a hole in the stream and is dropped
  // without being delivered. The count passed is in floats across all channels: 4096 bytes give
  // 1024 values, which is 512 frames in stereo.
  static void on_read(pa_stream* stream, size_t, void* self) {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data)
        static_cast<PulseStream*>(self)->on_data_(static_cast<const float*>(data),
                                                  bytes / sizeof(float));
      pa_stream_drop(stream);
    }
  }

  static void on_state(pa_stream* stream, void* raw) {
    auto* self = static_cast<PulseStream*>(raw);
    // Signals on every state change, so the wait for READY in start wakes each time.
    pa_threaded_mainloop_signal(self->context_->loop(), 0);
    if (self->started_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
      std::string error = pa_strerror(pa_context_errno(self->context_->context()));
      // The handler closes this stream, which needs the loop this callback runs on.
      std::thread([handler = self->on_error_, error] { handler(error); }).detach();
    }
  }

  std::shared_ptr<PulseContext> context_;
  AudioDataHandler on_data_;
  AudioErrorHandler on_error_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
};

class PulseInput : public AudioInput {
 public:
  PulseInput(std::shared_ptr<PulseContext> context, std::string source, pa_sample_spec spec)
      : context_(std::move(context)), source_(std::move(source)), spec_(spec) {}

  // One range whose lowest and highest rate are both the source's rate, with the source's channel
  // count.
  Result<std::vector<AudioConfigRange>> configs() override {
    return std::vector<AudioConfigRange>{{spec_.channels, spec_.rate, spec_.rate}};
  }

  Result<std::unique_ptr<AudioStream>> open(unsigned channels, unsigned rate,
                                            AudioDataHandler on_data,
                                            AudioErrorHandler on_error) override {
    auto stream = std::make_unique<PulseStream>(context_, std::move(on_data), std::move(on_error));
    // On failure the stream object is destroyed here, which disconnects whatever start had
    // created.
    if (auto error = stream->start(source_, channels, rate); !error.empty()) return Error{error};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseContext> context_;
  std::string source_;
  pa_sample_spec spec_;
};

}  // namespace

std::unique_ptr<AudioInput> PulseAudioHost::default_input() {
  auto context = std::make_shared<PulseContext>();
  if (auto error = context->connect(); !error.empty()) {
    log_line(LogLevel::kWarning, error);
    return nullptr;
  }
  // The query and both waits below run with the loop locked. Each wait releases the lock so the
  // callbacks can run.
  SourceQuery query{context->loop()};
  pa_threaded_mainloop_lock(context->loop());
  pa_operation* op = pa_context_get_server_info(
      context->context(),
      [](pa_context*, const pa_server_info* info, void* raw) {
        auto* q = static_cast<SourceQuery*>(raw);
        if (info && info->default_source_name) q->name = info->default_source_name;
        q->done = true;
        pa_threaded_mainloop_signal(q->loop, 0);
      },
      &query);
  while (op && !query.done) pa_threaded_mainloop_wait(context->loop());
  if (op) pa_operation_unref(op);
  if (!query.name.empty()) {
    query.done = false;
    op = pa_context_get_source_info_by_name(
        context->context(), query.name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* raw) {
          auto* q = static_cast<SourceQuery*>(raw);
          if (info) {
            q->spec = info->sample_spec;
            q->found = true;
          }
          // The callback runs once per matching source and once more with eol set. Only that last
          // call ends the wait.
          if (eol != 0) {
            q->done = true;
            pa_threaded_mainloop_signal(q->loop, 0);
          }
        },
        &query);
    while (op && !query.done) pa_threaded_mainloop_wait(context->loop());
    if (op) pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(context->loop());
  // Also null when the server names no default source, because the second query is then skipped.
  if (!query.found) return nullptr;  // no default input device
  return std::make_unique<PulseInput>(context, query.name, query.spec);
}

}  // namespace qd
