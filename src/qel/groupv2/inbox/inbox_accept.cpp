// Batch acceptance: one read-committed transaction under the batch, body
// and sequence locks. Content that contradicts what is stored under the
// same identity is never stored; it is committed as quarantine evidence and
// answered as a conflict.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/inbox/inbox_usage.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr pg::TxOptions kReadCommitted{pg::Isolation::ReadCommitted, false};

constexpr std::string_view kReadBatchSQL =
    R"(SELECT batch_hash, body_id, home_node_id, inbox_node_id, recipient_count, device_ref_count, expires_at,
       receipt_hash, receipt_json::text, durable_at
  FROM group_v2_inbox_batches WHERE batch_id = $1 FOR UPDATE)";
// A message is one body per Home: its identity is (group, Home, sender,
// device, message id), as a group's sequence numbers are its Home's.
#define QEL_INBOX_HOME_MESSAGE \
  "group_id = $1 AND home_node_id = $2 AND sender_pub = $3 AND sender_device_id = $4 AND message_id = $5"
constexpr std::string_view kReadBodyByMessageSQL =
    "SELECT body_id, body_hash, ciphertext IS NULL FROM group_v2_inbox_bodies WHERE " QEL_INBOX_HOME_MESSAGE
    " FOR UPDATE";
// Whether the body identity is the key of another Home's copy already.
constexpr std::string_view kReadBodyKeySQL = "SELECT 1 FROM group_v2_inbox_bodies WHERE body_id = $1";
constexpr std::string_view kReadBodyBySequenceSQL =
    "SELECT body_id, body_hash FROM group_v2_inbox_bodies WHERE group_id = $1 AND home_node_id = $2 "
    "AND group_seq = $3 FOR UPDATE";
constexpr std::string_view kReadPreviewsSQL =
    "SELECT encrypted_previews_json::text FROM group_v2_inbox_bodies WHERE body_id = $1";

// Rows of the Home's body of the message whose token or owner is among the
// batch's.
#define QEL_INBOX_RECIPIENT_SCOPE                                                       \
  " body_id = (SELECT body_id FROM group_v2_inbox_bodies WHERE " QEL_INBOX_HOME_MESSAGE \
  ") AND (recipient_token IN (SELECT jsonb_array_elements_text($6::jsonb)) "            \
  "OR owner_pub IN (SELECT jsonb_array_elements_text($7::jsonb)))"
constexpr std::string_view kReadRecipientRefsSQL =
    "SELECT recipient_token, owner_pub, recipient_hash FROM group_v2_inbox_recipient_refs "
    "WHERE" QEL_INBOX_RECIPIENT_SCOPE " ORDER BY recipient_token FOR UPDATE";
constexpr std::string_view kReadDeliveryRefsSQL =
    "SELECT recipient_token, delivery_id, owner_pub, device_id, added_control_seq, ref_hash "
    "FROM group_v2_inbox_delivery_refs WHERE" QEL_INBOX_RECIPIENT_SCOPE
    " ORDER BY recipient_token, device_id FOR UPDATE";
constexpr std::string_view kReadTombstonesSQL =
    "SELECT recipient_token, delivery_id, owner_pub, device_id FROM group_v2_inbox_ack_tombstones "
    "WHERE" QEL_INBOX_RECIPIENT_SCOPE " ORDER BY recipient_token, device_id FOR UPDATE";
constexpr std::string_view kReadRoutesSQL =
    "SELECT recipient_token, route_epoch, route_record_hash FROM group_v2_inbox_batch_recipient_refs "
    "WHERE" QEL_INBOX_RECIPIENT_SCOPE " ORDER BY recipient_token, route_epoch FOR UPDATE";
#undef QEL_INBOX_RECIPIENT_SCOPE
#undef QEL_INBOX_HOME_MESSAGE

// Deliveries and tombstones of another Home's bodies that hold one of the
// batch's delivery ids (that Home carried the same recipient token).
constexpr std::string_view kReadOtherHomesRefsSQL = R"(SELECT d.delivery_id, b.home_node_id
  FROM group_v2_inbox_delivery_refs d JOIN group_v2_inbox_bodies b ON b.body_id = d.body_id
 WHERE d.delivery_id IN (SELECT jsonb_array_elements_text($1::jsonb)) AND b.home_node_id <> $2
 ORDER BY d.delivery_id FOR UPDATE OF d)";
constexpr std::string_view kReadOtherHomesTombstonesSQL = R"(SELECT t.delivery_id, b.home_node_id
  FROM group_v2_inbox_ack_tombstones t JOIN group_v2_inbox_bodies b ON b.body_id = t.body_id
 WHERE t.delivery_id IN (SELECT jsonb_array_elements_text($1::jsonb)) AND b.home_node_id <> $2
 ORDER BY t.delivery_id FOR UPDATE OF t)";
constexpr std::string_view kRekeyRefSQL =
    "UPDATE group_v2_inbox_delivery_refs SET delivery_id = $2 WHERE delivery_id = $1";
constexpr std::string_view kRekeyTombstoneSQL =
    "UPDATE group_v2_inbox_ack_tombstones SET delivery_id = $2 WHERE delivery_id = $1";

constexpr std::string_view kInsertBodySQL = R"(INSERT INTO group_v2_inbox_bodies
  (body_id, body_hash, envelope_hash, group_id, group_seq, control_seq, message_id, sender_pub, sender_device_id,
   mls_epoch, state_head_hash, content_type, ciphertext_hash, ciphertext, sender_signature, encrypted_previews_json,
   created_at, expires_at, first_durable_at, home_node_id, charge_source)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16::jsonb, $17, $18, $19, $20, $21))";
constexpr std::string_view kInsertRecipientsSQL = R"(INSERT INTO group_v2_inbox_recipient_refs
  (body_id, recipient_token, owner_pub, recipient_hash, state, created_at, expires_at, updated_at)
SELECT $1, r.token, r.owner, r.hash, 'pending', $3, $4, $3
  FROM jsonb_to_recordset($2::jsonb) AS r(token text, owner text, hash text))";
constexpr std::string_view kInsertDeliveryRefsSQL = R"(INSERT INTO group_v2_inbox_delivery_refs
  (delivery_id, body_id, recipient_token, owner_pub, device_id, added_control_seq, ref_hash, state, created_at,
   expires_at, updated_at, charge_source)
SELECT d.id, $1, d.token, d.owner, d.device, d.seq, d.hash, 'pending', $3, $4, $3, $5
  FROM jsonb_to_recordset($2::jsonb) AS d(id text, token text, owner text, device text, seq bigint, hash text))";
// New recipients of a stored body need its ciphertext: one released when
// its earlier recipients were done is stored again from this batch (the
// same message, by its body identity and content). The row is written
// either way, so that a transaction that waited on this one's lock of the
// body and read before these recipients were committed cannot release it:
// a serializable one fails to serialize and runs again, and the release
// reads the recipients after it holds the lock (see the release). A body
// stored again counts against the caller that brought it back.
constexpr std::string_view kKeepBodySQL = R"(UPDATE group_v2_inbox_bodies
   SET ciphertext = COALESCE(ciphertext, $2), body_cleared_at = NULL,
       charge_source = CASE WHEN ciphertext IS NULL THEN $3 ELSE charge_source END
 WHERE body_id = $1)";
constexpr std::string_view kInsertBatchSQL = R"(INSERT INTO group_v2_inbox_batches
  (batch_id, batch_hash, body_id, home_node_id, home_server_pub, inbox_node_id, recipient_count, device_ref_count,
   receipt_hash, receipt_json, durable_at, expires_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::jsonb, $11, $12))";
constexpr std::string_view kInsertBatchRecipientsSQL = R"(INSERT INTO group_v2_inbox_batch_recipient_refs
  (batch_id, body_id, recipient_token, owner_pub, route_epoch, route_record_hash)
SELECT $1, $2, m.token, m.owner, m.epoch, m.hash
  FROM jsonb_to_recordset($3::jsonb) AS m(token text, owner text, epoch bigint, hash text))";
// A clock that stepped back must not break the row's own check.
constexpr std::string_view kQuarantineSQL = R"(INSERT INTO group_v2_inbox_conflicts
  (conflict_scope, identity_hash, batch_id, existing_hash, incoming_hash, first_detected_at, last_detected_at,
   occurrences)
VALUES ($1, $2, $3, $4, $5, $6, $6, 1)
ON CONFLICT (conflict_scope, identity_hash, batch_id, incoming_hash) DO UPDATE
   SET last_detected_at = GREATEST(group_v2_inbox_conflicts.last_detected_at, EXCLUDED.last_detected_at),
       occurrences = group_v2_inbox_conflicts.occurrences + 1)";

struct StoredRecipient {
  std::string token;
  std::string owner;
  std::string hash;
};

struct StoredDelivery {
  std::string deliveryID;
  std::string owner;
  std::string deviceID;
  int64_t addedControlSeq = 0;
  std::string refHash;
  bool terminal = false;
};

struct StoredRecipientState {
  std::map<std::string, StoredRecipient> byToken;
  std::map<std::string, StoredRecipient> byOwner;
  std::map<std::string, std::vector<StoredDelivery>> deliveries;  // by token
  std::map<std::string, std::map<int64_t, std::string>> routes;   // token -> epoch -> hash
};

// A conflict found before anything was written.
struct InboxConflict {
  std::string_view scope;
  std::string identity;
  std::string existing;
  std::string incoming;
};

const base::ErrorCode& ConflictSentinel(std::string_view scope) {
  if (scope == "batch_identity") return ErrGroupInboxBatchIdentityConflict;
  if (scope == "recipient_identity") return ErrGroupInboxRecipientIdentityConflict;
  return ErrGroupInboxMessageIdentityConflict;  // message_identity, group_sequence
}

// The calling address's lock (its admissions take turns, so that each
// reads what the one before it kept), then the identity locks in key
// order, queued with the transaction's next round trip.
std::vector<pg::Queued> QueueGroupInboxIdentityLocks(pg::Tx& tx, const PreparedGroupInboxBatch& p,
                                                     const std::string& sequenceIdentity,
                                                     const std::optional<std::string>& source) {
  std::vector<std::string> keys = {GroupInboxLockKey("group-v2-inbox-batch", p.batchID),
                                   GroupInboxLockKey("group-v2-inbox-body", p.bodyID),
                                   GroupInboxLockKey("group-v2-inbox-sequence", sequenceIdentity)};
  std::sort(keys.begin(), keys.end());
  if (source && !source->empty()) keys.insert(keys.begin(), GroupInboxLockKey("group-v2-inbox-source", *source));
  std::vector<pg::Queued> locks;
  for (const std::string& key : keys) locks.push_back(tx.Queue(pg::kAdvisoryXactLockTextSQL, {key, int64_t{0}}));
  return locks;
}

// The body's stored recipients, deliveries, terminal deliveries and routes
// for the batch's tokens and owners, queued together.
struct QueuedRecipientState {
  pg::Queued refs, live, tombs, routes;
};

QueuedRecipientState QueueGroupInboxRecipientState(pg::Tx& tx, const PreparedGroupInboxBatch& p,
                                                   const std::vector<std::string>& tokens,
                                                   const std::vector<std::string>& owners) {
  const GroupDeliveryBatch& b = p.batch;
  const pg::Params params{b.groupId,
                          b.homeNodeId,
                          b.envelope.senderPub,
                          b.envelope.senderDeviceId,
                          b.messageId,
                          GroupInboxJSONTextArray(tokens),
                          GroupInboxJSONTextArray(owners)};
  return {tx.Queue(kReadRecipientRefsSQL, params), tx.Queue(kReadDeliveryRefsSQL, params),
          tx.Queue(kReadTombstonesSQL, params), tx.Queue(kReadRoutesSQL, params)};
}

Result<StoredRecipientState> TakeGroupInboxRecipientState(const Context& ctx, pg::Tx& tx,
                                                          const QueuedRecipientState& q) {
  StoredRecipientState s;
  pg::Rows refs = QEL_TRY(tx.Take(ctx, q.refs), "read Group Inbox recipient refs");
  for (int i = 0; i < refs.Size(); ++i) {
    StoredRecipient r{std::string(refs[i].Text(0)), std::string(refs[i].Text(1)), std::string(refs[i].Text(2))};
    s.byOwner[r.owner] = r;
    s.byToken[r.token] = std::move(r);
  }
  pg::Rows live = QEL_TRY(tx.Take(ctx, q.live), "read Group Inbox delivery refs");
  for (int i = 0; i < live.Size(); ++i) {
    const pg::Row row = live[i];
    StoredDelivery d{std::string(row.Text(1)), std::string(row.Text(2)),
                     std::string(row.Text(3)), row.Int(4),
                     std::string(row.Text(5)), false};
    if (d.addedControlSeq < 0) return Fail(ErrStoredInboxControlSeq);
    s.deliveries[std::string(row.Text(0))].push_back(std::move(d));
  }
  pg::Rows tombs = QEL_TRY(tx.Take(ctx, q.tombs), "read Group Inbox terminal delivery refs");
  for (int i = 0; i < tombs.Size(); ++i) {
    const pg::Row row = tombs[i];
    s.deliveries[std::string(row.Text(0))].push_back(
        {std::string(row.Text(1)), std::string(row.Text(2)), std::string(row.Text(3)), 0, "", true});
  }
  pg::Rows routes = QEL_TRY(tx.Take(ctx, q.routes), "read Group Inbox recipient routes");
  for (int i = 0; i < routes.Size(); ++i) {
    const pg::Row row = routes[i];
    const int64_t epoch = row.Int(1);
    if (epoch < 1) return Fail(ErrStoredInboxRouteEpoch);
    auto& byEpoch = s.routes[std::string(row.Text(0))];
    auto [it, inserted] = byEpoch.emplace(epoch, std::string(row.Text(2)));
    if (!inserted && it->second != row.Text(2)) return Fail(ErrStoredInboxRouteConflict);
  }
  return s;
}

// A delivery stored under its Home's own key (its id belonged to the
// member's Home) matches the same delivery.
Status VerifyStoredGroupInboxDeliveryRefs(const std::vector<StoredDelivery>& stored,
                                          const PreparedGroupInboxRecipient& incoming, std::string_view homeNodeID) {
  if (stored.size() != incoming.deliveryRefs.size()) return Fail(ErrStoredInboxDeviceSnapshotIncomplete);
  for (const PreparedGroupInboxDeliveryRef& ref : incoming.deliveryRefs) {
    auto it =
        std::find_if(stored.begin(), stored.end(), [&](const StoredDelivery& d) { return d.deviceID == ref.deviceID; });
    if (it == stored.end() || it->owner != incoming.ownerPub) return Fail(ErrStoredInboxDeviceSnapshotMismatch);
    if (it->deliveryID != ref.deliveryID &&
        it->deliveryID != QEL_TRY(GroupInboxHomeDeliveryKey(ref.deliveryID, homeNodeID))) {
      return Fail(ErrStoredInboxDeviceSnapshotMismatch);
    }
    if (!it->terminal &&
        (it->addedControlSeq != static_cast<int64_t>(ref.addedControlSeq) || it->refHash != ref.refHash)) {
      return Fail(ErrStoredInboxDeviceSnapshotMismatch);
    }
  }
  return base::Ok();
}

// The recipient rules in token order: the first recipient that fails
// decides. Fills `fresh` with the recipients to insert.
Result<std::optional<InboxConflict>> CheckGroupInboxRecipients(const PreparedGroupInboxBatch& p,
                                                               const StoredRecipientState& s,
                                                               std::vector<const PreparedGroupInboxRecipient*>* fresh) {
  using Found = std::optional<InboxConflict>;
  for (const PreparedGroupInboxRecipient& r : p.recipients) {
    auto a = s.byToken.find(r.recipientToken);
    auto b = s.byOwner.find(r.ownerPub);
    const StoredRecipient* A = a == s.byToken.end() ? nullptr : &a->second;
    const StoredRecipient* B = b == s.byOwner.end() ? nullptr : &b->second;
    auto recipientConflict = [&](const StoredRecipient& against) -> Result<Found> {
      std::string identity = QEL_TRY(GroupInboxRecipientIdentityHash(p.bodyID, r.ownerPub));
      return Found(InboxConflict{"recipient_identity", std::move(identity), against.hash, r.recipientHash});
    };
    if (A && B && A->token != B->token) return Fail(ErrStoredInboxRecipientIndexes);
    if (A && A->owner != r.ownerPub) return recipientConflict(*A);
    if (B && B->token != r.recipientToken) return recipientConflict(*B);
    if (!A) {
      fresh->push_back(&r);
      continue;
    }
    if (A->hash != r.recipientHash) return recipientConflict(*A);
    static const std::vector<StoredDelivery> kNone;
    auto d = s.deliveries.find(r.recipientToken);
    QEL_CHECK(VerifyStoredGroupInboxDeliveryRefs(d == s.deliveries.end() ? kNone : d->second, r, p.batch.homeNodeId));
    if (auto routes = s.routes.find(r.recipientToken); routes != s.routes.end()) {
      auto epoch = routes->second.find(static_cast<int64_t>(r.routeEpoch));
      if (epoch != routes->second.end() && epoch->second != r.routeRecordHash) {
        std::string identity = QEL_TRY(GroupInboxRecipientIdentityHash(p.bodyID, r.ownerPub));
        return Found(InboxConflict{"recipient_identity", std::move(identity), epoch->second, r.routeRecordHash});
      }
    }
  }
  return Found();
}

}  // namespace

Result<GroupInboxAcceptResult> GroupInboxStore::AcceptBatch(const Context& ctx, const GroupDeliveryBatch& batch,
                                                            mesh::MeshTime now,
                                                            std::string_view expectedHomeServerPub) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  return acceptBatch(ctx, batch, NowOr(now), expectedHomeServerPub);
}

Result<GroupInboxAcceptResult> GroupInboxStore::acceptBatch(const Context& ctx, const GroupDeliveryBatch& batch,
                                                            mesh::MeshTime now,
                                                            std::string_view expectedHomeServerPub) {
  const int64_t nowMs = mesh::UnixMilli(now);
  QEL_CHECK(ValidateGroupDeliveryBatch(batch, now, clockSkew_, expectedHomeServerPub, inbox_.NodeID()),
            "validate Group Inbox batch");
  PreparedGroupInboxBatch p = QEL_TRY(PrepareGroupInboxBatch(batch));
  const std::string sequenceIdentity = QEL_TRY(GroupInboxSequenceIdentityHash(batch.groupId, batch.groupSeq));
  // Where another Home's copy of the message holds the body identity, this
  // Home's is stored under a key of its own.
  const std::string homeBodyKey = QEL_TRY(GroupInboxHomeBodyKey(p.bodyID, batch.homeNodeId));
  // What another relay's Home hands over counts against the address it
  // calls from ('' for a caller without a counted address: loopback, a
  // trusted proxy); this relay's own Home is not counted.
  const bool ownHome = batch.homeNodeId == inbox_.NodeID();
  std::optional<std::string> source;
  if (!ownHome) source = InboxSource(ctx);
  std::vector<std::string> batchTokens, owners, deliveryIDs;
  for (const auto& r : p.recipients) {
    batchTokens.push_back(r.recipientToken);
    owners.push_back(r.ownerPub);
    for (const auto& d : r.deliveryRefs) deliveryIDs.push_back(d.deliveryID);
  }

  // Each batch of a busy group reaches every Inbox this way, so its
  // statements go in few round trips, in the order they would go one by
  // one: the locks with the batch's row; the body, its recipients, other
  // Homes' holds on its delivery ids and the usage of its bounds; the
  // writes with the revocation check; the settlement schedule with the
  // commit. The body lock is the message's whatever its Home, so that two
  // Homes' first copies never both take the body identity.
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group Inbox transaction");
  const std::vector<pg::Queued> locks =
      QueueGroupInboxIdentityLocks(tx, p, sequenceIdentity + batch.homeNodeId, source);
  const pg::Queued batchRead = tx.Queue(kReadBatchSQL, {p.batchID});
  for (const pg::Queued& lock : locks) QEL_CHECK(tx.Take(ctx, lock), "lock Group Inbox identity");

  // Commits nothing but the evidence row and answers the scope's error.
  auto finishConflict = [&](const InboxConflict& c) -> Result<GroupInboxAcceptResult> {
    if (c.existing == c.incoming) return Fail(ErrGroupInboxConflictHashesMatch);
    QEL_CHECK(tx.Exec(ctx, kQuarantineSQL, {c.scope, c.identity, p.batchID, c.existing, c.incoming, nowMs}),
              "quarantine Group Inbox conflict");
    QEL_CHECK(tx.Commit(ctx), "commit Group Inbox conflict");
    GroupInboxAcceptResult result;
    result.disposition = GroupInboxAcceptDisposition::kConflict;
    result.batchID = p.batchID;
    result.bodyID = p.bodyID;
    return Fail(base::Error(ConflictSentinel(c.scope)).WithDetail(std::move(result)));
  };

  pg::Rows batchRows = QEL_TRY(tx.Take(ctx, batchRead), "read Group Inbox batch");
  if (!batchRows.Empty()) {
    const pg::Row row = batchRows[0];
    if (row.Text(0) != p.batchHash) {
      return finishConflict({"batch_identity", p.batchID, std::string(row.Text(0)), p.batchHash});
    }
    const std::string storedBody(row.Text(1));
    if ((storedBody != p.bodyID && storedBody != homeBodyKey) || row.Text(2) != batch.homeNodeId ||
        row.Text(3) != inbox_.NodeID() || row.Int(4) != static_cast<int64_t>(batch.recipients.size()) ||
        row.Int(5) != p.deviceRefCount || row.Int(6) != batch.expiresAt) {
      return Fail(ErrStoredInboxBatchMetadata);
    }
    GroupInboxDurableReceipt receipt;
    QEL_CHECK(unsea::DecodeStrictJSON(row.Text(8), receipt), "decode stored Group Inbox receipt");
    auto hash = unsea::DomainHashHex(kGroupInboxDurableReceiptDomain,
                                     static_cast<const GroupInboxDurableReceiptPayload&>(receipt));
    if (!hash || *hash != row.Text(7)) return Fail(ErrStoredInboxReceiptHash);
    if (receipt.durableAt != row.Int(9) || receipt.expiresAt != row.Int(6)) return Fail(ErrStoredInboxReceiptLifetime);
    QEL_CHECK(
        ValidateGroupInboxDurableReceipt(receipt, now, clockSkew_, p.batchID, row.Text(2), row.Text(3), row.Int(4)),
        "validate stored Group Inbox receipt");
    GroupInboxAcceptResult result{GroupInboxAcceptDisposition::kDuplicate, p.batchID, p.bodyID, row.Int(5),
                                  std::move(receipt)};
    QEL_CHECK(ReconcileCurrentDeviceRevocationsForBodyTx(ctx, tx, storedBody, nowMs, batchTokens));
    QEL_CHECK(EnqueueInboxSettlementsTx(ctx, tx, storedBody, nowMs, batchTokens));
    QEL_CHECK(tx.Commit(ctx), "commit Group Inbox duplicate read");
    return result;
  }

  const GroupApplicationEnvelope& envelope = batch.envelope;
  bool bodyExists = false, bodyCleared = false;
  const pg::Queued bodyRead = tx.Queue(kReadBodyByMessageSQL, {batch.groupId, batch.homeNodeId, envelope.senderPub,
                                                               envelope.senderDeviceId, batch.messageId});
  const pg::Queued keyRead = tx.Queue(kReadBodyKeySQL, {p.bodyID});
  // Read with the body: the row holds the batch's sequence only when it is
  // that body, or when the batch is refused for it.
  const pg::Queued sequenceRead = tx.Queue(kReadBodyBySequenceSQL, {batch.groupId, batch.homeNodeId, batch.groupSeq});
  const QueuedRecipientState recipientsRead = QueueGroupInboxRecipientState(tx, p, batchTokens, owners);
  const std::string idList = GroupInboxJSONTextArray(deliveryIDs);
  const pg::Queued otherRefsRead = tx.Queue(kReadOtherHomesRefsSQL, {idList, batch.homeNodeId});
  const pg::Queued otherTombstonesRead = tx.Queue(kReadOtherHomesTombstonesSQL, {idList, batch.homeNodeId});
  std::optional<pg::Queued> usageRead;
  if (source) usageRead = QueueInboxUsage(tx, *source, batch.groupId, owners);
  pg::Rows bodyRows = QEL_TRY(tx.Take(ctx, bodyRead), "read Group Inbox body identity");
  pg::Rows keyRows = QEL_TRY(tx.Take(ctx, keyRead), "read Group Inbox body identity");
  pg::Rows seqRows = QEL_TRY(tx.Take(ctx, sequenceRead), "read Group Inbox body sequence");
  std::string bodyKey = keyRows.Empty() ? p.bodyID : homeBodyKey;
  if (!bodyRows.Empty()) {
    bodyExists = true;
    bodyKey = std::string(bodyRows[0].Text(0));
    bodyCleared = bodyRows[0].Bool(2);
    if (bodyKey != p.bodyID && bodyKey != homeBodyKey) return Fail(ErrStoredInboxMessageBodyID);
    const std::string storedHash(bodyRows[0].Text(1));
    if (storedHash != p.bodyHash) {
      const bool compatible = QEL_TRY(GroupInboxReroutedPreviewsCompatibleTx(ctx, tx, p, bodyKey, storedHash));
      if (!compatible) return finishConflict({"message_identity", p.bodyID, storedHash, p.bodyHash});
    }
  } else if (!seqRows.Empty()) {
    return finishConflict({"group_sequence", sequenceIdentity, std::string(seqRows[0].Text(1)), p.bodyHash});
  }

  StoredRecipientState state = QEL_TRY(TakeGroupInboxRecipientState(ctx, tx, recipientsRead));
  std::vector<const PreparedGroupInboxRecipient*> fresh;
  std::optional<InboxConflict> conflict = QEL_TRY(CheckGroupInboxRecipients(p, state, &fresh));
  if (conflict) return finishConflict(*conflict);

  // Delivery ids another Home holds: the member's own Home here keeps the
  // id, the other's row goes under that Home's key.
  std::map<std::string, std::string> storedIDs;  // delivery id -> the key this batch stores it under
  std::vector<std::pair<std::string_view, std::pair<std::string, std::string>>> rekeys;  // statement, (from, to)
  {
    pg::Rows refs = QEL_TRY(tx.Take(ctx, otherRefsRead), "read Group Inbox delivery ids of other Homes");
    pg::Rows tombs = QEL_TRY(tx.Take(ctx, otherTombstonesRead), "read Group Inbox delivery ids of other Homes");
    std::map<std::string, std::vector<std::pair<std::string_view, std::string>>> held;  // id -> (statement, Home)
    for (int i = 0; i < refs.Size(); ++i)
      held[std::string(refs[i].Text(0))].emplace_back(kRekeyRefSQL, refs[i].Text(1));
    for (int i = 0; i < tombs.Size(); ++i) {
      held[std::string(tombs[i].Text(0))].emplace_back(kRekeyTombstoneSQL, tombs[i].Text(1));
    }
    if (!held.empty()) {
      const std::map<std::string, std::string> homes =
          QEL_TRY(ReadGroupMemberHomeNodes(ctx, tx, batch.groupId, owners, inbox_.NodeID()));
      for (const PreparedGroupInboxRecipient* r : fresh) {
        auto home = homes.find(r->ownerPub);
        // A member with no Home here takes this batch's (a delivery binds).
        const bool ours = home == homes.end() || home->second == batch.homeNodeId;
        for (const PreparedGroupInboxDeliveryRef& d : r->deliveryRefs) {
          auto it = held.find(d.deliveryID);
          if (it == held.end()) continue;
          if (!ours) {
            storedIDs[d.deliveryID] = QEL_TRY(GroupInboxHomeDeliveryKey(d.deliveryID, batch.homeNodeId));
            continue;
          }
          for (const auto& [statement, other] : it->second) {
            rekeys.push_back({statement, {d.deliveryID, QEL_TRY(GroupInboxHomeDeliveryKey(d.deliveryID, other))}});
          }
        }
      }
    }
  }

  // What the batch would add counts against its bounds; past them it is
  // refused and nothing of it is stored.
  if (source) {
    const InboxUsage usage = QEL_TRY(TakeInboxUsage(ctx, tx, *usageRead));
    InboxCharge charge;
    if (!bodyExists || (bodyCleared && !fresh.empty())) {
      charge.bytes = static_cast<int64_t>(p.ciphertext.size());
      if (!envelope.encryptedPreviews.empty()) {
        charge.bytes += static_cast<int64_t>(
            QEL_TRY(base::EncodeJSON(envelope.encryptedPreviews), "encode Group Inbox encrypted notification previews")
                .size());
      }
    }
    for (const PreparedGroupInboxRecipient* r : fresh) {
      charge.recipients.emplace_back(r->ownerPub, static_cast<int64_t>(r->deliveryRefs.size()));
    }
    if (!InboxBatchWithinBounds(usage, bounds_, !source->empty(), charge)) return Fail(ErrGroupInboxShareFull);
  }
  const pg::Param chargeSource = source ? pg::Param(*source) : pg::Param();

  GroupInboxDurableReceiptPayload payload;
  payload.batchId = p.batchID;
  payload.homeNodeId = batch.homeNodeId;
  payload.recipientCount = static_cast<int64_t>(batch.recipients.size());
  payload.durableAt = nowMs;
  payload.expiresAt = batch.expiresAt;
  GroupInboxDurableReceipt receipt =
      QEL_TRY(NewGroupInboxDurableReceipt(inbox_, payload), "sign Group Inbox durable receipt");
  const std::string receiptHash =
      QEL_TRY(unsea::DomainHashHex(kGroupInboxDurableReceiptDomain,
                                   static_cast<const GroupInboxDurableReceiptPayload&>(receipt)),
              "hash Group Inbox durable receipt");
  const std::string receiptJSON = QEL_TRY(base::EncodeJSON(receipt), "encode Group Inbox durable receipt");

  const std::string_view cipher(reinterpret_cast<const char*>(p.ciphertext.data()), p.ciphertext.size());
  std::vector<std::pair<pg::Queued, std::string_view>> writes;
  auto write = [&](std::string_view sql, pg::Params params, std::string_view step) {
    writes.emplace_back(tx.Queue(sql, std::move(params)), step);
  };
  for (const auto& [statement, key] : rekeys) {
    write(statement, {key.first, key.second}, "move Group Inbox delivery of another Home");
  }
  if (!bodyExists) {
    pg::Param previews;
    if (!envelope.encryptedPreviews.empty()) {
      previews =
          QEL_TRY(base::EncodeJSON(envelope.encryptedPreviews), "encode Group Inbox encrypted notification previews");
    }
    write(kInsertBodySQL,
          {bodyKey,
           p.bodyHash,
           p.envelopeHash,
           batch.groupId,
           batch.groupSeq,
           batch.controlSeq,
           batch.messageId,
           envelope.senderPub,
           envelope.senderDeviceId,
           envelope.mlsEpoch,
           envelope.stateHeadHash,
           envelope.contentType,
           envelope.ciphertextHash,
           pg::Param::Bytes(cipher),
           envelope.senderSignature,
           previews,
           envelope.createdAt,
           batch.expiresAt,
           nowMs,
           batch.homeNodeId,
           chargeSource},
          "insert Group Inbox shared body");
  }
  if (!fresh.empty()) {
    std::string recipients = "[", refs = "[";
    for (const PreparedGroupInboxRecipient* r : fresh) {
      if (recipients.size() > 1) recipients.push_back(',');
      recipients += fmt::format(R"({{"token":{},"owner":{},"hash":{}}})", base::JSONString(r->recipientToken),
                                base::JSONString(r->ownerPub), base::JSONString(r->recipientHash));
      for (const PreparedGroupInboxDeliveryRef& d : r->deliveryRefs) {
        if (refs.size() > 1) refs.push_back(',');
        auto stored = storedIDs.find(d.deliveryID);
        refs += fmt::format(R"({{"id":{},"token":{},"owner":{},"device":{},"seq":{},"hash":{}}})",
                            base::JSONString(stored == storedIDs.end() ? d.deliveryID : stored->second),
                            base::JSONString(r->recipientToken), base::JSONString(r->ownerPub),
                            base::JSONString(d.deviceID), d.addedControlSeq, base::JSONString(d.refHash));
      }
    }
    recipients.push_back(']');
    refs.push_back(']');
    write(kInsertRecipientsSQL, {bodyKey, recipients, nowMs, batch.expiresAt}, "insert Group Inbox recipient refs");
    write(kInsertDeliveryRefsSQL, {bodyKey, refs, nowMs, batch.expiresAt, chargeSource},
          "insert Group Inbox delivery refs");
    if (bodyExists) {
      write(kKeepBodySQL, {bodyKey, bodyCleared ? pg::Param::Bytes(cipher) : pg::Param(), chargeSource},
            "restore Group Inbox shared body");
    }
  }
  write(kInsertBatchSQL,
        {p.batchID, p.batchHash, bodyKey, batch.homeNodeId, batch.homeServerPub, inbox_.NodeID(),
         static_cast<int64_t>(batch.recipients.size()), p.deviceRefCount, receiptHash, receiptJSON, nowMs,
         batch.expiresAt},
        "insert Group Inbox batch");
  std::string mappings = "[";
  for (const GroupDeliveryRecipient& r : batch.recipients) {
    if (mappings.size() > 1) mappings.push_back(',');
    mappings += fmt::format(R"({{"token":{},"owner":{},"epoch":{},"hash":{}}})", base::JSONString(r.recipientToken),
                            base::JSONString(r.ownerPub), r.routeEpoch, base::JSONString(r.routeRecordHash));
  }
  mappings.push_back(']');
  write(kInsertBatchRecipientsSQL, {p.batchID, bodyKey, mappings}, "insert Group Inbox batch recipient refs");
  const pg::Queued revokedRead = QueuePendingInboxBodyBindings(tx, bodyKey, nowMs, batchTokens);
  for (const auto& [queued, step] : writes) QEL_CHECK(tx.Take(ctx, queued), step);
  std::vector<InboxDeliveryBinding> revoked = QEL_TRY(InboxDeviceBindingsFromRows(tx.Take(ctx, revokedRead)));
  // Refs of revoked devices are rare: those go one by one.
  QEL_CHECK(TerminalizeRevokedInboxBindingsTx(ctx, tx, revoked, nowMs));

  // Recipients that have no Home here take this batch's; those whose Home
  // it is are the ones told.
  const mesh::dht::RelayLocation home{batch.homeNodeId, batch.homeServerPub, ""};
  const QueuedGroupDeliveryHomes homesQueued =
      QEL_TRY(QueueGroupDeliveryHomes(tx, batch.groupId, home, owners, inbox_.NodeID(), nowMs));
  const pg::Queued scheduled = QueueInboxSettlements(tx, bodyKey, nowMs, batchTokens);
  if (auto committed = tx.Commit(ctx); !committed) {
    // The statement that failed in the commit's round trip says so itself.
    auto aborted = [](const base::Error& e) {
      return base::Is(e, pg::ErrPipelineAborted) || base::Is(e, pg::ErrTxDone);
    };
    if (auto r = TakeGroupDeliveryHomes(ctx, tx, homesQueued); !r && !aborted(r.error())) return Fail(r.error());
    if (auto r = tx.Take(ctx, scheduled); !r && !aborted(r.error())) {
      return Fail(r.error().Wrap("schedule Group Inbox settlement"));
    }
    return Fail(committed.error().Wrap("commit Group Inbox batch"));
  }
  const std::map<std::string, std::string> homes = QEL_TRY(TakeGroupDeliveryHomes(ctx, tx, homesQueued));
  GroupInboxAcceptResult result{GroupInboxAcceptDisposition::kAccepted, p.batchID, p.bodyID, p.deviceRefCount,
                                std::move(receipt)};
  for (const auto& [owner, node] : homes) {
    if (node == batch.homeNodeId) result.homeRecipients.push_back(owner);
  }
  // Folded now so that admissions read a short log; what this leaves (a
  // fold running elsewhere, a failure) the retention pass folds.
  if (source) (void)FoldUsage(ctx);
  return result;
}

// A later batch of a message carries the previews of its own recipients
// only: it is the same message when its body hashes equal with the stored
// previews in place of its own, and no owner's preview differs.
Result<bool> GroupInboxReroutedPreviewsCompatibleTx(const Context& ctx, pg::Execer& tx,
                                                    const PreparedGroupInboxBatch& p, std::string_view storedBodyID,
                                                    std::string_view storedBodyHash) {
  pg::Rows rows = QEL_TRY(tx.Query(ctx, kReadPreviewsSQL, {storedBodyID}), "read Group Inbox original previews");
  EncryptedNotificationPreviews stored;
  if (!rows.Empty() && !rows[0].IsNull(0)) {
    QEL_CHECK(base::DecodeJSONStrict(rows[0].Text(0), stored), "decode Group Inbox original previews");
  }
  GroupApplicationEnvelope envelope = p.batch.envelope;
  envelope.encryptedPreviews = stored;
  const std::string hash = QEL_TRY(GroupInboxBodyContentHash(p.batch.groupSeq, p.batch.controlSeq, envelope));
  if (hash != storedBodyHash) return false;
  for (const auto& [owner, preview] : p.batch.envelope.encryptedPreviews) {
    auto it = stored.find(owner);
    if (it != stored.end() && !(it->second == preview)) return false;
  }
  return true;
}

}  // namespace qel::groupv2
