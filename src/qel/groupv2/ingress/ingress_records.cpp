#include "qel/groupv2/ingress/ingress_records.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Result;
using base::Status;

Result<GroupIngressWorkBinding> computeGroupIngressWorkBinding(const groupIngressWorkV1& work) {
  if (work.version != 1) return Fail(ErrGroupIngressWorkVersion);
  const GroupApplicationEnvelope& e = work.envelope;
  groupIngressIdentityV1 identity{1, e.groupId, e.senderPub, e.senderDeviceId, e.messageId};
  GroupIngressWorkBinding binding;
  binding.Identity =
      QEL_TRY(unsea::DomainHashHex(kGroupIngressIdentityDomain, identity), "hash Group ingress identity");
  binding.PayloadHash = QEL_TRY(GroupApplicationEnvelopeHash(e), "hash Group ingress payload");
  binding.TargetNodeID = QEL_TRY(mesh::dht::GroupRelaySetKey(e.groupId), "derive Group ingress target");
  return binding;
}

bool validGroupIngressNodeID(std::string_view nodeID) {
  if (nodeID.size() != 64) return false;
  for (char c : nodeID) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status validateGroupIngressDurableRecord(const GroupIngressDurableRecord& r) {
  if (!validGroupIngressNodeID(r.EnvelopeID) || !validGroupIngressNodeID(r.PayloadHash) ||
      !validGroupIngressNodeID(r.CiphertextHash) || !validGroupIngressNodeID(r.HomeNodeID)) {
    return Fail(ErrGroupIngressDurableIdentity);
  }
  if (!mesh::dht::GroupRelaySetKey(r.GroupID)) return Fail(ErrGroupIngressDurableGroupID);
  if (r.SenderDeviceID.empty() || r.MessageID.empty() || !IsPositiveJSONSafeUint(r.RelayEpoch) ||
      r.MessageCreatedAt < 0 || r.MessageCreatedAt >= r.MessageExpiresAt || !IsJSONSafeMillis(r.MessageExpiresAt) ||
      r.DurableAt <= 0 || r.DurableAt >= r.MessageExpiresAt || r.StoredAt < 1 || !IsJSONSafeMillis(r.StoredAt)) {
    return Fail(ErrGroupIngressDurableLifetime);
  }
  const groupHomeDurableResultV1& res = r.Result;
  if (res.version != 1 || res.disposition != "home_durable" || res.groupId != r.GroupID ||
      res.senderDeviceId != r.SenderDeviceID || res.messageId != r.MessageID ||
      res.ciphertextHash != r.CiphertextHash || res.relayEpoch != r.RelayEpoch || res.homeNodeId != r.HomeNodeID ||
      res.durableAt != r.DurableAt || !IsPositiveJSONSafeUint(res.groupSeq)) {
    return Fail(ErrGroupIngressDurableBinding);
  }
  return base::Ok();
}

bool groupIngressDurableRecordEquivalent(const GroupIngressDurableRecord& a, const GroupIngressDurableRecord& b) {
  auto strip = [](GroupIngressDurableRecord r) {
    r.StoredAt = 0;
    r.MessageCreatedAt = 0;
    r.MessageExpiresAt = 0;
    r.Result.idempotentReplay = false;
    return r;
  };
  return strip(a) == strip(b);
}

}  // namespace qel::groupv2
