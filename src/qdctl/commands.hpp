#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver_client.hpp"

// The subcommands. Each returns the exit status, or throws CommandError; the client is
// connected before they run.
namespace qdctl {

// Which device behind a receiver a message or lighting mode is for.
enum class Target { kDevice, kKeyboard, kMouse };

struct SendOptions {
  std::string path;
  std::vector<std::string> hex;  // the message, possibly split over several arguments
  int checksum = 0;              // the service's selector: 0 sum7, 1 sum8, 2 none
  Target target = Target::kDevice;
  bool raw = false;
};

struct LightOptions {
  std::string path;
  std::string mode;  // screen, music, off
  std::optional<std::uint32_t> screen;
  Target target = Target::kDevice;
};

int run_devices(DriverClient& client, bool json);
int run_watch(DriverClient& client, bool json);
int run_send(DriverClient& client, const SendOptions& options);
int run_read(DriverClient& client, const std::string& path, bool raw, bool json);
int run_light(DriverClient& client, const LightOptions& options);
int run_sysinfo(DriverClient& client, bool follow, bool json);
int run_upgrade(DriverClient& client, const std::string& path, const std::string& file, bool json);

// What `origins` does: list the decisions (empty action), or allow, deny or forget one site.
struct OriginsOptions {
  std::string action;
  std::string origin;
};
int run_origins(DriverClient& client, const OriginsOptions& options, bool json);

// Whether standard output is a terminal that takes cursor movements.
bool output_is_terminal();

}  // namespace qdctl
