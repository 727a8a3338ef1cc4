#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "seams/ble_central.hpp"
#include "driver.pb.h"
#include "grpc_server/subscribers.hpp"
#include "qd_dev_manger/device_calls.hpp"
#include "serving/router.hpp"

namespace qd {

class Runtime;
class QdDeviceManger;

// The service object behind driver.DriverGrpc, shared by every connection and call.
// Thread-safety: the subscriber lists are guarded by their own async mutexes; the rest is
// immutable after create().
class GrpcServer : public std::enable_shared_from_this<GrpcServer> {
 public:
  // Creates the three empty subscriber lists and starts the watcher activities: the system
  // figures loop and the two watchers of `manger`, which brings the device manager up. Upgrades
  // reach the keyboard through a central of `ble_central`.
  static std::shared_ptr<GrpcServer> create(Runtime& runtime,
                                            std::shared_ptr<QdDeviceManger> manger,
                                            BleCentralFactory ble_central);

  // Routes the nine methods of driver.DriverGrpc to this object.
  void add_routes(serving::Router& router);

  // The service is stopping: ends every watch stream (clients see it end with OK) and refuses
  // new ones with UNAVAILABLE.
  asio::awaitable<void> end_streams();

  asio::awaitable<serving::StreamReply> watchDevList(driver::Empty request);
  asio::awaitable<serving::StreamReply> watchVender(driver::Empty request);
  asio::awaitable<serving::StreamReply> watchSystemInfo(driver::Empty request);
  asio::awaitable<serving::UnaryReply> sendMsg(driver::SendMsg request);
  asio::awaitable<serving::UnaryReply> readMsg(driver::ReadMsg request);
  asio::awaitable<serving::UnaryReply> sendRawFeature(driver::SendMsg request);
  asio::awaitable<serving::UnaryReply> readRawFeature(driver::ReadMsg request);
  asio::awaitable<serving::UnaryReply> setLightType(driver::SetLight request);
  asio::awaitable<serving::StreamReply> upgradeOTAGATT(driver::OtaUpgrade request);

  const SharedSubscribers<driver::DeviceList> dev_list_senders =
      std::make_shared<SubscriberList<driver::DeviceList>>(Delivery::kNewestState);
  const SharedSubscribers<driver::VenderMsg> vender_senders =
      std::make_shared<SubscriberList<driver::VenderMsg>>(Delivery::kEveryEvent);
  const SharedSubscribers<driver::SystemInfo> system_info_senders =
      std::make_shared<SubscriberList<driver::SystemInfo>>(Delivery::kNewestState);

 private:
  GrpcServer(asio::any_io_executor executor, std::shared_ptr<QdDeviceManger> manger,
             BleCentralFactory ble_central)
      : executor_(std::move(executor)),
        manger_(std::move(manger)),
        devices_(manger_),
        ble_central_(std::move(ble_central)) {}
  const asio::any_io_executor executor_;  // where upgrades run
  const std::shared_ptr<QdDeviceManger> manger_;
  DeviceCalls devices_;  // what the handlers ask of the devices
  const BleCentralFactory ble_central_;
};

}  // namespace qd
