/*
 * Turns the device message requests into calls on DeviceCalls and their outcomes into responses.
 * Each request's fields are mapped to plain values by the helpers below: the checksum selector,
 * the receiver side, the light type and the framing. The `raw` flag picks the framing, so one
 * function serves both the framed and the raw-feature methods. A failed send or read puts the
 * error text in the response's err field.
 */
#include "grpc_server/device_rpc.hpp"

#include "qd_dev_manger/device_calls.hpp"

namespace qd {

namespace {

std::uint8_t checksum_selector(std::int32_t check_sum_type) {
  // Only 1 and 2 pass through; any other number, for example 5, becomes 0.
  return check_sum_type == 1 || check_sum_type == 2 ? static_cast<std::uint8_t>(check_sum_type) : 0;
}

// The schema numbers the devices behind a dual receiver 1 (keyboard) and 2 (mouse).
std::optional<ReceiverSide> receiver_side(std::int32_t dangle_dev_type) {
  // Any other number gives no side. The send falls back to the keyboard, while the light request
  // passes the empty side on.
  switch (dangle_dev_type) {
    case 1:
      return ReceiverSide::kKeyboard;
    case 2:
      return ReceiverSide::kMouse;
    default:
      return std::nullopt;
  }
}

LightType requested_light(const driver::SetLight& request) {
  // Type 1 carries the screen id and 2 is "other". Any other number, 0 included, selects music2.
  switch (request.light_type()) {
    case 1:
      return LightType::screen(request.screen_id());
    case 2:
      return LightType::other();
    default:
      return LightType::music2();
  }
}

Framing framing(bool raw) {
  return raw ? Framing::kRaw : Framing::kFramed;
}

}  // namespace

asio::awaitable<driver::ResSend> send_msg_by_dev_path(DeviceCalls devices, driver::SendMsg request,
                                                      bool raw) {
  Status sent = co_await devices.send(
      std::move(*request.mutable_device_path()), std::move(*request.mutable_msg()),
      checksum_selector(request.check_sum_type()), framing(raw),
      receiver_side(request.dangle_dev_type()).value_or(ReceiverSide::kKeyboard));
  driver::ResSend response;
  // A response without err means the send succeeded.
  if (!sent) response.set_err(sent.error().message);
  co_return response;
}

asio::awaitable<driver::ResRead> read_msg_by_dev_path(DeviceCalls devices, driver::ReadMsg request,
                                                      bool raw) {
  Result<Bytes> read =
      co_await devices.read(std::move(*request.mutable_device_path()), framing(raw));
  driver::ResRead response;
  if (read) {
    // The bytes are copied into the string field. On failure msg stays empty and only err is set.
    response.set_msg(std::string(read.value().begin(), read.value().end()));
  } else {
    response.set_err(read.error().message);
  }
  co_return response;
}

asio::awaitable<void> set_light_type_by_dev_path(DeviceCalls devices, driver::SetLight request) {
  // The receiver side is passed on as it is, possibly empty.
  co_await devices.set_light(std::move(*request.mutable_device_path()), requested_light(request),
                             receiver_side(request.dangle_dev_type()));
}

}  // namespace qd
