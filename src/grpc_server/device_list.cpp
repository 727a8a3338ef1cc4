/*
 * Turns the manager's device views into gRPC device messages and runs two watcher tasks that push
 * updates to subscribers. The device-list watcher rebuilds the whole list on every manager event
 * and tags the message with the event's type, or with Init after lost events. The vendor watcher
 * forwards each vendor message's raw bytes and skips lost ones without resending. Each task ends
 * only when its broadcast channel closes.
 */
#include "grpc_server/device_list.hpp"

#include <fmt/format.h>

#include "qd_dev_manger/device_calls.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

namespace {

void fill_side(driver::DangleStatus& side, const std::optional<Status24>& status) {
  if (!status) {
    // An unpaired side is sent as the explicit empty case, not left unset.
    side.mutable_empty();
    return;
  }
  side.mutable_status()->set_battery(status->battery);
  side.mutable_status()->set_is_online(status->is_online);
}

driver::DevListType list_type(const QdMangerEvent& event) {
  struct Visitor {
    driver::DevListType operator()(const QdMangerEvent::Add&) const { return driver::Add; }
    driver::DevListType operator()(const QdMangerEvent::Remove&) const { return driver::Remove; }
    driver::DevListType operator()(const QdMangerEvent::Change&) const { return driver::Change; }
    driver::DevListType operator()(const QdMangerEvent::RefreshVendor&) const {
      // A vendor refresh reaches clients as Init, a full list like the one sent after lost events.
      return driver::Init;
    }
  };
  return std::visit(Visitor{}, event.kind);
}

}  // namespace

driver::QdDev to_grpc_dev(const DeviceView& view) {
  driver::QdDev dev;
  if (view.kind == DeviceView::Kind::kDualReceiver) {
    auto* out = dev.mutable_dangle_common_dev();
    out->set_path(view.path);
    out->set_vid(view.vid);
    out->set_pid(view.pid);
    // With no reading yet, keyboard and mouse are left unset; an identifier not yet fetched is
    // sent as 0.
    if (const auto& status = view.receiver) {
      fill_side(*out->mutable_keyboard(), status->keyboard_status);
      fill_side(*out->mutable_mouse(), status->mouse_status);
      out->set_keyboard_id(status->keyboard_id.value_or(0));
      out->set_mouse_id(status->mouse_id.value_or(0));
    }
    return dev;
  }
  auto* out = dev.mutable_dev();
  out->set_path(view.path);
  out->set_vid(view.vid);
  out->set_pid(view.pid);
  switch (view.kind) {
    case DeviceView::Kind::kKeyboard:
      out->set_dev_type(driver::MoxKeyboard);
      // The unsigned identifier becomes signed here, so a value of 2^31 or more arrives negative.
      out->set_id(static_cast<std::int32_t>(view.id));
      out->set_is24(view.is24);
      out->set_battery(view.battery);
      out->set_is_online(view.is_online);
      break;
    case DeviceView::Kind::kBoot:
      out->set_dev_type(driver::MoxBoot);
      break;
    // Every kind other than keyboard and boot is listed as a vendor device, with no identifier,
    // battery or online fields.
    default:
      out->set_dev_type(driver::MoxVender);
      break;
  }
  return dev;
}

asio::awaitable<std::vector<driver::QdDev>> get_grpc_dev(DeviceCalls devices) {
  std::vector<driver::QdDev> list;
  // The views are queried again on each call and keep the order the manager returns them in.
  for (const auto& view : co_await devices.list()) list.push_back(to_grpc_dev(view));
  co_return list;
}

void start_watch_dev_list(asio::any_io_executor executor, std::shared_ptr<QdDeviceManger> manger,
                          SharedSubscribers<driver::DeviceList> dev_list_senders) {
  spawn(
      executor,
      [](std::shared_ptr<QdDeviceManger> manger,
         SharedSubscribers<driver::DeviceList> senders) -> asio::awaitable<void> {
        DeviceCalls devices(manger);
        auto events = co_await manger->get_watcher();
        for (;;) {
          auto received = co_await events.recv();
          // A closed channel ends the task for good; no more list updates are sent.
          if (std::holds_alternative<BroadcastClosed>(received)) {
            log_line(LogLevel::kError,
                     "device-list watcher ended: the manager's event channel closed");
            co_return;
          }
          driver::DeviceList message;
          if (auto* event = std::get_if<QdMangerEvent>(&received)) {
            message.set_type(list_type(*event));
          } else {
            // Events were lost while this task fell behind (a burst of removals): the list is
            // whole in every message, so the current one, typed Init, brings clients up to date.
            log_line(LogLevel::kWarning,
                     fmt::format("device-list watcher fell {} events behind; resending the list",
                                 std::get<BroadcastLagged>(received).missed));
            message.set_type(driver::Init);
          }
          // Every message carries the full current list, whatever the event was, so a client only
          // needs the latest one.
          for (auto& dev : co_await get_grpc_dev(devices)) *message.add_dev_list() = std::move(dev);
          co_await send_msg_per(senders, std::move(message));
        }
      }(std::move(manger), std::move(dev_list_senders)),
      "device-list watcher");
}

void start_watch_vender(asio::any_io_executor executor, std::shared_ptr<QdDeviceManger> manger,
                        SharedSubscribers<driver::VenderMsg> vender_senders) {
  spawn(
      executor,
      [](std::shared_ptr<QdDeviceManger> manger,
         SharedSubscribers<driver::VenderMsg> senders) -> asio::awaitable<void> {
        auto events = co_await manger->get_vender_watcher();
        for (;;) {
          auto received = co_await events.recv();
          if (std::holds_alternative<BroadcastClosed>(received)) {
            log_line(LogLevel::kError, "vendor watcher ended: the vendor channel closed");
            co_return;
          }
          // Lost vendor messages cannot be rebuilt, so they are logged and skipped.
          if (auto* lagged = std::get_if<BroadcastLagged>(&received)) {
            log_line(LogLevel::kWarning,
                     fmt::format("vendor watcher fell behind: {} events lost", lagged->missed));
            continue;
          }
          const VenderMsg& event = std::get<VenderMsg>(received);
          driver::VenderMsg message;
          // The raw bytes are copied into the string field one for one; a message without raw
          // bytes is still sent with the field unset.
          if (event.raw) message.set_msg(std::string(event.raw->begin(), event.raw->end()));
          co_await send_msg_per(senders, std::move(message));
        }
      }(std::move(manger), std::move(vender_senders)),
      "vendor watcher");
}

}  // namespace qd
