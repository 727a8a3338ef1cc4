/*
 * Reads machine figures from Linux proc and sys files and statvfs under the configured roots, and
 * caches them in the manager. The constructor takes first readings, so CPU usage and network
 * traffic become deltas from the previous refresh onward. Each refresh method updates one group of
 * cached fields, and sample() only copies them. SystemInfoSlot runs every refresh and then the
 * sample under one mutex, so concurrent callers never interleave a refresh.
 */
#include "system_info/system_info_manger.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

namespace qd {

namespace fs = std::filesystem;

namespace {

// The whole file as one string, or nullopt when it cannot be opened.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "hwmon10" sorts after "hwmon2": the number after the prefix decides.
std::optional<long> number_after(std::string_view name, std::string_view prefix,
                                 std::string_view suffix = {}) {
  // At least one character must lie between prefix and suffix: "temp1_input" with "temp" and
  // "_input" leaves "1", while "temp_input" is rejected.
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  long value = 0;
  // The digits must be consumed whole: "hwmon2a" leaves 'a' unread and is rejected.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<std::pair<long, fs::path>> numbered_entries(const fs::path& dir,
                                                        std::string_view prefix,
                                                        std::string_view suffix = {}) {
  std::vector<std::pair<long, fs::path>> entries;
  std::error_code ec;
  // A missing or unreadable directory, or an error midway, ends the loop with what was found so
  // far, possibly nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = number_after(it->path().filename().string(), prefix, suffix)) {
      entries.emplace_back(*n, it->path());
    }
  }
  // Pairs sort by number first, so hwmon2 comes before hwmon10.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Mount points in /proc/mounts escape blanks as octal: "\040".
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three characters must follow the backslash. "a\040b" gives digits 0, 4, 0, so value =
    // (0*8+4)*8+0 = 32, a blank, and the output is "a b".
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      // If any of the three is not an octal digit, the backslash is copied as is and the scan goes
      // on.
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Reads the number after "key:" in kiB. It returns 0 when the key is absent, so a missing
// MemAvailable makes all memory count as used.
std::uint64_t meminfo_kib(const std::string& text, std::string_view key) {
  auto pos = text.find(std::string(key) + ":");
  if (pos == std::string::npos) return 0;
  std::istringstream in(text.substr(pos + key.size() + 1));
  std::uint64_t value = 0;
  in >> value;
  return value;
}

}  // namespace

// Total is all blocks, and available is what unprivileged users may still write; both are in bytes
// of f_frsize. A mount that statvfs fails on gives nullopt and is skipped.
SystemRoots host_system_roots() {
  SystemRoots roots;
  roots.disk_space = [](const std::string& mount_point) -> std::optional<SystemRoots::DiskSpace> {
    struct statvfs info {};
    if (::statvfs(mount_point.c_str(), &info) != 0) return std::nullopt;
    return SystemRoots::DiskSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                                  static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
  };
  return roots;
}

// These first readings are the baselines that refresh_cpu() and refresh_networks() subtract from.
SystemInfoManger::SystemInfoManger(SystemRoots roots) : roots_(std::move(roots)) {
  refresh_memory();
  cpu_times_ = read_cpu_times();
  refresh_temperatures();
  refresh_disks();
  net_counters_ = read_net_counters();
}

void SystemInfoManger::refresh_memory() {
  auto text = read_text(roots_.proc / "meminfo");
  if (!text) return;
  std::uint64_t total = meminfo_kib(*text, "MemTotal");
  // Used memory as system monitors show it: what is not available to new programs.
  std::uint64_t available = meminfo_kib(*text, "MemAvailable");
  memory_total_bytes_ = total * 1024;
  // With MemTotal 8000000 and MemAvailable 3000000 kiB, used is 5000000 kiB, which is 5120000000
  // bytes.
  memory_used_bytes_ = (total > available ? total - available : 0) * 1024;
}

std::optional<SystemInfoManger::CpuTimes> SystemInfoManger::read_cpu_times() const {
  auto text = read_text(roots_.proc / "stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string label;
  in >> label;
  // Only the aggregate first line, labelled "cpu", is read.
  if (label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
  std::uint64_t fields[8] = {};
  for (auto& field : fields) {
    // Columns a kernel does not print stay 0.
    if (!(in >> field)) break;
  }
  CpuTimes times;
  for (auto field : fields) times.total += field;
  // Busy is everything but idle and iowait.
  times.busy = times.total - fields[3] - fields[4];
  return times;
}

void SystemInfoManger::refresh_cpu() {
  auto now = read_cpu_times();
  // The usage is kept unchanged unless total time has grown. Previous total 1000 with busy 300 and
  // now total 1200 with busy 350 gives 50/200, which is 25%.
  if (now && cpu_times_ && now->total > cpu_times_->total) {
    // If busy went down, the difference is taken as 0.
    double busy = static_cast<double>(now->busy - std::min(now->busy, cpu_times_->busy));
    double total = static_cast<double>(now->total - cpu_times_->total);
    cpu_usage_ = static_cast<float>(std::clamp(busy * 100.0 / total, 0.0, 100.0));
  }
  // The baseline moves forward whenever a reading succeeded.
  if (now) cpu_times_ = now;
}

void SystemInfoManger::refresh_temperatures() {
  // Sensors in a fixed order: hwmon devices by number, their inputs by number; thermal zones
  // when there is no hwmon input.
  temperature_inputs_.clear();
  for (const auto& [n, dir] : numbered_entries(roots_.sys / "class" / "hwmon", "hwmon")) {
    for (const auto& [k, input] : numbered_entries(dir, "temp", "_input")) {
      temperature_inputs_.push_back(input);
    }
  }
  if (temperature_inputs_.empty()) {
    for (const auto& [n, dir] :
         numbered_entries(roots_.sys / "class" / "thermal", "thermal_zone")) {
      temperature_inputs_.push_back(dir / "temp");
    }
  }
  // The first input that reads and parses wins, so "45000" gives 45.0; with none, the temperature
  // is 0.
  temperature_ = 0.0F;
  for (const auto& input : temperature_inputs_) {
    auto text = read_text(input);
    if (!text) continue;
    long millidegrees = 0;
    std::istringstream in(*text);
    if (in >> millidegrees) {
      temperature_ = static_cast<float>(millidegrees) / 1000.0F;
      break;
    }
  }
}

void SystemInfoManger::refresh_disks() {
  // Disks as a user's system monitor counts them: file systems on block devices, each device
  // once however often it is mounted; loop devices (images, snaps) are not disks.
  disk_mounts_.clear();
  std::set<std::string> devices;
  if (auto text = read_text(roots_.proc / "self" / "mounts")) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string device, mount_point;
      if (!(fields >> device >> mount_point)) continue;
      // Keeps only /dev/ devices and drops /dev/loop*.
      if (device.rfind("/dev/", 0) != 0 || device.rfind("/dev/loop", 0) == 0) continue;
      // Later mounts of a device already seen are skipped; the first mount point listed is the one
      // measured.
      if (!devices.insert(device).second) continue;
      disk_mounts_.push_back(unescape_mount(mount_point));
    }
  }
  disk_total_ = 0;
  disk_available_ = 0;
  for (const auto& mount_point : disk_mounts_) {
    // Without a disk_space function, both totals stay 0.
    if (!roots_.disk_space) break;
    if (auto space = roots_.disk_space(mount_point)) {
      disk_total_ += space->total;
      disk_available_ += space->available;
    }
  }
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> SystemInfoManger::read_net_counters()
    const {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counters;
  auto text = read_text(roots_.proc / "net" / "dev");
  if (!text) return counters;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    // Header lines have no colon; a line whose nine numbers do not parse is also left out below.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t values[9] = {};
    bool complete = true;
    for (auto& value : values) {
      if (!(fields >> value)) complete = false;
    }
    // values[0] is received bytes and values[8] transmitted bytes, the first receive and first
    // transmit columns.
    if (complete) counters[name] = {values[0], values[8]};
  }
  return counters;
}

void SystemInfoManger::refresh_networks() {
  auto now = read_net_counters();
  net_received_ = 0;
  net_transmitted_ = 0;
  // Every interface in both readings counts, lo included, since nothing filters by name.
  for (const auto& [name, counters] : now) {
    auto before = net_counters_.find(name);
    if (before == net_counters_.end()) continue;  // a new interface counts from its next refresh
    // A counter that went down was reset: count nothing rather than a huge wrap.
    if (counters.first >= before->second.first)
      net_received_ += counters.first - before->second.first;
    if (counters.second >= before->second.second) {
      net_transmitted_ += counters.second - before->second.second;
    }
  }
  // Interfaces that disappeared drop out of the baseline.
  net_counters_ = std::move(now);
}

SystemFigures SystemInfoManger::sample() const {
  SystemFigures figures;
  figures.disk_total = disk_total_;
  figures.disk_available = disk_available_;
  figures.net_transmitted = net_transmitted_;
  figures.net_received = net_received_;
  figures.temperature = temperature_;
  // Bytes become units of 1000 with truncation: 8589934592 bytes gives 8589934.
  figures.memory_total = memory_total_bytes_ / 1000;
  figures.memory_used = memory_used_bytes_ / 1000;
  figures.cpu_usage = cpu_usage_;
  return figures;
}

// CPU and network figures are deltas since the previous call of this method, or since the
// manager's construction on the first call.
SystemFigures SystemInfoSlot::refresh_and_sample() {
  std::lock_guard lock(mutex_);
  manger_.refresh_memory();
  manger_.refresh_cpu();
  manger_.refresh_temperatures();
  manger_.refresh_disks();
  manger_.refresh_networks();
  return manger_.sample();
}

// A function-local static, created on first call; C++ makes that initialisation run once even with
// concurrent callers.
SystemInfoSlot& SYSTEM_INFO_MANGER() {
  static SystemInfoSlot slot;
  return slot;
}

}  // namespace qd
