// Test-only, preloaded into xdg-desktop-portal-wlr under a headless compositor.
//
// Why it exists: xdg-desktop-portal-wlr 0.7.0 (Debian 12) compares the portal interface version
// (4) with 3 and then insists on a DMA-BUF format from each screencopy frame; a compositor
// rendering without a GPU announces only shared-memory buffers, so Start fails and no test of
// screen sharing can run on a machine without a GPU. This repeats each shared-memory `buffer`
// event of zwlr_screencopy_frame_v1 as a `linux_dmabuf` event of the same format and size, after
// which the portal negotiates plain shared-memory buffers with its PipeWire consumer.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client-core.h>

// zwlr_screencopy_frame_v1_listener, version 3, in event order.
struct frame_listener {
  void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                 uint32_t height, uint32_t stride);
  void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
  void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo,
                uint32_t nsec);
  void (*failed)(void* data, struct wl_proxy* frame);
  void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width,
                 uint32_t height);
  void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                       uint32_t height);
  void (*buffer_done)(void* data, struct wl_proxy* frame);
};

struct shim {
  struct frame_listener listener;  // first: handed to libwayland as the implementation
  const struct frame_listener* inner;
  void* data;
};

// wl_shm names its two oldest formats 0 and 1; every other one is the DRM fourcc already.
static uint32_t drm_format(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241;  // AR24
  if (shm_format == 1) return 0x34325258;  // XR24
  return shm_format;
}

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
  struct shim* s = data;
  if (s->inner->buffer) s->inner->buffer(s->data, frame, format, width, height, stride);
  if (s->inner->linux_dmabuf)
    s->inner->linux_dmabuf(s->data, frame, drm_format(format), width, height);
}
static void on_flags(void* data, struct wl_proxy* frame, uint32_t flags) {
  struct shim* s = data;
  if (s->inner->flags) s->inner->flags(s->data, frame, flags);
}
static void on_ready(void* data, struct wl_proxy* frame, uint32_t hi, uint32_t lo, uint32_t ns) {
  struct shim* s = data;
  if (s->inner->ready) s->inner->ready(s->data, frame, hi, lo, ns);
}
static void on_failed(void* data, struct wl_proxy* frame) {
  struct shim* s = data;
  if (s->inner->failed) s->inner->failed(s->data, frame);
}
static void on_damage(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h) {
  struct shim* s = data;
  if (s->inner->damage) s->inner->damage(s->data, frame, x, y, w, h);
}
static void on_linux_dmabuf(void* data, struct wl_proxy* frame, uint32_t format, uint32_t w,
                            uint32_t h) {
  // The compositor's own (it has none without a GPU); the repeated one above stands in.
  (void)data, (void)frame, (void)format, (void)w, (void)h;
}
static void on_buffer_done(void* data, struct wl_proxy* frame) {
  struct shim* s = data;
  if (s->inner->buffer_done) s->inner->buffer_done(s->data, frame);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*);
  if (!real)
    real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT,
                                                                    "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0) {
    return real(proxy, implementation, data);
  }
  // One per frame object, never freed: a test's worth of frames is a few hundred kilobytes.
  struct shim* s = calloc(1, sizeof *s);
  if (!s) return -1;
  s->listener = (struct frame_listener){on_buffer, on_flags,        on_ready,      on_failed,
                                        on_damage, on_linux_dmabuf, on_buffer_done};
  s->inner = (const struct frame_listener*)implementation;
  s->data = data;
  return real(proxy, (void (**)(void)) & s->listener, s);
}
