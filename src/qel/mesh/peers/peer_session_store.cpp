/*
 * Turns peer handshake and request state into SQL, and database results back into the peer error
 * values. A challenge is inserted, read back, and then consumed in the transaction that inserts
 * its session; later requests load that session and record their nonce against it. The conditions
 * inside the statements make the decision, and when one of them touches no row, a second read only
 * picks the error to report. Calls share nothing but the pool, and times reach the database as
 * Unix ms. Expired rows are removed separately, in transactions of limited size.
 */
#include "qel/mesh/peers/peer_session_store.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "qel/base/base64.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// PostgreSQL's SQLSTATE for a broken unique constraint.
constexpr std::string_view kUniqueViolation = "23505";

// $9 fills both issued_at and created_at. consumed_at starts at 0, the value the consuming UPDATE
// requires.
constexpr std::string_view kInsertChallengeSQL =
    "INSERT INTO mesh_peer_challenges (challenge_id, initiator_node_id, initiator_server_pub, responder_node_id, "
    "selected_protocol, challenge_secret_hash, initiator_nonce, responder_nonce, issued_at, expires_at, "
    "replay_until, consumed_at, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 0, $9)";

// GetChallenge reads these columns by position, 0 to 11, so a change of order here must be made
// there too.
constexpr std::string_view kSelectChallengeSQL =
    "SELECT challenge_id, initiator_node_id, initiator_server_pub, responder_node_id, selected_protocol, "
    "challenge_secret_hash, initiator_nonce, responder_nonce, issued_at, expires_at, replay_until, consumed_at "
    "FROM mesh_peer_challenges WHERE challenge_id = $1";

// $6 is both the consumption time and the limit for expiry: a challenge with expires_at 1000 can
// be consumed at 999 but not at 1000. RETURNING gives a row only if the update took place.
constexpr std::string_view kConsumeChallengeSQL =
    "UPDATE mesh_peer_challenges SET consumed_at = $6 "
    "WHERE challenge_id = $1 AND initiator_node_id = $2 AND initiator_server_pub = $3 "
    "AND responder_node_id = $4 AND selected_protocol = $5 AND consumed_at = 0 AND expires_at > $6 "
    "RETURNING challenge_id";

// Looks up by id alone, so it also finds a row that the UPDATE passed over because of its state or
// bindings.
constexpr std::string_view kClassifyChallengeSQL =
    "SELECT expires_at, consumed_at FROM mesh_peer_challenges WHERE challenge_id = $1";

constexpr std::string_view kInsertSessionSQL =
    "INSERT INTO mesh_peer_sessions (session_id, token_hash, initiator_node_id, initiator_server_pub, "
    "responder_node_id, selected_protocol, issued_at, expires_at, revoked_at, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $7)";

// GetSession reads these columns by position, 0 to 8.
constexpr std::string_view kSelectSessionSQL =
    "SELECT session_id, token_hash, initiator_node_id, initiator_server_pub, responder_node_id, selected_protocol, "
    "issued_at, expires_at, revoked_at FROM mesh_peer_sessions WHERE session_id = $1";

// The nonce is taken only while the session row still matches what the
// caller authenticated against, in the same statement.
constexpr std::string_view kConsumeNonceSQL =
    "INSERT INTO mesh_peer_request_nonces (session_id, nonce, request_id, consumed_at, expires_at) "
    "SELECT s.session_id, $2, $3, $4, $5 FROM mesh_peer_sessions s "
    "WHERE s.session_id = $1 AND s.token_hash = $6 AND s.initiator_node_id = $7 AND s.initiator_server_pub = $8 "
    "AND s.responder_node_id = $9 AND s.selected_protocol = $10 AND s.expires_at = $11 "
    "AND s.expires_at > $4 AND s.revoked_at = 0 "
    "ON CONFLICT (session_id, nonce) DO NOTHING RETURNING nonce";

// Ignores expires_at: a nonce counts as taken for as long as its row exists, even past its
// retention.
constexpr std::string_view kNonceExistsSQL =
    "SELECT 1 FROM mesh_peer_request_nonces WHERE session_id = $1 AND nonce = $2";

// PostgreSQL's DELETE has no LIMIT, so the inner SELECT picks and locks at most $2 rows, oldest
// first, and the DELETE joins to them.
constexpr std::string_view kPurgeNoncesSQL =
    "WITH doomed AS (SELECT session_id, nonce FROM mesh_peer_request_nonces WHERE expires_at <= $1 "
    "ORDER BY expires_at, session_id, nonce LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "DELETE FROM mesh_peer_request_nonces n USING doomed d WHERE n.session_id = d.session_id AND n.nonce = d.nonce";

// Cuts by replay_until and not expires_at, because the row is what keeps the initiator nonce
// taken. If a 60 s challenge for a 90 s request were deleted at 60 s, the same request could be
// accepted again during the last 30 s.
constexpr std::string_view kPurgeChallengesSQL =
    "WITH doomed AS (SELECT challenge_id FROM mesh_peer_challenges WHERE replay_until <= $1 "
    "ORDER BY replay_until, challenge_id LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "DELETE FROM mesh_peer_challenges c USING doomed d WHERE c.challenge_id = d.challenge_id";

// revoked_at > 0 is needed because 0 means not revoked. Without it, 0 <= $1 would select the live
// sessions as well.
constexpr std::string_view kPurgeSessionsSQL =
    "WITH doomed AS (SELECT session_id FROM mesh_peer_sessions "
    "WHERE expires_at <= $1 OR (revoked_at > 0 AND revoked_at <= $1) "
    "ORDER BY expires_at, session_id LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "DELETE FROM mesh_peer_sessions s USING doomed d WHERE s.session_id = d.session_id";

// The constraint name matters as much as the code, since one insert can break different unique
// keys that mean different things. The names passed in must match the schema, or the raw database
// error is returned instead.
bool IsUniqueViolation(const Error& err, std::string_view constraint) {
  return base::pg::SqlState(err) == kUniqueViolation && base::pg::ConstraintName(err) == constraint;
}

// Produces the one form that DecodePeerDigest accepts, and the form token_hash is compared in.
std::string DigestHex(const base::Sha256Digest& d) { return base::HexEncode(std::span<const uint8_t>(d)); }

// Values out of range fall back to the default and are not clamped: 0 and 1001 both give 100,
// while 1000 stays 1000.
int EffectiveBudget(int budget) {
  return budget < 1 || budget > kMaxPeerPurgeBudget ? kDefaultPeerPurgeBudget : budget;
}

Error WrapAs(std::string_view text, const Error& cause) {
  return Error::Wrapped(std::string(text) + ": " + cause.Text(), cause);
}

}  // namespace

// Encoding the bytes again and comparing with the input catches text that decodes but is not
// canonical, such as upper-case digits. The size check also keeps the copy below within the
// 32-byte digest.
Result<base::Sha256Digest> DecodePeerDigest(std::string_view text) {
  auto raw = base::HexDecode(text);
  if (!raw || raw->size() != 32 || base::HexEncode(std::span<const uint8_t>(*raw)) != text) {
    return Fail(ErrPeerDigestNotCanonical);
  }
  base::Sha256Digest d;
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

// The two unique keys lead to different answers. A taken challenge id is a conflict, which a retry
// with a new id can solve; a taken initiator nonce is a replay, which no new id can solve.
Status SQLPeerSessionStore::CreateChallenge(const Context& ctx, const PeerChallengeState& c) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  auto r = db_->Exec(
      ctx, kInsertChallengeSQL,
      {c.challengeID, c.initiatorNodeID, c.initiatorServerPub, c.responderNodeID, c.selectedProtocol,
       DigestHex(c.challengeSecretHash), c.initiatorNonce, c.responderNonce, c.issuedAt, c.expiresAt, c.replayUntil});
  if (r) return Ok();
  if (IsUniqueViolation(r.error(), "mesh_peer_challenges_pkey")) return Fail(ErrPeerStateConflict);
  // This initiator already used this nonce in a challenge request we still keep.
  if (IsUniqueViolation(r.error(), "mesh_peer_challenges_initiator_nonce_uq")) return Fail(ErrPeerReplay);
  return Fail(r.error());
}

// Reads without locking, so a challenge returned as usable may be consumed or expire before the
// caller acts on it. ConsumeChallengeAndCreateSession therefore tests the same conditions again.
Result<PeerChallengeState> SQLPeerSessionStore::GetChallenge(const Context& ctx, std::string_view challengeID,
                                                             MeshTime now) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  int64_t nowMs = UnixMilli(MeshNowOr(now));
  base::pg::Rows rows;
  auto row = db_->QueryRow(ctx, kSelectChallengeSQL, {challengeID}, rows);
  if (!row) {
    if (row.error().Is(base::pg::ErrNoRows)) return Fail(ErrPeerStateNotFound);
    return Fail(row.error());
  }
  PeerChallengeState c;
  c.challengeID = row->Text(0);
  c.initiatorNodeID = row->Text(1);
  c.initiatorServerPub = row->Text(2);
  c.responderNodeID = row->Text(3);
  c.selectedProtocol = row->Text(4);
  // A digest that does not decode is reported before expiry or consumption is looked at, so a
  // damaged row does not pass for an ordinary outcome.
  auto hash = DecodePeerDigest(row->Text(5));
  if (!hash) return Fail(WrapAs("decode peer challenge secret hash", hash.error()));
  c.challengeSecretHash = *hash;
  c.initiatorNonce = row->Text(6);
  c.responderNonce = row->Text(7);
  c.issuedAt = row->Int(8);
  c.expiresAt = row->Int(9);
  c.replayUntil = row->Int(10);
  c.consumedAt = row->Int(11);
  // Expiry first: a consumed challenge that has also expired is just expired.
  if (nowMs >= c.expiresAt) return Fail(ErrPeerStateExpired);
  if (c.consumedAt != 0) return Fail(ErrPeerReplay);
  return c;
}

// Consumes first and inserts second, so of several callers with one challenge only the one whose
// UPDATE succeeded goes on to insert a session. Each early return leaves the transaction
// uncommitted and so undoes both steps.
Status SQLPeerSessionStore::ConsumeChallengeAndCreateSession(const Context& ctx, std::string_view challengeID,
                                                             const PeerSessionState& s, MeshTime now) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  int64_t nowMs = UnixMilli(MeshNowOr(now));
  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));  // rolls back unless committed

  // The row lock makes concurrent consumers of one challenge wait; the
  // second then sees consumed_at set and updates nothing.
  base::pg::Rows consumed = QEL_TRY(
      tx.Query(ctx, kConsumeChallengeSQL,
               {challengeID, s.initiatorNodeID, s.initiatorServerPub, s.responderNodeID, s.selectedProtocol, nowMs}));
  // No row came back, so at least one condition failed. The rest of this block only finds out
  // which and changes nothing.
  if (consumed.Empty()) {
    base::pg::Rows holder;
    auto row = tx.QueryRow(ctx, kClassifyChallengeSQL, {challengeID}, holder);
    if (!row) {
      if (row.error().Is(base::pg::ErrNoRows)) return Fail(ErrPeerStateNotFound);
      return Fail(row.error());
    }
    int64_t expiresAt = row->Int(0);
    int64_t consumedAt = row->Int(1);
    // Consumption is tested before expiry here, the reverse of GetChallenge: a challenge that is
    // both consumed and expired gives a replay here and an expiry there.
    if (consumedAt != 0) return Fail(ErrPeerReplay);
    // Live and unconsumed, so its bindings differ from the session's.
    if (nowMs < expiresAt) return Fail(ErrPeerStateConflict);
    return Fail(ErrPeerStateExpired);
  }

  auto inserted = tx.Exec(ctx, kInsertSessionSQL,
                          {s.sessionID, DigestHex(s.tokenHash), s.initiatorNodeID, s.initiatorServerPub,
                           s.responderNodeID, s.selectedProtocol, s.issuedAt, s.expiresAt});
  if (!inserted) {
    // Rolling back unconsumes the challenge, so a retry with a fresh
    // session id can still use it.
    if (IsUniqueViolation(inserted.error(), "mesh_peer_sessions_pkey")) return Fail(ErrPeerStateConflict);
    return Fail(inserted.error());
  }
  // The consumed mark and the session become visible to others together at this point, and a
  // failed commit is returned to the caller.
  return tx.Commit(ctx);
}

Result<PeerSessionState> SQLPeerSessionStore::GetSession(const Context& ctx, std::string_view sessionID,
                                                         MeshTime now) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  int64_t nowMs = UnixMilli(MeshNowOr(now));
  base::pg::Rows rows;
  auto row = db_->QueryRow(ctx, kSelectSessionSQL, {sessionID}, rows);
  if (!row) {
    if (row.error().Is(base::pg::ErrNoRows)) return Fail(ErrPeerStateNotFound);
    return Fail(row.error());
  }
  PeerSessionState s;
  s.sessionID = row->Text(0);
  auto hash = DecodePeerDigest(row->Text(1));
  if (!hash) return Fail(WrapAs("decode peer session token hash", hash.error()));
  s.tokenHash = *hash;
  s.initiatorNodeID = row->Text(2);
  s.initiatorServerPub = row->Text(3);
  s.responderNodeID = row->Text(4);
  s.selectedProtocol = row->Text(5);
  s.issuedAt = row->Int(6);
  s.expiresAt = row->Int(7);
  s.revokedAt = row->Int(8);
  // Any non-zero revokedAt ends the session, whatever time it holds, and the caller cannot tell
  // revocation from expiry.
  if (nowMs >= s.expiresAt || s.revokedAt != 0) return Fail(ErrPeerStateExpired);
  return s;
}

Status SQLPeerSessionStore::ConsumeRequestNonce(const Context& ctx, const PeerSessionState& s,
                                                const base::Sha256Digest& tokenHash, std::string_view nonce,
                                                std::string_view requestID, MeshTime now, MeshTime retentionEnd) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  // Resolved once, so the retention check and the SQL use the same instant even if `now` was left
  // unset.
  MeshTime effectiveNow = MeshNowOr(now);
  int64_t nowMs = UnixMilli(effectiveNow);
  // For now 1000 and a session ending at 5000, a retention end from 1001 to 5000 passes, while
  // 1000 and 5001 are refused before the database is asked.
  int64_t retentionMs = UnixMilli(retentionEnd);
  // The nonce is kept only while a request carrying it could still pass,
  // and never beyond the session.
  if (retentionEnd <= effectiveNow || retentionMs > s.expiresAt) return Fail(ErrPeerStateExpired);

  auto rows = db_->Query(ctx, kConsumeNonceSQL,
                         {s.sessionID, nonce, requestID, nowMs, retentionMs, DigestHex(tokenHash), s.initiatorNodeID,
                          s.initiatorServerPub, s.responderNodeID, s.selectedProtocol, s.expiresAt});
  if (!rows) return Fail(rows.error());
  // A returned row proves that the session matched and the nonce was new. An empty result can mean
  // either a taken nonce or a session that no longer matches.
  if (!rows->Empty()) return Ok();

  // Runs after the decision and only chooses the error, so a change between the two statements can
  // alter the message but cannot let the request through.
  bool taken = QEL_TRY(RequestNonceTaken(ctx, s.sessionID, nonce));
  return Fail(taken ? ErrPeerReplay : ErrPeerStateExpired);  // otherwise the session is gone, changed or ended
}

// Finding no row is a normal answer here, and other errors are passed on so that a failed lookup
// is not read as "not taken".
Result<bool> SQLPeerSessionStore::RequestNonceTaken(const Context& ctx, std::string_view sessionID,
                                                    std::string_view nonce) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  base::pg::Rows holder;
  auto seen = db_->QueryRow(ctx, kNonceExistsSQL, {sessionID, nonce}, holder);
  if (seen) return true;
  if (seen.error().Is(base::pg::ErrNoRows)) return false;
  return Fail(seen.error());
}

Result<int64_t> SQLPeerSessionStore::PurgeExpiredPeerStateBatch(const Context& ctx, MeshTime now, int budget) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  int64_t nowMs = UnixMilli(MeshNowOr(now));
  // The three statements share one budget: with 100, deleting 60 nonces and 30 challenges leaves
  // 10 for sessions. A total equal to the budget thus tells the caller that more rows may remain.
  int64_t remaining = EffectiveBudget(budget);
  int64_t total = 0;
  base::pg::Tx tx = QEL_TRY(db_->Begin(ctx));
  for (std::string_view sql : {kPurgeNoncesSQL, kPurgeChallengesSQL, kPurgeSessionsSQL}) {
    if (remaining <= 0) break;
    // A failure here leaves the function with the transaction uncommitted, so deletions by the
    // earlier statements are undone too.
    int64_t deleted = QEL_TRY(tx.Exec(ctx, sql, {nowMs, remaining}));
    total += deleted;
    remaining -= deleted;
  }
  QEL_CHECK(tx.Commit(ctx));
  return total;
}

Result<int64_t> SQLPeerSessionStore::PurgeExpiredPeerState(const Context& ctx, MeshTime now, int budget) const {
  if (!db_) return Fail(ErrPeerSessionStoreNotInitialized);
  // One cut-off for every batch, so the loop works through a fixed set.
  MeshTime cutoff = MeshNowOr(now);
  // Must be the effective budget, as the loop ends by comparing against it. With a raw budget of
  // 0, each batch would use 100 rows and `deleted < 0` would never be true.
  int64_t full = EffectiveBudget(budget);
  int64_t total = 0;
  for (;;) {
    // Looked at between batches. Batches already committed stay deleted, but their count is not
    // returned with the error.
    if (auto err = ctx.Err()) return Fail(*err);
    int64_t deleted = QEL_TRY(PurgeExpiredPeerStateBatch(ctx, cutoff, static_cast<int>(full)));
    total += deleted;
    // With a budget of 100, 250 expired rows take batches of 100, 100 and 50. Exactly 200 rows
    // take a third batch that deletes nothing, since a full batch cannot show that it was the
    // last.
    if (deleted < full) return total;
  }
}

}  // namespace qel::mesh
