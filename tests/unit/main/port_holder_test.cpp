// What a start that found port 3814 taken tells the user, from a /proc tree of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "main/port_holder.hpp"

namespace {

namespace fs = std::filesystem;
using qd::PortHolder;

// The column heading of /proc/net/tcp, written first to both tcp and tcp6 so each fake file starts
// as the kernel's does.
constexpr const char* kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A /proc with one listener (port 3814, or another) and, when `visible`, its process.
fs::path fake_proc(const std::string& name, unsigned port, bool visible) {
  // The root is per case and per process id, and anything left from an earlier run is removed
  // first.
  fs::path root = fs::temp_directory_path() / ("qd-proc-" + name + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "net");
  char local[32];
  // The local address is written as /proc/net/tcp shows it, with the port as four uppercase hex
  // digits: 3814 becomes 0EE6 and 3815 becomes 0EE7.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ofstream(root / "net" / "tcp")
      << kHeading << "   0: " << local
      << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 55501 1\n"
      << "   1: 0100007F:0EE6 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000  0 "
         "55502 1\n";  // an established connection to the port: not the holder
  std::ofstream(root / "net" / "tcp6") << kHeading;
  fs::create_directories(root / "4242" / "fd");
  fs::create_directories(root / "self");
  std::ofstream(root / "4242" / "comm") << "qd-driver\n";
  // Process 4242 always owns the established connection's socket, inode 55502, so that link alone
  // must not make it the holder; only a link to the listener's inode 55501 does.
  fs::create_symlink("socket:[55502]", root / "4242" / "fd" / "3");
  // Only the visible case links the listener's inode, so in the hidden case the listener is found
  // but no process owns it.
  if (visible) fs::create_symlink("socket:[55501]", root / "4242" / "fd" / "7");
  return root;
}

TEST(PortHolder, NamesTheProcessThatListensWhenItCanTell) {
  struct Case {
    const char* name;
    unsigned port;
    bool visible;
    const char* advice;  // nothing when nothing listens on 3814
  };
  const Case cases[] = {
      {"visible", 3814, true,
       "port 3814 is held by process 4242 (qd-driver); if that is qd-driver started with the "
       "session, stop it with `systemctl --user stop qd-driver`"},
      {"hidden", 3814, false,
       "port 3814 is held by another process (of another user, or hidden from us); if that is "
       "qd-driver started with the session, stop it with `systemctl --user stop qd-driver`"},
      {"other", 3815, true, nullptr},
  };
  for (const auto& c : cases) {
    fs::path root = fake_proc(c.name, c.port, c.visible);
    // find reads the fake tree in place of /proc, and advice is asked for the same port.
    auto advice = PortHolder::find(3814, root.string()).advice(3814);
    if (c.advice == nullptr) {
      EXPECT_EQ(advice, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(advice, std::optional<std::string>(c.advice)) << c.name;
    }
    fs::remove_all(root);
  }
}

}  // namespace
