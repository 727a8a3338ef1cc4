#include "driver_client.hpp"

#include <fmt/format.h>

#include "command_error.hpp"

namespace qdctl {

namespace {

// How long the service may take to accept the connection; it answers at once when it runs.
constexpr std::chrono::seconds kConnectDeadline{5};

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    default:
      return "status";
  }
}

}  // namespace

DriverClient::Call::Call(Interrupt& interrupt, std::optional<std::chrono::seconds> deadline)
    : interrupt_(interrupt) {
  if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
  interrupt_.arm([this] { context_.TryCancel(); });
}

DriverClient::Call::~Call() {
  interrupt_.disarm();
}

DriverClient::DriverClient(std::string address, Interrupt& interrupt)
    : address_(std::move(address)), interrupt_(interrupt) {
  grpc::ChannelArguments arguments;
  // The service is on this machine: an http_proxy set for the browser must not be asked for it.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  channel_ = grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), arguments);
  stub_ = driver::DriverGrpc::NewStub(channel_);
}

void DriverClient::connect() {
  const auto deadline = std::chrono::system_clock::now() + kConnectDeadline;
  for (grpc_connectivity_state state = channel_->GetState(true); state != GRPC_CHANNEL_READY;
       state = channel_->GetState(true)) {
    // A refused connection shows as a transient failure at once; waiting for the retry back-off
    // would only delay the message.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
        !channel_->WaitForStateChange(state, deadline)) {
      throw CommandError(kNotRunning, not_running_message());
    }
  }
  connected_ = true;
}

void DriverClient::fail(std::string_view method, const grpc::Status& status) const {
  if (interrupt_.interrupted()) throw CommandError(kInterrupted, "interrupted");
  // The service's own UNAVAILABLE answers come over a working connection; a lost one means the
  // service has gone.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE &&
      channel_->GetState(false) != GRPC_CHANNEL_READY) {
    throw CommandError(kNotRunning, not_running_message());
  }
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    throw CommandError(kDeviceError, fmt::format("{}: no answer from the service within {} s",
                                                 method, kAnswerDeadline.count()));
  }
  throw CommandError(kDeviceError, fmt::format("{}: {}: {}", method, code_name(status.error_code()),
                                               status.error_message()));
}

driver::DeviceList DriverClient::device_list() {
  auto& connected = stub();
  Call call(interrupt_, kAnswerDeadline);
  auto reader = connected.watchDevList(&call.context(), driver::Empty());
  driver::DeviceList list;
  if (!reader->Read(&list)) fail("watchDevList", reader->Finish());
  // The subscription was only for its first item.
  call.context().TryCancel();
  static_cast<void>(reader->Finish());
  return list;
}

driver::SystemInfo DriverClient::system_info() {
  auto& connected = stub();
  Call call(interrupt_, kAnswerDeadline);
  auto reader = connected.watchSystemInfo(&call.context(), driver::Empty());
  driver::SystemInfo sample;
  if (!reader->Read(&sample)) fail("watchSystemInfo", reader->Finish());
  call.context().TryCancel();
  static_cast<void>(reader->Finish());
  return sample;
}

std::string DriverClient::not_running_message() const {
  return fmt::format(
      "the qd-driver service is not running: nothing answers at {}.\n"
      "Start it with `qd-driver` (or `systemctl --user start qd-driver` where it is installed "
      "as a user service); --address reaches a service elsewhere.",
      address_);
}

}  // namespace qdctl
