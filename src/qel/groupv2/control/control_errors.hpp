/*
 * Holds the failures as compile-time constants, grouped by the part of the control plane that
 * reports them. Callers branch on the constant, while the text is for people and may be extended
 * when an error is wrapped. Some failures also carry a ControlApplyResult as detail, so the code
 * alone does not tell the whole outcome. The two StoredStateError helpers at the end join a failed
 * row check to the common stored-state class.
 */
#pragma once

// Named failures of the Group V2 control plane: the control store, the
// authority projections, the relay-set resolver and the relay lease
// manager. Each keeps its identity through wrapping (Is(err, ErrX)); the
// ones shared with other Group V2 subsystems live in group_errors.hpp.

#include <string_view>

#include "qel/base/error.hpp"
#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {

// ---- control store ----
inline constexpr base::ErrorCode ErrControlStoreNotInitialized{"Group V2 control store is not initialized"};
// Returned when ApplyPreparedControlTx is handed a null transaction pointer.
inline constexpr base::ErrorCode ErrControlTxNotInitialized{"Group V2 control transaction is not initialized"};
inline constexpr base::ErrorCode ErrGroupExists{"Group V2 already exists with different content"};
// Covers a relay epoch that does not increase and a descriptor whose fixed fields, relays or
// admins differ from the current state. The wrapping text says which.
inline constexpr base::ErrorCode ErrControlActionConflict{
    "Group V2 control action conflicts with the current projection"};
// Reported for a head marked as forked, but only after the duplicate test, so resending an
// accepted record still succeeds.
inline constexpr base::ErrorCode ErrControlProgressHalted{"Group V2 automatic control progress is halted by a fork"};
// Has two meanings, told apart by the detail. With a ControlApplyResult the record was parked and
// may be accepted later; without one it was too far ahead and was not kept.
inline constexpr base::ErrorCode ErrControlSequenceGap{"Group V2 control record has a sequence gap"};
// Carries the current head in its ControlApplyResult, so the sender can rebuild the record on top
// of it. The group itself is not halted by this refusal.
inline constexpr base::ErrorCode ErrControlFork{"Group V2 control record conflicts at the same sequence or head"};
// Applies to membership actions: with the head at epoch 3, a resulting epoch of 3 or 5 is refused
// and 4 is accepted. It is also the answer once the head has reached the JSON-safe limit.
inline constexpr base::ErrorCode ErrMLSEpochAdvance{"Group V2 MLS epoch must advance by exactly one"};
// Used for an attachment that is missing, unexpected or has the wrong hash, and also for one that
// is intact but refers to a state other than the current head.
inline constexpr base::ErrorCode ErrControlAttachmentMismatch{
    "Group V2 control attachment does not match the signed record"};
inline constexpr base::ErrorCode ErrOwnerTransferUnsupported{"Group V2 owner transfer is unsupported in V1"};
// Means that the claim expired or changed, that the membership no longer fits, or that the head
// moved on since the claim. A leave refused this way is not parked.
inline constexpr base::ErrorCode ErrLeaveClaimStale{"Group V2 leave claim no longer matches the current state"};
inline constexpr base::ErrorCode ErrLeaveClaimBusy{"Group V2 leave is being completed by another member"};
inline constexpr base::ErrorCode ErrGenesisState{
    "new Group V2 descriptors must reference control epoch 0, MLS epoch 0, and the protocol genesis hash"};
inline constexpr base::ErrorCode ErrGenesisFuture{"new Group V2 descriptor createdAt cannot be in the future"};
// Our own rule: a group is created only at the Home its relay set names.
inline constexpr base::ErrorCode ErrGenesisNotThisHome{"new Group V2 relay set does not name this relay as its Home"};
inline constexpr base::ErrorCode ErrDescriptorWithoutHead{"Group V2 descriptor exists without a Home head"};
// Raised when a submitted record's sequence is at or below the head but no record is stored there.
// This points to a hole in the Home's own history, not to a conflict with the sender's record.
inline constexpr base::ErrorCode ErrControlHistoryMissing{"Group V2 control history is missing an accepted record"};
inline constexpr base::ErrorCode ErrUnsupportedProjectionAction{"unsupported Group V2 control projection action"};
// One code for two causes, so a caller cannot tell from it whether the sequence ran out or the
// head row is absent.
inline constexpr base::ErrorCode ErrGroupSeqExhausted{"Group V2 groupSeq is exhausted or the Home head is missing"};
inline constexpr base::ErrorCode ErrHomeHeadDisappeared{"Group V2 Home head disappeared during the transaction"};
inline constexpr base::ErrorCode ErrAfterControlSeq{"afterControlSeq exceeds the confirmed Group V2 control head"};
inline constexpr base::ErrorCode ErrControlSequenceRange{"Group V2 control sequence range is invalid"};
inline constexpr base::ErrorCode ErrInvalidMemberPage{"invalid Group V2 member page"};

// Stored rows that fail their integrity checks. Each also answers
// Is(err, ErrStoredGroupState), so callers can treat them as one class.
inline constexpr base::ErrorCode ErrStoredGroupState{"stored Group V2 state is invalid"};
inline constexpr base::ErrorCode ErrStoredHeadSequence{"stored Group V2 Home head contains an invalid sequence"};
// JSON-safe means at most 2^53 - 1, the largest bound below which readers that hold numbers as
// doubles keep integers exact.
inline constexpr base::ErrorCode ErrStoredHeadRange{"stored Group V2 Home head exceeds the JSON-safe integer range"};
// The hash recomputed from the stored record differs from the hash column beside it, or could not
// be computed.
inline constexpr base::ErrorCode ErrStoredControlHash{"stored Group V2 control record hash mismatch"};
// The stored groupSeq is zero or negative; an accepted record has a positive one.
inline constexpr base::ErrorCode ErrStoredControlGroupSeq{"stored Group V2 control record groupSeq is invalid"};
// The epoch column is filled but is not positive or differs from the epoch inside the record. An
// empty column on a membership record is ErrStoredControlCommitEpoch instead.
inline constexpr base::ErrorCode ErrStoredControlEpoch{"stored Group V2 control record MLS epoch mismatch"};
inline constexpr base::ErrorCode ErrStoredControlCommitEpoch{
    "stored Group V2 MLS Commit record lacks a resulting epoch"};
inline constexpr base::ErrorCode ErrStoredDescriptorHash{"stored Group V2 descriptor hash mismatch"};
inline constexpr base::ErrorCode ErrStoredControlSequence{"stored Group V2 control sequence is invalid"};
inline constexpr base::ErrorCode ErrStoredMemberSequence{
    "stored Group V2 member projection contains an invalid sequence"};
inline constexpr base::ErrorCode ErrStoredMemberRole{"stored Group V2 member projection contains an invalid role"};
inline constexpr base::ErrorCode ErrStoredDeviceSequence{
    "stored Group V2 device projection contains an invalid sequence"};

// ---- authority projections ----
inline constexpr base::ErrorCode ErrAuthorityStoreNotInitialized{"group authority store is not initialized"};
// The Home's own upsert in control_apply.cpp compares no expected epoch, so it does not report
// this.
inline constexpr base::ErrorCode ErrAuthorityCASMismatch{"group authority compare-and-swap epoch mismatch"};
// Belongs to the authority projection. The control store answers ErrGroupClosed when the Home head
// itself is closed.
inline constexpr base::ErrorCode ErrAuthorityClosed{"group authority is closed"};
inline constexpr base::ErrorCode ErrRelayEpochStale{
    "group relay epoch is older than the confirmed authority projection"};
// Concerns two different projections at one control epoch, whereas ErrRelayEpochStale is about a
// relay epoch that lies behind.
inline constexpr base::ErrorCode ErrAuthorityConflict{"group authority projection conflicts at the same control epoch"};
// Our own rule: the owner of a group never changes. Also answers
// Is(err, ErrAuthorityConflict).
inline constexpr base::ErrorCode ErrAuthorityOwnerChange{"group authority owner cannot change"};
inline constexpr base::ErrorCode ErrAuthorityNotFound{"group authority projection was not found"};
inline constexpr base::ErrorCode ErrRelaySetHeadMismatch{
    "group relay set does not reference the current confirmed state head"};
// "invalid group authority groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrAuthorityGroupID{"invalid group authority groupId"};
// Worded as an upper bound alone, while ErrAuthorityRelayEpoch also demands a positive value.
// Control epoch 0 is where a new group starts.
inline constexpr base::ErrorCode ErrAuthorityControlEpoch{
    "group authority control epoch exceeds the JSON-safe integer range"};
inline constexpr base::ErrorCode ErrAuthorityRelayEpoch{
    "group authority relay epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrAuthorityOwnerPub{"group authority owner public key is not canonical"};
inline constexpr base::ErrorCode ErrAuthorityStateHead{
    "group authority state head must be canonical lowercase SHA-256 hexadecimal"};
inline constexpr base::ErrorCode ErrAuthorityExpectedEpoch{
    "expected control epoch exceeds the JSON-safe integer range"};
// Declared apart from the stored-row codes above, so their promise to answer ErrStoredGroupState
// is not made here for this one.
inline constexpr base::ErrorCode ErrStoredAuthority{"stored group authority projection is invalid"};

// ---- relay-set resolver ----
inline constexpr base::ErrorCode ErrGroupRelaySetNotFound{"group relay set was not found"};
inline constexpr base::ErrorCode ErrGroupRelaySetConflict{"group relay set has an unresolved same-epoch conflict"};
inline constexpr base::ErrorCode ErrGroupRelaySetChanged{"group relay set changed while resolving"};
inline constexpr base::ErrorCode ErrResolverNotInitialized{"group relay set resolver is not initialized"};
inline constexpr base::ErrorCode ErrRelayRecordMismatch{"DHT lookup returned a non-matching group relay record"};
inline constexpr base::ErrorCode ErrRelayPayloadGroup{"group relay payload does not match the requested group"};
inline constexpr base::ErrorCode ErrRelaySetMissingCurrent{"group relay DHT set is missing its current record"};
inline constexpr base::ErrorCode ErrRelayHintGroup{"group relay hint groupId does not match the requested group"};
inline constexpr base::ErrorCode ErrRelayHintDisposition{"unexpected group relay hint cache disposition"};

// ---- relay lease manager ----
inline constexpr base::ErrorCode ErrLeaseManagerUnavailable{"Group relay lease manager is unavailable"};
// The lease counterpart of ErrGenesisNotThisHome, which makes the same demand when a group is
// created.
inline constexpr base::ErrorCode ErrLeaseNotThisHome{"Group relay lease must target this Home"};
inline constexpr base::ErrorCode ErrGroupRelayRouteConflict{
    "Group V2 relay route conflicts with current durable DHT state"};
inline constexpr base::ErrorCode ErrLeaseCannotExtend{
    "Group relay lease authorization cannot extend the current route"};
inline constexpr base::ErrorCode ErrLeaseNotDurable{"renewed Group relay lease is not durably readable"};
inline constexpr base::ErrorCode ErrGroupRouteReplicationUnavailable{"Group V2 DHT route replication is unavailable"};

// A stored-state failure: its own identity and ErrStoredGroupState.
base::Error StoredStateError(const base::ErrorCode& code);
// A stored row that failed a check: "step: cause", answering Is for
// ErrStoredGroupState and for every identity of the cause.
base::Error StoredStateError(std::string_view step, const base::Error& cause);

}  // namespace qel::groupv2
