#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver.pb.h"

namespace qdctl {

// One row of `qdctl devices`: a listed device, or the keyboard or mouse behind a receiver.
struct DeviceRow {
  std::string path;
  std::string kind;  // keyboard, boot, vendor, receiver; keyboard or mouse behind a receiver
  bool behind_receiver = false;
  std::optional<std::uint32_t> vid;  // a receiver's sides have the receiver's IDs, not their own
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> identifier;
  std::string online;   // yes, no, unpaired, or "-" where the service reports no link state
  std::string battery;  // "80%", or "-" where there is no reading

  bool operator==(const DeviceRow&) const = default;
};

// A device list as the rows (sorted by path, a receiver's sides after it), the aligned table, the
// JSON and the change lines qdctl prints. A value type.
class DeviceTable {
 public:
  DeviceTable() = default;
  explicit DeviceTable(const driver::DeviceList& list);

  const std::vector<DeviceRow>& rows() const { return rows_; }
  // Header and one line per row, columns aligned, each line ending in '\n'.
  std::string text() const;
  // One object per listed device; a receiver holds its keyboard and mouse.
  const boost::json::array& json() const { return json_; }
  // For each device listed twice (a keyboard's keyboard and vendor roles), which row to use for
  // what; printed below the table.
  std::vector<std::string> notes() const;
  // "added ...", "removed ...", "changed ..." for the rows that differ from `before`, in the
  // order of this list (removals last).
  std::vector<std::string> changes_since(const DeviceTable& before) const;

  // A row on one line, "PATH KIND IDS identifier=N online=yes battery=80%".
  static std::string row_line(const DeviceRow& row);

 private:
  std::vector<DeviceRow> rows_;
  boost::json::array json_;
};

}  // namespace qdctl
