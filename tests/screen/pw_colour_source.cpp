// A PipeWire video source of one colour, standing in for a compositor's screen-cast stream.
// Usage: pw_colour_source WIDTH HEIGHT FORMAT (BGRx, RGBx, xRGB, xBGR or YUY2, which the
// service cannot read). Prints "node N" once its node exists. Commands on standard input, one
// a line: "colour RRGGBB" (sends that colour ~30 times a second), "still" (sends nothing more,
// as a compositor does while the screen does not change), "quit" (leaves, ending the stream).
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// The main thread writes the colour and sending under the thread-loop lock, while the stream and
// timer callbacks run on the loop thread, which holds that lock.
struct Source {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
  unsigned width = 0, height = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  bool sending = false;
  bool announced = false;
};

// YUY2 packs two bytes per pixel; the four RGB layouts use four.
unsigned bytes_per_pixel(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_YUY2 ? 2 : 4;
}

// Each row advances by stride, not width·bytes, so the padding bytes after each row are left
// untouched. For example, BGRx with colour 336699 writes 99 66 33 ff, and YUY2 writes 0x80 in both
// bytes whatever the colour.
void fill(Source& s, std::uint8_t* row, std::size_t stride) {
  for (unsigned y = 0; y < s.height; ++y, row += stride) {
    for (unsigned x = 0; x < s.width; ++x) {
      std::uint8_t* p = row + x * bytes_per_pixel(s.format);
      switch (s.format) {
        case SPA_VIDEO_FORMAT_BGRx:
          p[0] = s.b, p[1] = s.g, p[2] = s.r, p[3] = 0xff;
          break;
        case SPA_VIDEO_FORMAT_RGBx:
          p[0] = s.r, p[1] = s.g, p[2] = s.b, p[3] = 0xff;
          break;
        case SPA_VIDEO_FORMAT_xRGB:
          p[0] = 0xff, p[1] = s.r, p[2] = s.g, p[3] = s.b;
          break;
        case SPA_VIDEO_FORMAT_xBGR:
          p[0] = 0xff, p[1] = s.b, p[2] = s.g, p[3] = s.r;
          break;
        default:
          p[0] = 0x80, p[1] = 0x80;
          break;
      }
    }
  }
}

// Fires about every 33 ms once streaming. While "still" is in force it queues nothing at all, and
// when no buffer is free the tick is skipped.
void on_timeout(void* data, std::uint64_t) {
  auto& s = *static_cast<Source*>(data);
  if (!s.sending) return;
  pw_buffer* buffer = pw_stream_dequeue_buffer(s.stream);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.data != nullptr) {
    // Rows padded beyond the picture, as some compositors do.
    const std::size_t stride = std::size_t{bytes_per_pixel(s.format)} * s.width + 64;
    fill(s, static_cast<std::uint8_t*>(d.data), stride);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = static_cast<std::uint32_t>(stride * s.height);
  }
  pw_stream_queue_buffer(s.stream, buffer);
}

// The node id is printed once, on reaching PAUSED or later, and flushed at once because the test
// reads stdout line by line through a pipe.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& s = *static_cast<Source*>(data);
  if (!s.announced && state >= PW_STREAM_STATE_PAUSED) {
    s.announced = true;
    std::printf("node %u\n", pw_stream_get_node_id(s.stream));
    std::fflush(stdout);
  }
  if (state == PW_STREAM_STATE_STREAMING) {
    // The timer's first expiry and its repeat are both 33 ms, so frames go out about 30 times a
    // second.
    timespec interval{0, 33 * 1000 * 1000};
    pw_loop_update_timer(pw_thread_loop_get_loop(s.loop), s.timer, &interval, &interval, false);
  }
  if (state == PW_STREAM_STATE_ERROR) std::fprintf(stderr, "source error: %s\n", error);
}

// Once a format is fixed, it asks for 2 to 8 buffers (4 preferred), each one memfd block whose
// size and stride match the padded layout on_timeout writes.
void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto& s = *static_cast<Source*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const int stride = static_cast<int>(bytes_per_pixel(s.format) * s.width + 64);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * static_cast<int>(s.height)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
  pw_stream_update_params(s.stream, params, 1);
}

const pw_stream_events kEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
};

}  // namespace

// Usage errors return 2 and stream failures return 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT FORMAT\n", argv[0]);
    return 2;
  }
  Source s;
  s.width = static_cast<unsigned>(std::stoul(argv[1]));
  s.height = static_cast<unsigned>(std::stoul(argv[2]));
  const std::string format = argv[3];
  // Any format name not listed falls back to BGRx.
  s.format = format == "RGBx"   ? SPA_VIDEO_FORMAT_RGBx
             : format == "xRGB" ? SPA_VIDEO_FORMAT_xRGB
             : format == "xBGR" ? SPA_VIDEO_FORMAT_xBGR
             : format == "YUY2" ? SPA_VIDEO_FORMAT_YUY2
                                : SPA_VIDEO_FORMAT_BGRx;
  pw_init(&argc, &argv);
  s.loop = pw_thread_loop_new("colour-source", nullptr);
  // The whole setup runs under the loop lock. The loop thread starts only after the stream is
  // connected and the timer exists.
  pw_thread_loop_lock(s.loop);
  s.stream =
      pw_stream_new_simple(pw_thread_loop_get_loop(s.loop), "qd-test colour source",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE,
                                             "Video", PW_KEY_MEDIA_CATEGORY, "Source", nullptr),
                           &kEvents, &s);
  s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), on_timeout, &s);
  std::uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size{s.width, s.height};
  spa_fraction rate{30, 1};
  // Offers exactly one format: the chosen pixel layout, the given size and 30 frames a second.
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(s.format), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
  // As the driver, the source sets the graph's timing itself. MAP_BUFFERS maps the buffer memory
  // so on_timeout can write through d.data.
  if (pw_stream_connect(
          s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
          1) < 0) {
    std::fprintf(stderr, "cannot connect the stream\n");
    return 1;
  }
  pw_thread_loop_start(s.loop);
  pw_thread_loop_unlock(s.loop);

  std::string line;
  // For example, "colour 336699" sets r 0x33, g 0x66 and b 0x99 and starts sending. Other lines
  // are ignored, and "quit" or end of input leaves the loop.
  while (std::getline(std::cin, line)) {
    pw_thread_loop_lock(s.loop);
    unsigned rgb = 0;
    if (std::sscanf(line.c_str(), "colour %6x", &rgb) == 1) {
      s.r = static_cast<std::uint8_t>(rgb >> 16);
      s.g = static_cast<std::uint8_t>(rgb >> 8);
      s.b = static_cast<std::uint8_t>(rgb);
      s.sending = true;
    } else if (line == "still") {
      s.sending = false;
    }
    pw_thread_loop_unlock(s.loop);
    if (line == "quit") break;
  }
  // The loop thread is stopped before the stream it drives is destroyed.
  pw_thread_loop_stop(s.loop);
  pw_stream_destroy(s.stream);
  pw_thread_loop_destroy(s.loop);
  return 0;
}
