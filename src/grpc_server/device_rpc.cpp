#include "grpc_server/device_rpc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace qd {

namespace {

std::uint8_t checksum_selector(std::int32_t check_sum_type) {
  return check_sum_type == 1 || check_sum_type == 2 ? static_cast<std::uint8_t>(check_sum_type) : 0;
}

std::uint8_t receiver_target(std::int32_t dangle_dev_type) {
  return dangle_dev_type == 2 ? 1 : 0;
}

LightType requested_light(const driver::SetLight& request) {
  switch (request.light_type()) {
    case 1:
      return LightType::screen(request.screen_id());
    case 2:
      return LightType::other();
    default:
      return LightType::music2();
  }
}

// Only a frame's worth of a message reaches the device (the rest is cut when it is framed), so
// only that much is copied out of the request and kept for the busy window; the request's own
// copy is freed at once rather than held for the whole call.
Bytes take_frame_bytes(std::string& text) {
  Bytes bytes(text.begin(),
              text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), kFrameSize)));
  std::string().swap(text);
  return bytes;
}

// Keeps the lighting loops and pollers away from the device for the whole window from the start
// of the send, however long the send takes.
void open_busy_window(std::shared_ptr<QdDevInstance> instance, QdDevice& session,
                      const Bytes& msg) {
  std::uint64_t timestamp = now_millis();
  set_is_reading_or_sending(*session.reading_or_sending(), msg, timestamp);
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

asio::awaitable<Result<std::shared_ptr<QdDevInstance>>> get_dev_from_path(QdDeviceManger& manger,
                                                                          std::string path) {
  auto registry = co_await manger.get_dev_list();
  bool any = false;
  for (const auto& instance : registry->snapshot()) {
    if (instance->dev_info().path != path) continue;
    any = true;
    if (!std::holds_alternative<QdDevInstance::MoxVender>(instance->role)) co_return instance;
  }
  co_return Error{any ? "cant find path 2 " : "cant find path "};
}

asio::awaitable<driver::ResSend> send_msg_by_dev_path(QdDeviceManger& manger,
                                                      driver::SendMsg request, bool raw) {
  driver::ResSend response;
  auto found = co_await get_dev_from_path(manger, std::move(*request.mutable_device_path()));
  if (!found) {
    response.set_err(found.error().message);
    co_return response;
  }
  std::shared_ptr<QdDevInstance> instance = found.value();
  Bytes msg = take_frame_bytes(*request.mutable_msg());
  std::uint8_t selector = checksum_selector(request.check_sum_type());
  Status sent;
  if (auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&instance->role)) {
    if (raw) {
      sent = co_await keyboard->api->pure_send_feature(std::move(msg), selector);
    } else {
      open_busy_window(instance, keyboard->api->get_dev(), msg);
      sent = co_await keyboard->api->send_msg(std::move(msg), selector);
    }
  } else if (auto* boot = std::get_if<QdDevInstance::MoxBoot>(&instance->role)) {
    sent = co_await boot->api->pure_send_feature(std::move(msg), selector);
  } else if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role)) {
    if (raw) {
      sent = co_await receiver->api->pure_send_feature(std::move(msg), selector);
    } else {
      open_busy_window(instance, receiver->api->get_dev(), msg);
      sent = co_await receiver->api->send_dangle_common_msg(
          std::move(msg), receiver_target(request.dangle_dev_type()), selector);
    }
  }
  if (!sent) response.set_err(sent.error().message);
  co_return response;
}

asio::awaitable<driver::ResRead> read_msg_by_dev_path(QdDeviceManger& manger,
                                                      driver::ReadMsg request, bool raw) {
  driver::ResRead response;
  auto found = co_await get_dev_from_path(manger, std::move(*request.mutable_device_path()));
  if (!found) {
    response.set_err(found.error().message);
    co_return response;
  }
  std::shared_ptr<QdDevInstance> instance = found.value();
  Result<Bytes> read = Error{"no readable role"};
  if (auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&instance->role)) {
    read = raw ? co_await keyboard->api->pure_get_feature() : co_await keyboard->api->read_msg();
  } else if (auto* boot = std::get_if<QdDevInstance::MoxBoot>(&instance->role)) {
    read = co_await boot->api->pure_get_feature();
  } else if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role)) {
    read = raw ? co_await receiver->api->pure_get_feature()
               : co_await receiver->api->read_dangle_common_msg();
  }
  if (read) {
    response.set_msg(std::string(read.value().begin(), read.value().end()));
  } else {
    response.set_err(read.error().message);
  }
  co_return response;
}

asio::awaitable<void> set_light_type_by_dev_path(QdDeviceManger& manger, driver::SetLight request) {
  auto found = co_await get_dev_from_path(manger, std::move(*request.mutable_device_path()));
  if (!found) {
    log_line(LogLevel::kWarning, "EEEE " + debug_quoted(found.error().message));
    co_return;
  }
  std::shared_ptr<QdDevInstance> instance = found.value();
  LightType light = requested_light(request);
  std::int32_t slot = request.dangle_dev_type();
  if (slot != 1 && slot != 2) {
    co_await manger.check_light_type(instance, light);
    co_return;
  }
  auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role);
  if (receiver == nullptr) {
    log_line(LogLevel::kWarning, "shoud nerver happen !!!!  grpc set light");
    co_return;
  }
  DangleLightTypes pair = receiver->api->get_light_type();
  (slot == 1 ? pair.first : pair.second) = light;
  receiver->api->set_light_type(pair);
  co_await manger.check_light_type(instance, light);
}

}  // namespace qd
