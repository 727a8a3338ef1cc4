// qdctl send and read: messages through the normal and raw feature paths.
#include <fmt/format.h>

#include <cstdio>

#include "command_error.hpp"
#include "commands.hpp"
#include "hex.hpp"
#include "json.hpp"
#include "service_text.hpp"

namespace qdctl {

namespace {

// The device frame; the service cuts longer messages, which would hide a typing error.
constexpr std::size_t kMaxMessage = 66;

std::string message_bytes(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += part + " ";
  std::optional<std::string> bytes = parse_hex(joined);
  if (!bytes || bytes->empty()) {
    throw CommandError(kUsageError,
                       fmt::format("not a message in hex: \"{}\" (write bytes as pairs of hex "
                                   "digits, e.g. 0b010203 or \"0b 01 02 03\")",
                                   joined.substr(0, joined.size() - 1)));
  }
  if (bytes->size() > kMaxMessage) {
    throw CommandError(kUsageError, fmt::format("the message has {} bytes; a device takes at "
                                                "most {}",
                                                bytes->size(), kMaxMessage));
  }
  return *bytes;
}

}  // namespace

int run_send(DriverClient& client, const SendOptions& options) {
  driver::SendMsg request;
  request.set_device_path(options.path);
  request.set_msg(message_bytes(options.hex));
  request.set_check_sum_type(options.checksum);
  // The schema addresses the mouse behind a receiver with 2 and its keyboard with anything else.
  request.set_dangle_dev_type(options.target == Target::kMouse ? 2 : 1);
  auto& stub = client.stub();
  DriverClient::Call call(client.interrupt(), kAnswerDeadline);
  driver::ResSend reply;
  auto method =
      options.raw ? &driver::DriverGrpc::Stub::sendRawFeature : &driver::DriverGrpc::Stub::sendMsg;
  client.check(options.raw ? "sendRawFeature" : "sendMsg",
               (stub.*method)(&call.context(), request, &reply));
  if (!reply.err().empty()) {
    throw CommandError(kDeviceError, device_error_message(options.path, reply.err()));
  }
  return kOk;
}

int run_read(DriverClient& client, const std::string& path, bool raw, bool json) {
  driver::ReadMsg request;
  request.set_device_path(path);
  auto& stub = client.stub();
  DriverClient::Call call(client.interrupt(), kAnswerDeadline);
  driver::ResRead reply;
  auto method =
      raw ? &driver::DriverGrpc::Stub::readRawFeature : &driver::DriverGrpc::Stub::readMsg;
  client.check(raw ? "readRawFeature" : "readMsg",
               (stub.*method)(&call.context(), request, &reply));
  if (!reply.err().empty()) {
    // A script reads the service's own text from the JSON; a person reads what it means.
    if (json)
      std::printf("%s\n",
                  json_text(boost::json::object{{"path", path}, {"error", reply.err()}}).c_str());
    throw CommandError(kDeviceError, device_error_message(path, reply.err()));
  }
  std::string text =
      json ? json_text(boost::json::object{{"path", path}, {"msg", format_hex(reply.msg(), false)}})
           : format_hex(reply.msg());
  std::printf("%s\n", text.c_str());
  return kOk;
}

}  // namespace qdctl
