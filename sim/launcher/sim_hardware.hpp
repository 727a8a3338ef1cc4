#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble_update_target.hpp"
#include "firmware.hpp"
#include "sim_hid_library.hpp"
#include "sim_hotplug_monitor.hpp"

// The simulated machine of the launcher: devices described in JSON, attached to the simulated HID
// and USB libraries, scripted while the service runs, with every report written to a transfer log.
namespace qd::sim {

// Thread-safety: every member may be called from any thread; the libraries lock themselves.
class SimHardware {
 public:
  // Uses (does not own) the installed libraries; plugging and unplugging a HID device raise
  // `hotplug`. `transfer_log` may be empty (no log).
  SimHardware(SimHidLibrary& hid, SimUsbLibrary& usb, std::shared_ptr<SimBleCentral> central,
              std::shared_ptr<SimHotplugMonitor> hotplug, const std::string& transfer_log);

  // Each returns an error text, or nothing on success.
  std::optional<std::string> plug(const boost::json::value& device);
  std::optional<std::string> unplug(std::int64_t index);
  std::optional<std::string> set(std::int64_t index, const boost::json::object& fields);
  std::optional<std::string> vendor_event(std::int64_t index, const boost::json::value& bytes);
  std::optional<std::string> input_report(std::int64_t index, const boost::json::value& bytes,
                                          std::uint8_t report_id);

  // Applies one command line: {"op": "plug" | "unplug" | "set" | "vendor_event" |
  // "input_report", ...}.
  std::optional<std::string> command(const std::string& line);

 private:
  struct Device;
  Device* find(std::int64_t index, std::string& error);
  void log_report(std::size_t index, const LoggedReport& report, bool hid_reports);

  SimHidLibrary& hid_;
  SimUsbLibrary& usb_;
  std::shared_ptr<SimBleCentral> central_;
  std::shared_ptr<SimHotplugMonitor> hotplug_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::mutex log_mutex_;
  std::ofstream log_;
};

}  // namespace qd::sim
