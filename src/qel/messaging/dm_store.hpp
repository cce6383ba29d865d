#pragma once

// The direct-message mailbox (table dm_messages) and the identity of a
// message.
//
// A row holds only what the sender's client produced: ciphertext, IV, sender
// block, timestamp, message id and signature. A message that carries a
// message id is identified by (recipient, sender, message id) and its
// content summarised by dmEnvelopeHash. Storing the same message again is
// idempotent; different content under a known identity is a conflict; an
// identity the recipient acknowledged (a tombstone) is never stored again.
//
// Lock order of a write, all transaction locks: the message identity lock
// (lockCanonicalMessage), then the mailbox quota's slot and counter locks
// (its admission, before the insert). Acknowledgements take the same
// identity lock, so a send and an acknowledgement of one identity never
// interleave.
//
// A send of its own makes three round trips: BEGIN, the identity lock, the
// read under it and the admission's statement; the insert (with its event)
// and the first statement of the after-insert hook; COMMIT.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/messaging/event_publisher.hpp"
#include "qel/messaging/mailbox_quota.hpp"
#include "qel/messaging/push_outbox.hpp"

namespace qel::messaging {

// Recognised by identity: the send route answers 409 {"error":"message_id_conflict"}.
inline constexpr base::ErrorCode ErrMessageIDConflict{"message_id_conflict"};
inline constexpr base::ErrorCode ErrDMMissingPub{"missing pub"};
inline constexpr base::ErrorCode ErrDMCannotSendToSelf{"cannot_send_to_self"};
inline constexpr base::ErrorCode ErrDMInvalidPayload{"invalid_payload"};
inline constexpr base::ErrorCode ErrDMStoreDBNotInitialized{"db not initialized"};
inline constexpr base::ErrorCode ErrTransactionNotInitialized{"transaction not initialized"};
inline constexpr base::ErrorCode ErrMessageInsertIgnored{"message insert ignored"};
// Internal to a send: its row turned out not to be new after its hook ran.
inline constexpr base::ErrorCode ErrMessageInsertRaced{"message insert raced"};

// Bytes of a stored message's row id.
inline constexpr int kDMMessageIDBytes = 12;
// Listings return at most this many messages; a limit below 1 means it.
inline constexpr int kDMListMaxLimit = 200;

// The content of one message as the client sends it. The previews feed the
// push candidate only: callers remove them before storing.
struct DMPayload {
  std::string Ciphertext;
  std::string IV;
  std::string Sender;
  int64_t Timestamp = 0;
  std::string MessageId;
  std::string Signature;
  std::string SigAlg;
  std::optional<::qel::messaging::EncryptedPreviewV1> EncryptedPreview;
  std::optional<::qel::messaging::PushPreview> PushPreview;
};
QEL_JSON(DMPayload, (Ciphertext, Name("ciphertext")), (IV, Name("iv")), (Sender, Name("sender")),
         (Timestamp, Name("timestamp")), (MessageId, Name("messageId")), (Signature, Name("signature"), OmitEmpty),
         (SigAlg, Name("sigAlg"), OmitEmpty), (EncryptedPreview, Name("encryptedPreview"), OmitEmpty),
         (PushPreview, Name("pushPreview"), OmitEmpty))

// One stored message as the store returns it.
struct DMMessage {
  std::string ID;
  std::string MessageID;  // the payload's message id, trimmed
  std::string FromPub;
  std::string ToPub;
  DMPayload Payload;
  int64_t CreatedAt = 0;  // Unix ms at the store's clock
};
QEL_JSON(DMMessage, (ID, Name("id")), (MessageID, Name("messageId"), OmitEmpty), (FromPub, Name("fromPub")),
         (ToPub, Name("toPub")), (Payload, Name("payload")), (CreatedAt, Name("createdAt")))

// The hashed form of a message's identity and content.
struct ImmutableEnvelope {
  std::string Scope;
  std::string OwnerPub;
  std::string GroupPub;
  std::string FromPub;
  std::string ToPub;
  std::string Ciphertext;
  std::string IV;
  std::string Sender;
  int64_t Timestamp = 0;
  std::string MessageID;
  std::string Signature;
  std::string SigAlg;
};
QEL_JSON(ImmutableEnvelope, (Scope, Name("scope")), (OwnerPub, Name("ownerPub"), OmitEmpty),
         (GroupPub, Name("groupPub"), OmitEmpty), (FromPub, Name("fromPub")), (ToPub, Name("toPub"), OmitEmpty),
         (Ciphertext, Name("ciphertext")), (IV, Name("iv")), (Sender, Name("sender")), (Timestamp, Name("timestamp")),
         (MessageID, Name("messageId")), (Signature, Name("signature"), OmitEmpty), (SigAlg, Name("sigAlg"), OmitEmpty))

// A refused message: what is held and what came in ("dm": a stored row
// differs; "dm_tombstone": an acknowledged message differs).
struct DMEnvelopeConflictDiagnostic {
  std::string scope;
  std::string ownerPub;
  std::string fromPub;
  std::string messageID;
  std::string existingHash;
  std::string incomingHash;
  bool operator==(const DMEnvelopeConflictDiagnostic&) const = default;
};

// Position in an owner's listing. Messages are listed in (createdAt, id)
// order; a cursor with an id continues right after that message, so
// messages stored in the same millisecond as a page's last one are not
// lost. A cursor without an id (the bare millisecond form) continues after
// every message of that millisecond.
struct DMListCursor {
  int64_t createdAt = 0;
  std::string id;
  bool operator==(const DMListCursor&) const = default;
};

// Lower-case hex SHA-256 of the compact JSON of the envelope.
std::string HashMessageEnvelope(const ImmutableEnvelope& envelope);
// The hash of a direct message: keys and message id trimmed, the content as
// sent. The previews are never hashed.
std::string DmEnvelopeHash(std::string_view fromPub, std::string_view toPub, std::string_view ciphertext,
                           std::string_view iv, std::string_view sender, int64_t timestamp, std::string_view messageId,
                           std::string_view signature, std::string_view sigAlg);
std::string DmEnvelopeHash(std::string_view fromPub, std::string_view toPub, const DMPayload& payload);

// "dm" 0x1F recipient 0x1F sender 0x1F message id, all trimmed.
std::string DmMessageLockKey(std::string_view toPub, std::string_view fromPub, std::string_view messageId);
// pg_advisory_xact_lock(hashtextextended(key, 0)), waiting as long as it takes.
base::Status LockCanonicalMessage(const base::Context& ctx, base::pg::Tx* tx, std::string_view key);

// True for "qel.silent." followed by a canonical lower-case UUID text: such
// a message queues no push notification (its event is still written).
bool SuppressMessageNotification(std::string_view messageId);

// A stored payload read back; members that do not parse are left empty.
DMPayload ParseStoredDMPayload(std::string_view json);
// id, from_pub, to_pub, payload, created_at of the current row.
DMMessage ScanDMMessage(const base::pg::Row& row);

// The "dm" event's data: a notice only; the message is attached when the
// log is read and disappears with the row.
base::Result<std::string> EncodeDMEventData(const DMMessage& message);

struct DMAckTombstone {
  std::string hash;
  bool found = false;
};
// envelope_hash of the tombstone (owner, sender, message id), all trimmed.
base::Result<DMAckTombstone> GetDMAckTombstoneHash(const base::Context& ctx, base::pg::Execer& exec,
                                                   std::string_view owner, std::string_view fromPub,
                                                   std::string_view messageId);
// The owner's oldest row from that sender whose message_id, or whose
// payload's "messageId", equals the id (all trimmed; an empty one finds
// nothing).
base::Result<std::optional<DMMessage>> FindDMByMessageID(const base::Context& ctx, base::pg::Execer& exec,
                                                         std::string_view owner, std::string_view fromPub,
                                                         std::string_view messageId);
// One message_envelope_conflicts row; never stores content (payload '{}').
base::Status QuarantineEnvelopeConflict(const base::Context& ctx, base::pg::Execer& exec, int64_t detectedAt,
                                        std::string_view scope, std::string_view owner, std::string_view groupPub,
                                        std::string_view fromPub, std::string_view messageId,
                                        std::string_view existingHash, std::string_view incomingHash);

struct DMStoreOptions {
  std::shared_ptr<const base::Clock> clock;          // null: the process clock
  std::shared_ptr<const base::RandomSource> random;  // null: the process generator
};

// Runs inside the send's transaction right before the insert, after the
// quota check; its error aborts the send. payloadJSON is the exact text that
// will be stored.
using DMBeforeInsertHook =
    std::function<base::Status(base::pg::Tx& tx, std::string_view payloadJSON, const DMMessage& message)>;
// Runs inside the send's transaction after a new row was inserted; its error
// aborts the send. Work that must wait for the commit (wakes) goes to the
// transaction's AfterCommit. In a send's own transaction its first statement
// may reach the server together with the insert, and statements it only
// queues (Tx::Queue) together with the commit: should the row then turn out
// not to be stored (not new, or left to the quota guard's own way), the
// transaction is rolled back, the hook's work with it, and the send made
// again. So a hook keeps its effects in the transaction.
using DMAfterInsertHook = std::function<base::Status(base::pg::Tx& tx, const DMMessage& message)>;

// Sends of this process to one recipient that hold a database connection
// at a time; more wait for their turn without one (dm_store.cpp).
inline constexpr int kMailboxSendsInFlight = 4;
class MailboxSendGate;

// A send's place in its recipient's line (DMStore::queueSend). The line
// keeps arrival order. Destroying the turn leaves the line; a place it
// holds, or was just given, passes on to the next in line.
class MailboxSendTurn {
 public:
  struct Waiter;
  MailboxSendTurn(std::shared_ptr<MailboxSendGate> gate, std::shared_ptr<Waiter> waiter);
  MailboxSendTurn(MailboxSendTurn&& o) noexcept = default;
  MailboxSendTurn(const MailboxSendTurn&) = delete;
  MailboxSendTurn& operator=(const MailboxSendTurn&) = delete;
  MailboxSendTurn& operator=(MailboxSendTurn&&) = delete;
  ~MailboxSendTurn();

  // Holds one of the recipient's places now.
  bool Ready() const;
  // Calls wake once (on any thread, under no lock of the line) when the
  // place is there, at once when it already is; destroying the returned
  // handle stops the watch. Fits a parked request's watch.
  std::shared_ptr<void> watch(std::function<void()> wake) const;
  // Blocks the calling thread until the place is there.
  void wait() const;

 private:
  std::shared_ptr<MailboxSendGate> gate_;
  std::shared_ptr<Waiter> waiter_;
};

struct DMSendOptions {
  // The caller's open transaction: the send runs inside it, commits nothing
  // and reports a conflict in its result, for the caller to record or not.
  // Null: a transaction of the send's own, in which a conflict is recorded
  // (quarantineEnvelopeConflict) and committed, then reported as
  // ErrMessageIDConflict.
  base::pg::Tx* tx = nullptr;
  DMBeforeInsertHook beforeInsert;
  DMAfterInsertHook afterInsert;
  // The recipient's "dm" event ({id, messageId, fromPub, toPub, createdAt}):
  // appended through this publisher in the send's transaction, only with a
  // new row, and announced through it once the transaction commits (the
  // one-call send's database function writes the same row). Null: no event.
  RelayEventPublisher* dmEvent = nullptr;
  // The caller's place in the recipient's line (DMStore::queueSend), for a
  // send of its own transaction; it waits here should the place not be
  // there yet. Null: the send takes a place, waiting on this thread.
  const MailboxSendTurn* turn = nullptr;
};

struct DMSendResult {
  std::optional<DMMessage> message;  // absent with a conflict
  bool created = false;              // a new row, and both hooks succeeded
  std::optional<DMEnvelopeConflictDiagnostic> conflict;
};

class DMStore {
 public:
  using SendOptions = DMSendOptions;
  using SendResult = DMSendResult;

  // The quota guard is built from the given limits (defaults where a limit
  // is zero or negative, or when none are given). A null pool makes a store
  // whose sends fail with "db not initialized" and whose reads find nothing.
  explicit DMStore(std::shared_ptr<base::pg::Pool> db, std::optional<config::DestinationMailboxQuota> quota = {},
                   DMStoreOptions opts = {});

  // Stores one message exactly once under the recipient's mailbox quota.
  // Every statement runs on ctx: a caller whose write must finish once begun
  // passes a context the request cannot cancel. Validation failures come
  // back before anything is written; a duplicate returns the stored message
  // (created false) and runs no hook.
  base::Result<SendResult> send(const base::Context& ctx, std::string_view fromPub, std::string_view toPub,
                                const DMPayload& payload, const SendOptions& options = {}) const;
  // The checks send makes before it writes anything, then a place in the
  // recipient's line, for a caller that waits for it without a thread and
  // then sends with SendOptions::turn.
  base::Result<MailboxSendTurn> QueueSend(std::string_view fromPub, std::string_view toPub,
                                          const DMPayload& payload) const;

  // The owner's oldest messages; limit below 1 means 200.
  base::Result<std::vector<DMMessage>> ListPage(const base::Context& ctx, std::string_view owner, int limit) const;
  // The owner's messages after the cursor; limit below 1 means 200.
  base::Result<std::vector<DMMessage>> ListAfter(const base::Context& ctx, std::string_view owner,
                                                 const DMListCursor& after, int limit) const;
  // The owner's messages among ids, keyed by id. An empty list touches no
  // database.
  base::Result<std::map<std::string, DMMessage>> EventItems(const base::Context& ctx, std::string_view owner,
                                                            const std::vector<std::string>& ids) const;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view owner, std::string_view id) const;

  const MeshMailboxQuotaGuard* MailboxQuota() const { return mailboxQuota_.get(); }
  const base::Clock& clock() const { return *clock_; }

 private:
  base::Result<std::vector<DMMessage>> List(const base::Context& ctx, std::string_view sql,
                                            base::pg::Params params) const;
  // A send's row with a fresh id and the time now; keys already trimmed.
  base::Result<DMMessage> NewMessage(std::string_view fromPub, std::string_view toPub, const DMPayload& payload) const;
  // A new message stored and charged in one call, in a transaction of its
  // own; nothing (and nothing written) when the guard's way must decide.
  // Keys already validated and trimmed.
  base::Result<std::optional<SendResult>> SendCharged(const base::Context& ctx, std::string_view fromPub,
                                                      std::string_view toPub, const DMPayload& payload,
                                                      const SendOptions& options) const;
  // mayRetry: the transaction is the send's own and may be rolled back and
  // sent again (ErrMessageInsertRaced).
  base::Result<SendResult> SendTx(const base::Context& ctx, base::pg::Tx& tx, std::string_view fromPub,
                                  std::string_view toPub, const DMPayload& payload, const SendOptions& options,
                                  bool mayRetry) const;

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const MeshMailboxQuotaGuard> mailboxQuota_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  std::shared_ptr<MailboxSendGate> gate_;
};

}  // namespace qel::messaging
