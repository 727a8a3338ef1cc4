#include "grpc_server/watch_system_info.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "runtime/runtime.hpp"
#include "system_info/system_info_manger.hpp"

namespace qd {

namespace {

constexpr auto kSamplePeriod = std::chrono::seconds(2);

}  // namespace

driver::SystemInfo to_wire(const SystemFigures& figures) {
  driver::SystemInfo info;
  info.set_disk_total(figures.disk_total);
  info.set_disk_available(figures.disk_available);
  info.set_net_transmitted(figures.net_transmitted);
  info.set_net_received(figures.net_received);
  info.set_temperature(figures.temperature);
  info.set_memory_total(figures.memory_total);
  info.set_memory_used(figures.memory_used);
  info.set_cpu_usage(figures.cpu_usage);
  return info;
}

void start_watch_system_info(Runtime& runtime, SharedSubscribers<driver::SystemInfo> list) {
  asio::post(runtime.blocking_pool(), [&runtime, list = std::move(list)] {
    pthread_setname_np(pthread_self(), "qd-sysinfo");  // this pool thread is the loop's for good
    for (;;) {
      // Nobody watches: the loop sleeps until a stream opens, then takes a fresh starting point,
      // so that the first rates it sends cover one period, not the whole time it slept.
      if (!list->has_subscriber()) {
        list->wait_for_subscriber();
        SYSTEM_INFO_MANGER().refresh_and_sample();
      }
      std::this_thread::sleep_for(kSamplePeriod);
      driver::SystemInfo sample = to_wire(SYSTEM_INFO_MANGER().refresh_and_sample());
      spawn(runtime.executor(), send_msg_per(list, std::move(sample)), "system info delivery");
    }
  });
}

}  // namespace qd
