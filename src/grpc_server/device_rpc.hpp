#pragma once

#include <boost/asio/awaitable.hpp>

#include "driver.pb.h"
#include "qd_dev_manger/device_calls.hpp"

// The device message RPCs: the request's fields become the plain values of the device calls, and
// their outcome the response.
namespace qd {

namespace asio = boost::asio;

asio::awaitable<driver::ResSend> send_msg_by_dev_path(DeviceCalls devices, driver::SendMsg request,
                                                      bool raw);
asio::awaitable<driver::ResRead> read_msg_by_dev_path(DeviceCalls devices, driver::ReadMsg request,
                                                      bool raw);
asio::awaitable<void> set_light_type_by_dev_path(DeviceCalls devices, driver::SetLight request);

}  // namespace qd
