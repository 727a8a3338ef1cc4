// `qdctl origins`: the user's decisions about web sites, through the service's qd_admin.Origins.
#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <cstdio>

#include "command_error.hpp"
#include "commands.hpp"
#include "json.hpp"
#include "origins.grpc.pb.h"

namespace qdctl {

namespace {

// JSON mode writes one object per origin, each on its own line, and returns before the footer, so
// --json output holds only the entries. The table pads the origin column to the longest origin.
void print(const qd_admin::OriginList& list, bool json) {
  if (json) {
    for (const auto& entry : list.origins()) {
      boost::json::object object{{"origin", entry.origin()},
                                 {"decision", entry.decision()},
                                 {"decided", entry.decided()}};
      std::printf("%s\n", json_text(object).c_str());
    }
    return;
  }
  if (list.origins().empty()) {
    std::printf("no web site has been allowed or refused yet\n");
  } else {
    // Six is the length of the "ORIGIN" header, so the header fits even when every origin is
    // shorter, or when there are none.
    std::size_t width = 6;
    for (const auto& entry : list.origins()) width = std::max(width, entry.origin().size());
    std::printf("%s\n", fmt::format("{:<{}}  {:<8}  {}", "ORIGIN", width, "DECISION", "DECIDED (UTC)").c_str());
    for (const auto& entry : list.origins()) {
      std::printf("%s\n",
                  fmt::format("{:<{}}  {:<8}  {}", entry.origin(), width, entry.decision(),
                              entry.decided())
                      .c_str());
    }
  }
  // The footer follows both the empty-list message and the table.
  std::printf("web_pages = \"%s\"; decisions kept in %s\n", list.web_pages().c_str(),
              list.file().c_str());
}

}  // namespace

// An empty action only lists the origins. Any other action than "allow" or "deny" becomes FORGET.
// List and Decide both fill the same OriginList, so what is printed after a decision is the list
// as it stands after the change.
int run_origins(DriverClient& client, const OriginsOptions& options, bool json) {
  auto stub = qd_admin::Origins::NewStub(client.channel());
  qd_admin::OriginList list;
  DriverClient::Call call(client.interrupt(), kAnswerDeadline);
  if (options.action.empty()) {
    client.check("List", stub->List(&call.context(), qd_admin::ListOrigins(), &list));
  } else {
    qd_admin::Decision decision;
    decision.set_origin(options.origin);
    decision.set_kind(options.action == "allow"  ? qd_admin::Decision::ALLOW
                      : options.action == "deny" ? qd_admin::Decision::DENY
                                                 : qd_admin::Decision::FORGET);
    grpc::Status status = stub->Decide(&call.context(), decision, &list);
    // This is checked before client.check, so the service's rejection of the request is reported
    // as a usage error in the service's own words rather than as a failed call.
    if (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT) {
      throw CommandError(kUsageError, status.error_message());
    }
    client.check("Decide", status);
  }
  print(list, json);
  return kOk;
}

}  // namespace qdctl
