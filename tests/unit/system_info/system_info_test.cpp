/*
 * Tests SystemInfoManger against a fake /proc and /sys tree written under a temporary directory,
 * with disk space supplied by a callback instead of the real filesystem. The manager is built from
 * the files as they stand, so CPU and network figures come from the difference between that
 * reading and the next refresh. The tests rewrite files, call the refresh methods, and compare
 * sample() with figures worked out from the changed counters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "grpc_server/watch_system_info.hpp"
#include "system_info/system_info_manger.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// A /proc and /sys tree the test rewrites between refreshes.
class SystemFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs from sharing a tree.
    root_ = fs::temp_directory_path() /
            ("qd-sysinfo-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write("proc/meminfo",
          "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:   4000000 kB\n");
    write("proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    write("proc/net/dev",
          "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n"
          "    lo:    1000 1 0 0 0 0 0 0     1000 1 0 0 0 0 0 0\n"
          "  eth0:    5000 1 0 0 0 0 0 0     7000 1 0 0 0 0 0 0\n");
    // In mounts, \040 stands for a space, so the second sda1 entry is mounted at "/bind dir".
    write("proc/self/mounts",
          "proc /proc proc rw 0 0\n"
          "/dev/sda1 / ext4 rw 0 0\n"
          "/dev/sda1 /bind\\040dir ext4 rw 0 0\n"
          "/dev/nvme0n1p2 /home ext4 rw 0 0\n"
          "/dev/loop3 /snap/core squashfs ro 0 0\n"
          "tmpfs /tmp tmpfs rw 0 0\n");
    fs::create_directories(root_ / "sys/class/hwmon");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }

  SystemRoots roots() {
    SystemRoots r;
    r.proc = root_ / "proc";
    r.sys = root_ / "sys";
    // Logs every mount asked about and answers from disks_, or nullopt for a mount with no entry.
    r.disk_space = [this](const std::string& mount) -> std::optional<SystemRoots::DiskSpace> {
      queried_.push_back(mount);
      auto it = disks_.find(mount);
      if (it == disks_.end()) return std::nullopt;
      return it->second;
    };
    return r;
  }

  static void refresh_all(SystemInfoManger& m) {
    m.refresh_memory();
    m.refresh_cpu();
    m.refresh_temperatures();
    m.refresh_disks();
    m.refresh_networks();
  }

  fs::path root_;
  // "/bind dir" has an entry so that a duplicate query would succeed and then show up in queried_.
  std::map<std::string, SystemRoots::DiskSpace> disks_{
      {"/", {1000, 400}}, {"/home", {5000, 2500}}, {"/bind dir", {1000, 400}}};
  std::vector<std::string> queried_;
};

TEST_F(SystemFixture, FiguresFollowTheirDefinitions) {
  SystemInfoManger manger(roots());
  // Busy time (user + system) rises from 200 to 400, and the total with idle and iowait rises from
  // 1000 to 1500. The result is 200 / 500 = 40%.
  write("proc/stat", "cpu  250 0 150 1000 100 0 0 0 0 0\n");  // +200 busy of +500 total
  write("proc/net/dev",
        "h\nh\n    lo:    1500 1 0 0 0 0 0 0     1200 1 0 0 0 0 0 0\n"
        "  eth0:    9000 1 0 0 0 0 0 0     7000 1 0 0 0 0 0 0\n");
  write("sys/class/hwmon/hwmon10/temp1_input", "99000\n");
  write("sys/class/hwmon/hwmon2/temp3_input", "41000\n");
  write("sys/class/hwmon/hwmon2/temp12_input", "55000\n");
  queried_.clear();
  refresh_all(manger);
  auto info = manger.sample();

  // MemTotal × 1024 / 1000; used is total minus MemAvailable, so MemFree plays no part.
  EXPECT_EQ(info.memory_total, 16000000ULL * 1024 / 1000);
  EXPECT_EQ(info.memory_used, 12000000ULL * 1024 / 1000);
  EXPECT_FLOAT_EQ(info.cpu_usage, 40.0F);
  // lo 1000→1500 and eth0 5000→9000 give 500 + 4000. On the transmit side only lo moves, by 200.
  EXPECT_EQ(info.net_received, 500U + 4000U);
  EXPECT_EQ(info.net_transmitted, 200U);
  // hwmon2 before hwmon10, temp3 before temp12.
  EXPECT_FLOAT_EQ(info.temperature, 41.0F);
  // One device counts once however often it is mounted; loop devices and tmpfs are no disks.
  EXPECT_EQ(queried_, (std::vector<std::string>{"/", "/home"}));
  // Only "/" (1000, 400) and "/home" (5000, 2500) are summed, giving 6000 total and 2900
  // available.
  EXPECT_EQ(info.disk_total, 6000U);
  EXPECT_EQ(info.disk_available, 2900U);
}

TEST_F(SystemFixture, QuietHostWithoutSensorsGivesZeros) {
  SystemInfoManger manger(roots());
  refresh_all(manger);
  // With no file changed between the two refreshes, every counter difference is zero.
  refresh_all(manger);
  auto info = manger.sample();
  EXPECT_EQ(info.net_received, 0U);
  EXPECT_EQ(info.net_transmitted, 0U);
  EXPECT_EQ(info.temperature, 0.0F);
  EXPECT_EQ(info.cpu_usage, 0.0F);
  // A default temperature is not written on the wire.
  driver::SystemInfo only_temperature;
  only_temperature.set_temperature(to_wire(info).temperature());
  EXPECT_EQ(only_temperature.ByteSizeLong(), 0U);
}

TEST_F(SystemFixture, ThermalZonesServeWhenNoHwmonInputAndResetCountersCountNothing) {
  SystemInfoManger manger(roots());
  write("sys/class/thermal/thermal_zone1/temp", "30000\n");
  write("sys/class/thermal/thermal_zone0/temp", "47500\n");
  write("proc/net/dev",
        "h\nh\n  eth0:    10 1 0 0 0 0 0 0     9000 1 0 0 0 0 0 0\n"
        "  wlan0:    70 1 0 0 0 0 0 0     70 1 0 0 0 0 0 0\n");
  refresh_all(manger);
  auto info = manger.sample();
  // With no hwmon input, thermal_zone0 (47.5 °C) comes before thermal_zone1, whatever order the
  // files were written in.
  EXPECT_FLOAT_EQ(info.temperature, 47.5F);
  EXPECT_EQ(info.net_received, 0U);        // eth0 went down from 5000: reset, lo and wlan0 unknown
  EXPECT_EQ(info.net_transmitted, 2000U);  // eth0 7000 -> 9000
}

TEST_F(SystemFixture, MissingFilesGiveZerosNotErrors) {
  fs::remove_all(root_ / "proc");
  // /proc is gone before construction, so the starting reading also finds nothing.
  SystemInfoManger manger(roots());
  refresh_all(manger);
  auto info = manger.sample();
  EXPECT_EQ(info.memory_total, 0U);
  EXPECT_EQ(info.disk_total, 0U);
  EXPECT_EQ(info.cpu_usage, 0.0F);
}

}  // namespace
}  // namespace qd
