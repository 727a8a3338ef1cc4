// Writes the udev rules for the built-in device table to the file named on the command line; the
// build runs it, so the IDs stay in the table alone.
#include <cstdio>
#include <fstream>

#include "qd_usb_detect/udev_rules.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RULES-FILE\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::out | std::ios::trunc);
  out << qd::udev_rules(qd::SUPPORTDEVLIST());
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
