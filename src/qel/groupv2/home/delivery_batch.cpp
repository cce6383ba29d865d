/*
 * Builds and checks the Home-signed record that takes one message to one Inbox. Both directions
 * share one normalising routine: building normalises the payload and signs the result, while
 * checking normalises a copy and refuses a batch that differs from it. Signer and verifier thus
 * work on the same form, and the batch id is the hash of that payload under the same domain.
 */
#include "qel/groupv2/home/delivery_batch.hpp"

#include <set>

#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

namespace {

// Rewrites fields as it goes, so a failure can leave the recipient partly normalised.
Status NormalizeRecipient(GroupDeliveryRecipient& r, uint64_t controlSeq) {
  if (!IsCanonicalToken128(r.recipientToken)) return Fail(ErrBatchRecipientToken);
  auto owner = unsea::CanonicalPublicKey(r.ownerPub);
  if (!owner) return Fail(ErrBatchRecipientOwner);
  r.ownerPub = *owner;
  if (!IsPositiveJSONSafeUint(r.routeEpoch)) return Fail(ErrBatchRouteEpoch);
  r.routeRecordHash = mesh::TrimLower(r.routeRecordHash);
  if (!mesh::IsLowerHex64(r.routeRecordHash)) return Fail(ErrBatchRouteRecordHash);
  if (r.devices.empty() || r.devices.size() > kMaxBatchRecipientDevices) return Fail(ErrBatchDeviceCount);
  // The views point into r.devices, which the loop must therefore leave unchanged. Ids are unique
  // per recipient only; two recipients may use the same one.
  std::set<std::string_view> seen;
  for (const GroupDeliveryRecipientDevice& d : r.devices) {
    QEL_CHECK(ValidateDeviceID(d.deviceId));
    // Equality is allowed: with controlSeq 6, a device added at 6 passes and one added at 7 fails.
    if (d.addedControlSeq > controlSeq) return Fail(ErrBatchDeviceAfterControl);
    if (!seen.insert(d.deviceId).second) return Fail(ErrBatchDuplicateDevice);
  }
  return base::Ok();
}

}  // namespace

Status NormalizeGroupDeliveryBatchPayload(GroupDeliveryBatchPayload* p) {
  if (!p) return Fail(ErrBatchPayloadRequired);
  // The key is computed only for its check of the group id; its value is dropped.
  if (auto st = mesh::dht::GroupRelaySetKey(p->groupId); !st) return Fail(WrapCoded(ErrBatchGroupID, st.error()));
  if (!IsPositiveJSONSafeUint(p->groupSeq)) return Fail(ErrBatchGroupSeq);
  // Zero passes here, unlike for groupSeq.
  if (!IsJSONSafeUint(p->controlSeq)) return Fail(ErrBatchControlSeq);
  QEL_CHECK(ValidateOpaqueID(p->messageId, "messageId"));
  auto home = unsea::CanonicalPublicKey(p->homeServerPub);
  if (!home) return Fail(ErrBatchHomeServerPub);
  p->homeServerPub = *home;
  // Checked against the key just made canonical, so the key has to be handled first.
  if (auto st = unsea::ValidateNodeID(p->homeNodeId, p->homeServerPub); !st) {
    return Fail(WrapCoded(ErrBatchHomeNodeID, st.error()));
  }
  p->targetInboxNodeId = mesh::TrimLower(p->targetInboxNodeId);
  if (!ValidateSHA256Hex(p->targetInboxNodeId)) return Fail(ErrBatchTargetInbox);
  if (p->recipients.empty() || p->recipients.size() > kMaxBatchRecipients) return Fail(ErrBatchRecipientCount);
  std::set<std::string> tokens;
  std::set<std::string> owners;
  for (GroupDeliveryRecipient& r : p->recipients) {
    QEL_CHECK(NormalizeRecipient(r, p->controlSeq));
    // Compared after normalising, so an owner key written in two accepted spellings still counts
    // as a duplicate.
    if (!tokens.insert(r.recipientToken).second) return Fail(ErrBatchDuplicateToken);
    if (!owners.insert(r.ownerPub).second) return Fail(ErrBatchDuplicateOwner);
  }
  if (!IsJSONSafeMillis(p->expiresAt)) return Fail(ErrBatchExpiresAt);
  return base::Ok();
}

base::Result<GroupDeliveryBatch> NewGroupDeliveryBatch(const unsea::SigningIdentity& home,
                                                       GroupDeliveryBatchPayload payload) {
  payload.version = 1;
  // Set before normalising, which checks the node id against the key.
  payload.homeNodeId = home.NodeID();
  payload.homeServerPub = home.ServerPub();
  QEL_CHECK(NormalizeGroupDeliveryBatchPayload(&payload));
  GroupDeliveryBatch batch;
  // Signing must come before the next line moves the payload away.
  batch.homeSignature = QEL_TRY(home.Sign(kGroupDeliveryBatchDomain, payload));
  static_cast<GroupDeliveryBatchPayload&>(batch) = std::move(payload);
  return batch;
}

Status ValidateGroupDeliveryBatch(const GroupDeliveryBatch& batch, mesh::MeshTime now,
                                  std::chrono::nanoseconds clockSkew, std::string_view expectedHomeServerPub,
                                  std::string_view expectedInboxNodeID) {
  const mesh::MeshTime at = mesh::MeshNowOr(now);
  // Views the batch without homeSignature, which the comparison and the signature leave out.
  const GroupDeliveryBatchPayload& payload = batch;
  GroupDeliveryBatchPayload normalized = payload;
  QEL_CHECK(NormalizeGroupDeliveryBatchPayload(&normalized));
  // An upper-case targetInboxNodeId, for example, is lowered in the copy, so the two differ and
  // the batch is refused.
  if (!(normalized == payload)) return Fail(ErrBatchNotCanonical);
  if (payload.version != 1) return Fail(ErrBatchVersion);
  if (!expectedHomeServerPub.empty() && payload.homeServerPub != expectedHomeServerPub) {
    return Fail(ErrBatchHomeMismatch);
  }
  if (!expectedInboxNodeID.empty() && payload.targetInboxNodeId != expectedInboxNodeID) {
    return Fail(ErrBatchInboxMismatch);
  }
  // Normalising does not look inside the envelope, so the fields held twice are compared here.
  if (payload.groupId != payload.envelope.groupId || payload.messageId != payload.envelope.messageId ||
      payload.expiresAt != payload.envelope.expiresAt) {
    return Fail(ErrBatchEnvelopeMismatch);
  }
  if (auto st = ValidateHistoricalGroupApplicationEnvelope(payload.envelope, payload.senderCredential, at, clockSkew);
      !st) {
    return Fail(WrapCoded(ErrBatchSender, st.error()));
  }
  // A batch is already expired at the exact millisecond of expiresAt.
  if (mesh::UnixMilli(at) >= payload.expiresAt) return Fail(ErrBatchExpired);
  // Measures the whole encoded batch, signature included.
  if (!EncodedWithin(batch, kMaxDeliveryBatchBytes)) return Fail(ErrBatchTooLarge);
  if (!unsea::VerifySignature(kGroupDeliveryBatchDomain, normalized, batch.homeSignature, payload.homeServerPub)) {
    return Fail(ErrBatchSignature);
  }
  return base::Ok();
}

// Hashes the payload as given. One that is not normalised gets a different id from its signed
// form.
base::Result<std::string> GroupDeliveryBatchID(const GroupDeliveryBatchPayload& payload) {
  return unsea::DomainHashHex(kGroupDeliveryBatchDomain, payload);
}

}  // namespace qel::groupv2
