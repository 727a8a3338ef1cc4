/*
 * Carries out the RPC layer's device requests. Each call first resolves a path with find over a
 * snapshot of the manager's registry, then picks the operation by the instance's role. Keyboards
 * and dual receivers take framed or raw reports, while boot devices take raw ones only. A framed
 * send marks the session's exchange registry before it starts, and a spawned timer task clears the
 * mark after kBusyWindowMs. Lighting changes go back to the manager, and list turns each
 * registered instance into a DeviceView.
 */
#include "qd_dev_manger/device_calls.hpp"

#include <algorithm>

#include "families/ble_keyboard/ble_hid.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace qd {

namespace {

std::uint8_t receiver_target(ReceiverSide side) {
  // Only the keyboard (0) and mouse (1) targets are produced here; the both-sides value 2 is never
  // sent.
  return side == ReceiverSide::kMouse ? 1 : 0;
}

// Only a frame's worth of a message reaches the device (the rest is cut when it is framed), so
// only that much is copied out of the caller's text, which is freed at once rather than held for
// the whole call.
Bytes take_frame_bytes(std::string& text) {
  // A text of kFrameSize + 10 bytes yields kFrameSize bytes, and a shorter text is copied whole.
  Bytes bytes(text.begin(),
              text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), kFrameSize)));
  // Swapping with an empty string releases the buffer, where clear() would keep its capacity.
  std::string().swap(text);
  return bytes;
}

// Keeps the lighting loops and pollers away from the device for the whole window from the start
// of the send, however long the send takes.
void open_busy_window(std::shared_ptr<QdDevInstance> instance, QdDevice& session,
                      const Bytes& msg) {
  std::uint64_t timestamp = now_millis();
  // The timer task hands this same message and timestamp to unset_is_reading_or_sending, which
  // pairs the unmark with this mark.
  set_is_reading_or_sending(*session.reading_or_sending(), msg, timestamp);
  // The coroutine owns the instance and the exchange list through shared pointers, plus its own
  // copy of the message. All of them stay valid for the whole window, even after the caller
  // returns.
  spawn(
      session.executor(),
      [](std::shared_ptr<QdDevInstance> instance, std::shared_ptr<ExchangeRegistry> list, Bytes msg,
         std::uint64_t timestamp) -> asio::awaitable<void> {
        co_await sleep(kBusyWindowMs);
        unset_is_reading_or_sending(*list, msg, timestamp);
      }(std::move(instance), session.reading_or_sending(), msg, timestamp),
      "busy window");
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<QdDevInstance>>> DeviceCalls::find(std::string path) {
  auto registry = co_await manger_->get_dev_list();
  bool any = false;
  // An instance whose path matches but is a vendor interface is skipped and the search goes on.
  // The first other match is returned.
  for (const auto& instance : registry->snapshot()) {
    if (instance->dev_info().path != path) continue;
    any = true;
    if (!std::holds_alternative<QdDevInstance::MoxVender>(instance->role)) co_return instance;
  }
  // any tells a path held only by a vendor interface apart from a path nobody holds.
  co_return Error{any ? "cant find path 2 " : "cant find path "};
}

asio::awaitable<Status> DeviceCalls::send(std::string path, std::string message,
                                          std::uint8_t checksum, Framing framing,
                                          ReceiverSide side) {
  auto found = co_await find(std::move(path));
  if (!found) co_return found.error();
  std::shared_ptr<QdDevInstance> instance = found.value();
  Bytes report = take_frame_bytes(message);
  const bool raw = framing == Framing::kRaw;
  if (auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&instance->role)) {
    if (raw) co_return co_await keyboard->api->pure_send_feature(std::move(report), checksum);
    // The window opens before the send, and report is copied into it here, before the move on the
    // next line empties it.
    open_busy_window(instance, keyboard->api->get_dev(), report);
    co_return co_await keyboard->api->send_msg(std::move(report), checksum);
  }
  if (auto* boot = std::get_if<QdDevInstance::MoxBoot>(&instance->role)) {
    // A boot device ignores framing: its reports always go out raw, with no busy window.
    co_return co_await boot->api->pure_send_feature(std::move(report), checksum);
  }
  if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role)) {
    if (raw) co_return co_await receiver->api->pure_send_feature(std::move(report), checksum);
    open_busy_window(instance, receiver->api->get_dev(), report);
    co_return co_await receiver->api->send_dangle_common_msg(std::move(report),
                                                             receiver_target(side), checksum);
  }
  co_return Status{};  // find() never returns a vendor interface
}

asio::awaitable<Result<Bytes>> DeviceCalls::read(std::string path, Framing framing) {
  auto found = co_await find(std::move(path));
  if (!found) co_return found.error();
  std::shared_ptr<QdDevInstance> instance = found.value();
  const bool raw = framing == Framing::kRaw;
  if (auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&instance->role)) {
    // Reads open no busy window. A raw read returns the feature report as it is, and a framed read
    // goes through the keyboard's message path.
    co_return raw ? co_await keyboard->api->pure_get_feature() : co_await keyboard->api->read_msg();
  }
  if (auto* boot = std::get_if<QdDevInstance::MoxBoot>(&instance->role)) {
    co_return co_await boot->api->pure_get_feature();
  }
  if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role)) {
    co_return raw ? co_await receiver->api->pure_get_feature()
                  : co_await receiver->api->read_dangle_common_msg();
  }
  co_return Error{"no readable role"};
}

asio::awaitable<void> DeviceCalls::set_light(std::string path, LightType light,
                                             std::optional<ReceiverSide> side) {
  auto found = co_await find(std::move(path));
  if (!found) {
    log_line(LogLevel::kWarning, "EEEE " + debug_quoted(found.error().message));
    co_return;
  }
  std::shared_ptr<QdDevInstance> instance = found.value();
  // Without a side, the manager applies the mode to the instance as it is, whatever its role.
  if (!side) {
    co_await manger_->check_light_type(instance, light);
    co_return;
  }
  auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role);
  if (receiver == nullptr) {
    log_line(LogLevel::kWarning, "shoud nerver happen !!!!  grpc set light");
    co_return;
  }
  // Only the chosen side of the stored pair is replaced. The other side keeps its mode before the
  // manager applies the lighting again.
  DangleLightTypes pair = receiver->api->get_light_type();
  (*side == ReceiverSide::kKeyboard ? pair.first : pair.second) = light;
  receiver->api->set_light_type(pair);
  co_await manger_->check_light_type(instance, light);
}

asio::awaitable<Status> DeviceCalls::enter_update_mode(std::string path) {
  auto found = co_await find(std::move(path));
  // A missing path or a device that is not a keyboard gives success without any I/O.
  if (!found) co_return Status{};
  auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&found.value()->role);
  if (keyboard == nullptr) co_return Status{};
  // The command goes out raw with checksum layout 2, so no busy window is opened.
  co_return co_await keyboard->api->pure_send_feature(kUpdateModeCommand, 2);
}

DeviceView view_of(const QdDevInstance& instance) {
  const QdDeviceInfo& info = instance.dev_info();
  DeviceView view;
  view.path = info.path;
  view.vid = info.vid;
  view.pid = info.pid;
  if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance.role)) {
    view.kind = DeviceView::Kind::kDualReceiver;
    view.receiver = receiver->api->get_status();
  } else if (auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&instance.role)) {
    const KeyboardLinkState link = keyboard->api->link_state();
    view.kind = DeviceView::Kind::kKeyboard;
    // The id comes from the session's cache, and is 0 while no id is held.
    view.id = keyboard->api->get_dev().dev_id().value_or(0);
    view.is24 = link.is24;
    view.battery = link.battery;
    view.is_online = link.is_online;
  } else {
    // Only the boot and vendor roles reach here, so anything that is not boot is a vendor
    // interface.
    view.kind = std::holds_alternative<QdDevInstance::MoxBoot>(instance.role)
                    ? DeviceView::Kind::kBoot
                    : DeviceView::Kind::kVendor;
  }
  return view;
}

asio::awaitable<std::vector<DeviceView>> DeviceCalls::list() {
  auto registry = co_await manger_->get_dev_list();
  // Unlike find, list includes vendor interfaces: one view for each registered instance, in
  // registry order.
  co_return registry->modify([](const InstanceList::Items& items) {
    std::vector<DeviceView> views;
    views.reserve(items.size());
    for (const auto& instance : items) views.push_back(view_of(*instance));
    return views;
  });
}

}  // namespace qd
