#pragma once

// The durable push outbox (table push_notify_outbox). A producer writes one
// candidate inside the transaction that stores what it announces, so a
// notification exists exactly when the message does; a background worker
// claims due rows under a lease, hands each to the delivery operation and
// records the outcome: delivered, rescheduled with backoff, expired or
// dead-lettered.
//
// A candidate is queued only when the owner's push route is switched on and
// holds an owner-signed grant for this relay's service key.
//
// One notification is sent by one worker at a time. Several processes may
// run workers on one database; a claim locks its rows (SKIP LOCKED) and
// bumps each row's lease generation. Right before each send the holder
// renews its lease, fenced by that generation, to a full lease that is
// longer than the whole delivery budget plus a margin for clock skew; a row
// whose lease was taken over is skipped, never sent. Every completion is
// fenced by the generation as well, and it is written even after the worker
// was told to stop, so a finished send is never repeated after a restart.

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "qel/base/worker/worker.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"

namespace qel::messaging {

inline constexpr base::ErrorCode ErrPushOutboxNotInitialized{"push outbox is not initialized"};
inline constexpr base::ErrorCode ErrPushOutboxWorkerID{"push outbox worker id is invalid"};
inline constexpr base::ErrorCode ErrPushOutboxLeaseLost{"push outbox lease was lost"};
inline constexpr base::ErrorCode ErrPushCandidateIdentity{"push candidate identity is required"};
inline constexpr base::ErrorCode ErrPushCandidateFieldLimit{"push candidate field exceeds its limit"};
inline constexpr base::ErrorCode ErrPushEncryptedPreview{"encrypted preview field is invalid"};
inline constexpr base::ErrorCode ErrPushCandidateExpiry{"push candidate expiry is invalid"};
inline constexpr base::ErrorCode ErrPushCandidateTooLarge{"push candidate exceeds its encoded body limit"};

inline constexpr std::string_view kPushOutboxWorkerID = "push-outbox";
inline constexpr int kPushOutboxClaimLimit = 32;
inline constexpr int64_t kPushCandidateMaxTTLMs = 2'592'000'000;  // 30 days
inline constexpr size_t kPushCandidateMaxEncodedBytes = 65536;
// A lease, fresh at claim and renewed right before each send.
inline constexpr std::chrono::milliseconds kPushOutboxLease{30'000};
// The most one delivery may take: the route read plus the 5 s notify call.
inline constexpr std::chrono::milliseconds kPushDeliveryBudget{10'000};
// A completion written after the worker's context ended.
inline constexpr std::chrono::milliseconds kPushCompletionTimeout{5'000};
// A renewed lease outlives a whole delivery by 20 s, which absorbs clock
// skew between workers up to that much.
static_assert(kPushOutboxLease >= kPushDeliveryBudget + std::chrono::milliseconds(20'000));

// A preview sealed for the owner's devices; the relay cannot read it.
struct EncryptedPreviewV1 {
  int64_t Version = 0;
  std::string Ciphertext;
  std::string IV;
  std::string Sender;
  bool operator==(const EncryptedPreviewV1&) const = default;
};
QEL_JSON(EncryptedPreviewV1, (Version, Name("version")), (Ciphertext, Name("ciphertext")), (IV, Name("iv")),
         (Sender, Name("sender")))

// Plain preview hints (call invitations).
struct PushPreview {
  std::string SenderLabel;
  std::string SenderAvatar;
  std::string GroupLabel;
  std::string MessagePreview;
  std::string NotificationType;
  std::string CallID;
  std::string CallMediaType;
  std::string CallScope;
  std::string CallTitle;
  std::string CallSignalURL;
  std::string CallFromEpub;
  int64_t CallExpiresAt = 0;
  bool operator==(const PushPreview&) const = default;
};
QEL_JSON(PushPreview, (SenderLabel, Name("senderLabel"), OmitEmpty), (SenderAvatar, Name("senderAvatar"), OmitEmpty),
         (GroupLabel, Name("groupLabel"), OmitEmpty), (MessagePreview, Name("messagePreview"), OmitEmpty),
         (NotificationType, Name("notificationType"), OmitEmpty), (CallID, Name("callId"), OmitEmpty),
         (CallMediaType, Name("callMediaType"), OmitEmpty), (CallScope, Name("callScope"), OmitEmpty),
         (CallTitle, Name("callTitle"), OmitEmpty), (CallSignalURL, Name("callSignalRelayUrl"), OmitEmpty),
         (CallFromEpub, Name("callFromEpub"), OmitEmpty), (CallExpiresAt, Name("callExpiresAt"), OmitEmpty))

struct PushNotifyCandidate {
  std::string OwnerPub;
  std::string FromPub;
  std::string EventType;
  std::string DedupeKey;
  std::string ConversationType;
  std::string MessageID;
  std::string GroupPub;
  std::optional<EncryptedPreviewV1> EncryptedPreview;
  std::optional<PushPreview> Preview;
  bool operator==(const PushNotifyCandidate&) const = default;
};
QEL_JSON(PushNotifyCandidate, (OwnerPub, Name("ownerPub")), (FromPub, Name("fromPub"), OmitEmpty),
         (EventType, Name("eventType")), (DedupeKey, Name("dedupeKey")),
         (ConversationType, Name("conversationType"), OmitEmpty), (MessageID, Name("messageId"), OmitEmpty),
         (GroupPub, Name("groupPub"), OmitEmpty), (EncryptedPreview, Name("encryptedPreview"), OmitEmpty),
         (Preview, Name("preview"), OmitEmpty))

// One claimed row as the worker holds it. Candidate is empty when the
// stored JSON did not decode.
struct PushOutboxEntry {
  std::string ownerPub;
  std::string dedupeKey;
  PushNotifyCandidate candidate;
  int64_t attemptCount = 0;
  int64_t leaseGeneration = 0;
  int64_t expiresAt = 0;
};

// The delivery operation. Success finishes the candidate; an error asks for
// a retry. ctx carries the delivery budget and is not cancelled by the
// worker's stop.
using PushDeliverFn = std::function<base::Status(const base::Context& ctx, const PushNotifyCandidate& candidate)>;

base::Status ValidatePushCandidate(const PushNotifyCandidate& candidate);

// 1 s doubled per claim after the first; once a delay reaches 450 s the next
// is 900 s, and none is longer.
std::chrono::milliseconds PushOutboxBackoff(int64_t attemptCount);

struct PushRouteV1;

// Not authorized unless the route is on, belongs to ownerPub (trimmed) and
// has a valid grant for relayServerPub at nowMs.
bool PushCandidateAuthorized(std::string_view ownerPub, std::string_view relayServerPub, int64_t nowMs,
                             const PushRouteV1& route);
// Reads the owner's push route inside the transaction; only a database
// error is an error.
base::Result<bool> PushCandidateAuthorizedTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view ownerPub,
                                             std::string_view relayServerPub, int64_t nowMs);

class PushOutbox {
 public:
  // relayServerPub: this relay's service public key (trimmed). A null clock
  // is the process clock.
  explicit PushOutbox(std::shared_ptr<base::pg::Pool> db, std::string_view relayServerPub = {},
                      std::shared_ptr<const base::Clock> clock = nullptr);
  ~PushOutbox();
  PushOutbox(const PushOutbox&) = delete;
  PushOutbox& operator=(const PushOutbox&) = delete;

  // The producers' entry point, inside their own transaction; expiresAtMs is
  // Unix ms. (false, no error) when the owner has not authorized this relay
  // or the (owner, dedupe key) pair is already queued. A producer wakes the
  // worker from the AfterCommit of a transaction that stored something new.
  base::Result<bool> EnqueueAuthorizedTx(const base::Context& ctx, base::pg::Execer* tx, int64_t expiresAtMs,
                                         const PushNotifyCandidate& candidate) const;
  // enqueueAuthorizedTx, and the worker woken once tx commits, only when a
  // row was queued: a send that queues nothing gives the worker nothing to
  // claim, so it is not woken for it.
  base::Result<bool> EnqueueAuthorizedAndWakeTx(const base::Context& ctx, base::pg::Tx& tx, int64_t expiresAtMs,
                                                const PushNotifyCandidate& candidate) const;
  // The same for many candidates at once: one read of their owners' push
  // routes and one insert of the authorized ones, the worker woken once tx
  // commits when a row was queued. The number of rows queued; a candidate
  // that fails validation fails the call.
  base::Result<int64_t> EnqueueAuthorizedAllAndWakeTx(const base::Context& ctx, base::pg::Tx& tx, int64_t expiresAtMs,
                                                      const std::vector<PushNotifyCandidate>& candidates) const;
  // Validates and inserts without the grant check; true only for a new row.
  base::Result<bool> EnqueueTx(const base::Context& ctx, base::pg::Execer* tx, int64_t expiresAtMs,
                               const PushNotifyCandidate& candidate) const;
  // The same in two steps, for a producer that sends its statements with its
  // commit: whether the owner's push route authorizes this relay, read on its
  // own before the producer's transaction (a route changed in between is
  // seen as by a read an instant earlier); then the candidate validated and
  // its insert queued in tx (Tx::Queue), the worker woken once tx commits.
  base::Result<bool> RouteAuthorized(const base::Context& ctx, std::string_view ownerPub) const;
  base::Status QueueAndWakeTx(base::pg::Tx& tx, int64_t expiresAtMs, const PushNotifyCandidate& candidate) const;

  // Sweeps expired rows and leases up to limit due rows.
  base::Result<std::vector<PushOutboxEntry>> claim(const base::Context& ctx, int limit) const;
  // Records the outcome of one delivery, fenced by the entry's generation.
  base::Status Complete(const base::Context& ctx, const std::optional<base::Error>& deliveryError,
                        const PushOutboxEntry& entry) const;
  // One delivery cycle: claim, then for each entry renew, deliver, complete.
  base::Status RunOnce(const base::Context& ctx, const PushDeliverFn& deliver) const;
  // The worker loop: a cycle at once, then one per second tick or wake,
  // until ctx ends.
  void Run(const base::Context& ctx, const PushDeliverFn& deliver) const;

  // Starts Run on its own thread (once); Close cancels it and waits for it
  // or for ctx's end.
  void Start(PushDeliverFn deliver);
  base::Status Close(const base::Context& ctx);

  // Offers one wake without waiting; a pending wake absorbs it.
  void Wake() const { wake_.Offer(); }
  const base::WakeQueue& wake() const { return wake_; }
  const base::Clock& clock() const { return *clock_; }
  const std::string& relayServerPub() const { return relayServerPub_; }

  // Tests only: another worker id (production uses "push-outbox" everywhere).
  void SetWorkerIDForTest(std::string id) { workerID_ = std::move(id); }

 private:
  // The checked candidate as the parameters of its insert.
  base::Result<base::pg::Params> CandidateRow(int64_t expiresAtMs, const PushNotifyCandidate& candidate) const;
  // Extends the lease of an entry still held; false when it is not.
  base::Result<bool> RenewLease(const base::Context& ctx, const PushOutboxEntry& entry) const;

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
  std::string workerID_{kPushOutboxWorkerID};
  base::WakeQueue wake_;
  std::string relayServerPub_;
  std::unique_ptr<base::Worker> worker_;
};

}  // namespace qel::messaging
