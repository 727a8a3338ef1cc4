#include "grpc_server/watch_system_info.hpp"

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
    for (;;) {
      std::this_thread::sleep_for(kSamplePeriod);
      driver::SystemInfo sample = SYSTEM_INFO_MANGER().refresh_and_sample();
      spawn(runtime.executor(), send_msg_per(list, std::move(sample)), "system info delivery");
    }
  });
}

}  // namespace qd
