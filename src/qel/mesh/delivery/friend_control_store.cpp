/*
 * Turns a mailbox delivery into one durable row, reads such rows back to their owner, and swaps
 * them for tombstones on acknowledgement. A delivery passes through mapping, the identity lock,
 * the two identity reads, quota admission, insert, event and push candidate, all in the caller's
 * transaction. An acknowledgement normalizes its targets, then opens its own transaction and takes
 * the same lock for each identity. The lock has to come before the identity reads, because their
 * answer decides what is written. Both read paths send their rows through one scanner that checks
 * the stored content against its columns and hash.
 */
#include "qel/mesh/delivery/friend_control_store.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;

namespace {

// Upper bound on the life of a push candidate, counted from the outbox clock; a control that
// expires sooner shortens it.
constexpr int64_t kPushCandidateTTLMs = 24 * 3600 * 1000;
constexpr int kDefaultListLimit = 100;
constexpr int kMaxListLimit = 200;

// The identity reads, one fixed statement per table: a table name never
// reaches the SQL text from outside.
constexpr std::string_view kSelectLiveIdentitySQL =
    "SELECT envelope_id, content_hash FROM mesh_friend_controls "
    "WHERE owner_pub = $1 AND kind = $2 AND from_pub = $3 AND message_id = $4 FOR UPDATE";
// Returns the same two columns in the same order as the live read, so one loader can serve both
// tables.
constexpr std::string_view kSelectTombstoneIdentitySQL =
    "SELECT envelope_id, content_hash FROM mesh_friend_control_ack_tombstones "
    "WHERE owner_pub = $1 AND kind = $2 AND from_pub = $3 AND message_id = $4 FOR UPDATE";

// No conflict clause: the identity lock and the two reads before it
// guarantee the key is free.
constexpr std::string_view kInsertControlSQL =
    "INSERT INTO mesh_friend_controls (owner_pub, kind, from_pub, message_id, envelope_id, content_hash, content, "
    "content_bytes, created_at, expires_at, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9, $10, $11)";

// The conflict key includes the incoming envelope id and hash, so each different refused content
// has its own row. A repeat raises occurrences and moves last_seen_at, while first_seen_at keeps
// the time of the first insert; $9 fills both on that insert.
constexpr std::string_view kUpsertConflictSQL =
    "INSERT INTO mesh_friend_control_conflicts (owner_pub, kind, from_pub, message_id, existing_envelope_id, "
    "existing_content_hash, incoming_envelope_id, incoming_content_hash, first_seen_at, last_seen_at, occurrences) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $9, 1) "
    "ON CONFLICT (owner_pub, kind, from_pub, message_id, incoming_envelope_id, incoming_content_hash) DO UPDATE SET "
    "existing_envelope_id = EXCLUDED.existing_envelope_id, existing_content_hash = EXCLUDED.existing_content_hash, "
    "last_seen_at = EXCLUDED.last_seen_at, occurrences = mesh_friend_control_conflicts.occurrences + 1";

// ScanMeshFriendControl reads these by position, 0 to 8, and kListSQL spells out the same list. A
// change of order or number has to be made in all three places.
constexpr std::string_view kControlColumns =
    "delivery_seq, kind, from_pub, message_id, envelope_id, content_hash, created_at, expires_at, content::text";

// Both comparisons are strict: the row at the cursor is not returned again, and a control whose
// expires_at equals the given time already counts as expired.
constexpr std::string_view kListSQL =
    "SELECT delivery_seq, kind, from_pub, message_id, envelope_id, content_hash, created_at, expires_at, "
    "content::text FROM mesh_friend_controls WHERE owner_pub = $1 AND delivery_seq > $2 AND expires_at > $3 "
    "ORDER BY delivery_seq ASC LIMIT $4";

// On a repeat only acked_at can change, and GREATEST keeps it from moving backwards. The envelope
// id and hash of the first tombstone stay, since later deliveries are compared with them.
constexpr std::string_view kUpsertTombstoneSQL =
    "INSERT INTO mesh_friend_control_ack_tombstones (owner_pub, kind, from_pub, message_id, envelope_id, "
    "content_hash, acked_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (owner_pub, kind, from_pub, message_id) DO UPDATE SET acked_at = "
    "GREATEST(mesh_friend_control_ack_tombstones.acked_at, EXCLUDED.acked_at)";

constexpr std::string_view kDeleteControlSQL =
    "DELETE FROM mesh_friend_controls WHERE owner_pub = $1 AND kind = $2 AND from_pub = $3 AND message_id = $4";

// The event of a new friend control; members in ascending name order.
struct meshFriendControlEventData {
  // StoreDurably fills this struct by position. Swapping two members of the same type, such as
  // envelopeId and fromPub, would still compile and would publish the values under the wrong
  // names.
  int64_t createdAt = 0;
  std::string envelopeId;
  int64_t expiresAt = 0;
  std::string fromPub;
  std::string kind;
  std::string messageId;
};
QEL_JSON(meshFriendControlEventData, createdAt, envelopeId, expiresAt, fromPub, kind, messageId)

bool TrimmedNonEmpty(std::string_view s) { return !s.empty() && config::TrimSpace(s) == s; }

// The zero bytes keep the boundaries between parts visible: without them "ab" + "c" and "a" + "bc"
// would give the same text and share a lock. The text feeds the lock hash, so processes that build
// it differently would not exclude each other.
std::string IdentityText(const MeshFriendControlKey& k) {
  std::string t = k.ownerPub;
  for (const std::string* part : {&k.kind, &k.fromPub, &k.messageID}) {
    t.push_back('\0');
    t += *part;
  }
  return t;
}

// The order matches $1 to $4 of the two identity reads and of the delete.
base::pg::Params KeyParams(const MeshFriendControlKey& k) { return {k.ownerPub, k.kind, k.fromPub, k.messageID}; }

MeshFriendControlConflictDiagnostic NewMeshFriendControlConflictDiagnostic(int64_t nowMs,
                                                                           const MeshFriendControlStoredIdentity& held,
                                                                           const MeshFriendControlKey& key,
                                                                           std::string_view incomingEnvelope,
                                                                           std::string_view incomingHash) {
  return {key, held.envelopeID, held.contentHash, std::string(incomingEnvelope), std::string(incomingHash), nowMs};
}

// Only attaches the diagnostic and writes nothing. The caller rolls the delivery transaction back
// on this error, so a conflict row written in it would be lost; Persist therefore works on a pool
// instead.
Error IdentityConflict(MeshFriendControlConflictDiagnostic diagnostic) {
  return Error(ErrMeshFriendControlIdentity).WithDetail(std::move(diagnostic));
}

// One row of the nine columns of kControlColumns, checked against itself.
Result<std::pair<int64_t, meshFriendControlItem>> ScanMeshFriendControl(const base::pg::Row& row,
                                                                        std::string_view ownerPub) {
  auto content = DecodeMeshEnvelopeContent(row.Text(8));
  if (!content) return Fail(content.error().Wrap("decode durable mesh friend control"));
  const MeshEnvelopeContent& c = *content;
  // The owner is not among the selected columns, so toPub is compared with the owner the query was
  // made for. The other comparisons tie each metadata column to the content it was copied from.
  if (c.kind != row.Text(1) || c.fromPub != row.Text(2) || c.toPub != ownerPub || c.messageId != row.Text(3) ||
      c.envelopeId != row.Text(4) || c.createdAt != row.Int(6) || c.expiresAt != row.Int(7)) {
    return Fail(Error("durable mesh friend control metadata is corrupt"));
  }
  // The hash is taken over a fresh encoding of the decoded content, not over the column text:
  // jsonb does not keep the key order and spacing of the JSON that was inserted.
  auto encoded = base::EncodeJSON(c);
  if (!encoded || DestinationResultHash(*encoded) != row.Text(5)) {
    return Fail(Error("durable mesh friend control content hash is corrupt"));
  }
  // This moves the content out from under the reference c, so it has to come after the last use of
  // c.
  meshFriendControlItem item{std::string(row.Text(4)), std::string(row.Text(1)), std::move(*content), row.Int(6)};
  return std::pair{row.Int(0), std::move(item)};
}

Error InvalidACK(std::string_view reason) {
  return Error::Coded(ErrInvalidMeshFriendControlACK,
                      std::string(ErrInvalidMeshFriendControlACK.text) + ": " + std::string(reason));
}

}  // namespace

// The comparison is exact, with no trimming or case folding. Deliveries and acknowledgements both
// rely on this list, so a new kind is accepted by both at once.
bool IsMeshFriendControlKind(std::string_view kind) {
  return kind == "friend_request" || kind == "friend_receipt" || kind == "friend_reject" || kind == "friend_cancel";
}

// The switch has no default, which lets a compiler warn about an enumerator without a case. A
// value outside the enumeration comes out as "missing".
std::string_view MeshFriendControlACKStateToWire(MeshFriendControlACKState s) {
  switch (s) {
    case MeshFriendControlACKState::kAcked: return "acked";
    case MeshFriendControlACKState::kAlreadyAcked: return "already_acked";
    case MeshFriendControlACKState::kMissing: break;
  }
  return "missing";
}

// Works on the request alone, without database access, so a malformed delivery is refused before
// any lock is taken.
Result<MeshFriendControlMapped> MapMeshFriendControlDestination(const DestinationDeliveryRequest& request) {
  const MeshEnvelope& e = request.envelope;
  if (request.identity.targetType != kMailboxTargetType) {
    return Fail(Error("mesh friend control targetType must be mailbox"));
  }
  if (!IsMeshFriendControlKind(e.kind)) return Fail(Error("mesh friend control kind is invalid"));
  // The envelope id was checked against its content where it entered.
  if (request.identity.envelopeID != e.envelopeId || request.payloadHash != e.envelopeId ||
      request.identity.targetNodeID != e.transit.targetNodeId) {
    return Fail(Error("mesh friend control delivery binding is invalid"));
  }
  // A zero time is refused first, then the two expiries are compared in whole milliseconds, the
  // unit the envelope carries.
  if (request.expiresAt == MeshTime{} || UnixMilli(request.expiresAt) != e.expiresAt) {
    return Fail(Error("mesh friend control expiry binding is invalid"));
  }
  // Surrounding blanks are refused rather than trimmed, because "fr-1" and "fr-1 " would otherwise
  // be two identities. A sender cannot address itself, and the message id has to agree with the
  // one in the payload.
  if (!TrimmedNonEmpty(e.fromPub) || !TrimmedNonEmpty(e.toPub) || e.fromPub == e.toPub ||
      !TrimmedNonEmpty(e.messageId) || e.messageId != e.payload.messageId) {
    return Fail(Error("mesh friend control stable identity is invalid"));
  }
  MeshFriendControlMapped m;
  m.key = {e.toPub, e.kind, e.fromPub, e.messageId};
  // Copies only the content base of the envelope, so members the envelope adds to it, if they
  // differ between deliveries, do not change the stored JSON or its hash.
  m.content = static_cast<const MeshEnvelopeContent&>(e);
  // This one string is hashed, inserted and measured for the quota, so the three always describe
  // the same bytes.
  m.contentJSON = QEL_TRY(base::EncodeJSON(m.content));
  m.contentHash = DestinationResultHash(m.contentJSON);
  return m;
}

// Binds the result to the target node, the four identity parts and the content, behind a domain
// prefix and separated by zero bytes. No clock reading and no created flag goes in, so a duplicate
// gets the same hash as the first store.
std::string MeshFriendControlResultHash(const MeshFriendControlKey& key, const DestinationDeliveryRequest& request,
                                        std::string_view envelopeID, std::string_view contentHash) {
  std::string t(kMeshFriendControlResultDomain);
  for (std::string_view part :
       {std::string_view(request.identity.targetNodeID), std::string_view(key.ownerPub), std::string_view(key.kind),
        std::string_view(key.fromPub), std::string_view(key.messageID), envelopeID, contentHash}) {
    t.push_back('\0');
    t += part;
  }
  return DestinationResultHash(t);
}

// The transaction-level lock is held until commit or rollback. It also covers an identity that has
// no row yet, where FOR UPDATE would find nothing to lock.
Status LockMeshFriendControlIdentity(const Context& ctx, base::pg::Tx& tx, const MeshFriendControlKey& key) {
  return tx.AdvisoryXactLockText(ctx, DestinationResultHash(IdentityText(key)), kMeshFriendControlLockSeed);
}

Result<std::optional<MeshFriendControlStoredIdentity>> LoadMeshFriendControlIdentityTx(
    const Context& ctx, base::pg::Tx& tx, std::string_view table, const MeshFriendControlKey& key) {
  // The name only selects one of two fixed statements and is never put into SQL; any other name
  // fails before a query is sent.
  std::string_view sql;
  if (table == kMeshFriendControlsTable) {
    sql = kSelectLiveIdentitySQL;
  } else if (table == kMeshFriendControlTombstonesTable) {
    sql = kSelectTombstoneIdentitySQL;
  } else {
    return Fail(Error("invalid mesh friend control identity table"));
  }
  Rows rows = QEL_TRY(tx.Query(ctx, sql, KeyParams(key)));
  if (rows.Empty()) return std::optional<MeshFriendControlStoredIdentity>();
  return std::optional<MeshFriendControlStoredIdentity>(
      MeshFriendControlStoredIdentity{std::string(rows[0].Text(0)), std::string(rows[0].Text(1))});
}

Status MeshFriendControlConflictDiagnostic::Persist(const Context& ctx, base::pg::Pool* db) const {
  // A null pool is an error here, not a silent skip, so a caller can tell that the conflict was
  // not recorded.
  if (db == nullptr) return Fail(Error("mesh friend control conflict database is not initialized"));
  QEL_CHECK(db->Exec(ctx, kUpsertConflictSQL,
                     {key.ownerPub, key.kind, key.fromPub, key.messageID, existingEnvelope, existingHash,
                      incomingEnvelope, incomingHash, detectedAt}));
  return base::Ok();
}

// Missing dependencies do not fail construction; Ready reports them when a method is called.
MeshFriendControlStore::MeshFriendControlStore(std::shared_ptr<base::pg::Pool> db, messaging::EventStore* events,
                                               const messaging::PushOutbox* pushOutbox,
                                               std::optional<config::DestinationMailboxQuota> quota,
                                               std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)),
      events_(events),
      pushOutbox_(pushOutbox),
      mailboxQuota_(quota),
      now_(clock ? std::move(clock) : base::DefaultClock()) {}

Status MeshFriendControlStore::Ready() const {
  if (!db_ || events_ == nullptr || pushOutbox_ == nullptr || !now_) {
    return Fail(ErrMeshFriendControlStoreNotInitialized);
  }
  return base::Ok();
}

// Finds or writes the one row of an identity. The row, its event and its push candidate share the
// caller's transaction, so a failure in any step leaves none of them once the caller rolls back.
Result<MeshFriendControlStored> MeshFriendControlStore::StoreDurably(const Context& ctx, base::pg::Tx* tx,
                                                                     const DestinationDeliveryRequest& request) const {
  QEL_CHECK(Ready());
  if (tx == nullptr) return Fail(Error("mesh friend control store requires a transaction"));
  MeshFriendControlMapped m = QEL_TRY(MapMeshFriendControlDestination(request));
  const std::string& envelopeID = m.content.envelopeId;
  const std::string resultHash = MeshFriendControlResultHash(m.key, request, envelopeID, m.contentHash);
  // Taken before the reads below: otherwise two deliveries of one new identity could both find it
  // free, and both would go on to insert.
  QEL_CHECK(LockMeshFriendControlIdentity(ctx, *tx, m.key));

  // An identity can be held by a live row or by a tombstone, and either one settles the delivery.
  // Only when both reads find nothing does the code go on to insert.
  for (std::string_view table : {kMeshFriendControlsTable, kMeshFriendControlTombstonesTable}) {
    auto held = QEL_TRY(LoadMeshFriendControlIdentityTx(ctx, *tx, table, m.key));
    if (!held) continue;
    // Both the envelope id and the content hash have to match. A duplicate returns here, before
    // the quota, event and push steps, so a retry is not charged or announced a second time.
    if (held->envelopeID == envelopeID && held->contentHash == m.contentHash) {
      return MeshFriendControlStored{false, resultHash};
    }
    return Fail(IdentityConflict(
        NewMeshFriendControlConflictDiagnostic(now_->NowMillis(), *held, m.key, envelopeID, m.contentHash)));
  }

  // One reading serves both the row's received_at and the event time.
  const int64_t receivedAt = now_->NowMillis();
  const int64_t bytes = static_cast<int64_t>(m.contentJSON.size());
  // Admission asks for one entry and the size of the encoded content, and precedes the insert, so
  // a refusal leaves no row behind.
  QEL_CHECK(mailboxQuota_.AdmitTx(ctx, tx, m.key.ownerPub, m.key.fromPub, 1, bytes));
  QEL_CHECK(tx->Exec(ctx, kInsertControlSQL,
                     {m.key.ownerPub, m.key.kind, m.key.fromPub, m.key.messageID, envelopeID, m.contentHash,
                      m.contentJSON, bytes, m.content.createdAt, m.content.expiresAt, receivedAt}));
  std::string data = QEL_TRY(base::EncodeJSON(meshFriendControlEventData{
      m.content.createdAt, envelopeID, m.content.expiresAt, m.key.fromPub, m.key.kind, m.key.messageID}));
  // The owner's long-polls are woken from the commit.
  QEL_CHECK(events_->PublishRelayEvent(ctx, *tx, m.key.ownerPub, m.key.kind, m.key.fromPub, receivedAt, data));

  messaging::PushNotifyCandidate c;
  c.OwnerPub = m.key.ownerPub;
  c.FromPub = m.key.fromPub;
  c.EventType = m.key.kind;
  // Built from the full identity, for example "friend_request:" + owner + ":" + sender + ":fr-1",
  // so different messages from one sender get different keys.
  c.DedupeKey = m.key.kind + ":" + m.key.ownerPub + ":" + m.key.fromPub + ":" + m.key.messageID;
  c.ConversationType = "dm";
  c.MessageID = m.key.messageID;
  // The earlier of the two times wins: a control that expires in one hour gives a candidate of one
  // hour, one that expires in a week is cut to 24 hours.
  const int64_t expires = std::min(UnixMilli(NormalizeDeliveryTime(request.expiresAt)),
                                   pushOutbox_->clock().NowMillis() + kPushCandidateTTLMs);
  // Whether a candidate was queued does not matter; an error does. The
  // worker is woken from the commit only when one was.
  QEL_CHECK(pushOutbox_->EnqueueAuthorizedAndWakeTx(ctx, *tx, expires, c));
  return MeshFriendControlStored{true, resultHash};
}

// One corrupt row fails the whole page, so the owner gets an error instead of a list with a silent
// gap.
Result<MeshFriendControlStore::Page> MeshFriendControlStore::List(const Context& ctx, std::string_view ownerPub,
                                                                  int64_t after, int limit, MeshTime now) const {
  QEL_CHECK(Ready());
  if (limit <= 0) limit = kDefaultListLimit;
  limit = std::min(limit, kMaxListLimit);
  Rows rows = QEL_TRY(db_->Query(ctx, kListSQL, {ownerPub, after, UnixMilli(MeshNowOr(now)), limit}));
  Page page;
  // An empty page hands the caller's own cursor back, so polling can go on from the same place.
  page.nextAfter = after;
  for (int i = 0; i < rows.Size(); ++i) {
    auto scanned = QEL_TRY(ScanMeshFriendControl(rows[i], ownerPub));
    // Rows arrive in ascending delivery_seq, so the last assignment leaves the highest one read.
    page.nextAfter = scanned.first;
    page.items.push_back(std::move(scanned.second));
  }
  return page;
}

Result<std::map<std::string, meshFriendControlItem>> MeshFriendControlStore::EventItems(
    const Context& ctx, std::string_view ownerPub, const std::vector<std::string>& ids) const {
  std::map<std::string, meshFriendControlItem> out;
  // Comes before Ready, so an empty request succeeds even on a store without a database. It also
  // avoids "IN ()", which PostgreSQL rejects.
  if (ids.empty()) return out;
  QEL_CHECK(Ready());
  // Only placeholders are generated; every id is a bound parameter.
  std::string sql = "SELECT " + std::string(kControlColumns) +
                    " FROM mesh_friend_controls WHERE owner_pub = $1 AND expires_at > $2 AND envelope_id IN (";
  base::pg::Params params{ownerPub, now_->NowMillis()};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ",";
    // $1 and $2 are the owner and the time, so ids start at $3: two ids give "$3,$4". The
    // parameters are appended in the same loop to keep numbers and values in step.
    sql += "$" + std::to_string(i + 3);
    params.emplace_back(ids[i]);
  }
  sql += ")";
  Rows rows = QEL_TRY(db_->Query(ctx, sql, params));
  for (int i = 0; i < rows.Size(); ++i) {
    auto scanned = QEL_TRY(ScanMeshFriendControl(rows[i], ownerPub));
    out.insert_or_assign(scanned.second.ID, std::move(scanned.second));
  }
  return out;
}

Result<std::vector<meshFriendControlACKTarget>> NormalizeMeshFriendControlACKTargets(
    std::string_view ownerPub, const std::vector<meshFriendControlACKTarget>& targets) {
  // The limit applies to the raw list, before repeats are merged: 201 copies of one target are
  // refused.
  if (ownerPub.empty() || targets.empty() || targets.size() > static_cast<size_t>(kMaxMeshFriendControlACKTargets)) {
    return Fail(InvalidACK("items must contain between 1 and 200 entries"));
  }
  std::map<std::string, meshFriendControlACKTarget> filed;
  for (const meshFriendControlACKTarget& t : targets) {
    if (!IsMeshFriendControlKind(t.kind)) return Fail(InvalidACK("kind is invalid"));
    // The sender key has to be in canonical form already. It is not rewritten, since it is matched
    // byte for byte against the stored from_pub.
    auto canonical = unsea::CanonicalPublicKey(t.fromPub);
    if (!canonical || *canonical != t.fromPub || !unsea::IsEnvelopeMessageID(t.messageId) ||
        t.envelopeId.size() != 64 || TrimLower(t.envelopeId) != t.envelopeId) {
      return Fail(InvalidACK("identity is invalid"));
    }
    if (!IsLowerHex64(t.envelopeId)) return Fail(InvalidACK("envelopeId is invalid"));
    // The owner is left out because all targets of one call share it.
    std::string key = t.kind + '\0' + t.fromPub + '\0' + t.messageId;
    auto [it, inserted] = filed.emplace(key, t);
    if (!inserted) {
      // A repeated identity is merged when the envelope ids agree. When they differ, no single
      // stored row could satisfy both, so the whole call fails.
      if (it->second.envelopeId != t.envelopeId) return Fail(Error(ErrMeshFriendControlACKConflict));
      it->second = t;
    }
  }
  std::vector<meshFriendControlACKTarget> out;
  out.reserve(filed.size());
  // The map yields ascending byte order, which Ack uses as its lock order: friend_cancel,
  // friend_receipt, friend_reject, friend_request.
  for (auto& [key, t] : filed) out.push_back(std::move(t));
  return out;
}

Result<MeshFriendControlACKOutcome> MeshFriendControlStore::Ack(const Context& ctx, std::string_view ownerPub,
                                                                const std::vector<meshFriendControlACKTarget>& targets,
                                                                MeshTime now) const {
  QEL_CHECK(Ready());
  // Runs before Begin, so an invalid list never opens a transaction.
  std::vector<meshFriendControlACKTarget> sorted = QEL_TRY(NormalizeMeshFriendControlACKTargets(ownerPub, targets));
  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  const int64_t ackedAt = UnixMilli(MeshNowOr(now));
  MeshFriendControlACKOutcome out;
  // Ascending key order: two acknowledgements never wait on each other in
  // a cycle, and a delivery holds only one identity lock.
  for (const meshFriendControlACKTarget& t : sorted) {
    const MeshFriendControlKey key{std::string(ownerPub), t.kind, t.fromPub, t.messageId};
    QEL_CHECK(LockMeshFriendControlIdentity(ctx, tx, key));
    MeshFriendControlACKState state = MeshFriendControlACKState::kMissing;
    auto live = QEL_TRY(LoadMeshFriendControlIdentityTx(ctx, tx, kMeshFriendControlsTable, key));
    if (live) {
      // Returns before Commit, so targets already handled in this loop are not acknowledged
      // either.
      if (live->envelopeID != t.envelopeId) return Fail(Error(ErrMeshFriendControlACKConflict));
      // The hash comes from the live row because a target carries only the envelope id. It has to
      // be kept, since a later delivery is compared by both values.
      QEL_CHECK(
          tx.Exec(ctx, kUpsertTombstoneSQL,
                  {key.ownerPub, key.kind, key.fromPub, key.messageID, live->envelopeID, live->contentHash, ackedAt}));
      // Shares the transaction with the tombstone, so no commit can leave the identity held by
      // neither table.
      QEL_CHECK(tx.Exec(ctx, kDeleteControlSQL, KeyParams(key)));
      state = MeshFriendControlACKState::kAcked;
      ++out.acked;
    } else {
      auto tomb = QEL_TRY(LoadMeshFriendControlIdentityTx(ctx, tx, kMeshFriendControlTombstonesTable, key));
      if (tomb && tomb->envelopeID != t.envelopeId) return Fail(Error(ErrMeshFriendControlACKConflict));
      // No tombstone is made for a friend control that has not arrived.
      if (tomb) {
        state = MeshFriendControlACKState::kAlreadyAcked;
        ++out.alreadyAcked;
      } else {
        ++out.missing;
      }
    }
    // Results follow the sorted order, not the order of the request, and repeated targets have one
    // entry. The three counters therefore add up to the number of results.
    out.results.push_back({t, std::string(MeshFriendControlACKStateToWire(state))});
  }
  QEL_CHECK(tx.Commit(ctx));
  return out;
}

// Adapts the store's items to the feed's form: the kind beside the item encoded as JSON. A single
// item that cannot be encoded fails the whole call.
Result<std::map<std::string, messaging::FriendControlEventItems::Item>> MeshFriendControlEventFeed::EventItems(
    const Context& ctx, std::string_view owner, const std::vector<std::string>& envelopeIds) const {
  std::map<std::string, Item> out;
  // Checked before the store pointer, so a poll without friend controls works even when no store
  // is set.
  if (envelopeIds.empty()) return out;
  if (store_ == nullptr) return Fail(ErrMeshFriendControlStoreNotInitialized);
  auto items = QEL_TRY(store_->EventItems(ctx, owner, envelopeIds));
  for (auto& [id, item] : items) {
    std::string json = QEL_TRY(base::EncodeJSON(item));
    out.emplace(id, Item{item.Kind, base::RawJSON{std::move(json)}});
  }
  return out;
}

}  // namespace qel::mesh::delivery
