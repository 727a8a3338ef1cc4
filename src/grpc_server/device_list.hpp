#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "driver.pb.h"
#include "grpc_server/subscribers.hpp"
#include "qd_dev_manger/device_calls.hpp"

// The device list as the app sees it, and the two watcher tasks that push manager events and
// vendor events to the open watch streams.
namespace qd {

class QdDeviceManger;

// One QdDev of the schema for a registered device.
driver::QdDev to_grpc_dev(const DeviceView& view);

// The registry in registry order.
asio::awaitable<std::vector<driver::QdDev>> get_grpc_dev(DeviceCalls devices);

// Each spawns a task that delivers every manager event (as a full list) or vendor event to the
// subscribers of its list; it ends when its channel closes or it falls behind.
void start_watch_dev_list(asio::any_io_executor executor, std::shared_ptr<QdDeviceManger> manger,
                          SharedSubscribers<driver::DeviceList> dev_list_senders);
void start_watch_vender(asio::any_io_executor executor, std::shared_ptr<QdDeviceManger> manger,
                        SharedSubscribers<driver::VenderMsg> vender_senders);

}  // namespace qd
