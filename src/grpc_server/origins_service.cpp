/*
 * Serves qd_admin.Origins over a shared ConsentPolicy. List reports the policy's decisions, and
 * Decide changes one origin's decision first. Both routes decode the request and refuse a
 * malformed body with its decode status. Both answer with the same full list: every origin's
 * decision, the decisions file path and the web-pages mode. The routes accept only small messages
 * and native callers.
 */
#include "grpc_server/origins_service.hpp"

#include "grpc_server/proto_codec.hpp"
#include "runtime/blocking.hpp"
#include "origins.pb.h"

namespace qd {

namespace {

using serving::Code;
using serving::RpcStatus;
using serving::UnaryReply;

constexpr std::string_view kService = "/qd_admin.Origins/";

const char* web_pages_name(WebPages web_pages) {
  // Each enumerator has a case. The return after the switch covers a value outside the enum.
  switch (web_pages) {
    case WebPages::kAsk:
      return "ask";
    case WebPages::kListed:
      return "listed";
    case WebPages::kAny:
      return "any";
  }
  return "ask";
}

UnaryReply list_reply(const ConsentPolicy& policy) {
  qd_admin::OriginList list;
  // One item per entry, in the order decisions() yields them.
  for (const auto& [origin, entry] : policy.decisions()) {
    auto* item = list.add_origins();
    item->set_origin(origin);
    item->set_decision(OriginDecisions::name(entry.decision));
    item->set_decided(entry.decided);
  }
  list.set_file(policy.decisions_path());
  list.set_web_pages(web_pages_name(policy.web_pages()));
  return UnaryReply{RpcStatus::Ok(), list.SerializeAsString()};
}

}  // namespace

void add_origin_routes(serving::Router& router, std::shared_ptr<ConsentPolicy> policy) {
  auto path = [](std::string_view method) { return std::string(kService) + std::string(method); };
  router.add_unary(
      path("List"),
      [policy](std::string bytes, std::shared_ptr<serving::CallContext>)
          -> asio::awaitable<UnaryReply> {
        qd_admin::ListOrigins request;
        // The request is decoded only to refuse a malformed body; none of its fields is read.
        if (RpcStatus status = decode_request(bytes, request); !status.ok()) {
          co_return UnaryReply{status, {}};
        }
        co_return list_reply(*policy);
      },
      serving::kSmallRequestMessage, serving::Callers::kNativeOnly);
  router.add_unary(
      path("Decide"),
      [policy](std::string bytes, std::shared_ptr<serving::CallContext>)
          -> asio::awaitable<UnaryReply> {
        qd_admin::Decision request;
        if (RpcStatus status = decode_request(bytes, request); !status.ok()) {
          co_return UnaryReply{status, {}};
        }
        std::optional<OriginDecisions::Decision> decision;
        // Any kind other than ALLOW or DENY leaves the decision empty.
        if (request.kind() == qd_admin::Decision::ALLOW) {
          decision = OriginDecisions::Decision::kAllowed;
        } else if (request.kind() == qd_admin::Decision::DENY) {
          decision = OriginDecisions::Decision::kRefused;
        }
        // The decision is on disk when qdctl hears back; the write waits on the disk.
        Status done = co_await run_blocking(
            [&policy, &request, &decision] { return policy->decide(request.origin(), decision); });
        if (!done) {
          // A refused decision is INVALID_ARGUMENT carrying the policy's own text.
          co_return UnaryReply{RpcStatus::Error(Code::kInvalidArgument, done.error().message), {}};
        }
        // On success the reply is the list as it is after the change.
        co_return list_reply(*policy);
      },
      serving::kSmallRequestMessage, serving::Callers::kNativeOnly);
}

}  // namespace qd
