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
      driver::SystemInfo sample = SYSTEM_INFO_MANGER().refresh_and_sample();
      spawn(runtime.executor(), send_msg_per(list, std::move(sample)), "system info delivery");
    }
  });
}

}  // namespace qd
