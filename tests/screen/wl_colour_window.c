// A full-screen Wayland window of one colour that redraws every frame: a compositor's screen
// cast sends frames only while something changes. Usage: wl_colour_window RRGGBB; a line
// "RRGGBB" on standard input changes the colour, and each change is printed with its
// CLOCK_MONOTONIC time in nanoseconds once the compositor has shown it ("shown RRGGBB NS").
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

// These globals are shared by the Wayland callbacks. painted starts at 0xffffffff, which no
// six-digit colour equals, so the first draw always paints and prints.
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_surface* surface;
static struct wl_buffer* buffer;
static uint32_t* pixels;
static int width, height;
static uint32_t colour, painted = 0xffffffff;
static int configured;

// Binds only the compositor, shared memory and xdg_wm_base globals; the others are ignored.
static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* interface, uint32_t version) {
  if (strcmp(interface, wl_compositor_interface.name) == 0) {
    compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
  }
}
static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

// Answers the compositor's pings so the window keeps being treated as responsive.
static void on_ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {on_ping};

// A single shm buffer serves every frame. With XRGB8888, each uint32 pixel is 0x00RRGGBB, so the
// colour is stored directly. For example, 1920×1080 gives a stride of 7680 and 8294400 bytes. The
// pool and the fd can go once the buffer exists, while the mapping stays.
static void make_buffer(void) {
  const int stride = width * 4;
  const size_t size = (size_t)stride * height;
  int fd = memfd_create("colour-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) exit(1);
  pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
  buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
}

static void draw(void);

// Each frame callback triggers the next draw, which requests a new callback, so the window commits
// once per compositor frame.
static void on_frame_done(void* data, struct wl_callback* callback, uint32_t time) {
  wl_callback_destroy(callback);
  draw();
}
static const struct wl_callback_listener frame_listener = {on_frame_done};

// Pixels are rewritten only when the colour has changed, but the full surface is attached, damaged
// and committed every frame so the screen cast keeps sending frames.
static void draw(void) {
  if (!configured) return;
  if (painted != colour) {
    for (long i = 0; i < (long)width * height; ++i) pixels[i] = colour;
  }
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, width, height);
  struct wl_callback* callback = wl_surface_frame(surface);
  wl_callback_add_listener(callback, &frame_listener, NULL);
  wl_surface_commit(surface);
  if (painted != colour) {
    // The time is read just after the commit that carries the new colour.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("shown %06x %lld\n", colour, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fflush(stdout);
    painted = colour;
  }
}

// The buffer is created on the first configure only, so later configures never resize the window.
static void on_surface_configure(void* data, struct xdg_surface* xdg_surface, uint32_t serial) {
  xdg_surface_ack_configure(xdg_surface, serial);
  // A compositor may leave the first size to the client: the headless output's.
  if (width <= 0 || height <= 0) {
    width = 1920;
    height = 1080;
  }
  if (!buffer) {
    make_buffer();
    configured = 1;
    draw();
  }
}
static const struct xdg_surface_listener surface_listener = {on_surface_configure};

// A size given before the buffer exists sets the buffer's size; later sizes are ignored.
static void on_toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t w, int32_t h,
                                  struct wl_array* states) {
  if (w > 0 && h > 0 && !buffer) {
    width = w;
    height = h;
  }
}
static void on_toplevel_close(void* data, struct xdg_toplevel* toplevel) {
  exit(0);
}
static const struct xdg_toplevel_listener toplevel_listener = {.configure = on_toplevel_configure,
                                                               .close = on_toplevel_close};

// The colour from the command line and from stdin is parsed as hexadecimal RRGGBB.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s RRGGBB\n", argv[0]);
    return 2;
  }
  colour = (uint32_t)strtoul(argv[1], NULL, 16);
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  // This roundtrip delivers the globals, so the check below sees every global the compositor
  // announced.
  wl_display_roundtrip(display);
  if (!compositor || !shm || !wm_base) {
    fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
  surface = wl_compositor_create_surface(compositor);
  struct xdg_surface* xdg_surface = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xdg_surface, &surface_listener, NULL);
  struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xdg_surface);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
  xdg_toplevel_set_fullscreen(toplevel, NULL);
  // The first commit, made without a buffer, asks the compositor for the configure that creates
  // the buffer and starts drawing.
  wl_surface_commit(surface);

  struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
  char line[64];
  size_t used = 0;
  // Uses libwayland's prepare, poll, then read-or-cancel sequence, so that Wayland events and
  // stdin are served by a single poll.
  for (;;) {
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    wl_display_flush(display);
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      // Reads are appended to line. Each complete line sets the colour, which the next draw shows,
      // and the rest is moved to the front. End of input quits.
      ssize_t got = read(0, line + used, sizeof line - 1 - used);
      if (got <= 0) break;
      used += (size_t)got;
      char* end;
      while ((end = memchr(line, '\n', used)) != NULL) {
        *end = '\0';
        colour = (uint32_t)strtoul(line, NULL, 16);
        used -= (size_t)(end + 1 - line);
        memmove(line, end + 1, used);
      }
      // A 63-byte run with no newline is discarded, so line can never overflow.
      if (used == sizeof line - 1) used = 0;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
  }
  return 0;
}
