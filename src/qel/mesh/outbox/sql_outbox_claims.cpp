// Claims, expiry sweeps, settlements and the early retry of a relay that
// became reachable again. None of these takes the admission lock: claims
// and sweeps skip rows locked elsewhere, settlements lock their one row and
// require the caller's lease generation.

#include <algorithm>

#include "qel/base/diagnostics.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/mesh/outbox/sql_outbox_statements.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// $1 now, $2 limit.
constexpr std::string_view kSweepSQL = R"(WITH due AS (
  SELECT envelope_id, target_type, target_node_id FROM mesh_ingress_outbox
  WHERE status IN ('pending', 'leased') AND expires_at <= $1
  ORDER BY expires_at, envelope_id, target_type, target_node_id
  LIMIT $2
  FOR UPDATE SKIP LOCKED)
UPDATE mesh_ingress_outbox o
SET payload = '\x'::bytea, payload_bytes = 0, status = 'expired', next_attempt_at = 0, lease_owner = '',
    lease_until = 0, last_error_code = 'expired', updated_at = $1, terminal_at = $1
FROM due d
WHERE o.envelope_id = d.envelope_id AND o.target_type = d.target_type AND o.target_node_id = d.target_node_id)";

// Only failures that a relay's recovery can cure are brought forward.
constexpr std::string_view kRetryReachableSQL = R"(
UPDATE mesh_ingress_outbox
SET next_attempt_at = $2, updated_at = $3
WHERE target_node_id = $1 AND status = 'pending' AND expires_at > $2 AND next_attempt_at > $2
  AND last_error_code IN ('target_unreachable', 'target_identity_unavailable', 'target_unresolved',
                          'target_resolution_failed', 'multihop_no_closer_peer', 'multihop_route_unavailable',
                          'multihop_forward_failed', 'request_canceled'))";

// Used by Sweep when the caller's limit is out of range.
constexpr int kDefaultSweepLimit = 100;

}  // namespace

// Expires due rows and takes new leases in one transaction, then returns the leased rows. The
// entries are handed out only after the commit, so a worker does not start on a lease that was not
// stored.
Result<std::vector<OutboxEntry>> SQLOutboxRepository::Claim(const Context& ctx, std::string_view workerID,
                                                            Duration leaseDuration, int limit,
                                                            const std::vector<std::string>& excludedTargets) {
  if (auto err = ctx.Err()) return Fail(*err);
  QEL_CHECK(ValidateOutboxClaim(workerID, leaseDuration, limit));
  const OutboxTime at = Now();
  const int64_t nowMs = UnixMilli(at);
  const int64_t leaseEndMs = UnixMilli(NormalizeOutboxTime(at + leaseDuration));
  if (nowMs < 0 || leaseEndMs > kMaxOutboxMillis) {
    return Fail("ingress outbox lease timestamps exceed the JSON safe integer range");
  }

  // Only node ids travel in the list: its separator cannot occur in one.
  std::string excluded;
  // Targets that are not valid keys are dropped without an error, so a list of X, an invalid text
  // and Y is sent as X,Y. An empty result means no valid exclusion was given.
  for (const std::string& target : excludedTargets) {
    if (!dht::ValidateDHTKey(target)) continue;
    if (!excluded.empty()) excluded += ',';
    excluded += target;
  }

  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  // Sweeping first retires expired rows ahead of the claim. The batch is four times the claim
  // limit, held between 100 and 1000: a limit of 10 sweeps up to 100 rows and a limit of 50 up to
  // 200. Expired rows beyond that wait for a later sweep.
  QEL_CHECK(SweepSQLOutboxTx(ctx, tx, at, std::clamp(4 * limit, 100, 1000)));
  base::pg::Rows rows = QEL_TRY(tx.Query(
      ctx, kClaimOutboxSQL, {nowMs, leaseEndMs, limit, std::string(workerID), attemptClass_, std::move(excluded)}));
  std::vector<OutboxEntry> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  // One row that fails its scan fails the whole claim before the commit is reached.
  for (int i = 0; i < rows.Size(); ++i) out.push_back(QEL_TRY(ScanOutboxEntry(rows[i])));
  QEL_CHECK(tx.Commit(ctx));
  return out;
}

// Runs on the caller's transaction and leaves the commit to it, which lets Claim and Sweep share
// the statement. The result is the number of rows expired.
Result<int64_t> SQLOutboxRepository::SweepSQLOutboxTx(const Context& ctx, base::pg::Execer& tx, OutboxTime at,
                                                      int limit) {
  return tx.Exec(ctx, kSweepSQL, {OutboxTimeMillis(at), limit});
}

Result<int64_t> SQLOutboxRepository::Sweep(const Context& ctx, int limit) {
  if (auto err = ctx.Err()) return Fail(*err);
  // An out-of-range limit is replaced and not clamped: 0 becomes 100, and so does a value above
  // the maximum.
  if (limit < 1 || limit > kMaxOutboxClaimLimit) limit = kDefaultSweepLimit;
  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  const int64_t n = QEL_TRY(SweepSQLOutboxTx(ctx, tx, Now(), limit));
  QEL_CHECK(tx.Commit(ctx));
  return n;
}

// Common path of both outcomes: no failure means delivered. The result can carry an entry and an
// error together, which happens when the row turns out to have expired.
OutboxSettlement SQLOutboxRepository::Settle(const Context& ctx, const OutboxLease& lease,
                                             const std::optional<OutboxFailure>& failure) {
  auto fail = [](Error e) { return OutboxSettlement{{}, std::move(e)}; };
  if (auto err = ctx.Err()) return fail(*err);
  if (auto st = ValidateOutboxLease(lease); !st) return fail(st.error());
  if (failure) {
    if (auto st = ValidateOutboxFailure(failure->code); !st) return fail(st.error());
  }
  const OutboxTime at = Now();

  auto tx = db_->Begin(ctx);
  if (!tx) return fail(tx.error());
  // The row is read with its lock, held until the commit, so no other settlement can change it
  // between the lease check and the write.
  auto row = GetOutboxEntryTx(ctx, *tx, lease.Key(), true);
  if (!row) return fail(row.error());
  OutboxEntry e = std::move(*row);

  // An active row past its expiry ends as expired, whoever holds it.
  if ((e.state == OutboxState::kPending || e.state == OutboxState::kLeased) && e.expiresAt <= at) {
    // The expiry is committed although the caller receives an error, so the row does not stay
    // active. This comes before the lease check, and expiresAt equal to now already counts as
    // expired.
    e = ExpireOutboxEntry(std::move(e), at);
    if (auto st = PersistOutboxEntryTx(ctx, *tx, e); !st) return fail(st.error());
    if (auto st = tx->Commit(ctx); !st) return fail(st.error());
    return OutboxSettlement{std::move(e), Error(ErrIngressOutboxEntryExpired)};
  }
  if (!OutboxLeaseMatches(e, lease, at)) return fail(ErrIngressOutboxLeaseLost);

  if (failure) {
    // The retry policy works from the code and the permanent flag; the resulting entry is stored
    // by the same write as a delivery.
    e = ApplyOutboxFailure(std::move(e), at, failure->code, failure->permanent, *options_.retryPolicy);
  } else {
    e.state = OutboxState::kDelivered;
    // The bytes and their count must be cleared together. ScanOutboxEntry compares the payload
    // with the wire hash whenever the count is positive, so a count left behind would make the row
    // unreadable.
    e.payload.clear();
    e.payloadBytes = 0;
    e.nextAttemptAt = OutboxTime{};
    e.leaseOwner.clear();
    e.leaseUntil = OutboxTime{};
    e.lastErrorCode.clear();
    e.updatedAt = at;
    e.terminalAt = at;
    e.deliveredAt = at;
  }
  if (auto st = PersistOutboxEntryTx(ctx, *tx, e); !st) return fail(st.error());
  if (auto st = tx->Commit(ctx); !st) return fail(st.error());
  return OutboxSettlement{std::move(e), std::nullopt};
}

Result<OutboxEntry> SQLOutboxRepository::MarkDelivered(const Context& ctx, const OutboxLease& lease) {
  OutboxSettlement s = Settle(ctx, lease, std::nullopt);
  // For a row that expired, the entry held in the settlement is dropped and the caller sees only
  // the error.
  if (s.err) return Fail(*s.err);
  return std::move(s.entry);
}

Result<OutboxEntry> SQLOutboxRepository::MarkFailed(const Context& ctx, const OutboxLease& lease,
                                                    const OutboxFailure& failure) {
  OutboxSettlement s = Settle(ctx, lease, failure);
  if (s.err) return Fail(*s.err);
  return std::move(s.entry);
}

Status SQLOutboxRepository::RetryReachableTarget(const Context& ctx, std::string_view targetNodeID) {
  QEL_CHECK(dht::ValidateDHTKey(targetNodeID));
  const int64_t nowMs = options_.now->NowMillis();
  // One second ahead is both the new attempt time and the lower bound of the rows touched. With
  // now at 10000, a row due at 60000 moves to 11000, while one due at 10500 keeps its time and one
  // expiring by 11000 is left alone.
  const int64_t soon = nowMs + 1000;
  auto changed = db_->Exec(ctx, kRetryReachableSQL, {std::string(targetNodeID), soon, nowMs});
  if (!changed) {
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f = base::DiagnosticErrorFields(changed.error());
      f["targetNodeId"] = std::string(targetNodeID);
      base::Diagnostic("outbox_reachable_target_retry", f);
    }
    return Fail(changed.error());
  }
  // Finding no row to bring forward is a success and is not reported.
  if (*changed > 0 && base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["targetNodeId"] = std::string(targetNodeID);
    f["rows"] = *changed;
    f["nextAttemptAt"] = soon;
    base::Diagnostic("outbox_reachable_target_retry", f);
  }
  return Ok();
}

}  // namespace qel::mesh::outbox
