/*
 * Creates and checks signed receipts in which a home node states that it has held a group message
 * since durableAt, until expiresAt. Both paths go through the same normalization: creation
 * normalizes the payload and then signs it, while validation normalizes a copy and rejects the
 * receipt if anything changed. A receipt is therefore accepted only in the exact form that
 * creation would have signed.
 */
#include "qel/groupv2/home/home_durable_receipt.hpp"

#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

// Rewrites the payload in place and stops at the first error, so a failed call can leave it partly
// normalized. The version is not checked here; validation does that itself.
Status NormalizeGroupHomeDurableReceiptPayload(GroupHomeDurableReceiptPayload* p) {
  if (!p) return Fail(ErrHomeReceiptPayloadRequired);
  if (auto st = mesh::dht::GroupRelaySetKey(p->groupId); !st) {
    return Fail(WrapCoded(ErrHomeReceiptGroupID, st.error()));
  }
  QEL_CHECK(ValidateOpaqueID(p->senderDeviceId, "senderDeviceId"));
  QEL_CHECK(ValidateOpaqueID(p->messageId, "messageId"));
  p->ciphertextHash = mesh::TrimLower(p->ciphertextHash);
  if (!ValidateSHA256Hex(p->ciphertextHash)) return Fail(ErrHomeReceiptCiphertextHash);
  if (!IsPositiveJSONSafeUint(p->groupSeq) || !IsPositiveJSONSafeUint(p->relayEpoch)) {
    return Fail(ErrHomeReceiptSequence);
  }
  p->homeNodeId = mesh::TrimLower(p->homeNodeId);
  // The key must be in canonical form before the node ID is checked against it below.
  auto key = unsea::CanonicalPublicKey(p->homeServerPub);
  if (!key) return Fail(ErrHomeReceiptServerPub);
  p->homeServerPub = *key;
  if (auto st = unsea::ValidateNodeID(p->homeNodeId, p->homeServerPub); !st) {
    return Fail(WrapCoded(ErrHomeReceiptNodeBinding, st.error()));
  }
  // The lifetime cannot be empty: durableAt equal to expiresAt is refused.
  if (!IsJSONSafeMillis(p->durableAt) || !IsJSONSafeMillis(p->expiresAt) || p->durableAt >= p->expiresAt) {
    return Fail(ErrHomeReceiptLifetime);
  }
  return base::Ok();
}

base::Result<GroupHomeDurableReceipt> NewGroupHomeDurableReceipt(const unsea::SigningIdentity& home,
                                                                 GroupHomeDurableReceiptPayload payload) {
  // These three fields overwrite whatever the caller set, so the receipt always names the identity
  // that signs it.
  payload.version = 1;
  payload.homeNodeId = home.NodeID();
  payload.homeServerPub = home.ServerPub();
  QEL_CHECK(NormalizeGroupHomeDurableReceiptPayload(&payload));
  GroupHomeDurableReceipt receipt;
  // Fills only the payload part of the receipt; the signature covers that part and is stored
  // beside it.
  static_cast<GroupHomeDurableReceiptPayload&>(receipt) = payload;
  receipt.signature = QEL_TRY(home.Sign(kGroupHomeDurableReceiptDomain, payload));
  return receipt;
}

Status ValidateGroupHomeDurableReceipt(const GroupHomeDurableReceipt& receipt, mesh::MeshTime now,
                                       std::chrono::nanoseconds clockSkew,
                                       const GroupApplicationEnvelope* expectedEnvelope, uint64_t expectedRelayEpoch,
                                       std::string_view expectedHomeNodeID, std::string_view expectedHomeServerPub) {
  const GroupHomeDurableReceiptPayload& payload = receipt;
  GroupHomeDurableReceiptPayload normalized = payload;
  QEL_CHECK(NormalizeGroupHomeDurableReceiptPayload(&normalized));
  // Non-canonical input is refused, not repaired: a ciphertextHash in upper case fails here.
  if (!(normalized == payload)) return Fail(ErrHomeReceiptNotCanonical);
  if (payload.version != 1) return Fail(ErrHomeReceiptVersion);
  if (expectedEnvelope &&
      (payload.groupId != expectedEnvelope->groupId || payload.senderDeviceId != expectedEnvelope->senderDeviceId ||
       payload.messageId != expectedEnvelope->messageId || payload.ciphertextHash != expectedEnvelope->ciphertextHash ||
       payload.expiresAt != expectedEnvelope->expiresAt)) {
    return Fail(ErrHomeReceiptMessageMismatch);
  }
  // Zero means no expectation, which is unambiguous because normalization already refuses a zero
  // relayEpoch.
  if (expectedRelayEpoch != 0 && payload.relayEpoch != expectedRelayEpoch) {
    return Fail(ErrHomeReceiptRelayEpochMismatch);
  }
  if (!expectedHomeNodeID.empty() && payload.homeNodeId != expectedHomeNodeID) {
    return Fail(ErrHomeReceiptHomeNodeMismatch);
  }
  if (!expectedHomeServerPub.empty() && payload.homeServerPub != expectedHomeServerPub) {
    return Fail(ErrHomeReceiptHomeKeyMismatch);
  }
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  // Skew is allowed only for durableAt. With 5000 ms of skew and now at 100000, durableAt 105000
  // passes and 105001 fails, while expiry is exact, so now equal to expiresAt is already expired.
  if (payload.durableAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrHomeReceiptFuture);
  if (nowMs >= payload.expiresAt) return Fail(ErrHomeReceiptExpired);
  if (!EncodedWithin(receipt, kMaxHomeDurableReceiptBytes)) return Fail(ErrHomeReceiptTooLarge);
  // The key comes from the receipt itself, so this ties the signature to a particular home only
  // when the caller passed an expected node ID or key.
  if (!unsea::VerifySignature(kGroupHomeDurableReceiptDomain, normalized, receipt.signature, payload.homeServerPub)) {
    return Fail(ErrHomeReceiptSignature);
  }
  return base::Ok();
}

}  // namespace qel::groupv2
