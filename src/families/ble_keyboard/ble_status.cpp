// The status poll of a Bluetooth LE keyboard: online state, battery and link value, announced
// when they change.
#include <fmt/format.h>

#include "families/ble_keyboard/ble_hid.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "qd_dev_manger/status_poll.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

using namespace status_poll;

namespace {

constexpr std::uint64_t kBlePollMs = 5123;

// All three fields are compared, so a change in any one of them is announced.
bool same_reading(const BleStatus& a, const BleStatus& b) {
  return a.is_online == b.is_online && a.battery == b.battery && a.link_value == b.link_value;
}

}  // namespace

void QdDeviceManger::check_ble_status(std::shared_ptr<BleHid> ble_hid,
                                      std::shared_ptr<QdDevInstance> instance) {
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger, std::shared_ptr<BleHid> ble_hid,
         std::shared_ptr<QdDevInstance> instance) -> asio::awaitable<void> {
        // Starts offline with zero battery and link value. The first reading therefore runs the
        // identifier and lighting step below only if it differs from that.
        BleStatus previous;
        QdDevice& session = ble_hid->get_dev();
        while (co_await manger->busy_wait(session)) {
          auto reading = co_await ble_hid->check_ble_status();
          // A failure after the session was retired ends the poll quietly. Any other failure logs
          // a warning and removes the device.
          if (!reading && session.retired()) co_return;
          if (!reading) {
            log_line(LogLevel::kWarning, "!!!!!!!!!!!!!!!!!!!!!!!!! eeeeeeeeeee " +
                                             reading.error().message + " (" +
                                             session.dev_info().path + ")");
            co_await manger->clean_dev(ble_hid->get_dev().dev_info());
            co_return;
          }
          if (!same_reading(reading.value(), previous)) {
            // This runs whenever the previous reading was offline, whatever the new reading says,
            // including the first change seen.
            if (!previous.is_online) {
              if (id_missing(ble_hid->get_dev())) {
                auto id = co_await ble_hid->get_id();
                if (!id) {
                  log_line(LogLevel::kWarning, "------ ble id === " + debug_string(id.error()) +
                                                   " (" + session.dev_info().path + ")");
                  // When the identifier cannot be read, the poll stops without removing the
                  // device.
                  co_return;
                }
                log_line(LogLevel::kDebug, fmt::format("------ ble id === {} ({})", id.value(),
                                                       session.dev_info().path));
              }
              if (ble_hid->light_type() == LightType::other()) {
                // The mode found here is passed to check_light_type but is not stored in ble_hid,
                // so a later offline-to-changed reading reads it again.
                LightType light = co_await handle_light(*ble_hid);
                co_await manger->check_light_type(instance, light);
              }
            }
            // `previous` moves only on a change, so an unchanged reading announces nothing.
            previous = reading.value();
            manger->send_change(session.dev_info());
          }
          // A false result from the scope's sleep means the session's scope has ended, and the
          // poll stops.
          if (!co_await session.scope().sleep(kBlePollMs)) co_return;
        }
      }(shared_from_this(), std::move(ble_hid), std::move(instance)),
      "ble status");
}

}  // namespace qd
