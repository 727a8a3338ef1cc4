// qdctl: the command line of the qd-driver service, over the service's own gRPC API.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "command_error.hpp"
#include "commands.hpp"
#include "driver_client.hpp"
#include "interrupt.hpp"
#include "service_text.hpp"

namespace {

using qdctl::Target;

// The footer of the main help and, together with kGlobalOptions, of every subcommand's help.
constexpr const char* kExitStatuses =
    "Exit status: 0 success; 1 the device or the service reported an error (printed as the "
    "service gave it); 2 usage error; 3 the service is not running; 130 interrupted (Ctrl-C).";

// Shown under every subcommand's help too: CLI11 lists only a subcommand's own options there.
constexpr const char* kGlobalOptions =
    "Options of every command:\n"
    "  --address TEXT   where the service listens: HOST:PORT, a port on this machine, or "
    "unix:PATH (default 127.0.0.1:3814)\n"
    "  -h,--help        this help\n"
    "  --version        qdctl's version";

// The first word that is not an option (nor --address's value): the command the user meant.
std::optional<std::string> command_word(int argc, char** argv) {
  // Skips the value of --address, so "qdctl --address 4000 devices" finds "devices" and not
  // "4000". The form "--address=4000" is a single argument starting with "-".
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--address") {
      ++i;
    } else if (!arg.starts_with("-")) {
      return std::string(arg);
    }
  }
  return std::nullopt;
}

// A port alone means this machine's loopback, where the service listens.
std::string grpc_target(const std::string& address) {
  bool port_only = !address.empty() && address.find_first_not_of("0123456789") == std::string::npos;
  return port_only ? "127.0.0.1:" + address : address;
}

// Any word other than keyboard or mouse is rejected as a usage error. The empty description keeps
// the transformer's list out of the help, since the type name already shows it.
void add_target_option(CLI::App& command, Target& target, const char* help) {
  command.add_option("--target", target, help)
      ->transform(
          CLI::CheckedTransformer(std::map<std::string, Target>{{"keyboard", Target::kKeyboard},
                                                                {"mouse", Target::kMouse}})
              .description(""))
      ->type_name("keyboard|mouse");
}

}  // namespace

int main(int argc, char** argv) {
  // First, before gRPC starts threads that would inherit a mask without it.
  qdctl::Interrupt interrupt;

  CLI::App app{
      "Talks to the running qd-driver service: devices, messages, lighting, system "
      "figures and firmware upgrades.",
      "qdctl"};
  app.footer(kExitStatuses);
  app.set_version_flag("--version", "qdctl " QD_VERSION);
  // Exactly one subcommand, so a bare "qdctl" is a usage error.
  app.require_subcommand(1);
  // --address may come after the subcommand too.
  app.fallthrough();
  std::string address = "127.0.0.1:3814";
  app.add_option("--address", address,
                 "where the service listens: HOST:PORT, a port on this machine, or unix:PATH")
      ->capture_default_str();

  // Set by the chosen subcommand's callback during parse, and run only after the address has
  // passed its check. The lambdas capture main's locals by reference, and those locals outlive the
  // call.
  std::function<int(qdctl::DriverClient&)> command;

  // Shared by every subcommand's --json; only one subcommand runs.
  bool json = false;
  auto add_json = [&json](CLI::App* sub) {
    sub->add_flag("--json", json, "one JSON object per item, for scripts");
  };

  CLI::App* devices = app.add_subcommand("devices",
                                         "list the devices the service sees, one row each; a "
                                         "receiver's keyboard and mouse on rows of their own");
  add_json(devices);
  devices->callback(
      [&] { command = [&](auto& client) { return qdctl::run_devices(client, json); }; });

  CLI::App* watch = app.add_subcommand(
      "watch",
      "the device table, redrawn on every change, and vendor events as they come; one "
      "line per change when the output is not a terminal");
  add_json(watch);
  watch->callback([&] { command = [&](auto& client) { return qdctl::run_watch(client, json); }; });

  qdctl::SendOptions send_options;
  CLI::App* send = app.add_subcommand("send", "send a message to a device");
  send->add_option("path", send_options.path, "the device's path, as `qdctl devices` shows it")
      ->required();
  send->add_option("hex", send_options.hex, "the message in hex, e.g. 0b010203 or 0b 01 02 03")
      ->required();
  // The validator rewrites the word into "0", "1" or "2", which CLI11 then stores in
  // send_options.checksum. An unknown word yields a message that fails the parse with status 2.
  send->add_option("--checksum", send_options.checksum,
                   "sum7: byte 7 holds the checksum of bytes 0-6 (the service's default); sum8: "
                   "byte 8 that of bytes 0-7; none: the bytes as given. A Bluetooth LE "
                   "keyboard's frame has them one byte later.")
      ->transform(CLI::Validator(
          [](std::string& value) -> std::string {
            const std::map<std::string, std::string> known{
                {"sum7", "0"}, {"sum8", "1"}, {"none", "2"}};
            auto found = known.find(value);
            if (found == known.end()) {
              return "\"" + value + "\" is not a checksum: use sum7, sum8 or none";
            }
            value = found->second;
            return {};
          },
          "", "checksum"))
      ->type_name("sum7|sum8|none");
  CLI::Option* send_raw =
      send->add_flag("--raw", send_options.raw,
                     "as a plain feature report: no relay or receiver handshake, no busy window");
  add_target_option(*send, send_options.target,
                    "for a receiver: the keyboard or the mouse behind it (default: keyboard)");
  // Giving both --target and --raw is a usage error.
  send->get_option("--target")->excludes(send_raw);
  send->callback(
      [&] { command = [&](auto& client) { return qdctl::run_send(client, send_options); }; });

  std::string read_path;
  bool read_raw = false;
  CLI::App* read = app.add_subcommand("read", "read a device's reply and print it in hex");
  read->add_option("path", read_path, "the device's path")->required();
  read->add_flag("--raw", read_raw, "as a plain feature report, without the relay handshake");
  add_json(read);
  read->callback([&] {
    command = [&](auto& client) { return qdctl::run_read(client, read_path, read_raw, json); };
  });

  qdctl::LightOptions light_options;
  CLI::App* light = app.add_subcommand(
      "light",
      "set the lighting mode the host drives: screen (colours of a screen), music "
      "(audio level) or off (the keyboard's own effects)");
  light->add_option("path", light_options.path, "the device's path")->required();
  light->add_option("mode", light_options.mode, "screen, music or off")
      ->required()
      ->check(CLI::IsMember({"screen", "music", "off"}).description(""))
      ->type_name("screen|music|off");
  CLI::Option* screen_option =
      light->add_option("--screen", light_options.screen, "for screen: which screen, from 0");
  add_target_option(*light, light_options.target,
                    "for a receiver: the mode of the keyboard or of the mouse behind it");
  light->callback([&] {
    // Checked in the callback, which runs inside parse, so this ValidationError is caught below as
    // a ParseError and exits with 2.
    if (screen_option->count() > 0 && light_options.mode != "screen") {
      throw CLI::ValidationError("--screen", "--screen goes with the mode screen only");
    }
    command = [&](auto& client) { return qdctl::run_light(client, light_options); };
  });

  bool follow = false;
  CLI::App* sysinfo = app.add_subcommand(
      "sysinfo", "the host figures the service samples every 2 s (waits for the next sample)");
  sysinfo->add_flag("--follow,-f", follow, "keep printing every sample");
  add_json(sysinfo);
  sysinfo->callback(
      [&] { command = [&](auto& client) { return qdctl::run_sysinfo(client, follow, json); }; });

  std::string upgrade_path;
  std::string upgrade_file;
  CLI::App* upgrade = app.add_subcommand(
      "upgrade",
      "write a firmware file into a Bluetooth LE keyboard; Ctrl-C abandons the upgrade (the "
      "service frees it) and exits with 130");
  upgrade->add_option("path", upgrade_path, "the keyboard's path")->required();
  upgrade->add_option("file", upgrade_file, "the firmware file")->required();
  add_json(upgrade);
  upgrade->callback([&] {
    command = [&](auto& client) {
      return qdctl::run_upgrade(client, upgrade_path, upgrade_file, json);
    };
  });

  qdctl::OriginsOptions origins_options;
  CLI::App* origins = app.add_subcommand(
      "origins",
      "the web sites allowed or refused to use the service (the user answered when each first "
      "asked); `origins allow|deny|forget ORIGIN` changes one at once");
  origins->add_option("action", origins_options.action, "allow, deny or forget")
      ->check(CLI::IsMember({"allow", "deny", "forget"}).description(""))
      ->type_name("allow|deny|forget");
  origins->add_option("origin", origins_options.origin,
                      "the site as the browser shows it, e.g. https://app.example");
  add_json(origins);
  origins->callback([&] {
    // An action without a site is refused here; with no action at all, the command runs with both
    // fields empty.
    if (!origins_options.action.empty() && origins_options.origin.empty()) {
      throw CLI::ValidationError("origin", "`origins " + origins_options.action +
                                               "` needs the site, e.g. https://app.example");
    }
    command = [&](auto& client) { return qdctl::run_origins(client, origins_options, json); };
  });
  // CLI11 lists only a subcommand's own options, so the global ones and the exit statuses are
  // added to each footer.
  for (CLI::App* sub : app.get_subcommands({})) {
    sub->footer(std::string(kGlobalOptions) + "\n\n" + kExitStatuses);
  }
  const auto subcommands = app.get_subcommands({});
  // Checked before parsing, so a mistyped command gets the list of commands and status 2 instead
  // of CLI11's own message.
  if (auto word = command_word(argc, argv);
      word && std::none_of(subcommands.begin(), subcommands.end(),
                           [&](CLI::App* sub) { return sub->check_name(*word); })) {
    std::string names;
    for (CLI::App* sub : subcommands) names += " " + sub->get_name();
    std::fprintf(stderr,
                 "qdctl: unknown command %s; the commands are:%s (qdctl --help says more)\n",
                 word->c_str(), names.c_str());
    return qdctl::kUsageError;
  }

  try {
    // Parsing runs the chosen subcommand's callback, which sets `command`.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a "parse error" with status 0; every other one is a usage error.
    return app.exit(e) == 0 ? qdctl::kOk : qdctl::kUsageError;
  }

  // A problem with the address, as typed, stops qdctl before any connection is made, as a usage
  // error.
  if (auto problem = qdctl::address_problem(address)) {
    std::fprintf(stderr, "qdctl: %s\n", problem->c_str());
    return qdctl::kUsageError;
  }

  try {
    // grpc_target changes only what the channel dials; the error messages show the address the
    // client was given.
    qdctl::DriverClient client(grpc_target(address), interrupt);
    return command(client);
  } catch (const qdctl::CommandError& e) {
    // A CommandError marked verbatim is printed without the "qdctl: " prefix, and its status
    // becomes the exit status.
    std::fprintf(stderr, e.verbatim() ? "%s\n" : "qdctl: %s\n", e.what());
    return e.status();
  } catch (const std::exception& e) {
    // Any other exception exits with the device-error status.
    std::fprintf(stderr, "qdctl: unexpected failure: %s\n", e.what());
    return qdctl::kDeviceError;
  }
}
