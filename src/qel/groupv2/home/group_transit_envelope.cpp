/*
 * Builds, checks and advances the signed envelopes that carry one Group request from an origin
 * relay to a target relay. Creation fills a signing projection, normalizes it, hashes and signs
 * it, then puts the finished envelope through the same validation a receiver runs. Validation
 * rebuilds the projection, normalizes a copy and demands that both be equal, so a different
 * spelling of the same content is refused instead of repaired. Normalization ends in one routine
 * per kind, which ties the payload to the envelope's target. Advancing changes just the hop state,
 * which lies outside the projection, so the id and signature still hold at the next relay.
 */
#include "qel/groupv2/home/group_transit_envelope.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Both wire conversions read this table. The strings go into the signed projection, so changing
// one changes the envelopeId and signature of that kind.
constexpr std::array<std::pair<GroupTransitKind, std::string_view>, 5> kKinds = {{
    {GroupTransitKind::kClientOperation, "client_operation"},
    {GroupTransitKind::kHomeSubmission, "home_submission"},
    {GroupTransitKind::kInboxDelivery, "inbox_delivery"},
    {GroupTransitKind::kDeliverySettlement, "delivery_settlement"},
    {GroupTransitKind::kInboxTransportKey, "inbox_transport_key"},
}};

// Looks for just two of the foreign payloads, because NormalizeGroupTransitProjection has already
// refused a stray clientOperation or settlement before it dispatches here.
Status NormalizeInboxDelivery(const groupTransitSigningProjection& p) {
  const GroupTransitPayload& pl = p.payload;
  if (!pl.inboxDelivery || pl.homeSubmission || pl.inboxTransportKey) return Fail(ErrTransitInboxOnly);
  // Normalizing a copy and comparing it with the original turns the normalizer into a
  // canonical-form check. The projection is const here, so a batch that would need rewriting is
  // refused, not corrected.
  SealedGroupDeliveryBatch copy = *pl.inboxDelivery;
  if (auto st = NormalizeSealedGroupDeliveryBatch(&copy); !st) {
    return Fail(WrapCoded(ErrTransitInboxSealed, st.error()));
  }
  if (!(copy == *pl.inboxDelivery)) return Fail(ErrTransitInboxNotCanonical);
  // The batch must expire at exactly the envelope's expiresAt; a millisecond either way is
  // refused.
  if (copy.targetInboxNodeId != p.targetNodeId || copy.expiresAt != p.expiresAt) return Fail(ErrTransitInboxBinding);
  return base::Ok();
}

}  // namespace

bool GroupHomeSubmissionWrapperValid(const GroupHomeSubmission& s) {
  // The empty check matters because two blank group ids would otherwise count as a match.
  return s.version == 1 && !s.relaySet.groupId.empty() && s.relaySet.groupId == s.envelope.groupId;
}

namespace {

Status NormalizeHomeSubmission(const groupTransitSigningProjection& p) {
  const GroupTransitPayload& pl = p.payload;
  if (!pl.homeSubmission || pl.inboxDelivery || pl.inboxTransportKey) return Fail(ErrTransitHomeOnly);
  const GroupHomeSubmission& s = *pl.homeSubmission;
  // The target must be the primary of the submitted relay set, by node id and by key; being listed
  // as a replica is not enough.
  if (!GroupHomeSubmissionWrapperValid(s) || s.relaySet.primary.nodeId != p.targetNodeId ||
      s.relaySet.primary.serverPub != p.targetServerPub || s.envelope.expiresAt != p.expiresAt) {
    return Fail(ErrTransitHomeBinding);
  }
  // The two hashes are computed for their failures alone and the values are dropped. A relay set
  // or application envelope that cannot be hashed is refused here, with the cause kept in the
  // error.
  if (auto h = mesh::dht::GroupRelaySetHash(s.relaySet); !h) {
    return Fail(WrapCoded(ErrTransitHomeRelaySetHash, h.error()));
  }
  if (auto h = GroupApplicationEnvelopeHash(s.envelope); !h) {
    return Fail(WrapCoded(ErrTransitHomeEnvelopeHash, h.error()));
  }
  return base::Ok();
}

Status NormalizeClientOperation(const groupTransitSigningProjection& p) {
  const GroupTransitPayload& pl = p.payload;
  if (!pl.clientOperation || pl.homeSubmission || pl.inboxDelivery || pl.inboxTransportKey) {
    return Fail(ErrTransitOperationBinding);
  }
  const SealedClientOperation& op = *pl.clientOperation;
  // The reply key must be the origin's own, which binds the answer to the relay that started the
  // envelope. The hash is checked for form only; nothing here compares it with the encrypted
  // request.
  if (op.targetNodeId != p.targetNodeId || op.targetServerPub != p.targetServerPub ||
      op.replyServerPub != p.originServerPub || op.expiresAt != p.expiresAt || !mesh::IsLowerHex64(op.requestHash) ||
      op.encrypted.ciphertext.empty()) {
    return Fail(ErrTransitOperationBinding);
  }
  return base::Ok();
}

Status NormalizeSettlement(const groupTransitSigningProjection& p) {
  const GroupTransitPayload& pl = p.payload;
  if (!pl.settlement || pl.homeSubmission || pl.inboxDelivery || pl.inboxTransportKey) {
    return Fail(ErrTransitSettlementOnly);
  }
  const GroupDeliverySettlement& s = *pl.settlement;
  // A settlement travels from Inbox to Home, so the origin is matched with the inbox fields and
  // the target with the home. Its expiry may be later than the envelope's but not earlier, unlike
  // the other payloads with an expiry, which must match exactly.
  if (s.homeNodeId != p.targetNodeId || s.inboxNodeId != p.originNodeId || s.inboxServerPub != p.originServerPub ||
      s.expiresAt < p.expiresAt) {
    return Fail(ErrTransitSettlementBinding);
  }
  // As of the envelope's creation: a settlement may be carried for as long
  // as the envelope lives.
  return ValidateGroupDeliverySettlement(s, mesh::FromUnixMilli(p.createdAt), {}, "", "", "");
}

Status NormalizeTransportKeyRequest(groupTransitSigningProjection& p) {
  GroupTransitPayload& pl = p.payload;
  if (!pl.inboxTransportKey || pl.homeSubmission || pl.inboxDelivery) return Fail(ErrTransitKeyOnly);
  // This routine writes into the projection, hence the non-const parameter. On creation the
  // lower-cased id is what gets signed; on a received envelope the same rewrite makes the
  // comparison in ValidateGroupTransitEnvelope fail.
  pl.inboxTransportKey->targetInboxNodeId = mesh::TrimLower(pl.inboxTransportKey->targetInboxNodeId);
  if (pl.inboxTransportKey->version != 1 || pl.inboxTransportKey->targetInboxNodeId != p.targetNodeId) {
    return Fail(ErrTransitKeyBinding);
  }
  return base::Ok();
}

// A caller can tighten the limit but not raise it: 3 stays 3, while 0 and 32 both become 8.
int64_t EffectiveMaxHops(int64_t maxHops) {
  return maxHops >= 1 && maxHops <= kMaxGroupTransitHops ? maxHops : kMaxGroupTransitHops;
}

}  // namespace

std::string_view GroupTransitKindToWire(GroupTransitKind kind) {
  for (const auto& [k, wire] : kKinds) {
    if (k == kind) return wire;
  }
  // A value outside the table gives an empty string, which GroupTransitKindFromWire does not
  // recognise, so normalization then ends in ErrTransitKind.
  return "";
}

std::optional<GroupTransitKind> GroupTransitKindFromWire(std::string_view text) {
  for (const auto& [k, wire] : kKinds) {
    if (wire == text) return k;
  }
  return std::nullopt;
}

// Initialization is by position and most of the fields are strings, so a swapped pair would still
// compile. Keep the order equal to the struct's declaration. envelopeId, originSignature and
// transit are left out, which is why they can be set or changed without altering what is signed.
groupTransitSigningProjection GroupTransitProjection(const GroupTransitEnvelope& e) {
  return groupTransitSigningProjection{e.version,         e.kind,     e.originNodeId, e.originServerPub, e.targetNodeId,
                                       e.targetServerPub, e.hopLimit, e.createdAt,    e.expiresAt,       e.payload};
}

// Node ids are trimmed and lower-cased, and keys made canonical, before the two are checked
// against each other. version and hopLimit are not examined here; the creating and validating
// functions check them. On failure the projection may be left partly rewritten.
Status NormalizeGroupTransitProjection(groupTransitSigningProjection* p) {
  if (!p) return Fail(ErrTransitProjectionRequired);
  p->originNodeId = mesh::TrimLower(p->originNodeId);
  p->targetNodeId = mesh::TrimLower(p->targetNodeId);
  auto origin = unsea::CanonicalPublicKey(p->originServerPub);
  if (!origin) return Fail(ErrTransitOriginPub);
  auto target = unsea::CanonicalPublicKey(p->targetServerPub);
  if (!target) return Fail(ErrTransitTargetPub);
  p->originServerPub = *origin;
  p->targetServerPub = *target;
  if (auto st = unsea::ValidateNodeID(p->originNodeId, p->originServerPub); !st) {
    return Fail(WrapCoded(ErrTransitOriginIdentity, st.error()));
  }
  if (auto st = unsea::ValidateNodeID(p->targetNodeId, p->targetServerPub); !st) {
    return Fail(WrapCoded(ErrTransitTargetIdentity, st.error()));
  }
  // Compared after normalization, so a difference in case or outer spaces cannot make one relay
  // look like two.
  if (p->originNodeId == p->targetNodeId) return Fail(ErrTransitSameRelay);
  if (!IsJSONSafeMillis(p->createdAt) || !IsJSONSafeMillis(p->expiresAt) || p->createdAt >= p->expiresAt) {
    return Fail(ErrTransitLifetimeOrder);
  }
  // An unrecognised kind leaves this empty, and an empty optional differs from each named kind. An
  // unknown kind with a clientOperation or settlement is therefore reported as an unexpected
  // payload, and only otherwise as ErrTransitKind below.
  const auto kind = GroupTransitKindFromWire(p->kind);
  if (p->payload.clientOperation && kind != GroupTransitKind::kClientOperation) {
    return Fail(ErrTransitUnexpectedOperation);
  }
  if (p->payload.settlement && kind != GroupTransitKind::kDeliverySettlement) {
    return Fail(ErrTransitUnexpectedSettlement);
  }
  if (!kind) return Fail(ErrTransitKind);
  switch (*kind) {
    case GroupTransitKind::kInboxDelivery: return NormalizeInboxDelivery(*p);
    case GroupTransitKind::kHomeSubmission: return NormalizeHomeSubmission(*p);
    case GroupTransitKind::kClientOperation: return NormalizeClientOperation(*p);
    case GroupTransitKind::kDeliverySettlement: return NormalizeSettlement(*p);
    case GroupTransitKind::kInboxTransportKey: return NormalizeTransportKeyRequest(*p);
  }
  return Fail(ErrTransitKind);
}

Result<GroupTransitEnvelope> NewGroupTransitEnvelope(const unsea::SigningIdentity& origin,
                                                     std::string_view targetNodeID, std::string_view targetServerPub,
                                                     GroupTransitKind kind, GroupTransitPayload payload,
                                                     int64_t hopLimit, mesh::MeshTime createdAt,
                                                     mesh::MeshTime expiresAt) {
  const mesh::MeshTime created = mesh::MeshNowOr(createdAt);
  if (hopLimit < 1 || hopLimit > kMaxGroupTransitHops) return Fail(ErrTransitHopLimitRange);
  groupTransitSigningProjection p;
  p.version = 1;
  p.kind = std::string(GroupTransitKindToWire(kind));
  p.originNodeId = origin.NodeID();
  p.originServerPub = origin.ServerPub();
  p.targetNodeId = std::string(targetNodeID);
  p.targetServerPub = std::string(targetServerPub);
  p.hopLimit = hopLimit;
  p.createdAt = mesh::UnixMilli(created);
  p.expiresAt = mesh::UnixMilli(expiresAt);
  p.payload = std::move(payload);
  // Must come before hashing and signing, so that both cover the canonical form a receiver will
  // rebuild.
  QEL_CHECK(NormalizeGroupTransitProjection(&p));
  GroupTransitEnvelope e;
  e.envelopeId = QEL_TRY(unsea::DomainHashHex(kGroupTransitEnvelopeDomain, p));
  e.originSignature = QEL_TRY(origin.Sign(kGroupTransitEnvelopeDomain, p));
  // The strings and payload are moved out of p only from here on, after the hash and the signature
  // have read them.
  e.version = p.version;
  e.kind = std::move(p.kind);
  e.originNodeId = std::move(p.originNodeId);
  e.originServerPub = std::move(p.originServerPub);
  e.targetNodeId = std::move(p.targetNodeId);
  e.targetServerPub = std::move(p.targetServerPub);
  e.hopLimit = p.hopLimit;
  e.createdAt = p.createdAt;
  e.expiresAt = p.expiresAt;
  e.payload = std::move(p.payload);
  e.transit.remainingHops = hopLimit;
  // The zero arguments select the defaults. This is where a lifetime above 30 days or an oversized
  // payload is caught, since normalization tests neither.
  QEL_CHECK(ValidateGroupTransitEnvelope(e, created, {}, {}, 0));
  return e;
}

Status ValidateGroupTransitEnvelope(const GroupTransitEnvelope& e, mesh::MeshTime now,
                                    std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxLifetime,
                                    int64_t maxHops) {
  if (e.version != 1) return Fail(ErrTransitVersion);
  const groupTransitSigningProjection received = GroupTransitProjection(e);
  groupTransitSigningProjection normalized = received;
  QEL_CHECK(NormalizeGroupTransitProjection(&normalized));
  // An upper-case node id, for example, is lower-cased in the copy, no longer equals the received
  // one and is refused even if it was signed that way.
  if (!(normalized == received)) return Fail(ErrTransitNotCanonical);
  if (e.hopLimit < 1 || e.hopLimit > EffectiveMaxHops(maxHops)) return Fail(ErrTransitHopLimit);
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  const int64_t lifetimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          maxLifetime > std::chrono::nanoseconds::zero() ? maxLifetime : kDefaultGroupTransitLifetime)
          .count();
  // Skew is granted to the creation time only. Expiry is exclusive and strict: at nowMs equal to
  // expiresAt the envelope is already refused. A lifetime of exactly lifetimeMs passes.
  if (e.createdAt > nowMs + SkewMillis(GroupClockSkew(clockSkew)) || nowMs >= e.expiresAt ||
      e.expiresAt - e.createdAt > lifetimeMs) {
    return Fail(ErrTransitLifetime);
  }
  // Hash and signature are checked over the received projection, which by now is known to equal
  // its normal form.
  auto id = unsea::DomainHashHex(kGroupTransitEnvelopeDomain, received);
  if (!id || *id != e.envelopeId) return Fail(ErrTransitEnvelopeID);
  if (!unsea::VerifySignature(kGroupTransitEnvelopeDomain, received, e.originSignature, e.originServerPub)) {
    return Fail(ErrTransitSignature);
  }
  QEL_CHECK(ValidateGroupTransitState(e.transit.remainingHops, e.transit.visited, e.hopLimit));
  // The bound applies to the whole encoded envelope, hop state included, so the visited list
  // counts towards it.
  const size_t bound = e.kind == GroupTransitKindToWire(GroupTransitKind::kClientOperation)
                           ? kMaxClientOperationTransitBytes
                           : kMaxGroupTransitBytes;
  if (!EncodedWithin(e, bound)) return Fail(ErrTransitTooLarge);
  return base::Ok();
}

Status ValidateGroupTransitState(int64_t remainingHops, const std::vector<std::string>& visited, int64_t hopLimit) {
  // Each hop spent must have left one node: with hopLimit 4 and 3 remaining, exactly one visited
  // id is expected. The range checks come first, so the subtraction cannot go negative.
  if (hopLimit < 1 || hopLimit > kMaxGroupTransitHops || remainingHops < 0 || remainingHops > hopLimit ||
      static_cast<int64_t>(visited.size()) != hopLimit - remainingHops) {
    return Fail(ErrTransitHopState);
  }
  // The views point into visited, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& node : visited) {
    if (!mesh::IsLowerHex64(node)) return Fail(ErrTransitVisitedNodeID);
    if (!seen.insert(node).second) return Fail(ErrTransitVisitedLoop);
  }
  return base::Ok();
}

Result<GroupTransitEnvelope> AdvanceGroupTransitEnvelope(std::string_view nodeID,
                                                         const GroupTransitEnvelope& envelope) {
  const std::string node = mesh::TrimLower(nodeID);
  if (!mesh::IsLowerHex64(node)) return Fail(ErrTransitCurrentRelay);
  // The state must be consistent before it is changed. Signature, id and lifetime are not looked
  // at here; those belong to ValidateGroupTransitEnvelope.
  QEL_CHECK(ValidateGroupTransitState(envelope.transit.remainingHops, envelope.transit.visited, envelope.hopLimit));
  if (envelope.transit.remainingHops < 1) return Fail(ErrTransitHopsExhausted);
  if (std::find(envelope.transit.visited.begin(), envelope.transit.visited.end(), node) !=
      envelope.transit.visited.end()) {
    return Fail(ErrTransitLoopDetected);
  }
  GroupTransitEnvelope next = envelope;
  // The push and the decrement go together, or the count rule in ValidateGroupTransitState would
  // no longer hold.
  next.transit.visited.push_back(node);
  next.transit.remainingHops -= 1;
  return next;
}

}  // namespace qel::groupv2
