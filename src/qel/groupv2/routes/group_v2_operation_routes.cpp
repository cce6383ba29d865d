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
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/routes/group_v2_operation.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/relay_identity_client.hpp"

namespace qel::groupv2 {

using base::http::problemReply;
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

Response invalidOperation(std::string_view message) { return problemReply(400, "invalid_group_operation", message); }

Response withNoStore(Response w) {
  prepareGroupV2Response(w);
  return w;
}

}  // namespace

Response GroupV2Routes::handleGroupV2OperationIngress(Request& r, std::string_view ownerPub) const {
  if (auto caller = requireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (r.method != "POST") return groupV2MethodNotAllowed("POST");
  GroupV2Runtime* rt = o_.runtime;
  if (!rt || !enabled(config::FlagGroupV2Enabled) || !rt->meshWired() || !rt->directClient()) {
    return problemReply(503, "group_ingress_unavailable", "Group operation forwarding is unavailable.", 1000);
  }
  ClientOperation op;
  if (auto problem = decodeGroupV2Request(r, kGroupOperationBodyLimit, op)) return std::move(*problem);
  const MeshTime at = now();
  if (op.payload.ownerPub != ownerPub || !ValidateClientOperation(at, op)) {
    return invalidOperation("The operation must be signed by the authenticated user.");
  }
  auto sealed = SealClientOperation(rt->localServerPub(), op);
  if (!sealed) return base::http::internalError();
  auto result = sealed->targetNodeId == rt->localNodeID() ? executeGroupV2Operation(*this, r.ctx, *sealed)
                                                          : forwardGroupV2Operation(*this, r.ctx, at, op, *sealed);
  if (!result) {
    return problemReply(503, "group_operation_unavailable",
                        "The Group Home operation could not complete through this relay.", 1000);
  }
  if (!ValidateClientOperationResult(*result, *sealed, now())) {
    return problemReply(502, "invalid_group_operation_result", "The Group Home result is not authentic.");
  }
  auto response = OpenClientOperationResult(*result, rt->servicePrivateKey());
  if (!response) return base::http::internalError();
  return writeBoundedGroupV2JSON(200, *response, kGroupOperationBodyLimit);
}

Response GroupV2Routes::handleGroupV2HomeIdentity(Request& r, std::string_view ownerPub) const {
  if (auto caller = requireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (r.method != "POST") return groupV2MethodNotAllowed("POST");
  GroupV2Runtime* rt = o_.runtime;
  if (!rt || !enabled(config::FlagGroupV2Enabled)) {
    return problemReply(404, "group_unavailable", "Group V2 is disabled.");
  }
  const MeshTime at = now();
  // Each check fetches from a relay the client names.
  if (!base::Allow(o_.identityLimit, "group-home-identity:" + std::string(ownerPub), at)) {
    return problemReply(429, "rate_limited", "Retry the Group Home identity check later.", 1000);
  }
  groupHomeIdentityRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kHomeIdentityBodyLimit, req)) return std::move(*problem);
  const mesh::RelayIdentityClient identity(rt->endpointPolicy(), kHomeIdentityTimeout);
  auto ad = identity.Discover(r.ctx, req.baseUrl);
  if (!ad || !ad->capabilities.groupHome) {
    return problemReply(503, "group_home_unavailable", "The selected Group Home identity could not be verified.", 1000);
  }
  if (const auto& catalog = rt->catalog()) {
    mesh::AdvertisementValidationOptions v;
    v.Now = at;
    v.EndpointPolicy = rt->endpointPolicy();
    // Any disposition (stale, conflict) goes on: the answer is the relay's own.
    if (auto merged = catalog->UpsertAdvertisement(r.ctx, *ad, "group-home-selection", v, at); !merged) {
      return base::http::internalError();
    }
  }
  return writeBoundedGroupV2JSON(200, *ad, kHomeIdentityAnswerLimit);
}

Response GroupV2Routes::handleGroupV2OperationTarget(Request& r) const {
  return withNoStore([&]() -> Response {
    const mesh::AuthenticatedMeshPeer* peer = mesh::meshPeerFromContext(r);
    if (peer == nullptr) return problemReply(401, "peer_unauthorized", "A peer session is required.");
    if (r.method != "POST") return groupV2MethodNotAllowed("POST");
    SealedClientOperation sealed;
    if (auto problem = decodeGroupV2Request(r, kGroupOperationBodyLimit, sealed)) return std::move(*problem);
    // The answer is sealed for replyServerPub: only the calling relay may
    // name itself there.
    if (sealed.replyServerPub != peer->ServerPub) {
      return invalidOperation("The reply identity must match the ingress.");
    }
    auto result = executeGroupV2Operation(*this, r.ctx, sealed);
    if (!result) return invalidOperation("The operation authorization or target is invalid.");
    return writeBoundedGroupV2JSON(200, *result, kGroupOperationBodyLimit);
  }());
}

Response GroupV2Routes::handleGroupV2TransitClientOperation(Request& r, const GroupTransitEnvelope& envelope) const {
  return withNoStore([&]() -> Response {
    const GroupV2Runtime* rt = o_.runtime;
    if (!rt || !checkGroupTransitClientOperation(envelope, rt->localNodeID(), rt->localServerPub())) {
      return invalidOperation("The forwarded operation is invalid.");
    }
    auto result = executeGroupV2Operation(*this, r.ctx, *envelope.payload.clientOperation);
    if (!result) return invalidOperation("The forwarded operation is invalid.");
    return writeBoundedGroupV2JSON(200, *result, kGroupOperationBodyLimit);
  }());
}

}  // namespace qel::groupv2
