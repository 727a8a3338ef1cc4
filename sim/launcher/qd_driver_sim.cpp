// The whole service with simulated devices in place of the HID hardware; the screen, audio and
// system figures are the machine's own. For the web app's developers and the system tests.
//
//   qd-driver-sim --scenario FILE [--transfer-log FILE]
//
// README.md describes the scenario file, the commands read from standard input and the log.
#include <boost/json/src.hpp>  // Boost.JSON's implementation, built into this program
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "launcher/sim_hardware.hpp"
#include "main/real_platform.hpp"
#include "main/service_main.hpp"
#include "runtime/log.hpp"

namespace {

namespace json = boost::json;

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "%s\nusage: qd-driver-sim --scenario FILE [--transfer-log FILE]\n",
               problem.c_str());
  std::exit(2);
}

std::string answer(const std::optional<std::string>& error) {
  if (!error) return R"({"ok":true})";
  json::object out{{"ok", false}, {"error", *error}};
  return json::serialize(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  std::string transfer_log;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--scenario" || arg == "--transfer-log") && i + 1 < argc) {
      (arg == "--scenario" ? scenario_path : transfer_log) = argv[++i];
    } else {
      usage("unexpected argument: " + arg);
    }
  }
  if (scenario_path.empty()) usage("--scenario is required");
  std::ifstream file(scenario_path);
  if (!file) usage("cannot read the scenario " + scenario_path);
  std::stringstream text;
  text << file.rdbuf();
  boost::system::error_code ec;
  json::value scenario = json::parse(text.str(), ec);
  const json::value* devices =
      ec || !scenario.is_object() ? nullptr : scenario.as_object().if_contains("devices");
  if (devices == nullptr || !devices->is_array()) {
    usage("the scenario must be a JSON object {\"devices\": [...]}" +
          (ec ? ": " + ec.message() : std::string()));
  }

  auto hid_library = std::make_unique<qd::sim::SimHidLibrary>();
  auto usb_library = std::make_shared<qd::sim::SimUsbLibrary>();
  // The service lives until the process ends, and so does the hardware it talks to.
  auto central = std::make_shared<qd::sim::SimBleCentral>();
  auto hotplug = std::make_shared<qd::sim::SimHotplugMonitor>();
  auto* hardware =
      new qd::sim::SimHardware(*hid_library, *usb_library, central, hotplug, transfer_log);
  qd::Platform platform;
  platform.devices.hid = std::make_shared<qd::HidApi>(std::move(hid_library));
  platform.devices.usb = usb_library;
  platform.hotplug = hotplug;
  platform.lights = qd::real_light_sources();
  platform.ble_central = [central]() -> qd::Result<std::shared_ptr<qd::BleCentral>> {
    return std::shared_ptr<qd::BleCentral>(central);
  };
  std::size_t index = 0;
  for (const auto& device : devices->as_array()) {
    if (auto error = hardware->plug(device)) {
      usage("scenario device " + std::to_string(index) + ": " + *error);
    }
    ++index;
  }

  std::thread([hardware] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      qd::write_line(answer(hardware->command(line)));
    }
  }).detach();

  qd::run_service(std::move(platform));
}
