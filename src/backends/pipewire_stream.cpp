/*
 * Receives one shared monitor's video over PipeWire and keeps only the bytes the colour sampler
 * reads. connect builds a thread loop, context, core and stream, and hooks the file-local C
 * callbacks that forward to the member handlers. It offers eight 32-bit pixel formats at any size.
 * Once a format is agreed, on_param_changed records it and works out which pixel indices to read;
 * on_process then copies those pixels' B, G, R bytes from the newest buffer into samples_ under
 * the mutex and bumps the serial. The sampler's thread reads size, take, negotiated and failure
 * under that same mutex, and fail keeps only the first reason.
 */
#include "backends/pipewire_stream.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "seams/screen_capture.hpp"

namespace qd {

namespace {

// Where the B, G and R bytes of a pixel lie in each format we read; X or A is never read.
struct Layout {
  std::uint32_t format;
  int blue, green, red;
};
// Byte offsets inside one 4-byte pixel. For xRGB, byte 0 is the unused X, so blue sits at 3, green
// at 2 and red at 1.
constexpr Layout kLayouts[] = {
    {SPA_VIDEO_FORMAT_BGRx, 0, 1, 2}, {SPA_VIDEO_FORMAT_BGRA, 0, 1, 2},
    {SPA_VIDEO_FORMAT_RGBx, 2, 1, 0}, {SPA_VIDEO_FORMAT_RGBA, 2, 1, 0},
    {SPA_VIDEO_FORMAT_xRGB, 3, 2, 1}, {SPA_VIDEO_FORMAT_ARGB, 3, 2, 1},
    {SPA_VIDEO_FORMAT_xBGR, 1, 2, 3}, {SPA_VIDEO_FORMAT_ABGR, 1, 2, 3},
};

// A linear search that answers nullptr for an unlisted format, and on_process then skips every
// frame.
const Layout* layout_of(std::uint32_t format) {
  for (const auto& layout : kLayouts) {
    if (layout.format == format) return &layout;
  }
  return nullptr;
}

// The pixels holding every byte the sampler reads from a width x height frame; a read of three
// bytes straddles two pixels where the middle row starts mid-pixel.
std::vector<std::uint32_t> sampled_pixels(unsigned width, unsigned height) {
  const SampledLines lines = sampled_lines(width, height);
  const std::size_t len = std::size_t{4} * width * height;
  std::vector<std::uint32_t> pixels;
  // Adds the pixel of `byte` and of `byte + 2`, the last byte of a three-byte read. For example,
  // bytes 6 and 8 give pixels 1 and 2, so a read that starts mid-pixel covers both. Bytes at or
  // past len are dropped.
  auto add = [&](std::size_t byte) {
    for (std::size_t b : {byte, byte + 2}) {
      if (b < len) pixels.push_back(static_cast<std::uint32_t>(b / 4));
    }
  };
  for (std::size_t i = 0; i < lines.n; ++i) {
    add(lines.diagonal(i));
    // The offset counted from the end is only subtracted when it does not exceed len, so the
    // unsigned subtraction cannot wrap.
    if (lines.mirrored_from_end(i) <= len) add(len - lines.mirrored_from_end(i));
    add(lines.column(i));
    add(lines.middle(i));
  }
  // Sorting and removing duplicates yields each index once, in ascending order, so take and
  // on_process copy each pixel a single time.
  std::sort(pixels.begin(), pixels.end());
  pixels.erase(std::unique(pixels.begin(), pixels.end()), pixels.end());
  return pixels;
}

// `data` is the PipeWireStream that connect passed as the listener's data.
void param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  static_cast<PipeWireStream*>(data)->on_param_changed(id, param);
}
void process(void* data) {
  static_cast<PipeWireStream*>(data)->on_process();
}
void state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  static_cast<PipeWireStream*>(data)->on_state_changed(state, error);
}
void core_error(void* data, std::uint32_t id, int, int res, const char* message) {
  static_cast<PipeWireStream*>(data)->on_core_error(id, res, message);
}

const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = state_changed,
    .param_changed = param_changed,
    .process = process,
};
const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .error = core_error,
};

}  // namespace

// The hooks are linked into PipeWire's listener lists, so they live on the heap at an address that
// stays put for the stream's life.
struct PipeWireStream::Listeners {
  spa_hook core{};
  spa_hook stream{};
};

Result<std::unique_ptr<PipeWireStream>> PipeWireStream::connect(int fd, std::uint32_t node) {
  static std::once_flag initialised;
  // pw_init runs once per process, even when several streams connect at the same time.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  std::unique_ptr<PipeWireStream> s(new PipeWireStream);
  s->listeners_ = std::make_unique<Listeners>();
  s->loop_ = pw_thread_loop_new("qd-pipewire", nullptr);
  if (s->loop_ == nullptr) {
    // The stream owns `fd`, so it is closed on these early failures.
    close(fd);
    return Error{std::string("cannot create the PipeWire loop: ") + std::strerror(errno)};
  }
  s->context_ = pw_context_new(pw_thread_loop_get_loop(s->loop_), nullptr, 0);
  if (s->context_ == nullptr || pw_thread_loop_start(s->loop_) < 0) {
    close(fd);
    return Error{std::string("cannot start the PipeWire loop: ") + std::strerror(errno)};
  }
  // The loop thread is already running, so the calls below must hold its lock until the unlock
  // after pw_stream_connect.
  pw_thread_loop_lock(s->loop_);
  s->core_ = pw_context_connect_fd(s->context_, fd, nullptr, 0);
  if (s->core_ == nullptr) {
    const int error = errno;
    pw_thread_loop_unlock(s->loop_);
    // Returning drops `s`, whose destructor stops the loop and destroys what was created.
    return Error{std::string("cannot connect to PipeWire: ") + std::strerror(error)};
  }
  pw_core_add_listener(s->core_, &s->listeners_->core, &kCoreEvents, s.get());
  // Not moved to another node when this one goes: the user shared this monitor only.
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  s->stream_ = pw_stream_new(s->core_, "qd-driver screen colour", props);
  if (s->stream_ == nullptr) {
    const int error = errno;
    pw_thread_loop_unlock(s->loop_);
    return Error{std::string("cannot create the PipeWire stream: ") + std::strerror(error)};
  }
  pw_stream_add_listener(s->stream_, &s->listeners_->stream, &kStreamEvents, s.get());

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Any size: a compositor may offer nothing but the output's own.
  spa_rectangle size{1920, 1080}, min_size{1, 1}, max_size{16384, 16384};
  spa_fraction rate{30, 1}, min_rate{0, 1}, max_rate{1000, 1};
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate)))};
  // AUTOCONNECT links the stream to `node`. MAP_BUFFERS has PipeWire map each buffer, so
  // on_process can read data->data directly.
  const int connected = pw_stream_connect(
      s->stream_, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
      1);
  pw_thread_loop_unlock(s->loop_);
  if (connected < 0) {
    // pw_stream_connect returns a negative errno.
    return Error{std::string("cannot connect the PipeWire stream: ") + std::strerror(-connected)};
  }
  return s;
}

PipeWireStream::~PipeWireStream() {
  // A null loop_ means connect failed before anything was created.
  if (loop_ == nullptr) return;
  // Once the loop thread has stopped, nothing else touches these.
  pw_thread_loop_stop(loop_);
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

void PipeWireStream::size(unsigned& width, unsigned& height) const {
  std::lock_guard lock(mutex_);
  width = width_;
  height = height_;
}

bool PipeWireStream::take(unsigned width, unsigned height, std::vector<std::uint8_t>& frame,
                          std::uint64_t& serial) const {
  std::lock_guard lock(mutex_);
  // The call fails when there is no newer frame, or when the caller's size is stale, because the
  // sampled indices belong to width_ x height_.
  if (serial_ == serial || width != width_ || height != height_) return false;
  if (frame.size() < std::size_t{4} * width * height) return false;
  for (std::size_t k = 0; k < sample_pixels_.size(); ++k) {
    // Sample k lands at byte 4 * index, and only those 4 bytes per sampled pixel are written.
    std::memcpy(frame.data() + std::size_t{4} * sample_pixels_[k], samples_.data() + 4 * k, 4);
  }
  serial = serial_;
  return true;
}

bool PipeWireStream::negotiated() const {
  std::lock_guard lock(mutex_);
  return negotiated_;
}

std::optional<std::string> PipeWireStream::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

// The first reason wins; later errors caused by the same end are dropped.
void PipeWireStream::fail(std::string why) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(why);
}

void PipeWireStream::on_param_changed(std::uint32_t id, const void* param) {
  // Only the agreed Format matters here; a null param clears the format and is ignored.
  if (param == nullptr || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(static_cast<const spa_pod*>(param), &info) < 0) return;
  // These fields belong to the loop thread and need no lock; negotiated_ is read by other threads,
  // so it is set under the mutex.
  format_ = info.format;
  format_width_ = info.size.width;
  format_height_ = info.size.height;
  pixels_ = sampled_pixels(format_width_, format_height_);
  {
    std::lock_guard lock(mutex_);
    negotiated_ = true;
  }

  // Shared memory only: it is read in place, where a DMA-BUF would need a GPU to map.
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The accepted data types are given as a bit mask: 1 << MemFd | 1 << MemPtr.
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))))};
  pw_stream_update_params(stream_, params, 1);
}

void PipeWireStream::on_process() {
  // Only the newest frame matters; older ones go straight back.
  pw_buffer* newest = nullptr;
  // Drains every queued buffer, returning each older one at once, so only the newest is read.
  while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
    if (newest != nullptr) pw_stream_queue_buffer(stream_, newest);
    newest = next;
  }
  if (newest == nullptr) return;
  const Layout* layout = layout_of(format_);
  const spa_buffer* buffer = newest->buffer;
  const spa_data* data = buffer->n_datas > 0 ? &buffer->datas[0] : nullptr;
  const unsigned w = format_width_;
  const unsigned h = format_height_;
  // Without a known layout, mapped memory, a non-empty uncorrupted chunk and a nonzero size, the
  // buffer goes back unread and the serial stays put.
  const bool usable = layout != nullptr && data != nullptr && data->data != nullptr &&
                      data->chunk != nullptr && data->chunk->size > 0 &&
                      (data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && w > 0 && h > 0;
  if (usable) {
    // A stride of 0 is taken as tightly packed rows of 4 * w bytes.
    const std::size_t stride = data->chunk->stride > 0
                                   ? static_cast<std::size_t>(data->chunk->stride)
                                   : std::size_t{4} * w;
    // The offset is reduced modulo maxsize; the max with 1 avoids dividing by zero.
    const std::size_t offset = data->chunk->offset % std::max<std::uint32_t>(data->maxsize, 1);
    // This is the span from the first row to the end of the last row. At 1920 x 1080 with stride
    // 7680: 1079 * 7680 + 7680 = 8,294,400 bytes.
    const std::size_t needed = (h - 1) * stride + std::size_t{4} * w;
    // A stride shorter than a row, or a span past maxsize, skips the frame.
    if (stride >= std::size_t{4} * w && offset + needed <= data->maxsize) {
      const auto* base = static_cast<const std::uint8_t*>(data->data) + offset;
      std::vector<std::uint8_t>& samples = scratch_;
      samples.resize(pixels_.size() * 4);
      for (std::size_t k = 0; k < pixels_.size(); ++k) {
        // Index i lies at row i / w and column i % w; rows are stepped by stride, which may
        // include padding. For w = 1920, index 3845 is row 2, column 5.
        const std::uint8_t* p =
            base + (pixels_[k] / w) * stride + std::size_t{4} * (pixels_[k] % w);
        samples[4 * k] = p[layout->blue];
        samples[4 * k + 1] = p[layout->green];
        samples[4 * k + 2] = p[layout->red];
      }
      std::lock_guard lock(mutex_);
      // A frame whose sampled pixels are those of the last one is no news: the sampler then
      // repeats its colour without scattering and reading them again (a redrawn, unchanged
      // screen costs the least).
      const bool same = width_ == w && height_ == h && samples_ == samples;
      // sample_pixels_ changes only with the size, since pixels_ depends on nothing else, and take
      // relies on it matching samples_.
      if (width_ != w || height_ != h) sample_pixels_ = pixels_;
      width_ = w;
      height_ = h;
      if (!same) {
        samples_.swap(samples);
        ++serial_;
      }
    }
  }
  // The newest buffer is always handed back, whether it was used or not.
  pw_stream_queue_buffer(stream_, newest);
}

void PipeWireStream::on_state_changed(int state, const char* error) {
  // Only the error and unconnected states end the stream; every other state is ignored.
  if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
  const std::string why = error != nullptr ? std::string(": ") + error : std::string();
  // The session manager unlinks a stream it finds no common format for.
  if (format_ == 0) {
    fail(
        "the screen stream ended before a picture format was agreed: the desktop offers none "
        "that can be read here (BGRx, RGBx, xRGB or xBGR in shared memory)" +
        why);
  } else if (state == PW_STREAM_STATE_ERROR) {
    fail("the screen stream failed" + why);
  } else {
    fail("the screen stream ended");
  }
}

void PipeWireStream::on_core_error(std::uint32_t id, int res, const char* message) {
  // Errors on objects other than the core are ignored.
  if (id != PW_ID_CORE) return;
  // EPIPE is reported as a lost connection. Other codes use PipeWire's message, or strerror(-res)
  // when there is none.
  if (res == -EPIPE) {
    fail("the connection to PipeWire was lost");
  } else {
    fail(std::string("PipeWire: ") + (message != nullptr ? message : std::strerror(-res)));
  }
}

}  // namespace qd
