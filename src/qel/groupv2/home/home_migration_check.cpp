/*
 * Reduces a group's Home state to one manifest hash, and lets a relay-set change that names a new
 * primary pass only when a stored preparation holds that same hash. The control log, the unexpired
 * messages and the unexpired delivery batches are read into lists; each list is hashed under its
 * own domain, and the three digests join values from the group's head in the manifest. The gate
 * looks for the preparation row first and rebuilds the manifest only once a row matched, through
 * the same handle and at the same time. Entry fields and row order feed the digests, so changing
 * either makes stored preparations stop matching.
 */
#include "qel/groupv2/home/home_migration_check.hpp"

#include <utility>
#include <vector>

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// One row of the control log as it is hashed. This list has no expiry filter, so a record added at
// any time after the preparation changes controlLogHash.
struct HomeMigrationControlEntry {
  uint64_t controlSeq = 0;
  uint64_t groupSeq = 0;
  std::string recordHash;
  std::string mlsCommitHash;
};
QEL_JSON(HomeMigrationControlEntry, controlSeq, groupSeq, recordHash, mlsCommitHash)

struct HomeMigrationMessageEntry {
  uint64_t groupSeq = 0;
  std::string envelopeHash;
  std::string ciphertextHash;
  // True while the row still holds its ciphertext. Dropping the body of a kept message therefore
  // changes the digest even though the message count stays the same.
  bool bodyAvailable = false;
  int64_t expiresAt = 0;
};
QEL_JSON(HomeMigrationMessageEntry, groupSeq, envelopeHash, ciphertextHash, bodyAvailable, expiresAt)

struct HomeMigrationOutboxEntry {
  std::string batchId;
  std::string batchState;
  // Empty when the batch has no outbox row.
  std::string outboxState;
  std::string targetInboxNodeId;
  int64_t expiresAt = 0;
};
QEL_JSON(HomeMigrationOutboxEntry, batchId, batchState, outboxState, targetInboxNodeId, expiresAt)

constexpr std::string_view kReadPreparationSQL = R"(SELECT manifest_hash FROM group_v2_home_migration_preparations
 WHERE record_hash = $1 AND group_id = $2 AND source_relay_epoch = $3 AND target_relay_epoch = $4
   AND source_node_id = $5 AND target_node_id = $6 AND state_head_hash = $7 AND valid_until >= $8)";
constexpr std::string_view kControlsSQL =
    "SELECT control_seq, group_seq, record_hash, COALESCE(mls_commit_hash, '') FROM group_v2_control_records "
    "WHERE group_id = $1 ORDER BY control_seq";
// The bound is strict: a message with expires_at 1000 is listed at nowMs 999 and left out at 1000.
// The manifest thus depends on the time passed in as well as on the rows.
constexpr std::string_view kMessagesSQL =
    "SELECT group_seq, COALESCE(envelope_hash, ''), ciphertext_hash, ciphertext IS NOT NULL, expires_at "
    "FROM group_v2_messages WHERE group_id = $1 AND expires_at > $2 ORDER BY group_seq";
// The left join keeps a batch that has no outbox row, so it still counts towards the digest.
constexpr std::string_view kOutboxSQL = R"(SELECT b.batch_id, b.state, COALESCE(o.state, ''), b.target_inbox_node_id,
  b.expires_at
  FROM group_v2_home_delivery_batches b LEFT JOIN group_v2_home_delivery_outbox o ON o.batch_id = b.batch_id
 WHERE b.group_id = $1 AND b.expires_at > $2 ORDER BY b.batch_id)";

Result<std::vector<HomeMigrationControlEntry>> ReadHomeMigrationControls(const base::Context& ctx, pg::Execer& db,
                                                                         std::string_view groupID) {
  auto rows = db.Query(ctx, kControlsSQL, {groupID});
  if (!rows) return Fail(rows.error().Wrap("read Group Home migration controls"));
  std::vector<HomeMigrationControlEntry> out;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    // Checked before the casts below, which would turn -1 into the largest uint64_t. A sequence
    // below 1 fails the whole read rather than being skipped.
    if (row.Int(0) < 1 || row.Int(1) < 1) return Fail(ErrHomeMigrationIntegrity);
    out.push_back({static_cast<uint64_t>(row.Int(0)), static_cast<uint64_t>(row.Int(1)), std::string(row.Text(2)),
                   std::string(row.Text(3))});
  }
  return out;
}

Result<std::vector<HomeMigrationMessageEntry>> ReadHomeMigrationMessages(const base::Context& ctx, pg::Execer& db,
                                                                         std::string_view groupID, int64_t nowMs) {
  auto rows = db.Query(ctx, kMessagesSQL, {groupID, nowMs});
  if (!rows) return Fail(rows.error().Wrap("read Group Home migration messages"));
  std::vector<HomeMigrationMessageEntry> out;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    if (row.Int(0) < 1) return Fail(ErrHomeMigrationIntegrity);
    out.push_back({static_cast<uint64_t>(row.Int(0)), std::string(row.Text(1)), std::string(row.Text(2)), row.Bool(3),
                   row.Int(4)});
  }
  return out;
}

Result<std::pair<std::vector<HomeMigrationOutboxEntry>, uint64_t>> ReadHomeMigrationOutbox(const base::Context& ctx,
                                                                                           pg::Execer& db,
                                                                                           std::string_view groupID,
                                                                                           int64_t nowMs) {
  auto rows = db.Query(ctx, kOutboxSQL, {groupID, nowMs});
  if (!rows) return Fail(rows.error().Wrap("read Group Home migration outbox"));
  std::vector<HomeMigrationOutboxEntry> out;
  uint64_t open = 0;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    HomeMigrationOutboxEntry e{std::string(row.Text(0)), std::string(row.Text(1)), std::string(row.Text(2)),
                               std::string(row.Text(3)), row.Int(4)};
    // A row counts once however many of the three conditions hold. A pending batch without an
    // outbox row counts through its batch state, and an inflight outbox row counts whatever its
    // batch says. Rows that are not open are still listed and hashed.
    if (e.outboxState == "pending" || e.outboxState == "inflight" || e.batchState == "pending") ++open;
    out.push_back(std::move(e));
  }
  return std::make_pair(std::move(out), open);
}

}  // namespace

Status ValidateHomeMigrationManifest(const HomeMigrationIntegrityManifest& m) {
  if (m.version != 1) return Fail("unsupported Group Home migration manifest version");
  // The key itself is not kept; building it serves to reject a malformed group id.
  QEL_CHECK(mesh::dht::GroupRelaySetKey(m.groupId));
  // Zero is accepted for the counters, as in a group with no messages or deliveries, but not for
  // the relay epoch.
  if (!IsPositiveJSONSafeUint(m.sourceRelayEpoch) || !IsJSONSafeUint(m.controlSeq) || !IsJSONSafeUint(m.mlsEpoch) ||
      !IsJSONSafeUint(m.lastGroupSeq) || !IsJSONSafeUint(m.retainedMessageCount) ||
      !IsJSONSafeUint(m.pendingDeliveryCount)) {
    return Fail("Group Home migration manifest exceeds the JSON-safe integer range");
  }
  for (const auto* h :
       {&m.stateHeadHash, &m.descriptorHash, &m.controlLogHash, &m.retainedMessagesHash, &m.deliveryOutboxHash}) {
    if (!mesh::IsLowerHex64(*h)) return Fail("Group Home migration manifest contains an invalid hash");
  }
  return base::Ok();
}

// Validation comes first, so a manifest with a missing hash or an out-of-range number yields an
// error and never a digest that could be compared.
Result<std::string> HomeMigrationManifestHash(const HomeMigrationIntegrityManifest& manifest) {
  QEL_CHECK(ValidateHomeMigrationManifest(manifest));
  return unsea::DomainHashHex(kHomeMigrationManifestDomain, manifest);
}

Result<HomeMigrationIntegrityManifest> BuildHomeMigrationIntegrityManifest(const base::Context& ctx, pg::Execer& db,
                                                                           std::string_view groupID, int64_t nowMs) {
  auto head = QEL_TRY(ReadGroupHomeHead(ctx, db, groupID, false));
  // Without this an unknown group would go on to hash three empty lists as if it were a group with
  // no history.
  if (!head) return Fail(ErrGroupNotFound);
  auto controls = QEL_TRY(ReadHomeMigrationControls(ctx, db, groupID));
  auto messages = QEL_TRY(ReadHomeMigrationMessages(ctx, db, groupID, nowMs));
  auto [outbox, open] = QEL_TRY(ReadHomeMigrationOutbox(ctx, db, groupID, nowMs));
  HomeMigrationIntegrityManifest m;
  // An empty list is hashed like any other, so a group without records, messages or batches still
  // gets three real digests and passes validation.
  m.controlLogHash = QEL_TRY(unsea::DomainHashHex(kHomeMigrationControlsDomain, controls));
  m.retainedMessagesHash = QEL_TRY(unsea::DomainHashHex(kHomeMigrationMessagesDomain, messages));
  m.deliveryOutboxHash = QEL_TRY(unsea::DomainHashHex(kHomeMigrationOutboxDomain, outbox));
  m.version = 1;
  m.groupId = std::string(groupID);
  m.sourceRelayEpoch = head->relaySet.relayEpoch;
  m.stateHeadHash = head->stateHeadHash;
  m.controlSeq = head->controlSeq;
  m.mlsEpoch = head->mlsEpoch;
  m.lastGroupSeq = head->lastGroupSeq;
  m.descriptorHash = head->descriptorHash;
  m.retainedMessageCount = messages.size();
  // Informs the hash only: the gate does not refuse a move because deliveries are open, it refuses
  // one when this number or another value differs from the prepared manifest.
  m.pendingDeliveryCount = open;
  return m;
}

Status RequirePreparedHomeMigrationTx(const base::Context& ctx, pg::Execer& tx, mesh::MeshTime now,
                                      const GroupHomeHead& head, const mesh::dht::GroupRelaySetRecord& set) {
  // Only the node id decides whether the Home moves. A change of epoch, replicas or the primary's
  // other fields under the same node id needs no preparation and reads nothing from the database.
  if (set.primary.nodeId == head.relaySet.primaryNodeId) return base::Ok();
  // Hashed as the payload base, so whatever the full record adds to it does not affect which
  // preparation matches.
  std::string recordHash = QEL_TRY(
      unsea::DomainHashHex(mesh::dht::kGroupRelaySetDomain, static_cast<const mesh::dht::GroupRelaySetPayload&>(set)));
  const int64_t nowMs = base::UnixMilli(now);
  // The source epoch, source node and state head come from the current head, the target values
  // from the new set. A preparation made for an earlier head therefore finds no match. valid_until
  // is inclusive: a row valid until exactly nowMs still counts.
  auto rows = tx.Query(
      ctx, kReadPreparationSQL,
      {recordHash, head.groupID, static_cast<int64_t>(head.relaySet.relayEpoch), static_cast<int64_t>(set.relayEpoch),
       head.relaySet.primaryNodeId, set.primary.nodeId, head.stateHeadHash, nowMs});
  if (!rows) return Fail(rows.error().Wrap("read Group Home migration preparation"));
  // An absent row, an expired one and one that differs in a single value all end here with the
  // same error.
  if (rows->Empty()) return Fail(ErrHomeMigrationNotPrepared);
  const std::string prepared((*rows)[0].Text(0));
  // Uses the nowMs of the lookup, so the preparation's validity and the expiry of messages and
  // batches are judged at one instant.
  auto manifest = QEL_TRY(BuildHomeMigrationIntegrityManifest(ctx, tx, head.groupID, nowMs));
  std::string hash = QEL_TRY(HomeMigrationManifestHash(manifest));
  // A different error from the one above: the preparation names this very move, but the state it
  // was hashed from has changed since.
  if (hash != prepared) return Fail(ErrHomeMigrationIntegrity);
  return base::Ok();
}

}  // namespace qel::groupv2
