// Client operations: the ingress route a client posts its signed operation
// to, the target's peer route and the "client_operation" transit kind that
// run it, and the check of a relay a client chose as its Group Home.

#include <chrono>
#include <string>
#include <utility>

#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/routes/group_v2_operation.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/relay_identity_client.hpp"

namespace qel::groupv2 {

using base::http::ProblemReply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;
using namespace std::chrono_literals;

namespace {

constexpr size_t kHomeIdentityBodyLimit = 4 * kKiB;
constexpr size_t kHomeIdentityAnswerLimit = 64 * kKiB;
constexpr auto kHomeIdentityTimeout = 5s;

struct groupHomeIdentityRequestV1 {
  std::string baseUrl;
};
QEL_JSON(groupHomeIdentityRequestV1, baseUrl)

Response InvalidOperation(std::string_view message) { return ProblemReply(400, "invalid_group_operation", message); }

Response WithNoStore(Response w) {
  PrepareGroupV2Response(w);
  return w;
}

}  // namespace

Response GroupV2Routes::HandleGroupV2OperationIngress(Request& r, std::string_view ownerPub) const {
  if (auto caller = RequireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  // This route and home-identity answer a wrong method without Allow.
  if (r.method != "POST") return GroupV2MethodNotAllowed();
  GroupV2Runtime* rt = o_.runtime;
  // A mesh runtime and a delivery runtime's direct client are enough: the
  // relay's own advertisement need not be public.
  if (!rt || !Enabled(config::FlagGroupV2Enabled) || !rt->meshRuntime() || !rt->directClient()) {
    return ProblemReply(503, "group_ingress_unavailable", "Group operation forwarding is unavailable.", 1000);
  }
  ClientOperation op;
  if (auto problem = DecodeGroupV2Request(r, kGroupOperationBodyLimit, op)) return std::move(*problem);
  const MeshTime at = Now();
  if (op.payload.ownerPub != ownerPub || !ValidateClientOperation(at, op)) {
    return InvalidOperation("The operation must be signed by the authenticated user.");
  }
  auto sealed = SealClientOperation(rt->LocalServerPub(), op);
  if (!sealed) return base::http::InternalError();
  auto result = sealed->targetNodeId == rt->LocalNodeID() ? ExecuteGroupV2Operation(*this, r.ctx, *sealed)
                                                          : ForwardGroupV2Operation(*this, r.ctx, at, op, *sealed);
  if (!result) {
    // The client's address is at its share of what it may leave at that
    // Home through this relay.
    if (result.error().Is(ErrRetainedResourceQuota)) {
      return ProblemReply(429, "group_resource_quota", "Retained Group V2 material exceeds its storage quota.", 60000);
    }
    return ProblemReply(503, "group_operation_unavailable",
                        "The Group Home operation could not complete through this relay.", 1000);
  }
  if (!ValidateClientOperationResult(*result, *sealed, Now())) {
    return ProblemReply(502, "invalid_group_operation_result", "The Group Home result is not authentic.");
  }
  auto response = OpenClientOperationResult(*result, rt->servicePrivateKey());
  if (!response) return base::http::InternalError();
  return WriteBoundedGroupV2JSON(200, *response, kGroupOperationBodyLimit);
}

Response GroupV2Routes::HandleGroupV2HomeIdentity(Request& r, std::string_view ownerPub) const {
  if (auto caller = RequireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (r.method != "POST") return GroupV2MethodNotAllowed();
  GroupV2Runtime* rt = o_.runtime;
  if (!rt || !Enabled(config::FlagGroupV2Enabled)) {
    return ProblemReply(404, "group_unavailable", "Group V2 is disabled.");
  }
  const MeshTime at = Now();
  // Each check fetches from a relay the client names.
  if (!base::Allow(o_.identityLimit, "group-home-identity:" + std::string(ownerPub), at)) {
    return ProblemReply(429, "rate_limited", "Retry the Group Home identity check later.", 1000);
  }
  groupHomeIdentityRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kHomeIdentityBodyLimit, req)) return std::move(*problem);
  const mesh::RelayIdentityClient identity(rt->endpointPolicy(), kHomeIdentityTimeout);
  auto ad = identity.Discover(r.ctx, req.baseUrl);
  if (!ad || !ad->capabilities.groupHome) {
    return ProblemReply(503, "group_home_unavailable", "The selected Group Home identity could not be verified.", 1000);
  }
  if (const auto& catalog = rt->catalog()) {
    mesh::AdvertisementValidationOptions v;
    v.now = at;
    v.endpointPolicy = rt->endpointPolicy();
    // Any disposition (stale, conflict) goes on: the answer is the relay's own.
    if (auto merged = catalog->UpsertAdvertisement(r.ctx, *ad, "group-home-selection", v, at); !merged) {
      return base::http::InternalError();
    }
  }
  return WriteBoundedGroupV2JSON(200, *ad, kHomeIdentityAnswerLimit);
}

Response GroupV2Routes::HandleGroupV2OperationTarget(Request& r) const {
  return WithNoStore([&]() -> Response {
    const mesh::AuthenticatedMeshPeer* peer = mesh::MeshPeerFromContext(r);
    if (peer == nullptr) return ProblemReply(401, "peer_unauthorized", "A peer session is required.");
    if (r.method != "POST") return GroupV2MethodNotAllowed("POST");
    SealedClientOperation sealed;
    if (auto problem = DecodeGroupV2Request(r, kGroupOperationBodyLimit, sealed)) return std::move(*problem);
    // The answer is sealed for replyServerPub: only the calling relay may
    // name itself there.
    if (sealed.replyServerPub != peer->serverPub) {
      return InvalidOperation("The reply identity must match the ingress.");
    }
    auto result = ExecuteGroupV2Operation(*this, r.ctx, sealed);
    if (!result) return InvalidOperation("The operation authorization or target is invalid.");
    return WriteBoundedGroupV2JSON(200, *result, kGroupOperationBodyLimit);
  }());
}

Response GroupV2Routes::HandleGroupV2TransitClientOperation(Request& r, const GroupTransitEnvelope& envelope) const {
  return WithNoStore([&]() -> Response {
    const GroupV2Runtime* rt = o_.runtime;
    if (!rt || !CheckGroupTransitClientOperation(envelope, rt->LocalNodeID(), rt->LocalServerPub())) {
      return InvalidOperation("The forwarded operation is invalid.");
    }
    auto result = ExecuteGroupV2Operation(*this, r.ctx, *envelope.payload.clientOperation);
    if (!result) return InvalidOperation("The forwarded operation is invalid.");
    return WriteBoundedGroupV2JSON(200, *result, kGroupOperationBodyLimit);
  }());
}

}  // namespace qel::groupv2
