/*
 * Sends one envelope on its way: into a local mailbox through the adapter of its kind, or into
 * outbox rows for later delivery. With no route at hand, a single route job holds the bare
 * content. Once a route is known, the content is fanned out over its unexpired mailboxes, each
 * with its own transit block, and a mailbox on this relay is delivered to directly. The counts and
 * errors of a fan-out live in the call and are folded into one outcome at its end.
 */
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

std::string_view MeshDMIngressStateToWire(MeshDMIngressState s) {
  return s == MeshDMIngressState::kDurable ? "durable" : "queued";
}

Error MeshDMTerminalTargetsError::ToError() const {
  return Error(fmt::format("all {} resolved mailbox targets are terminal", count)).WithDetail(*this);
}

bool IsMeshMailboxKind(std::string_view kind) { return kind == "dm" || IsMeshFriendControlKind(kind); }

int64_t MeshHopCeiling(const Runtime& mesh) {
  const int64_t configured = mesh ? mesh.MaxHops() : kMaxHopCeiling;
  // A value out of range is not clamped to the nearer end: 0 and 33 both give 32, while 8 stays 8.
  return configured < 1 || configured > kMaxHopCeiling ? kMaxHopCeiling : configured;
}

MailboxRouting::MailboxRouting(Options options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = base::DefaultClock();
}

MeshTime MailboxRouting::Now() const { return FromUnixMilli(o_.clock->NowMillis()); }

bool MailboxRouting::StoresKind(std::string_view kind) const {
  if (!o_.destination) return false;
  if (kind == "dm") return o_.dm != nullptr;
  return IsMeshFriendControlKind(kind) && o_.friends != nullptr;
}

Result<DestinationDeliveryOutcome> MailboxRouting::DeliverMeshMailbox(const Context& ctx,
                                                                      const DestinationDeliveryRequest& request) const {
  if (!o_.destination) return Fail(ErrMeshMailboxDestinationUnavailable);
  const std::string& kind = request.envelope.kind;
  const MeshMailboxDestination* adapter = nullptr;
  if (kind == "dm") {
    adapter = o_.dm.get();
  } else if (IsMeshFriendControlKind(kind)) {
    adapter = o_.friends.get();
  }
  // Null both for a mailbox kind without an adapter here and for a kind that is no mailbox kind;
  // callers see the same error.
  if (adapter == nullptr) return Fail(ErrMeshMailboxDestinationUnavailable);
  return adapter->Deliver(ctx, o_.destination.get(), request);
}

Result<MeshEnvelope> MailboxRouting::MeshEnvelopeForMailbox(const MeshEnvelopeContent& content,
                                                            const dht::UserRelayMailbox& mailbox,
                                                            uint64_t routeEpoch) const {
  MeshEnvelope envelope;
  static_cast<MeshEnvelopeContent&>(envelope) = content;
  const int64_t hops = MaxHops();
  envelope.transit = MeshEnvelopeTransit{mailbox.nodeId, routeEpoch, hops, hops, {}};
  return AdvanceMeshEnvelopeTransit(envelope, o_.mesh.NodeID());
}

Result<MeshDMIngressOutcome> MailboxRouting::EnqueueUnresolvedMeshDMWithQuota(
    const Context& ctx, uint64_t knownEpoch, const MeshEnvelopeContent& content,
    const outbox::OutboxQuotaScope& scope) const {
  if (!o_.outbox) return Fail(Error("mesh ingress is not initialized"));
  std::string key = QEL_TRY(dht::UserRelayRouteKey(content.toPub));
  outbox::OutboxEnqueueRequest job;
  job.envelopeID = content.envelopeId;
  job.payloadHash = content.envelopeId;
  job.targetType = std::string(outbox::kOutboxTargetMailboxRoute);
  // The target field carries the recipient's route key here, not a node id. ExpandDMRoute derives
  // the key from the content again and rejects the job if the two differ.
  job.targetNodeID = std::move(key);
  job.quotaScope = scope;
  // The content goes in without a transit block, since no mailbox is chosen yet.
  job.payload = QEL_TRY(base::EncodeJSON(content));
  job.expiresAt = FromUnixMilli(content.expiresAt);
  // Inserted or already stored: the job stands either way.
  QEL_CHECK(o_.outbox->Enqueue(ctx, job));
  MeshDMIngressOutcome out;
  out.envelopeID = content.envelopeId;
  out.routeEpoch = knownEpoch;
  return out;
}

// Tries every unexpired mailbox, and a failure at one does not stop the others. One durable target
// makes the outcome durable, otherwise one queued target makes it a success, and errors surface
// only when there is neither. With three mailboxes, one expired, one stored here and one whose
// enqueue fails, the result is targetCount 2, durableTargets 1, failedTargets 1 and state durable.
Result<MeshDMIngressOutcome> MailboxRouting::EnqueueResolvedMeshDMWithQuota(
    const Context& ctx, MeshTime at, const MeshEnvelopeContent& content, const dht::UserRelayRouteRecord& route,
    const outbox::OutboxQuotaScope& scope) const {
  const RelayAdvertisement local = o_.mesh.Advertisement();
  MeshDMIngressOutcome out;
  out.envelopeID = content.envelopeId;
  out.routeEpoch = route.routeEpoch;
  std::vector<Error> errs;
  const int64_t nowMs = UnixMilli(at);

  for (const dht::UserRelayMailbox& mailbox : route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{})) {
    // A mailbox valid until exactly now is already expired, the same bound
    // MeshRouteSupersedesTarget uses.
    if (mailbox.validUntil <= nowMs) continue;
    ++out.targetCount;
    auto fail = [&](Error err) {
      ++out.failedTargets;
      errs.push_back(std::move(err));
    };
    auto envelope = MeshEnvelopeForMailbox(content, mailbox, route.routeEpoch);
    if (!envelope) {
      fail(envelope.error());
      continue;
    }

    if (!local.nodeId.empty() && mailbox.nodeId == local.nodeId) {
      // A matching node id is not enough to treat the mailbox as this relay's: the service key
      // must match too, and a mismatch fails this target alone.
      if (mailbox.serverPub != local.serverPub) {
        fail(NewMeshMailboxRouteError("route_invalid", false, route.routeEpoch,
                                      Error("local mailbox nodeId is bound to another service identity")));
        continue;
      }
      auto request = NewDestinationDeliveryRequest(*envelope, kMailboxTargetType, local.nodeId);
      if (!request) {
        fail(request.error());
        continue;
      }
      auto delivered = DeliverMeshMailbox(ctx, *request);
      if (!delivered) {
        fail(delivered.error());
        continue;
      }
      ++out.durableTargets;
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
    row.envelopeID = content.envelopeId;
    row.payloadHash = content.envelopeId;
    row.targetType = std::string(outbox::kOutboxTargetMailbox);
    row.targetNodeID = mailbox.nodeId;
    row.quotaScope = scope;
    row.payload = std::move(*payload);
    row.expiresAt = FromUnixMilli(content.expiresAt);
    auto enqueued = o_.outbox->Enqueue(ctx, row);
    if (!enqueued) {
      fail(enqueued.error());
      continue;
    }
    // Enqueue may return a row stored earlier, so its state decides the count: a delivered one is
    // durable already, and an expired or dead one counts as failed without adding to errs.
    switch (enqueued->entry.state) {
      case outbox::OutboxState::kPending:
      case outbox::OutboxState::kLeased: ++out.queuedTargets; break;
      case outbox::OutboxState::kDelivered: ++out.durableTargets; break;
      case outbox::OutboxState::kExpired:
      case outbox::OutboxState::kDeadLetter: ++out.failedTargets; break;
    }
  }

  if (out.targetCount == 0) {
    return Fail(NewMeshMailboxRouteError("route_stale", true, route.routeEpoch,
                                         Error("current user relay route has no unexpired mailbox")));
  }
  if (out.durableTargets > 0) {
    out.state = MeshDMIngressState::kDurable;
    return out;
  }
  if (out.queuedTargets > 0) return out;
  if (errs.size() == 1) return Fail(errs.front());
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  // Left only when every counted target has an expired or dead row: each other failure above has
  // put an error in errs.
  return Fail(MeshDMTerminalTargetsError{out.failedTargets}.ToError());
}

}  // namespace qel::mesh::delivery
