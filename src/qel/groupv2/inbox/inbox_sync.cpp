// Device sync: pages of a device's pending deliveries in groupSeq order,
// with proof from the stored control sequences that nothing is missing
// between the cursor and the page. Reads only.

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/groupv2/control/member_home_store.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/inbox/inbox_scope.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Looks up the body, not a delivery ref, so the cursor message need not be one addressed to this
// device. There is no test on ciphertext either: a body whose ciphertext was released still
// anchors the cursor.
constexpr std::string_view kCursorControlSeqSQL =
    "SELECT control_seq FROM group_v2_inbox_bodies WHERE group_id = $1 AND home_node_id = $2 AND group_seq = $3 "
    "LIMIT 1";

// One half of the page; cmp compares group_seq with the cursor in $5. Each half has its own ORDER
// BY and LIMIT, so a long backlog at or before the cursor cannot crowd out the rows after it.
// RebuildSyncRow and Sync read the columns by position, so a column added in the middle shifts
// their indexes.
#define QEL_INBOX_SYNC_HALF(cmp)                                                                                     \
  "(SELECT d.delivery_id, b.group_seq, b.control_seq, b.message_id, b.sender_pub, b.sender_device_id, b.mls_epoch, " \
  "b.state_head_hash, b.content_type, b.ciphertext_hash, b.ciphertext, b.sender_signature, "                         \
  "b.encrypted_previews_json::text, b.created_at, b.expires_at, b.envelope_hash "                                    \
  "FROM group_v2_inbox_delivery_refs d JOIN group_v2_inbox_bodies b ON b.body_id = d.body_id "                       \
  "WHERE d.owner_pub = $1 AND d.device_id = $2 AND b.group_id = $3 AND d.state = 'pending' AND d.expires_at > $4 "   \
  "AND b.home_node_id = $7 AND b.ciphertext IS NOT NULL AND b.group_seq " cmp                                        \
  " $5 "                                                                                                             \
  "ORDER BY b.group_seq, d.delivery_id LIMIT $6)"
// UNION ALL promises no order, so the outer sort by group_seq and then delivery_id is needed. It
// puts the rows at or before the cursor first, and Sync relies on the ascending order after it.
constexpr std::string_view kSyncPageSQL =
    QEL_INBOX_SYNC_HALF("<=") " UNION ALL " QEL_INBOX_SYNC_HALF(">") " ORDER BY 2, 1";
#undef QEL_INBOX_SYNC_HALF

// The row's envelope rebuilt from the body and checked against the stored
// ciphertext and envelope hashes.
Result<GroupInboxApplicationDelivery> RebuildSyncRow(const pg::Row& row, std::string_view groupID) {
  GroupInboxApplicationDelivery out;
  out.deliveryId = std::string(row.Text(0));
  out.groupSeq = static_cast<uint64_t>(row.Int(1));
  const std::string cipher = row.Bytes(10);
  if (base::Sha256Hex(cipher) != row.Text(9)) return Fail(ErrGroupInboxLifecycleInconsistent);
  GroupApplicationEnvelope& e = out.envelope;
  e.version = 2;
  e.groupId = std::string(groupID);
  e.messageId = std::string(row.Text(3));
  e.senderPub = std::string(row.Text(4));
  e.senderDeviceId = std::string(row.Text(5));
  e.mlsEpoch = static_cast<uint64_t>(row.Int(6));
  e.stateHeadHash = std::string(row.Text(7));
  e.contentType = std::string(row.Text(8));
  e.ciphertext = base::Base64URLEncode(cipher);
  e.ciphertextHash = std::string(row.Text(9));
  e.senderSignature = std::string(row.Text(11));
  e.createdAt = row.Int(13);
  e.expiresAt = row.Int(14);
  // NULL previews leave the field as constructed; text that does not decode strictly counts as a
  // damaged row.
  if (!row.IsNull(12) && !base::DecodeJSONStrict(row.Text(12), e.encryptedPreviews)) {
    return Fail(ErrGroupInboxLifecycleInconsistent);
  }
  // Must come after all the fields are filled: the hash is taken over the rebuilt envelope, so a
  // hashed field that differs from what was stored with the row shows up here, even when the
  // ciphertext itself matched.
  auto hash = GroupApplicationEnvelopeHash(e);
  if (!hash || *hash != row.Text(15)) return Fail(ErrGroupInboxLifecycleInconsistent);
  return out;
}

}  // namespace

// Brings the three identifiers into the form the queries compare with. The owner key becomes
// canonical and the device id is trimmed, but the group id is kept exactly as given. Checks run in
// the order owner, device, group, and the first failure is the one reported.
Result<GroupInboxDeviceScope> NormalizeGroupInboxDeviceScope(std::string_view ownerPub, std::string_view deviceID,
                                                             std::string_view groupID) {
  GroupInboxDeviceScope scope;
  auto owner = unsea::CanonicalPublicKey(ownerPub);
  if (!owner) return Fail(ErrGroupInboxOwnerPub);
  scope.ownerPub = std::move(*owner);
  scope.deviceID = std::string(base::TrimSpace(deviceID));
  QEL_CHECK(ValidateDeviceID(scope.deviceID));
  // Called only for its verdict on the group id; the key it builds is dropped.
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  scope.groupID = std::string(groupID);
  return scope;
}

// Answers the control sequence at the cursor and whether it is known. Cursor 0 is a known start
// with control sequence 0. A cursor with no stored body gives (0, false), and that 0 must not be
// used as a control sequence.
Result<std::pair<int64_t, bool>> ReadGroupInboxCursorControlSeq(const Context& ctx, pg::Execer& db,
                                                                std::string_view groupID, std::string_view homeNodeID,
                                                                uint64_t afterSeq) {
  if (afterSeq == 0) return std::pair<int64_t, bool>(0, true);
  pg::Rows rows = QEL_TRY(db.Query(ctx, kCursorControlSeqSQL, {groupID, homeNodeID, afterSeq}),
                          "read Group Inbox cursor control sequence");
  if (rows.Empty()) return std::pair<int64_t, bool>(0, false);
  const int64_t seq = rows[0].Int(0);
  if (seq < 0) return Fail(ErrGroupInboxLifecycleInconsistent);
  return std::pair<int64_t, bool>(seq, true);
}

Result<GroupInboxSyncResult> GroupInboxStore::SyncDevice(const Context& ctx, std::string_view ownerPub,
                                                         std::string_view deviceID, std::string_view groupID,
                                                         uint64_t afterSeq, int limit, mesh::MeshTime now) {
  return Sync(ctx, ownerPub, deviceID, groupID, afterSeq, limit, now);
}

// Walks the page once in groupSeq order. Rows up to the cursor are collected apart; later rows are
// served until the page is full or a message cannot be joined to the one before it. A hole is thus
// never followed by items in the same result.
Result<GroupInboxSyncResult> GroupInboxStore::Sync(const Context& ctx, std::string_view ownerPub,
                                                   std::string_view deviceID, std::string_view groupID,
                                                   uint64_t afterSeq, int limit, mesh::MeshTime now) {
  if (!db_) return Fail(ErrGroupInboxStoreNotInitialized);
  GroupInboxDeviceScope scope = QEL_TRY(NormalizeGroupInboxDeviceScope(ownerPub, deviceID, groupID));
  if (!IsJSONSafeUint(afterSeq)) return Fail(ErrGroupInboxSyncAfterSeq);
  // Zero asks for the default, which is also the largest limit accepted.
  if (limit == 0) limit = kGroupInboxSyncDefaultLimit;
  if (limit < 1 || limit > kGroupInboxSyncDefaultLimit) return Fail(ErrGroupInboxSyncLimit);
  const int64_t nowMs = mesh::UnixMilli(NowOr(now));
  if (!IsJSONSafeMillis(nowMs)) return Fail(ErrGroupInboxSyncTime);

  GroupInboxSyncResult out;
  out.groupId = scope.groupID;
  out.deviceId = scope.deviceID;
  out.afterSeq = afterSeq;
  // Starts at the caller's cursor, so a result without items leaves the device where it was.
  out.nextAfterSeq = afterSeq;
  out.generatedAt = nowMs;
  // Only the bodies of the owner's Home of the group are its own; with no
  // Home here nothing is.
  const std::map<std::string, std::string> homes =
      QEL_TRY(ReadGroupMemberHomeNodes(ctx, *db_, scope.groupID, {scope.ownerPub}, inbox_.NodeID()));
  auto home = homes.find(scope.ownerPub);
  if (home == homes.end()) return out;

  auto [cursorControl, cursorFound] =
      QEL_TRY(ReadGroupInboxCursorControlSeq(ctx, *db_, scope.groupID, home->second, afterSeq));
  // Asks for one row more than the limit: with limit 2 and five messages waiting, the third row
  // proves there is more without a second query.
  pg::Rows rows =
      QEL_TRY(db_->Query(ctx, kSyncPageSQL,
                         {scope.ownerPub, scope.deviceID, scope.groupID, nowMs, afterSeq, limit + 1, home->second}),
              "read Group Inbox sync page");

  uint64_t running = afterSeq;
  // Left unset when the cursor has no body here. Then only the directly following groupSeq can be
  // served, and that message supplies the control sequence for the rest of the walk.
  std::optional<int64_t> runningControl;
  if (cursorFound) runningControl = cursorControl;
  const size_t max = static_cast<size_t>(limit);

  for (int i = 0; i < rows.Size(); ++i) {
    const pg::Row row = rows[i];
    const int64_t seqValue = row.Int(1), control = row.Int(2);
    // Checked before the casts to unsigned, where a negative value would turn into a huge one.
    if (seqValue < 1 || control < 0 || row.Int(6) < 0) return Fail(ErrGroupInboxLifecycleInconsistent);
    const uint64_t seq = static_cast<uint64_t>(seqValue);
    if (seq <= afterSeq) {
      // This half also fetched one extra row. It is skipped rather than ending the loop, because
      // the rows after the cursor are still to come.
      if (out.pendingBeforeCursor.size() >= max) continue;
      auto item = RebuildSyncRow(row, scope.groupID);
      // A row that fails re-verification is set aside, not served: one bad
      // body must not stop every sync of the device.
      if (!item) {
        Quarantine("sync row", row.Text(0), item.error());
        continue;
      }
      out.pendingBeforeCursor.push_back(std::move(*item));
      continue;
    }
    // The rows are sorted, so this catches two deliveries to the device under one groupSeq.
    if (seq <= running) return Fail(ErrGroupInboxLifecycleInconsistent);
    // Gaps include both ends and start after the last message served. nextAfterSeq is not moved,
    // so the device has to step over the gap itself.
    auto endWithGap = [&](uint64_t endSeq) {
      out.gaps.push_back({running + 1, endSeq});
      out.homeBackfillPending = true;
    };
    // Control sequences that contradict the cursor's come from the Home
    // that delivered them (any relay may sign batches for a group id): the
    // member takes the message from its Home instead, and its next page
    // starts after it.
    const bool contradicts =
        runningControl && (control < *runningControl || (seq == running + 1 && control != *runningControl));
    // Example: after (groupSeq 1, control 0), a row (2, 1) claims a control record where no number
    // is free for it, so the gap is 2 to 2.
    if (contradicts) {
      Quarantine("sync row", row.Text(0), base::Error(ErrGroupInboxLifecycleInconsistent));
      endWithGap(seq);
      break;
    }
    if (seq > running + 1) {
      // From (2, 1) to (5, 3) the step is 3 and 3 - 1 + 1 is 3, so control records fill 3 and 4.
      // With (5, 2) the right side is 2, and 3 to 4 is reported missing.
      const bool explained = runningControl && static_cast<int64_t>(seq - running) == control - *runningControl + 1;
      if (!explained) {
        endWithGap(seq - 1);
        break;
      }
    }
    // Placed after the gap checks, so an extra row behind a hole is reported as a gap and not as
    // hasMore.
    if (out.items.size() >= max) {
      out.hasMore = true;
      break;
    }
    auto item = RebuildSyncRow(row, scope.groupID);
    if (!item) {
      // Reported as missing up to and including this message, so the
      // device takes it from the Home and the page after it still flows.
      Quarantine("sync row", row.Text(0), item.error());
      endWithGap(seq);
      break;
    }
    out.items.push_back(std::move(*item));
    out.nextAfterSeq = seq;
    // Both running values move together, and only once the item is served; the next row is judged
    // against this pair.
    running = seq;
    runningControl = control;
  }
  return out;
}

}  // namespace qel::groupv2
