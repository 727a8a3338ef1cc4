// The status poll of a keyboard behind the older receiver: online state and battery over the
// relay, announced when they change.
#include <fmt/format.h>

#include "families/relay_receiver/relayed_keyboard.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "qd_dev_manger/status_poll.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

using namespace status_poll;

namespace {

constexpr std::uint64_t k24PollMs = 4997;

}  // namespace

void QdDeviceManger::handle_24_status(std::shared_ptr<RelayedKeyboard> keyboard) {
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger,
         std::shared_ptr<RelayedKeyboard> keyboard) -> asio::awaitable<void> {
        std::uint32_t last_battery = 0;
        bool last_online = false;
        QdDevice& session = keyboard->get_dev();
        // The task ends with its session: a device removed and registered again gets a new one.
        while (co_await session.scope().sleep(k24PollMs)) {
          auto polled = co_await keyboard->link().get_24_status();
          log_line(LogLevel::kDebug,
                   "___________RRREEESSSS 300 ====>>>> " +
                       result_text(polled, [](const Status24& s) { return debug_string(s); }) +
                       " (" + session.dev_info().path + ")");
          if (!polled) co_return;
          if (!polled.value()) continue;
          const Status24 status = *polled.value();
          bool id_read = false;
          if (status.is_online && id_missing(keyboard->get_dev())) {
            if (!co_await keyboard->get_id()) co_return;
            id_read = true;
          }
          if (status.battery != last_battery || status.is_online != last_online || id_read) {
            log_line(LogLevel::kDebug, "CCCCCCCCCHHHHHHHHHHAAAAAAAAAANNNNNNNNNNGEEEEEEEEEEEEEE (" +
                                           session.dev_info().path + ")");
            last_battery = status.battery;
            last_online = status.is_online;
            manger->send_change(keyboard->get_dev().dev_info());
          }
        }
      }(shared_from_this(), std::move(keyboard)),
      "2.4 GHz status");
}

}  // namespace qd
