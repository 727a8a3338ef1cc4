/*
 * Builds, from one device-list snapshot, the rows and the JSON that qdctl prints, and then renders
 * the rows as an aligned table, as pairing notes and as a diff against an earlier table. The
 * constructor first sorts the entries by path in numeric-aware order. Each listed device then
 * gives one row and one JSON object. Each receiver gives three rows (itself, then its keyboard
 * side and mouse side, both flagged behind_receiver) and one JSON object that nests both sides.
 * text(), notes() and changes_since() read only rows_, so a field added to the JSON must also be
 * added to the rows if it is to show up in the table or the diff.
 */
#include "device_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qdctl {

namespace {

namespace json = boost::json;

// Turns the service's 0 into no identifier, so the table shows "-" and the JSON null; every other
// value passes unchanged.
std::optional<std::uint32_t> identifier(std::uint32_t id) {
  if (id == 0) return std::nullopt;  // the session has not read one
  return id;
}

// For example, 80 gives "80%".
std::string battery_text(std::uint32_t battery) {
  // Wired keyboards, and Bluetooth LE keyboards before their first status poll, report 0.
  return battery == 0 ? "-" : fmt::format("{}%", battery);
}

// A missing value becomes JSON null; a present one becomes a number.
json::value optional_json(const std::optional<std::uint32_t>& value) {
  return value ? json::value(*value) : json::value(nullptr);
}

// Wired keyboards, and Bluetooth LE keyboards before their first status poll, report 0: no
// reading, which a script must not take for an empty battery.
json::value battery_json(std::uint32_t battery) {
  return battery == 0 ? json::value(nullptr) : json::value(battery);
}

// At least four lower-case digits, zero-padded: 0x46d gives "046d", and wider values are not cut.
std::string hex_id(std::uint32_t id) {
  return fmt::format("{:04x}", id);
}

// Paths in the order people expect: /dev/hidraw2 before /dev/hidraw10.
bool path_less(const std::string& a, const std::string& b) {
  // Walks both strings with separate indices, comparing runs of digits as numbers and every other
  // character one by one. For "/dev/hidraw2" against "/dev/hidraw10", the prefixes match up to
  // "hidraw", and then the run "2" is shorter than "10", so the result is true.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      // The end of each digit run, or the string's end when the run reaches it.
      std::size_t end_a = a.find_first_not_of("0123456789", i);
      std::size_t end_b = b.find_first_not_of("0123456789", j);
      end_a = end_a == std::string::npos ? a.size() : end_a;
      end_b = end_b == std::string::npos ? b.size() : end_b;
      std::string_view da(a.data() + i, end_a - i);
      std::string_view db(b.data() + j, end_b - j);
      while (da.size() > 1 && da[0] == '0') da.remove_prefix(1);
      while (db.size() > 1 && db[0] == '0') db.remove_prefix(1);
      // With leading zeros stripped (one digit is kept, so "000" becomes "0"), a shorter run is
      // the smaller number. Equal lengths compare as text, which for digits is numeric order. "07"
      // and "7" are equal, so the scan goes on past them.
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      i = end_a;
      j = end_b;
    } else {
      // A digit against a non-digit also lands here, so "a1" sorts before "ab" because '1' < 'b'.
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Once either string runs out, the one with less left is smaller: a prefix sorts first, and
  // equal remainders give false both ways.
  return a.size() - i < b.size() - j;
}

const std::string& entry_path(const driver::QdDev& entry) {
  return entry.has_dev() ? entry.dev().path() : entry.dangle_common_dev().path();
}

// These kind strings are the ones notes() looks up as "keyboard" and "vendor"; any other type
// becomes "unknown".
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
  // A side row carries the receiver's path and no IDs, so same_row tells it apart from the
  // receiver's own row only by kind and behind_receiver.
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

// Mirrors side_row in JSON. The status is "unknown" before the first read, "paired" (with online
// and battery) or "unpaired".
json::value side_json(bool has_status, const driver::DangleStatus& status, std::uint32_t id) {
  json::object side{{"identifier", optional_json(identifier(id))}};
  if (!has_status) {
    side["status"] = "unknown";
  } else if (status.has_status()) {
    side["status"] = "paired";
    side["online"] = status.status().is_online();
    side["battery"] = battery_json(status.status().battery());
  } else {
    side["status"] = "unpaired";
  }
  return side;
}

// "-" unless both IDs are set; for example, vid 1 and pid 2 give "0001:0002".
std::string ids_text(const DeviceRow& row) {
  if (!row.vid || !row.pid) return "-";
  return fmt::format("{:04x}:{:04x}", *row.vid, *row.pid);
}

std::string identifier_text(const DeviceRow& row) {
  return row.identifier ? std::to_string(*row.identifier) : "-";
}

// In change lines, the sides show as "receiver/keyboard" and "receiver/mouse", apart from a listed
// keyboard.
std::string kind_text(const DeviceRow& row) {
  return row.behind_receiver ? "receiver/" + row.kind : row.kind;
}

// The identity of a row across snapshots. A change in IDs, identifier, online or battery is
// reported as "changed", not as a removal plus an addition.
bool same_row(const DeviceRow& a, const DeviceRow& b) {
  return a.path == b.path && a.kind == b.kind && a.behind_receiver == b.behind_receiver;
}

}  // namespace

DeviceTable::DeviceTable(const driver::DeviceList& list) {
  // By path; a keyboard listed twice (its keyboard and vendor roles) keeps the service's order.
  std::vector<const driver::QdDev*> entries;
  // Pointers into `list`, used only while the constructor runs.
  for (const driver::QdDev& entry : list.dev_list()) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return path_less(entry_path(*a), entry_path(*b));
  });
  // An entry that holds neither a device nor a receiver adds no row and no JSON.
  for (const driver::QdDev* listed : entries) {
    const driver::QdDev& entry = *listed;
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
      // The IDs appear both as numbers and as hex text. online and battery are null for anything
      // that is not a keyboard, and "relay" carries is24().
      json_.push_back(json::object{{"path", dev.path()},
                                   {"kind", row.kind},
                                   {"vid", dev.vid()},
                                   {"pid", dev.pid()},
                                   {"vid_hex", hex_id(dev.vid())},
                                   {"pid_hex", hex_id(dev.pid())},
                                   {"identifier", optional_json(row.identifier)},
                                   {"online", keyboard ? json::value(dev.is_online()) : nullptr},
                                   {"battery", keyboard ? battery_json(dev.battery()) : nullptr},
                                   {"relay", dev.is24()}});
    } else if (entry.has_dangle_common_dev()) {
      // The receiver's own row comes directly before its keyboard side and then its mouse side;
      // text() shows the sides indented under the row above them.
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
      // One JSON item per listed entry, whereas rows_ holds three rows for a receiver.
      json_.push_back(json::object{
          {"path", receiver.path()},
          {"kind", "receiver"},
          {"vid", receiver.vid()},
          {"pid", receiver.pid()},
          {"vid_hex", hex_id(receiver.vid())},
          {"pid_hex", hex_id(receiver.pid())},
          {"keyboard",
           side_json(receiver.has_keyboard(), receiver.keyboard(), receiver.keyboard_id())},
          {"mouse", side_json(receiver.has_mouse(), receiver.mouse(), receiver.mouse_id())}});
    }
  }
}

// Side rows leave PATH and IDS blank and indent the kind by two spaces.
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
  // The widest cell of each column, the header included.
  std::array<std::size_t, 6> widths{};
  for (const Line& line : lines) {
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  for (const Line& line : lines) {
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Every column but the last is padded to its width plus two spaces; width 0 leaves the last
      // column unpadded. With a widest path of 12 characters, "PATH" is padded to 14.
      text += fmt::format("{:<{}}", line[i], i + 1 < line.size() ? widths[i] + 2 : 0);
    }
    // Drops the padding left behind by empty trailing cells.
    text.erase(text.find_last_not_of(' ') + 1);
    out += text + '\n';
  }
  return out;
}

std::vector<std::string> DeviceTable::notes() const {
  std::vector<std::string> notes;
  // Side rows are left out: their kind is also "keyboard", but they share the receiver's path.
  auto rows_of = [this](const std::string& kind) {
    std::vector<const DeviceRow*> found;
    for (const DeviceRow& row : rows_) {
      if (!row.behind_receiver && row.kind == kind) found.push_back(&row);
    }
    return found;
  };
  const auto keyboards = rows_of("keyboard");
  const auto vendors = rows_of("vendor");
  auto same_ids = [](const DeviceRow* a, const DeviceRow* b) {
    return a->vid == b->vid && a->pid == b->pid;
  };
  for (const DeviceRow* vendor : vendors) {
    const DeviceRow* keyboard = nullptr;
    // The same node listed in both roles; the last match is kept.
    for (const DeviceRow* candidate : keyboards) {
      if (candidate->path == vendor->path) keyboard = candidate;
    }
    if (keyboard != nullptr) {
      notes.push_back(fmt::format(
          "{} is listed twice, as one keyboard's two roles: send, read, light and upgrade take "
          "it as the keyboard; its vendor row raises the vendor events qdctl watch shows",
          vendor->path));
      continue;
    }
    // A wired keyboard's vendor interface has a node of its own; with one keyboard and one
    // vendor interface of these IDs, the two are one device.
    auto count_ids = [&](const std::vector<const DeviceRow*>& rows) {
      return std::count_if(rows.begin(), rows.end(),
                           [&](const DeviceRow* row) { return same_ids(row, vendor); });
    };
    // A note is made only when exactly one keyboard row and one vendor row carry these IDs. With
    // two keyboards of one model, the pairing would be ambiguous, so nothing is printed.
    if (count_ids(keyboards) != 1 || count_ids(vendors) != 1) continue;
    // The count above is 1, so this search always finds a row.
    keyboard = *std::find_if(keyboards.begin(), keyboards.end(),
                             [&](const DeviceRow* row) { return same_ids(row, vendor); });
    notes.push_back(fmt::format(
        "{} and {} are one device ({}): use {} for send, read, light and upgrade; {} raises its "
        "vendor events",
        keyboard->path, vendor->path, ids_text(*vendor), keyboard->path, vendor->path));
  }
  return notes;
}

std::vector<std::string> DeviceTable::changes_since(const DeviceTable& before) const {
  std::vector<std::string> lines;
  for (const DeviceRow& row : rows_) {
    // A linear search by identity; with duplicate keys, the first match is used.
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
    // Removed rows show only their path and kind.
    if (!kept) lines.push_back("removed " + row.path + " " + kind_text(row));
  }
  return lines;
}

// For example: "/dev/hidraw3 keyboard 0001:0002 identifier=- online=yes battery=80%".
std::string DeviceTable::row_line(const DeviceRow& row) {
  return fmt::format("{} {} {} identifier={} online={} battery={}", row.path, kind_text(row),
                     ids_text(row), identifier_text(row), row.online, row.battery);
}

}  // namespace qdctl
