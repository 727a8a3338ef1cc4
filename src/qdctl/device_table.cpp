#include "device_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qdctl {

namespace {

namespace json = boost::json;

std::optional<std::uint32_t> identifier(std::uint32_t id) {
  if (id == 0) return std::nullopt;  // the session has not read one
  return id;
}

std::string battery_text(std::uint32_t battery) {
  // Wired keyboards, and Bluetooth LE keyboards before their first status poll, report 0.
  return battery == 0 ? "-" : fmt::format("{}%", battery);
}

json::value optional_json(const std::optional<std::uint32_t>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

std::string_view device_kind(driver::DeviceType type) {
  switch (type) {
    case driver::MoxKeyboard:
      return "keyboard";
    case driver::MoxBoot:
      return "boot";
    case driver::MoxVender:
      return "vendor";
    default:
      return "unknown";
  }
}

// A side of a receiver: absent until the receiver's status was first read, Empty when the
// receiver reports nothing paired there.
DeviceRow side_row(const driver::DangleCommon& receiver, const char* side, bool has_status,
                   const driver::DangleStatus& status, std::uint32_t id) {
  DeviceRow row{.path = receiver.path(), .kind = side, .behind_receiver = true};
  row.identifier = identifier(id);
  if (!has_status) {
    row.online = "-";
    row.battery = "-";
  } else if (status.has_status()) {
    row.online = status.status().is_online() ? "yes" : "no";
    row.battery = battery_text(status.status().battery());
  } else {
    row.online = "unpaired";
    row.battery = "-";
  }
  return row;
}

json::value side_json(bool has_status, const driver::DangleStatus& status, std::uint32_t id) {
  json::object side{{"identifier", optional_json(identifier(id))}};
  if (!has_status) {
    side["status"] = "unknown";
  } else if (status.has_status()) {
    side["status"] = "paired";
    side["online"] = status.status().is_online();
    side["battery"] = status.status().battery();
  } else {
    side["status"] = "unpaired";
  }
  return side;
}

std::string ids_text(const DeviceRow& row) {
  if (!row.vid || !row.pid) return "-";
  return fmt::format("{:04x}:{:04x}", *row.vid, *row.pid);
}

std::string identifier_text(const DeviceRow& row) {
  return row.identifier ? std::to_string(*row.identifier) : "-";
}

std::string kind_text(const DeviceRow& row) {
  return row.behind_receiver ? "receiver/" + row.kind : row.kind;
}

bool same_row(const DeviceRow& a, const DeviceRow& b) {
  return a.path == b.path && a.kind == b.kind && a.behind_receiver == b.behind_receiver;
}

}  // namespace

DeviceTable::DeviceTable(const driver::DeviceList& list) {
  for (const driver::QdDev& entry : list.dev_list()) {
    if (entry.has_dev()) {
      const driver::Device& dev = entry.dev();
      DeviceRow row{.path = dev.path(), .kind = std::string(device_kind(dev.dev_type()))};
      row.vid = dev.vid();
      row.pid = dev.pid();
      // Identifiers read over a 2.4 GHz link have bit 31 set and arrive as negative int32.
      row.identifier = identifier(static_cast<std::uint32_t>(dev.id()));
      // Boot-mode devices and vendor interfaces are always listed offline: not a link state.
      bool keyboard = dev.dev_type() == driver::MoxKeyboard;
      row.online = keyboard ? (dev.is_online() ? "yes" : "no") : "-";
      row.battery = keyboard ? battery_text(dev.battery()) : "-";
      rows_.push_back(row);
      json_.push_back(json::object{{"path", dev.path()},
                                   {"kind", row.kind},
                                   {"vid", dev.vid()},
                                   {"pid", dev.pid()},
                                   {"identifier", optional_json(row.identifier)},
                                   {"online", dev.is_online()},
                                   {"battery", dev.battery()},
                                   {"relay", dev.is24()}});
    } else if (entry.has_dangle_common_dev()) {
      const driver::DangleCommon& receiver = entry.dangle_common_dev();
      rows_.push_back(DeviceRow{.path = receiver.path(),
                                .kind = "receiver",
                                .vid = receiver.vid(),
                                .pid = receiver.pid(),
                                .online = "-",
                                .battery = "-"});
      rows_.push_back(side_row(receiver, "keyboard", receiver.has_keyboard(), receiver.keyboard(),
                               receiver.keyboard_id()));
      rows_.push_back(
          side_row(receiver, "mouse", receiver.has_mouse(), receiver.mouse(), receiver.mouse_id()));
      json_.push_back(json::object{
          {"path", receiver.path()},
          {"kind", "receiver"},
          {"vid", receiver.vid()},
          {"pid", receiver.pid()},
          {"keyboard",
           side_json(receiver.has_keyboard(), receiver.keyboard(), receiver.keyboard_id())},
          {"mouse", side_json(receiver.has_mouse(), receiver.mouse(), receiver.mouse_id())}});
    }
  }
}

std::string DeviceTable::text() const {
  using Line = std::array<std::string, 6>;
  std::vector<Line> lines{{"PATH", "KIND", "IDS", "IDENTIFIER", "ONLINE", "BATTERY"}};
  for (const DeviceRow& row : rows_) {
    if (row.behind_receiver) {
      lines.push_back({"", "  " + row.kind, "", identifier_text(row), row.online, row.battery});
    } else {
      lines.push_back(
          {row.path, row.kind, ids_text(row), identifier_text(row), row.online, row.battery});
    }
  }
  std::array<std::size_t, 6> widths{};
  for (const Line& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      text += fmt::format("{:<{}}", line[i], i + 1 < line.size() ? widths[i] + 2 : 0);
    }
    text.erase(text.find_last_not_of(' ') + 1);
    out += text + '\n';
  }
  return out;
}

std::vector<std::string> DeviceTable::changes_since(const DeviceTable& before) const {
  std::vector<std::string> lines;
  for (const DeviceRow& row : rows_) {
    auto old = std::find_if(before.rows_.begin(), before.rows_.end(),
                            [&](const DeviceRow& r) { return same_row(r, row); });
    if (old == before.rows_.end()) {
      lines.push_back("added " + row_line(row));
    } else if (!(*old == row)) {
      lines.push_back("changed " + row_line(row));
    }
  }
  for (const DeviceRow& row : before.rows_) {
    bool kept = std::any_of(rows_.begin(), rows_.end(),
                            [&](const DeviceRow& r) { return same_row(r, row); });
    if (!kept) lines.push_back("removed " + row.path + " " + kind_text(row));
  }
  return lines;
}

std::string DeviceTable::row_line(const DeviceRow& row) {
  return fmt::format("{} {} {} identifier={} online={} battery={}", row.path, kind_text(row),
                     ids_text(row), identifier_text(row), row.online, row.battery);
}

}  // namespace qdctl
