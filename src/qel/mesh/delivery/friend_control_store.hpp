#pragma once

// The friend-control mailbox: the signed, end-to-end encrypted friend
// requests, receipts, rejections and cancellations that other users send a
// user across the mesh, kept on the user's mailbox relay until the owner
// acknowledges them or they expire (tables mesh_friend_controls,
// mesh_friend_control_ack_tombstones, mesh_friend_control_conflicts).
//
// A friend control is stored once per stable identity (owner, kind, sender,
// message id). The same content again is a duplicate; other content under a
// held identity is refused and recorded for diagnosis. An acknowledged one
// leaves a tombstone, so a late re-delivery is still a duplicate or a
// conflict and never returns to the mailbox.
//
// The relay never opens the payload: it checks bindings, identity, times
// and quota, and keeps the envelope content, sender signature included,
// unchanged.
//
// Locks: every write of one identity holds the friend-control identity lock
// (hashtextextended of the hex SHA-256 of the identity, seed "QelFrien").
// A delivery takes, in order, the envelope lock of the destination store,
// this identity lock, then the mailbox quota's locks; an acknowledgement
// takes only identity locks, in ascending key order. Reads take no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/messaging/event_routes.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/mailbox_quota.hpp"
#include "qel/messaging/push_outbox.hpp"

namespace qel::mesh::delivery {

inline constexpr base::ErrorCode ErrMeshFriendControlIdentity{"mesh friend control identity conflict"};
inline constexpr base::ErrorCode ErrMeshFriendControlACKConflict{"mesh friend control ACK identity conflict"};
inline constexpr base::ErrorCode ErrInvalidMeshFriendControlACK{"invalid mesh friend control ACK"};
inline constexpr base::ErrorCode ErrMeshFriendControlStoreNotInitialized{
    "mesh friend control store is not initialized"};

// hashtextextended seed of the identity lock: "QelFrien" read big-endian.
inline constexpr int64_t kMeshFriendControlLockSeed = 5865213139542959470;
inline constexpr std::string_view kMeshFriendControlResultDomain = "qel:mesh:destination:friend-control:v1";
inline constexpr std::string_view kMeshFriendControlsTable = "mesh_friend_controls";
inline constexpr std::string_view kMeshFriendControlTombstonesTable = "mesh_friend_control_ack_tombstones";
inline constexpr int kMaxMeshFriendControlACKTargets = 200;

// "friend_request", "friend_receipt", "friend_reject", "friend_cancel".
bool IsMeshFriendControlKind(std::string_view kind);

struct MeshFriendControlKey {
  std::string ownerPub;  // the envelope's toPub
  std::string kind;
  std::string fromPub;
  std::string messageID;
  bool operator==(const MeshFriendControlKey&) const = default;
};

struct MeshFriendControlStoredIdentity {
  std::string envelopeID;
  std::string contentHash;
  bool operator==(const MeshFriendControlStoredIdentity&) const = default;
};

// What the owner reads.
struct meshFriendControlItem {
  std::string ID;  // the envelope id
  std::string Kind;
  MeshEnvelopeContent Envelope;
  int64_t CreatedAt = 0;
};
QEL_JSON(meshFriendControlItem, (ID, Name("id")), (Kind, Name("kind")), (Envelope, Name("envelope")),
         (CreatedAt, Name("createdAt")))

// A refused delivery: what is held (live row or tombstone) and what came
// in. Attached to the ErrMeshFriendControlIdentity error as a detail.
struct MeshFriendControlConflictDiagnostic {
  MeshFriendControlKey key;
  std::string existingEnvelope;
  std::string existingHash;
  std::string incomingEnvelope;
  std::string incomingHash;
  int64_t detectedAt = 0;

  // One conflict row, counted per incoming content.
  base::Status Persist(const base::Context& ctx, base::pg::Pool* db) const;
};

// ---- acknowledgements ----

struct meshFriendControlACKTarget {
  std::string kind;
  std::string fromPub;
  std::string messageId;
  std::string envelopeId;
};
QEL_JSON(meshFriendControlACKTarget, kind, fromPub, messageId, envelopeId)

enum class MeshFriendControlACKState { kAcked, kAlreadyAcked, kMissing };
// "acked", "already_acked", "missing".
std::string_view MeshFriendControlACKStateToWire(MeshFriendControlACKState s);

struct meshFriendControlACKItemResult {
  meshFriendControlACKTarget target;
  std::string state;
};
QEL_JSON(meshFriendControlACKItemResult, (target, Embed), state)

struct MeshFriendControlACKOutcome {
  int64_t acked = 0;
  int64_t alreadyAcked = 0;
  int64_t missing = 0;
  std::vector<meshFriendControlACKItemResult> results;
};

// The distinct targets sorted by kind, sender and message id (zero
// separated, byte order); one identity named with two envelope ids is
// ErrMeshFriendControlACKConflict.
base::Result<std::vector<meshFriendControlACKTarget>> NormalizeMeshFriendControlACKTargets(
    std::string_view ownerPub, const std::vector<meshFriendControlACKTarget>& targets);

// ---- the store ----

// What storeDurably found or wrote.
struct MeshFriendControlStored {
  bool created = false;
  std::string resultHash;
};

// What a delivery stores: the identity, the content and its hash.
struct MeshFriendControlMapped {
  MeshFriendControlKey key;
  MeshEnvelopeContent content;
  std::string contentHash;
  std::string contentJSON;
};

class MeshFriendControlStore {
 public:
  // newMeshFriendControlStore: each quota limit below 1 (all of them without
  // a quota) takes its default. The event store and the push outbox work on
  // db and outlive the store. A null clock is the system clock.
  MeshFriendControlStore(std::shared_ptr<base::pg::Pool> db, messaging::EventStore* events,
                         const messaging::PushOutbox* pushOutbox,
                         std::optional<config::DestinationMailboxQuota> quota = std::nullopt,
                         std::shared_ptr<const base::Clock> clock = nullptr);

  // Inside the delivery transaction, which the caller owns and rolls back
  // on any error. An identity conflict is ErrMeshFriendControlIdentity
  // carrying its MeshFriendControlConflictDiagnostic.
  base::Result<MeshFriendControlStored> StoreDurably(const base::Context& ctx, base::pg::Tx* tx,
                                                     const DestinationDeliveryRequest& request) const;

  struct Page {
    std::vector<meshFriendControlItem> items;
    int64_t nextAfter = 0;
  };
  // The owner's unexpired controls after the cursor in arrival order; a
  // limit of 0 or less is 100, above 200 is 200.
  base::Result<Page> List(const base::Context& ctx, std::string_view ownerPub, int64_t after, int limit,
                          MeshTime now) const;
  // The owner's unexpired controls among the envelope ids, by envelope id.
  base::Result<std::map<std::string, meshFriendControlItem>> EventItems(const base::Context& ctx,
                                                                        std::string_view ownerPub,
                                                                        const std::vector<std::string>& ids) const;
  // All or nothing, in one transaction.
  base::Result<MeshFriendControlACKOutcome> Ack(const base::Context& ctx, std::string_view ownerPub,
                                                const std::vector<meshFriendControlACKTarget>& targets,
                                                MeshTime now) const;

  base::Status Ready() const;
  base::pg::Pool* Db() const { return db_.get(); }
  const messaging::EventStore* events() const { return events_; }
  const messaging::PushOutbox* pushOutbox() const { return pushOutbox_; }
  const messaging::MeshMailboxQuotaGuard& mailboxQuota() const { return mailboxQuota_; }

 private:
  std::shared_ptr<base::pg::Pool> db_;
  messaging::EventStore* events_;
  const messaging::PushOutbox* pushOutbox_;
  messaging::MeshMailboxQuotaGuard mailboxQuota_;
  std::shared_ptr<const base::Clock> now_;
};

// The binding, identity and content checks of a delivery request.
base::Result<MeshFriendControlMapped> MapMeshFriendControlDestination(const DestinationDeliveryRequest& request);
std::string MeshFriendControlResultHash(const MeshFriendControlKey& key, const DestinationDeliveryRequest& request,
                                        std::string_view envelopeID, std::string_view contentHash);
// pg_advisory_xact_lock of the identity.
base::Status LockMeshFriendControlIdentity(const base::Context& ctx, base::pg::Tx& tx, const MeshFriendControlKey& key);
// The stored identity of the key in one of the two tables (only
// "mesh_friend_controls" and "mesh_friend_control_ack_tombstones"), read
// FOR UPDATE; nullopt when absent.
base::Result<std::optional<MeshFriendControlStoredIdentity>> LoadMeshFriendControlIdentityTx(
    const base::Context& ctx, base::pg::Tx& tx, std::string_view table, const MeshFriendControlKey& key);

// The friend-control store as the event long-poll reads it.
class MeshFriendControlEventFeed final : public messaging::FriendControlEventItems {
 public:
  explicit MeshFriendControlEventFeed(const MeshFriendControlStore* store) : store_(store) {}
  base::Result<std::map<std::string, Item>> EventItems(const base::Context& ctx, std::string_view owner,
                                                       const std::vector<std::string>& envelopeIds) const override;

 private:
  const MeshFriendControlStore* store_;
};

}  // namespace qel::mesh::delivery
