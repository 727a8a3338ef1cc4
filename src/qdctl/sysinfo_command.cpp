// qdctl sysinfo: the host figures the service samples every 2 s.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>

#include "command_error.hpp"
#include "commands.hpp"
#include "json.hpp"

namespace qdctl {

namespace {

// Decimal units, as disks and network rates are quoted.
std::string size_text(std::uint64_t count) {
  // Divides by 1000 until the value is under 1000 or the unit is TB: 1,500,000 gives "1.5 MB".
  // Values past TB stay in TB, so 2×10^15 gives "2000.0 TB".
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  auto bytes = static_cast<double>(count);
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string temperature_text(float celsius) {
  // The service reports 0 when the machine has no temperature sensor.
  return celsius == 0 ? "no sensor" : fmt::format("{:.1f} °C", celsius);
}

// Counts stay as the service sends them, so memory is in kilobytes here but in bytes in the text
// forms.
std::string sample_json(const driver::SystemInfo& s) {
  return json_text(
      boost::json::object{{"disk_total", s.disk_total()},
                          {"disk_available", s.disk_available()},
                          {"net_transmitted", s.net_transmitted()},
                          {"net_received", s.net_received()},
                          // 0 is the service's "no sensor"
                          {"temperature", s.temperature() == 0 ? boost::json::value(nullptr)
                                                               : json_number(s.temperature())},
                          {"memory_total", s.memory_total()},
                          {"memory_used", s.memory_used()},
                          {"cpu_usage", json_number(s.cpu_usage())}});
}

// Memory comes in kilobytes of 1000 bytes; network figures are per sampling period.
std::string block_text(const driver::SystemInfo& s) {
  // Memory is multiplied by 1000 to get bytes, so memory_used 8,000,000 shows as "8.0 GB".
  return fmt::format(
      "cpu          {:.1f}%\n"
      "memory       {} used of {}\n"
      "disk         {} available of {}\n"
      "temperature  {}\n"
      "network      {} sent, {} received in the last 2 s\n",
      s.cpu_usage(), size_text(s.memory_used() * 1000), size_text(s.memory_total() * 1000),
      size_text(s.disk_available()), size_text(s.disk_total()), temperature_text(s.temperature()),
      size_text(s.net_transmitted()), size_text(s.net_received()));
}

// This is one line per sample for --follow, and it leaves out the disk total.
std::string line_text(const driver::SystemInfo& s) {
  return fmt::format(
      "cpu {:.1f}%  memory {}/{}  disk {} available  temperature {}  network {} "
      "sent, {} received\n",
      s.cpu_usage(), size_text(s.memory_used() * 1000), size_text(s.memory_total() * 1000),
      size_text(s.disk_available()), temperature_text(s.temperature()),
      size_text(s.net_transmitted()), size_text(s.net_received()));
}

}  // namespace

// Without --follow, one sample is printed. With --follow, the stream has no deadline and each line
// is flushed, so a pipe sees it at once.
int run_sysinfo(DriverClient& client, bool follow, bool json) {
  if (!follow) {
    driver::SystemInfo sample = client.system_info();
    std::fputs(json ? (sample_json(sample) + "\n").c_str() : block_text(sample).c_str(), stdout);
    return kOk;
  }
  auto& stub = client.stub();
  DriverClient::Call call(client.interrupt(), std::nullopt);
  auto reader = stub.watchSystemInfo(&call.context(), driver::Empty());
  driver::SystemInfo sample;
  while (reader->Read(&sample)) {
    std::fputs(json ? (sample_json(sample) + "\n").c_str() : line_text(sample).c_str(), stdout);
    std::fflush(stdout);
  }
  grpc::Status status = reader->Finish();
  // Interruption is checked first so it returns kInterrupted rather than the stream's status. An
  // ending the user did not cause still throws, even when the status is OK.
  if (client.interrupt().interrupted()) return kInterrupted;
  client.check("watchSystemInfo", status);
  throw CommandError(kNotRunning, "the service closed the system figures (is it stopping?)");
}

}  // namespace qdctl
