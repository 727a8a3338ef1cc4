#include "grpc_server/grpc_server.hpp"

#include "ble_upgrade/ble_upgrade.hpp"
#include "grpc_server/device_list.hpp"
#include "grpc_server/device_rpc.hpp"
#include "grpc_server/progress_stream.hpp"
#include "grpc_server/proto_codec.hpp"
#include "grpc_server/watch_system_info.hpp"
#include "qd_dev_manger/device_calls.hpp"
#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "serving/grpc_wire.hpp"

namespace qd {

namespace {

using serving::Code;
using serving::RpcStatus;
using serving::StreamReply;
using serving::UnaryReply;

constexpr std::string_view kService = "/driver.DriverGrpc/";

// Room for every block's progress of a large image without holding back the transfer.
constexpr std::size_t kProgressCapacity = 100;
// The app shows this text as it is, on every platform; users' reports quote it.
constexpr std::string_view kUpgradeFailurePrefix =
    "if you use windows , please connect 'RI ZE RUD' to computer first  ";

// Decodes the request, then hands it to the method.
template <class Req, class Method>
serving::UnaryHandler unary(std::shared_ptr<GrpcServer> server, Method method) {
  return [server, method](std::string bytes,
                          std::shared_ptr<serving::CallContext>) -> asio::awaitable<UnaryReply> {
    Req request;
    RpcStatus status = decode_request(bytes, request);
    // The decoded request holds what the method needs; the raw body would be a second copy
    // for as long as the call runs.
    std::string().swap(bytes);
    if (!status.ok()) co_return UnaryReply{status, {}};
    co_return co_await ((*server).*method)(std::move(request));
  };
}

template <class Req, class Method>
serving::StreamHandler stream(std::shared_ptr<GrpcServer> server, Method method) {
  return [server, method](std::string bytes,
                          std::shared_ptr<serving::CallContext>) -> asio::awaitable<StreamReply> {
    Req request;
    RpcStatus status = decode_request(bytes, request);
    // The decoded request holds what the method needs; the raw body would be a second copy
    // for as long as the call runs.
    std::string().swap(bytes);
    if (!status.ok()) co_return StreamReply{status, {}};
    co_return co_await ((*server).*method)(std::move(request));
  };
}

template <class M>
UnaryReply reply(const M& message) {
  return UnaryReply{RpcStatus::Ok(), message.SerializeAsString()};
}

// Opens a watch stream: its sending end joins `list`, its receiving end is the response. A first
// item, when given, is queued before the stream joins the list.
template <class M>
asio::awaitable<StreamReply> subscribe(const SharedSubscribers<M>& list,
                                       std::optional<M> first = std::nullopt) {
  auto [sender, receiver] = make_channel<StreamItemOf<M>>(kSubscriberCapacity);
  if (first) co_await sender.send(StreamItemOf<M>(std::move(*first)));
  if (!co_await list->join(std::move(sender))) {
    co_return StreamReply{RpcStatus::Error(Code::kUnavailable, "the service is stopping"), {}};
  }
  co_return StreamReply{RpcStatus::Ok(), std::make_unique<ChannelStream<M>>(std::move(receiver))};
}

}  // namespace

std::shared_ptr<GrpcServer> GrpcServer::create(Runtime& runtime,
                                               std::shared_ptr<QdDeviceManger> manger,
                                               BleCentralFactory ble_central) {
  std::shared_ptr<GrpcServer> server(
      new GrpcServer(runtime.executor(), manger, std::move(ble_central)));
  start_watch_system_info(runtime, server->system_info_senders);
  start_watch_dev_list(runtime.executor(), manger, server->dev_list_senders);
  start_watch_vender(runtime.executor(), manger, server->vender_senders);
  return server;
}

asio::awaitable<void> GrpcServer::end_streams() {
  co_await dev_list_senders->close();
  co_await vender_senders->close();
  co_await system_info_senders->close();
}

void GrpcServer::add_routes(serving::Router& router) {
  auto self = shared_from_this();
  auto path = [](std::string_view method) { return std::string(kService) + std::string(method); };
  router.add_stream(path("watchDevList"), stream<driver::Empty>(self, &GrpcServer::watchDevList));
  router.add_stream(path("watchVender"), stream<driver::Empty>(self, &GrpcServer::watchVender));
  router.add_stream(path("watchSystemInfo"),
                    stream<driver::Empty>(self, &GrpcServer::watchSystemInfo));
  router.add_unary(path("sendMsg"), unary<driver::SendMsg>(self, &GrpcServer::sendMsg));
  router.add_unary(path("readMsg"), unary<driver::ReadMsg>(self, &GrpcServer::readMsg));
  router.add_unary(path("sendRawFeature"),
                   unary<driver::SendMsg>(self, &GrpcServer::sendRawFeature));
  router.add_unary(path("readRawFeature"),
                   unary<driver::ReadMsg>(self, &GrpcServer::readRawFeature));
  router.add_unary(path("setLightType"), unary<driver::SetLight>(self, &GrpcServer::setLightType));
  // Only the upgrade carries a firmware image; every other message is a path and a report.
  router.add_stream(path("upgradeOTAGATT"),
                    stream<driver::OtaUpgrade>(self, &GrpcServer::upgradeOTAGATT),
                    serving::kMaxRequestMessage);
}

asio::awaitable<StreamReply> GrpcServer::watchSystemInfo(driver::Empty) {
  co_return co_await subscribe(system_info_senders);
}

asio::awaitable<StreamReply> GrpcServer::watchDevList(driver::Empty) {
  driver::DeviceList init;
  init.set_type(driver::Init);
  for (auto& dev : co_await get_grpc_dev(devices_)) *init.add_dev_list() = std::move(dev);
  co_return co_await subscribe(dev_list_senders, std::optional(std::move(init)));
}

asio::awaitable<StreamReply> GrpcServer::watchVender(driver::Empty) {
  co_return co_await subscribe(vender_senders);
}

asio::awaitable<UnaryReply> GrpcServer::sendMsg(driver::SendMsg request) {
  co_return reply(co_await send_msg_by_dev_path(devices_, std::move(request), false));
}

asio::awaitable<UnaryReply> GrpcServer::sendRawFeature(driver::SendMsg request) {
  co_return reply(co_await send_msg_by_dev_path(devices_, std::move(request), true));
}

asio::awaitable<UnaryReply> GrpcServer::readMsg(driver::ReadMsg request) {
  // Built only when written: a busy app reads many times a second.
  if (log_enabled(LogLevel::kDebug)) log_line(LogLevel::kDebug, read_request_line(request));
  co_return reply(co_await read_msg_by_dev_path(devices_, std::move(request), false));
}

asio::awaitable<UnaryReply> GrpcServer::readRawFeature(driver::ReadMsg request) {
  if (log_enabled(LogLevel::kDebug)) log_line(LogLevel::kDebug, read_request_line(request));
  co_return reply(co_await read_msg_by_dev_path(devices_, std::move(request), true));
}

asio::awaitable<UnaryReply> GrpcServer::setLightType(driver::SetLight request) {
  co_await set_light_type_by_dev_path(devices_, std::move(request));
  co_return reply(driver::Empty{});
}

asio::awaitable<StreamReply> GrpcServer::upgradeOTAGATT(driver::OtaUpgrade request) {
  auto [progress, stream] = make_channel<ble_upgrade::Progress>(kProgressCapacity);
  Bytes file(request.file_buf().begin(), request.file_buf().end());
  std::string().swap(*request.mutable_file_buf());  // one copy of the file is enough
  // Refused before anything is sent: a second upgrade, or a retry while a cancelled one still
  // winds down, must not switch its keyboard into update mode.
  std::optional<ble_upgrade::UpgradeSlot> slot = ble_upgrade::UpgradeSlot::take();
  // A file without an image is refused by the upgrade below; the keyboard stays as it is.
  if (slot && ble_upgrade::check_image(file)) {
    Status switched = co_await devices_.enter_update_mode(std::move(*request.mutable_dev_path()));
    if (!switched) {
      co_return StreamReply{
          serving::RpcStatus::Error(
              Code::kUnavailable,
              "cannot switch the keyboard into update mode: " + switched.error().message),
          {}};
    }
  }
  spawn(
      executor_,
      [](std::optional<ble_upgrade::UpgradeSlot> slot, BleCentralFactory central, Bytes file,
         ble_upgrade::ProgressSender progress) -> asio::awaitable<void> {
        Status result = Error{std::string(ble_upgrade::kAlreadyStarted)};
        if (slot) {
          result = co_await ble_upgrade::upgrade(std::move(*slot), std::move(central),
                                                 std::move(file), progress);
        }
        if (result) co_return;
        co_await progress.send(ble_upgrade::Progress{
            -1.0F, std::string(kUpgradeFailurePrefix) + debug_quoted(result.error().message)});
      }(std::move(slot), ble_central_, std::move(file), std::move(progress)),
      "firmware upgrade");
  co_return StreamReply{serving::RpcStatus::Ok(),
                        std::make_unique<ProgressStream>(std::move(stream))};
}

}  // namespace qd
