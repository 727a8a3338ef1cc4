// The status poll of the newer receiver: both links' state, battery and identifiers, and the
// lighting mode of the devices behind it, announced when they change.
#include <fmt/format.h>

#include "families/dual_receiver/dangle_common.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "qd_dev_manger/status_poll.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

using namespace status_poll;

namespace {

// Period between status queries, also the wait after a poll that failed.
constexpr std::uint64_t kDanglePollMs = 2000;

std::string light_text(const std::optional<LightType>& side) {
  return side ? "Some(" + debug_string(*side) + ")" : "None";
}

}  // namespace

// Reads the lighting mode of each paired side, replacing both stored modes. A side whose reply
// fails stays empty, so the poll loop asks again on a later pass. With no cached status it returns
// at once and changes nothing.
asio::awaitable<void> QdDeviceManger::check_dangle_common_light_type(
    std::shared_ptr<QdDangleCommon> receiver, std::shared_ptr<QdDevInstance> instance) {
  auto status = receiver->get_status();
  if (!status) co_return;
  DangleLightTypes types;
  if (status->keyboard_status) {
    // Target 0 is the keyboard and 1 the mouse, the same numbering as dangle_dev_type.
    auto reply = co_await receiver->get_light(0);
    if (reply) types.first = receiver->check_light_type(reply.value());
  }
  if (status->mouse_status) {
    auto reply = co_await receiver->get_light(1);
    if (reply) types.second = receiver->check_light_type(reply.value());
  }
  receiver->set_light_type(types);
  log_line("light type !!!! =====> (" + light_text(types.first) + ", " + light_text(types.second) +
           ") (" + receiver->get_dev().dev_info().path + ")");
  co_await check_light_type(std::move(instance), LightType::other());
}

void QdDeviceManger::handle_dangle_common_24_status(std::shared_ptr<QdDangleCommon> receiver,
                                                    std::shared_ptr<QdDevInstance> instance) {
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger, std::shared_ptr<QdDangleCommon> receiver,
         std::shared_ptr<QdDevInstance> instance) -> asio::awaitable<void> {
        auto text = [](const DangleCommonStatus& s) { return debug_string(s); };
        // Empty at start, so the first reading that is not empty always counts as a change.
        std::optional<DangleCommonStatus> previous;
        QdDevice& session = receiver->get_dev();
        while (co_await manger->busy_wait(session)) {
          auto polled = co_await receiver->get_dangle_common_status();
          log_line(LogLevel::kDebug, "RES ++++==== " + result_text(polled, text) + " (" +
                                         session.dev_info().path + ")");
          if (!polled) {
            // A transfer failure has removed the device and retired the session; anything else
            // (a burst of all-zero replies) is worth another look at the next period.
            if (!co_await session.scope().sleep(kDanglePollMs)) co_return;
            continue;
          }
          // Can be empty while the link is paused before any reading has been cached.
          const std::optional<DangleCommonStatus>& current = polled.value();
          if (current) {
            auto [keyboard, mouse] = receiver->get_light_type();
            // Modes are read again only when a paired side has none yet; once both are known,
            // polls do no lighting I/O.
            if ((!keyboard && current->keyboard_status) || (!mouse && current->mouse_status)) {
              co_await manger->check_dangle_common_light_type(receiver, instance);
            }
          }
          if (status_differs(current, previous)) {
            // Stored before the announcement, so the same reading is announced only once.
            previous = current;
            std::string shown = current ? "Some(" + text(*current) + ")" : "None";
            log_line(LogLevel::kDebug,
                     "dangle status ====>>>>" + shown + " (" + session.dev_info().path + ")");
            log_line(
                LogLevel::kDebug,
                "+===========================================================================>>>>> "
                "change !!! " +
                    shown);
            manger->send_change(session.dev_info());
          }
          if (!co_await session.scope().sleep(kDanglePollMs)) co_return;
        }
      }(shared_from_this(), std::move(receiver), std::move(instance)),
      "receiver status");
}

}  // namespace qd
