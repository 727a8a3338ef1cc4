#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <variant>

#include "serving/status.hpp"

namespace qd {

// Decodes a request message. A failure is INTERNAL with the decoder's own text, for example for a
// string field that is not UTF-8.
serving::Status decode_request(std::string_view bytes, google::protobuf::Message& message);

}  // namespace qd
