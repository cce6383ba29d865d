/*
 * Stores a "dm" envelope as a direct message, together with its event and push candidate.
 * MeshDMDestinationAdapter holds the shared stores and makes one MeshDMDestinationCallAdapter for
 * each Deliver, which the service calls back inside the delivery transaction. That call object
 * carries out what the outcome does not hold: whether a message row was created, and the details
 * of a message-id conflict. Deliver reads both after the service has returned, and writes the
 * conflict record outside the transaction that was rolled back.
 */
#include "qel/mesh/delivery/dm_destination.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/diagnostics.hpp"
#include "qel/config/env.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// One day, 86,400,000 ms: the longest life of a push candidate, cut short when the envelope
// expires sooner.
constexpr int64_t kPushCandidateTTLMs = 24 * 3600 * 1000;

// True only for text without surrounding whitespace: "a" passes, " a" fails. Empty text needs its
// own test because trimming leaves it equal to itself.
bool TrimmedNonEmpty(std::string_view s) { return !s.empty() && config::TrimSpace(s) == s; }
bool Blank(std::string_view s) { return config::TrimSpace(s).empty(); }

}  // namespace

// For a dm the payload hash is the envelope id itself, so both request fields are compared with
// that one value. The checks stop at the first failure, so their order decides which error a
// request with several mismatches gets.
Result<messaging::DMPayload> MapMeshDMDestinationPayload(const DestinationDeliveryRequest& request) {
  const MeshEnvelope& e = request.envelope;
  if (request.identity.targetType != kMailboxTargetType) {
    return Fail(Error("mesh dm destination targetType must be mailbox"));
  }
  if (e.kind != "dm") return Fail(Error("mesh dm destination requires a dm envelope"));
  // The envelope id was checked against its content where it entered.
  if (request.identity.envelopeID != e.envelopeId || request.payloadHash != e.envelopeId) {
    return Fail(Error("mesh dm destination envelope identity is invalid"));
  }
  if (request.identity.targetNodeID != e.transit.targetNodeId) {
    return Fail(Error("mesh dm destination target node does not match envelope transit"));
  }
  // An unset expiry is refused outright, before any conversion. The rest must agree to the
  // millisecond.
  if (request.expiresAt == MeshTime{} || UnixMilli(request.expiresAt) != e.expiresAt) {
    return Fail(Error("mesh dm destination expiry does not match envelope"));
  }
  // Both keys go to the store as they stand, so surrounding whitespace is refused and not trimmed.
  // A message to oneself is refused too.
  if (!TrimmedNonEmpty(e.fromPub) || !TrimmedNonEmpty(e.toPub) || e.fromPub == e.toPub) {
    return Fail(Error("mesh dm destination owner route is invalid"));
  }
  // The message id is held by both the envelope and its payload; after this check either copy may
  // be used.
  if (!TrimmedNonEmpty(e.messageId) || e.messageId != e.payload.messageId) {
    return Fail(Error("mesh dm destination messageId is invalid"));
  }
  const MeshEncryptedPayload& p = e.payload;
  // Values with surrounding whitespace pass, as they are copied unaltered; only wholly blank ones
  // fail. A signature algorithm other than these two names is refused, an empty one included.
  if (Blank(p.ciphertext) || Blank(p.iv) || Blank(p.sender) || Blank(p.signature) ||
      (p.sigAlg != "p256-sha256" && p.sigAlg != "p256-sha256-ciphertext-v1")) {
    return Fail(Error("mesh dm destination payload is invalid"));
  }
  messaging::DMPayload out;
  out.Ciphertext = p.ciphertext;
  out.IV = p.iv;
  out.Sender = p.sender;
  out.Timestamp = p.timestamp;
  out.MessageId = p.messageId;
  out.Signature = p.signature;
  out.SigAlg = p.sigAlg;
  return out;
}

std::string MeshDMDurableResultHash(const DestinationDeliveryRequest& request, const messaging::DMPayload& payload) {
  // The zero bytes mark where one part ends, so moving a character across a boundary changes the
  // hash. They are added with push_back because appending the literal "\0" would add nothing.
  std::string text(kMeshDMResultDomain);
  text.push_back('\0');
  text += request.identity.targetNodeID;
  text.push_back('\0');
  text += messaging::DmEnvelopeHash(request.envelope.fromPub, request.envelope.toPub, payload);
  return DestinationResultHash(text);
}

// The pool is used only to record a conflict, but it is required up front so that a delivery
// cannot reach that step without it.
Status MeshDMDestinationAdapter::Ready() const {
  if (!db_ || dms_ == nullptr || dms_->MailboxQuota() == nullptr || events_ == nullptr || pushOutbox_ == nullptr) {
    return Fail(Error("mesh dm destination adapter is not initialized"));
  }
  return base::Ok();
}

Result<DestinationDurableResult> MeshDMDestinationCallAdapter::StoreDurably(const Context& ctx, base::pg::Tx& tx,
                                                                            const DestinationDeliveryRequest& request) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (destination_ == nullptr) return Fail(Error("mesh dm destination call is not initialized"));
  QEL_CHECK(destination_->Ready());
  messaging::DMPayload payload = QEL_TRY(MapMeshDMDestinationPayload(request));
  const std::string resultHash = MeshDMDurableResultHash(request, payload);
  const MeshEnvelope& envelope = request.envelope;
  const MeshDMDestinationAdapter& d = *destination_;

  messaging::DMSendOptions send;
  // Makes the send join the delivery's transaction, so that the message, its event and its push
  // candidate commit or roll back together with the receipt.
  send.tx = &tx;
  // The store admits the message under the mailbox quota before it inserts.
  send.afterInsert = [&](base::pg::Tx& t, const messaging::DMMessage& m) -> Status {
    std::string data = QEL_TRY(messaging::EncodeDMEventData(m));
    // The event belongs to the recipient, with the sender as its scope.
    QEL_CHECK(d.events_->PublishRelayEvent(ctx, t, m.ToPub, "dm", m.FromPub, m.CreatedAt, data));
    // A suppressed message still has its event; only the push candidate is left out.
    if (!messaging::SuppressMessageNotification(m.MessageID)) {
      messaging::PushNotifyCandidate c;
      c.OwnerPub = m.ToPub;
      c.FromPub = m.FromPub;
      c.EventType = "dm_message";
      c.ConversationType = "dm";
      // For recipient R, sender S and message m1 the key is "dm_message:R:S:m1".
      c.DedupeKey = "dm_message:" + m.ToPub + ":" + m.FromPub + ":" + m.MessageID;
      c.MessageID = m.MessageID;
      // The mapped payload carries no preview, so it is taken from the envelope.
      if (envelope.encryptedPreview) {
        const MeshEncryptedPreview& p = *envelope.encryptedPreview;
        c.EncryptedPreview = messaging::EncryptedPreviewV1{p.version, p.ciphertext, p.iv, p.sender};
      }
      // The earlier limit wins: an envelope with two hours left gives two hours, one with three
      // days left gives 24 hours.
      const int64_t expires = std::min(UnixMilli(NormalizeDeliveryTime(request.expiresAt)),
                                       d.pushOutbox_->clock().NowMillis() + kPushCandidateTTLMs);
      // An owner without an authorized push route queues nothing; only an
      // error ends the delivery.
      // The worker is woken once the delivery commits, when a row was queued.
      QEL_CHECK(d.pushOutbox_->EnqueueAuthorizedAndWakeTx(ctx, t, expires, c));
    }
    return base::Ok();
  };
  messaging::DMSendResult sent = QEL_TRY(d.dms_->send(ctx, envelope.fromPub, envelope.toPub, payload, send));
  // The store reports a conflict inside a successful result. It has to become an error here, or
  // the delivery would commit with a receipt for a message that was refused. The marker holds no
  // data, so the details are kept in this object, which outlives the rollback.
  if (sent.conflict) {
    conflict_ = sent.conflict;
    return Fail(Error(messaging::ErrMessageIDConflict).WithDetail(MeshDMMessageConflictError{}));
  }
  // False when the mailbox already held the message; the delivery succeeds all the same and
  // returns the same hash.
  created_ = sent.created;
  return DestinationDurableResult{resultHash};
}

Result<DestinationDeliveryOutcome> MeshDMDestinationAdapter::Deliver(const Context& ctx,
                                                                     const DestinationDeliveryService* service,
                                                                     const DestinationDeliveryRequest& request) const {
  if (service == nullptr) return Fail(Error("mesh dm destination delivery is not initialized"));
  QEL_CHECK(Ready());
  const base::MessageStageFunc timing =
      base::BeginMessageTiming("destination", request.envelope.envelopeId, request.envelope.messageId);
  // Lives on this stack frame beyond the service call, so its results can be read below. For a
  // repeated delivery StoreDurably does not run and created() stays false.
  MeshDMDestinationCallAdapter call(this);
  auto outcome = service->Deliver(ctx, &call, request);
  timing("commit", base::DiagnosticFields{{"ok", outcome.has_value()}, {"created", call.created()}});
  if (outcome) {
    // The event store and the push outbox were woken from the commit.
    timing("notify");
    return outcome;
  }
  // Only the marker type leads to a conflict record. Any other error goes back to the caller
  // unchanged.
  if (outcome.error().As<MeshDMMessageConflictError>() == nullptr) return outcome;
  const auto& diag = call.conflict();
  if (!diag) return Fail(Error("mesh dm conflict diagnostic is unavailable"));
  // The delivery has rolled back; the record is written on its own, also
  // when the caller has gone away.
  auto st = messaging::QuarantineEnvelopeConflict(ctx.Detached(), *db_, pushOutbox_->clock().NowMillis(), diag->scope,
                                                  diag->ownerPub, "", diag->fromPub, diag->messageID,
                                                  diag->existingHash, diag->incomingHash);
  // When the record cannot be written, this error takes the place of the conflict, so the caller
  // no longer sees ErrMessageIDConflict.
  if (!st) return Fail(st.error().Wrap("persist mesh dm conflict diagnostic"));
  return outcome;
}

}  // namespace qel::mesh::delivery
