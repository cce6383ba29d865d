/*
 * Takes push candidates from producers into rows of push_notify_outbox and from there through a
 * worker loop to the deliver function. Each enqueue path builds its row in CandidateRow, so the
 * same field, expiry and size checks hold for single, batch and queued inserts. The authorized
 * paths first match the owner's stored push route against this relay's key; EnqueueTx and
 * QueueAndWakeTx do not, so their callers have to settle that beforehand. On the worker's side
 * RunOnce passes claimed entries through RenewLease, deliver and Complete, tied together by the
 * lease generation the claim returned. Times are Unix milliseconds from clock_, never the
 * database's own time.
 */
#include "qel/messaging/push_outbox.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/log.hpp"
#include "qel/base/worker/worker_ticker.hpp"
#include "qel/config/env.hpp"
#include "qel/messaging/push_protocol.hpp"
#include "qel/messaging/user_data_store.hpp"

namespace qel::messaging {
namespace {

using base::pg::Params;

constexpr std::string_view kReadPushRouteSQL = "SELECT value FROM user_data WHERE pub = $1 AND type = $2 AND id = $3";

// Takes the owners as one JSON array, so a single round trip serves them all. An owner without a
// stored route yields no row and so ends up unauthorized.
constexpr std::string_view kReadPushRoutesSQL =
    "SELECT pub, value FROM user_data WHERE pub IN (SELECT jsonb_array_elements_text($1::jsonb)) AND type = $2 "
    "AND id = $3";

// The rows of kInsertCandidateSQL from a JSON array of {"owner", "dedupe",
// "hash", "candidate", "created", "expires"}.
constexpr std::string_view kInsertCandidatesSQL = R"(INSERT INTO push_notify_outbox (
  owner_pub, dedupe_key, payload_hash, candidate, status, attempt_count, next_attempt_at, lease_owner,
  lease_generation, lease_until, last_error_code, created_at, expires_at, updated_at, delivered_at, terminal_at)
SELECT c.owner, c.dedupe, c.hash, c.candidate, 'pending', 0, c.created, '', 0, 0, '', c.created, c.expires,
       c.created, 0, 0
  FROM jsonb_to_recordset($1::jsonb) AS c(owner text, dedupe text, hash text, candidate jsonb, created bigint,
                                          expires bigint)
ON CONFLICT (owner_pub, dedupe_key) DO NOTHING)";

// $5 is both created_at and next_attempt_at, so a new row is due at once. A conflict affects 0
// rows, which is how callers tell a repeat from a new row. A delivered or expired row still holds
// its key, so it blocks a repeat as well.
constexpr std::string_view kInsertCandidateSQL = R"(INSERT INTO push_notify_outbox (
  owner_pub, dedupe_key, payload_hash, candidate, status, attempt_count, next_attempt_at, lease_owner,
  lease_generation, lease_until, last_error_code, created_at, expires_at, updated_at, delivered_at, terminal_at)
VALUES ($1, $2, $3, $4::jsonb, 'pending', 0, $5, '', 0, 0, '', $5, $6, $5, 0, 0)
ON CONFLICT (owner_pub, dedupe_key) DO NOTHING)";

// Expiry sweep, selection and lease in one statement (a data-modifying
// part always runs to completion, read or not). The selection is
// materialised once (it is referenced twice) so the rows come back in due
// order: pending rows by next attempt, lapsed leases by lease end.
constexpr std::string_view kClaimSQL = R"(WITH swept AS (
  UPDATE push_notify_outbox
     SET candidate = '{}'::jsonb, status = 'expired', next_attempt_at = 0, lease_owner = '', lease_until = 0,
         last_error_code = 'expired', updated_at = $1, terminal_at = $1
   WHERE status IN ('pending', 'leased') AND expires_at <= $1
), due AS (
  SELECT owner_pub, dedupe_key,
         CASE WHEN status = 'pending' THEN next_attempt_at ELSE lease_until END AS due_at, created_at
    FROM push_notify_outbox
   WHERE expires_at > $1
     AND ((status = 'pending' AND next_attempt_at <= $1) OR (status = 'leased' AND lease_until <= $1))
   ORDER BY due_at, created_at, owner_pub, dedupe_key
   LIMIT $2
   FOR UPDATE SKIP LOCKED
), leased AS (
  UPDATE push_notify_outbox p
     SET status = 'leased', attempt_count = p.attempt_count + 1, lease_owner = $3,
         lease_generation = p.lease_generation + 1, lease_until = LEAST(p.expires_at, $4), updated_at = $1
    FROM due
   WHERE p.owner_pub = due.owner_pub AND p.dedupe_key = due.dedupe_key
  RETURNING p.owner_pub, p.dedupe_key, p.candidate::text AS candidate, p.attempt_count, p.lease_generation,
            p.expires_at
)
SELECT l.owner_pub, l.dedupe_key, l.candidate, l.attempt_count, l.lease_generation, l.expires_at
  FROM leased l JOIN due d ON d.owner_pub = l.owner_pub AND d.dedupe_key = l.dedupe_key
 ORDER BY d.due_at, d.created_at, l.owner_pub, l.dedupe_key)";

// Renewal by the holder: same generation, so a completion stays fenced.
constexpr std::string_view kRenewLeaseSQL = R"(UPDATE push_notify_outbox
   SET lease_until = LEAST(expires_at, $5), updated_at = $6
 WHERE owner_pub = $1 AND dedupe_key = $2 AND status = 'leased' AND lease_owner = $3 AND lease_generation = $4
   AND expires_at > $6)";

// Clears the lease owner and end but leaves the generation, so the next claim moves to a higher
// number and a late completion from an earlier claim matches nothing. Expiry is not tested: a send
// that ended after expires_at is still recorded, unless a sweep has already changed the status.
constexpr std::string_view kCompleteSQL = R"(UPDATE push_notify_outbox
   SET candidate = $5::jsonb, status = $6, next_attempt_at = $7, last_error_code = $8, delivered_at = $9,
       terminal_at = $10, lease_owner = '', lease_until = 0, updated_at = $11
 WHERE owner_pub = $1 AND dedupe_key = $2 AND status = 'leased' AND lease_owner = $3 AND lease_generation = $4)";

bool Blank(std::string_view s) { return config::TrimSpace(s).empty(); }

// Accepts 1 to 128 ASCII letters, digits and . _ ~ : - with the ranges spelled out, so the locale
// plays no part.
bool ValidWorkerID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '~' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t Millis(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

// The first failed check decides the error. Sizes are bytes, not characters. FromPub,
// ConversationType, GroupPub and Preview have no limit of their own here; only the cap on the
// encoded candidate in CandidateRow bounds them.
base::Status ValidatePushCandidate(const PushNotifyCandidate& c) {
  if (Blank(c.OwnerPub) || Blank(c.DedupeKey)) return base::Fail(ErrPushCandidateIdentity);
  if (c.OwnerPub.size() > 256 || c.DedupeKey.size() > 512 || c.EventType.size() > 128 || c.MessageID.size() > 128) {
    return base::Fail(ErrPushCandidateFieldLimit);
  }
  if (const auto& p = c.EncryptedPreview) {
    // Only the version and lengths are checked, not the content: Ciphertext 22 to 4096 bytes
    // inclusive, IV exactly 16, Sender at most 191 and possibly empty.
    if (p->Version != 1 || p->Ciphertext.size() < 22 || p->Ciphertext.size() > 4096 || p->IV.size() != 16 ||
        p->Sender.size() >= 192) {
      return base::Fail(ErrPushEncryptedPreview);
    }
  }
  return base::Ok();
}

// Attempt 1 gives 1 s, attempt 5 gives 16 s, attempt 10 gives 512 s, and attempt 11 onwards 900 s.
// The loop stops once the cap is reached, so a huge count costs no more than ten steps; a count
// below 1 is treated as 1.
std::chrono::milliseconds PushOutboxBackoff(int64_t attemptCount) {
  constexpr int64_t kMax = 900'000;
  if (attemptCount < 1) attemptCount = 1;
  int64_t delay = 1'000;
  for (int64_t i = 1; i < attemptCount && delay < kMax; ++i) {
    delay = delay >= 450'000 ? kMax : delay * 2;
  }
  return std::chrono::milliseconds(std::min(delay, kMax));
}

bool PushCandidateAuthorized(std::string_view ownerPub, std::string_view relayServerPub, int64_t nowMs,
                             const PushRouteV1& route) {
  std::string_view owner = config::TrimSpace(ownerPub);
  if (owner.empty() || Blank(relayServerPub)) return false;
  // The route's own OwnerPub is compared although its row was looked up by owner: the stored JSON
  // may name somebody else, and such a route must not authorize this one.
  if (!route.GlobalEnabled || route.OwnerPub != owner) return false;
  return MatchRelayGrantForServer(relayServerPub, nowMs, route).has_value();
}

// A missing row and a value that does not parse both mean not authorized, so a broken stored route
// holds back the push without failing the producer's transaction. tx may also be the pool itself,
// as RouteAuthorized passes it.
base::Result<bool> PushCandidateAuthorizedTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view ownerPub,
                                             std::string_view relayServerPub, int64_t nowMs) {
  std::string_view owner = config::TrimSpace(ownerPub);
  if (owner.empty() || Blank(relayServerPub)) return false;
  auto rows = QEL_TRY(tx.Query(ctx, kReadPushRouteSQL, Params{owner, kPushRouteType, kSingletonItemID}));
  if (rows.Empty()) return false;
  auto route = ParsePushRouteV1(rows[0].Text(0));
  if (!route) return false;
  return PushCandidateAuthorized(owner, relayServerPub, nowMs, *route);
}

// A blank relay key is accepted, but every authorization check then answers false and the
// authorized paths queue nothing.
PushOutbox::PushOutbox(std::shared_ptr<base::pg::Pool> db, std::string_view relayServerPub,
                       std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      relayServerPub_(config::TrimSpace(relayServerPub)) {}

// The worker's function holds this, so its thread must end before the members are destroyed. The
// wait can last as long as a send in progress, which the stop does not cancel.
PushOutbox::~PushOutbox() {
  // Close under a context that never ends only waits: it cannot fail.
  if (worker_) (void)worker_->Close(base::Context::Background());
}

base::Result<bool> PushOutbox::EnqueueAuthorizedTx(const base::Context& ctx, base::pg::Execer* tx, int64_t expiresAtMs,
                                                   const PushNotifyCandidate& candidate) const {
  if (tx == nullptr || !clock_) return base::Fail(ErrPushOutboxNotInitialized);
  bool authorized =
      QEL_TRY(PushCandidateAuthorizedTx(ctx, *tx, candidate.OwnerPub, relayServerPub_, clock_->NowMillis()));
  // Returns before validation, so a malformed candidate is an error only when its owner has
  // authorized this relay.
  if (!authorized) return false;
  return EnqueueTx(ctx, tx, expiresAtMs, candidate);
}

base::Result<bool> PushOutbox::EnqueueAuthorizedAndWakeTx(const base::Context& ctx, base::pg::Tx& tx,
                                                          int64_t expiresAtMs,
                                                          const PushNotifyCandidate& candidate) const {
  bool queued = QEL_TRY(EnqueueAuthorizedTx(ctx, &tx, expiresAtMs, candidate));
  // A wake before the commit could start a claim that cannot see the new row yet, leaving it to
  // the next tick. The callback holds this, so the outbox must outlive the transaction.
  if (queued) tx.AfterCommit([this] { Wake(); });
  return queued;
}

base::Result<int64_t> PushOutbox::EnqueueAuthorizedAllAndWakeTx(
    const base::Context& ctx, base::pg::Tx& tx, int64_t expiresAtMs,
    const std::vector<PushNotifyCandidate>& candidates) const {
  if (!clock_) return base::Fail(ErrPushOutboxNotInitialized);
  if (candidates.empty() || Blank(relayServerPub_)) return int64_t{0};
  // Trimmed and without duplicates, so many candidates for one owner cost one lookup and one route
  // parse.
  std::set<std::string> owners;
  for (const auto& c : candidates) {
    if (std::string_view owner = config::TrimSpace(c.OwnerPub); !owner.empty()) owners.emplace(owner);
  }
  if (owners.empty()) return int64_t{0};
  const std::vector<std::string> ownerList(owners.begin(), owners.end());
  auto routes = QEL_TRY(tx.Query(ctx, kReadPushRoutesSQL,
                                 Params{QEL_TRY(base::EncodeJSON(ownerList)), kPushRouteType, kSingletonItemID}));
  const int64_t nowMs = clock_->NowMillis();
  // The transparent comparator lets the trimmed string_view be looked up below without building a
  // string.
  std::set<std::string, std::less<>> authorized;
  for (int i = 0; i < routes.Size(); ++i) {
    auto route = ParsePushRouteV1(routes[i].Text(1));
    if (route && PushCandidateAuthorized(routes[i].Text(0), relayServerPub_, nowMs, *route)) {
      authorized.emplace(routes[i].Text(0));
    }
  }
  std::string rows = "[";
  for (const auto& c : candidates) {
    // Candidates of unauthorized owners are dropped silently and, as in the single path, without
    // being validated.
    if (!authorized.contains(config::TrimSpace(c.OwnerPub))) continue;
    // An invalid candidate returns here, before the insert is sent, so none of the batch is
    // queued. In the row built below, the candidate is already JSON and the two times are numbers,
    // so they go in unquoted.
    Params row = QEL_TRY(CandidateRow(expiresAtMs, c));
    if (rows.size() > 1) rows.push_back(',');
    // kInsertCandidateSQL's parameters: owner, dedupe key, hash, candidate,
    // created, expires.
    rows += fmt::format(R"({{"owner":{},"dedupe":{},"hash":{},"candidate":{},"created":{},"expires":{}}})",
                        base::JSONString(row[0].text()), base::JSONString(row[1].text()),
                        base::JSONString(row[2].text()), row[3].text(), row[4].text(), row[5].text());
  }
  rows.push_back(']');
  // Still just "[]": no candidate was authorized, so no statement is sent.
  if (rows.size() == 2) return int64_t{0};
  // The insert finishes even when the producer's request goes away.
  const int64_t queued = QEL_TRY(tx.Exec(ctx.Detached(), kInsertCandidatesSQL, Params{rows}));
  // Can be fewer than the rows sent: of three authorized candidates where two share owner and
  // dedupe key, two are queued.
  if (queued > 0) tx.AfterCommit([this] { Wake(); });
  return queued;
}

base::Result<Params> PushOutbox::CandidateRow(int64_t expiresAtMs, const PushNotifyCandidate& candidate) const {
  if (!clock_) return base::Fail(ErrPushOutboxNotInitialized);
  QEL_CHECK(ValidatePushCandidate(candidate));
  int64_t now = clock_->NowMillis();
  // An expiry equal to now is refused, one exactly 30 days ahead is accepted.
  if (expiresAtMs <= now || expiresAtMs - now > kPushCandidateMaxTTLMs) return base::Fail(ErrPushCandidateExpiry);
  std::string encoded = QEL_TRY(base::EncodeJSON(candidate));
  if (encoded.size() > kPushCandidateMaxEncodedBytes) return base::Fail(ErrPushCandidateTooLarge);
  // The hash covers the encoded candidate alone, so the same candidate with another expiry hashes
  // the same.
  base::Sha256Digest digest = base::Sha256(encoded);
  std::string hash = base::HexEncode(std::span<const uint8_t>(digest));
  // The order must match $1 to $6 of kInsertCandidateSQL, and the batch insert reads the same
  // positions by index.
  return Params{candidate.OwnerPub, candidate.DedupeKey, hash, encoded, now, expiresAtMs};
}

base::Result<bool> PushOutbox::EnqueueTx(const base::Context& ctx, base::pg::Execer* tx, int64_t expiresAtMs,
                                         const PushNotifyCandidate& candidate) const {
  if (tx == nullptr) return base::Fail(ErrPushOutboxNotInitialized);
  Params row = QEL_TRY(CandidateRow(expiresAtMs, candidate));
  // The insert finishes even when the producer's request goes away.
  int64_t n = QEL_TRY(tx->Exec(ctx.Detached(), kInsertCandidateSQL, row));
  return n == 1;
}

base::Result<bool> PushOutbox::RouteAuthorized(const base::Context& ctx, std::string_view ownerPub) const {
  if (!db_ || !clock_) return base::Fail(ErrPushOutboxNotInitialized);
  return PushCandidateAuthorizedTx(ctx, *db_, ownerPub, relayServerPub_, clock_->NowMillis());
}

// Validation errors return at once and leave nothing queued in tx. Unlike EnqueueTx, this cannot
// report whether the row was new.
base::Status PushOutbox::QueueAndWakeTx(base::pg::Tx& tx, int64_t expiresAtMs,
                                        const PushNotifyCandidate& candidate) const {
  Params row = QEL_TRY(CandidateRow(expiresAtMs, candidate));
  (void)tx.Queue(kInsertCandidateSQL, std::move(row));
  // Woken even should the pair already be queued: the worker then claims
  // nothing.
  tx.AfterCommit([this] { Wake(); });
  return base::Ok();
}

// The attempt is counted at the claim, not at the send, so a worker that dies while holding a row
// has used one up. Its row falls due again when the lease lapses.
base::Result<std::vector<PushOutboxEntry>> PushOutbox::claim(const base::Context& ctx, int limit) const {
  if (!db_) return base::Fail(ErrPushOutboxNotInitialized);
  if (!ValidWorkerID(workerID_)) return base::Fail(ErrPushOutboxWorkerID);
  int64_t now = clock_->NowMillis();
  int64_t leaseEnd = now + Millis(kPushOutboxLease);
  auto rows = QEL_TRY(db_->Query(ctx, kClaimSQL, Params{now, limit, workerID_, leaseEnd}));
  std::vector<PushOutboxEntry> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) {
    auto row = rows[i];
    PushOutboxEntry e;
    e.ownerPub = std::string(row.Text(0));
    e.dedupeKey = std::string(row.Text(1));
    // A stored candidate that does not decode is delivered empty and then
    // dead-lettered.
    if (!base::DecodeJSONLenient(row.Text(2), e.candidate)) e.candidate = PushNotifyCandidate{};
    // Both counters come back already raised: a first claim reads attempt 1, which gives the 1 s
    // backoff if that send fails.
    e.attemptCount = row.Int(3);
    e.leaseGeneration = row.Int(4);
    e.expiresAt = row.Int(5);
    out.push_back(std::move(e));
  }
  return out;
}

// False when the row was claimed again, settled or has expired. Production workers share one
// worker id, so it is the generation that tells them apart: if this entry holds generation 3 and
// another process has since claimed the row as 4, the update matches nothing.
base::Result<bool> PushOutbox::RenewLease(const base::Context& ctx, const PushOutboxEntry& entry) const {
  int64_t now = clock_->NowMillis();
  int64_t n = QEL_TRY(db_->Exec(
      ctx, kRenewLeaseSQL,
      Params{entry.ownerPub, entry.dedupeKey, workerID_, entry.leaseGeneration, now + Millis(kPushOutboxLease), now}));
  return n == 1;
}

base::Status PushOutbox::Complete(const base::Context& ctx, const std::optional<base::Error>& deliveryError,
                                  const PushOutboxEntry& entry) const {
  if (!db_) return base::Fail(ErrPushOutboxNotInitialized);
  int64_t now = clock_->NowMillis();
  // These defaults fit a terminal outcome, and only a reschedule replaces them. Writing "{}" drops
  // the payload once no further send will need it.
  std::string candidate = "{}";
  std::string status;
  int64_t nextAttempt = 0;
  std::string code;
  int64_t deliveredAt = 0;
  int64_t terminalAt = now;
  // Tested before the delivery result, so a candidate that did not decode is dead-lettered even if
  // deliver reported success.
  if (entry.candidate.OwnerPub.empty() || entry.candidate.DedupeKey.empty()) {
    status = "dead-letter";
    code = "invalid_candidate";
  } else if (!deliveryError) {
    status = "delivered";
    deliveredAt = now;
  } else {
    int64_t next = now + Millis(PushOutboxBackoff(entry.attemptCount));
    // A retry that would fall at or after expiry is closed now instead of waiting for a sweep.
    // After a failed third attempt the next is 4 s away, so a row with 3 s left becomes expired.
    if (next < entry.expiresAt) {
      // The statement overwrites the candidate column each time, so a row that will be retried
      // must get its payload written back.
      candidate = QEL_TRY(base::EncodeJSON(entry.candidate));
      status = "pending";
      nextAttempt = next;
      code = "delivery_failed";
      terminalAt = 0;
    } else {
      status = "expired";
      code = "expired";
    }
  }
  int64_t n = QEL_TRY(db_->Exec(ctx, kCompleteSQL,
                                Params{entry.ownerPub, entry.dedupeKey, workerID_, entry.leaseGeneration, candidate,
                                       status, nextAttempt, code, deliveredAt, terminalAt, now}));
  // No row matched: it was swept or claimed by another worker in the meantime, and this outcome is
  // not recorded.
  if (n == 0) return base::Fail(ErrPushOutboxLeaseLost);
  return base::Ok();
}

// Sends run one after another. A failed send is not an error of the cycle, as Complete stores it
// in the row; the errors collected here are failed renewals and completions, and they do not keep
// later entries from being sent.
base::Status PushOutbox::RunOnce(const base::Context& ctx, const PushDeliverFn& deliver) const {
  auto entries = QEL_TRY(claim(ctx, kPushOutboxClaimLimit));
  std::vector<base::Error> errors;
  for (const PushOutboxEntry& entry : entries) {
    // On a stop the remaining entries stay leased and fall due again when their leases lapse.
    if (auto err = ctx.Err()) return base::Fail(*err);
    // The claim's lease may have run down while earlier entries were sent;
    // a fresh one covers this send, and a row another worker took over is
    // left to it.
    if (entry.expiresAt <= clock_->NowMillis()) continue;  // the next claim's sweep expires it
    auto held = RenewLease(ctx, entry);
    if (!held) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      errors.push_back(held.error());
      continue;
    }
    if (!*held) {
      errors.push_back(base::Error(ErrPushOutboxLeaseLost));
      continue;
    }
    // The send is bounded by its own budget, not by the worker's stop; its
    // outcome is then recorded even when the worker was told to stop.
    base::Context sendCtx = ctx.Detached().WithTimeout(kPushDeliveryBudget);
    // A missing deliver function counts as a failed send, so the row is rescheduled and not lost.
    base::Status delivered = deliver ? deliver(sendCtx, entry.candidate) : base::Fail(ErrPushOutboxNotInitialized);
    std::optional<base::Error> deliveryError;
    if (!delivered) deliveryError = delivered.error();
    // A budget of its own, so a send that used up its full 10 s still leaves 5 s to record the
    // result.
    base::Context doneCtx = ctx.Detached().WithTimeout(kPushCompletionTimeout);
    if (auto st = Complete(doneCtx, deliveryError, entry); !st) errors.push_back(st.error());
  }
  if (errors.empty()) return base::Ok();
  if (errors.size() == 1) return base::Fail(errors.front());
  return base::Fail(base::Error::Join(std::move(errors)));
}

void PushOutbox::Run(const base::Context& ctx, const PushDeliverFn& deliver) const {
  // Without a deliver function nothing may be claimed, since each claim would use up an attempt.
  if (!db_ || !deliver) return;
  base::Ticker ticker(std::chrono::seconds(1));
  for (;;) {
    auto st = RunOnce(ctx, deliver);
    // A failed cycle is logged and the loop goes on, so a database outage does not end the worker.
    // Errors after the stop are expected and stay unlogged.
    if (!st && !ctx.Done()) base::Logf("push outbox delivery cycle failed: {}", st.error().Text());
    // Each cycle claims at most 32 rows, so a larger backlog is worked off batch by batch, one per
    // tick or wake.
    if (ticker.Wait(ctx, &wake_) == base::Ticker::Event::kDone) return;
  }
}

void PushOutbox::Start(PushDeliverFn deliver) {
  // Close leaves worker_ set, so a second Start does nothing even after a Close, and its deliver
  // function is ignored.
  if (worker_) return;
  worker_ = std::make_unique<base::Worker>(
      "push outbox", [this, deliver = std::move(deliver)](const base::Context& ctx) { Run(ctx, deliver); });
  worker_->Start();
}

// Succeeds when Start was never called. If ctx ends first the thread may still be running, and the
// destructor then waits for it.
base::Status PushOutbox::Close(const base::Context& ctx) {
  if (!worker_) return base::Ok();
  return worker_->Close(ctx);
}

}  // namespace qel::messaging
