// qdctl devices, watch and light.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string_view>

#include "command_error.hpp"
#include "commands.hpp"
#include "device_table.hpp"
#include "hex.hpp"
#include "json.hpp"
#include "watcher.hpp"

namespace qdctl {

namespace {

namespace json = boost::json;

// Vendor events kept below the table on a terminal.
constexpr std::size_t kShownVendorEvents = 8;

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Scripts read the output through a pipe while the command still runs.
  std::fflush(stdout);
}

std::string_view list_type(driver::DevListType type) {
  switch (type) {
    case driver::Init:
      return "Init";
    case driver::Add:
      return "Add";
    case driver::Remove:
      return "Remove";
    case driver::Change:
      return "Change";
    default:
      return "unknown";
  }
}

std::string clock_time() {
  std::time_t now = std::time(nullptr);
  return fmt::format("{:%H:%M:%S}", fmt::localtime(now));
}

const driver::QdDev* find_device(const driver::DeviceList& list, const std::string& path) {
  auto found = std::find_if(list.dev_list().begin(), list.dev_list().end(), [&](const auto& dev) {
    return dev.has_dev() ? dev.dev().path() == path : dev.dangle_common_dev().path() == path;
  });
  return found == list.dev_list().end() ? nullptr : &*found;
}

// Draws the table with the latest vendor events below it over the previous drawing, whose line
// count `lines` holds.
void redraw(int& lines, const DeviceTable& table, std::string_view change,
            const std::deque<std::string>& events) {
  std::string text = fmt::format("{} devices, last change {} at {} (Ctrl-C to stop)\n\n",
                                 table.json().size(), change, clock_time());
  text += table.text();
  text += "\nvendor events:\n";
  if (events.empty()) text += "  none yet\n";
  for (const std::string& event : events) text += "  " + event + "\n";
  // Back to the first line of the previous drawing, then clear from there down.
  std::string moves = lines > 0 ? fmt::format("\x1b[{}F\x1b[J", lines) : std::string();
  lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  print(moves + text);
}

void add_event(std::deque<std::string>& events, const std::string& text) {
  events.push_back(clock_time() + "  " + text);
  if (events.size() > kShownVendorEvents) events.pop_front();
}

}  // namespace

bool output_is_terminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

int run_devices(DriverClient& client, bool as_json) {
  DeviceTable table(client.device_list());
  if (as_json) {
    print(json_text(json::object{{"devices", table.json()}}) + "\n");
  } else if (table.rows().empty()) {
    print("no devices\n");
  } else {
    std::string text = table.text();
    for (const std::string& note : table.notes()) text += "\nnote: " + note + "\n";
    print(text);
  }
  return kOk;
}

int run_watch(DriverClient& client, bool as_json) {
  Watcher watcher(client.stub());
  client.interrupt().arm([&watcher] { watcher.stop(); });
  const bool terminal = !as_json && output_is_terminal();
  int drawn_lines = 0;
  DeviceTable shown;
  bool first = true;
  std::deque<std::string> events;
  std::string last_change = "none";
  for (;;) {
    Watcher::Event event = watcher.next();
    switch (event.kind) {
      case Watcher::Event::Kind::kList: {
        DeviceTable table(event.list);
        std::string_view type = list_type(event.list.type());
        if (as_json) {
          print(json_text(json::object{{"event", type}, {"devices", table.json()}}) + "\n");
        } else if (terminal) {
          last_change = std::string(type);
          redraw(drawn_lines, table, last_change, events);
        } else if (first) {
          std::string text;
          for (const DeviceRow& row : table.rows())
            text += "listed " + DeviceTable::row_line(row) + "\n";
          print(text);
        } else {
          std::string text;
          for (const std::string& line : table.changes_since(shown)) text += line + "\n";
          print(text);
        }
        shown = std::move(table);
        first = false;
        break;
      }
      case Watcher::Event::Kind::kVendor:
        if (as_json) {
          print(json_text(json::object{{"vendor", format_hex(event.vendor, false)}}) + "\n");
        } else if (terminal) {
          add_event(events, format_hex(event.vendor));
          redraw(drawn_lines, shown, last_change, events);
        } else {
          print("vendor " + format_hex(event.vendor) + "\n");
        }
        break;
      case Watcher::Event::Kind::kVendorLost: {
        // Events went by while this client was not reading fast enough; say so, do not hide it.
        std::string note = "vendor events lost: " + event.status.error_message();
        if (as_json) {
          print(json_text(json::object{{"vendor_lost", event.status.error_message()}}) + "\n");
        } else if (terminal) {
          add_event(events, note);
          redraw(drawn_lines, shown, last_change, events);
        } else {
          print(note + "\n");
        }
        break;
      }
      case Watcher::Event::Kind::kEnded:
        client.interrupt().disarm();
        if (client.interrupt().interrupted()) return kInterrupted;
        if (!event.status.ok()) client.fail("watchDevList", event.status);
        throw CommandError(kNotRunning, "the service closed the device list (is it stopping?)");
    }
  }
}

int run_light(DriverClient& client, const LightOptions& options) {
  // The service answers a lighting request for an unknown path, or a receiver side of a device
  // that is not a receiver, with an empty reply and a line in its own log; check here so that
  // the user hears of it.
  driver::DeviceList list = client.device_list();
  const driver::QdDev* device = find_device(list, options.path);
  if (device == nullptr) {
    throw CommandError(
        kDeviceError,
        fmt::format("no device has the path {} (qdctl devices lists them)", options.path));
  }
  if (options.target != Target::kDevice && !device->has_dangle_common_dev()) {
    throw CommandError(kDeviceError,
                       fmt::format("{} is not a receiver: --target addresses the keyboard or "
                                   "mouse behind one",
                                   options.path));
  }
  driver::SetLight request;
  request.set_device_path(options.path);
  // The schema's modes: 1 screen, 2 other (the keyboard's own effects), any other value music.
  request.set_light_type(options.mode == "screen" ? 1 : options.mode == "off" ? 2 : 0);
  request.set_screen_id(options.screen.value_or(0));
  request.set_dangle_dev_type(options.target == Target::kKeyboard ? 1
                              : options.target == Target::kMouse  ? 2
                                                                  : 0);
  DriverClient::Call call(client.interrupt(), kAnswerDeadline);
  driver::Empty reply;
  client.check("setLightType", client.stub().setLightType(&call.context(), request, &reply));
  return kOk;
}

}  // namespace qdctl
