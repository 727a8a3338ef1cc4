#include "grpc_server/proto_codec.hpp"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

namespace qd {

namespace {

// The protobuf runtime reports why a parse failed (invalid UTF-8 in a string field) only through
// its log. While this thread decodes, that text is caught here instead of going to stderr.
thread_local std::string* decode_errors = nullptr;

void capture_protobuf_log(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message) {
  if (decode_errors != nullptr) {
    if (!decode_errors->empty()) decode_errors->append("; ");
    auto end = message.find_last_not_of(" \n");
    decode_errors->append(message, 0, end == std::string::npos ? 0 : end + 1);
    return;
  }
  if (level >= google::protobuf::LOGLEVEL_WARNING) {
    std::fprintf(stderr, "[protobuf %s:%d] %s\n", filename, line, message.c_str());
  }
}

}  // namespace

serving::Status decode_request(std::string_view bytes, google::protobuf::Message& message) {
  static std::once_flag installed;
  std::call_once(installed, [] { google::protobuf::SetLogHandler(&capture_protobuf_log); });
  std::string errors;
  decode_errors = &errors;
  bool parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  decode_errors = nullptr;
  if (parsed) return serving::Status::Ok();
  std::string text = "failed to decode " + message.GetTypeName();
  text += errors.empty() ? ": invalid protobuf wire data" : ": " + errors;
  return serving::Status::Error(serving::Code::kInternal, std::move(text));
}

}  // namespace qd
