/*
 * Applies a member or device addition together with its Welcomes in one serializable transaction,
 * so the control record, the joining devices' readiness, the Welcomes and the consumed key
 * packages are committed together or not at all. ApplyJoin prepares and cross-checks everything
 * before it opens the transaction, lets the control store decide on the record, then marks the
 * devices pending and stores each Welcome. The one partial commit is a control record that the
 * control store wants kept although the join fails. Both stores must use the same database handle,
 * because a single transaction serves them both.
 */
#include "qel/groupv2/membership/membership_store.hpp"

#include <set>

#include "qel/groupv2/membership/membership_errors.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Tx;

namespace {

// Joins that overlap must come out as if run one after another. PostgreSQL may refuse one of them
// for this; ApplyJoin makes a single attempt and returns the error.
constexpr base::pg::TxOptions kSerializable{base::pg::Isolation::Serializable, false};

// The test on active makes a removed device count as no row, which the caller detects from the
// number of rows updated.
constexpr std::string_view kMarkPendingSQL = R"(UPDATE group_v2_member_devices SET ready = FALSE, updated_at = $4
WHERE group_id = $1 AND user_pub = $2 AND device_id = $3 AND active)";

}  // namespace

// Must run in the transaction that has just applied the control record, since that is what makes
// the target devices active members. A failure can come after some devices were already updated,
// so the caller has to abandon the transaction. A record without target devices changes nothing.
Status MarkJoinDevicesPendingTx(const Context& ctx, base::pg::Execer& tx, int64_t nowMs,
                                const GroupControlPayload& record) {
  for (const std::string& device : record.targetDeviceIds.value_or(std::vector<std::string>{})) {
    const int64_t n = QEL_TRY(tx.Exec(ctx, kMarkPendingSQL, {record.groupId, record.targetUserPub, device, nowMs}),
                              "mark Group V2 joining device pending");
    // Zero rows means that the record names a device which is not active in the group.
    if (n != 1) return Fail(ErrJoinWelcomesMismatch);
  }
  return base::Ok();
}

// Both pointers must be non-null, which Create checks. Members are initialised in the order the
// class declares them, so db_ has to stay declared before controls_: once the parameter is moved
// from, it is null.
MembershipStore::MembershipStore(std::shared_ptr<ControlStore> controls, std::shared_ptr<WelcomeStore> welcomes)
    : db_(controls->db()), controls_(std::move(controls)), welcomes_(std::move(welcomes)) {}

Result<MembershipStore> MembershipStore::Create(std::shared_ptr<ControlStore> controls,
                                                std::shared_ptr<WelcomeStore> welcomes) {
  if (!controls || !welcomes || !controls->db() || !welcomes->db()) return Fail(ErrMembershipStoreParts);
  // The handles themselves are compared: two handles are refused even if they lead to the same
  // database.
  if (controls->db() != welcomes->db()) return Fail(ErrMembershipStoreBoundary);
  return MembershipStore(std::move(controls), std::move(welcomes));
}

// Requires a one-to-one match between target devices and Welcomes. With targets {A, B}, Welcomes
// for A and A fail on the second insert into devices, and Welcomes for A and C fail because C is
// no target. The result keeps the order of the submitted Welcomes.
Result<std::vector<PreparedWelcomeStoreRequest>> MembershipStore::PrepareWelcomes(
    std::string_view controlRecordHash, mesh::MeshTime now, const MembershipJoinSubmission& submission) const {
  const GroupControlRecord& record = submission.control.record;
  const std::vector<std::string> targets = record.targetDeviceIds.value_or(std::vector<std::string>{});
  if (targets.empty() || targets.size() != submission.welcomes.size()) return Fail(ErrJoinWelcomesMismatch);
  // The sets hold views into targets and the submission, so both must outlive them; targets is a
  // local copy for that reason too.
  const std::set<std::string_view> targetSet(targets.begin(), targets.end());
  std::set<std::string_view> devices;
  std::set<std::string_view> refs;
  std::vector<PreparedWelcomeStoreRequest> out;
  out.reserve(submission.welcomes.size());
  for (const MembershipWelcome& w : submission.welcomes) {
    const GroupWelcomeEnvelope& e = w.envelope;
    // A record without a target user or resulting epoch matches no Welcome.
    if (e.groupId != record.groupId || record.targetUserPub.empty() || e.recipientPub != record.targetUserPub ||
        e.controlRecordHash != controlRecordHash || e.stateHeadHash != controlRecordHash ||
        record.resultingMlsEpoch == 0 || e.mlsEpoch != record.resultingMlsEpoch ||
        !targetSet.contains(e.recipientDeviceId) || !devices.insert(e.recipientDeviceId).second ||
        !refs.insert(e.keyPackageRef).second) {
      return Fail(ErrJoinWelcomesMismatch);
    }
    // The actor is passed as the holder of the reservation, so each key package must have been
    // reserved by whoever signs the addition, under the id given with the Welcome.
    out.push_back(QEL_TRY(welcomes_->PrepareStoreRequest(record.actorPub, w.reservationID, now, e)));
  }
  // A target list that names a device twice can never be covered.
  if (devices.size() != targets.size()) return Fail(ErrJoinWelcomesMismatch);
  return out;
}

// An error does not always mean that nothing was written: a parked control record is committed
// before its error is returned.
Result<MembershipJoinResult> MembershipStore::ApplyJoin(const Context& ctx, const MembershipJoinSubmission& submission,
                                                        mesh::MeshTime at) {
  if (!db_ || !controls_ || !welcomes_) return Fail(ErrMembershipStoreNotInitialized);
  const GroupControlRecord& record = submission.control.record;
  if (record.action != "member_add" && record.action != "device_add") return Fail(ErrJoinAction);
  // One instant serves the whole join, so the control record and all Welcomes are judged against
  // the same time.
  const mesh::MeshTime now = welcomes_->NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  // Prepared first because the Welcomes are checked against the hash computed here, and a
  // malformed join never opens a transaction.
  PreparedControlSubmission control = QEL_TRY(controls_->PrepareControlSubmission(now, submission.control));
  std::vector<PreparedWelcomeStoreRequest> welcomes = QEL_TRY(PrepareWelcomes(control.recordHash, now, submission));

  Tx tx = QEL_TRY(db_->Begin(ctx, kSerializable), "begin Group V2 membership join");
  Result<ControlApplyResult> outcome = controls_->ApplyPreparedControlTx(ctx, &tx, now, control);
  if (!outcome) {
    // A parked record is kept as the control store decided, with nothing
    // of the join: no device change, no Welcome, no key package.
    if (ControlOutcomeNeedsCommit(outcome)) {
      QEL_CHECK(tx.Commit(ctx), "commit Group V2 pending or conflicting join control");
    }
    return Fail(outcome.error());
  }
  MembershipJoinResult result;
  result.control = std::move(*outcome);
  const ControlApplyDisposition disposition = result.control.disposition;
  // Any other outcome returns without a commit, so the control store's writes are dropped as well.
  if (disposition != ControlApplyDisposition::kAccepted && disposition != ControlApplyDisposition::kDuplicate) {
    return Fail(ErrJoinNotDurable);
  }
  // A repeated join leaves the readiness of acknowledged devices alone.
  if (disposition == ControlApplyDisposition::kAccepted) {
    QEL_CHECK(MarkJoinDevicesPendingTx(ctx, tx, nowMs, record));
  }
  // Runs for a repeated join too, with each Welcome reporting its own disposition. One failure
  // leaves the loop without a commit, which also discards the control record and the Welcomes
  // stored before it.
  for (const PreparedWelcomeStoreRequest& w : welcomes) {
    WelcomeWrite write = QEL_TRY(StoreAndConsumeWelcomeTx(ctx, &tx, nowMs, w));
    // The two lists are filled in step: entry i of each describes the i-th submitted Welcome.
    result.welcomes.push_back(std::move(write.welcome));
    result.welcomeDispositions.push_back(write.disposition);
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group V2 membership join");
  return result;
}

}  // namespace qel::groupv2
