#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qd {

// Where the sampler reads the host's figures; tests point it at fixture trees.
struct SystemRoots {
  struct DiskSpace {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
  };
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  // Space of the file system mounted at a path; nullopt when it cannot be read.
  std::function<std::optional<DiskSpace>(const std::string& mount_point)> disk_space;
};

SystemRoots host_system_roots();

// One sample of the host's figures, in the units the app shows: bytes for disks and network
// traffic since the previous sample, kilobytes (1000 bytes) for memory, per cent for the CPU and
// degrees Celsius for the temperature.
struct SystemFigures {
  std::uint64_t disk_total = 0;
  std::uint64_t disk_available = 0;
  std::uint64_t net_transmitted = 0;
  std::uint64_t net_received = 0;
  float temperature = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_used = 0;
  float cpu_usage = 0;
  bool operator==(const SystemFigures&) const = default;
};

// Host figures, refreshed in place so that rates cover the time since the previous refresh.
// Thread-safety: none; the process-wide instance sits behind a mutex.
class SystemInfoManger {
 public:
  // Loads every kind of figure once, so the first refresh measures rates from here.
  explicit SystemInfoManger(SystemRoots roots);

  void refresh_memory();
  void refresh_cpu();
  void refresh_temperatures();
  void refresh_disks();
  void refresh_networks();

  // The eight figures of the last refresh.
  SystemFigures sample() const;

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  std::optional<CpuTimes> read_cpu_times() const;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> read_net_counters() const;

  SystemRoots roots_;
  std::uint64_t memory_total_bytes_ = 0;
  std::uint64_t memory_used_bytes_ = 0;
  std::optional<CpuTimes> cpu_times_;
  float cpu_usage_ = 0;
  std::vector<std::filesystem::path> temperature_inputs_;
  float temperature_ = 0;
  std::vector<std::string> disk_mounts_;
  std::uint64_t disk_total_ = 0;
  std::uint64_t disk_available_ = 0;
  // Interface name -> (received, transmitted) counters at the previous refresh.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> net_counters_;
  std::uint64_t net_received_ = 0;
  std::uint64_t net_transmitted_ = 0;
};

// The process-wide sampler, created on first use with the host's roots.
// Thread-safety: any thread; one refresh at a time.
class SystemInfoSlot {
 public:
  // Refreshes every kind of figure and returns the new sample.
  SystemFigures refresh_and_sample();

 private:
  std::mutex mutex_;
  SystemInfoManger manger_{host_system_roots()};
};
SystemInfoSlot& SYSTEM_INFO_MANGER();

}  // namespace qd
