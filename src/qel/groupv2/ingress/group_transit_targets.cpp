/*
 * Carries out a transit envelope at the relay it was addressed to and produces the receipt that
 * travels back. The settlement, Home, transport-key and Inbox handlers share one course: check
 * that the role and its payload are present, call the function or object the caller supplied for
 * that role, then encode the receipt. Each returns a body, a finished problem, or a raw failure
 * paired with the mapper that is to translate it. Client operations are only checked here, not
 * run. No state is kept between calls; keys, identities and time all come in as arguments.
 */
#include "qel/groupv2/ingress/group_transit_targets.hpp"

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_durable_receipt.hpp"

namespace qel::groupv2 {
namespace {

// Accompanies each 503 below. The 404 and 422 answers leave the delay at 0, as waiting does not
// change a missing role or a mismatched envelope.
constexpr int64_t kRetryMs = 1000;

GroupTransitTargetAnswer Problem(int status, std::string code, std::string message, int64_t retryAfterMs = 0) {
  return {"", GroupTransitProblem{status, std::move(code), std::move(message), retryAfterMs}};
}

// Shared by the three ways the Home can fail to answer for a settlement: no key, no receipt, or a
// receipt that does not encode.
GroupTransitTargetAnswer SettlementUnavailable(std::string message) {
  return Problem(503, "group_settlement_unavailable", std::move(message), kRetryMs);
}

// Keeps the error whole and chooses no status; the mapper records which stage failed.
GroupTransitTargetAnswer Failure(base::Error err, GroupTransitFailureMapper mapper) {
  GroupTransitTargetAnswer a;
  a.failure = std::move(err);
  a.mapper = mapper;
  return a;
}

}  // namespace

// Applies the settlement first and signs the receipt afterwards, so the receipt states the outcome
// and not a promise.
GroupTransitTargetAnswer HandleGroupTransitSettlementTarget(const base::Context& ctx, const GroupTransitSettle& settle,
                                                            const unsea::SigningIdentity* home,
                                                            const GroupTransitEnvelope& envelope, mesh::MeshTime now) {
  if (!settle || !envelope.payload.settlement) {
    return Problem(404, "group_unavailable", "Group settlement drain is unavailable.");
  }
  // Without its key the Home could not sign the receipt; it applies
  // nothing it cannot answer for.
  if (home == nullptr) return SettlementUnavailable("Home signing identity unavailable.");
  const GroupDeliverySettlement& settlement = *envelope.payload.settlement;
  HomeSettlementApplyResult result;
  // The origin's id and key come from the envelope and are passed along with the settlement, which
  // does not have to be believed about its own sender.
  if (auto applied = settle(ctx, settlement, envelope.originNodeId, envelope.originServerPub, now)) {
    result = *applied;
  } else if (applied.error().Is(ErrSettlementStale)) {
    // A stale settlement is answered with a signed duplicate receipt, not an error, so the sender
    // gets its confirmation. As settle returned no result, the batch, Inbox and sequence are
    // copied from the request and the time is now.
    result = {settlement.batchId,
              settlement.inboxNodeId,
              settlement.settlementSeq,
              HomeSettlementDisposition::kDuplicate,
              false,
              base::UnixMilli(now)};
  } else {
    return Failure(applied.error(), GroupTransitFailureMapper::kSettlement);
  }
  // The settlement may already be applied when this fails. A retry then goes through settle again,
  // and if it is found stale the duplicate branch above supplies the receipt.
  auto receipt = NewGroupSettlementReceipt(*home, now, envelope, result);
  if (!receipt) return SettlementUnavailable("Home settlement receipt unavailable.");
  auto body = base::EncodeJSON(*receipt);
  if (!body) return SettlementUnavailable("Home settlement receipt unavailable.");
  return {std::move(*body), std::nullopt};
}

GroupTransitTargetAnswer HandleGroupTransitHomeTarget(const base::Context& ctx, const GroupTransitHomeTarget& target,
                                                      const GroupTransitEnvelope& envelope, mesh::MeshTime now) {
  // Role flag, callback and payload are all required; an empty std::function would throw when
  // called.
  if (!target.writable || !target.accept || !envelope.payload.homeSubmission) {
    return Problem(404, "group_unavailable", "The target Group Home role is not writable on this relay.");
  }
  // Without its key the Home could not sign the receipt; it accepts
  // nothing it cannot answer for.
  if (target.home == nullptr) {
    return Problem(503, "group_home_unavailable", "The Group Home signing identity is unavailable.", kRetryMs);
  }
  const GroupHomeSubmission& submission = *envelope.payload.homeSubmission;
  const GroupApplicationEnvelope& application = submission.envelope;
  // Nothing is signed until accept has succeeded, because the receipt needs the sequence number
  // and acceptance time that it returns.
  auto accepted = target.accept(ctx, submission, now);
  if (!accepted) return Failure(accepted.error(), GroupTransitFailureMapper::kHomeIntake);
  GroupHomeDurableReceiptPayload payload;
  payload.groupId = application.groupId;
  payload.senderDeviceId = application.senderDeviceId;
  payload.messageId = application.messageId;
  payload.ciphertextHash = application.ciphertextHash;
  // Sequence, epoch, replay flag and time come from what was accepted; the identifiers, hash and
  // expiry around them come from the submission. On a replay the receipt says so through
  // idempotentReplay.
  payload.groupSeq = accepted->accepted.groupSeq;
  payload.relayEpoch = accepted->relaySet.relayEpoch;
  payload.idempotentReplay = accepted->replay();
  payload.durableAt = accepted->accepted.acceptedAt;
  payload.expiresAt = application.expiresAt;
  auto receipt = NewGroupHomeDurableReceipt(*target.home, std::move(payload));
  // Folds a signing failure into the body's result, so that signing and encoding share one 503.
  // The submission has been accepted by then, and a retry will reach accept again.
  auto body = receipt ? base::EncodeJSON(*receipt) : base::Result<std::string>(base::Fail(receipt.error()));
  if (!body) {
    return Problem(503, "group_home_receipt_unavailable", "The final Group Home durable receipt is unavailable.",
                   kRetryMs);
  }
  return {std::move(*body), std::nullopt};
}

GroupTransitTargetAnswer HandleGroupTransitInboxKeyTarget(const base::Context& ctx, bool available,
                                                          GroupTransitTransportKeys* keys, std::string_view localNodeID,
                                                          const GroupTransitEnvelope& envelope, mesh::MeshTime now) {
  if (!available || keys == nullptr || !envelope.payload.inboxTransportKey) {
    return Problem(404, "group_unavailable",
                   "The target Group Inbox transport-key role is not available on this relay.");
  }
  // The payload names its Inbox separately from the envelope's target, so it is checked on its own
  // before a key is handed out.
  if (envelope.payload.inboxTransportKey->targetInboxNodeId != localNodeID) {
    return Problem(422, "group_target_mismatch", "The Group Inbox transport-key request targets another relay.");
  }
  auto key = keys->Current(ctx, now);
  // A failure to obtain the key and a failure to encode it end in the same retryable answer.
  auto body = key ? base::EncodeJSON(*key) : base::Result<std::string>(base::Fail(key.error()));
  if (!body) {
    return Problem(503, "group_transport_key_unavailable",
                   "The current Group Inbox transport key is temporarily unavailable.", kRetryMs);
  }
  return {std::move(*body), std::nullopt};
}

GroupTransitTargetAnswer HandleGroupTransitInboxTarget(const base::Context& ctx, const GroupTransitInboxTarget& target,
                                                       const GroupTransitEnvelope& envelope, mesh::MeshTime now) {
  if (!target.available || !target.deliver || !envelope.payload.inboxDelivery) {
    return Problem(404, "group_unavailable", "The target Group Inbox role is not available on this relay.");
  }
  // The sender's identity is taken from the envelope, so deliver can compare it with the Home
  // named inside the sealed batch.
  auto accepted =
      target.deliver(ctx, *envelope.payload.inboxDelivery, envelope.originNodeId, envelope.originServerPub, now);
  if (!accepted) {
    const base::Error& err = accepted.error();
    // The first match wins, so the errors with a fixed answer are tested before those left to a
    // mapper. Only the unresolved route asks for a retry here; the two Home mismatches would recur
    // with the same batch.
    if (err.Is(ErrGroupInboxHomeNotSender)) {
      return Problem(422, "group_home_origin_mismatch",
                     "The signed transit origin is not the Home identity inside the sealed batch.");
    }
    if (err.Is(ErrGroupInboxHomeMismatch)) {
      return Problem(422, "group_home_peer_mismatch", "The Home that signed the batch is not the group's Home.");
    }
    if (err.Is(ErrGroupInboxHomeUnresolved)) {
      return Problem(503, "group_route_unavailable", "The Group Home route could not be resolved.", kRetryMs);
    }
    if (err.Is(ErrGroupInboxBatchNotOpened)) return Failure(err, GroupTransitFailureMapper::kInboxOpen);
    if (err.Is(ErrGroupInboxRoutesRefused)) return Failure(err, GroupTransitFailureMapper::kInboxRoutes);
    // Whatever matched none of the above is treated as a failure to accept.
    return Failure(err, GroupTransitFailureMapper::kInboxAccept);
  }
  // A call can succeed and still report a disposition that has no receipt form here; no receipt is
  // sent then.
  if (!accepted->supported) {
    return Problem(503, "group_inbox_unavailable", "The Group Inbox returned an unsupported durable disposition.",
                   kRetryMs);
  }
  // The receipt arrives complete from deliver, which is why this handler, unlike the Home and
  // settlement ones, needs no signing identity.
  auto body = base::EncodeJSON(accepted->receipt);
  if (!body) {
    return Problem(503, "group_inbox_unavailable", "The Group Inbox could not durably accept the transit batch.",
                   kRetryMs);
  }
  return {std::move(*body), std::nullopt};
}

// A check only, to be made before the operation is run.
base::Status CheckGroupTransitClientOperation(const GroupTransitEnvelope& envelope, std::string_view localNodeID,
                                              std::string_view localServerPub) {
  if (!envelope.payload.clientOperation) return base::Fail("missing Group client operation");
  const SealedClientOperation& op = *envelope.payload.clientOperation;
  // Both id and key must match: an operation sealed for this node id under a different server key
  // is refused.
  if (op.targetNodeId != localNodeID || op.targetServerPub != localServerPub) {
    return base::Fail("Group operation target mismatch");
  }
  // The answer is sealed for replyServerPub: only the relay that signed
  // the envelope may name itself there.
  if (op.replyServerPub != envelope.originServerPub) {
    return base::Fail("Group client operation reply key is not the transit origin");
  }
  return base::Ok();
}

}  // namespace qel::groupv2
