/*
 * Command-line entry point: with no arguments it hands the real platform to run_service, which
 * does not return; with exactly --help, -h or --version it prints and exits with 0; anything else
 * is reported on stderr with exit status 2.
 */
#include <cstdio>
#include <cstring>

#include "main/real_platform.hpp"
#include "main/service_main.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: qd-driver [--help | --version]\n"
    "\n"
    "The local device service for the keyboards, 2.4 GHz receivers and Bluetooth LE keyboards\n"
    "the web app configures. It serves gRPC and gRPC-Web on 127.0.0.1:3814 and [::1]:3814 and\n"
    "runs until SIGTERM or SIGINT; it takes no other arguments.\n"
    "\n"
    "Settings (optional): $XDG_CONFIG_HOME/qd-driver/settings.toml, or\n"
    "~/.config/qd-driver/settings.toml (allowed_origins, log_level).\n"
    "Installed, it runs as the systemd user unit qd-driver:\n"
    "  systemctl --user enable --now qd-driver\n"
    "  journalctl --user -u qd-driver\n"
    "qdctl talks to the running service; see qd-driver(1) and qdctl(1).\n";

}  // namespace

int main(int argc, char** argv) {
  // Anything on the command line is a request of a person, never a reason to take the port.
  if (argc > 1) {
    // Both checks need argc == 2, so "qd-driver --help --version" (argc 3) falls through and is
    // refused as unexpected '--help'.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      // QD_VERSION is joined to the text at compile time, so it must expand to a string literal.
      std::puts("qd-driver " QD_VERSION);
      return 0;
    }
    std::fprintf(stderr, "qd-driver: unexpected argument '%s'\n", argv[1]);
    std::fputs("Usage: qd-driver [--help | --version]\n", stderr);
    return 2;
  }
  qd::run_service(qd::real_platform());
}
