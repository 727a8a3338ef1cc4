// A window of one colour covering an X screen, for comparing screen mode on X11 with the Wayland
// path. Usage: x_colour_window RRGGBB; a line RRGGBB on standard input changes the colour, and
// each change is printed with its CLOCK_MONOTONIC time in nanoseconds once the X server has
// drawn it ("shown RRGGBB NS").
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

static void paint(xcb_connection_t* conn, xcb_window_t window, uint32_t colour) {
  xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXEL, &colour);
  xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
  // A round trip: the server has drawn it once it answers.
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), NULL));
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("shown %06x %lld\n", colour, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s RRGGBB\n", argv[0]);
    return 2;
  }
  xcb_connection_t* conn = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(conn)) {
    fprintf(stderr, "no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_window_t window = xcb_generate_id(conn);
  uint32_t values[] = {(uint32_t)strtoul(argv[1], NULL, 16), 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn, window);
  paint(conn, window, values[0]);
  char line[64];
  while (fgets(line, sizeof line, stdin)) paint(conn, window, (uint32_t)strtoul(line, NULL, 16));
  xcb_disconnect(conn);
  return 0;
}
