// Cost of screen mode: CPU of the sampler (our process and the X server) at its ~33 samples per
// second on a 1920x1080 Xvfb display, fetching only the sampled pixels against fetching the whole
// frame, alternating in one run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "qd_screen/scrap_screen.hpp"
#include "qd_screen/xcb_screen_capture.hpp"

namespace {

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double child_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Cost {
  double ours;
  double server;
  int samples;
};

Cost measure(bool whole_frame, pid_t server, double seconds) {
  qd::ScrapScreen sampler(std::make_unique<qd::XcbScreenCapture>(whole_frame));
  auto watcher = sampler.get_watcher();
  sampler.capture_start(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double ours0 = process_cpu_seconds(), server0 = child_cpu_seconds(server);
  int samples = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (watcher.has_changed()) {
      watcher.borrow_and_update();
      ++samples;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Cost cost{(process_cpu_seconds() - ours0) / seconds,
            (child_cpu_seconds(server) - server0) / seconds, samples};
  sampler.capture_stop();
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  const char* display = ":177";
  pid_t server = fork();
  if (server == 0) {
    execl("/usr/bin/Xvfb", "Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0",
          "1920x1080x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  setenv("DISPLAY", display, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%-22s %14s %14s %10s\n", "fetch", "ours CPU s/s", "Xvfb CPU s/s", "samples/s");
  double region_total = 0, whole_total = 0;
  for (int round = 0; round < 2; ++round) {
    Cost region = measure(false, server, seconds);
    Cost whole = measure(true, server, seconds);
    std::printf("%-22s %14.4f %14.4f %10.1f\n", "sampled pixels", region.ours, region.server,
                region.samples / seconds);
    std::printf("%-22s %14.4f %14.4f %10.1f\n", "whole frame", whole.ours, whole.server,
                whole.samples / seconds);
    region_total += region.ours + region.server;
    whole_total += whole.ours + whole.server;
  }
  std::printf("whole-frame / sampled-pixels CPU ratio: %.2f\n", whole_total / region_total);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
}
