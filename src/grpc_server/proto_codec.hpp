#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <variant>

#include "driver.pb.h"
#include "serving/rpc_status.hpp"

namespace qd {

// Decodes a request message. A failure is INTERNAL with the decoder's own text, for example for a
// string field that is not UTF-8.
serving::RpcStatus decode_request(std::string_view bytes, google::protobuf::Message& message);

// The log line of a read request: "Got a request: ReadMsg { " + ShortDebugString() + " }".
std::string read_request_line(const driver::ReadMsg& request);

}  // namespace qd
