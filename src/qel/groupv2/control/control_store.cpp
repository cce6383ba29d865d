/*
 * Creates a group at this Home from its genesis descriptor, in one transaction. Validation and
 * encoding come first; then both writings of the group id are locked, and the stored descriptor
 * decides the path. A new group passes the owner and address allowances, then gets its creation,
 * descriptor, head, member and authority rows, plus an owner device if one was given. A repeat
 * with the same descriptor hash returns the stored head as a duplicate, and anything else is
 * refused. Failures return before Commit, so a group is never left half written.
 */
#include "qel/groupv2/control/control_store.hpp"

#include <algorithm>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/caller_share.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_projection.hpp"
#include "qel/groupv2/field_validators.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_id.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Execer;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// Read committed gives each statement a fresh snapshot. A creation that waited for a lock
// therefore sees the rows its predecessor committed; a snapshot fixed at the start of the
// transaction would miss them.
constexpr base::pg::TxOptions kReadCommitted{base::pg::Isolation::ReadCommitted, false};

constexpr std::string_view kStoredDescriptorHashSQL =
    "SELECT record_hash FROM group_v2_descriptors WHERE group_id = $1";
// The epochs are literal zeros, which createGroup has already required of the descriptor.
// created_at is the descriptor's own time, while updated_at is the time of this call.
constexpr std::string_view kInsertDescriptorSQL = R"(INSERT INTO group_v2_descriptors
  (group_id, control_epoch, mls_epoch, owner_pub, state_head_hash, relay_epoch, record_hash, record_json, created_at,
   updated_at)
VALUES ($1, 0, 0, $2, $3, $4, $5, $6::jsonb, $7, $8))";
// This row also feeds the owner's group count, which filters on owner_pub alone, so closed groups
// keep counting.
constexpr std::string_view kInsertHeadSQL = R"(INSERT INTO group_v2_home_heads
  (group_id, last_group_seq, control_seq, mls_epoch, state_head_hash, owner_pub, relay_epoch, primary_node_id,
   replica_node_ids, descriptor_hash, forked, closed, updated_at)
VALUES ($1, 0, 0, 0, $2, $3, $4, $5, $6::jsonb, $7, FALSE, FALSE, $8))";
// A projection that a client's hint created before the group came here is
// replaced by the genesis, but only for the same owner (another owner's
// row is another group under this id) and only at control epoch 0: a
// projection that has seen the group advance is never rewound.
constexpr std::string_view kInsertCreationAuthoritySQL = R"(INSERT INTO group_v2_authority_projections
  (group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, closed, updated_at)
VALUES ($1, 0, $2, $3, $4, FALSE, $5)
ON CONFLICT (group_id) DO UPDATE SET
  control_epoch = EXCLUDED.control_epoch, state_head_hash = EXCLUDED.state_head_hash,
  relay_epoch = EXCLUDED.relay_epoch, closed = EXCLUDED.closed, updated_at = EXCLUDED.updated_at
WHERE group_v2_authority_projections.owner_pub = EXCLUDED.owner_pub
  AND group_v2_authority_projections.control_epoch = 0)";
// The device is added at control sequence 0, that is, by the genesis itself and not by a later
// control record.
constexpr std::string_view kInsertOwnerDeviceSQL = R"(INSERT INTO group_v2_member_devices
  (group_id, user_pub, device_id, active, ready, added_control_seq, removed_control_seq, updated_at)
VALUES ($1, $2, $3, TRUE, TRUE, 0, NULL, $4))";
// Creations of the last hour are kept for the rate; each creation removes
// a few older ones, skipping rows another creation is removing.
constexpr std::string_view kForgetCreationsSQL = R"(DELETE FROM group_v2_group_creations WHERE group_id IN (
  SELECT group_id FROM group_v2_group_creations WHERE created_at <= $1
  ORDER BY created_at LIMIT 64 FOR UPDATE SKIP LOCKED))";
// The first count has no time limit; the other two cover the window. They count created_at > $3
// while the cleanup deletes created_at <= the same bound, so cleanup never removes a row that
// still counts.
constexpr std::string_view kCreationUsageSQL = R"(SELECT
  (SELECT count(*) FROM group_v2_home_heads WHERE owner_pub = $1),
  (SELECT count(*) FROM group_v2_group_creations WHERE owner_pub = $1 AND created_at > $3),
  (SELECT count(*) FROM group_v2_group_creations WHERE $2::text <> '' AND caller_address = $2::text
     AND created_at > $3))";
constexpr std::string_view kInsertCreationSQL =
    "INSERT INTO group_v2_group_creations (group_id, owner_pub, caller_address, created_at) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kOwnerDevicesSQL =
    "SELECT device_id FROM group_v2_member_devices WHERE group_id = $1 AND user_pub = $2 AND active "
    "ORDER BY device_id";

// Can be repeated without effect: with no active device it inserts the given one, and with exactly
// that device active it does nothing. If "phone" is active, asking for "phone" succeeds and asking
// for "tablet" is a conflict, so a repeated creation cannot add a second device.
Status EnsureInitialOwnerDeviceTx(const Context& ctx, Tx& tx, const std::string& groupID, const std::string& ownerPub,
                                  const std::string& deviceID, int64_t nowMs) {
  Rows rows = QEL_TRY(tx.Query(ctx, kOwnerDevicesSQL, {groupID, ownerPub}), "read initial Group V2 owner devices");
  if (rows.Empty()) {
    QEL_CHECK(tx.Exec(ctx, kInsertOwnerDeviceSQL, {groupID, ownerPub, deviceID, nowMs}),
              "insert initial Group V2 owner device");
    return base::Ok();
  }
  if (rows.Size() == 1 && rows[0].Text(0) == deviceID) return base::Ok();
  return Fail(WrapNamed(ErrControlActionConflict, "a different owner device is already active"));
}

// A new group counts against its owner's groups at this Home (heads are
// never deleted), and against the creations of the last hour of its owner
// and of the calling address. The owner's lock keeps its counts exact.
Status CheckCreationAllowanceTx(const Context& ctx, Tx& tx, const std::string& ownerPub, const CallerShare& caller,
                                int64_t nowMs) {
  const std::string& address = caller.key;
  // A transaction lock lasts until the transaction ends, so it also covers the inserts that
  // createGroup makes after this check. Two creations by one owner therefore cannot both read the
  // same count and both pass.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, base::pg::HashLockKey(kGroupCreationOwnerLockDomain, {ownerPub})),
            "lock Group V2 creation");
  // With nowMs at 10,000,000 the bound is 6,400,000: a creation at 6,400,001 still counts and one
  // at 6,400,000 does not.
  const int64_t since = nowMs - kGroupCreationWindowMs;
  QEL_CHECK(tx.Exec(ctx, kForgetCreationsSQL, {since}), "forget Group V2 creations");
  Rows usage = QEL_TRY(tx.Query(ctx, kCreationUsageSQL, {ownerPub, address, since}), "count Group V2 creations");
  // The query selects only scalar counts and has no FROM of its own, so it returns exactly one
  // row, even for an unknown owner.
  const auto u = usage[0];
  // The new group is not yet inserted, hence >= and not >: an owner with 255 groups may create the
  // 256th, and one with 256 is refused. The address limit goes through caller.Of, so it can depend
  // on the caller.
  if (u.Int(0) >= kMaxGroupsPerOwner || u.Int(1) >= kMaxGroupCreationsPerOwnerPerWindow ||
      u.Int(2) >= caller.Of(kMaxGroupCreationsPerAddressPerWindow)) {
    return Fail(ErrRetainedResourceQuota);
  }
  return base::Ok();
}

}  // namespace

std::string_view GroupCreateDispositionToWire(GroupCreateDisposition d) {
  return d == GroupCreateDisposition::kCreated ? "created" : "duplicate";
}

ControlStore::ControlStore(std::shared_ptr<base::pg::Pool> db, ControlStoreOptions options)
    : db_(std::move(db)), options_(std::move(options)) {
  // Filling in the defaults here lets NowOr dereference the clock without a check. A null pool is
  // kept as it is and reported by createGroup.
  if (!options_.clock) options_.clock = base::DefaultClock();
  if (!options_.random) options_.random = base::DefaultRandom();
}

mesh::MeshTime ControlStore::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *options_.clock); }

std::chrono::nanoseconds ControlStore::ClockSkew() const { return GroupClockSkew(options_.clockSkew); }

Result<GroupCreateResult> ControlStore::CreateGroupWithOwnerDevice(const Context& ctx,
                                                                   const GroupDescriptor& descriptor,
                                                                   std::string_view ownerDeviceID, mesh::MeshTime now) {
  QEL_CHECK(ValidateDeviceID(ownerDeviceID));
  return createGroup(ctx, descriptor, std::string(ownerDeviceID), now);
}

Result<GroupCreateResult> ControlStore::CreateGroup(const Context& ctx, const GroupDescriptor& descriptor,
                                                    mesh::MeshTime now) {
  // Without a device id, no device row is read or written, neither for a new group nor for a
  // repeat.
  return createGroup(ctx, descriptor, std::nullopt, now);
}

// The common path of both public creators. All checks and encodings that need no database run
// before Begin, so a bad descriptor costs no connection and holds no lock.
Result<GroupCreateResult> ControlStore::createGroup(const Context& ctx, const GroupDescriptor& descriptor,
                                                    const std::optional<std::string>& ownerDeviceID,
                                                    mesh::MeshTime at) {
  if (!db_) return Fail(ErrControlStoreNotInitialized);
  // The time is settled once, so validation, the rate window and the stored rows agree on it.
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  // The descriptor's own owner is passed as the expected authority, as a genesis has no earlier
  // state that could name one.
  QEL_CHECK(ValidateGroupDescriptorAuthority(descriptor, descriptor.ownerPub, now, ClockSkew()));
  if (descriptor.controlEpoch != 0 || descriptor.mlsEpoch != 0 || descriptor.stateHeadHash != kGenesisStateHeadHash) {
    return Fail(ErrGenesisState);
  }
  // Stricter than the check above, which is given the clock skew: with nowMs at 1,000 a createdAt
  // of 1,001 is already refused.
  if (descriptor.createdAt > nowMs) return Fail(ErrGenesisFuture);
  // A store without a node id refuses every creation, even for a descriptor whose primary node id
  // is empty too.
  if (options_.homeNodeID.empty() || descriptor.relaySet.primaryNodeId != options_.homeNodeID) {
    return Fail(ErrGenesisNotThisHome);
  }
  const std::string& groupID = descriptor.groupId;
  std::string descriptorHash = QEL_TRY(GroupDescriptorHash(descriptor));
  std::string descriptorJSON = QEL_TRY(base::EncodeJSON(descriptor));
  std::string replicasJSON = QEL_TRY(base::EncodeJSON(descriptor.relaySet.Replicas()));
  std::string otherWriting = QEL_TRY(OtherGroupIDWriting(groupID));

  Tx tx = QEL_TRY(db_->Begin(ctx, kReadCommitted), "begin Group V2 creation");
  // Both writings of the id are locked, in one order, so a creation under
  // the other writing of the same bytes waits for this one.
  std::vector<int64_t> keys = {base::pg::HashLockKey(kControlCreateLockDomain, {groupID}),
                               base::pg::HashLockKey(kControlCreateLockDomain, {otherWriting})};
  // Two creations that use different writings of one id list the keys in opposite order. Sorting
  // makes both take the same key first, so neither can hold one lock while waiting for the other.
  std::sort(keys.begin(), keys.end());
  for (int64_t key : keys) QEL_CHECK(tx.AdvisoryXactLock(ctx, key), "lock Group V2 creation");

  Rows other = QEL_TRY(tx.Query(ctx, kStoredDescriptorHashSQL, {otherWriting}), "read existing Group V2 descriptor");
  // Refused without comparing hashes: a group stored under the other writing is never treated as a
  // repeat of this one.
  if (!other.Empty()) return Fail(ErrGroupExists);
  Rows stored = QEL_TRY(tx.Query(ctx, kStoredDescriptorHashSQL, {groupID}), "read existing Group V2 descriptor");
  if (stored.Empty()) {
    const CallerShare caller = CallerShareOf(ctx);
    // Must run before the creation row is inserted, or this creation would count against its own
    // limit. Repeats do not come through here.
    QEL_CHECK(CheckCreationAllowanceTx(ctx, tx, descriptor.ownerPub, caller, nowMs));
    QEL_CHECK(tx.Exec(ctx, kInsertCreationSQL, {groupID, descriptor.ownerPub, caller.key, nowMs}),
              "record Group V2 creation");
    QEL_CHECK(tx.Exec(ctx, kInsertDescriptorSQL,
                      {groupID, descriptor.ownerPub, descriptor.stateHeadHash, descriptor.relaySet.relayEpoch,
                       descriptorHash, descriptorJSON, descriptor.createdAt, nowMs}),
              "insert Group V2 descriptor");
    QEL_CHECK(tx.Exec(ctx, kInsertHeadSQL,
                      {groupID, descriptor.stateHeadHash, descriptor.ownerPub, descriptor.relaySet.relayEpoch,
                       descriptor.relaySet.primaryNodeId, replicasJSON, descriptorHash, nowMs}),
              "insert Group V2 Home head");
    // The owner is written apart from the admins because the descriptor lists them separately; an
    // empty admin list leaves the owner as the sole member.
    QEL_CHECK(UpsertInitialMemberTx(ctx, tx, groupID, descriptor.ownerPub, GroupRole::kOwner, nowMs));
    for (const std::string& admin : *descriptor.adminPubs) {
      QEL_CHECK(UpsertInitialMemberTx(ctx, tx, groupID, admin, GroupRole::kAdmin, nowMs));
    }
    if (ownerDeviceID)
      QEL_CHECK(EnsureInitialOwnerDeviceTx(ctx, tx, groupID, descriptor.ownerPub, *ownerDeviceID, nowMs));
    int64_t projected = QEL_TRY(
        tx.Exec(ctx, kInsertCreationAuthoritySQL,
                {groupID, descriptor.ownerPub, descriptor.stateHeadHash, descriptor.relaySet.relayEpoch, nowMs}),
        "insert Group V2 authority projection");
    // When the WHERE of the upsert does not hold, PostgreSQL reports no error, just zero rows. A
    // projection of the same owner already at control epoch 3 gives 0 here, and returning before
    // Commit drops the rows written above.
    if (projected != 1) return Fail(ErrGroupExists);
    QEL_CHECK(tx.Commit(ctx), "commit Group V2 creation");
    GroupCreateResult out;
    out.disposition = GroupCreateDisposition::kCreated;
    out.descriptorHash = descriptorHash;
    // The head is put together from the values just inserted instead of being read back; fields
    // not set here keep their defaults.
    out.head.groupID = groupID;
    out.head.stateHeadHash = descriptor.stateHeadHash;
    out.head.ownerPub = descriptor.ownerPub;
    out.head.relaySet = descriptor.relaySet;
    out.head.descriptorHash = descriptorHash;
    return out;
  }
  // Only the payload counts: other signatures over it are the same group.
  if (stored[0].Text(0) != descriptorHash) return Fail(ErrGroupExists);
  std::optional<GroupHomeHead> head = QEL_TRY(ReadGroupHomeHead(ctx, tx, groupID, true));
  // Descriptor and head are inserted in one transaction, so a descriptor alone means the stored
  // state is inconsistent and gets an error of its own.
  if (!head) return Fail(ErrDescriptorWithoutHead);
  // A group first created without a device can gain its owner device through a repeat. This is the
  // only write on the duplicate path, so the commit belongs here; without a device id there is
  // nothing to commit.
  if (ownerDeviceID) {
    QEL_CHECK(EnsureInitialOwnerDeviceTx(ctx, tx, groupID, descriptor.ownerPub, *ownerDeviceID, nowMs));
    QEL_CHECK(tx.Commit(ctx), "commit duplicate Group V2 owner device repair");
  }
  // Returns the head as stored, which may have moved past genesis since the group was created.
  return GroupCreateResult{GroupCreateDisposition::kDuplicate, descriptorHash, std::move(*head)};
}

}  // namespace qel::groupv2
