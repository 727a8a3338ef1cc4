// Cost of screen mode: CPU of the sampler (our process and the X server) at its ~33 samples per
// second on a 1920x1080 Xvfb display, our fetch (the rectangles holding the sampled pixels, and
// only after drawing over them) against fetching the whole frame each period, alternating in one
// run. On a still screen ours fetches nothing; on a changing one (a painter process redraws a
// square over the middle of the screen every 15 ms) it fetches each period. The painter's own
// drawing is in the X server's figure for both fetches alike.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "qd_screen/scrap_screen.hpp"
#include "backends/xcb_screen_capture.hpp"

namespace {

namespace asio = boost::asio;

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
  double ours = 0;
  double server = 0;
  double samples = 0;  // per second
  double total() const { return ours + server; }
  Cost& operator+=(const Cost& other) {
    ours += other.ours;
    server += other.server;
    samples += other.samples;
    return *this;
  }
};

// The sampler publishing to a coroutine on an io_context thread, as the service's screen loop
// takes it; without `whole_frame`, the same time with nothing running.
Cost measure(std::optional<bool> whole_frame, pid_t server, double seconds) {
  std::unique_ptr<qd::ScrapScreen> sampler;
  std::atomic<int> samples{0};
  asio::io_context io;
  std::thread consumer;
  if (whole_frame) {
    sampler =
        std::make_unique<qd::ScrapScreen>(std::make_unique<qd::XcbScreenCapture>(*whole_frame));
    asio::co_spawn(
        io,
        [&samples, watcher = sampler->get_watcher()]() mutable -> asio::awaitable<void> {
          while (co_await watcher.changed()) {
            watcher.borrow_and_update();
            ++samples;
          }
        },
        asio::detached);
    consumer = std::thread([&io] { io.run(); });
    sampler->capture_start(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int samples0 = samples;
  const double ours0 = process_cpu_seconds(), server0 = child_cpu_seconds(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Cost cost{(process_cpu_seconds() - ours0) / seconds,
            (child_cpu_seconds(server) - server0) / seconds, (samples - samples0) / seconds};
  sampler.reset();  // closes the watch, which ends the coroutine and the consumer's run()
  if (consumer.joinable()) consumer.join();
  return cost;
}

// A process that keeps redrawing a 400x400 square in the middle of the screen, alternating two
// colours, as a video or an animation would.
pid_t start_painter() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) _exit(1);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  xcb_gcontext_t gc = xcb_generate_id(conn);
  std::uint32_t colour = 0;
  xcb_create_gc(conn, gc, screen->root, XCB_GC_FOREGROUND, &colour);
  xcb_rectangle_t square{760, 340, 400, 400};
  for (unsigned frame = 0;; ++frame) {
    colour = frame % 2 ? 0x204060 : 0x806040;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(conn, screen->root, gc, 1, &square);
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

void print(const char* name, const Cost& cost, int rounds) {
  std::printf("%-34s %12.4f %12.4f %10.1f\n", name, cost.ours / rounds, cost.server / rounds,
              cost.samples / rounds);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
  constexpr int kRounds = 2;
  const char* display = ":177";
  pid_t server = fork();
  if (server == 0) {
    execl("/usr/bin/Xvfb", "Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0",
          "1920x1080x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  setenv("DISPLAY", display, 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // [changing][none, ours, whole frame]
  Cost costs[2][3];
  for (int round = 0; round < kRounds; ++round) {
    for (bool changing : {false, true}) {
      pid_t painter = changing ? start_painter() : -1;
      if (changing) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      costs[changing][0] += measure(std::nullopt, server, seconds);
      costs[changing][1] += measure(false, server, seconds);
      costs[changing][2] += measure(true, server, seconds);
      if (changing) stop(painter);
    }
  }
  std::printf("1920x1080, %d rounds of %.0f s each, CPU in seconds per second\n", kRounds, seconds);
  std::printf("%-34s %12s %12s %10s\n", "screen / fetch", "ours CPU", "Xvfb CPU", "samples/s");
  const char* fetches[] = {"no sampler", "ours", "whole frame"};
  for (bool changing : {false, true}) {
    for (int fetch = 0; fetch < 3; ++fetch) {
      print((std::string(changing ? "changing / " : "still / ") + fetches[fetch]).c_str(),
            costs[changing][fetch], kRounds);
    }
  }
  // The sampling's own cost: CPU (ours and Xvfb) beyond the no-sampler run, per sample, so that
  // the two fetches compare at the same rate even when the slower one fell behind.
  for (bool changing : {false, true}) {
    const Cost& idle = costs[changing][0];
    auto per_sample = [&](const Cost& cost) {
      return (cost.total() - idle.total()) / cost.samples;
    };
    std::printf("%s screen: ours / whole-frame sampling CPU per sample = %.2f (target <= 0.50)\n",
                changing ? "changing" : "still",
                per_sample(costs[changing][1]) / per_sample(costs[changing][2]));
  }
  for (bool changing : {false, true}) {
    std::printf("%s screen: our process's CPU at %.1f samples/s = %.2f%% of one core\n",
                changing ? "changing" : "still", costs[changing][1].samples / kRounds,
                100 * costs[changing][1].ours / kRounds);
  }
  stop(server);
}
