/*
 * Takes a member's group message, has the Group Home accept it and returns the Home's durable
 * result, or queues the message. Submit checks the message, looks for a stored result and makes
 * one attempt; a retryable failure goes to the outbox. DeliverOutbox later repeats the attempt
 * from the queued payload, through the same AttemptHome. Both paths share a result store keyed by
 * the work's identity, and write to it before reporting success, so a repeated message ends
 * without another post. The classification functions decide between retry, route refresh and a
 * final failure.
 */
#include "qel/groupv2/ingress/group_ingress_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qel/base/text.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/ingress/group_home_refusals.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using mesh::MeshTime;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;
namespace outbox = mesh::outbox;

// The one clock tolerance for the sender's envelope and for a hinted group descriptor, so both are
// judged by the same five minutes.
constexpr std::chrono::minutes kIngressClockSkew{5};

// A failure this module classifies itself: retryable, no delay, no cause.
Error IngressForwardError(std::string code, int status = 0) {
  return GroupForwardError(ForwardClassification::kRetryable, std::move(code), std::nullopt, status);
}

Error InvalidRequest(std::string_view detail) {
  // The detail is added to the text only; the error keeps its coded identity, so callers can still
  // test for it.
  return Error::Coded(ErrGroupIngressRequestInvalid, fmt::format("{}: {}", ErrGroupIngressRequestInvalid.text, detail));
}

// Failures that say the group's route or authority is not known or not settled yet. Waiting can
// cure them, so GroupIngressAttemptRetryable retries them before it looks at anything else.
bool RelaySetUnresolved(const Error& err) {
  return err.Is(ErrGroupRelaySetNotFound) || err.Is(ErrGroupRelaySetConflict) || err.Is(ErrGroupRelaySetChanged) ||
         err.Is(ErrAuthorityNotFound);
}

// Compares whole codes: "group_home_unavailable" does not match "group_unavailable".
bool AnyOf(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (std::string_view c : codes) {
    if (c == code) return true;
  }
  return false;
}

// Joins three sources: the binding gives the key and payload hash, the envelope the message's
// identity and lifetime, and the result the epoch, the Home and the acceptance time. durableAt is
// the time the Home reported, storedAt is this relay's.
GroupIngressDurableRecord DurableRecordOf(const GroupIngressWorkBinding& binding,
                                          const GroupApplicationEnvelope& envelope,
                                          const groupHomeDurableResultV1& result, int64_t storedAt) {
  GroupIngressDurableRecord r;
  r.envelopeID = binding.identity;
  r.payloadHash = binding.payloadHash;
  r.groupID = envelope.groupId;
  r.senderDeviceID = envelope.senderDeviceId;
  r.messageID = envelope.messageId;
  r.ciphertextHash = envelope.ciphertextHash;
  r.relayEpoch = result.relayEpoch;
  r.homeNodeID = result.homeNodeId;
  r.result = result;
  r.messageCreatedAt = envelope.createdAt;
  r.messageExpiresAt = envelope.expiresAt;
  r.durableAt = result.durableAt;
  r.storedAt = storedAt;
  return r;
}

// A set the member's Home is to be sent, as a resolution of its own.
GroupRelaySetResolution ResolutionOf(const mesh::dht::GroupRelaySetRecord& set) {
  // A set that cannot be hashed gets an empty hash instead of a failure. AttemptHome compares
  // these hashes to see whether a fetched set differs from the one already tried, so two such sets
  // count as equal.
  return GroupRelaySetResolution{set, mesh::dht::GroupRelaySetHash(set).value_or(""), unsea::kMaxSafeJSONInteger,
                                 GroupRelaySetSource::kHint, GroupRelaySetHintStatus::kAbsent};
}

// Matches only a forward error with this code. A route refusal of the local store keeps its own
// identity and does not count here.
bool IsRouteStale(const Error& err) {
  const ForwardError* fe = err.As<ForwardError>();
  return fe != nullptr && fe->code == "group_route_stale";
}

// A Home's answer of find-record: one peer's advertisement and its relay
// sets (the current one and any same-epoch variants).
constexpr int64_t kHomeRelaySetRecordLimit = 8;
// 1 << 20 is 1,048,576, the answer limit for a reply of up to eight records.
constexpr int64_t kHomeRelaySetAnswerLimit = 1 << 20;

Error OutboxError(std::string code, bool permanent, std::optional<Error> cause) {
  return outbox::NewOutboxDeliveryError(std::move(code), permanent, std::move(cause));
}

// The local Home's refusals, from the door's one table: as the ingress
// would meet them from a remote Home, or as they stand.
Error LocalHomeRefusal(const Error& failure) {
  const GroupHomeRefusal refusal = GroupHomeIntakeRefusal(failure, GroupHomeRoad::kIngress);
  // An empty code means the table leaves the failure alone. Writes being disabled gives
  // "group_home_unavailable" with status 0, which becomes a retryable forward error and so lets
  // Submit queue the message.
  if (!refusal.code.empty()) return IngressForwardError(refusal.code, refusal.status);
  return failure;
}

}  // namespace

// Gives a local acceptance the same form as a remote Home's answer, so both are stored and
// returned alike. The epoch comes from the set in the acceptance, not from the resolution the
// caller passed in.
groupHomeDurableResultV1 GroupHomeDurableResultOf(const GroupApplicationEnvelope& envelope,
                                                  const GroupHomeAcceptance& acceptance, std::string_view homeNodeID) {
  // The values are positional and must follow the order of the struct's fields. Several neighbours
  // are text, so a swapped pair could go unnoticed by the compiler.
  return groupHomeDurableResultV1{1,
                                  "home_durable",
                                  envelope.groupId,
                                  envelope.senderDeviceId,
                                  envelope.messageId,
                                  envelope.ciphertextHash,
                                  acceptance.accepted.groupSeq,
                                  acceptance.relaySet.relayEpoch,
                                  std::string(homeNodeID),
                                  acceptance.replay(),
                                  acceptance.accepted.acceptedAt};
}

// ---- classification ----

bool GroupIngressAttemptRetryable(const Error& failure) {
  // Comes before the forward error test, so an unresolved route is retried even if the failure
  // also carries a forward code.
  if (RelaySetUnresolved(failure)) return true;
  if (const ForwardError* fe = failure.As<ForwardError>()) {
    // These codes are final whatever classification the error carries, because the list is read
    // first: a "payload_too_large" marked retryable still returns false. Sending the same message
    // again would not change the answer.
    if (AnyOf(fe->code, {"group_state_stale", "payload_too_large", "group_object_expired", "group_message_conflict",
                         "group_relay_set_expired", "group_application_expired", "group_sender_unauthorized",
                         "invalid_group_application", "group_ingress_outbox_expired"})) {
      return false;
    }
    // The two named codes are retried even when classified otherwise. Both also ask for a route
    // refresh, so a later attempt may go by a newer route.
    return fe->classification == ForwardClassification::kRetryable || fe->code == "group_route_stale" ||
           fe->code == "group_unavailable";
  }
  // Passing conditions are told first by the identities of the failures
  // that stand for them: the Home intake's transient storage failure and
  // its route refusals, the lookup of a remote Home's advertisement, a
  // degraded DHT lookup, and a transient database failure met anywhere on
  // the way.
  if (failure.Is(ErrHomeStoreUnavailable) || failure.Is(ErrApplicationRouteNotWritable) ||
      failure.Is(ErrApplicationRouteInvalid) || failure.Is(ErrGroupHomeAdvertisement) ||
      failure.Is(mesh::dht::ErrDHTLookupDegraded) || IsTransientHomeDeliveryError(failure)) {
    return true;
  }
  // A failure that carries only its text (a DHT record check inside the
  // relay-set resolver, say) passes when the text names a passing cause;
  // dead-lettering it would lose an accepted submission.
  const std::string text = base::ToLowerASCII(failure.Text());
  // The words are lower case because the text was lowered just before. "Peer session closed"
  // becomes "peer session closed", holds "peer session" and is retried; a text with none of the
  // words makes the failure final.
  return std::ranges::any_of(std::array<std::string_view, 6>{"through dht", "advertisement", "route", "peer session",
                                                             "temporarily", "timeout"},
                             [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// Narrower than being retryable: a relay-set conflict or a missing authority is retried without
// asking for a refresh. Both Submit and DeliverOutbox call this before they queue or report the
// failure.
bool GroupIngressNeedsRouteRefresh(const Error& failure) {
  if (failure.Is(ErrGroupRelaySetNotFound) || failure.Is(ErrGroupRelaySetChanged)) return true;
  const ForwardError* fe = failure.As<ForwardError>();
  return fe != nullptr && AnyOf(fe->code, {"group_route_stale", "group_unavailable", "group_home_identity_mismatch",
                                           "target_unresolved"});
}

// The order decides the answer where a failure fits several reasons. ErrGroupRelaySetNotFound also
// needs a refresh, but is tested first and so reads "home_unresolved". A forward code such as
// "group_home_unavailable" fits no test and ends as "home_unreachable".
std::string GroupIngressQueueReason(const Error& failure) {
  if (failure.Is(ErrGroupRelaySetNotFound) || failure.Is(ErrAuthorityNotFound)) return "home_unresolved";
  if (const ForwardError* fe = failure.As<ForwardError>()) {
    // A substring test, so any code that contains "peer_session" counts, whatever stands before or
    // after it.
    if (fe->code.find("peer_session") != std::string::npos || fe->code == "peer_unauthorized") {
      return "peer_session_unavailable";
    }
    if (GroupIngressNeedsRouteRefresh(failure)) return "route_refresh";
  }
  if (failure.Is(ErrGroupRelaySetConflict) || failure.Is(ErrGroupRelaySetChanged)) return "route_refresh";
  return "home_unreachable";
}

// Settles two separate things: whether the outbox may try again, and which code it is given. The
// code does not affect the retry decision, and the original failure goes along as the cause.
Error ClassifyGroupIngressOutboxError(const Error& failure) {
  const bool permanent = !GroupIngressAttemptRetryable(failure);
  std::string code = "group_home_delivery_failed";
  const ForwardError* fe = failure.As<ForwardError>();
  // A forward error's own code wins over the identities below. One with an empty code falls
  // through to them, and "group_home_delivery_failed" remains when nothing matches.
  if (fe != nullptr && !fe->code.empty()) {
    code = fe->code;
  } else if (failure.Is(ErrGroupRelaySetNotFound)) {
    code = "group_home_unresolved";
  } else if (failure.Is(ErrGroupRelaySetConflict) || failure.Is(ErrGroupRelaySetChanged)) {
    code = "group_route_refresh";
  } else if (failure.Is(ErrAuthorityNotFound)) {
    code = "group_authority_unresolved";
  } else if (failure.Is(ErrMessageIdentityConflict)) {
    code = "group_message_conflict";
  } else if (failure.Is(ErrApplicationSenderInactive) || failure.Is(ErrDeviceCredentialRevoked)) {
    code = "group_sender_unauthorized";
  }
  return OutboxError(std::move(code), permanent, failure);
}

// Ties a Home's answer to the request it answers: it must repeat the message's identity and
// ciphertext hash, and name the epoch and primary of the set that was posted. With a set of epoch
// 7, an answer for epoch 8 fails although the Home may have accepted the message.
Status ValidateGroupHomeDurableResult(const groupHomeDurableResultV1& r, const GroupApplicationEnvelope& envelope,
                                      const mesh::dht::GroupRelaySetRecord& relaySet) {
  if (r.version != 1 || r.disposition != "home_durable" || r.groupId != envelope.groupId ||
      r.senderDeviceId != envelope.senderDeviceId || r.messageId != envelope.messageId ||
      r.ciphertextHash != envelope.ciphertextHash || !IsPositiveJSONSafeUint(r.groupSeq) ||
      r.relayEpoch != relaySet.relayEpoch || r.homeNodeId != relaySet.primary.nodeId || r.durableAt < 1 ||
      !IsJSONSafeMillis(r.durableAt)) {
    return Fail("Group Home durable result does not match the submitted message");
  }
  return base::Ok();
}

// ---- service ----

Result<std::shared_ptr<GroupIngressService>> GroupIngressService::Create(GroupIngressServiceOptions options) {
  // memberHomes and routeRefresh are left out of this check because they are optional; the code
  // that uses them tests for them first.
  if (!options.outbox || !options.results || !options.relaySets || !options.advertisements || !options.client ||
      !options.credentials || !options.applications) {
    return Fail(
        "Group ingress requires durable outbox, result storage, routing, transport, credentials, and Home "
        "storage");
  }
  // ChooseHome compares a member's Home with this identity to decide between a local call and a
  // request to another relay.
  if (options.localNodeID.empty() || options.localServerPub.empty()) {
    return Fail("Group ingress requires a local relay identity");
  }
  if (!options.now) options.now = base::DefaultClock();
  return std::shared_ptr<GroupIngressService>(new GroupIngressService(std::move(options)));
}

MeshTime GroupIngressService::Now() const { return base::FromUnixMilli(o_.now->NowMillis()); }

Result<GroupIngressSubmissionResult> GroupIngressService::Submit(const Context& ctx, std::string_view ownerPub,
                                                                 std::string_view groupID,
                                                                 const groupClientSubmissionV1& submission) {
  if (!o_.outbox || !o_.relaySets || !o_.advertisements || !o_.results || !o_.client || !o_.credentials ||
      !o_.applications || !o_.now) {
    return Fail(ErrGroupIngressNotInitialized);
  }
  // Read once and passed down, so the credential, the hints, the route and the stored times of one
  // submission are all judged by the same moment.
  const MeshTime at = Now();
  // Runs before the stored result is looked up, so a repeated message gets its old answer only if
  // its credential and envelope still pass.
  Prepared p = QEL_TRY(PrepareSubmission(ctx, ownerPub, groupID, submission, at));
  const GroupApplicationEnvelope& envelope = p.work.envelope;

  // A message whose result is already stored ends here, and the Home is not asked again.
  if (auto stored = QEL_TRY(LoadDurableResult(ctx, p.binding, envelope, at))) {
    return GroupIngressSubmissionResult{std::move(stored), std::nullopt};
  }

  Attempt a = AttemptHome(ctx, at, p.work, true);
  if (!a.failure) {
    // If this write fails the submission fails too, although the Home has accepted the message.
    // Nothing is queued then, and sending it again makes a new attempt.
    QEL_CHECK(StoreDurableResult(ctx, p.binding, envelope, *a.result, at));
    return GroupIngressSubmissionResult{std::move(a.result), std::nullopt};
  }
  const Error& failure = *a.failure;
  // Final failures go straight back to the caller and do not reach the outbox.
  if (!GroupIngressAttemptRetryable(failure)) return Fail(failure);
  if (GroupIngressNeedsRouteRefresh(failure)) RefreshRoute(ctx, envelope.groupId, at);
  // An attempt can fail before it has a route, and then the work keeps the hints the client sent.
  const bool resolvedHere = a.resolution && a.resolution->record.groupId == envelope.groupId;
  // The queued work starts from the route just tried. The binding is not computed again, yet
  // DeliverOutbox derives it anew from this changed payload and demands equality, so a binding
  // must not depend on the relay-set hint.
  if (resolvedHere) p.work.relaySetHint = a.resolution->record;

  std::string payload = QEL_TRY(base::EncodeJSON(p.work));
  outbox::OutboxEnqueueRequest request;
  request.envelopeID = p.binding.identity;
  request.payloadHash = p.binding.payloadHash;
  request.targetType = std::string(outbox::kOutboxTargetGroupHomeRoute);
  request.targetNodeID = p.binding.targetNodeID;
  request.payload = std::move(payload);
  // DeliverOutbox compares this expiry with the envelope's in milliseconds and refuses the entry
  // for good if they differ.
  request.expiresAt = base::FromUnixMilli(envelope.expiresAt);
  // A copy signed again is the message already queued, not a conflict.
  request.samePayload = [&envelope](std::string_view stored) { return GroupIngressWorkHoldsMessage(stored, envelope); };
  outbox::OutboxEnqueueResult queued = QEL_TRY(o_.outbox->Enqueue(ctx, request));

  // Looks a second time because a parallel submission or delivery of the same message may have
  // stored its result while this attempt was running.
  if (auto stored = QEL_TRY(LoadDurableResult(ctx, p.binding, envelope, at))) {
    return GroupIngressSubmissionResult{std::move(stored), std::nullopt};
  }
  // The entry may be an older one for the same message and already finished, in which case
  // answering "queued" would promise a delivery that is not coming. A delivered entry should have
  // had its result found just above, since DeliverOutbox reports success only with a result in the
  // store.
  switch (queued.entry.state) {
    case outbox::OutboxState::kDelivered: return Fail(ErrGroupIngressDeliveredWithoutResult);
    case outbox::OutboxState::kExpired: return Fail(outbox::ErrIngressOutboxEntryExpired);
    case outbox::OutboxState::kDeadLetter:
      return Fail(Error::Coded(ErrGroupIngressTerminal,
                               fmt::format("{}: {}", ErrGroupIngressTerminal.text, queued.entry.lastErrorCode)));
    default: break;
  }
  groupIngressQueuedResultV1 q;
  q.version = 1;
  q.disposition = "queued";
  q.groupId = envelope.groupId;
  q.senderDeviceId = envelope.senderDeviceId;
  q.messageId = envelope.messageId;
  q.ciphertextHash = envelope.ciphertextHash;
  // Describes the failure of the attempt just made, even when the entry was queued by an earlier
  // submission.
  q.queueReason = GroupIngressQueueReason(failure);
  q.retryAfterMs = kGroupIngressRetryAfterMs;
  const int64_t createdAt = outbox::OutboxTimeMillis(queued.entry.createdAt);
  // A message queued before keeps its first queue time. A creation time of zero or less falls back
  // to the time of this submission.
  q.queuedAt = createdAt > 0 ? createdAt : base::UnixMilli(at);
  // Left unset when no route for this group was reached, so the client is not told of an epoch or
  // Home that was not observed.
  if (resolvedHere) {
    q.observedRelayEpoch = a.resolution->record.relayEpoch;
    q.observedHomeNodeId = a.resolution->record.primary.nodeId;
  }
  return GroupIngressSubmissionResult{std::nullopt, std::move(q)};
}

// Turns the client's submission into the work and binding that both the direct attempt and the
// outbox use. The comparisons that need no lookup come first, then the credential read, then the
// envelope check that depends on it.
Result<GroupIngressService::Prepared> GroupIngressService::PrepareSubmission(const Context& ctx,
                                                                             std::string_view ownerPub,
                                                                             std::string_view groupID,
                                                                             const groupClientSubmissionV1& submission,
                                                                             MeshTime at) {
  const GroupApplicationEnvelope& envelope = submission.envelope;
  // The owner and group given by the caller must agree with the envelope's own, so that an owner
  // submits only under its own key and to the group it addressed.
  if (submission.version != 1 || envelope.groupId != groupID || envelope.senderPub != ownerPub) {
    return Fail(ErrGroupIngressIdentityMismatch);
  }
  // Absent fields pass, while a known epoch of 0 is refused because it is not positive. The known
  // epoch and node ID are only checked here; the work carries just the two hints.
  if ((submission.knownRelayEpoch && !IsPositiveJSONSafeUint(*submission.knownRelayEpoch)) ||
      (!submission.knownHomeNodeId.empty() && !ValidGroupIngressNodeID(submission.knownHomeNodeId)) ||
      (submission.relaySetHint && submission.relaySetHint->groupId != groupID)) {
    return Fail(ErrGroupIngressRequestInvalid);
  }
  CurrentDeviceCredentialRecord credential =
      QEL_TRY(o_.credentials->GetCurrent(ctx, envelope.senderPub, envelope.senderDeviceId, at));
  QEL_CHECK(ValidateGroupApplicationEnvelope(at, at, kIngressClockSkew, envelope, credential.record));
  Prepared p;
  p.work = groupIngressWorkV1{1, envelope, submission.relaySetHint, submission.descriptorHint};
  p.binding = QEL_TRY(ComputeGroupIngressWorkBinding(p.work));
  return p;
}

// Gives an empty value when nothing is stored, the result when the row belongs to this message,
// and a failure when the identity is taken by another message or the row does not fit.
Result<std::optional<groupHomeDurableResultV1>> GroupIngressService::LoadDurableResult(
    const Context& ctx, const GroupIngressWorkBinding& binding, const GroupApplicationEnvelope& envelope, MeshTime at) {
  std::optional<GroupIngressDurableRecord> stored = QEL_TRY(o_.results->Get(ctx, binding.identity));
  if (!stored) return std::optional<groupHomeDurableResultV1>();
  // Both hashes must differ for a conflict. A message signed again may have a new payload hash,
  // but with the same ciphertext hash it is still the same message and gets the stored result.
  if (stored->payloadHash != binding.payloadHash && stored->ciphertextHash != envelope.ciphertextHash) {
    QEL_CHECK(o_.results->RecordConflict(ctx, binding.identity, binding.payloadHash, at));
    return Fail(outbox::ErrIngressOutboxIdentityConflict);
  }
  // The stored row must be the answer for this very message: the same
  // identity, and the same wire form or at least the same ciphertext.
  auto plain = ComputeGroupIngressWorkBinding(groupIngressWorkV1{1, envelope, std::nullopt, std::nullopt});
  // The binding is tested before it is read, so one that cannot be computed counts as a mismatch.
  // The row's own validity is checked last.
  const bool matches =
      plain && plain->identity == stored->envelopeID &&
      (plain->payloadHash == stored->payloadHash || envelope.ciphertextHash == stored->ciphertextHash) &&
      envelope.groupId == stored->groupID && envelope.senderDeviceId == stored->senderDeviceID &&
      envelope.messageId == stored->messageID && envelope.ciphertextHash == stored->ciphertextHash &&
      ValidateGroupIngressDurableRecord(*stored);
  if (!matches) return Fail(ErrGroupIngressStoredMismatch);
  return std::optional<groupHomeDurableResultV1>(stored->result);
}

// The caller must have made sure that descriptorHint is set, as it is read at once. The descriptor
// is checked first, then the relay set must mirror it in epoch, primary, state head and replicas,
// and last the set is validated under the descriptor's owner.
Status GroupIngressService::CheckAuthorityHints(const Context& ctx, MeshTime at, const groupIngressWorkV1& work) {
  const GroupDescriptor& descriptor = *work.descriptorHint;
  const std::string& groupID = work.envelope.groupId;
  if (!work.relaySetHint) return Fail(InvalidRequest("descriptorHint requires relaySetHint"));
  const mesh::dht::GroupRelaySetRecord& hint = *work.relaySetHint;
  if (descriptor.groupId != groupID || hint.groupId != groupID) {
    return Fail(InvalidRequest("Group authority hints belong to another group"));
  }
  if (auto st = ValidateGroupDescriptorAuthority(descriptor, descriptor.ownerPub, at, kIngressClockSkew); !st) {
    return Fail(InvalidRequest(fmt::format("invalid descriptorHint: {}", st.error().Text())));
  }
  const std::vector<std::string>& replicaIDs = descriptor.relaySet.Replicas();
  // An absent list counts as zero replicas. The size comparison below depends on this: when it
  // passes with no list, the loop does not run and the missing list is not read.
  const size_t hintReplicas = hint.replicas ? hint.replicas->size() : 0;
  if (descriptor.relaySet.relayEpoch != hint.relayEpoch || descriptor.relaySet.primaryNodeId != hint.primary.nodeId ||
      descriptor.stateHeadHash != hint.previousStateHeadHash || replicaIDs.size() != hintReplicas) {
    return Fail(InvalidRequest("descriptorHint does not match relaySetHint authority projection"));
  }
  // Order counts: replicas a, b in the descriptor against b, a in the hint are refused.
  for (size_t i = 0; i < replicaIDs.size(); ++i) {
    if (replicaIDs[i] != (*hint.replicas)[i].nodeId) {
      return Fail(InvalidRequest("descriptorHint does not match relaySetHint replica projection"));
    }
  }
  // Works on a copy, so the time set for this call does not leak into the options the service's
  // calls share.
  mesh::dht::RouteValidationOptions validation = o_.routeValidation;
  validation.now = at;
  if (auto st = mesh::dht::ValidateGroupRelaySet(ctx, descriptor.ownerPub, hint, validation); !st) {
    return Fail(InvalidRequest(fmt::format("invalid relaySetHint: {}", st.error().Text())));
  }
  return base::Ok();
}

// Picks the Home in order of precedence: the member's checked hints, the Home it claimed before,
// then this relay. A choice with its local part filled means this relay is the Home and carries
// the resolution for it; without that part the Home is remote and its relay set may still be
// unknown.
Result<GroupIngressService::HomeChoice> GroupIngressService::ChooseHome(const Context& ctx, MeshTime at,
                                                                        const groupIngressWorkV1& work,
                                                                        bool fromClient) {
  const GroupApplicationEnvelope& e = work.envelope;
  std::optional<GroupMemberHome> held;
  if (o_.memberHomes) held = QEL_TRY(o_.memberHomes->Get(ctx, e.groupId, e.senderPub));
  const bool claimed = held && held->source == GroupMemberHomeSource::kMember;
  // A row learnt from a delivery is neither claimed nor placed, so the hints of a queued work
  // still count against it. Any other source makes the Home placed, and only the member's own word
  // makes it claimed.
  const bool placed = held && held->source != GroupMemberHomeSource::kDelivery;
  std::optional<HomeChoice> choice;
  // The member's hints of now are its newest claim; a queued work's hints
  // count only where nothing else names the member's Home.
  if (work.descriptorHint && (fromClient || !placed)) {
    if (auto checked = CheckAuthorityHints(ctx, at, work); checked) {
      choice = HomeChoice{work.relaySetHint->primary, work.relaySetHint, std::nullopt};
      // Keeps an older hint from taking the route back: if the member's claim for the same Home
      // holds epoch 5 and the hint says 4, the set of epoch 5 is used.
      if (claimed && mesh::dht::SameRelayIdentity(held->home, choice->home) && held->relaySet &&
          held->relaySet->relayEpoch > choice->relaySet->relayEpoch) {
        choice->relaySet = held->relaySet;
      }
      // The claim is written before the message is sent, so it stays even if the attempt then
      // fails. If the write fails, no Home is chosen.
      if (o_.memberHomes) {
        QEL_CHECK(o_.memberHomes->BindMember(ctx, e.groupId, e.senderPub, choice->home, work.relaySetHint,
                                             base::UnixMilli(at)),
                  "renew the member's Group Home");
      }
    } else if (fromClient && !placed) {
      // As a relay that has not met the group refuses them.
      return Fail(checked.error());
    }
  }
  if (!choice && claimed) {
    // The member's own traffic keeps its claim from the purge.
    if (held->updatedAt < base::UnixMilli(at) - kGroupMemberHomeRenewMs) {
      // Written only when the row is older than the renewal interval, so a busy member does not
      // cause a write with each message.
      QEL_CHECK(o_.memberHomes->BindMember(ctx, e.groupId, e.senderPub, held->home, std::nullopt, base::UnixMilli(at)),
                "renew the member's Group Home");
    }
    choice = HomeChoice{held->home, held->relaySet, std::nullopt};
    // A bare set hint of the member for that Home may be newer.
    if (work.relaySetHint && mesh::dht::SameRelayIdentity(work.relaySetHint->primary, held->home) &&
        (!choice->relaySet || choice->relaySet->relayEpoch < work.relaySetHint->relayEpoch)) {
      // Taken only for a higher epoch or where no set is held: held 3 and hinted 5 gives 5, while
      // equal epochs keep the held set.
      choice->relaySet = work.relaySetHint;
    }
  }
  // A remote Home is returned without resolving anything here; AttemptHome finds its relay set
  // when none came with the choice.
  if (choice && !mesh::dht::SameRelayIdentity(choice->home, {o_.localNodeID, o_.localServerPub, ""})) return *choice;
  // This relay: the group's Home resolves its own set. A set here that
  // names another relay is nobody's word for this member.
  const std::optional<mesh::dht::GroupRelaySetRecord>& hint = choice ? choice->relaySet : work.relaySetHint;
  GroupRelaySetResolution resolved = QEL_TRY(o_.relaySets->Resolve(ctx, e.groupId, hint, at));
  // The failure used here is retryable and asks for a route refresh, so a client's message is
  // queued as "home_unresolved" and not refused.
  if (!mesh::dht::SameRelayIdentity(resolved.record.primary, {o_.localNodeID, o_.localServerPub, ""})) {
    return Fail(ErrGroupRelaySetNotFound);
  }
  return HomeChoice{resolved.record.primary, resolved.record, resolved};
}

// Makes one attempt and reports through the returned value: exactly one of result and failure is
// set. The resolution may be set along with a failure, and Submit uses it for the queued work and
// the queued answer.
GroupIngressService::Attempt GroupIngressService::AttemptHome(const Context& ctx, MeshTime at,
                                                              const groupIngressWorkV1& work, bool fromClient) {
  Attempt a;
  auto choice = ChooseHome(ctx, at, work, fromClient);
  if (!choice) {
    a.failure = choice.error();
    return a;
  }
  const GroupApplicationEnvelope& e = work.envelope;
  // The local Home is called directly. Its refusals are translated first, so the classification
  // treats them like those of a remote Home.
  if (choice->local) {
    a.resolution = *choice->local;
    auto accepted = o_.applications->Accept(ctx, e, *a.resolution, at);
    if (!accepted) {
      a.failure = LocalHomeRefusal(accepted.error());
      return a;
    }
    a.result = GroupHomeDurableResultOf(e, *accepted, o_.localNodeID);
    return a;
  }
  // A remote Home: with the set known for it, else its own, which is kept
  // for the member (a failure to keep it costs only a later lookup).
  auto fetchHomeSet = [&]() -> Result<mesh::dht::GroupRelaySetRecord> {
    mesh::dht::GroupRelaySetRecord set = QEL_TRY(FetchHomeRelaySet(ctx, at, e.groupId, choice->home));
    if (o_.memberHomes) (void)o_.memberHomes->KeepRelaySet(ctx, e.groupId, e.senderPub, set, base::UnixMilli(at));
    return set;
  };
  // Noted before the set is filled in below. A set that was fetched a moment ago and is still
  // called stale is not fetched again in the same attempt.
  const bool known = choice->relaySet.has_value();
  if (!known) {
    auto fetched = fetchHomeSet();
    if (!fetched) {
      a.failure = fetched.error();
      return a;
    }
    choice->relaySet = std::move(*fetched);
  }
  // Set before the post, so a failed request still leaves its route for the caller.
  a.resolution = ResolutionOf(*choice->relaySet);
  auto posted = PostToRemoteHome(ctx, at, work, *a.resolution);
  // A Home answers a set it no longer holds as stale: its current one,
  // asked of it, is tried once (a Home cannot move, so it names the same
  // Home).
  if (!posted && known && IsRouteStale(posted.error())) {
    // If this fetch fails, the stale answer stays as the attempt's failure; it is retryable and
    // asks for a route refresh.
    auto fetched = fetchHomeSet();
    if (fetched) {
      GroupRelaySetResolution current = ResolutionOf(*fetched);
      // An equal hash means the Home still names the set it just refused, and posting it again
      // would gain nothing. With this test an attempt makes at most two posts.
      if (current.recordHash != a.resolution->recordHash) {
        a.resolution = std::move(current);
        posted = PostToRemoteHome(ctx, at, work, *a.resolution);
      }
    }
  }
  if (posted) {
    a.result = std::move(*posted);
  } else {
    a.failure = posted.error();
  }
  return a;
}

// Finds how to reach a Home and checks that the advertisement really is that Home's. Both remote
// requests go through here first, so neither is sent to a relay whose node ID, server key or Home
// capability does not fit.
Result<mesh::RelayAdvertisement> GroupIngressService::ResolveHomeAdvertisement(const Context& ctx, MeshTime at,
                                                                               const mesh::dht::RelayLocation& home,
                                                                               uint64_t relayEpoch) {
  outbox::AdvertisementResolutionRequest request;
  request.targetNodeID = home.nodeId;
  request.targetType = std::string(kGroupHomeSubmitTargetType);
  request.routeEpoch = relayEpoch;
  request.now = at;
  auto advertisement = o_.advertisements->ResolveAdvertisement(ctx, request);
  if (!advertisement) {
    const Error& cause = advertisement.error();
    // The identity lets GroupIngressAttemptRetryable treat a failed lookup as a passing condition,
    // while the text and cause keep the reason.
    return Fail(Error::Coded(ErrGroupHomeAdvertisement,
                             fmt::format("{}: {}", ErrGroupHomeAdvertisement.text, cause.Text()), cause));
  }
  // A lookup that works but finds nothing is a failure of its own. Its code is retryable and asks
  // for a route refresh, as does the identity mismatch below.
  if (!*advertisement) return Fail(IngressForwardError("target_unresolved"));
  const mesh::RelayAdvertisement& ad = **advertisement;
  if (ad.nodeId != home.nodeId || ad.serverPub != home.serverPub || !ad.capabilities.groupHome) {
    return Fail(IngressForwardError("group_home_identity_mismatch"));
  }
  return ad;
}

// Asks the Home itself for the group's relay set, checks who answered and what, and keeps the
// newest acceptable record. ErrGroupRelaySetNotFound means that the Home answered properly but no
// record passed.
Result<mesh::dht::GroupRelaySetRecord> GroupIngressService::FetchHomeRelaySet(const Context& ctx, MeshTime at,
                                                                              std::string_view groupID,
                                                                              const mesh::dht::RelayLocation& home) {
  // No epoch is known yet at this point, as the set that would name it is what is being fetched,
  // so 0 is passed.
  const mesh::RelayAdvertisement ad = QEL_TRY(ResolveHomeAdvertisement(ctx, at, home, 0));
  mesh::dht::DHTFindRecordRequestV1 request{1, std::string(mesh::dht::kGroupRelaySetRecordType),
                                            QEL_TRY(mesh::dht::GroupRelaySetKey(groupID)), 1, kHomeRelaySetRecordLimit};
  std::string body = QEL_TRY(base::EncodeJSON(request));
  mesh::transport::AuthenticatedJSONOutcome outcome = o_.client->PostAuthenticatedJSON(
      ctx, mesh::transport::ForwardTarget{ad, ""}, mesh::dht::kDHTFindRecordPath, body, kHomeRelaySetAnswerLimit);
  if (outcome.err) return Fail(*outcome.err);
  const int status = outcome.result.httpStatus;
  mesh::dht::DHTFindRecordResponseV1 response;
  // The answer must come from the Home that was asked, decode strictly and fit the request. Any
  // other answer is rejected as a whole and can be retried, unlike a single bad record, which is
  // skipped below.
  if (outcome.result.advertisement.nodeId != home.nodeId || outcome.result.advertisement.serverPub != home.serverPub ||
      !unsea::DecodeStrictJSON(outcome.result.body, response) ||
      !mesh::dht::ValidateDHTFindRecordResponseV1(response, request)) {
    return Fail(IngressForwardError("target_response_invalid", status));
  }
  // The newest set the Home holds that names it, signed by its publisher.
  mesh::dht::RouteValidationOptions validation = o_.routeValidation;
  validation.now = at;
  std::optional<mesh::dht::GroupRelaySetRecord> best;
  // An absent record list reads as an empty one and so ends as not found.
  for (const mesh::dht::DHTRecord& r : response.records.value_or(std::vector<mesh::dht::DHTRecord>{})) {
    mesh::dht::GroupRelaySetRecord set;
    if (!unsea::DecodeStrictJSON(r.payload.text, set) || set.groupId != groupID ||
        !mesh::dht::SameRelayIdentity(set.primary, home) ||
        !mesh::dht::ValidateGroupRelaySet(ctx, r.publisher, set, validation)) {
      continue;
    }
    // Only a higher epoch replaces the best so far. Of epochs 3, 5 and 5 the first 5 is kept, so
    // the Home's order decides among variants of one epoch.
    if (!best || best->relayEpoch < set.relayEpoch) best = std::move(set);
  }
  if (!best) return Fail(ErrGroupRelaySetNotFound);
  return std::move(*best);
}

// Sends the envelope together with the relay set it was routed by, and returns a result only after
// the answer matches both. The checks run from transport error to status, to the answering relay,
// to the content.
Result<groupHomeDurableResultV1> GroupIngressService::PostToRemoteHome(const Context& ctx, MeshTime at,
                                                                       const groupIngressWorkV1& work,
                                                                       const GroupRelaySetResolution& resolution) {
  const mesh::dht::RelayLocation& primary = resolution.record.primary;
  const mesh::RelayAdvertisement ad = QEL_TRY(ResolveHomeAdvertisement(ctx, at, primary, resolution.record.relayEpoch));
  std::string body = QEL_TRY(base::EncodeJSON(groupHomeSubmissionV1{1, resolution.record, work.envelope}));
  mesh::transport::AuthenticatedJSONOutcome outcome = o_.client->PostAuthenticatedJSON(
      ctx, mesh::transport::ForwardTarget{ad, ""}, kGroupHomeSubmitPath, body, kGroupHomeSubmitAnswerLimit);
  if (outcome.err) return Fail(*outcome.err);
  const int status = outcome.result.httpStatus;
  // Either status may carry a result; the body, not the status, says whether it was a replay.
  // Another status without a transport error is retryable.
  if (status != 200 && status != 201) return Fail(IngressForwardError("target_response_invalid", status));
  // A result counts only from the Home named by the set, by node ID and by server key.
  if (outcome.result.advertisement.nodeId != primary.nodeId ||
      outcome.result.advertisement.serverPub != primary.serverPub) {
    return Fail(IngressForwardError("target_response_identity_mismatch", status));
  }
  groupHomeDurableResultV1 result;
  // A success status alone is not enough. The body must decode and match this message and set, or
  // it would be stored as the answer to a message it does not belong to.
  if (!unsea::DecodeStrictJSON(outcome.result.body, result) ||
      !ValidateGroupHomeDurableResult(result, work.envelope, resolution.record)) {
    return Fail(IngressForwardError("target_response_invalid", status));
  }
  return result;
}

Status GroupIngressService::StoreDurableResult(const Context& ctx, const GroupIngressWorkBinding& binding,
                                               const GroupApplicationEnvelope& envelope,
                                               const groupHomeDurableResultV1& result, MeshTime at) {
  if (!o_.results) return Fail(ErrGroupIngressResultStoreUnavailable);
  // The stored time is the start of the submission or delivery, not the moment of this write.
  return o_.results->Put(ctx, DurableRecordOf(binding, envelope, result, base::UnixMilli(at)));
}

void GroupIngressService::RefreshRoute(const Context& ctx, std::string_view groupID, MeshTime at) {
  // Both early returns are silent: the refresh is optional, and the caller already has the failure
  // it is going to report.
  if (!o_.routeRefresh) return;
  auto key = mesh::dht::GroupRelaySetKey(groupID);
  if (!key) return;
  // Best effort: the next attempt resolves the relay set again anyway.
  (void)o_.routeRefresh(ctx, mesh::dht::kGroupRelaySetRecordType, *key, at);
}

// Success means that the result is in the store, either found there or written by this call.
// Otherwise the error tells the outbox whether the entry may be tried again, except for a
// cancelled or timed-out attempt, which is returned unclassified.
Status GroupIngressService::DeliverOutbox(const Context& ctx, const outbox::OutboxEntry& entry) {
  if (!o_.outbox || !o_.results || !o_.now) {
    // Not permanent, because the fault lies with the service and not with the entry.
    return Fail(OutboxError("group_ingress_unavailable", false, Error(ErrGroupIngressNotInitialized)));
  }
  // From here to the binding check the failures are permanent: they come from the entry's own
  // content, which another attempt would find unchanged.
  if (entry.targetType != outbox::kOutboxTargetGroupHomeRoute) {
    return Fail(OutboxError("group_ingress_target_invalid", true, Error("unsupported Group ingress target type")));
  }
  groupIngressWorkV1 work;
  if (auto st = unsea::DecodeStrictJSON(entry.payload, work); !st) {
    return Fail(OutboxError("group_ingress_payload_invalid", true, st.error()));
  }
  const MeshTime at = Now();
  auto binding = ComputeGroupIngressWorkBinding(work);
  if (!binding) return Fail(OutboxError("group_ingress_binding_invalid", true, binding.error()));
  // The entry's fields must agree with what its payload yields, so that the result is stored under
  // the identity of the message actually sent.
  if (binding->identity != entry.envelopeID || binding->payloadHash != entry.payloadHash ||
      binding->targetNodeID != entry.targetNodeID ||
      outbox::OutboxTimeMillis(entry.expiresAt) != work.envelope.expiresAt) {
    return Fail(OutboxError("group_ingress_binding_invalid", true, Error(ErrGroupIngressOutboxBinding)));
  }
  auto stored = LoadDurableResult(ctx, *binding, work.envelope, at);
  if (!stored) {
    // Only an identity conflict ends the entry. A store that could not be read may work at the
    // next attempt.
    return Fail(OutboxError("group_home_result_read_failed",
                            stored.error().Is(outbox::ErrIngressOutboxIdentityConflict), stored.error()));
  }
  // Submit or an earlier delivery may have stored the result already; the entry is then done
  // without another post.
  if (*stored) return base::Ok();

  // The hints date from when the work was queued, so false keeps them from overriding a Home
  // placed since then.
  Attempt a = AttemptHome(ctx, at, work, false);
  if (a.failure) {
    // An attempt cut short by the worker's own deadline or shutdown is
    // classified by the worker, never ended as a dead letter here.
    if (a.failure->Is(base::ErrCanceled) || a.failure->Is(base::ErrDeadlineExceeded)) return Fail(*a.failure);
    // Asked for before the failure is returned, so that a later attempt may find a newer route.
    if (GroupIngressNeedsRouteRefresh(*a.failure)) RefreshRoute(ctx, work.envelope.groupId, at);
    return Fail(ClassifyGroupIngressOutboxError(*a.failure));
  }
  if (auto st = StoreDurableResult(ctx, *binding, work.envelope, *a.result, at); !st) {
    // The Home has accepted the message by now, so the entry must stay alive until its result is
    // stored; the next attempt puts the same message to the Home again.
    return Fail(OutboxError("group_home_result_store_failed", false, st.error()));
  }
  return base::Ok();
}

}  // namespace qel::groupv2
