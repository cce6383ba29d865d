/*
 * Routes the owner's Group V2 calls to handlers and carries out delivery routes, device
 * credentials, group creation, controls and relay leases. The handlers check caller, features and
 * body before they write, and turn store errors into problems through the shared mappers.
 * Creation, relay-set controls and leases have two stages: the group state or lease is settled
 * with the store, then the route is published, and a publication that only lacks replication is
 * answered 202. Methods are const and work on the options given at construction, so lasting state
 * lives in the runtime's stores.
 */
#include "qel/groupv2/routes/group_v2_routes.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/mesh/dht/replicator.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Error;
using base::http::ProblemReply;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;

namespace {

// Body limits are applied before decoding and answer limits after encoding. An answer over its
// limit is replaced by a 413 even though the write behind it has already happened, so a limit must
// leave room for the largest result.
constexpr size_t kDeliveryRouteBodyLimit = 256 * kKiB;
constexpr size_t kDeliveryRouteAnswerLimit = 16 * kKiB;
// Serves both directions of the credential routes: the request body and the answer.
constexpr size_t kCredentialLimit = 32 * kKiB;
constexpr size_t kControlBodyLimit = 2 * kMiB;
constexpr size_t kControlAnswerLimit = 8 * kMiB;

Response NotFound() { return ProblemReply(404, "not_found", "The Group V2 route was not found."); }

// Accepts only the canonical spelling itself. A key that can be parsed but is written in another
// form is refused, so one identity cannot appear under two texts.
bool IsCanonicalKey(std::string_view pub) {
  auto canonical = unsea::CanonicalPublicKey(pub);
  return canonical && *canonical == pub;
}

// Tells a route that still awaits replication from one that was refused. No error gives false, so
// callers test for an error first and use this only to choose between 202 and a problem.
bool ReplicationPending(const std::optional<Error>& err) {
  return err && (err->Is(mesh::dht::ErrDHTWriteQuorum) || err->Is(ErrGroupRouteReplicationUnavailable));
}

// No write result gives an empty word, so the answer can be built even when publication stopped
// before writing.
std::string WriteWord(const std::optional<mesh::dht::DHTRecordWriteResult>& w) {
  return w ? std::string(mesh::dht::DhtRecordWriteDispositionToWire(w->disposition)) : std::string();
}

// Compares node ids position by position, so the same ids in another order do not match: a, b
// against b, a is false. An absent list counts as empty. The size test comes first and keeps the
// index within both lists.
bool SameReplicas(const std::optional<std::vector<mesh::dht::RelayLocation>>& replicas,
                  const std::vector<std::string>& nodeIds) {
  const size_t n = replicas ? replicas->size() : 0;
  if (n != nodeIds.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if ((*replicas)[i].nodeId != nodeIds[i]) return false;
  }
  return true;
}

}  // namespace

GroupV2Routes::GroupV2Routes(Options options) : o_(std::move(options)) {}

// A flag that is not in the map counts as off.
bool GroupV2Routes::Enabled(std::string_view flag) const {
  auto it = o_.features.find(std::string(flag));
  return it != o_.features.end() && it->second;
}

bool GroupV2Routes::ControlsAvailable() const {
  return o_.runtime && Enabled(config::FlagGroupV2Enabled) && o_.runtime->controls();
}

// Handlers take this once and pass the same instant to every later step, so a record is not
// checked at one time and stored at another. Without a runtime the default clock stands in.
MeshTime GroupV2Routes::Now() const {
  return o_.runtime ? o_.runtime->CurrentTime() : mesh::FromUnixMilli(base::DefaultClock()->NowMillis());
}

Response GroupV2Routes::HandleGroupV2PubRoute(Request& r, std::string_view ownerPub,
                                              std::span<const std::string> segments) const {
  // With mayWait false the reply must already hold a finished Response, because response() is
  // taken here without looking at the kind. A handler that can wait has to respect the flag.
  return std::move(RouteGroupV2Pub(r, ownerPub, segments, false).response());
}

// The road for callers that can handle a reply that is not finished yet.
Reply GroupV2Routes::ServeGroupV2PubRoute(Request& r, std::string_view ownerPub,
                                          std::span<const std::string> segments) const {
  return RouteGroupV2Pub(r, ownerPub, segments, true);
}

// The one switch of both roads, so that a shape reaches the same handler
// whether it waits or not.
Reply GroupV2Routes::RouteGroupV2Pub(Request& r, std::string_view ownerPub, std::span<const std::string> segments,
                                     bool mayWait) const {
  // The switch sits in a lambda called on the spot, so that all its returns come out at one place
  // and the header below cannot be skipped by an early return.
  Reply reply = [&]() -> Reply {
    // Must stay first: the next line reads segments[0].
    if (segments.empty()) return NotFound();
    const std::string& first = segments[0];
    // The fixed words have to be tested before the single-segment create, or "operations" would be
    // taken for a group id. It follows that a group with such an id cannot be created through this
    // route.
    if (segments.size() == 1 && first == "delivery-route") return HandleGroupV2DeliveryRoutePublish(r, ownerPub);
    // Matches any number of segments and leaves the shape of the rest to the handler, which
    // answers unfitting ones with 405 instead of 404.
    if (first == "device-credentials") return HandleGroupV2DeviceCredentialRoute(r, ownerPub, segments.subspan(1));
    if (segments.size() == 1 && first == "operations") return HandleGroupV2OperationIngress(r, ownerPub);
    if (segments.size() == 1 && first == "home-identity") return HandleGroupV2HomeIdentity(r, ownerPub);
    if (segments.size() == 1) return HandleGroupV2Create(r, ownerPub, first);
    if (segments.size() == 2) {
      if (segments[1] == "control") return HandleGroupV2Control(r, ownerPub, first);
      if (segments[1] == "relay-lease") return HandleGroupV2RelayLease(r, ownerPub, first);
      if (segments[1] == "state") return HandleGroupV2State(r, ownerPub, first);
      if (segments[1] == "members") return HandleGroupV2Members(r, ownerPub, first);
      if (segments[1] == "health") return HandleGroupV2Health(r, ownerPub, first);
      if (segments[1] == "joins") return HandleGroupV2Join(r, ownerPub, first);
      if (segments[1] == "leave") return HandleGroupV2Leave(r, ownerPub, first);
      if (segments[1] == "key-packages") return HandleGroupV2KeyPackages(r, ownerPub, first);
      // These three shapes share one handler, and it alone is told whether the reply may wait.
      if (segments[1] == "messages" || segments[1] == "sync" || segments[1] == "acks") {
        return HandleGroupV2ClientRoute(r, ownerPub, first, segments[1], mayWait);
      }
    }
    // The boolean separates the two Welcome shapes: false for the Welcome itself, true for the
    // path that ends in "ack".
    if (segments.size() == 3 && segments[1] == "welcomes") {
      return HandleGroupV2Welcome(r, ownerPub, first, false, segments[2]);
    }
    if (segments.size() == 4 && segments[1] == "welcomes" && segments[3] == "ack") {
      return HandleGroupV2Welcome(r, ownerPub, first, true, segments[2]);
    }
    return NotFound();
  }();
  // Only a finished response has headers to set here. Problems built by the handlers get their
  // no-store at this point; bounded JSON answers already carry it.
  if (reply.kind() == Reply::Kind::kResponse) PrepareGroupV2Response(reply.response());
  return reply;
}

// Publishes the owner's signed delivery route. The cheap refusals come first: method, caller, key
// form, features and rate are settled before the body is decoded, and the signature is checked
// only once the record is known to name this owner.
Response GroupV2Routes::HandleGroupV2DeliveryRoutePublish(Request& r, std::string_view ownerPub) const {
  if (r.method != "PUT") return GroupV2MethodNotAllowed("PUT");
  const auto* caller = base::http::IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) {
    return ProblemReply(401, "user_auth_required", "The authenticated user must match ownerPub.");
  }
  if (!IsCanonicalKey(ownerPub)) {
    return ProblemReply(400, "invalid_owner_pub", "ownerPub must be one canonical P-256 identity.");
  }
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !Enabled(config::FlagGroupV2DeliveryEnabled) ||
      !o_.runtime->records()) {
    return ProblemReply(404, "group_delivery_route_unavailable",
                        "Group V2 delivery routes are disabled on this relay.");
  }
  // Two times on purpose: "at" follows the runtime and judges the record, while "wall" comes from
  // the configured clock and drives only the rate limiter.
  const MeshTime at = Now();
  const auto wall = o_.clock ? o_.clock->NowMillis() : base::DefaultClock()->NowMillis();
  // The key holds ownerPub, so each owner has an allowance of their own. The limiter is asked
  // before decoding, so requests with a malformed body pass through it as well.
  if (!base::Allow(o_.identityLimit, "group-delivery-route-put:" + std::string(ownerPub), mesh::FromUnixMilli(wall))) {
    Response w = ProblemReply(429, "rate_limited", "Retry the Group V2 delivery route publication later.", 1000);
    // One second, the same wait as the 1000 milliseconds in the body.
    w.headers.Set("Retry-After", "1");
    return w;
  }
  mesh::dht::GroupDeliveryRouteRecord route;
  if (auto problem = DecodeGroupV2Request(r, kDeliveryRouteBodyLimit, route)) return std::move(*problem);
  // The caller was matched against the path above; this ties the record to the same owner, so a
  // valid route signed by someone else cannot be published under this path.
  if (route.ownerPub != ownerPub) {
    return ProblemReply(401, "owner_identity_mismatch",
                        "The authenticated user does not own this Group V2 delivery route.");
  }
  mesh::dht::RouteValidationOptions validation;
  // The same instant is handed to PublishGroupDeliveryRoute below, so validation and storage agree
  // on whether the route is current.
  validation.now = at;
  validation.endpointPolicy = o_.runtime->endpointPolicy();
  if (auto st = mesh::dht::ValidateGroupDeliveryRoute(r.ctx, route, validation); !st) {
    return ProblemReply(422, "invalid_group_delivery_route",
                        "The route signature, endpoint, lifetime, or semantic fields are invalid.");
  }
  auto published = o_.runtime->PublishGroupDeliveryRoute(r.ctx, at, route);
  if (published.err) {
    // The two conflicts are final for this record and carry no wait, while the 503 answers name
    // one because the same record may succeed later.
    const Error& err = *published.err;
    if (err.Is(ErrGroupDeliveryRouteStale)) {
      return ProblemReply(409, "group_delivery_route_stale", "A newer Group V2 delivery route is already durable.");
    }
    if (err.Is(ErrGroupDeliveryRouteEpochConflict)) {
      return ProblemReply(409, "group_delivery_route_conflict",
                          "The routeEpoch conflicts with different immutable content.");
    }
    if (err.Is(ErrGroupDeliveryRouteReplicationUnavailable) || err.Is(mesh::dht::ErrDHTWriteQuorum)) {
      Response w =
          ProblemReply(503, "group_delivery_route_replication_unavailable",
                       "The locally durable route could not be scheduled for continued DHT replication.", 1000);
      w.headers.Set("Retry-After", "1");
      return w;
    }
    return ProblemReply(503, "group_delivery_route_unavailable",
                        "The Group V2 delivery route could not be stored and replicated.", 1000);
  }
  const auto& pub = published.publication;
  // A record that was already stored counts as success: it is answered 200 "unchanged" instead of
  // 201 "stored", so a client can repeat the PUT after a lost answer.
  const bool duplicate = pub.write && pub.write->disposition == mesh::dht::DHTRecordWriteDisposition::kDuplicate;
  groupDeliveryRoutePublishResultV1 body;
  body.ownerPub = std::string(ownerPub);
  body.routeKey = pub.routeKey;
  body.recordHash = pub.recordHash;
  body.routeEpoch = route.routeEpoch;
  body.result = duplicate ? "unchanged" : "stored";
  const mesh::dht::DHTReplicationResult replication = pub.replication.value_or(mesh::dht::DHTReplicationResult{});
  // Both counts have a floor of 1: an acknowledged of 0 is reported as 1, while 3 stays 3. This
  // also covers a publication without a replication result.
  body.durableReplicas = std::max<int64_t>(1, replication.acknowledged);
  body.requiredReplicas = std::max<int64_t>(1, replication.writeQuorum);
  body.durableAt = mesh::UnixMilli(at);
  return WriteBoundedGroupV2JSON(duplicate ? 200 : 201, body, kDeliveryRouteAnswerLimit);
}

// Serves two shapes under the owner: PUT with a device id stores a credential, and POST with a
// device id and "revocations" revokes one. Caller and features are checked once for both.
Response GroupV2Routes::HandleGroupV2DeviceCredentialRoute(Request& r, std::string_view ownerPub,
                                                           std::span<const std::string> rest) const {
  const auto* caller = base::http::IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) {
    return ProblemReply(401, "user_auth_required", "The authenticated user must match ownerPub.");
  }
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->credentialStore()) {
    return ProblemReply(404, "group_unavailable", "Group V2 device credentials are disabled on this relay.");
  }
  if (r.method == "PUT" && rest.size() == 1) {
    DeviceCredentialRecord record;
    if (auto problem = DecodeGroupV2Request(r, kCredentialLimit, record)) return std::move(*problem);
    // The body must name the owner and device of the path, so a caller cannot write a record for
    // another owner or file it under the wrong device. The size test above makes rest[0] valid.
    if (record.ownerPub != ownerPub || record.deviceId != rest[0]) {
      return ProblemReply(400, "device_credential_binding_invalid",
                          "The credential must match ownerPub and deviceId from the route.");
    }
    auto written = o_.runtime->credentialStore()->Put(r.ctx, record, Now());
    if (!written) return WriteGroupV2ControlProblem(written.error());
    groupDeviceCredentialResultV1 body;
    body.disposition = std::string(DeviceCredentialWriteDispositionToWire(written->disposition));
    body.currentEpoch = written->currentEpoch;
    body.recordHash = written->recordHash;
    return WriteBoundedGroupV2JSON(200, body, kCredentialLimit);
  }
  // The size is tested before rest[1] is read. The result is kept because the 405 at the end needs
  // it too.
  const bool revocationPath = rest.size() == 2 && rest[1] == "revocations";
  if (r.method == "POST" && revocationPath) {
    DeviceCredentialRevocationRecord record;
    if (auto problem = DecodeGroupV2Request(r, kCredentialLimit, record)) return std::move(*problem);
    if (record.ownerPub != ownerPub || record.deviceId != rest[0]) {
      return ProblemReply(400, "device_revocation_binding_invalid",
                          "The revocation must match ownerPub and deviceId from the route.");
    }
    groupDeviceRevocationResultV1 body;
    DeviceCredentialRevocationWriteResult write;
    // Both branches fill "write", so the common answer below does not depend on which one ran. The
    // delivery counts exist only with an inbox and otherwise keep the defaults of the result type.
    if (const auto& inbox = o_.runtime->inbox()) {
      // The revocation and the device's pending Inbox deliveries in one
      // transaction.
      auto applied = inbox->ApplyDeviceCredentialRevocation(r.ctx, record, Now());
      if (!applied) return WriteGroupV2ControlProblem(applied.error());
      write = applied->revocation;
      body.revokedDeliveryRefs = applied->revokedDeliveryRefs;
      body.terminalRecipients = applied->terminalRecipients;
      body.bodiesReleased = applied->bodiesReleased;
      body.settlementsEnqueued = applied->settlementsEnqueued;
    } else {
      auto stored = o_.runtime->revocations()->Put(r.ctx, record, Now());
      if (!stored) return WriteGroupV2ControlProblem(stored.error());
      write = *stored;
    }
    body.disposition = std::string(DeviceCredentialRevocationWriteDispositionToWire(write.disposition));
    body.recordHash = write.recordHash;
    body.matchesCurrentCredential = write.matchesCurrentCredential;
    return WriteBoundedGroupV2JSON(200, body, kCredentialLimit);
  }
  // Allow follows the shape of the path: a GET on a path ending in "revocations" is told POST, any
  // other shape PUT.
  return GroupV2MethodNotAllowed(revocationPath ? "POST" : "PUT");
}

// Creates a group whose Home is this relay. The group is stored first and its relay set published
// afterwards, so a problem from the publication step does not mean that the group is absent.
Response GroupV2Routes::HandleGroupV2Create(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (r.method != "PUT") return GroupV2MethodNotAllowed("PUT");
  auto caller = RequireGroupV2BoundDevice(r, ownerPub);
  if (!caller) return std::move(caller.error());
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->controls() || !o_.runtime->records() ||
      !o_.runtime->homeWritesEnabled()) {
    return ProblemReply(404, "group_unavailable", "New Group V2 creation is disabled on this relay.");
  }
  groupCreateRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kControlBodyLimit, req)) return std::move(*problem);
  const auto& d = req.descriptor;
  const auto& set = req.relaySet;
  // The caller is the path owner (bound device session); the descriptor
  // must name that owner and the set this relay as its Home.
  const bool agree =
      req.version == 1 && req.ownerDeviceId == (*caller)->deviceID && d.groupId == groupId && d.ownerPub == ownerPub &&
      set.groupId == groupId && set.primary.nodeId == o_.runtime->LocalNodeID() &&
      set.primary.serverPub == o_.runtime->LocalServerPub() && set.previousStateHeadHash == d.stateHeadHash &&
      d.relaySet.relayEpoch == set.relayEpoch && d.relaySet.primaryNodeId == set.primary.nodeId &&
      SameReplicas(set.replicas, d.relaySet.Replicas());
  // Descriptor and relay set are separate objects and must describe one route: same group, same
  // epoch, same primary and the same replicas in the same order. An epoch of 2 in the set against
  // 1 in the descriptor is refused here, before anything is written. previousStateHeadHash ties
  // the set to the descriptor's own state head.
  if (!agree) {
    return ProblemReply(400, "invalid_group_creation",
                        "The descriptor, route, owner device, and current Home identity must agree.");
  }
  const MeshTime at = Now();
  // The session may be older than the device's present credential, so the current record is read
  // from the store and its hash compared with the one the session carries. After a change of
  // credential the old session gets 401 here.
  auto current = o_.runtime->credentialStore()->GetCurrent(r.ctx, ownerPub, (*caller)->deviceID, at);
  // A database that cannot be read is no verdict on the session.
  if (!current && base::pg::IsDatabaseError(current.error())) return WriteGroupV2ControlProblem(current.error());
  if (!current || current->recordHash != (*caller)->credentialHash) {
    return ProblemReply(401, "device_session_required", "The creator must use the current device-bound session.");
  }
  auto created = o_.runtime->controls()->CreateGroupWithOwnerDevice(r.ctx, d, req.ownerDeviceId, at);
  if (!created) return WriteGroupV2ControlProblem(created.error());
  // Creation passes no expected version, whereas a relay_set_update passes the epoch it found in
  // the head.
  auto published = o_.runtime->PublishGroupRelaySet(r.ctx, ownerPub, std::nullopt, at, set);

  groupCreateResultV1 body;
  body.disposition = std::string(GroupCreateDispositionToWire(created->disposition));
  body.descriptorHash = created->descriptorHash;
  body.head = HomeHeadResponse(created->head);
  body.routeWrite = WriteWord(published.publication.write);
  body.routeReplication =
      RouteReplicationResponse(published.publication.replication.value_or(mesh::dht::DHTReplicationResult{}));
  // Taken from the submitted set, which the checks above have tied to the descriptor, not from a
  // further read.
  body.relayLease = RelayLeaseResponse(GroupRelayRouteStatus(set));
  int status = created->disposition == GroupCreateDisposition::kCreated ? 201 : 200;
  // A publication that is merely pending turns either 201 or 200 into 202 and still returns the
  // full body, in which disposition tells whether the group was new. Any other publication error
  // replaces the body with a problem.
  if (published.err) {
    if (!ReplicationPending(published.err)) return WriteGroupRoutePublicationProblem(*published.err);
    status = 202;
  }
  return WriteBoundedGroupV2JSON(status, body, kControlAnswerLimit);
}

// Applies one control record to the group and, for relay_set_update, publishes the new relay set
// once the control has been stored. A session of the path owner is enough; no bound device is
// asked for.
Response GroupV2Routes::HandleGroupV2Control(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (r.method != "POST") return GroupV2MethodNotAllowed("POST");
  if (auto caller = RequireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->controls()) {
    return ProblemReply(404, "group_unavailable", "Group V2 control writes are disabled on this relay.");
  }
  groupControlSubmissionRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kControlBodyLimit, req)) return std::move(*problem);
  auto submission = controlSubmission(req, ownerPub, groupId);
  if (!submission) return ProblemReply(400, "invalid_group_control", submission.error());
  const std::string& action = submission->record.action;
  // Refused before Apply, so an add sent to this endpoint leaves no trace in the group's control
  // sequence.
  if (action == "member_add" || action == "device_add") {
    return ProblemReply(400, "join_endpoint_required", "Add controls must use the atomic joins endpoint.");
  }
  const MeshTime at = Now();
  std::optional<uint64_t> expectedVersion;
  // The head is read before Apply because Apply may move it. If the head holds epoch 4 now,
  // publication is told to expect 4, whatever epoch the head has afterwards.
  if (action == "relay_set_update") {
    auto head = o_.runtime->controls()->GetHomeHead(r.ctx, groupId);
    if (!head) return WriteGroupV2ControlProblem(head.error());
    if (submission->relaySet) {
      const auto& set = *submission->relaySet;
      // An update may renew the route but not move the group: the primary must be the one in the
      // head, and the replica list absent or empty.
      if (set.primary.nodeId != head->relaySet.primaryNodeId || (set.replicas && !set.replicas->empty())) {
        return ProblemReply(409, "group_home_fixed", "The group remains on its existing Home relay.");
      }
    }
    expectedVersion = head->relaySet.relayEpoch;
  }
  auto applied = o_.runtime->controls()->Apply(r.ctx, *submission, at);
  if (!applied) return WriteGroupV2ControlProblem(applied.error());
  groupControlResultV1 body;
  body.disposition = std::string(ControlApplyDispositionToWire(applied->disposition));
  body.recordHash = applied->recordHash;
  body.groupSeq = applied->groupSeq;
  body.head = HomeHeadResponse(applied->head);
  // A duplicate is published as well, so sending the same control again makes a new attempt at the
  // route. Other dispositions skip publication and are answered 200 with the disposition in the
  // body.
  if (action == "relay_set_update" && submission->relaySet &&
      (applied->disposition == ControlApplyDisposition::kAccepted ||
       applied->disposition == ControlApplyDisposition::kDuplicate)) {
    // The owner is taken from the head that Apply returned, so the route is published under the
    // owner the group state names.
    auto published =
        o_.runtime->PublishGroupRelaySet(r.ctx, applied->head.ownerPub, expectedVersion, at, *submission->relaySet);
    body.routeWrite = WriteWord(published.publication.write);
    if (published.publication.replication) {
      body.routeReplication = RouteReplicationResponse(*published.publication.replication);
    }
    if (published.err) {
      // Only a missed write quorum counts as pending here. ErrGroupRouteReplicationUnavailable
      // goes to the mapper and becomes 503, unlike in creation and lease, which use
      // ReplicationPending. In both cases the control itself has been applied.
      if (published.err->Is(mesh::dht::ErrDHTWriteQuorum)) {
        return WriteBoundedGroupV2JSON(202, body, kControlAnswerLimit);
      }
      return WriteGroupRoutePublicationProblem(*published.err);
    }
  }
  return WriteBoundedGroupV2JSON(200, body, kControlAnswerLimit);
}

// GET reports the lease of the group's Home route and PUT renews it. Session, features and
// ownership are checked for both before the method is looked at, so an unsupported method gets its
// 405 only after those have passed.
Response GroupV2Routes::HandleGroupV2RelayLease(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (auto caller = RequireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (!o_.runtime || !Enabled(config::FlagGroupV2Enabled) || !o_.runtime->controls() ||
      !o_.runtime->relayLeaseManager()) {
    return ProblemReply(404, "group_unavailable", "Group relay lease service is unavailable on this relay.");
  }
  auto head = o_.runtime->controls()->GetHomeHead(r.ctx, groupId);
  if (!head) return WriteGroupV2ControlProblem(head.error());
  // The session proves only that the caller owns the path. Ownership of the group comes from the
  // stored head, and a mismatch is 403, not 401, because the caller is known.
  if (head->ownerPub != ownerPub) {
    return ProblemReply(403, "group_control_unauthorized",
                        "Only the current Group owner can authorize the Home relay lease.");
  }
  const MeshTime at = Now();
  if (r.method == "GET") {
    auto status = o_.runtime->relayLeaseManager()->Status(r.ctx, groupId, at);
    if (!status) return WriteGroupRoutePublicationProblem(status.error());
    return WriteBoundedGroupV2JSON(200, RelayLeaseResponse(*status), kControlAnswerLimit);
  }
  if (r.method != "PUT") return GroupV2MethodNotAllowed("GET, PUT");
  groupRelayLeaseRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kControlBodyLimit, req)) return std::move(*problem);
  const auto& set = req.relaySet;
  // A lease may confirm the route but not change it: epoch, primary and replicas must equal those
  // in the head, and the primary must be this relay. With epoch 3 in the head, a set with epoch 4
  // is refused.
  const bool keeps =
      req.version == 1 && set.groupId == groupId && req.credential.groupId == groupId &&
      set.primary.nodeId == o_.runtime->LocalNodeID() && set.primary.serverPub == o_.runtime->LocalServerPub() &&
      set.relayEpoch == head->relaySet.relayEpoch && set.primary.nodeId == head->relaySet.primaryNodeId &&
      SameReplicas(set.replicas, head->relaySet.Replicas());
  if (!keeps) {
    return ProblemReply(400, "invalid_group_relay_lease",
                        "The relay lease must preserve the current signed Group Home route.");
  }
  auto outcome = o_.runtime->relayLeaseManager()->Authorize(r.ctx, ownerPub, set, req.credential, head->relaySet, at);
  // The outcome carries status and error side by side, so the body is built before the error is
  // judged. A pending replication can then be answered 202 with the lease and write results filled
  // in.
  groupRelayLeaseStatusV1 body = RelayLeaseResponse(outcome.status);
  body.routeWrite = WriteWord(outcome.publication.write);
  if (outcome.publication.replication) {
    body.routeReplication = RouteReplicationResponse(*outcome.publication.replication);
  }
  int status = 200;
  if (outcome.err) {
    if (!ReplicationPending(outcome.err)) return WriteGroupRoutePublicationProblem(*outcome.err);
    status = 202;
  }
  return WriteBoundedGroupV2JSON(status, body, kControlAnswerLimit);
}

// Binds the handlers to the route table. Each lambda holds its own copy of the shared pointer, so
// the GroupV2Routes object lives as long as any registered route does, even if this component goes
// first.
void GroupV2RoutesComponent::RegisterRoutes(base::Routes& routes) const {
  std::shared_ptr<GroupV2Routes> s = routes_;
  // Owner calls enter through ServeGroupV2PubRoute, the road on which a reply may wait.
  routes.Owner("groups/v2",
               [s](Request& r, std::string_view owner, std::span<const std::string> rest) -> base::http::Reply {
                 return s->ServeGroupV2PubRoute(r, owner, rest);
               });
  // The peer routes are bound to their handlers directly. They do not pass through
  // RouteGroupV2Pub, so its closing Cache-Control step does not apply to them.
  routes.Peer("/api/mesh/v1/groups/submit",
              [s](Request& r) -> base::http::Reply { return s->HandleGroupV2HomeSubmit(r); });
  routes.Peer("/api/mesh/v1/groups/inbox-transport-key",
              [s](Request& r) -> base::http::Reply { return s->HandleGroupV2InboxTransportKey(r); });
  routes.Peer("/api/mesh/v1/groups/deliver",
              [s](Request& r) -> base::http::Reply { return s->HandleGroupV2InboxDeliver(r); });
  routes.Peer("/api/mesh/v1/groups/settlements",
              [s](Request& r) -> base::http::Reply { return s->HandleGroupV2Settlement(r); });
  routes.Peer("/api/mesh/v1/groups/transit",
              [s](Request& r) -> base::http::Reply { return s->HandleGroupV2Transit(r); });
  routes.Peer("/api/mesh/v1/groups/operations",
              [s](Request& r) -> base::http::Reply { return s->HandleGroupV2OperationTarget(r); });
}

}  // namespace qel::groupv2
