/*
 * Builds and checks an Inbox's signed receipt for a delivery batch. Both directions share one
 * normaliser: the builder signs its output, while the validator runs it on a copy and refuses a
 * receipt that it would change. Validation then compares what the caller expects, the times and
 * the encoded size, and verifies the signature last.
 */
#include "qel/groupv2/home/inbox_durable_receipt.hpp"

#include <utility>

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_record_rules.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Fail;
using base::Status;

// Fields are rewritten one by one, so a failure can leave the payload partly normalised. The
// version is not looked at here; the builder sets it and the validator checks it.
Status NormalizeGroupInboxDurableReceiptPayload(GroupInboxDurableReceiptPayload* p) {
  if (!p) return Fail(ErrInboxReceiptPayloadRequired);
  QEL_CHECK(NormalizeHexField(p->batchId, "batchId", ErrInboxReceiptHexField));
  QEL_CHECK(NormalizeHexField(p->homeNodeId, "homeNodeId", ErrInboxReceiptHexField));
  QEL_CHECK(NormalizeHexField(p->inboxNodeId, "inboxNodeId", ErrInboxReceiptHexField));
  auto inbox = unsea::CanonicalPublicKey(p->inboxServerPub);
  if (!inbox) return Fail(ErrInboxReceiptServerPub);
  p->inboxServerPub = *inbox;
  // Both values are in normal form by now. This ties the node id to the key that the signature is
  // later verified with.
  if (auto st = unsea::ValidateNodeID(p->inboxNodeId, p->inboxServerPub); !st) {
    return Fail(WrapCoded(ErrInboxReceiptNodeBinding, st.error()));
  }
  if (p->recipientCount < 1 || p->recipientCount > kMaxInboxReceiptRecipients) {
    return Fail(ErrInboxReceiptRecipientCount);
  }
  // Equal times are refused too, so a receipt has at least one millisecond of life.
  if (!IsJSONSafeMillis(p->durableAt) || !IsJSONSafeMillis(p->expiresAt) || p->durableAt >= p->expiresAt) {
    return Fail(ErrInboxReceiptLifetime);
  }
  return base::Ok();
}

base::Result<GroupInboxDurableReceipt> NewGroupInboxDurableReceipt(const unsea::SigningIdentity& inbox,
                                                                   GroupInboxDurableReceiptPayload payload) {
  payload.version = 1;
  payload.inboxNodeId = inbox.NodeID();
  payload.inboxServerPub = inbox.ServerPub();
  QEL_CHECK(NormalizeGroupInboxDurableReceiptPayload(&payload));
  GroupInboxDurableReceipt receipt;
  // Sign while payload still holds its fields; the move below empties it. That assignment fills
  // only the base part, so the signature set here stays.
  receipt.signature = QEL_TRY(inbox.Sign(kGroupInboxDurableReceiptDomain, payload));
  static_cast<GroupInboxDurableReceiptPayload&>(receipt) = std::move(payload);
  return receipt;
}

Status ValidateGroupInboxDurableReceipt(const GroupInboxDurableReceipt& receipt, mesh::MeshTime now,
                                        std::chrono::nanoseconds clockSkew, std::string_view expectedBatchID,
                                        std::string_view expectedHomeNodeID, std::string_view expectedInboxNodeID,
                                        int64_t expectedRecipientCount) {
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  const GroupInboxDurableReceiptPayload& payload = receipt;
  GroupInboxDurableReceiptPayload normalized = payload;
  QEL_CHECK(NormalizeGroupInboxDurableReceiptPayload(&normalized));
  // A batchId in upper case, for example, normalises without error but differs from what was sent,
  // so it is refused here.
  if (!(normalized == payload)) return Fail(ErrInboxReceiptNotCanonical);
  if (payload.version != 1) return Fail(ErrInboxReceiptVersion);
  if (!expectedBatchID.empty() && payload.batchId != expectedBatchID) return Fail(ErrInboxReceiptBatchMismatch);
  if (!expectedHomeNodeID.empty() && payload.homeNodeId != expectedHomeNodeID) {
    return Fail(ErrInboxReceiptHomeMismatch);
  }
  if (!expectedInboxNodeID.empty() && payload.inboxNodeId != expectedInboxNodeID) {
    return Fail(ErrInboxReceiptInboxMismatch);
  }
  if (expectedRecipientCount > 0 && payload.recipientCount != expectedRecipientCount) {
    return Fail(ErrInboxReceiptCountMismatch);
  }
  // Skew is granted only to durableAt: with the default 5 minutes, nowMs + 300000 passes and nowMs
  // + 300001 fails. Expiry gets none.
  if (payload.durableAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrInboxReceiptFuture);
  if (nowMs >= payload.expiresAt) return Fail(ErrInboxReceiptExpired);
  // The limit covers the whole receipt, signature included.
  if (!EncodedWithin(receipt, kMaxInboxDurableReceiptBytes)) return Fail(ErrInboxReceiptTooLarge);
  if (!unsea::VerifySignature(kGroupInboxDurableReceiptDomain, normalized, receipt.signature, payload.inboxServerPub)) {
    return Fail(ErrInboxReceiptSignature);
  }
  return base::Ok();
}

}  // namespace qel::groupv2
