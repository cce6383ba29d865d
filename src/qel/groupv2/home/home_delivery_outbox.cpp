// The Home delivery outbox (leased claims in three lanes and the return of
// a claimed row) and the planning queue kept in the plan columns of the
// message rows.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "qel/base/log.hpp"
#include "qel/base/text.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr size_t kMaxErrorCodeBytes = 128;
constexpr int kMaxClaimLimit = 100;
constexpr int kMaxPlanningLimit = 100;
constexpr std::chrono::nanoseconds kMaxLease = std::chrono::minutes(15);
// A plan found standing is checked in full again at least this often, so
// that nothing missed can hold a message for longer. Each standing lasts a
// random span between half this and this, so that messages planned together
// are not all checked again together.
constexpr int64_t kSettledPlanMaxMs = 60 * 60 * 1000;

// A claim costs what it returns and the number of Inbox relays with rows,
// not what waits: the relays are found by a skip scan of the target index
// (one probe each), each relay's earliest due rows by a range of it (at
// most four per row it may give), and only those are numbered in fair turns:
// the first due batch of every (group, Inbox) pair among them comes before
// the second batch of any pair, however long one relay's backlog is. With
// $6 above 0 a claim takes at most that many rows for one relay (the
// dispatcher keeps each relay to its share of the lanes). The plan must
// hold on missing or stale statistics (a backlog grows faster than
// autovacuum analyzes, and tables analyzed when every row was delivered
// look empty of work), so every lookup is by key: each due row finds its
// batch and route refs by batch_id, and the few candidates are joined back
// by batch_id to be locked. The state tests there are CASEs so that no
// partial index, seen as empty, is scanned once per row instead. The lock
// step repeats the row's own due test: a row another claim leased and
// committed meanwhile is locked in its new version, which only these outer
// conditions see again. Under heavy contention a claim may return fewer
// rows than asked.
constexpr std::string_view kSelectClaimSQL = R"(WITH RECURSIVE targets AS (
  (SELECT o.target_inbox_node_id AS id FROM group_v2_home_delivery_outbox o
    WHERE o.state IN ('pending', 'inflight') ORDER BY o.target_inbox_node_id LIMIT 1)
  UNION ALL
  SELECT (SELECT o.target_inbox_node_id FROM group_v2_home_delivery_outbox o
           WHERE o.state IN ('pending', 'inflight') AND o.target_inbox_node_id > t.id
           ORDER BY o.target_inbox_node_id LIMIT 1)
    FROM targets t WHERE t.id IS NOT NULL),
due AS MATERIALIZED (
  SELECT d.* FROM targets t
   CROSS JOIN LATERAL (
     SELECT o.batch_id, o.target_inbox_node_id, o.next_attempt_at, o.created_at, b.group_id
       FROM group_v2_home_delivery_outbox o
      CROSS JOIN LATERAL (
        SELECT b.group_id, b.state, b.batch_json IS NOT NULL AS has_body,
               EXISTS (SELECT 1 FROM group_v2_home_route_refs r
                        WHERE r.batch_id = b.batch_id
                          AND CASE r.state WHEN 'pending' THEN true WHEN 'durable' THEN true ELSE false END) AS routed
          FROM group_v2_home_delivery_batches b
         WHERE b.batch_id = o.batch_id
         LIMIT 1) b
      WHERE o.target_inbox_node_id = t.id AND o.state IN ('pending', 'inflight') AND o.next_attempt_at <= $1
        AND (o.state = 'pending' OR o.lease_until <= $1)
        AND o.expires_at > $1 AND (NOT $3::boolean OR o.attempt_count = 0)
        AND b.state = 'pending' AND b.has_body AND b.routed
      ORDER BY o.next_attempt_at
      LIMIT CASE WHEN $6::integer > 0 THEN LEAST($6::integer, $4) ELSE $4 END * 4) d
   WHERE t.id IS NOT NULL AND ($2::text = '' OR t.id = $2)
     AND NOT (t.id = ANY(string_to_array($5, ',')))),
candidates AS MATERIALIZED (
  SELECT c.* FROM (
    SELECT d.batch_id, d.next_attempt_at, d.created_at,
           row_number() OVER (PARTITION BY d.group_id, d.target_inbox_node_id
                              ORDER BY d.next_attempt_at, d.created_at, d.batch_id) AS turn,
           row_number() OVER (PARTITION BY d.target_inbox_node_id
                              ORDER BY d.next_attempt_at, d.created_at, d.batch_id) AS target_turn
      FROM due d) c
   WHERE $6::integer <= 0 OR c.target_turn <= $6
   ORDER BY c.turn, c.next_attempt_at, c.created_at, c.batch_id
   LIMIT $4 * 4)
SELECT o.batch_id, o.target_inbox_node_id, o.target_inbox_server_pub, o.target_inbox_base_url, o.attempt_count,
       o.expires_at
  FROM candidates c JOIN group_v2_home_delivery_outbox o ON o.batch_id = c.batch_id
 WHERE CASE o.state WHEN 'pending' THEN o.next_attempt_at <= $1 WHEN 'inflight' THEN o.lease_until <= $1 ELSE false END
   AND (NOT $3::boolean OR o.attempt_count = 0)
 ORDER BY c.turn, c.next_attempt_at, c.created_at, c.batch_id
 LIMIT $4
 FOR UPDATE OF o SKIP LOCKED)";
// The claim is planned on every call: a plan the connection cached while
// the tables held a handful of rows scans them once per due row later.
constexpr std::string_view kCustomPlanSQL = "SET LOCAL plan_cache_mode = force_custom_plan";
constexpr std::string_view kLeaseSQL = R"(UPDATE group_v2_home_delivery_outbox
   SET state = 'inflight', attempt_count = attempt_count + 1, lease_token = $2, lease_until = $3,
       lease_holder = NULLIF($5, ''), updated_at = GREATEST(updated_at, $4)
 WHERE batch_id = $1
   AND ((state = 'pending' AND next_attempt_at <= $4) OR (state = 'inflight' AND lease_until <= $4)))";
// Parked for good: pending with the largest due time, so no claim takes it
// until an operator looks at it.
constexpr std::string_view kQuarantineSQL = R"(UPDATE group_v2_home_delivery_outbox
   SET state = 'pending', lease_token = NULL, lease_until = NULL, next_attempt_at = 9007199254740991,
       last_error_code = $2, updated_at = GREATEST(updated_at, $3)
 WHERE batch_id = $1)";
constexpr std::string_view kRetrySQL = R"(UPDATE group_v2_home_delivery_outbox
   SET state = 'pending', next_attempt_at = $3, lease_token = NULL, lease_until = NULL, last_error_code = $4,
       updated_at = GREATEST(updated_at, $5)
 WHERE batch_id = $1 AND state = 'inflight' AND lease_token = $2)";
// Quarantined rows (due at the largest time) stay parked.
constexpr std::string_view kRetryReachableInboxSQL = R"(UPDATE group_v2_home_delivery_outbox
   SET next_attempt_at = $2, updated_at = GREATEST(updated_at, $2)
 WHERE target_inbox_node_id = $1 AND state = 'pending' AND next_attempt_at > $2
   AND next_attempt_at < 9007199254740991)";
const std::string kHandBackLeasesSQL = HandBackLeasesSQL("group_v2_home_delivery_outbox");
const std::string kTakeBackLeasesSQL = TakeBackLeasesSQL("group_v2_home_delivery_outbox");
constexpr std::string_view kReadOutboxStateSQL = "SELECT state FROM group_v2_home_delivery_outbox WHERE batch_id = $1";
// One group's candidates in one lane (0: never attempted, 1: retried),
// none when $3 names the other lane: due, unexpired, with a pending
// recipient, in turn order.
std::string LaneCandidatesSQL(int retried, std::string_view otherLane) {
  return fmt::format(R"(SELECT m.group_id, m.group_seq, m.home_plan_attempt_count AS attempts,
         m.home_plan_next_attempt_at AS next_at, m.accepted_at, {0} AS retried
    FROM group_v2_messages m
   WHERE $3::text <> '{1}' AND m.group_id = g.group_id AND m.ciphertext IS NOT NULL
     AND LEAST(m.home_plan_attempt_count, 1) = {0} AND m.home_plan_next_attempt_at <= $1 AND m.expires_at > $1
     AND EXISTS (SELECT 1 FROM group_v2_message_recipients r
                  WHERE r.group_id = m.group_id AND r.group_seq = m.group_seq AND r.state = 'pending')
   ORDER BY m.home_plan_next_attempt_at, m.accepted_at, m.group_seq)",
                     retried, otherLane);
}

// A group's turns: its due messages in lane order, never attempted first,
// then by due time, acceptance and sequence. Only groups that hold
// messages are visited (a few index probes each, laterally, so that no
// plan reads every due message to find the groups), and of each group with
// work only its first few candidates are read ($5, or an even share of the
// page when that is more), so a call costs what it returns and the groups
// it passes, not every message that waits.
const std::string kListPlanningSQL = fmt::format(R"(WITH RECURSIVE held AS (
  (SELECT m.group_id FROM group_v2_messages m WHERE m.ciphertext IS NOT NULL ORDER BY m.group_id LIMIT 1)
  UNION ALL
  SELECT (SELECT m.group_id FROM group_v2_messages m
           WHERE m.ciphertext IS NOT NULL AND m.group_id > h.group_id ORDER BY m.group_id LIMIT 1)
    FROM held h WHERE h.group_id IS NOT NULL),
groups AS MATERIALIZED (
  SELECT g.group_id FROM held g JOIN group_v2_home_heads hd ON hd.group_id = g.group_id
   CROSS JOIN LATERAL (SELECT 1 FROM (({0} LIMIT 1) UNION ALL ({1} LIMIT 1)) w LIMIT 1) due
   WHERE hd.primary_node_id = $2 AND NOT hd.forked AND NOT hd.closed),
depth AS (SELECT GREATEST($5::int, ceil($4::numeric / GREATEST(count(*), 1))::int) AS k FROM groups),
c AS (
  SELECT x.*, count(*) OVER (PARTITION BY x.group_id) AS taken,
         row_number() OVER (PARTITION BY x.group_id
                            ORDER BY x.retried, x.next_at, x.accepted_at, x.group_seq) AS turn
    FROM groups g
   CROSS JOIN LATERAL (({0} LIMIT (SELECT k FROM depth)) UNION ALL ({1} LIMIT (SELECT k FROM depth))) x)
SELECT group_id, group_seq, attempts, next_at > 0, taken, (SELECT k FROM depth) FROM c
 ORDER BY turn, next_at, accepted_at, group_id, group_seq
 LIMIT $4)",
                                                 LaneCandidatesSQL(0, "retry"), LaneCandidatesSQL(1, "fresh"));
// A plan run may have changed the message's batches and refs: what stands
// is known again only after a check of its routes.
constexpr std::string_view kRecordPlanningSQL = R"(UPDATE group_v2_messages
   SET home_plan_attempt_count = CASE WHEN $3::boolean THEN home_plan_attempt_count + 1 ELSE 0 END,
       home_plan_next_attempt_at = $4, home_plan_last_error_code = $5, home_plan_settled_until = 0
 WHERE group_id = $1 AND group_seq = $2)";
constexpr std::string_view kSchedulePlanningSQL =
    "UPDATE group_v2_messages SET home_plan_next_attempt_at = $3 "
    "WHERE group_id = $1 AND group_seq = $2 AND ciphertext IS NOT NULL";
// The record store's current row of each pending recipient's route is
// read in place (the same rows its reads give: unexpired and kept), one
// index probe per recipient in a single statement; a plan run would read,
// decode and verify every route and lock every batch to find the same.
// The plan then stands until the first of those rows lapses ($6 at most),
// and the message is next due then: a route change of a pending owner and
// a planning outcome end the standing and make it due at once.
//
// One statement at read committed: the message row is written only in the
// version this statement read (its xmin). A route change commits its
// owners' message rows with it (see the route triggers), so a change that
// this statement's snapshot missed has written the row under it, and the
// update finds the new version and writes nothing.
const std::string kRecordUnchangedPlanSQL = fmt::format(R"(WITH msg AS MATERIALIZED (
  SELECT m.xmin AS seen FROM group_v2_messages m
   WHERE m.group_id = $1 AND m.group_seq = $2 AND m.ciphertext IS NOT NULL AND m.expires_at > $4
     AND m.home_plan_attempt_count = 0 AND m.home_plan_next_attempt_at > 0
     AND EXISTS (SELECT 1 FROM group_v2_home_heads h
                  WHERE h.group_id = $1 AND h.primary_node_id = $5 AND NOT h.forked AND NOT h.closed)),
routes AS MATERIALIZED (
  SELECT d.record_key IS NOT NULL
         AND NOT EXISTS (SELECT 1 FROM mesh_dht_record_conflicts c
                          WHERE c.record_type = d.record_type AND c.record_key = d.record_key
                            AND c.version = d.version AND c.expires_at > $4 AND c.keep_until > $4)
         AND EXISTS (SELECT 1 FROM group_v2_home_route_refs f
                      WHERE f.group_id = $1 AND f.group_seq = $2 AND f.recipient_token = r.recipient_token
                        AND f.route_epoch = d.version AND f.route_record_hash = d.value_hash
                        AND f.state IN ('pending', 'durable')) AS carried,
         LEAST(d.expires_at, d.keep_until) AS lapse
    FROM msg CROSS JOIN group_v2_message_recipients r
    LEFT JOIN mesh_dht_records d
      ON d.record_type = '{type}'
     AND d.record_key = encode(sha256(convert_to('{prefix}' || r.owner_pub, 'UTF8')), 'hex')
     AND d.expires_at > $4 AND d.keep_until > $4
   WHERE r.group_id = $1 AND r.group_seq = $2 AND r.state = 'pending'),
stands AS (SELECT LEAST($6, min(lapse)) AS until FROM routes HAVING bool_and(carried) IS NOT FALSE)
UPDATE group_v2_messages m
   SET home_plan_next_attempt_at = GREATEST($3, s.until), home_plan_settled_until = s.until
  FROM msg, stands s
 WHERE m.group_id = $1 AND m.group_seq = $2 AND m.xmin = msg.seen)",
                                                        fmt::arg("type", mesh::dht::kGroupDeliveryRouteRecordType),
                                                        fmt::arg("prefix", mesh::dht::kGroupDeliveryRouteKeyPrefix));
// Rows locked in key order, as the route triggers lock them. Rows already
// due (the triggers have just made a standing plan due) are not written
// again.
constexpr std::string_view kScheduleOwnerSQL = R"(WITH owned AS (
  SELECT m.group_id, m.group_seq FROM group_v2_messages m
   WHERE m.ciphertext IS NOT NULL AND m.expires_at > $2 AND m.home_plan_next_attempt_at > $2
     AND EXISTS (SELECT 1 FROM group_v2_message_recipients r
                  WHERE r.group_id = m.group_id AND r.group_seq = m.group_seq AND r.owner_pub = $1
                    AND r.state = 'pending')
   ORDER BY m.group_id, m.group_seq
   FOR UPDATE OF m)
UPDATE group_v2_messages m
   SET home_plan_next_attempt_at = LEAST(m.home_plan_next_attempt_at, $2)
  FROM owned o
 WHERE m.group_id = o.group_id AND m.group_seq = o.group_seq)";

// The message `lead` places before the group's newest (released ones
// count) is behind while it still waits for its first plan or holds a batch
// its Inbox was never offered. Planning and the claims take a group's work
// in about the order it came, so at most about `lead` messages are behind
// when that one is not. Work already tried and waiting for a retry is not
// behind, nor is work for the Inboxes named in $4 (those failing lately):
// an Inbox that is down never holds the group's intake back. Nor is work
// for an Inbox of $5 while rows due for it from before its last failure
// ($6, at the same place) wait: new work queues behind that backlog of its
// outage, and holding every sender while one Inbox works it off would make
// them pay for that Inbox. Once it has, it counts again.
constexpr std::string_view kDeliveryBehindSQL = R"(SELECT count(*) FROM (
  SELECT m.group_seq, m.ciphertext IS NOT NULL AS held, m.expires_at, m.home_plan_attempt_count,
         m.home_plan_next_attempt_at
    FROM group_v2_messages m
   WHERE m.group_id = $1
   ORDER BY m.group_seq DESC
  OFFSET $2 LIMIT 1) m
 WHERE m.held AND m.expires_at > $3
   AND ((m.home_plan_attempt_count = 0 AND m.home_plan_next_attempt_at = 0
         AND EXISTS (SELECT 1 FROM group_v2_message_recipients r
                      WHERE r.group_id = $1 AND r.group_seq = m.group_seq AND r.state = 'pending'))
        OR EXISTS (SELECT 1 FROM group_v2_home_delivery_batches b
                     JOIN group_v2_home_delivery_outbox o ON o.batch_id = b.batch_id
                    WHERE b.group_id = $1 AND b.group_seq = m.group_seq AND o.state = 'pending'
                      AND o.attempt_count = 0 AND o.next_attempt_at <= $3 AND o.expires_at > $3
                      AND NOT (o.target_inbox_node_id = ANY(string_to_array($4, ',')))
                      AND NOT EXISTS (
                        SELECT 1 FROM unnest(string_to_array($5, ','), string_to_array($6, ',')::bigint[])
                                   AS r (node_id, failed_at)
                         WHERE r.node_id = o.target_inbox_node_id
                           AND EXISTS (SELECT 1 FROM group_v2_home_delivery_outbox d
                                        WHERE d.target_inbox_node_id = r.node_id
                                          AND d.state IN ('pending', 'inflight') AND d.next_attempt_at <= $3
                                          AND d.created_at <= r.failed_at)))))";

// Node ids as one text for string_to_array; anything but a node id is
// left out (node ids are hex: a comma never splits one).
std::string NodeIDList(const std::vector<std::string>& nodeIDs) {
  std::string list;
  for (const std::string& id : nodeIDs) {
    if (!mesh::IsLowerHex64(id)) continue;
    if (!list.empty()) list += ',';
    list += id;
  }
  return list;
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Length of the UTF-8 sequence led by `c` (1 for a stray byte).
size_t Utf8Length(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

bool IsZeroTime(mesh::MeshTime t) { return t == mesh::MeshTime{}; }

base::Result<int64_t> SettledPlanSpan(const base::RandomSource& random) {
  std::array<uint8_t, 8> raw{};
  QEL_CHECK(random.Fill(raw), "draw Group Home plan standing");
  uint64_t draw = 0;
  for (uint8_t b : raw) draw = (draw << 8) | b;
  constexpr int64_t half = kSettledPlanMaxMs / 2;
  return half + static_cast<int64_t>(draw % static_cast<uint64_t>(half + 1));
}

}  // namespace

std::string NormalizeHomeDeliveryErrorCode(std::string_view text) {
  std::string lowered = mesh::TrimLower(text);
  if (lowered.empty()) return "";
  std::string out;
  for (size_t i = 0; i < lowered.size() && out.size() < kMaxErrorCodeBytes;) {
    const auto c = static_cast<unsigned char>(lowered[i]);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (allowed) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty()) {
      out.push_back('_');
    }
    i += std::min(Utf8Length(c), lowered.size() - i);
  }
  if (out.empty() || out[0] < 'a' || out[0] > 'z') return "group_delivery_failed";
  return out;
}

Result<std::string> RandomHomeDeliveryLeaseToken(const base::RandomSource& random) {
  return QEL_TRY(base::RandomToken(random, 16), "generate Group Home delivery lease token");
}

Result<std::vector<HomeDeliveryOutboxItem>> HomeDeliveryStore::ClaimDeliveryOutbox(
    const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
    const std::vector<std::string>& excludedTargets, int perTarget) {
  return ClassifyHomeStoreResult(claimDeliveryOutbox(ctx, now, lease, limit, false, "", excludedTargets, perTarget));
}

Result<std::vector<HomeDeliveryOutboxItem>> HomeDeliveryStore::ClaimLocalDeliveryOutbox(
    const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
    std::string_view localInboxNodeID) {
  if (localInboxNodeID.empty()) return Fail("local Inbox node ID is required");
  return ClassifyHomeStoreResult(claimDeliveryOutbox(ctx, now, lease, limit, false, localInboxNodeID, {}, 0));
}

Result<std::vector<HomeDeliveryOutboxItem>> HomeDeliveryStore::ClaimFreshDeliveryOutbox(
    const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
    const std::vector<std::string>& excludedTargets) {
  return ClassifyHomeStoreResult(claimDeliveryOutbox(ctx, now, lease, limit, true, "", excludedTargets, 0));
}

Result<std::vector<HomeDeliveryOutboxItem>> HomeDeliveryStore::claimDeliveryOutbox(
    const base::Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit, bool fresh,
    std::string_view localNodeID, const std::vector<std::string>& excluded, int perTarget) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  if (lease < std::chrono::nanoseconds(1) || lease > kMaxLease) {
    return Fail("Group Home delivery lease must be within 15 minutes");
  }
  if (limit < 1 || limit > kMaxClaimLimit) return Fail("Group Home delivery claim limit must be 1-100");
  const int64_t nowMs = base::UnixMilli(NowOr(now));
  const int64_t leaseEnd = nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(lease).count();
  if (!IsJSONSafeMillis(nowMs) || leaseEnd <= nowMs || !IsJSONSafeMillis(leaseEnd)) {
    return Fail("Group Home delivery lease is outside the JSON-safe range");
  }
  const std::string excludedList = NodeIDList(excluded);
  const std::string holder = leaseHolder_ ? leaseHolder_->Held(ctx) : std::string();
  // The claim loop waits on every claim, so a claim goes in three round
  // trips: the selection, the leases with their batches, the commit.
  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group Home delivery outbox claim");
  const pg::Queued customPlan = tx.Queue(kCustomPlanSQL);
  auto rows =
      tx.Query(ctx, kSelectClaimSQL, {nowMs, localNodeID, fresh, int64_t{limit}, excludedList, int64_t{perTarget}});
  QEL_CHECK(tx.Take(ctx, customPlan), "plan Group Home delivery outbox claim");
  if (!rows) return Fail(rows.error().Wrap("select Group Home delivery outbox"));
  struct Leased {
    std::string batchID;
    HomeDeliveryOutboxItem item;
    pg::Queued lease, batch;
  };
  std::vector<Leased> leased;
  for (int i = 0; i < rows->Size(); ++i) {
    auto row = (*rows)[i];
    HomeDeliveryOutboxItem item;
    const std::string batchID(row.Text(0));
    item.targetInboxNodeID = std::string(row.Text(1));
    item.targetInboxServerPub = std::string(row.Text(2));
    item.targetInboxBaseURL = std::string(row.Text(3));
    item.attemptCount = static_cast<int>(row.Int(4)) + 1;
    item.leaseUntil = std::min(row.Int(5), leaseEnd);
    if (item.leaseUntil <= nowMs) continue;
    item.leaseToken = QEL_TRY(RandomHomeDeliveryLeaseToken(*random_));
    const pg::Queued lease = tx.Queue(kLeaseSQL, {batchID, item.leaseToken, item.leaseUntil, nowMs, holder});
    leased.push_back({batchID, std::move(item), lease, QueueReadStoredHomeDeliveryBatch(tx, batchID)});
  }
  std::vector<HomeDeliveryOutboxItem> items;
  for (Leased& l : leased) {
    const std::string& batchID = l.batchID;
    HomeDeliveryOutboxItem& item = l.item;
    auto taken = tx.Take(ctx, l.lease);
    if (!taken) return Fail(taken.error().Wrap("lease Group Home delivery outbox"));
    if (taken->Affected() != 1) return Fail(ErrHomeOutboxLeaseLost);
    auto batch = StoredHomeDeliveryBatchFromRows(tx.Take(ctx, l.batch));
    if (!batch && pg::IsDatabaseError(batch.error())) return Fail(batch.error());
    Status consistent = base::Ok();
    if (!batch) {
      consistent = Fail(batch.error());
    } else if (batch->state != HomeDeliveryBatchState::kPending ||
               batch->batch.targetInboxNodeId != item.targetInboxNodeID ||
               !unsea::ValidateNodeID(item.targetInboxNodeID, item.targetInboxServerPub) ||
               IsBlank(item.targetInboxBaseURL)) {
      consistent = Fail(ErrHomeDeliveryInconsistent);
    }
    if (!consistent) {
      // One row that no longer matches its batch must not stop every
      // claim: it is parked and reported once, the others go out.
      auto parked = tx.Exec(ctx, kQuarantineSQL, {batchID, kHomeOutboxQuarantineCode, nowMs});
      if (!parked) return Fail(parked.error().Wrap("quarantine Group Home delivery outbox"));
      quarantined_->fetch_add(1);
      base::Logf("Group Home delivery outbox row {} quarantined: {}", batchID, consistent.error().Text());
      continue;
    }
    item.batch = std::move(*batch);
    items.push_back(std::move(item));
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group Home delivery outbox claim");
  return items;
}

Status HomeDeliveryStore::RetryClaimedDelivery(const base::Context& ctx, std::string_view batchIDText,
                                               std::string_view leaseTokenText, std::string_view errorCode,
                                               mesh::MeshTime nextAttempt, mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  const std::string batchID = mesh::TrimLower(batchIDText);
  const std::string token(base::TrimSpace(leaseTokenText));
  const std::string code = NormalizeHomeDeliveryErrorCode(errorCode);
  const int64_t nextMs = base::UnixMilli(nextAttempt), nowMs = base::UnixMilli(now);
  if (!ValidateSHA256Hex(batchID) || token.empty() || IsZeroTime(nextAttempt) || IsZeroTime(now) || nextMs < nowMs ||
      code.empty() || !IsJSONSafeMillis(nextMs) || !IsJSONSafeMillis(nowMs)) {
    return Fail("invalid Group Home delivery retry");
  }
  auto changed = db_->Exec(ctx, kRetrySQL, {batchID, token, nextMs, code, nowMs});
  if (!changed) return Fail(ClassifyHomeStoreError(changed.error().Wrap("retry Group Home delivery outbox")));
  if (*changed == 1) return base::Ok();
  auto rows = db_->Query(ctx, kReadOutboxStateSQL, {batchID});
  if (rows && !rows->Empty()) {
    const auto state = (*rows)[0].Text(0);
    // The outcome no longer matters once the row is finished.
    if (state == "delivered" || state == "superseded" || state == "expired") return base::Ok();
  }
  return Fail(ErrHomeOutboxLeaseLost);
}

Result<int64_t> HomeDeliveryStore::RetryReachableInbox(const base::Context& ctx, std::string_view inboxNodeID,
                                                       mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  auto changed = db_->Exec(ctx, kRetryReachableInboxSQL, {inboxNodeID, base::UnixMilli(NowOr(now))});
  if (!changed) return Fail(ClassifyHomeStoreError(changed.error().Wrap("retry reachable Group Home delivery outbox")));
  return *changed;
}

Result<int64_t> HomeDeliveryStore::HandBackDeliveryLeases(const base::Context& ctx, mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  if (!leaseHolder_) return int64_t{0};
  auto changed = db_->Exec(ctx, kHandBackLeasesSQL, {leaseHolder_->id(), base::UnixMilli(NowOr(now))});
  if (!changed) return Fail(ClassifyHomeStoreError(changed.error().Wrap("hand back Group Home delivery leases")));
  return *changed;
}

Result<int64_t> HomeDeliveryStore::TakeBackDeliveryLeases(const base::Context& ctx, mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  const std::string self = leaseHolder_ ? leaseHolder_->id() : std::string();
  auto changed = db_->Exec(ctx, kTakeBackLeasesSQL, {self, base::UnixMilli(NowOr(now))});
  if (!changed) return Fail(ClassifyHomeStoreError(changed.error().Wrap("take back Group Home delivery leases")));
  return *changed;
}

Result<std::vector<HomeDeliveryPlanningCandidate>> HomeDeliveryStore::ListApplicationsForPlanning(
    const base::Context& ctx, mesh::MeshTime now, int limit) {
  return ClassifyHomeStoreResult(listApplicationsForPlanning(ctx, now, limit, std::nullopt));
}

Result<std::vector<HomeDeliveryPlanningCandidate>> HomeDeliveryStore::ListApplicationsForPlanningLane(
    const base::Context& ctx, mesh::MeshTime now, int limit, bool fresh) {
  return ClassifyHomeStoreResult(listApplicationsForPlanning(ctx, now, limit, fresh));
}

Result<std::vector<HomeDeliveryPlanningCandidate>> HomeDeliveryStore::listApplicationsForPlanning(
    const base::Context& ctx, mesh::MeshTime now, int limit, std::optional<bool> fresh) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  if (limit < 1 || limit > kMaxPlanningLimit) return Fail("Group Home planning limit must be 1-100");
  const int64_t nowMs = base::UnixMilli(NowOr(now));
  const std::string lane = !fresh ? "" : (*fresh ? "fresh" : "retry");
  // First each group with due work gets an even share of the page; when
  // some had less and the page is short, a group that filled its share may
  // have more, and every group may take a whole page.
  for (int depth = 0;; depth = limit) {
    auto rows = QEL_TRY(db_->Query(ctx, kListPlanningSQL, {nowMs, home_.NodeID(), lane, int64_t{limit}, depth}),
                        "list Group Home applications for planning");
    std::vector<HomeDeliveryPlanningCandidate> out;
    bool filledShare = false;
    for (int i = 0; i < rows.Size(); ++i) {
      const int64_t seq = rows[i].Int(1), attempts = rows[i].Int(2);
      if (seq < 1 || !IsJSONSafeMillis(seq) || attempts < 0) return Fail(ErrHomeDeliveryInconsistent);
      out.push_back(
          {std::string(rows[i].Text(0)), static_cast<uint64_t>(seq), static_cast<int>(attempts), rows[i].Bool(3)});
      filledShare = filledShare || rows[i].Int(4) >= rows[i].Int(5);
    }
    if (depth == limit || static_cast<int>(out.size()) == limit || !filledShare) return out;
  }
}

Status HomeDeliveryStore::RecordPlanningResult(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                               bool retry, std::string_view errorCode, mesh::MeshTime nextAttempt,
                                               mesh::MeshTime now) {
  const int64_t nextMs = base::UnixMilli(nextAttempt), nowMs = base::UnixMilli(now);
  if (!db_ || groupID.empty() || groupSeq == 0 || IsZeroTime(nextAttempt) || IsZeroTime(now) || nextMs < nowMs ||
      !IsJSONSafeMillis(nextMs) || !IsJSONSafeMillis(nowMs)) {
    return Fail("invalid Group Home planning result");
  }
  auto changed =
      db_->Exec(ctx, kRecordPlanningSQL,
                {groupID, static_cast<int64_t>(groupSeq), retry, nextMs, NormalizeHomeDeliveryErrorCode(errorCode)});
  if (!changed) return Fail(ClassifyHomeStoreError(changed.error().Wrap("record Group Home planning result")));
  if (*changed == 0) return Fail(ErrGroupNotFound);
  return base::Ok();
}

Result<bool> HomeDeliveryStore::RecordUnchangedPlan(const base::Context& ctx, std::string_view groupID,
                                                    uint64_t groupSeq, mesh::MeshTime nextAttempt, mesh::MeshTime now) {
  const int64_t nextMs = base::UnixMilli(nextAttempt), nowMs = base::UnixMilli(now);
  if (!db_ || groupID.empty() || groupSeq == 0 || IsZeroTime(nextAttempt) || IsZeroTime(now) || nextMs < nowMs ||
      !IsJSONSafeMillis(nextMs) || !IsJSONSafeMillis(nowMs)) {
    return Fail("invalid Group Home planning result");
  }
  // Only the record store's own rows are what planning would read.
  if (dynamic_cast<mesh::dht::RecordStore*>(routes_.get()) == nullptr) return false;
  auto changed = db_->Exec(ctx, kRecordUnchangedPlanSQL,
                           {groupID, static_cast<int64_t>(groupSeq), nextMs, nowMs, home_.NodeID(),
                            nowMs + QEL_TRY(SettledPlanSpan(*random_))});
  if (!changed) return Fail(ClassifyHomeStoreError(changed.error().Wrap("record unchanged Group Home plan")));
  return *changed == 1;
}

Status HomeDeliveryStore::SchedulePlanningNow(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                              mesh::MeshTime now) {
  if (!db_ || groupID.empty() || groupSeq == 0 || IsZeroTime(now)) {
    return Fail("invalid Group Home planning schedule");
  }
  QEL_CHECK(db_->Exec(ctx, kSchedulePlanningSQL, {groupID, static_cast<int64_t>(groupSeq), base::UnixMilli(now)}));
  return base::Ok();
}

Status HomeDeliveryStore::ScheduleOwnerPlanningNow(const base::Context& ctx, std::string_view ownerPub,
                                                   mesh::MeshTime now) {
  if (!db_ || ownerPub.empty() || IsZeroTime(now)) return Fail("invalid Group Home owner planning schedule");
  QEL_CHECK(db_->Exec(ctx, kScheduleOwnerSQL, {ownerPub, base::UnixMilli(now)}));
  // One statement outside a transaction: it has committed.
  if (onPlanningDue_) onPlanningDue_();
  return base::Ok();
}

Result<bool> HomeDeliveryStore::DeliveryBehind(const base::Context& ctx, std::string_view groupID, int lead,
                                               const std::vector<std::string>& failingInboxes,
                                               const std::vector<RecoveringInbox>& recoveringInboxes,
                                               mesh::MeshTime now) {
  if (!db_) return Fail(ErrHomeOutboxNotInitialized);
  if (groupID.empty() || lead < 0) return Fail("invalid Group Home delivery lag check");
  std::vector<std::string> recovering;
  std::string failedAt;
  for (const RecoveringInbox& r : recoveringInboxes) {
    if (!mesh::IsLowerHex64(r.nodeID)) continue;
    recovering.push_back(r.nodeID);
    if (!failedAt.empty()) failedAt += ',';
    failedAt += std::to_string(r.failedAt);
  }
  auto rows = db_->Query(ctx, kDeliveryBehindSQL,
                         {groupID, int64_t{lead}, base::UnixMilli(NowOr(now)), NodeIDList(failingInboxes),
                          NodeIDList(recovering), failedAt});
  if (!rows) return Fail(ClassifyHomeStoreError(rows.error().Wrap("read Group Home delivery lag")));
  return !rows->Empty() && (*rows)[0].Int(0) > 0;
}

}  // namespace qel::groupv2
