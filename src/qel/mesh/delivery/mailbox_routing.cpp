// Envelope mailbox routing and the mailbox dispatch of MeshDeliveryServer.

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int64_t kMaxHopCeiling = 32;

}  // namespace

std::string_view meshDMIngressStateToWire(meshDMIngressState s) {
  return s == meshDMIngressState::kDurable ? "durable" : "queued";
}

Error meshDMTerminalTargetsError::ToError() const {
  return Error(fmt::format("all {} resolved mailbox targets are terminal", count)).WithDetail(*this);
}

bool isMeshMailboxKind(std::string_view kind) { return kind == "dm" || isMeshFriendControlKind(kind); }

MeshTime MeshDeliveryServer::now() const {
  return fromUnixMilli(clock ? clock->NowMillis() : base::DefaultClock()->NowMillis());
}

int64_t MeshDeliveryServer::maxHops() const {
  const int64_t configured = mesh ? mesh.MaxHops() : kMaxHopCeiling;
  return configured < 1 || configured > kMaxHopCeiling ? kMaxHopCeiling : configured;
}

Result<DestinationDeliveryOutcome> MeshDeliveryServer::deliverMeshMailbox(
    const Context& ctx, const DestinationDeliveryRequest& request) const {
  if (!meshDestination) return Fail(ErrMeshMailboxDestinationUnavailable);
  const std::string& kind = request.Envelope.kind;
  const meshMailboxDestination* adapter = nullptr;
  if (kind == "dm") {
    adapter = meshDMDestination.get();
  } else if (isMeshFriendControlKind(kind)) {
    adapter = meshFriendDestination.get();
  }
  if (adapter == nullptr) return Fail(ErrMeshMailboxDestinationUnavailable);
  return adapter->deliver(ctx, meshDestination.get(), request);
}

Result<MeshEnvelope> MeshDeliveryServer::meshEnvelopeForMailbox(const MeshEnvelopeContent& content,
                                                                const dht::UserRelayMailbox& mailbox,
                                                                uint64_t routeEpoch) const {
  MeshEnvelope envelope;
  static_cast<MeshEnvelopeContent&>(envelope) = content;
  const int64_t hops = maxHops();
  envelope.transit = MeshEnvelopeTransit{mailbox.nodeId, routeEpoch, hops, hops, {}};
  return AdvanceMeshEnvelopeTransit(envelope, mesh.NodeID());
}

Result<meshDMIngressOutcome> MeshDeliveryServer::enqueueUnresolvedMeshDMWithQuota(
    const Context& ctx, uint64_t knownEpoch, const MeshEnvelopeContent& content,
    const outbox::OutboxQuotaScope& scope) const {
  if (!outbox) return Fail(Error("mesh ingress is not initialized"));
  std::string key = QEL_TRY(dht::UserRelayRouteKey(content.toPub));
  outbox::OutboxEnqueueRequest job;
  job.EnvelopeID = content.envelopeId;
  job.PayloadHash = content.envelopeId;
  job.TargetType = std::string(outbox::kOutboxTargetMailboxRoute);
  job.TargetNodeID = std::move(key);
  job.QuotaScope = scope;
  job.Payload = QEL_TRY(base::EncodeJSON(content));
  job.ExpiresAt = fromUnixMilli(content.expiresAt);
  // Inserted or already stored: the job stands either way.
  QEL_CHECK(outbox->Enqueue(ctx, job));
  if (wakeOutbox) wakeOutbox();
  meshDMIngressOutcome out;
  out.EnvelopeID = content.envelopeId;
  out.RouteEpoch = knownEpoch;
  return out;
}

Result<meshDMIngressOutcome> MeshDeliveryServer::enqueueResolvedMeshDMWithQuota(
    const Context& ctx, MeshTime at, const MeshEnvelopeContent& content, const dht::UserRelayRouteRecord& route,
    const outbox::OutboxQuotaScope& scope) const {
  const RelayAdvertisement local = mesh.Advertisement();
  meshDMIngressOutcome out;
  out.EnvelopeID = content.envelopeId;
  out.RouteEpoch = route.routeEpoch;
  std::vector<Error> errs;
  const int64_t nowMs = unixMilli(at);

  for (const dht::UserRelayMailbox& mailbox : route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{})) {
    if (mailbox.validUntil <= nowMs) continue;
    ++out.TargetCount;
    auto fail = [&](Error err) {
      ++out.FailedTargets;
      errs.push_back(std::move(err));
    };
    auto envelope = meshEnvelopeForMailbox(content, mailbox, route.routeEpoch);
    if (!envelope) {
      fail(envelope.error());
      continue;
    }

    if (!local.nodeId.empty() && mailbox.nodeId == local.nodeId) {
      if (mailbox.serverPub != local.serverPub) {
        fail(newMeshMailboxRouteError("route_invalid", false, route.routeEpoch,
                                      Error("local mailbox nodeId is bound to another service identity")));
        continue;
      }
      auto request = NewDestinationDeliveryRequest(*envelope, kMailboxTargetType, local.nodeId);
      if (!request) {
        fail(request.error());
        continue;
      }
      auto delivered = deliverMeshMailbox(ctx, *request);
      if (!delivered) {
        fail(delivered.error());
        continue;
      }
      ++out.DurableTargets;
      continue;
    }

    if (!outbox) {
      fail(Error("mesh ingress is not initialized"));
      continue;
    }
    auto payload = base::EncodeJSON(*envelope);
    if (!payload) {
      fail(payload.error());
      continue;
    }
    outbox::OutboxEnqueueRequest row;
    row.EnvelopeID = content.envelopeId;
    row.PayloadHash = content.envelopeId;
    row.TargetType = std::string(outbox::kOutboxTargetMailbox);
    row.TargetNodeID = mailbox.nodeId;
    row.QuotaScope = scope;
    row.Payload = std::move(*payload);
    row.ExpiresAt = fromUnixMilli(content.expiresAt);
    auto enqueued = outbox->Enqueue(ctx, row);
    if (!enqueued) {
      fail(enqueued.error());
      continue;
    }
    if (wakeOutbox) wakeOutbox();
    switch (enqueued->Entry.State) {
      case outbox::OutboxState::kPending:
      case outbox::OutboxState::kLeased: ++out.QueuedTargets; break;
      case outbox::OutboxState::kDelivered: ++out.DurableTargets; break;
      case outbox::OutboxState::kExpired:
      case outbox::OutboxState::kDeadLetter: ++out.FailedTargets; break;
    }
  }

  if (out.TargetCount == 0) {
    return Fail(newMeshMailboxRouteError("route_stale", true, route.routeEpoch,
                                         Error("current user relay route has no unexpired mailbox")));
  }
  if (out.DurableTargets > 0) {
    out.State = meshDMIngressState::kDurable;
    return out;
  }
  if (out.QueuedTargets > 0) return out;
  if (errs.size() == 1) return Fail(errs.front());
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  return Fail(meshDMTerminalTargetsError{out.FailedTargets}.ToError());
}

}  // namespace qel::mesh::delivery
