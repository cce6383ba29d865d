/*
 * Keeps one row per group and member naming the member's Home, and answers reads by rank: the
 * member's claim, then this relay for members of a chain it holds, then a delivery row. Claims and
 * relay sets from a Home both go through Write, which locks the pair, merges with the held row and
 * upserts. Delivery bindings take another path: they are queued in the caller's transaction and
 * their results taken later, with no advisory lock, relying on the insert never replacing a row.
 */
#include "qel/groupv2/control/member_home_store.hpp"

#include <fmt/format.h>

#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using mesh::dht::GroupRelaySetRecord;
using mesh::dht::RelayLocation;

namespace {

// Each statement sees what was committed before it began. Write needs this: after waiting for the
// advisory lock, its read must see the row the previous holder committed, which a snapshot fixed
// at the first statement would miss.
constexpr pg::TxOptions kReadCommitted{pg::Isolation::ReadCommitted, false};

// One row whatever is stored: the binding's columns (NULL without one) and
// whether the member belongs to a group whose chain this relay holds.
constexpr std::string_view kReadSQL = R"(SELECT h.home_node_id, h.home_server_pub, h.home_base_url,
       h.relay_set_json::text, h.source, h.updated_at,
       EXISTS (SELECT 1 FROM group_v2_descriptors d WHERE d.group_id = $1)
       AND EXISTS (SELECT 1 FROM group_v2_members m WHERE m.group_id = $1 AND m.user_pub = $2)
  FROM (SELECT 1) AS one
  LEFT JOIN group_v2_member_homes h ON h.group_id = $1 AND h.member_pub = $2)";
// The same ranking as the single read, for a list of owners. The cross join works out once whether
// this relay holds the chain; $3 is this relay's node id. An owner with no Home still yields a
// row, with a NULL node.
constexpr std::string_view kReadNodesSQL = R"(SELECT o.owner,
       CASE WHEN h.source = 'member' THEN h.home_node_id
            WHEN l.chain AND EXISTS (SELECT 1 FROM group_v2_members m WHERE m.group_id = $1 AND m.user_pub = o.owner)
              THEN $3
            ELSE h.home_node_id END
  FROM jsonb_array_elements_text($2::jsonb) AS o(owner)
 CROSS JOIN (SELECT EXISTS (SELECT 1 FROM group_v2_descriptors WHERE group_id = $1) AS chain) AS l
  LEFT JOIN group_v2_member_homes h ON h.group_id = $1 AND h.member_pub = o.owner)";
// Owners this relay already serves from its own chain get no row. DO NOTHING keeps a claim or an
// earlier delivery, and also absorbs an owner listed twice.
constexpr std::string_view kBindDeliverySQL = R"(INSERT INTO group_v2_member_homes
  (group_id, member_pub, home_node_id, home_server_pub, source, created_at, updated_at)
SELECT $1, o.owner, $3, $4, 'delivery', $5, $5
  FROM jsonb_array_elements_text($2::jsonb) AS o(owner)
 WHERE NOT (EXISTS (SELECT 1 FROM group_v2_descriptors d WHERE d.group_id = $1)
            AND EXISTS (SELECT 1 FROM group_v2_members m WHERE m.group_id = $1 AND m.user_pub = o.owner))
ON CONFLICT (group_id, member_pub) DO NOTHING)";
// A Home that keeps delivering to a member keeps its row from the purge.
constexpr std::string_view kRenewDeliveredSQL = R"(UPDATE group_v2_member_homes SET updated_at = $4
 WHERE group_id = $1 AND member_pub IN (SELECT jsonb_array_elements_text($2::jsonb)) AND home_node_id = $3
   AND updated_at < $4::bigint - 86400000)";
// The literal is 35 days and must stay equal to kGroupMemberHomeIdleMs: a row updated at 1000 goes
// at 3024001000 and not a millisecond sooner. The two NOT EXISTS tests look at the member across
// all groups, not just this one. SKIP LOCKED leaves rows that another transaction holds for a
// later run instead of waiting on them.
constexpr std::string_view kPurgeSQL = R"(DELETE FROM group_v2_member_homes WHERE ctid IN (
  SELECT h.ctid FROM group_v2_member_homes h
   WHERE h.updated_at <= $1::bigint - 3024000000
     AND NOT EXISTS (SELECT 1 FROM group_v2_inbox_delivery_refs d WHERE d.owner_pub = h.member_pub
                        AND d.state = 'pending')
     AND NOT EXISTS (SELECT 1 FROM group_v2_inbox_ack_tombstones t WHERE t.owner_pub = h.member_pub)
   ORDER BY h.updated_at
   LIMIT $2
   FOR UPDATE SKIP LOCKED))";
// FOR UPDATE keeps a delivery's renewal or the purge from changing the row before the upsert. It
// locks nothing when there is no row, which is why Write takes the advisory lock first.
constexpr std::string_view kLockedSQL = R"(SELECT home_node_id, home_server_pub, home_base_url, relay_set_json::text,
       source, created_at, updated_at
  FROM group_v2_member_homes WHERE group_id = $1 AND member_pub = $2 FOR UPDATE)";
// Every column but the key is replaced, so a delivery row becomes a claim and nothing of a former
// Home stays behind. Whatever should survive has to be merged into the parameters beforehand.
constexpr std::string_view kUpsertSQL = R"(INSERT INTO group_v2_member_homes
  (group_id, member_pub, home_node_id, home_server_pub, home_base_url, relay_set_json, source, created_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6::jsonb, 'member', $7, $8)
ON CONFLICT (group_id, member_pub) DO UPDATE
   SET home_node_id = EXCLUDED.home_node_id, home_server_pub = EXCLUDED.home_server_pub,
       home_base_url = EXCLUDED.home_base_url, relay_set_json = EXCLUDED.relay_set_json, source = 'member',
       created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at)";
// The member's claims beyond its share, least recently renewed first.
constexpr std::string_view kCapSQL = R"(DELETE FROM group_v2_member_homes
 WHERE member_pub = $1 AND source = 'member' AND group_id IN (
   SELECT group_id FROM group_v2_member_homes WHERE member_pub = $1 AND source = 'member'
    ORDER BY updated_at DESC, group_id OFFSET $2))";

// The relay set key is computed only to test the group id and then dropped. Unlike the leave
// request check, a bad id gives the same error as the other faults.
Status ValidateBinding(std::string_view groupID, std::string_view memberPub, const RelayLocation& home) {
  if (!mesh::dht::GroupRelaySetKey(groupID) || !mesh::IsCanonicalPublicKey(memberPub) ||
      !unsea::ValidateNodeID(home.nodeId, home.serverPub) || home.baseUrl.size() > 2048) {
    return Fail(ErrGroupMemberHomeInvalid);
  }
  return base::Ok();
}

// NULL means no set was stored. Text that does not decode is an error and not an absent set, or a
// damaged row could pass for one without an epoch and be overwritten by an older set.
Result<std::optional<GroupRelaySetRecord>> DecodeSet(const pg::Row& row, int col) {
  if (row.IsNull(col)) return std::optional<GroupRelaySetRecord>();
  GroupRelaySetRecord set;
  if (!unsea::DecodeStrictJSON(row.Text(col), set)) return Fail(ErrStoredGroupMemberHome);
  return std::optional<GroupRelaySetRecord>(std::move(set));
}

}  // namespace

// "member" and "delivery" match the source values written by the SQL above; "local" is worked out
// on reading and has no row. A value outside the enum gives an empty string.
std::string_view GroupMemberHomeSourceToWire(GroupMemberHomeSource s) {
  switch (s) {
    case GroupMemberHomeSource::kMember: return "member";
    case GroupMemberHomeSource::kLocal: return "local";
    case GroupMemberHomeSource::kDelivery: return "delivery";
  }
  return "";
}

namespace {

// Leaves out owners whose node is NULL. For a repeated owner emplace keeps the first entry, which
// loses nothing as the repeats carry the same node.
std::map<std::string, std::string> HomeNodesFromRows(const pg::Rows& rows) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < rows.Size(); ++i) {
    if (!rows[i].IsNull(1)) out.emplace(std::string(rows[i].Text(0)), std::string(rows[i].Text(1)));
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> ReadGroupMemberHomeNodes(const Context& ctx, pg::Execer& db,
                                                                    std::string_view groupID,
                                                                    const std::vector<std::string>& owners,
                                                                    std::string_view localNodeID) {
  if (owners.empty()) return std::map<std::string, std::string>();
  std::string list = QEL_TRY(base::EncodeJSON(owners));
  pg::Rows rows = QEL_TRY(db.Query(ctx, kReadNodesSQL, {groupID, list, localNodeID}), "read Group member Homes");
  return HomeNodesFromRows(rows);
}

Result<QueuedGroupDeliveryHomes> QueueGroupDeliveryHomes(pg::Tx& tx, std::string_view groupID,
                                                         const RelayLocation& home,
                                                         const std::vector<std::string>& owners,
                                                         std::string_view localNodeID, int64_t nowMs) {
  std::string list = QEL_TRY(base::EncodeJSON(owners));
  // Braced initialisers are evaluated left to right, so the statements are queued as bind, renew,
  // read. The read has to come last to see the rows the bind has just made.
  return QueuedGroupDeliveryHomes{tx.Queue(kBindDeliverySQL, {groupID, list, home.nodeId, home.serverPub, nowMs}),
                                  tx.Queue(kRenewDeliveredSQL, {groupID, list, home.nodeId, nowMs}),
                                  tx.Queue(kReadNodesSQL, {groupID, list, localNodeID})};
}

Result<std::map<std::string, std::string>> TakeGroupDeliveryHomes(const Context& ctx, pg::Tx& tx,
                                                                  const QueuedGroupDeliveryHomes& q) {
  // The bind and renew results are taken only for their errors; a failure in either returns before
  // the map is built.
  QEL_CHECK(tx.Take(ctx, q.bind), "bind Group member Homes of a delivery");
  QEL_CHECK(tx.Take(ctx, q.renew), "renew Group member Homes");
  pg::Rows rows = QEL_TRY(tx.Take(ctx, q.read), "read Group member Homes");
  return HomeNodesFromRows(rows);
}

// Returns the number of rows deleted; a count equal to the limit may mean that more idle rows
// remain.
Result<int64_t> PurgeIdleGroupMemberHomesTx(const Context& ctx, pg::Execer& tx, int64_t nowMs, int limit) {
  return QEL_TRY(tx.Exec(ctx, kPurgeSQL, {nowMs, limit}), "purge idle Group member Homes");
}

GroupMemberHomeStore::GroupMemberHomeStore(std::shared_ptr<pg::Pool> db, std::string localNodeID,
                                           std::string localServerPub)
    : db_(std::move(db)), localNodeID_(std::move(localNodeID)), localServerPub_(std::move(localServerPub)) {}

Result<std::optional<GroupMemberHome>> GroupMemberHomeStore::Get(const Context& ctx, std::string_view groupID,
                                                                 std::string_view memberPub) {
  if (!db_) return Fail(ErrGroupMemberHomeStoreNotInitialized);
  pg::Rows rows = QEL_TRY(db_->Query(ctx, kReadSQL, {groupID, memberPub}), "read Group member Home");
  // The query joins onto a one-row subselect and so yields a row even with nothing stored. No row
  // at all is therefore an error, not a missing Home.
  if (rows.Empty()) return Fail(ErrStoredGroupMemberHome);
  const pg::Row row = rows[0];
  const bool stored = !row.IsNull(0);
  const bool member = stored && row.Text(4) == "member";
  // Only a member's claim outranks local membership; a delivery row left from earlier is passed
  // over here.
  if (!member && row.Bool(6)) {
    return std::optional<GroupMemberHome>(
        GroupMemberHome{{localNodeID_, localServerPub_, ""}, std::nullopt, GroupMemberHomeSource::kLocal, 0});
  }
  if (!stored) return std::optional<GroupMemberHome>();
  GroupMemberHome h;
  h.home = {std::string(row.Text(0)), std::string(row.Text(1)), std::string(row.Text(2))};
  h.relaySet = QEL_TRY(DecodeSet(row, 3));
  h.source = member ? GroupMemberHomeSource::kMember : GroupMemberHomeSource::kDelivery;
  h.updatedAt = row.Int(5);
  return std::optional<GroupMemberHome>(std::move(h));
}

Status GroupMemberHomeStore::BindMember(const Context& ctx, std::string_view groupID, std::string_view memberPub,
                                        const RelayLocation& home, const std::optional<GroupRelaySetRecord>& relaySet,
                                        int64_t nowMs) {
  return Write(ctx, groupID, memberPub, home, relaySet, true, nowMs);
}

Status GroupMemberHomeStore::KeepRelaySet(const Context& ctx, std::string_view groupID, std::string_view memberPub,
                                          const GroupRelaySetRecord& relaySet, int64_t nowMs) {
  // The Home is taken from the set's own primary, so the set and the Home agree by construction.
  // Passing false for claim means this can refresh a claim but not create or redirect one.
  return Write(ctx, groupID, memberPub, relaySet.primary, relaySet, false, nowMs);
}

// One member's rows are written one at a time (an advisory lock on the
// pair); a delivery row written meanwhile is overwritten by the upsert.
Status GroupMemberHomeStore::Write(const Context& ctx, std::string_view groupID, std::string_view memberPub,
                                   const RelayLocation& home, const std::optional<GroupRelaySetRecord>& set, bool claim,
                                   int64_t nowMs) {
  if (!db_) return Fail(ErrGroupMemberHomeStoreNotInitialized);
  QEL_CHECK(ValidateBinding(groupID, memberPub, home));
  // A set for another group or another primary is refused before a transaction is opened, so
  // nothing is stored from such a call.
  if (set && (set->groupId != groupID || !mesh::dht::SameRelayIdentity(set->primary, home))) {
    return Fail(ErrGroupMemberHomeInvalid);
  }
  pg::Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group member Home");
  // The lock is held until the transaction ends and must come before the read, or two writers
  // could both merge against the same old row and the later one drop the newer set.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, fmt::format("group-v2-member-home\x1f{}\x1f{}", groupID, memberPub)),
            "lock Group member Home");
  pg::Rows rows = QEL_TRY(tx.Query(ctx, kLockedSQL, {groupID, memberPub}), "read Group member Home");
  const bool exists = !rows.Empty();
  // A delivery row naming the same Home does not count: the member's first claim over it starts a
  // fresh created_at and takes the path of a new claim.
  const bool sameClaim =
      exists && rows[0].Text(4) == "member" && rows[0].Text(0) == home.nodeId && rows[0].Text(1) == home.serverPub;
  // Only the member's own claim makes a row; a set from its Home only
  // refreshes the claim that names that Home.
  if (!claim && !sameClaim) return base::Ok();

  std::optional<GroupRelaySetRecord> keep = set;
  std::string baseUrl = home.baseUrl;
  int64_t createdAt = nowMs;
  if (sameClaim) {
    const pg::Row row = rows[0];
    const std::optional<GroupRelaySetRecord> held = QEL_TRY(DecodeSet(row, 3));
    // A member's hint never takes a held set back; the Home's answer is
    // its current set, so an equal epoch from it replaces the held one.
    if (held && (!keep || keep->relayEpoch < held->relayEpoch || (claim && keep->relayEpoch == held->relayEpoch))) {
      keep = held;
    }
    // A claim without a URL keeps the known one instead of blanking it.
    if (baseUrl.empty()) baseUrl = std::string(row.Text(2));
    createdAt = row.Int(5);
    // Two absent sets count as the same. Equal epochs do not prove equal content, so present sets
    // are compared by hash.
    bool sameSet = keep.has_value() == held.has_value();
    if (sameSet && keep) {
      sameSet = QEL_TRY(mesh::dht::GroupRelaySetHash(*keep)) == QEL_TRY(mesh::dht::GroupRelaySetHash(*held));
    }
    // Nothing new: the transaction rolls back.
    if (sameSet && baseUrl == row.Text(2) && row.Int(6) > nowMs - kGroupMemberHomeRenewMs) return base::Ok();
  }
  // Left unset when there is no set to keep, which clears the column when the claim moves to
  // another Home.
  pg::Param setJSON;
  if (keep) setJSON = QEL_TRY(base::EncodeJSON(*keep), "encode Group member Home relay set");
  QEL_CHECK(
      tx.Exec(ctx, kUpsertSQL, {groupID, memberPub, home.nodeId, home.serverPub, baseUrl, setJSON, createdAt, nowMs}),
      "write Group member Home");
  // Renewing the same claim adds no row, so the cap is applied only when the claim is new or has
  // moved. With 4096 claims held and one more written, the offset skips the 4096 newest and the
  // least recently renewed one is deleted, in the same transaction as the upsert.
  if (!sameClaim) {
    QEL_CHECK(tx.Exec(ctx, kCapSQL, {memberPub, kGroupMemberHomesPerMember}), "bound Group member Homes");
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group member Home");
  return base::Ok();
}

}  // namespace qel::groupv2
