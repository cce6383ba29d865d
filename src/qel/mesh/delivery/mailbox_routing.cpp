#include "qel/mesh/delivery/mailbox_routing.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int64_t kMaxHopCeiling = 32;

}  // namespace

std::string_view meshDMIngressStateToWire(MeshDMIngressState s) {
  return s == MeshDMIngressState::kDurable ? "durable" : "queued";
}

Error MeshDMTerminalTargetsError::ToError() const {
  return Error(fmt::format("all {} resolved mailbox targets are terminal", count)).WithDetail(*this);
}

bool isMeshMailboxKind(std::string_view kind) { return kind == "dm" || isMeshFriendControlKind(kind); }

int64_t meshHopCeiling(const Runtime& mesh) {
  const int64_t configured = mesh ? mesh.MaxHops() : kMaxHopCeiling;
  return configured < 1 || configured > kMaxHopCeiling ? kMaxHopCeiling : configured;
}

MailboxRouting::MailboxRouting(Options options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = base::DefaultClock();
}

MeshTime MailboxRouting::now() const { return fromUnixMilli(o_.clock->NowMillis()); }

bool MailboxRouting::storesKind(std::string_view kind) const {
  if (!o_.destination) return false;
  if (kind == "dm") return o_.dm != nullptr;
  return isMeshFriendControlKind(kind) && o_.friends != nullptr;
}

Result<DestinationDeliveryOutcome> MailboxRouting::deliverMeshMailbox(const Context& ctx,
                                                                      const DestinationDeliveryRequest& request) const {
  if (!o_.destination) return Fail(ErrMeshMailboxDestinationUnavailable);
  const std::string& kind = request.Envelope.kind;
  const MeshMailboxDestination* adapter = nullptr;
  if (kind == "dm") {
    adapter = o_.dm.get();
  } else if (isMeshFriendControlKind(kind)) {
    adapter = o_.friends.get();
  }
  if (adapter == nullptr) return Fail(ErrMeshMailboxDestinationUnavailable);
  return adapter->deliver(ctx, o_.destination.get(), request);
}

Result<MeshEnvelope> MailboxRouting::meshEnvelopeForMailbox(const MeshEnvelopeContent& content,
                                                            const dht::UserRelayMailbox& mailbox,
                                                            uint64_t routeEpoch) const {
  MeshEnvelope envelope;
  static_cast<MeshEnvelopeContent&>(envelope) = content;
  const int64_t hops = maxHops();
  envelope.transit = MeshEnvelopeTransit{mailbox.nodeId, routeEpoch, hops, hops, {}};
  return AdvanceMeshEnvelopeTransit(envelope, o_.mesh.NodeID());
}

Result<MeshDMIngressOutcome> MailboxRouting::enqueueUnresolvedMeshDMWithQuota(
    const Context& ctx, uint64_t knownEpoch, const MeshEnvelopeContent& content,
    const outbox::OutboxQuotaScope& scope) const {
  if (!o_.outbox) return Fail(Error("mesh ingress is not initialized"));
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
  QEL_CHECK(o_.outbox->Enqueue(ctx, job));
  MeshDMIngressOutcome out;
  out.EnvelopeID = content.envelopeId;
  out.RouteEpoch = knownEpoch;
  return out;
}

Result<MeshDMIngressOutcome> MailboxRouting::enqueueResolvedMeshDMWithQuota(
    const Context& ctx, MeshTime at, const MeshEnvelopeContent& content, const dht::UserRelayRouteRecord& route,
    const outbox::OutboxQuotaScope& scope) const {
  const RelayAdvertisement local = o_.mesh.Advertisement();
  MeshDMIngressOutcome out;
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

    if (!o_.outbox) {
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
    auto enqueued = o_.outbox->Enqueue(ctx, row);
    if (!enqueued) {
      fail(enqueued.error());
      continue;
    }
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
    out.State = MeshDMIngressState::kDurable;
    return out;
  }
  if (out.QueuedTargets > 0) return out;
  if (errs.size() == 1) return Fail(errs.front());
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  return Fail(MeshDMTerminalTargetsError{out.FailedTargets}.ToError());
}

}  // namespace qel::mesh::delivery
