/*
 * Derives the hashes that key a submitted message and checks the durable results stored under
 * them. A work item becomes a binding of identity, payload hash and target, and the identity then
 * serves as the envelopeID of a durable record. One check guards such a record field by field, and
 * the comparisons decide whether two records, or a queued payload and an envelope, stand for one
 * message. The functions hold no state and touch no storage.
 */
#include "qel/groupv2/ingress/ingress_records.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Result;
using base::Status;

// Envelopes that differ only in createdAt share an identity but not a payload hash, which covers
// the whole envelope. The work's two hints enter none of the three values.
Result<GroupIngressWorkBinding> ComputeGroupIngressWorkBinding(const groupIngressWorkV1& work) {
  if (work.version != 1) return Fail(ErrGroupIngressWorkVersion);
  const GroupApplicationEnvelope& e = work.envelope;
  groupIngressIdentityV1 identity{1, e.groupId, e.senderPub, e.senderDeviceId, e.messageId};
  GroupIngressWorkBinding binding;
  binding.identity =
      QEL_TRY(unsea::DomainHashHex(kGroupIngressIdentityDomain, identity), "hash Group ingress identity");
  binding.payloadHash = QEL_TRY(GroupApplicationEnvelopeHash(e), "hash Group ingress payload");
  binding.targetNodeID = QEL_TRY(mesh::dht::GroupRelaySetKey(e.groupId), "derive Group ingress target");
  return binding;
}

// Upper-case hex is refused, so one hash has one spelling and plain string comparison is enough.
bool ValidGroupIngressNodeID(std::string_view nodeID) {
  if (nodeID.size() != 64) return false;
  for (char c : nodeID) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status ValidateGroupIngressDurableRecord(const GroupIngressDurableRecord& r) {
  if (!ValidGroupIngressNodeID(r.envelopeID) || !ValidGroupIngressNodeID(r.payloadHash) ||
      !ValidGroupIngressNodeID(r.ciphertextHash) || !ValidGroupIngressNodeID(r.homeNodeID)) {
    return Fail(ErrGroupIngressDurableIdentity);
  }
  // The key is derived only to learn whether the group id is usable; its value is dropped.
  if (!mesh::dht::GroupRelaySetKey(r.groupID)) return Fail(ErrGroupIngressDurableGroupID);
  // With an expiry of 1000, a durableAt of 999 passes and 1000 fails. durableAt is not compared
  // with messageCreatedAt, and storedAt may lie past expiry.
  if (r.senderDeviceID.empty() || r.messageID.empty() || !IsPositiveJSONSafeUint(r.relayEpoch) ||
      r.messageCreatedAt < 0 || r.messageCreatedAt >= r.messageExpiresAt || !IsJSONSafeMillis(r.messageExpiresAt) ||
      r.durableAt <= 0 || r.durableAt >= r.messageExpiresAt || r.storedAt < 1 || !IsJSONSafeMillis(r.storedAt)) {
    return Fail(ErrGroupIngressDurableLifetime);
  }
  // groupSeq exists only inside the result, so it gets a range check instead of a comparison;
  // idempotentReplay may be either value.
  const groupHomeDurableResultV1& res = r.result;
  if (res.version != 1 || res.disposition != "home_durable" || res.groupId != r.groupID ||
      res.senderDeviceId != r.senderDeviceID || res.messageId != r.messageID ||
      res.ciphertextHash != r.ciphertextHash || res.relayEpoch != r.relayEpoch || res.homeNodeId != r.homeNodeID ||
      res.durableAt != r.durableAt || !IsPositiveJSONSafeUint(res.groupSeq)) {
    return Fail(ErrGroupIngressDurableBinding);
  }
  return base::Ok();
}

bool GroupIngressDurableRecordEquivalent(const GroupIngressDurableRecord& a, const GroupIngressDurableRecord& b) {
  // Takes the record by value, so clearing fields leaves the caller's copy alone.
  auto strip = [](GroupIngressDurableRecord r) {
    r.storedAt = 0;
    r.messageCreatedAt = 0;
    r.messageExpiresAt = 0;
    r.result.idempotentReplay = false;
    return r;
  };
  return strip(a) == strip(b);
}

bool GroupIngressDurableRecordSameMessage(const GroupIngressDurableRecord& a, const GroupIngressDurableRecord& b) {
  if (a.ciphertextHash != b.ciphertextHash) return false;
  GroupIngressDurableRecord other = b;
  other.payloadHash = a.payloadHash;
  return GroupIngressDurableRecordEquivalent(a, other);
}

bool GroupIngressWorkHoldsMessage(std::string_view storedPayload, const GroupApplicationEnvelope& envelope) {
  groupIngressWorkV1 stored;
  // A stored payload that does not decode counts as holding another message, not as an error.
  if (!unsea::DecodeStrictJSON(storedPayload, stored)) return false;
  const GroupApplicationEnvelope& e = stored.envelope;
  return e.groupId == envelope.groupId && e.senderPub == envelope.senderPub &&
         e.senderDeviceId == envelope.senderDeviceId && e.messageId == envelope.messageId &&
         e.ciphertextHash == envelope.ciphertextHash;
}

}  // namespace qel::groupv2
