#include "grpc_server/grpc_server.hpp"

#include "grpc_server/proto_codec.hpp"
#include "runtime/runtime.hpp"
#include "system_info/watch_system_info.hpp"

namespace qd {

namespace {

using serving::Code;
using serving::Status;
using serving::StreamReply;
using serving::UnaryReply;

constexpr std::string_view kService = "/driver.DriverGrpc/";

// Methods whose device side is not built yet say so instead of pretending to work.
Status not_built(std::string_view method) {
  return Status::Error(Code::kUnimplemented, std::string(method) + " is not implemented yet");
}

// Decodes the request, then hands it to the method.
template <class Req, class Method>
serving::UnaryHandler unary(std::shared_ptr<GrpcServer> server, Method method) {
  return [server, method](std::string bytes,
                          std::shared_ptr<serving::CallContext>) -> asio::awaitable<UnaryReply> {
    Req request;
    if (Status status = decode_request(bytes, request); !status.ok())
      co_return UnaryReply{status, {}};
    co_return co_await ((*server).*method)(std::move(request));
  };
}

template <class Req, class Method>
serving::StreamHandler stream(std::shared_ptr<GrpcServer> server, Method method) {
  return [server, method](std::string bytes,
                          std::shared_ptr<serving::CallContext>) -> asio::awaitable<StreamReply> {
    Req request;
    if (Status status = decode_request(bytes, request); !status.ok())
      co_return StreamReply{status, {}};
    co_return co_await ((*server).*method)(std::move(request));
  };
}

// Opens a watch stream: its sending end joins `list`, its receiving end is the response.
template <class M>
asio::awaitable<StreamReply> subscribe(const SharedSubscribers<M>& list) {
  auto [sender, receiver] = make_channel<StreamItemOf<M>>(kSubscriberCapacity);
  {
    auto guard = co_await list->mutex.lock();
    list->senders.push_back(std::move(sender));
  }
  co_return StreamReply{Status::Ok(), std::make_unique<ChannelStream<M>>(std::move(receiver))};
}

}  // namespace

std::shared_ptr<GrpcServer> GrpcServer::create(Runtime& runtime) {
  std::shared_ptr<GrpcServer> server(new GrpcServer());
  start_watch_system_info(runtime, server->system_info_senders);
  return server;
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
  router.add_stream(path("upgradeOTAGATT"),
                    stream<driver::OtaUpgrade>(self, &GrpcServer::upgradeOTAGATT));
}

asio::awaitable<StreamReply> GrpcServer::watchSystemInfo(driver::Empty) {
  co_return co_await subscribe(system_info_senders);
}

asio::awaitable<StreamReply> GrpcServer::watchDevList(driver::Empty) {
  co_return StreamReply{not_built("watchDevList"), {}};
}

asio::awaitable<StreamReply> GrpcServer::watchVender(driver::Empty) {
  co_return StreamReply{not_built("watchVender"), {}};
}

asio::awaitable<UnaryReply> GrpcServer::sendMsg(driver::SendMsg) {
  co_return UnaryReply{not_built("sendMsg"), {}};
}

asio::awaitable<UnaryReply> GrpcServer::readMsg(driver::ReadMsg) {
  co_return UnaryReply{not_built("readMsg"), {}};
}

asio::awaitable<UnaryReply> GrpcServer::sendRawFeature(driver::SendMsg) {
  co_return UnaryReply{not_built("sendRawFeature"), {}};
}

asio::awaitable<UnaryReply> GrpcServer::readRawFeature(driver::ReadMsg) {
  co_return UnaryReply{not_built("readRawFeature"), {}};
}

asio::awaitable<UnaryReply> GrpcServer::setLightType(driver::SetLight) {
  co_return UnaryReply{not_built("setLightType"), {}};
}

asio::awaitable<StreamReply> GrpcServer::upgradeOTAGATT(driver::OtaUpgrade) {
  co_return StreamReply{not_built("upgradeOTAGATT"), {}};
}

}  // namespace qd
