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
using base::http::problemReply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;

namespace {

constexpr size_t kDeliveryRouteBodyLimit = 256 * kKiB;
constexpr size_t kDeliveryRouteAnswerLimit = 16 * kKiB;
constexpr size_t kCredentialLimit = 32 * kKiB;
constexpr size_t kControlBodyLimit = 2 * kMiB;
constexpr size_t kControlAnswerLimit = 8 * kMiB;

Response notFound() { return problemReply(404, "not_found", "The Group V2 route was not found."); }

bool isCanonicalKey(std::string_view pub) {
  auto canonical = unsea::CanonicalPublicKey(pub);
  return canonical && *canonical == pub;
}

bool replicationPending(const std::optional<Error>& err) {
  return err && (err->Is(mesh::dht::ErrDHTWriteQuorum) || err->Is(ErrGroupRouteReplicationUnavailable));
}

std::string writeWord(const std::optional<mesh::dht::DHTRecordWriteResult>& w) {
  return w ? std::string(mesh::dht::dhtRecordWriteDispositionToWire(w->Disposition)) : std::string();
}

bool sameReplicas(const std::optional<std::vector<mesh::dht::RelayLocation>>& replicas,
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

bool GroupV2Routes::enabled(std::string_view flag) const {
  auto it = o_.features.find(std::string(flag));
  return it != o_.features.end() && it->second;
}

bool GroupV2Routes::controlsAvailable() const {
  return o_.runtime && enabled(config::FlagGroupV2Enabled) && o_.runtime->controls();
}

MeshTime GroupV2Routes::now() const {
  return o_.runtime ? o_.runtime->currentTime() : mesh::fromUnixMilli(base::DefaultClock()->NowMillis());
}

Response GroupV2Routes::handleGroupV2PubRoute(Request& r, std::string_view ownerPub,
                                              std::span<const std::string> segments) const {
  Response w = [&]() -> Response {
    if (segments.empty()) return notFound();
    const std::string& first = segments[0];
    if (segments.size() == 1 && first == "delivery-route") return handleGroupV2DeliveryRoutePublish(r, ownerPub);
    if (first == "device-credentials") return handleGroupV2DeviceCredentialRoute(r, ownerPub, segments.subspan(1));
    if (segments.size() == 1 && first == "operations") return handleGroupV2OperationIngress(r, ownerPub);
    if (segments.size() == 1 && first == "home-identity") return handleGroupV2HomeIdentity(r, ownerPub);
    if (segments.size() == 1) return handleGroupV2Create(r, ownerPub, first);
    if (segments.size() == 2) {
      if (segments[1] == "control") return handleGroupV2Control(r, ownerPub, first);
      if (segments[1] == "relay-lease") return handleGroupV2RelayLease(r, ownerPub, first);
      if (segments[1] == "state") return handleGroupV2State(r, ownerPub, first);
      if (segments[1] == "members") return handleGroupV2Members(r, ownerPub, first);
      if (segments[1] == "health") return handleGroupV2Health(r, ownerPub, first);
      if (segments[1] == "joins") return handleGroupV2Join(r, ownerPub, first);
      if (segments[1] == "leave") return handleGroupV2Leave(r, ownerPub, first);
      if (segments[1] == "key-packages") return handleGroupV2KeyPackages(r, ownerPub, first);
      if (segments[1] == "messages" || segments[1] == "sync" || segments[1] == "acks") {
        return handleGroupV2ClientRoute(r, ownerPub, first, segments[1]);
      }
    }
    if (segments.size() == 3 && segments[1] == "welcomes") {
      return handleGroupV2Welcome(r, ownerPub, first, false, segments[2]);
    }
    if (segments.size() == 4 && segments[1] == "welcomes" && segments[3] == "ack") {
      return handleGroupV2Welcome(r, ownerPub, first, true, segments[2]);
    }
    return notFound();
  }();
  prepareGroupV2Response(w);
  return w;
}

Response GroupV2Routes::handleGroupV2DeliveryRoutePublish(Request& r, std::string_view ownerPub) const {
  if (r.method != "PUT") return groupV2MethodNotAllowed("PUT");
  const auto* caller = base::http::identityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) {
    return problemReply(401, "user_auth_required", "The authenticated user must match ownerPub.");
  }
  if (!isCanonicalKey(ownerPub)) {
    return problemReply(400, "invalid_owner_pub", "ownerPub must be one canonical P-256 identity.");
  }
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !enabled(config::FlagGroupV2DeliveryEnabled) ||
      !o_.runtime->records()) {
    return problemReply(404, "group_delivery_route_unavailable",
                        "Group V2 delivery routes are disabled on this relay.");
  }
  const MeshTime at = now();
  const auto wall = o_.clock ? o_.clock->NowMillis() : base::DefaultClock()->NowMillis();
  if (!base::Allow(o_.identityLimit, "group-delivery-route-put:" + std::string(ownerPub), mesh::fromUnixMilli(wall))) {
    Response w = problemReply(429, "rate_limited", "Retry the Group V2 delivery route publication later.", 1000);
    w.headers.Set("Retry-After", "1");
    return w;
  }
  mesh::dht::GroupDeliveryRouteRecord route;
  if (auto problem = decodeGroupV2Request(r, kDeliveryRouteBodyLimit, route)) return std::move(*problem);
  if (route.ownerPub != ownerPub) {
    return problemReply(401, "owner_identity_mismatch",
                        "The authenticated user does not own this Group V2 delivery route.");
  }
  mesh::dht::RouteValidationOptions validation;
  validation.Now = at;
  validation.EndpointPolicy = o_.runtime->endpointPolicy();
  if (auto st = mesh::dht::ValidateGroupDeliveryRoute(r.ctx, route, validation); !st) {
    return problemReply(422, "invalid_group_delivery_route",
                        "The route signature, endpoint, lifetime, or semantic fields are invalid.");
  }
  auto published = o_.runtime->publishGroupDeliveryRoute(r.ctx, at, route);
  if (published.Err) {
    const Error& err = *published.Err;
    if (err.Is(ErrGroupDeliveryRouteStale)) {
      return problemReply(409, "group_delivery_route_stale", "A newer Group V2 delivery route is already durable.");
    }
    if (err.Is(ErrGroupDeliveryRouteEpochConflict)) {
      return problemReply(409, "group_delivery_route_conflict",
                          "The routeEpoch conflicts with different immutable content.");
    }
    if (err.Is(ErrGroupDeliveryRouteReplicationUnavailable) || err.Is(mesh::dht::ErrDHTWriteQuorum)) {
      Response w =
          problemReply(503, "group_delivery_route_replication_unavailable",
                       "The locally durable route could not be scheduled for continued DHT replication.", 1000);
      w.headers.Set("Retry-After", "1");
      return w;
    }
    return problemReply(503, "group_delivery_route_unavailable",
                        "The Group V2 delivery route could not be stored and replicated.", 1000);
  }
  const auto& pub = published.Publication;
  const bool duplicate = pub.Write && pub.Write->Disposition == mesh::dht::DHTRecordWriteDisposition::kDuplicate;
  groupDeliveryRoutePublishResultV1 body;
  body.ownerPub = std::string(ownerPub);
  body.routeKey = pub.RouteKey;
  body.recordHash = pub.RecordHash;
  body.routeEpoch = route.routeEpoch;
  body.result = duplicate ? "unchanged" : "stored";
  const mesh::dht::DHTReplicationResult replication = pub.Replication.value_or(mesh::dht::DHTReplicationResult{});
  body.durableReplicas = std::max<int64_t>(1, replication.Acknowledged);
  body.requiredReplicas = std::max<int64_t>(1, replication.WriteQuorum);
  body.durableAt = mesh::unixMilli(at);
  return writeBoundedGroupV2JSON(duplicate ? 200 : 201, body, kDeliveryRouteAnswerLimit);
}

Response GroupV2Routes::handleGroupV2DeviceCredentialRoute(Request& r, std::string_view ownerPub,
                                                           std::span<const std::string> rest) const {
  const auto* caller = base::http::identityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) {
    return problemReply(401, "user_auth_required", "The authenticated user must match ownerPub.");
  }
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->credentialStore()) {
    return problemReply(404, "group_unavailable", "Group V2 device credentials are disabled on this relay.");
  }
  if (r.method == "PUT" && rest.size() == 1) {
    DeviceCredentialRecord record;
    if (auto problem = decodeGroupV2Request(r, kCredentialLimit, record)) return std::move(*problem);
    if (record.ownerPub != ownerPub || record.deviceId != rest[0]) {
      return problemReply(400, "device_credential_binding_invalid",
                          "The credential must match ownerPub and deviceId from the route.");
    }
    auto written = o_.runtime->credentialStore()->Put(r.ctx, record, now());
    if (!written) return writeGroupV2ControlProblem(written.error());
    groupDeviceCredentialResultV1 body;
    body.disposition = std::string(DeviceCredentialWriteDispositionToWire(written->Disposition));
    body.currentEpoch = written->CurrentEpoch;
    body.recordHash = written->RecordHash;
    return writeBoundedGroupV2JSON(200, body, kCredentialLimit);
  }
  const bool revocationPath = rest.size() == 2 && rest[1] == "revocations";
  if (r.method == "POST" && revocationPath) {
    DeviceCredentialRevocationRecord record;
    if (auto problem = decodeGroupV2Request(r, kCredentialLimit, record)) return std::move(*problem);
    if (record.ownerPub != ownerPub || record.deviceId != rest[0]) {
      return problemReply(400, "device_revocation_binding_invalid",
                          "The revocation must match ownerPub and deviceId from the route.");
    }
    groupDeviceRevocationResultV1 body;
    DeviceCredentialRevocationWriteResult write;
    if (const auto& inbox = o_.runtime->inbox()) {
      // The revocation and the device's pending Inbox deliveries in one
      // transaction.
      auto applied = inbox->ApplyDeviceCredentialRevocation(r.ctx, record, now());
      if (!applied) return writeGroupV2ControlProblem(applied.error());
      write = applied->Revocation;
      body.revokedDeliveryRefs = applied->RevokedDeliveryRefs;
      body.terminalRecipients = applied->TerminalRecipients;
      body.bodiesReleased = applied->BodiesReleased;
      body.settlementsEnqueued = applied->SettlementsEnqueued;
    } else {
      auto stored = o_.runtime->revocations()->Put(r.ctx, record, now());
      if (!stored) return writeGroupV2ControlProblem(stored.error());
      write = *stored;
    }
    body.disposition = std::string(DeviceCredentialRevocationWriteDispositionToWire(write.Disposition));
    body.recordHash = write.RecordHash;
    body.matchesCurrentCredential = write.MatchesCurrentCredential;
    return writeBoundedGroupV2JSON(200, body, kCredentialLimit);
  }
  return groupV2MethodNotAllowed(revocationPath ? "POST" : "PUT");
}

Response GroupV2Routes::handleGroupV2Create(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (r.method != "PUT") return groupV2MethodNotAllowed("PUT");
  auto caller = requireGroupV2BoundDevice(r, ownerPub);
  if (!caller) return std::move(caller.error());
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->controls() || !o_.runtime->records() ||
      !o_.runtime->homeWritesEnabled()) {
    return problemReply(404, "group_unavailable", "New Group V2 creation is disabled on this relay.");
  }
  groupCreateRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kControlBodyLimit, req)) return std::move(*problem);
  const auto& d = req.descriptor;
  const auto& set = req.relaySet;
  // The caller is the path owner (bound device session); the descriptor
  // must name that owner and the set this relay as its Home.
  const bool agree =
      req.version == 1 && req.ownerDeviceId == (*caller)->deviceID && d.groupId == groupId && d.ownerPub == ownerPub &&
      set.groupId == groupId && set.primary.nodeId == o_.runtime->localNodeID() &&
      set.primary.serverPub == o_.runtime->localServerPub() && set.previousStateHeadHash == d.stateHeadHash &&
      d.relaySet.relayEpoch == set.relayEpoch && d.relaySet.primaryNodeId == set.primary.nodeId &&
      sameReplicas(set.replicas, d.relaySet.Replicas());
  if (!agree) {
    return problemReply(400, "invalid_group_creation",
                        "The descriptor, route, owner device, and current Home identity must agree.");
  }
  const MeshTime at = now();
  auto current = o_.runtime->credentialStore()->GetCurrent(r.ctx, ownerPub, (*caller)->deviceID, at);
  // A database that cannot be read is no verdict on the session.
  if (!current && base::pg::IsDatabaseError(current.error())) return writeGroupV2ControlProblem(current.error());
  if (!current || current->RecordHash != (*caller)->credentialHash) {
    return problemReply(401, "device_session_required", "The creator must use the current device-bound session.");
  }
  auto created = o_.runtime->controls()->CreateGroupWithOwnerDevice(r.ctx, d, req.ownerDeviceId, at);
  if (!created) return writeGroupV2ControlProblem(created.error());
  auto published = o_.runtime->publishGroupRelaySet(r.ctx, ownerPub, std::nullopt, at, set);

  groupCreateResultV1 body;
  body.disposition = std::string(GroupCreateDispositionToWire(created->Disposition));
  body.descriptorHash = created->DescriptorHash;
  body.head = homeHeadResponse(created->Head);
  body.routeWrite = writeWord(published.Publication.Write);
  body.routeReplication =
      routeReplicationResponse(published.Publication.Replication.value_or(mesh::dht::DHTReplicationResult{}));
  body.relayLease = relayLeaseResponse(groupRelayRouteStatus(set));
  int status = created->Disposition == GroupCreateDisposition::kCreated ? 201 : 200;
  if (published.Err) {
    if (!replicationPending(published.Err)) return writeGroupRoutePublicationProblem(*published.Err);
    status = 202;
  }
  return writeBoundedGroupV2JSON(status, body, kControlAnswerLimit);
}

Response GroupV2Routes::handleGroupV2Control(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (r.method != "POST") return groupV2MethodNotAllowed("POST");
  if (auto caller = requireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->controls()) {
    return problemReply(404, "group_unavailable", "Group V2 control writes are disabled on this relay.");
  }
  groupControlSubmissionRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kControlBodyLimit, req)) return std::move(*problem);
  auto submission = controlSubmission(req, ownerPub, groupId);
  if (!submission) return problemReply(400, "invalid_group_control", submission.error());
  const std::string& action = submission->Record.action;
  if (action == "member_add" || action == "device_add") {
    return problemReply(400, "join_endpoint_required", "Add controls must use the atomic joins endpoint.");
  }
  const MeshTime at = now();
  std::optional<uint64_t> expectedVersion;
  if (action == "relay_set_update") {
    auto head = o_.runtime->controls()->GetHomeHead(r.ctx, groupId);
    if (!head) return writeGroupV2ControlProblem(head.error());
    if (submission->RelaySet) {
      const auto& set = *submission->RelaySet;
      if (set.primary.nodeId != head->RelaySet.primaryNodeId || (set.replicas && !set.replicas->empty())) {
        return problemReply(409, "group_home_fixed", "The group remains on its existing Home relay.");
      }
    }
    expectedVersion = head->RelaySet.relayEpoch;
  }
  auto applied = o_.runtime->controls()->Apply(r.ctx, *submission, at);
  if (!applied) return writeGroupV2ControlProblem(applied.error());
  groupControlResultV1 body;
  body.disposition = std::string(ControlApplyDispositionToWire(applied->Disposition));
  body.recordHash = applied->RecordHash;
  body.groupSeq = applied->GroupSeq;
  body.head = homeHeadResponse(applied->Head);
  if (action == "relay_set_update" && submission->RelaySet &&
      (applied->Disposition == ControlApplyDisposition::kAccepted ||
       applied->Disposition == ControlApplyDisposition::kDuplicate)) {
    auto published =
        o_.runtime->publishGroupRelaySet(r.ctx, applied->Head.OwnerPub, expectedVersion, at, *submission->RelaySet);
    body.routeWrite = writeWord(published.Publication.Write);
    if (published.Publication.Replication) {
      body.routeReplication = routeReplicationResponse(*published.Publication.Replication);
    }
    if (published.Err) {
      if (published.Err->Is(mesh::dht::ErrDHTWriteQuorum)) {
        return writeBoundedGroupV2JSON(202, body, kControlAnswerLimit);
      }
      return writeGroupRoutePublicationProblem(*published.Err);
    }
  }
  return writeBoundedGroupV2JSON(200, body, kControlAnswerLimit);
}

Response GroupV2Routes::handleGroupV2RelayLease(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  if (auto caller = requireGroupV2UserSession(r, ownerPub); !caller) return std::move(caller.error());
  if (!o_.runtime || !enabled(config::FlagGroupV2Enabled) || !o_.runtime->controls() ||
      !o_.runtime->relayLeaseManager()) {
    return problemReply(404, "group_unavailable", "Group relay lease service is unavailable on this relay.");
  }
  auto head = o_.runtime->controls()->GetHomeHead(r.ctx, groupId);
  if (!head) return writeGroupV2ControlProblem(head.error());
  if (head->OwnerPub != ownerPub) {
    return problemReply(403, "group_control_unauthorized",
                        "Only the current Group owner can authorize the Home relay lease.");
  }
  const MeshTime at = now();
  if (r.method == "GET") {
    auto status = o_.runtime->relayLeaseManager()->Status(r.ctx, groupId, at);
    if (!status) return writeGroupRoutePublicationProblem(status.error());
    return writeBoundedGroupV2JSON(200, relayLeaseResponse(*status), kControlAnswerLimit);
  }
  if (r.method != "PUT") return groupV2MethodNotAllowed("GET, PUT");
  groupRelayLeaseRequestV1 req;
  if (auto problem = decodeGroupV2Request(r, kControlBodyLimit, req)) return std::move(*problem);
  const auto& set = req.relaySet;
  const bool keeps =
      req.version == 1 && set.groupId == groupId && req.credential.groupId == groupId &&
      set.primary.nodeId == o_.runtime->localNodeID() && set.primary.serverPub == o_.runtime->localServerPub() &&
      set.relayEpoch == head->RelaySet.relayEpoch && set.primary.nodeId == head->RelaySet.primaryNodeId &&
      sameReplicas(set.replicas, head->RelaySet.Replicas());
  if (!keeps) {
    return problemReply(400, "invalid_group_relay_lease",
                        "The relay lease must preserve the current signed Group Home route.");
  }
  auto outcome = o_.runtime->relayLeaseManager()->Authorize(r.ctx, ownerPub, set, req.credential, head->RelaySet, at);
  groupRelayLeaseStatusV1 body = relayLeaseResponse(outcome.Status);
  body.routeWrite = writeWord(outcome.Publication.Write);
  if (outcome.Publication.Replication) {
    body.routeReplication = routeReplicationResponse(*outcome.Publication.Replication);
  }
  int status = 200;
  if (outcome.Err) {
    if (!replicationPending(outcome.Err)) return writeGroupRoutePublicationProblem(*outcome.Err);
    status = 202;
  }
  return writeBoundedGroupV2JSON(status, body, kControlAnswerLimit);
}

void GroupV2RoutesComponent::RegisterRoutes(base::Routes& routes) const {
  std::shared_ptr<GroupV2Routes> s = routes_;
  routes.Owner("groups/v2",
               [s](Request& r, std::string_view owner, std::span<const std::string> rest) -> base::http::Reply {
                 return s->handleGroupV2PubRoute(r, owner, rest);
               });
  routes.Peer("/api/mesh/v1/groups/submit",
              [s](Request& r) -> base::http::Reply { return s->handleGroupV2HomeSubmit(r); });
  routes.Peer("/api/mesh/v1/groups/inbox-transport-key",
              [s](Request& r) -> base::http::Reply { return s->handleGroupV2InboxTransportKey(r); });
  routes.Peer("/api/mesh/v1/groups/deliver",
              [s](Request& r) -> base::http::Reply { return s->handleGroupV2InboxDeliver(r); });
  routes.Peer("/api/mesh/v1/groups/settlements",
              [s](Request& r) -> base::http::Reply { return s->handleGroupV2Settlement(r); });
  routes.Peer("/api/mesh/v1/groups/transit",
              [s](Request& r) -> base::http::Reply { return s->handleGroupV2Transit(r); });
  routes.Peer("/api/mesh/v1/groups/operations",
              [s](Request& r) -> base::http::Reply { return s->handleGroupV2OperationTarget(r); });
}

}  // namespace qel::groupv2
