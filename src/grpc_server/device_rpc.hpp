#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "driver.pb.h"
#include "qd_dev_api/qd_dev_instance.hpp"
#include "runtime/result.hpp"

// The device message RPCs: a request names a device by the path of its information record; the
// registry instance found for it gets the request through the operation its role provides.
namespace qd {

namespace asio = boost::asio;

class QdDeviceManger;

// The registered instance with this path, never a vendor interface: "cant find path " when no
// instance has it, "cant find path 2 " when only a vendor interface has it.
asio::awaitable<Result<std::shared_ptr<QdDevInstance>>> get_dev_from_path(QdDeviceManger& manger,
                                                                          std::string path);

asio::awaitable<driver::ResSend> send_msg_by_dev_path(QdDeviceManger& manger,
                                                      driver::SendMsg request, bool raw);
asio::awaitable<driver::ResRead> read_msg_by_dev_path(QdDeviceManger& manger,
                                                      driver::ReadMsg request, bool raw);
asio::awaitable<void> set_light_type_by_dev_path(QdDeviceManger& manger, driver::SetLight request);

// How long a client's message keeps the lighting loops and status pollers off its device.
inline constexpr std::uint64_t kBusyWindowMs = 2000;

}  // namespace qd
