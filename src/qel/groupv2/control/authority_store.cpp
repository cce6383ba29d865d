/*
 * Keeps one authority row per group and decides whether an offered projection is inserted,
 * updated, left alone or refused. A write is validated first, then compared with the stored row
 * inside a serializable transaction, under a lock named after the group. Pool reads and
 * transaction reads share one function, which validates the row again before anyone uses it.
 * Relay-set verification starts from the same row and turns to the descriptor or control record
 * tables only when the set names a different state head.
 */
#include "qel/groupv2/control/authority_store.hpp"

#include "qel/base/base64.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;
using D = AuthorityWriteDisposition;

namespace {

// The column order is a contract with ReadAuthorityProjection, which picks the values by index 0
// to 5.
constexpr std::string_view kReadSQL = R"(SELECT group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, closed
FROM group_v2_authority_projections WHERE group_id = $1)";
constexpr std::string_view kInsertSQL = R"(INSERT INTO group_v2_authority_projections
  (group_id, control_epoch, owner_pub, state_head_hash, relay_epoch, closed, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, (extract(epoch FROM clock_timestamp()) * 1000)::bigint))";
// Takes the same six parameters in the same order as the insert, so one helper can run either
// statement.
constexpr std::string_view kUpdateSQL = R"(UPDATE group_v2_authority_projections
SET control_epoch = $2, owner_pub = $3, state_head_hash = $4, relay_epoch = $5, closed = $6,
    updated_at = (extract(epoch FROM clock_timestamp()) * 1000)::bigint
WHERE group_id = $1)";
constexpr std::string_view kGenesisStateSQL = "SELECT 1 FROM group_v2_descriptors WHERE group_id = $1";
constexpr std::string_view kRetainedStateSQL =
    "SELECT 1 FROM group_v2_control_records WHERE group_id = $1 AND record_hash = $2 LIMIT 1";

// The result travels as a detail of the error, so a refused caller still learns the stored epoch.
Result<AuthorityWriteResult> Refused(const Error& err, AuthorityWriteResult result) {
  return Fail(err.WithDetail(result));
}

}  // namespace

std::string_view AuthorityWriteDispositionToWire(AuthorityWriteDisposition d) {
  switch (d) {
    case D::kNone: return "";
    case D::kInserted: return "inserted";
    case D::kUpdated: return "updated";
    case D::kDuplicate: return "duplicate";
    case D::kStale: return "stale";
    case D::kConflict: return "conflict";
    case D::kCASMismatch: return "cas_mismatch";
  }
  return "";
}

Status ValidateAuthorityProjection(const AuthorityProjection& p) {
  // The key itself is not used; building it is the test of the group id's form.
  if (auto key = mesh::dht::GroupRelaySetKey(p.groupID); !key) return Fail(WrapCoded(ErrAuthorityGroupID, key.error()));
  if (!IsJSONSafeUint(p.controlEpoch)) return Fail(ErrAuthorityControlEpoch);
  if (!IsPositiveJSONSafeUint(p.relayEpoch)) return Fail(ErrAuthorityRelayEpoch);
  if (!mesh::IsCanonicalPublicKey(p.ownerPub)) return Fail(ErrAuthorityOwnerPub);
  auto head = base::HexDecode(p.stateHeadHash);
  // Comparing the bytes encoded again with the input allows one spelling per hash: 64 times 'A' is
  // refused, 64 times 'a' passes.
  if (!head || head->size() != 32 || base::HexEncode(std::span<const uint8_t>(*head)) != p.stateHeadHash) {
    return Fail(ErrAuthorityStateHead);
  }
  return base::Ok();
}

Result<std::optional<AuthorityProjection>> ReadAuthorityProjection(const Context& ctx, base::pg::Execer& db,
                                                                   std::string_view groupID) {
  Rows rows = QEL_TRY(db.Query(ctx, kReadSQL, {groupID}), "read group authority projection");
  if (rows.Empty()) return std::optional<AuthorityProjection>();
  const auto row = rows[0];
  // Tested while still signed, because a cast would turn -1 into 18446744073709551615.
  if (row.Int(1) < 0 || row.Int(4) <= 0) return Fail(StoredStateError(ErrStoredAuthority));
  AuthorityProjection p{std::string(row.Text(0)), static_cast<uint64_t>(row.Int(1)), std::string(row.Text(2)),
                        std::string(row.Text(3)), static_cast<uint64_t>(row.Int(4)), row.Bool(5)};
  QEL_CHECK(ValidateAuthorityProjection(p), "validate stored group authority projection");
  return std::optional<AuthorityProjection>(std::move(p));
}

AuthorityStore::AuthorityStore(std::shared_ptr<base::pg::Pool> db) : db_(std::move(db)) {}

Result<std::optional<AuthorityProjection>> AuthorityStore::Get(const Context& ctx, std::string_view groupID) {
  if (!db_) return Fail(ErrAuthorityStoreNotInitialized);
  QEL_CHECK(mesh::dht::GroupRelaySetKey(groupID));
  return ReadAuthorityProjection(ctx, *db_, groupID);
}

Result<AuthorityWriteResult> AuthorityStore::PutConfirmed(const Context& ctx, const AuthorityProjection& p,
                                                          std::optional<uint64_t> expected) {
  if (!db_) return Fail(ErrAuthorityStoreNotInitialized);
  QEL_CHECK(ValidateAuthorityProjection(p));
  if (expected && !IsJSONSafeUint(*expected)) return Fail(ErrAuthorityExpectedEpoch);

  Tx tx = QEL_TRY(db_->Begin(ctx, {base::pg::Isolation::Serializable, false}), "begin group authority transaction");
  // The lock is named by domain and group id, not taken on the row, so it also covers a group that
  // has no row yet. It lasts until the transaction ends.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, base::pg::HashLockKey(kAuthorityLockDomain, {p.groupID})),
            "lock group authority projection");
  std::optional<AuthorityProjection> stored = QEL_TRY(ReadAuthorityProjection(ctx, tx, p.groupID));
  // The only place that commits. Every return that bypasses it, duplicate and stale included,
  // leaves the table as it was.
  const auto write = [&](std::string_view sql, D d, std::string_view step) -> Result<AuthorityWriteResult> {
    QEL_CHECK(tx.Exec(ctx, sql, {p.groupID, p.controlEpoch, p.ownerPub, p.stateHeadHash, p.relayEpoch, p.closed}),
              step);
    QEL_CHECK(tx.Commit(ctx), "commit group authority projection");
    return AuthorityWriteResult{d, p.controlEpoch};
  };
  if (!stored) {
    // A missing row counts as epoch 0: expecting 0 inserts, expecting 2 is a mismatch that reports
    // 0.
    if (expected && *expected != 0) return Refused(Error(ErrAuthorityCASMismatch), {D::kCASMismatch, 0});
    return write(kInsertSQL, D::kInserted, "insert group authority projection");
  }
  const uint64_t current = stored->controlEpoch;
  // Comes before the duplicate check, so even an identical projection is refused when the expected
  // epoch is wrong.
  if (expected && *expected != current) return Refused(Error(ErrAuthorityCASMismatch), {D::kCASMismatch, current});
  const bool identical = *stored == p;
  // Closing is final. Repeating the closing projection succeeds as a duplicate; anything else
  // fails, even with a higher epoch.
  if (stored->closed) {
    if (identical) return AuthorityWriteResult{D::kDuplicate, current};
    return Refused(Error(ErrAuthorityClosed), {D::kNone, current});
  }
  // An older epoch is a successful result, not an error. It is decided before the owner check, so
  // an old projection with another owner is also just stale.
  if (p.controlEpoch < current) return AuthorityWriteResult{D::kStale, current};
  if (p.ownerPub != stored->ownerPub) {
    // No action can give or take the owner role: an owner other than the
    // one this relay trusts is another group under this id.
    return Refused(
        Error::Coded(ErrAuthorityOwnerChange, std::string(ErrAuthorityOwnerChange.text), Error(ErrAuthorityConflict)),
        {D::kConflict, current});
  }
  if (p.controlEpoch > current) {
    // The relay epoch may stay equal while the control epoch rises, but may not drop: going from
    // control 5, relay 3 to control 6, relay 2 is refused.
    if (p.relayEpoch < stored->relayEpoch) return Refused(Error(ErrRelayEpochStale), {D::kNone, current});
    return write(kUpdateSQL, D::kUpdated, "update group authority projection");
  }
  if (identical) return AuthorityWriteResult{D::kDuplicate, current};
  // Here the epochs are equal but some other field differs, so two states claim the same epoch and
  // the stored one stays.
  return Refused(Error(ErrAuthorityConflict), {D::kConflict, current});
}

Result<std::string> AuthorityStore::ResolveGroupRelayOwner(const Context& ctx,
                                                           const mesh::dht::GroupRelaySetRecord& set) {
  std::optional<AuthorityProjection> p = QEL_TRY(Get(ctx, set.groupId));
  if (!p) return Fail(ErrAuthorityNotFound);
  if (p->closed) return Fail(ErrAuthorityClosed);
  // A set that names an earlier head still resolves, provided this relay holds that state; the
  // current head needs no second query.
  if (set.previousStateHeadHash != p->stateHeadHash) {
    bool held = QEL_TRY(HasConfirmedControlState(ctx, set.groupId, set.previousStateHeadHash));
    if (!held) return Fail(ErrRelaySetHeadMismatch);
  }
  // An equal relay epoch passes: with 2 stored, 1 is refused while 2 and 3 are accepted.
  if (set.relayEpoch < p->relayEpoch) return Fail(ErrRelayEpochStale);
  return p->ownerPub;
}

Result<bool> AuthorityStore::HasConfirmedControlState(const Context& ctx, std::string_view groupID,
                                                      std::string_view stateHeadHash) {
  if (!db_) return Fail(ErrAuthorityStoreNotInitialized);
  // The genesis state is looked up by the group's descriptor row, without comparing a hash; other
  // states must match a control record's hash.
  if (stateHeadHash == kGenesisStateHeadHash) {
    Rows rows = QEL_TRY(db_->Query(ctx, kGenesisStateSQL, {groupID}), "check Group V2 genesis authority state");
    return !rows.Empty();
  }
  Rows rows =
      QEL_TRY(db_->Query(ctx, kRetainedStateSQL, {groupID, stateHeadHash}), "check retained Group V2 authority state");
  return !rows.Empty();
}

}  // namespace qel::groupv2
