/*
 * Gives the identity routes their JSON bodies, the helpers that bound them, and one struct whose
 * const handlers answer the requests. A body passes through DecodeMeshIdentityRequest, which reads
 * it under a limit and then parses it strictly, and a reply can leave through
 * WriteBoundedMeshIdentityJSON, which encodes first and measures afterwards. The helpers that can
 * turn a request away return an optional response: a value is the answer to send at once, and
 * nothing means carry on. The templates stay thin and hand the size handling to plain functions
 * working on bytes.
 */
#pragma once

// The HTTP side of user identities: the owner routes under
// "/api/pub/{ownerPub}/mesh/" (identity, profile, route, materialization,
// users) and the two peer-only profile routes between relays. Filled once
// when the hub is built and read-only afterwards; every component it points to
// guards itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/identity/identity_runtime.hpp"
#include "qel/mesh/identity/profile_query.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::identity {

// Ends in a slash because a content id follows it, the part ExactMeshProfileCIDPath extracts. The
// query route below is a complete path and takes no suffix.
inline constexpr std::string_view kProfileByCIDRoute = "/api/mesh/v1/profiles/";
inline constexpr std::string_view kProfileQueryRoute = "/api/mesh/v1/profile-queries";

// ---- wire records ----

struct meshIdentityPublishRequestV1 {
  // Requests start at 0 while the response records start at 1, so a body that never set the
  // version cannot pass for version 1.
  int64_t version = 0;
  ProfileDocument profile;
  dht::UserRelayRouteRecord route;
};
// Fields are bound by name from this list, so a new member must be added here as well as in the
// struct to travel in the JSON.
QEL_JSON(meshIdentityPublishRequestV1, version, profile, route)

struct meshProfilePublishResponseV1 {
  int64_t version = 1;
  std::string ownerPub;
  std::string profileCid;
  std::string result;
  int64_t durableAt = 0;
};
QEL_JSON(meshProfilePublishResponseV1, version, ownerPub, profileCid, result, durableAt)

struct meshRoutePublishResponseV1 {
  int64_t version = 1;
  std::string ownerPub;
  std::string routeKey;
  std::string recordHash;
  uint64_t routeEpoch = 0;
  std::string result;
  // Reached and required counts are sent side by side, so a client can tell a partial result, say
  // 1 of 2, from a complete one.
  int64_t durableReplicas = 0;
  int64_t requiredReplicas = 0;
  bool globallyRoutable = false;
  int64_t durableAt = 0;
};
QEL_JSON(meshRoutePublishResponseV1, version, ownerPub, routeKey, recordHash, routeEpoch, result, durableReplicas,
         requiredReplicas, globallyRoutable, durableAt)

struct sessionResponse {
  std::string type = "ok";
  std::string token;
  int64_t expiresAt = 0;
};
QEL_JSON(sessionResponse, type, token, expiresAt)

struct meshIdentityPublishResponseV1 {
  int64_t version = 1;
  meshProfilePublishResponseV1 profile;
  meshRoutePublishResponseV1 route;
  std::optional<sessionResponse> session;
};
// Without a session the key is left out altogether, so clients must accept a reply that has only
// version, profile and route.
QEL_JSON(meshIdentityPublishResponseV1, version, profile, route, (session, OmitEmpty))

struct meshRouteReadResponseV1 {
  int64_t version = 1;
  std::string ownerPub;
  std::string routeKey;
  std::string recordHash;
  dht::UserRelayRouteRecord route;
  int64_t resolvedAt = 0;
};
QEL_JSON(meshRouteReadResponseV1, version, ownerPub, routeKey, recordHash, route, resolvedAt)

struct meshUserBatchRequest {
  int64_t version = 0;
  std::vector<std::string> ownerPubs;
};
QEL_JSON(meshUserBatchRequest, version, ownerPubs)

struct meshUserBatchItem {
  std::string ownerPub;
  // Result and failure fields sit on the item, not on the batch, so one owner's failure can be
  // reported beside the others' resolutions.
  std::optional<meshUserResolutionResponseV1> resolution;
  std::string code;
  bool retryable = false;
};
// A missing retryable key means false: an item with a code and no such key is not to be retried.
QEL_JSON(meshUserBatchItem, ownerPub, (resolution, OmitEmpty), (code, OmitEmpty), (retryable, OmitEmpty))

struct meshUserBatchResponse {
  int64_t version = 1;
  std::vector<meshUserBatchItem> items;
};
QEL_JSON(meshUserBatchResponse, version, items)

struct meshIdentityMaterializationObjectV1 {
  std::string state;
  std::string expected;
  std::string actual;
};
QEL_JSON(meshIdentityMaterializationObjectV1, state, (expected, OmitEmpty), (actual, OmitEmpty))

struct meshIdentityMaterializationRouteV1 {
  std::string state;
  uint64_t expectedEpoch = 0;
  std::string expectedRecordHash;
  uint64_t actualEpoch = 0;
  std::string actualRecordHash;
  std::string profileCid;
};
// Zero epochs are dropped like empty strings, so a reader cannot tell epoch 0 from no epoch at
// all; state is the one key that is present in every case.
QEL_JSON(meshIdentityMaterializationRouteV1, state, (expectedEpoch, OmitEmpty), (expectedRecordHash, OmitEmpty),
         (actualEpoch, OmitEmpty), (actualRecordHash, OmitEmpty), (profileCid, OmitEmpty))

struct meshIdentityMaterializationMailboxV1 {
  std::string state;
  bool authorized = false;
  std::string nodeId;
  std::string serverPub;
};
// authorized is written even when false, unlike the two identifiers, so a refusal is explicit and
// need not be inferred from a missing key.
QEL_JSON(meshIdentityMaterializationMailboxV1, state, authorized, (nodeId, OmitEmpty), (serverPub, OmitEmpty))

struct meshIdentityMaterializationResponseV1 {
  int64_t version = 1;
  std::string ownerPub;
  std::string serverPub;
  std::string nodeId;
  meshIdentityMaterializationObjectV1 profile;
  meshIdentityMaterializationRouteV1 route;
  meshIdentityMaterializationMailboxV1 mailbox;
  int64_t checkedAt = 0;
};
QEL_JSON(meshIdentityMaterializationResponseV1, version, ownerPub, serverPub, nodeId, profile, route, mailbox,
         checkedAt)

// ---- shared route helpers ----

void PrepareMeshIdentityClientResponse(base::http::Response& w);
// Compact JSON with HTML-significant characters escaped and no newline;
// over the limit: 413 "mesh_identity_response_too_large".
template <class T>
base::http::Response WriteBoundedMeshIdentityJSON(int status, const T& value, size_t limit);
// Takes the encoder's Result rather than a string, so an encoding failure is answered in the same
// place as an oversized reply. It must stay declared above the template: the call there depends on
// T, and argument lookup at instantiation searches the namespaces of the argument types, not this
// one.
base::http::Response WriteBoundedMeshIdentityBytes(int status, base::Result<std::string> encoded, size_t limit);
template <class T>
base::http::Response WriteBoundedMeshIdentityJSON(int status, const T& value, size_t limit) {
  // The whole value is encoded before the limit is applied, so the limit caps what is sent, not
  // the memory spent building it.
  return WriteBoundedMeshIdentityBytes(status, base::EncodeJSON(value), limit);
}
// Nothing when target was filled; otherwise the answer to send.
std::optional<base::http::Response> DecodeMeshIdentityBody(const base::http::Request& r, size_t limit,
                                                           std::string_view name, std::string& body);
template <class T>
std::optional<base::http::Response> DecodeMeshIdentityRequest(const base::http::Request& r, size_t limit,
                                                              std::string_view name, T& target);
base::http::Response WriteMeshRoutePublicationError(std::string_view ownerPub, const base::Error& err,
                                                    const dht::UserRelayRouteRecord& route,
                                                    const MeshRoutePublication& publication);
// (content id, ok): the rest of a "/api/mesh/v1/profiles/" path.
std::pair<std::string, bool> ExactMeshProfileCIDPath(std::string_view path);

// ---- the server view ----

struct MeshIdentityServer {
  Runtime mesh;                                  // absent with the mesh off
  std::shared_ptr<MeshIdentityRuntime> runtime;  // absent unless mailbox and profile provider
  // A plain pointer, as is meshPeerLimit: this struct owns neither, so both limiters must outlive
  // it.
  base::KeyedLimiter* identityLimit = nullptr;   // the hub's; absent: nothing limited
  base::KeyedLimiter* meshPeerLimit = nullptr;
  base::http::SocialAdmission admit;  // empty: everything admitted
  // Const handlers can still change what these shared pointers refer to; constness here protects
  // the pointers, not the components behind them.
  std::shared_ptr<outbox::MeshTransitGuard> transit;
  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop;
  std::shared_ptr<transport::DirectClient> direct;
  // A bearer session bound to the owner: (token, expiresAt Unix ms).
  std::function<base::Result<std::pair<std::string, int64_t>>(const base::Context&, std::string_view owner)>
      createSession;
  std::shared_ptr<const base::Clock> clock;  // null: the process clock

  MeshTime Now() const;
  int64_t MaxHops() const;

  // Owner routes; rest is what follows "mesh/<segment>".
  base::http::Response HandleMeshIdentityPublish(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleMeshProfilePublish(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleMeshRoutePublish(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleMeshIdentityMaterialization(base::http::Request& r, std::string_view ownerPub) const;
  // ownerPub is the owner whose route was called and targetPub the user to look up. Both are views
  // of the same type, so swapped arguments would compile unnoticed, and their text must outlive
  // the call.
  base::http::Response HandleMeshUserResolve(base::http::Request& r, std::string_view ownerPub,
                                             std::string_view targetPub) const;
  base::http::Response HandleMeshUserBatch(base::http::Request& r, std::string_view ownerPub) const;
  // Peer routes.
  base::http::Response HandleMeshProfileByCID(base::http::Request& r) const;
  // The peer routes take no ownerPub because their paths carry no owner segment, so the two
  // owner-keyed helpers below do not fit them as they stand.
  base::http::Response HandleMeshProfileQuery(base::http::Request& r) const;

  // The opening shared by the owner routes; nothing when the request may go on.
  std::optional<base::http::Response> IdentityOpening(
      const base::http::Request& r, std::string_view ownerPub, std::initializer_list<std::string_view> methods,
      std::optional<std::pair<std::string_view, std::string_view>> unavailable) const;
  // The social budget, then the identity limiter keys in order.
  std::optional<base::http::Response> IdentityBudgets(
      const base::http::Request& r, std::string_view ownerPub,
      std::initializer_list<std::pair<std::string_view, int64_t>> social, std::initializer_list<std::string_view> keys,
      std::string_view refusal) const;
};

// Use target only when nothing is returned; after a refusal its contents are not to be relied on.
template <class T>
std::optional<base::http::Response> DecodeMeshIdentityRequest(const base::http::Request& r, size_t limit,
                                                              std::string_view name, T& target) {
  std::string body;
  // This refusal is passed on unchanged, keeping its own status, and a refused body never reaches
  // the parser.
  if (auto refused = DecodeMeshIdentityBody(r, limit, name, body)) return refused;
  // The error code is built from name, so "mesh_route" would yield "invalid_mesh_route" with
  // status 400. The parser's own message is not put in the reply, which carries a fixed text
  // instead.
  if (auto st = unsea::DecodeStrictJSON(body, target); !st) {
    base::http::Response w = base::http::ProblemReply(400, "invalid_" + std::string(name),
                                                      "The request must be strict JSON matching the operation schema.");
    return w;
  }
  // Empty is the success case here, so a caller tests for a value and returns it, as done with
  // refused above.
  return std::nullopt;
}

}  // namespace qel::mesh::identity
