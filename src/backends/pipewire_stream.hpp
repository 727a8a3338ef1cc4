#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace qd {

// One PipeWire video stream of a shared monitor, consumed on its own pw_thread_loop. Of each
// frame only the pixels the colour sampler reads are taken, in place from the mapped
// shared-memory buffer, and kept in B, G, R, X order; the sampler's thread scatters them into
// its frame-sized buffer. A producer that sends nothing while the screen is still leaves the
// last frame standing.
// Thread-safety: all members from any thread; PipeWire's callbacks run on the loop thread.
class PipeWireStream {
 public:
  // Connects over `fd` (a PipeWire remote handed out by the desktop portal; the stream owns it)
  // to the node `node`.
  static Result<std::unique_ptr<PipeWireStream>> connect(int fd, std::uint32_t node);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  // Size of the newest frame; 0 x 0 before the first.
  void size(unsigned& width, unsigned& height) const;
  // When a frame newer than `serial` of a width x height picture has arrived: writes its sampled
  // pixels into `frame` (4 * width * height bytes, other bytes untouched), sets `serial` and
  // answers true.
  bool take(unsigned width, unsigned height, std::vector<std::uint8_t>& frame,
            std::uint64_t& serial) const;
  // Whether a picture format has been agreed with the producer.
  bool negotiated() const;
  // Why the stream has ended, once it has.
  std::optional<std::string> failure() const;

  // The loop thread's entry points (C callbacks).
  void on_param_changed(std::uint32_t id, const void* param);
  void on_process();
  void on_state_changed(int state, const char* error);
  void on_core_error(std::uint32_t id, int res, const char* message);

 private:
  PipeWireStream() = default;
  void fail(std::string why);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  struct Listeners;
  std::unique_ptr<Listeners> listeners_;

  // The loop thread's own: the agreed format and where the sampled pixels lie.
  std::uint32_t format_ = 0;
  unsigned format_width_ = 0;
  unsigned format_height_ = 0;
  std::vector<std::uint32_t> pixels_;  // indices y * width + x, ascending
  std::vector<std::uint8_t> scratch_;

  mutable std::mutex mutex_;
  unsigned width_ = 0;
  unsigned height_ = 0;
  std::vector<std::uint32_t> sample_pixels_;  // the indices of `samples_`
  std::vector<std::uint8_t> samples_;         // 4 bytes per pixel, B, G, R, X
  std::uint64_t serial_ = 0;
  std::optional<std::string> failure_;
  bool negotiated_ = false;
};

}  // namespace qd
