#include "grpc_server/proto_codec.hpp"

#include <google/protobuf/stubs/logging.h>

#include <algorithm>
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

serving::RpcStatus decode_request(std::string_view bytes, google::protobuf::Message& message) {
  static std::once_flag installed;
  std::call_once(installed, [] { google::protobuf::SetLogHandler(&capture_protobuf_log); });
  std::string errors;
  decode_errors = &errors;
  bool parsed = message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  decode_errors = nullptr;
  if (parsed) return serving::RpcStatus::Ok();
  std::string text = "failed to decode " + message.GetTypeName();
  text += errors.empty() ? ": invalid protobuf wire data" : ": " + errors;
  return serving::RpcStatus::Error(serving::Code::kInternal, std::move(text));
}

std::string read_request_line(const driver::ReadMsg& request) {
  // Every read is logged, and the reflection-driven text printer was a visible share of each
  // call. A path the printer would write unchanged (printable ASCII without quotes or
  // backslashes) is written here; anything else, unknown fields included, goes to the printer.
  constexpr std::string_view kHead = "Got a request: ReadMsg { ";
  constexpr std::string_view kTail = " }";
  const std::string& path = request.device_path();
  bool plain = request.GetReflection()->GetUnknownFields(request).empty() &&
               std::all_of(path.begin(), path.end(), [](char c) {
                 return c >= 0x20 && c <= 0x7E && c != '"' && c != '\'' && c != '\\';
               });
  // A request of any size gets a line of bounded length: its first bytes, then how long it was.
  constexpr std::size_t kLoggedBytes = 256;
  if (request.ByteSizeLong() > kLoggedBytes) {
    std::string line(kHead);
    if (!path.empty()) {
      std::string shown = path.substr(0, kLoggedBytes);
      for (char& c : shown) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') c = '?';
      }
      line += "device_path: \"" + shown + "\"...";
    }
    line += " (" + std::to_string(request.ByteSizeLong()) + " bytes, cut)";
    return line + std::string(kTail);
  }
  if (!plain) return std::string(kHead) + request.ShortDebugString() + std::string(kTail);
  std::string line;
  line.reserve(kHead.size() + path.size() + 16 + kTail.size());
  line += kHead;
  if (!path.empty()) {
    line += "device_path: \"";
    line += path;
    line += '"';
  }
  line += kTail;
  return line;
}

}  // namespace qd
