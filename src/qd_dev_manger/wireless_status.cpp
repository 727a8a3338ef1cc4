// Wireless status monitoring of the device manager: one polling task per radio-linked device,
// announcing what the user sees change (online state, battery, identifiers).
#include <fmt/format.h>

#include "qd_dev_api/ble_hid.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

namespace {

constexpr std::uint64_t k24PollMs = 4997;
constexpr std::uint64_t kDanglePollMs = 2000;
constexpr std::uint64_t kBlePollMs = 5123;
constexpr std::uint64_t kBusyRecheckMs = 2000;

bool id_missing(const QdDevice& session) {
  auto id = session.dev_id();
  return !id || *id == 0;
}

template <class T, class F>
std::string result_text(const Result<std::optional<T>>& result, F text) {
  if (!result) return debug_string(result.error());
  return result.value() ? "Ok(Some(" + text(*result.value()) + "))" : "Ok(None)";
}

std::string light_text(const std::optional<LightType>& side) {
  return side ? "Some(" + debug_string(*side) + ")" : "None";
}

bool same_reading(const BleStatus& a, const BleStatus& b) {
  return a.is_online == b.is_online && a.battery == b.battery && a.link_value == b.link_value;
}

}  // namespace

void QdDeviceManger::send_change(const QdDeviceInfo& info) {
  std::lock_guard lock(manger_lock_);
  // Nobody listening: the next device list is rebuilt whole anyway.
  if (event_sender_) event_sender_->send(QdMangerEvent{QdMangerEvent::Change{info}});
}

asio::awaitable<bool> QdDeviceManger::busy_wait(QdDevice& session) {
  while (check_is_msg_sending_or_reading(*session.reading_or_sending())) {
    if (!co_await session.scope().sleep(kBusyRecheckMs)) co_return false;
  }
  co_return !session.retired();
}

void QdDeviceManger::handle_24_status(std::shared_ptr<QdKeyboradApi> keyboard) {
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger,
         std::shared_ptr<QdKeyboradApi> keyboard) -> asio::awaitable<void> {
        std::uint32_t last_battery = 0;
        bool last_online = false;
        QdDevice& session = keyboard->get_dev();
        // The task ends with its session: a device removed and registered again gets a new one.
        while (co_await session.scope().sleep(k24PollMs)) {
          auto polled = co_await keyboard->get_24_status();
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

asio::awaitable<void> QdDeviceManger::check_dangle_common_light_type(
    std::shared_ptr<QdDangleCommon> receiver, std::shared_ptr<QdDevInstance> instance) {
  auto status = receiver->get_status();
  if (!status) co_return;
  DangleLightTypes types;
  if (status->keyboard_status) {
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
          const std::optional<DangleCommonStatus>& current = polled.value();
          if (current) {
            auto [keyboard, mouse] = receiver->get_light_type();
            if ((!keyboard && current->keyboard_status) || (!mouse && current->mouse_status)) {
              co_await manger->check_dangle_common_light_type(receiver, instance);
            }
          }
          if (status_differs(current, previous)) {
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

void QdDeviceManger::check_ble_status(std::shared_ptr<BleHid> ble_hid,
                                      std::shared_ptr<QdDevInstance> instance) {
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger, std::shared_ptr<BleHid> ble_hid,
         std::shared_ptr<QdDevInstance> instance) -> asio::awaitable<void> {
        BleStatus previous;
        QdDevice& session = ble_hid->get_dev();
        while (co_await manger->busy_wait(session)) {
          auto reading = co_await ble_hid->check_ble_status();
          if (!reading && session.retired()) co_return;
          if (!reading) {
            log_line(LogLevel::kWarning, "!!!!!!!!!!!!!!!!!!!!!!!!! eeeeeeeeeee " +
                                             reading.error().message + " (" +
                                             session.dev_info().path + ")");
            co_await manger->clean_dev(ble_hid->get_dev().dev_info());
            co_return;
          }
          if (!same_reading(reading.value(), previous)) {
            if (!previous.is_online) {
              if (id_missing(ble_hid->get_dev())) {
                auto id = co_await ble_hid->get_id();
                if (!id) {
                  log_line(LogLevel::kWarning, "------ ble id === " + debug_string(id.error()) +
                                                   " (" + session.dev_info().path + ")");
                  co_return;
                }
                log_line(LogLevel::kDebug, fmt::format("------ ble id === {} ({})", id.value(),
                                                       session.dev_info().path));
              }
              if (ble_hid->light_type() == LightType::other()) {
                LightType light = co_await handle_light(*ble_hid);
                co_await manger->check_light_type(instance, light);
              }
            }
            previous = reading.value();
            manger->send_change(session.dev_info());
          }
          if (!co_await session.scope().sleep(kBlePollMs)) co_return;
        }
      }(shared_from_this(), std::move(ble_hid), std::move(instance)),
      "ble status");
}

}  // namespace qd
