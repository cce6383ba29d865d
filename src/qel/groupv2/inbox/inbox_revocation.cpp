// The Inbox half of a device credential revocation: the pending deliveries
// of a device whose current credential is revoked become "revoked"
// tombstones, both when the revocation arrives (device scope) and when a
// batch for such a device arrives later (body scope).

#include <algorithm>
#include <set>
#include <utility>

#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/inbox/inbox_sql.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Recording the revocation, selecting the refs and settling them form one serializable unit, so
// they take effect as if no other transaction ran in between.
constexpr pg::TxOptions kSerializable{pg::Isolation::Serializable, false};

// Only devices whose current credential carries a revocation qualify, and a
// ref only while its feedback window (expiry + 35 days) is open.
constexpr std::string_view kReadRevokedBindingsSQL = QEL_INBOX_LIVE_BINDING_SELECT R"(
  JOIN group_v2_device_credentials c ON c.owner_pub = d.owner_pub AND c.device_id = d.device_id
  JOIN group_v2_device_credential_revocations v
    ON v.owner_pub = c.owner_pub AND v.device_id = c.device_id AND v.credential_epoch = c.credential_epoch
   AND v.credential_record_hash = c.record_hash
 WHERE d.state = 'pending'
   AND ($1::text IS NULL OR d.body_id = $1)
   AND ($2::jsonb IS NULL OR d.recipient_token IN (SELECT jsonb_array_elements_text($2::jsonb)))
   AND ($3::text IS NULL OR d.owner_pub = $3)
   AND ($4::text IS NULL OR d.device_id = $4)
   AND $5 < LEAST(9007199254740991, d.expires_at + 3024000000)
 ORDER BY d.body_id, d.delivery_id
 FOR UPDATE OF d, b)";

// Turns an empty string into SQL NULL, which the query's "IS NULL OR" conditions read as no
// filter.
pg::Param OptionalText(std::string_view v) { return v.empty() ? pg::Param() : pg::Param(v); }

// The order must match $1 to $5: body, tokens, owner, device, time. Tokens count only together
// with a body, and an empty list means all recipients of that body, not none.
pg::Params RevokedBindingsParams(std::string_view ownerPub, std::string_view deviceID, std::string_view bodyID,
                                 int64_t nowMs, const std::vector<std::string>& tokens) {
  pg::Param tokenList = bodyID.empty() || tokens.empty() ? pg::Param() : pg::Param(GroupInboxJSONTextArray(tokens));
  return {OptionalText(bodyID), tokenList, OptionalText(ownerPub), OptionalText(deviceID), nowMs};
}

}  // namespace

// Reads and locks the pending refs of revoked devices, either of one owner's device or of one
// body. Unlike the expiry select it waits for locked rows, so a ref held by another transaction is
// not passed over. A ref past its expiry still qualifies until 35 days later.
Result<std::vector<InboxDeliveryBinding>> ReadPendingInboxDeviceBindingsTx(const Context& ctx, pg::Execer& tx,
                                                                           std::string_view ownerPub,
                                                                           std::string_view deviceID,
                                                                           std::string_view bodyID, int64_t nowMs,
                                                                           const std::vector<std::string>& tokens) {
  // With neither scope given the filters would all be NULL and the query would take the pending
  // refs of every revoked device; an owner without a device would take all of that owner's.
  if (bodyID.empty() && (ownerPub.empty() || deviceID.empty())) return Fail(ErrGroupInboxRevokedQueryScope);
  return InboxDeviceBindingsFromRows(
      tx.Query(ctx, kReadRevokedBindingsSQL, RevokedBindingsParams(ownerPub, deviceID, bodyID, nowMs, tokens)));
}

// The body scope for callers that batch their statements; the rows go to
// InboxDeviceBindingsFromRows later. The scope check is not made here, so bodyID must not be
// empty: it would become NULL and lift the body filter.
pg::Queued QueuePendingInboxBodyBindings(pg::Tx& tx, std::string_view bodyID, int64_t nowMs,
                                         const std::vector<std::string>& tokens) {
  return tx.Queue(kReadRevokedBindingsSQL, RevokedBindingsParams("", "", bodyID, nowMs, tokens));
}

// Accepts the result of a direct or a queued query alike and passes a query error on with context.
// One row that cannot be scanned fails the whole read.
Result<std::vector<InboxDeliveryBinding>> InboxDeviceBindingsFromRows(Result<pg::Rows> rows) {
  if (!rows) return Fail(rows.error().Wrap("read revoked Group Inbox delivery refs"));
  std::vector<InboxDeliveryBinding> out;
  out.reserve(rows->Size());
  for (int i = 0; i < rows->Size(); ++i) out.push_back(QEL_TRY(ScanInboxDeliveryBinding((*rows)[i], false)));
  return out;
}

// Works in the caller's transaction on bindings that were locked by the read. No bindings means no
// writes and zero counts.
Result<InboxFinalizeCounts> TerminalizeRevokedInboxBindingsTx(const Context& ctx, pg::Execer& tx,
                                                              const std::vector<InboxDeliveryBinding>& bindings,
                                                              int64_t nowMs) {
  // A set, so that each body is finalised once: three revoked refs in two bodies make three
  // tombstones and two finalisations.
  std::set<std::string> bodies;
  for (const InboxDeliveryBinding& b : bindings) {
    QEL_CHECK(TerminalizeInboxDeliveryRefTx(ctx, tx, "revoked", nowMs, b));
    bodies.insert(b.bodyID);
  }
  InboxFinalizeCounts sums;
  // Starts only when the loop above has finished, so a recipient with several revoked devices in a
  // body is judged after all of them are settled.
  for (const std::string& body : bodies) sums += QEL_TRY(FinalizeInboxBodyLifecycleTx(ctx, tx, body, nowMs, {}));
  return sums;
}

// The arrival side: owner and device stay empty, so revoked devices of all owners in the body
// match, narrowed to `tokens` if there are any. The counts are dropped, and the commit is left to
// the caller.
Status ReconcileCurrentDeviceRevocationsForBodyTx(const Context& ctx, pg::Execer& tx, std::string_view bodyID,
                                                  int64_t nowMs, const std::vector<std::string>& tokens) {
  std::vector<InboxDeliveryBinding> bindings =
      QEL_TRY(ReadPendingInboxDeviceBindingsTx(ctx, tx, "", "", bodyID, nowMs, tokens));
  QEL_CHECK(TerminalizeRevokedInboxBindingsTx(ctx, tx, bindings, nowMs));
  return base::Ok();
}

// Stores the revocation and settles the device's pending deliveries in one transaction. Sending
// the same record again is harmless, as the refs settled the first time are no longer pending.
Result<GroupInboxDeviceRevocationResult> GroupInboxStore::ApplyDeviceCredentialRevocation(
    const Context& ctx, const DeviceCredentialRevocationRecord& record, mesh::MeshTime at) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  // Done before the transaction begins, so a record that fails preparation costs no database work.
  PreparedDeviceCredentialRevocation prepared = QEL_TRY(PrepareDeviceCredentialRevocation(record, now, clockSkew_));
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kSerializable), "begin Group Inbox device revocation");
  GroupInboxDeviceRevocationResult out;
  // Must precede the read of the bindings, which joins the revocations table and finds nothing
  // until this record is in it.
  out.revocation = QEL_TRY(ApplyDeviceCredentialRevocationTx(ctx, tx, nowMs, prepared));
  // Revoking a superseded credential is recorded but touches no delivery: with epoch 2 current, a
  // revocation of epoch 1 leaves the refs pending.
  if (out.revocation.matchesCurrentCredential) {
    std::vector<InboxDeliveryBinding> bindings = QEL_TRY(
        ReadPendingInboxDeviceBindingsTx(ctx, tx, prepared.record.ownerPub, prepared.record.deviceId, "", nowMs, {}));
    out.revokedDeliveryRefs = static_cast<int64_t>(bindings.size());
    InboxFinalizeCounts counts = QEL_TRY(TerminalizeRevokedInboxBindingsTx(ctx, tx, bindings, nowMs));
    out.terminalRecipients = counts.terminalRecipients;
    out.bodiesReleased = counts.bodiesReleased;
    out.settlementsEnqueued = counts.settlementsEnqueued;
  }
  // Hung on the commit, so that the receiver of the signal finds the enqueued settlements visible.
  // It is left out when nothing was enqueued or no callback is set.
  if (out.settlementsEnqueued > 0 && onSettlementsDue_) tx.AfterCommit(onSettlementsDue_);
  QEL_CHECK(tx.Commit(ctx), "commit Group Inbox device revocation");
  return out;
}

}  // namespace qel::groupv2
