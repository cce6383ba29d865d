// The read operations of ControlStore: heads, descriptors, accepted
// records and the member and device projections. Each runs on the pool
// without an explicit transaction unless it says otherwise.

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;

namespace {

constexpr std::string_view kCountPendingSQL = "SELECT count(*) FROM group_v2_control_pending WHERE group_id = $1";
constexpr std::string_view kReadDescriptorSQL =
    "SELECT record_json::text, record_hash FROM group_v2_descriptors WHERE group_id = $1";
// Finds just the sequence, so that a lookup by hash then goes through the same record reader as a
// lookup by sequence.
constexpr std::string_view kSeqByHashSQL =
    "SELECT control_seq FROM group_v2_control_records WHERE group_id = $1 AND record_hash = $2";
// Both bounds are included, and sequences in the range that no control record holds are simply
// absent from the result.
constexpr std::string_view kGroupSeqsSQL = R"(SELECT group_seq FROM group_v2_control_records
WHERE group_id = $1 AND group_seq BETWEEN $2 AND $3 ORDER BY group_seq)";
// MemberFromRow reads these columns by position, so this list and the one in kMembersSQL have to
// stay in the same order. A NULL removal sequence is returned as 0.
constexpr std::string_view kMemberSQL = R"(SELECT user_pub, role, active, joined_control_seq,
  COALESCE(removed_control_seq, 0),
  EXISTS (SELECT 1 FROM group_v2_member_devices d
          WHERE d.group_id = m.group_id AND d.user_pub = m.user_pub AND d.active AND d.ready)
FROM group_v2_members m WHERE group_id = $1 AND user_pub = $2)";
constexpr std::string_view kMembersSQL = R"(SELECT user_pub, role, active, joined_control_seq,
  COALESCE(removed_control_seq, 0),
  EXISTS (SELECT 1 FROM group_v2_member_devices d
          WHERE d.group_id = m.group_id AND d.user_pub = m.user_pub AND d.active AND d.ready)
FROM group_v2_members m WHERE group_id = $1 AND ($2 OR active)
ORDER BY user_pub)";
// Uses the same test for a ready member as kReadyPageSQL, so the total and the pages agree within
// one snapshot; a change to one has to be made in the other.
constexpr std::string_view kCountReadySQL = R"(SELECT count(*) FROM group_v2_members m
WHERE m.group_id = $1 AND m.active
  AND EXISTS (SELECT 1 FROM group_v2_member_devices d
              WHERE d.group_id = m.group_id AND d.user_pub = m.user_pub AND d.active AND d.ready))";
constexpr std::string_view kPageHeadSQL = "SELECT control_seq FROM group_v2_home_heads WHERE group_id = $1";
// Pages by key and not by offset, so members added or removed before the cursor do not shift the
// next page.
constexpr std::string_view kReadyPageSQL = R"(SELECT m.user_pub, m.role, m.joined_control_seq
FROM group_v2_members m
WHERE m.group_id = $1 AND m.active AND m.user_pub > $2
  AND EXISTS (SELECT 1 FROM group_v2_member_devices d
              WHERE d.group_id = m.group_id AND d.user_pub = m.user_pub AND d.active AND d.ready)
ORDER BY m.user_pub
LIMIT $3)";
// The column order is shared with kDevicesSQL, because DeviceFromRow reads both by position.
constexpr std::string_view kDeviceSQL = R"(SELECT device_id, active, ready, added_control_seq,
  COALESCE(removed_control_seq, 0)
FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND device_id = $3)";
constexpr std::string_view kDevicesSQL = R"(SELECT device_id, active, ready, added_control_seq,
  COALESCE(removed_control_seq, 0)
FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND ($3 OR active)
ORDER BY device_id)";

// Used when the caller gives a limit of zero or less; a limit above the maximum is cut down to it.
constexpr int kDefaultControlPage = 50;
constexpr int kMaxControlPage = 100;
// Unlike the control page, a larger member page is refused and not cut down.
constexpr int kMaxMemberPage = 100;

// A role text that does not parse is reported as bad stored state, so it is not mistaken for a
// mistake in the request.
Result<GroupRole> StoredRole(std::string_view text) {
  auto role = GroupRoleFromWire(text);
  if (!role) return Fail(StoredStateError(ErrStoredMemberRole));
  return *role;
}

// Columns: user_pub, role, active, joined, removed, ready.
Result<GroupMemberProjection> MemberFromRow(std::string_view groupID, const base::pg::Row& row) {
  // Has to come before the casts below: a stored -1 would otherwise turn into
  // 18446744073709551615.
  if (row.Int(3) < 0 || row.Int(4) < 0) return Fail(StoredStateError(ErrStoredMemberSequence));
  GroupMemberProjection m;
  m.groupID = std::string(groupID);
  m.userPub = std::string(row.Text(0));
  m.role = QEL_TRY(StoredRole(row.Text(1)));
  m.active = row.Bool(2);
  m.joinedControlSeq = static_cast<uint64_t>(row.Int(3));
  m.removedControlSeq = static_cast<uint64_t>(row.Int(4));
  // Active device rows do not make a removed member ready.
  m.ready = m.active && row.Bool(5);
  return m;
}

// Columns: device_id, active, ready, added, removed.
Result<GroupDeviceProjection> DeviceFromRow(std::string_view groupID, std::string_view userPub,
                                            const base::pg::Row& row) {
  if (row.Int(3) < 0 || row.Int(4) < 0) return Fail(StoredStateError(ErrStoredDeviceSequence));
  GroupDeviceProjection d;
  d.groupID = std::string(groupID);
  d.userPub = std::string(userPub);
  d.deviceID = std::string(row.Text(0));
  d.active = row.Bool(1);
  // The column is passed on as stored, without combining it with the active flag; the projection
  // sets and clears the two together.
  d.ready = row.Bool(2);
  d.addedControlSeq = static_cast<uint64_t>(row.Int(3));
  d.removedControlSeq = static_cast<uint64_t>(row.Int(4));
  return d;
}

}  // namespace

Result<GroupHomeHead> ControlStore::GetHomeHead(const Context& ctx, std::string_view groupID) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  // The key itself is dropped; the call is made for its error, which stops a group id it rejects
  // before any query runs.
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  std::optional<GroupHomeHead> head = QEL_TRY(ReadGroupHomeHead(ctx, *db_, groupID, false));
  if (!head) return Fail(ErrGroupNotFound);
  // A second statement outside any transaction, so the count can be slightly newer than the head
  // it is returned with.
  Rows rows = QEL_TRY(db_->Query(ctx, kCountPendingSQL, {groupID}), "count pending Group V2 control records");
  head->pendingCount = rows[0].Int(0);
  return std::move(*head);
}

// Returns the descriptor with its hash, after proving that the two belong together.
Result<std::pair<GroupDescriptor, std::string>> ControlStore::GetDescriptor(const Context& ctx,
                                                                            std::string_view groupID) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  Rows rows = QEL_TRY(db_->Query(ctx, kReadDescriptorSQL, {groupID}), "read Group V2 descriptor");
  if (rows.Empty()) return Fail(ErrGroupNotFound);
  GroupDescriptor d;
  QEL_CHECK(base::DecodeJSONStrict(rows[0].Text(0), d), "decode Group V2 descriptor");
  std::string hash(rows[0].Text(1));
  auto computed = GroupDescriptorHash(d);
  // A descriptor that cannot be hashed is treated like one whose hash differs: in both cases the
  // stored row is at fault and nothing is returned.
  if (!computed || *computed != hash) return Fail(StoredStateError(ErrStoredDescriptorHash));
  return std::pair{std::move(d), std::move(hash)};
}

Result<StoredControlRecord> ControlStore::GetControlRecord(const Context& ctx, std::string_view groupID,
                                                           uint64_t controlSeq) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  std::optional<StoredControlRecord> record = QEL_TRY(ReadStoredControl(ctx, *db_, groupID, controlSeq));
  // A missing record gives the same error as a missing group, so a caller cannot tell the two
  // apart from it.
  if (!record) return Fail(ErrGroupNotFound);
  return std::move(*record);
}

Result<StoredControlRecord> ControlStore::GetControlRecordByHash(const Context& ctx, std::string_view groupID,
                                                                 std::string_view recordHash) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  // A hash of another length is answered as not found, without a query and without an error of its
  // own.
  if (recordHash.size() != 64) return Fail(ErrGroupNotFound);
  Rows rows = QEL_TRY(db_->Query(ctx, kSeqByHashSQL, {groupID, recordHash}), "read Group V2 control sequence by hash");
  if (rows.Empty()) return Fail(ErrGroupNotFound);
  // A control record's sequence starts at 1, so zero or less is bad stored state; the check also
  // keeps a negative value out of the cast below.
  if (rows[0].Int(0) <= 0) return Fail(StoredStateError(ErrStoredControlSequence));
  return GetControlRecord(ctx, groupID, static_cast<uint64_t>(rows[0].Int(0)));
}

// Returns the records after a given sequence together with the head, from which a caller can see
// how much is left to fetch.
Result<std::pair<std::vector<StoredControlRecord>, GroupHomeHead>> ControlStore::ListControlRecords(
    const Context& ctx, std::string_view groupID, uint64_t after, int limit) {
  GroupHomeHead head = QEL_TRY(GetHomeHead(ctx, groupID));
  // A position equal to the head is valid and gives an empty page; one beyond it is an error.
  if (after > head.controlSeq) return Fail(ErrAfterControlSeq);
  if (limit <= 0) limit = kDefaultControlPage;
  if (limit > kMaxControlPage) limit = kMaxControlPage;
  std::vector<StoredControlRecord> records;
  // With the head at 120, after 100 and limit 50 this reads 101 to 120 and returns 20 records. A
  // gap in the chain fails the whole call and is not skipped, and records accepted after the head
  // was read are left out.
  for (uint64_t seq = after + 1; seq <= head.controlSeq && records.size() < static_cast<size_t>(limit); ++seq) {
    records.push_back(QEL_TRY(GetControlRecord(ctx, groupID, seq)));
  }
  return std::pair{std::move(records), std::move(head)};
}

Result<std::vector<uint64_t>> ControlStore::ListControlGroupSequences(const Context& ctx, std::string_view groupID,
                                                                      uint64_t first, uint64_t last) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  // Checking the upper end of the range is enough for the JSON-safe bound, since first is no
  // larger than last.
  if (first < 1 || last < first || !IsJSONSafeUint(last)) return Fail(ErrControlSequenceRange);
  Rows rows = QEL_TRY(db_->Query(ctx, kGroupSeqsSQL, {groupID, first, last}), "list Group V2 control sequence slots");
  std::vector<uint64_t> out;
  out.reserve(rows.Size());
  for (int i = 0; i < rows.Size(); ++i) {
    const int64_t v = rows[i].Int(0);
    // Repeats the bound on the stored values, so the cast is exact and the results can be written
    // as JSON numbers.
    if (v < 1 || v > unsea::kMaxSafeJSONInteger) return Fail(StoredStateError(ErrStoredControlSequence));
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

// A removed member is returned with active false and is not an error, so callers have to look at
// the flag.
Result<GroupMemberProjection> ControlStore::GetMemberProjection(const Context& ctx, std::string_view groupID,
                                                                std::string_view userPub) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  Rows rows = QEL_TRY(db_->Query(ctx, kMemberSQL, {groupID, userPub}), "read Group V2 member projection");
  // An unknown user is reported as not authorised, not as not found.
  if (rows.Empty()) return Fail(ErrControlActorUnauthorized);
  return MemberFromRow(groupID, rows[0]);
}

// A user without a row gives the error of GetMemberProjection, not false; a caller has to handle
// both.
Result<bool> ControlStore::CanManageMembers(const Context& ctx, std::string_view groupID, std::string_view userPub) {
  GroupMemberProjection m = QEL_TRY(GetMemberProjection(ctx, groupID, userPub));
  // The active test is needed because a removal leaves the role in the row: a removed admin still
  // reads as admin.
  return m.active && (m.role == GroupRole::kOwner || m.role == GroupRole::kAdmin);
}

// Returns the complete list without a page limit. An unknown group gives an empty list, as there
// is no check that the group exists.
Result<std::vector<GroupMemberProjection>> ControlStore::ListMembers(const Context& ctx, std::string_view groupID,
                                                                     bool includeInactive) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  Rows rows = QEL_TRY(db_->Query(ctx, kMembersSQL, {groupID, includeInactive}), "query Group V2 members");
  std::vector<GroupMemberProjection> out;
  out.reserve(rows.Size());
  for (int i = 0; i < rows.Size(); ++i) out.push_back(QEL_TRY(MemberFromRow(groupID, rows[i])));
  return out;
}

Result<int64_t> ControlStore::CountReadyMembers(const Context& ctx, std::string_view groupID) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  Rows rows = QEL_TRY(db_->Query(ctx, kCountReadySQL, {groupID}));
  return rows[0].Int(0);
}

// Pages through the ready members in key order. Each call has its own snapshot, so members can
// change between pages; a different controlSeq on the next page shows that the head has moved.
Result<GroupMemberPage> ControlStore::ListMemberPage(const Context& ctx, std::string_view groupID,
                                                     std::string_view afterPub, int limit) {
  // A missing store and a bad limit share one error here, unlike in the other reads.
  if (!db_ || limit < 1 || limit > kMaxMemberPage) return Fail(ErrInvalidMemberPage);
  // One snapshot for the head, the count and the page.
  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx, {base::pg::Isolation::RepeatableRead, true}));
  GroupMemberPage page;
  Rows head = QEL_TRY(tx.Query(ctx, kPageHeadSQL, {groupID}));
  // An unknown group gives the database layer's no-rows error here, where GetHomeHead would give
  // ErrGroupNotFound.
  if (head.Empty()) return Fail(base::pg::ErrNoRows);
  page.controlSeq = static_cast<uint64_t>(head[0].Int(0));
  Rows count = QEL_TRY(tx.Query(ctx, kCountReadySQL, {groupID}));
  page.readyMemberCount = count[0].Int(0);
  // Asks for one row more than the page holds to learn whether another page follows. With limit
  // 100, getting 101 rows means 100 are returned and hasMore is set; exactly 100 rows mean this is
  // the last page.
  Rows rows = QEL_TRY(tx.Query(ctx, kReadyPageSQL, {groupID, afterPub, limit + 1}));
  for (int i = 0; i < rows.Size() && i < limit; ++i) {
    GroupMemberProjection m;
    m.groupID = std::string(groupID);
    m.userPub = std::string(rows[i].Text(0));
    m.role = QEL_TRY(StoredRole(rows[i].Text(1)));
    // The query selects active members with a ready device, so both flags are known without
    // reading them.
    m.active = true;
    m.ready = true;
    m.joinedControlSeq = static_cast<uint64_t>(rows[i].Int(2));
    page.members.push_back(std::move(m));
  }
  page.hasMore = rows.Size() > limit;
  // The cursor is the last member returned, not the extra row. The query asks for keys greater
  // than it, so the extra row comes first on the next page; taking its key would skip that member.
  if (!page.members.empty()) page.nextAfterPub = page.members.back().userPub;
  QEL_CHECK(tx.Commit(ctx));
  return page;
}

Result<GroupDeviceProjection> ControlStore::GetDeviceProjection(const Context& ctx, std::string_view groupID,
                                                                std::string_view userPub, std::string_view deviceID) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  // The device id is checked as well, so a malformed one gets its own error and is not reported as
  // unauthorised.
  QEL_CHECK(ValidateDeviceID(deviceID));
  Rows rows = QEL_TRY(db_->Query(ctx, kDeviceSQL, {groupID, userPub, deviceID}), "read Group V2 device projection");
  if (rows.Empty()) return Fail(ErrControlActorUnauthorized);
  return DeviceFromRow(groupID, userPub, rows[0]);
}

// An unknown group or user gives an empty list, where GetDeviceProjection fails for a missing
// device.
Result<std::vector<GroupDeviceProjection>> ControlStore::ListDevices(const Context& ctx, std::string_view groupID,
                                                                     std::string_view userPub, bool includeInactive) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  Rows rows = QEL_TRY(db_->Query(ctx, kDevicesSQL, {groupID, userPub, includeInactive}), "query Group V2 devices");
  std::vector<GroupDeviceProjection> out;
  out.reserve(rows.Size());
  for (int i = 0; i < rows.Size(); ++i) out.push_back(QEL_TRY(DeviceFromRow(groupID, userPub, rows[i])));
  return out;
}

}  // namespace qel::groupv2
