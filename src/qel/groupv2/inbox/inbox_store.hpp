#pragma once

// The Inbox relay's store of Group V2 delivery batches. Home relays deliver
// Home-signed batches for this relay's users; the store keeps each exactly
// once under content identities (one shared body per message, one recipient
// ref per recipient, one delivery ref per device, one batch row with the
// Inbox's signed durable receipt), lets every device page through and
// acknowledge its pending messages, turns finished recipients into signed
// cumulative settlements for the Home in a leased outbox, and expires and
// purges what is left 35 days after the message expired.
//
// A group id names a group only together with its Home: two Homes that use
// one id keep their own sequence numbers and message identities here (a
// second Home's copy of a message is a body of its own), and a device sees
// only the bodies of the Home that is, at this relay, its member's Home of
// the group (member_home_store.hpp). What another Home sends for the same id
// is kept apart, expires unseen and is settled as expired to that Home.
//
// What other relays make this Inbox keep is bounded by what they cannot
// mint: the address that hands a batch over (an IPv4 address, an IPv6 /64)
// whatever node ids it signs under. A bound counts what is still kept:
// device deliveries still pending (entries), given back as each is
// acknowledged, revoked or expired, and the bytes of the bodies they hold,
// given back when the body is released. There are bounds in all, per
// address, per address and group, per address and member, and per member;
// a batch that would take an address, its group or the whole past its
// bound, or whose every new recipient is past one of its member bounds, is
// refused and nothing of it is stored (a recipient past its own bound
// never holds back the others of its batch). This relay's own Home is not
// counted. Admissions from one address take turns on a lock of the
// address; the counts are kept by triggers in an insert-only log that is
// folded into totals (schema_groupv2_inbox_shares.cpp).
//
// A delivery id belongs to the member's own Home here: where another Home
// carried the member's recipient token first (a second Inbox of the member
// holds it), that Home's row moves to a key of its own, so the member's
// Home is never refused for it.
//
// Lock order: acceptance takes transaction advisory locks on the calling
// address (another relay's Home), then on the batch, the body and the
// (group, Home, groupSeq) identity, in that order; acknowledgements
// of one group serialise on a session lock and take per-delivery locks in
// sorted order; expiry and purge take no advisory lock and skip rows others
// hold.
//
// Stored rows are re-verified where they are served. A sync row or a
// settlement row that fails re-verification is quarantined (counted, logged
// once) instead of failing every later sync of its device or every
// settlement claim; see QuarantinedRows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/delivery_settlement.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/inbox/inbox_identities.hpp"
#include "qel/groupv2/lease_holder.hpp"
#include "qel/groupv2/membership/device_credential_revocation.hpp"
#include "qel/groupv2/membership/device_credential_revocation_store.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

// 35 days: tombstones answer repeated acknowledgements this long after the
// message's expiry, and everything the Inbox holds for it is purged then.
inline constexpr int64_t kGroupInboxTerminalHorizonMs = 3024000000;
inline constexpr int64_t kGroupInboxSettlementDelayMs = 100;
inline constexpr int kGroupInboxSyncDefaultLimit = 50;
inline constexpr size_t kGroupInboxMaxAckItems = 200;
inline constexpr int kGroupSettlementClaimDefaultLimit = 50;
inline constexpr int kGroupSettlementClaimMaxLimit = 100;
inline constexpr std::chrono::minutes kGroupSettlementMaxLease{15};
inline constexpr int kGroupInboxRetentionDefaultLimit = 500;

inline constexpr base::ErrorCode ErrGroupInboxStoreNotInitialized{"Group Inbox store is not initialized"};
// "invalid Group Inbox signing identity: <ValidateNodeID's error>"
inline constexpr base::ErrorCode ErrGroupInboxSigningIdentity{"invalid Group Inbox signing identity"};
inline constexpr base::ErrorCode ErrGroupInboxBatchIdentityConflict{
    "Group Inbox batch identity conflicts with different content"};
inline constexpr base::ErrorCode ErrGroupInboxMessageIdentityConflict{
    "Group Inbox message identity conflicts with different content"};
inline constexpr base::ErrorCode ErrGroupInboxRecipientIdentityConflict{
    "Group Inbox recipient identity conflicts with different content"};
inline constexpr base::ErrorCode ErrGroupInboxLifecycleInconsistent{"Group Inbox lifecycle state is inconsistent"};
inline constexpr base::ErrorCode ErrGroupInboxAckBindingConflict{
    "Group Inbox ACK conflicts with its durable delivery binding"};
inline constexpr base::ErrorCode ErrGroupInboxFeedbackWindowEnded{"Group Inbox terminal feedback window has ended"};
inline constexpr base::ErrorCode ErrGroupInboxSettlementLeaseLost{
    "Group Inbox settlement outbox lease is no longer current"};

inline constexpr base::ErrorCode ErrStoredInboxBatchMetadata{"stored Group Inbox batch metadata is inconsistent"};
inline constexpr base::ErrorCode ErrStoredInboxMessageBodyID{
    "stored Group Inbox message identity has an invalid bodyId"};
inline constexpr base::ErrorCode ErrStoredInboxRecipientIndexes{
    "stored Group Inbox recipient indexes are inconsistent"};
inline constexpr base::ErrorCode ErrStoredInboxDeviceSnapshotIncomplete{
    "stored Group Inbox recipient device snapshot is incomplete"};
inline constexpr base::ErrorCode ErrStoredInboxDeviceSnapshotMismatch{
    "stored Group Inbox delivery ref does not match its signed device snapshot"};
inline constexpr base::ErrorCode ErrStoredInboxControlSeq{
    "stored Group Inbox delivery ref control sequence is invalid"};
inline constexpr base::ErrorCode ErrStoredInboxRouteEpoch{"stored Group Inbox route epoch is invalid"};
inline constexpr base::ErrorCode ErrStoredInboxRouteConflict{"stored Group Inbox route epoch has conflicting hashes"};
inline constexpr base::ErrorCode ErrStoredInboxReceiptHash{"stored Group Inbox receipt hash mismatch"};
inline constexpr base::ErrorCode ErrStoredInboxReceiptLifetime{"stored Group Inbox receipt lifetime mismatch"};
inline constexpr base::ErrorCode ErrGroupInboxConflictHashesMatch{"Group Inbox conflict hashes unexpectedly match"};
// The batch would take a bound past what it keeps (see above); retryable
// once what is kept is acknowledged or ends.
inline constexpr base::ErrorCode ErrGroupInboxShareFull{"Group Inbox holds all it keeps for this caller"};

inline constexpr base::ErrorCode ErrGroupInboxOwnerPub{"invalid Group Inbox ownerPub"};
inline constexpr base::ErrorCode ErrGroupInboxSyncAfterSeq{"Group Inbox sync afterSeq must be JSON-safe"};
inline constexpr base::ErrorCode ErrGroupInboxSyncLimit{"Group Inbox sync limit must be 1-50"};
inline constexpr base::ErrorCode ErrGroupInboxSyncTime{"Group Inbox sync time is outside the JSON-safe range"};

inline constexpr base::ErrorCode ErrGroupInboxAckItemCount{"Group Inbox ACK must contain 1-200 items"};
inline constexpr base::ErrorCode ErrGroupInboxAckTime{"Group Inbox ACK time is outside the JSON-safe range"};
inline constexpr base::ErrorCode ErrGroupInboxAckGroupSeq{
    "Group Inbox ACK groupSeq must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrGroupInboxAckCiphertextHash{
    "Group Inbox ACK ciphertextHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrGroupInboxAckDuplicate{"Group Inbox ACK contains a duplicate deliveryId"};

inline constexpr base::ErrorCode ErrGroupSettlementLease{"Group settlement outbox lease must be within 15 minutes"};
inline constexpr base::ErrorCode ErrGroupSettlementClaimLimit{"Group settlement outbox claim limit must be 1-100"};
inline constexpr base::ErrorCode ErrGroupSettlementLeaseTime{
    "Group settlement outbox lease time is outside the JSON-safe range"};
inline constexpr base::ErrorCode ErrGroupSettlementLeaseIdentity{"invalid Group settlement lease identity"};
inline constexpr base::ErrorCode ErrGroupSettlementRetryTimeRequired{"Group settlement retry time required"};
inline constexpr base::ErrorCode ErrGroupSettlementRetryBeforeDecision{
    "Group settlement retry must not precede the retry decision"};
inline constexpr base::ErrorCode ErrGroupSettlementRetryCode{"invalid Group settlement retry error code"};
inline constexpr base::ErrorCode ErrGroupSettlementCompletionTimeRequired{
    "Group settlement lease completion time required"};
inline constexpr base::ErrorCode ErrGroupSettlementCompletionTime{
    "Group settlement lease completion time is outside the JSON-safe range"};

inline constexpr base::ErrorCode ErrGroupInboxExpiryLimit{"Group Inbox expiry limit must be 1-500"};
inline constexpr base::ErrorCode ErrGroupInboxExpiryTime{"Group Inbox expiry time is outside the JSON-safe range"};
inline constexpr base::ErrorCode ErrGroupInboxPurgeLimit{"Group Inbox purge limit must be 1-500"};
inline constexpr base::ErrorCode ErrGroupInboxPurgeTime{"Group Inbox purge time is outside the JSON-safe range"};
inline constexpr base::ErrorCode ErrGroupInboxRecipientNoDevice{"Group Inbox recipient has no device delivery"};
inline constexpr base::ErrorCode ErrGroupInboxRevokedQueryScope{
    "Group Inbox revoked delivery query requires a body or device scope"};

// ---- acceptance ----

enum class GroupInboxAcceptDisposition { kAccepted, kDuplicate, kConflict };
std::string_view GroupInboxAcceptDispositionToWire(GroupInboxAcceptDisposition d);

struct GroupInboxAcceptResult {
  GroupInboxAcceptDisposition disposition = GroupInboxAcceptDisposition::kAccepted;
  std::string batchID;
  std::string bodyID;
  int64_t deliveryRefCount = 0;      // 0 for a conflict
  GroupInboxDurableReceipt receipt;  // empty for a conflict
  // Of a newly accepted batch: the recipients whose Home for the group is,
  // at this relay, the batch's Home (only they see it).
  std::vector<std::string> homeRecipients;
};

// ---- sync ----

struct GroupInboxApplicationDelivery {
  std::string deliveryId;
  uint64_t groupSeq = 0;
  GroupApplicationEnvelope envelope;
};
QEL_JSON(GroupInboxApplicationDelivery, deliveryId, groupSeq, envelope)

struct GroupSequenceGap {
  uint64_t startSeq = 0;
  uint64_t endSeq = 0;  // inclusive
  bool operator==(const GroupSequenceGap&) const = default;
};
QEL_JSON(GroupSequenceGap, startSeq, endSeq)

struct GroupInboxSyncResult {
  int64_t version = 1;
  std::string groupId;
  std::string deviceId;
  uint64_t afterSeq = 0;
  std::vector<GroupInboxApplicationDelivery> items;
  std::vector<GroupInboxApplicationDelivery> pendingBeforeCursor;
  std::vector<GroupSequenceGap> gaps;  // at most one
  uint64_t nextAfterSeq = 0;
  bool hasMore = false;
  bool homeBackfillPending = false;
  int64_t generatedAt = 0;
};
QEL_JSON(GroupInboxSyncResult, version, groupId, deviceId, afterSeq, items, (pendingBeforeCursor, OmitEmpty), gaps,
         nextAfterSeq, hasMore, homeBackfillPending, generatedAt)

// ---- acknowledgements ----

struct GroupDeliveryAckItem {
  std::string deliveryId;
  uint64_t groupSeq = 0;
  std::string messageId;
  std::string ciphertextHash;
};
QEL_JSON(GroupDeliveryAckItem, deliveryId, groupSeq, messageId, ciphertextHash)

enum class GroupDeliveryAckItemStatus { kProcessed, kAlreadyProcessed, kAlreadyRevoked, kAlreadyExpired };
std::string_view GroupDeliveryAckItemStatusToWire(GroupDeliveryAckItemStatus s);

struct GroupDeliveryAckItemResult {
  std::string deliveryId;
  std::string status;  // a GroupDeliveryAckItemStatus
  bool operator==(const GroupDeliveryAckItemResult&) const = default;
};
QEL_JSON(GroupDeliveryAckItemResult, deliveryId, status)

struct GroupDeliveryAckResult {
  int64_t version = 1;
  std::string groupId;
  std::string deviceId;
  std::vector<GroupDeliveryAckItemResult> results;  // request order
  int64_t acknowledgedAt = 0;
};
QEL_JSON(GroupDeliveryAckResult, version, groupId, deviceId, results, acknowledgedAt)

// One delivery as read from a live ref (with its body) or a tombstone.
struct InboxDeliveryBinding {
  std::string deliveryID;
  std::string bodyID;
  std::string recipientToken;
  std::string ownerPub;
  std::string deviceID;
  std::string groupID;
  uint64_t groupSeq = 0;
  std::string messageID;
  std::string ciphertextHash;
  std::string state;          // 'pending' for a live ref; the terminal state of a tombstone
  int64_t terminalAt = 0;     // 0 for a live ref
  int64_t bodyExpiresAt = 0;  // the tombstone's own expiry for a tombstone
  bool bodyCleared = false;
  bool tombstone = false;
};

// Counts of one body finalisation, summed by its callers.
struct InboxFinalizeCounts {
  int64_t terminalRecipients = 0;
  int64_t bodiesReleased = 0;
  int64_t settlementsEnqueued = 0;
  InboxFinalizeCounts& operator+=(const InboxFinalizeCounts& o) {
    terminalRecipients += o.terminalRecipients;
    bodiesReleased += o.bodiesReleased;
    settlementsEnqueued += o.settlementsEnqueued;
    return *this;
  }
};

// ---- settlement outbox ----

struct GroupSettlementOutboxItem {
  std::string batchID;
  std::string homeNodeID;
  std::string homeServerPub;
  GroupDeliverySettlement settlement;
  std::string settlementHash;
  int64_t attemptCount = 0;  // this lease included
  std::string leaseToken;
  int64_t leaseUntil = 0;  // Unix ms
};

// ---- expiry, purge, events ----

struct GroupInboxExpiryResult {
  int64_t expiredDeliveryRefs = 0;
  int64_t terminalRecipients = 0;
  int64_t bodiesReleased = 0;
  int64_t settlementsEnqueued = 0;
  bool operator==(const GroupInboxExpiryResult&) const = default;
};

struct GroupInboxPurgeResult {
  int64_t bodies = 0;
  int64_t recipientRefs = 0;
  int64_t deliveryRefs = 0;
  int64_t ackTombstones = 0;
  int64_t batches = 0;
  int64_t batchRecipientRefs = 0;
  int64_t settlementRows = 0;
  // Conflict evidence last seen a whole horizon ago; nothing else removes it.
  int64_t conflicts = 0;
  // Member Homes idle for a horizon with nothing held for their member.
  int64_t memberHomes = 0;
  bool operator==(const GroupInboxPurgeResult&) const = default;
};

struct GroupInboxAvailableEvent {
  std::string ownerPub;
  std::string groupID;
  uint64_t groupSeq = 0;
  std::string messageID;
  std::string deliveryID;
  std::string senderPub;
  std::optional<EncryptedNotificationPreviewV1> encryptedPreview;
};

// One event per recipient of an accepted batch, for the device with the
// smallest id.
base::Result<std::vector<GroupInboxAvailableEvent>> GroupInboxAvailableEvents(const GroupDeliveryBatch& batch);

// ---- device revocation ----

struct GroupInboxDeviceRevocationResult {
  DeviceCredentialRevocationWriteResult revocation;
  int64_t revokedDeliveryRefs = 0;
  int64_t terminalRecipients = 0;
  int64_t bodiesReleased = 0;
  int64_t settlementsEnqueued = 0;
};

// What other relays' Homes may make this Inbox keep (see above). Entries
// are device deliveries still pending, bytes those of the bodies held.
struct GroupInboxBounds {
  int64_t activeEntries = 8000000;
  int64_t activeBytes = 8589934592;
  int64_t sourceEntries = 2000000;  // per calling address
  int64_t sourceBytes = 2147483648;
  int64_t groupEntries = 1000000;  // per calling address and group
  int64_t groupBytes = 1073741824;
  int64_t sourceMemberEntries = 250000;  // per calling address and member
  int64_t memberEntries = 1000000;       // per member, whoever calls
};

struct GroupInboxStoreOptions {
  std::shared_ptr<const base::Clock> clock;          // null: the system clock
  std::shared_ptr<const base::RandomSource> random;  // null: the system source
  // Runs after the commit of a device acknowledgement, and of a device
  // revocation that scheduled settlements; must not block.
  std::function<void()> onSettlementsDue;
  // Names this relay process on the settlement rows it leases; none: no name.
  std::shared_ptr<LeaseHolder> leaseHolder;
  GroupInboxBounds bounds;
};

class GroupInboxStore {
 public:
  // Fails without a pool ("db not initialized") and for an identity whose
  // node id is not its key's; a skew of zero or less is 5 minutes.
  static base::Result<GroupInboxStore> Create(std::shared_ptr<base::pg::Pool> db, unsea::SigningIdentity inbox,
                                              std::chrono::nanoseconds clockSkew, GroupInboxStoreOptions options = {});

  // Stores a validated, route-authorised batch exactly once. A conflict
  // commits its quarantine row and fails with the scope's named error,
  // which carries the conflict result as its GroupInboxAcceptResult
  // detail; any other failure stores nothing. A non-empty expected Home
  // key is the only Home whose signature counts.
  base::Result<GroupInboxAcceptResult> AcceptBatch(const base::Context& ctx, const GroupDeliveryBatch& batch,
                                                   mesh::MeshTime now, std::string_view expectedHomeServerPub = "");

  base::Result<GroupInboxSyncResult> SyncDevice(const base::Context& ctx, std::string_view ownerPub,
                                                std::string_view deviceID, std::string_view groupID, uint64_t afterSeq,
                                                int limit, mesh::MeshTime now);
  base::Result<GroupInboxSyncResult> Sync(const base::Context& ctx, std::string_view ownerPub,
                                          std::string_view deviceID, std::string_view groupID, uint64_t afterSeq,
                                          int limit, mesh::MeshTime now);

  // All or nothing; retried on serialization failures and deadlocks.
  base::Result<GroupDeliveryAckResult> AcknowledgeDevice(const base::Context& ctx, std::string_view ownerPub,
                                                         std::string_view deviceID, std::string_view groupID,
                                                         const std::vector<GroupDeliveryAckItem>& items,
                                                         mesh::MeshTime now);
  base::Result<GroupDeliveryAckResult> Acknowledge(const base::Context& ctx, std::string_view ownerPub,
                                                   std::string_view deviceID, std::string_view groupID,
                                                   const std::vector<GroupDeliveryAckItem>& items, mesh::MeshTime now);

  base::Result<std::vector<GroupSettlementOutboxItem>> ClaimSettlementOutbox(const base::Context& ctx,
                                                                             mesh::MeshTime now,
                                                                             std::chrono::nanoseconds lease, int limit);
  base::Status MarkClaimedSettlementDelivered(const base::Context& ctx, std::string_view batchID,
                                              uint64_t settlementSeq, std::string_view leaseToken, mesh::MeshTime now);
  base::Status RetryClaimedSettlement(const base::Context& ctx, std::string_view batchID, uint64_t settlementSeq,
                                      std::string_view leaseToken, std::string_view errorCode,
                                      mesh::MeshTime nextAttempt, mesh::MeshTime now);
  // Settlements waiting to be retried at the Home are due now: the Home
  // answers again. The number of rows made due.
  base::Result<int64_t> RetryReachableHome(const base::Context& ctx, std::string_view homeNodeID, mesh::MeshTime now);
  // Leased rows go back to "pending", due as they were: this store's lease
  // holder's own (a clean stop), or those of holders that are gone (a
  // start). The number of rows given back.
  base::Result<int64_t> HandBackSettlementLeases(const base::Context& ctx, mesh::MeshTime now);
  base::Result<int64_t> TakeBackSettlementLeases(const base::Context& ctx, mesh::MeshTime now);

  // The retention pass: expiry under the transaction retry, then the purge
  // (read committed, not retried). Both skip rows others hold. Expiry also
  // folds the usage log.
  base::Result<GroupInboxExpiryResult> ExpirePending(const base::Context& ctx, mesh::MeshTime now, int limit);
  base::Result<GroupInboxPurgeResult> PurgeExpiredLifecycle(const base::Context& ctx, mesh::MeshTime now, int limit);

  // The revocation write of the membership store and, when it names the
  // device's current credential, the device's pending deliveries turned
  // "revoked" in the same serializable transaction (one attempt).
  base::Result<GroupInboxDeviceRevocationResult> ApplyDeviceCredentialRevocation(
      const base::Context& ctx, const DeviceCredentialRevocationRecord& record, mesh::MeshTime now);

  // Folds the usage log into the totals, unless another fold runs; the
  // log rows folded.
  base::Result<int64_t> FoldUsage(const base::Context& ctx);
  // Whether the calling address (see AcceptBatch) and the whole have room
  // for one more entry and byte: a batch of another relay's Home finds
  // them full before it is opened and checked.
  base::Result<bool> HasRoom(const base::Context& ctx);

  const unsea::SigningIdentity& Inbox() const { return inbox_; }
  std::chrono::nanoseconds ClockSkew() const { return clockSkew_; }
  // Stored rows set aside since the store was built because they failed
  // re-verification (sync rows and settlement rows).
  int64_t QuarantinedRows() const;

 private:
  GroupInboxStore() = default;

  struct QuarantineState {
    std::mutex mu;
    std::set<std::string> seen;  // "<kind>:<id>", each logged once
    std::atomic<int64_t> count{0};
  };
  void Quarantine(std::string_view kind, std::string_view id, const base::Error& why);

  mesh::MeshTime NowOr(mesh::MeshTime now) const;

  base::Result<GroupInboxAcceptResult> acceptBatch(const base::Context& ctx, const GroupDeliveryBatch& batch,
                                                   mesh::MeshTime now, std::string_view expectedHomeServerPub);
  base::Result<GroupDeliveryAckResult> AcknowledgeOnce(const base::Context& ctx, std::string_view ownerPub,
                                                       std::string_view deviceID, std::string_view groupID,
                                                       std::vector<GroupDeliveryAckItem> items, int64_t nowMs);
  base::Result<GroupInboxExpiryResult> ExpirePendingOnce(const base::Context& ctx, int64_t nowMs, int limit);
  base::Result<int64_t> FlushInboxSettlementsTx(const base::Context& ctx, base::pg::Tx& tx, int64_t nowMs, int limit);
  base::Status FinishSettlementLease(const base::Context& ctx, std::string_view batchID, uint64_t settlementSeq,
                                     std::string_view leaseToken, const std::optional<std::string>& retryCode,
                                     mesh::MeshTime nextAttempt, mesh::MeshTime now);

  std::shared_ptr<base::pg::Pool> db_;
  unsea::SigningIdentity inbox_;
  std::chrono::nanoseconds clockSkew_{};
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  std::function<void()> onSettlementsDue_;
  std::shared_ptr<LeaseHolder> leaseHolder_;
  GroupInboxBounds bounds_;
  std::shared_ptr<QuarantineState> quarantine_;
};

// What one retention pass did at the Inbox.
struct GroupInboxRetentionTotals {
  GroupInboxExpiryResult expired;
  GroupInboxPurgeResult purged;
};

// The Inbox step of the retention pass: expiry in rounds of 500 while a
// round is full (at most 100), then the purge likewise; the first failure
// ends the pass and is returned. `now` zero is the clock's time.
base::Result<GroupInboxRetentionTotals> RunGroupInboxRetention(const base::Context& ctx, GroupInboxStore& store,
                                                               mesh::MeshTime now);

// ---- steps shared inside one transaction ----

// Scheduling: every batch of the body that carries one of the tokens (all
// batches for none) becomes due at nowMs + 100 unless already due. Returns
// the batches matched.
base::Result<int64_t> EnqueueInboxSettlementsTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view bodyID,
                                                int64_t nowMs, const std::vector<std::string>& tokens);
// The same statement queued with the transaction's next round trip.
base::pg::Queued QueueInboxSettlements(base::pg::Tx& tx, std::string_view bodyID, int64_t nowMs,
                                       const std::vector<std::string>& tokens);

// Thirteen columns: delivery id, body id, token, owner, device, group id,
// group seq, message id, ciphertext hash, state, terminal time, body expiry,
// body-cleared flag.
base::Result<InboxDeliveryBinding> ScanInboxDeliveryBinding(const base::pg::Row& row, bool tombstone);

// Replaces one live ref by its tombstone.
base::Status TerminalizeInboxDeliveryRefTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view state,
                                           int64_t nowMs, const InboxDeliveryBinding& binding);

// Settles the pending recipients of one body whose deliveries are all
// terminal, schedules their settlements and releases the ciphertext once no
// recipient is pending. No tokens: every recipient of the body.
base::Result<InboxFinalizeCounts> FinalizeInboxBodyLifecycleTx(const base::Context& ctx, base::pg::Execer& tx,
                                                               std::string_view bodyID, int64_t nowMs,
                                                               const std::vector<std::string>& tokens);

// Pending refs of devices whose current credential is revoked, within the
// body (and tokens) or the device scope, locked with their bodies.
base::Result<std::vector<InboxDeliveryBinding>> ReadPendingInboxDeviceBindingsTx(
    const base::Context& ctx, base::pg::Execer& tx, std::string_view ownerPub, std::string_view deviceID,
    std::string_view bodyID, int64_t nowMs, const std::vector<std::string>& tokens);
// The body scope of that read queued with the transaction's next round
// trip, and the refs from its rows.
base::pg::Queued QueuePendingInboxBodyBindings(base::pg::Tx& tx, std::string_view bodyID, int64_t nowMs,
                                               const std::vector<std::string>& tokens);
base::Result<std::vector<InboxDeliveryBinding>> InboxDeviceBindingsFromRows(base::Result<base::pg::Rows> rows);
base::Result<InboxFinalizeCounts> TerminalizeRevokedInboxBindingsTx(const base::Context& ctx, base::pg::Execer& tx,
                                                                    const std::vector<InboxDeliveryBinding>& bindings,
                                                                    int64_t nowMs);
base::Status ReconcileCurrentDeviceRevocationsForBodyTx(const base::Context& ctx, base::pg::Execer& tx,
                                                        std::string_view bodyID, int64_t nowMs,
                                                        const std::vector<std::string>& tokens);

// The stored previews of the body (its stored key) in place of the incoming
// ones give the stored body hash, and no owner's preview differs between
// the two.
base::Result<bool> GroupInboxReroutedPreviewsCompatibleTx(const base::Context& ctx, base::pg::Execer& tx,
                                                          const PreparedGroupInboxBatch& prepared,
                                                          std::string_view storedBodyID,
                                                          std::string_view storedBodyHash);

// One ACK item trimmed and checked in place.
base::Status NormalizeGroupInboxAckItem(GroupDeliveryAckItem* item);
// The tombstone of the delivery, else its live ref with the body, both
// locked; neither is the binding conflict.
base::Result<InboxDeliveryBinding> ReadInboxDeliveryBindingTx(const base::Context& ctx, base::pg::Execer& tx,
                                                              std::string_view deliveryID);
// A stored settlement decoded and re-verified as of its own settledAt.
base::Result<GroupDeliverySettlement> DecodeStoredInboxSettlement(std::string_view json, std::string_view storedHash,
                                                                  std::string_view batchID,
                                                                  std::string_view inboxNodeID,
                                                                  std::chrono::nanoseconds clockSkew);
// One deleting statement of the purge with the body id as its argument.
base::Result<int64_t> ExecInboxPurgeStep(const base::Context& ctx, base::pg::Execer& tx, std::string_view statement,
                                         std::string_view bodyID);

// min(expiry + 35 days, 2^53 - 1).
int64_t GroupInboxHorizon(int64_t expiresAt);
// An advisory lock text: the prefix, the unit separator and the id.
std::string GroupInboxLockKey(std::string_view prefix, std::string_view id);
// A JSON array of texts, for statements that expand lists into rows.
std::string GroupInboxJSONTextArray(const std::vector<std::string>& values);

}  // namespace qel::groupv2
