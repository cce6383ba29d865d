#pragma once

// The Home relay's store of group state: group creation from an
// owner-signed genesis descriptor, acceptance of control records (accepted,
// duplicate, parked as pending_gap, or refused as conflicting with the
// chain: this Home sequences the group, so such a record lost a race or is
// stale, and the group goes on), reads of heads, descriptors and records,
// member and device listings, and leave requests with their short-lived
// claims.
//
// Every decision about one group runs with its Home head row locked FOR
// UPDATE, so decisions of one group happen one at a time in group sequence
// order. Creation and acceptance run one read-committed transaction each
// and are not repeated on a serialization failure.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/control/home_head.hpp"
#include "qel/groupv2/control/leave_request.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

// The check that admits a relay_set_update moving the Home to another
// relay: a prepared migration matching the group's current state. Built by
// the Home delivery subsystem, which owns the preparations.
class HomeMigrationGate {
 public:
  virtual ~HomeMigrationGate() = default;
  // Nothing when the update may proceed; runs in the control transaction.
  virtual base::Status RequirePreparedHomeMigrationTx(const base::Context& ctx, base::pg::Execer& tx,
                                                      mesh::MeshTime now, const GroupHomeHead& head,
                                                      const mesh::dht::GroupRelaySetRecord& set) = 0;
};

struct ControlStoreOptions {
  std::chrono::nanoseconds clockSkew{};       // zero or less: 5 minutes
  base::http::EndpointPolicy endpointPolicy;  // for relay_set_update attachments
  // This relay's node id: a genesis descriptor must name it as the Home.
  std::string homeNodeID;
  // Null: no migration can be prepared, so every Home move is refused
  // with ErrHomeMigrationNotPrepared.
  std::shared_ptr<HomeMigrationGate> homeMigration;
  std::shared_ptr<const base::Clock> clock;          // null: the system clock
  std::shared_ptr<const base::RandomSource> random;  // null: the system source
};

enum class GroupCreateDisposition { kCreated, kDuplicate };
std::string_view GroupCreateDispositionToWire(GroupCreateDisposition d);

struct GroupCreateResult {
  GroupCreateDisposition disposition = GroupCreateDisposition::kCreated;
  std::string descriptorHash;
  GroupHomeHead head;
  bool operator==(const GroupCreateResult&) const = default;
};

enum class ControlApplyDisposition { kAccepted, kDuplicate, kPendingGap, kForked };
std::string_view ControlApplyDispositionToWire(ControlApplyDisposition d);

// "accepted" and "duplicate" come as the value. "pending_gap" (committed:
// the record is parked) and "forked" (the record conflicts with the chain
// and nothing is stored; the head is the current one to rebase on) are
// outcomes and failures at once: the error (ErrControlSequenceGap,
// ErrControlFork) carries this result as its detail,
// As<ControlApplyResult>(err).
struct ControlApplyResult {
  ControlApplyDisposition disposition = ControlApplyDisposition::kAccepted;
  std::string recordHash;
  uint64_t groupSeq = 0;  // accepted and duplicate only
  GroupHomeHead head;     // PendingCount is 0
  bool operator==(const ControlApplyResult&) const = default;
};

// An accepted record as read back.
struct StoredControlRecord {
  GroupControlRecord record;
  std::string recordHash;
  uint64_t groupSeq = 0;
  uint64_t resultingMLSEpoch = 0;
  std::string mlsCommitHash;
  std::string mlsCommit;  // bytes
  bool operator==(const StoredControlRecord&) const = default;
};

// What prepareControlSubmission hands to applyPreparedControlTx.
struct PreparedControlSubmission {
  ControlSubmission submission;
  std::string recordHash;
  std::string recordJSON;
  std::optional<std::string> attachmentJSON;  // {"descriptor": ...} or {"relaySet": ...}
};

struct GroupMemberProjection {
  std::string groupID;
  std::string userPub;
  GroupRole role = GroupRole::kMember;
  bool active = false;
  bool ready = false;
  uint64_t joinedControlSeq = 0;
  uint64_t removedControlSeq = 0;
  bool operator==(const GroupMemberProjection&) const = default;
};

struct GroupDeviceProjection {
  std::string groupID;
  std::string userPub;
  std::string deviceID;
  bool active = false;
  bool ready = false;
  uint64_t addedControlSeq = 0;
  uint64_t removedControlSeq = 0;
  bool operator==(const GroupDeviceProjection&) const = default;
};

struct GroupMemberPage {
  std::vector<GroupMemberProjection> members;
  int64_t readyMemberCount = 0;
  uint64_t controlSeq = 0;
  std::string nextAfterPub;
  bool hasMore = false;
};

struct GroupLeaveClaim {
  GroupLeaveRequest request;
  std::vector<std::string> targetDeviceIds;
  std::string token;      // 32 lowercase hex characters
  int64_t expiresAt = 0;  // Unix ms
  bool operator==(const GroupLeaveClaim&) const = default;
};
QEL_JSON(GroupLeaveClaim, request, targetDeviceIds, token, expiresAt)

inline constexpr int64_t kLeaveClaimMs = 30'000;
inline constexpr int kMaxPendingControlGap = 128;
inline constexpr int64_t kMaxPendingControlPerRelay = 10000;
inline constexpr int64_t kMaxPendingControlPerGroup = 128;
inline constexpr int64_t kMaxPendingControlBytesPerRelay = 268435456;
inline constexpr int64_t kMaxPendingControlBytesPerGroup = 16777216;
inline constexpr int64_t kPendingControlLockKey = 71403101;
// Shares of the relay's parked records, so that one identity parking in
// many groups of its own cannot take them all: the rows and size of one
// actor and of one calling address (CallerShareOf). Beyond a share
// the record is refused as when the relay's whole is full.
inline constexpr int64_t kPendingControlActorRowsShare = kMaxPendingControlPerRelay / 16;         // 625
inline constexpr int64_t kPendingControlActorBytesShare = kMaxPendingControlBytesPerRelay / 16;   // 16 MiB
inline constexpr int64_t kPendingControlAddressRowsShare = kMaxPendingControlPerRelay / 8;        // 1,250
inline constexpr int64_t kPendingControlAddressBytesShare = kMaxPendingControlBytesPerRelay / 8;  // 32 MiB
inline constexpr std::string_view kControlCreateLockDomain = "qel:group:control-create-lock:v1";
// What one owner can create, since no group is ever removed: its groups at
// this Home, and its creations and those from one calling address within
// an hour. A creation beyond any of them is ErrRetainedResourceQuota;
// repeating a creation ("duplicate") counts nothing. An owner's creations
// take a transaction lock of their own and run one at a time.
inline constexpr int64_t kMaxGroupsPerOwner = 256;
inline constexpr int64_t kGroupCreationWindowMs = 3'600'000;
inline constexpr int64_t kMaxGroupCreationsPerOwnerPerWindow = 32;
inline constexpr int64_t kMaxGroupCreationsPerAddressPerWindow = 128;
inline constexpr std::string_view kGroupCreationOwnerLockDomain = "qel:group:creation-owner-lock:v1";

class ControlStore {
 public:
  // A null pool makes every operation fail as not initialized.
  ControlStore(std::shared_ptr<base::pg::Pool> db, ControlStoreOptions options);

  // ---- creation ----
  // The device id is checked before anything else; the owner's device is
  // written active and ready.
  base::Result<GroupCreateResult> CreateGroupWithOwnerDevice(const base::Context& ctx,
                                                             const GroupDescriptor& descriptor,
                                                             std::string_view ownerDeviceID, mesh::MeshTime now);
  base::Result<GroupCreateResult> CreateGroup(const base::Context& ctx, const GroupDescriptor& descriptor,
                                              mesh::MeshTime now);

  // ---- control records ----
  base::Result<ControlApplyResult> Apply(const base::Context& ctx, const ControlSubmission& submission,
                                         mesh::MeshTime now);
  // Validation only; touches no database.
  base::Result<PreparedControlSubmission> PrepareControlSubmission(mesh::MeshTime now,
                                                                   const ControlSubmission& submission) const;
  // Whether the submission would pass the checks that Apply makes before it
  // decides the record's position, in Apply's order and with its errors:
  // validation, the group's head (ErrGroupNotFound), an accepted duplicate
  // (which passes), a halted or closed group, and the actor's current role
  // (ErrControlActorUnauthorized). Reads without locks and writes nothing;
  // the join checks it before it reserves anyone's key packages.
  base::Status CheckSubmissionActor(const base::Context& ctx, const ControlSubmission& submission, mesh::MeshTime now);
  // Decides the prepared record inside the caller's transaction and never
  // commits; controlOutcomeNeedsCommit tells whether the caller must.
  base::Result<ControlApplyResult> ApplyPreparedControlTx(const base::Context& ctx, base::pg::Tx* tx,
                                                          mesh::MeshTime now,
                                                          const PreparedControlSubmission& prepared);

  // ---- reads ----
  base::Result<GroupHomeHead> GetHomeHead(const base::Context& ctx, std::string_view groupID);
  // The stored descriptor with its hash.
  base::Result<std::pair<GroupDescriptor, std::string>> GetDescriptor(const base::Context& ctx,
                                                                      std::string_view groupID);
  base::Result<StoredControlRecord> GetControlRecord(const base::Context& ctx, std::string_view groupID,
                                                     uint64_t controlSeq);
  base::Result<StoredControlRecord> GetControlRecordByHash(const base::Context& ctx, std::string_view groupID,
                                                           std::string_view recordHash);
  // At most `limit` records after `afterControlSeq` (0 or less: 50; above
  // 100: 100) with the head read first.
  base::Result<std::pair<std::vector<StoredControlRecord>, GroupHomeHead>> ListControlRecords(const base::Context& ctx,
                                                                                              std::string_view groupID,
                                                                                              uint64_t afterControlSeq,
                                                                                              int limit);
  base::Result<std::vector<uint64_t>> ListControlGroupSequences(const base::Context& ctx, std::string_view groupID,
                                                                uint64_t firstGroupSeq, uint64_t lastGroupSeq);
  base::Result<GroupMemberProjection> GetMemberProjection(const base::Context& ctx, std::string_view groupID,
                                                          std::string_view userPub);
  base::Result<bool> CanManageMembers(const base::Context& ctx, std::string_view groupID, std::string_view userPub);

  // ---- listings ----
  base::Result<std::vector<GroupMemberProjection>> ListMembers(const base::Context& ctx, std::string_view groupID,
                                                               bool includeInactive);
  base::Result<int64_t> CountReadyMembers(const base::Context& ctx, std::string_view groupID);
  base::Result<GroupMemberPage> ListMemberPage(const base::Context& ctx, std::string_view groupID,
                                               std::string_view afterPub, int limit);
  base::Result<GroupDeviceProjection> GetDeviceProjection(const base::Context& ctx, std::string_view groupID,
                                                          std::string_view userPub, std::string_view deviceID);
  base::Result<std::vector<GroupDeviceProjection>> ListDevices(const base::Context& ctx, std::string_view groupID,
                                                               std::string_view userPub, bool includeInactive);

  // ---- leave requests ----
  base::Status PutLeaveRequest(const base::Context& ctx, const GroupLeaveRequest& request, mesh::MeshTime now);
  base::Result<std::vector<GroupLeaveRequest>> ListLeaveRequests(const base::Context& ctx, std::string_view groupID);
  base::Result<GroupLeaveClaim> ClaimLeaveRequest(const base::Context& ctx, std::string_view groupID,
                                                  std::string_view targetPub, std::string_view actorPub,
                                                  std::string_view actorDeviceID, std::string_view stateHeadHash,
                                                  mesh::MeshTime now);

  const std::shared_ptr<base::pg::Pool>& db() const { return db_; }

 private:
  base::Result<GroupCreateResult> createGroup(const base::Context& ctx, const GroupDescriptor& descriptor,
                                              const std::optional<std::string>& ownerDeviceID, mesh::MeshTime now);
  base::Status ValidateSubmissionAgainstHead(const base::Context& ctx, base::pg::Tx& tx, const std::string& recordHash,
                                             mesh::MeshTime now, const GroupHomeHead& head,
                                             const ControlSubmission& submission);
  base::Status StorePendingControlTx(const base::Context& ctx, base::pg::Tx& tx, int64_t nowMs,
                                     const PreparedControlSubmission& prepared);
  mesh::MeshTime NowOr(mesh::MeshTime now) const;
  std::chrono::nanoseconds ClockSkew() const;

  std::shared_ptr<base::pg::Pool> db_;
  ControlStoreOptions options_;
};

// True when the outcome of applyPreparedControlTx holds writes that must be
// committed ("accepted", "pending_gap").
bool ControlOutcomeNeedsCommit(const base::Result<ControlApplyResult>& outcome);

// The record hash and the attachment JSON of a submission; attachment
// mismatches are ErrControlAttachmentMismatch.
base::Result<std::pair<std::string, std::optional<std::string>>> ValidateControlSubmissionShape(
    const ControlSubmission& submission);

// Checks a member_leave that carries a leave request against its stored,
// live claim at this head; ErrLeaveClaimStale otherwise.
base::Status ValidateLeaveClaimTx(const base::Context& ctx, base::pg::Execer& tx, int64_t nowMs,
                                  const GroupHomeHead& head, const GroupControlPayload& record);

// One accepted record at (group, control sequence), or nothing.
base::Result<std::optional<StoredControlRecord>> ReadStoredControl(const base::Context& ctx, base::pg::Execer& db,
                                                                   std::string_view groupID, uint64_t controlSeq);

}  // namespace qel::groupv2
