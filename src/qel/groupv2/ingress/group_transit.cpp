/*
 * Takes a Group call from its origin to the target relay and checks the receipt that comes back.
 * At the origin, FallbackAuthenticatedJSON matches the method and path to a payload, signs an
 * envelope, advances it and gives it to BoundedGroupTransitForwarder. The forwarder validates and
 * encodes the envelope, then hands the core a step that posts to one relay at a time through
 * GroupTransitNextHopPoster. A durable outcome counts as success only once
 * ValidateGroupTransitFinalReceipt has matched the receipt to the same envelope. When the walk
 * fails, the first terminal verdict in the error chain is what the caller sees.
 */
#include "qel/groupv2/ingress/group_transit.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qel/groupv2/home/home_durable_receipt.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/groupv2/home/settlement_receipt.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/membership/client_operation.hpp"

namespace qel::groupv2 {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using mesh::MeshTime;
using mesh::transport::AuthenticatedJSONResult;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;
using mesh::transport::ForwardOutcome;

// The whole lifetime of a transport-key request, which has no expiry of its own, and the ceiling
// for a settlement.
constexpr std::chrono::minutes kFallbackLifetime{5};

MeshTime NowOf(const base::Clock& clock) { return base::FromUnixMilli(clock.NowMillis()); }

std::string TargetTypeOf(std::string_view kind) { return fmt::format("group_{}", kind); }

// Compares wire text because the envelope holds its kind as a string, which need not name a known
// kind.
bool IsClientOperation(std::string_view kind) {
  return kind == GroupTransitKindToWire(GroupTransitKind::kClientOperation);
}

// The role the final relay must advertise for the kind.
bool AdvertisesRoleFor(std::string_view kind, const mesh::RelayCapabilities& caps) {
  // An unknown kind yields false, so the forwarder's step refuses it just as it refuses a missing
  // role.
  auto parsed = GroupTransitKindFromWire(kind);
  if (!parsed) return false;
  switch (*parsed) {
    case GroupTransitKind::kHomeSubmission:
    case GroupTransitKind::kDeliverySettlement: return caps.groupHome;
    case GroupTransitKind::kInboxDelivery:
    case GroupTransitKind::kInboxTransportKey: return caps.groupInbox;
    // A client operation may be addressed to a Home or to an Inbox, so either role is enough.
    case GroupTransitKind::kClientOperation: return caps.groupHome || caps.groupInbox;
  }
  return false;
}

// Adds the receipt's name to the decoder's error, since one validator handles five receipt formats
// and the bare error would not say which was expected.
template <class T>
Status DecodeReceipt(std::string_view bytes, T& out, std::string_view what) {
  if (auto st = unsea::DecodeStrictJSON(bytes, out); !st) return Fail(st.error().Wrap(fmt::format("decode {}", what)));
  return base::Ok();
}

}  // namespace

// ---- next hop ----

ForwardOutcome GroupTransitNextHopPoster::Forward(const Context& ctx, const mesh::transport::ForwardTarget& target,
                                                  std::string_view body) {
  // The advertisement is set before anything can fail, so a failed outcome still names the relay
  // that was tried. On success it is replaced by the one the call returned.
  ForwardOutcome out;
  out.result.advertisement = target.advertisement;
  // A missing poster is classed as retryable, and its code is not a terminal one, so
  // GroupTransitTerminalForwardError does not mistake it for a verdict on the envelope.
  if (!poster_) {
    out.result.classification = ForwardClassification::kRetryable;
    out.result.code = "group_transit_unavailable";
    out.err = GroupForwardError(ForwardClassification::kRetryable, "group_transit_unavailable", std::nullopt);
    return out;
  }
  // The body is decoded only to choose the answer limit. If decoding fails the body is posted all
  // the same, with the smaller limit: 25165824 applies to a decoded client operation, 65536 to
  // everything else.
  GroupTransitEnvelope envelope;
  const bool decoded = static_cast<bool>(unsea::DecodeStrictJSON(body, envelope));
  const int64_t limit =
      decoded && IsClientOperation(envelope.kind) ? kGroupTransitOperationAnswerLimit : kGroupTransitAnswerLimit;
  auto answer = poster_->PostAuthenticatedJSON(ctx, target, kGroupTransitPath, body, limit);
  // An error with no ForwardError in its chain becomes retryable, with status 0 and no retry
  // delay. The error itself is passed on whole, because the search for a terminal verdict later
  // walks through its causes.
  if (answer.err) {
    const ForwardError* fe = answer.err->As<ForwardError>();
    out.result.classification = fe ? fe->classification : ForwardClassification::kRetryable;
    out.result.code = fe ? fe->code : "group_transit_unavailable";
    out.result.httpStatus = fe ? fe->httpStatus : 0;
    out.result.retryAfter = fe ? fe->retryAfter : std::chrono::nanoseconds{0};
    out.err = *answer.err;
    return out;
  }
  // Durable here means only that the call returned no error. The receipt is not looked at yet;
  // BoundedGroupTransitForwarder::Forward validates it after the core returns.
  out.result.classification = ForwardClassification::kDurable;
  out.result.code = "durable";
  out.result.httpStatus = answer.result.httpStatus;
  out.result.receipt = answer.result.body;
  out.result.advertisement = answer.result.advertisement;
  return out;
}

// ---- forwarder ----

Result<std::shared_ptr<BoundedGroupTransitForwarder>> BoundedGroupTransitForwarder::Create(
    std::string currentNodeID, std::shared_ptr<mesh::dht::MultihopRoutingTable> routing,
    std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver, std::shared_ptr<GroupTransitJSONPoster> poster,
    BoundedGroupTransitForwarderOptions options) {
  if (!ValidGroupIngressNodeID(currentNodeID)) {
    return Fail("bounded Group transit forwarder requires a valid current nodeId");
  }
  if (!routing || !resolver || !poster) {
    return Fail(
        "bounded Group transit forwarder requires routing, advertisement resolution, and authenticated "
        "transport");
  }
  // The constructor is private, so std::make_shared cannot reach it.
  auto f = std::shared_ptr<BoundedGroupTransitForwarder>(new BoundedGroupTransitForwarder());
  // Copied, not moved: the core takes the same string by move at the end of this method.
  f->currentNodeID_ = currentNodeID;
  // One poster serves both the core, which receives it below, and the step that Forward passes to
  // the core.
  f->poster_ = std::make_shared<GroupTransitNextHopPoster>(std::move(poster));
  f->now_ = options.now ? options.now : base::DefaultClock();
  f->clockSkew_ = options.clockSkew;
  f->maxTTL_ = options.maxTTL;
  // Values of 0, -1 or 9 all become 8, while 1 to 8 are kept. The adjusted number goes to the
  // envelope check and to the core alike, so the two cannot disagree about the hop budget.
  f->maxHops_ =
      options.maxHops >= 1 && options.maxHops <= kMaxGroupTransitHops ? options.maxHops : kMaxGroupTransitHops;
  mesh::outbox::BoundedMultihopForwarderOptions core;
  core.now = f->now_;
  core.clockSkew = options.clockSkew;
  core.maxTTL = options.maxTTL;
  core.maxHops = f->maxHops_;
  core.candidateLimit = options.candidateLimit;
  core.maxAttempts = options.maxAttempts;
  f->core_ = QEL_TRY(mesh::outbox::BoundedMultihopForwarder::Create(std::move(currentNodeID), std::move(routing),
                                                                    std::move(resolver), f->poster_, core));
  return f;
}

// Succeeds only with a durable outcome whose receipt has been validated. Cancellation and envelope
// faults are settled before the core is called, so neither costs a network call.
Result<AuthenticatedJSONResult> BoundedGroupTransitForwarder::Forward(const Context& ctx,
                                                                      const GroupTransitEnvelope& envelope) const {
  if (!core_ || !poster_ || !now_) {
    return Fail(GroupForwardError(ForwardClassification::kRetryable, "group_multihop_unavailable",
                                  Error("bounded Group transit forwarder is not initialized")));
  }
  // Retryable, because a cancelled request says nothing about the envelope or the target.
  if (auto done = ctx.Err())
    return Fail(GroupForwardError(ForwardClassification::kRetryable, "request_canceled", *done));
  // One clock reading serves both the envelope check and the receipt check after the walk. A
  // receipt signed during the walk can therefore bear a later time than this.
  const MeshTime now = NowOf(*now_);
  // Permanent, since the same envelope would fail the same check again.
  // GroupTransitTerminalForwardError will treat it as a verdict on that ground.
  if (auto st = ValidateGroupTransitEnvelope(envelope, now, clockSkew_, maxTTL_, maxHops_); !st) {
    return Fail(GroupForwardError(ForwardClassification::kPermanent, "invalid_group_transit", st.error()));
  }
  std::string body = QEL_TRY(base::EncodeJSON(envelope));

  // Hop budget and visited list are read from the envelope after this relay has advanced it. With
  // one visited entry the target is excluded as a hop; with two or more it may be called directly
  // again.
  mesh::outbox::BoundedTargetForwardRequest request;
  request.targetNodeID = envelope.targetNodeId;
  request.targetType = TargetTypeOf(envelope.kind);
  request.remainingHops = envelope.transit.remainingHops;
  request.visited = envelope.transit.visited;
  request.body = body;
  request.probeTarget = true;
  // At the origin the direct call to the target has just failed.
  if (envelope.transit.visited.size() == 1) request.excludeNodeID = envelope.targetNodeId;

  // Called by the core with the relay it has chosen. It captures the envelope by reference, so it
  // must not be kept beyond the ForwardTargetBound call.
  auto step = [&](const Context& c, const mesh::transport::ForwardTarget& target,
                  std::string_view payload) -> ForwardOutcome {
    const mesh::RelayAdvertisement& ad = target.advertisement;
    // Only the target itself is held to these conditions; a relay in between is posted to without
    // them. The key is compared as well as the id, because the envelope names both: a relay with
    // the right id but another serverPub is refused before anything is sent to it.
    if (ad.nodeId == envelope.targetNodeId &&
        (!ad.capabilities.meshForwarding || !AdvertisesRoleFor(envelope.kind, ad.capabilities) ||
         ad.serverPub != envelope.targetServerPub)) {
      ForwardOutcome refused;
      refused.result.classification = ForwardClassification::kPermanent;
      refused.result.code = "group_target_capability_mismatch";
      refused.result.advertisement = ad;
      refused.err = GroupForwardError(ForwardClassification::kPermanent, "group_target_capability_mismatch",
                                      Error("final Group transit advertisement does not match the signed target role"));
      return refused;
    }
    return poster_->Forward(c, target, payload);
  };
  ForwardOutcome out = core_->ForwardTargetBound(ctx, request, step);
  if (out.err) {
    // The core's error may wrap what a relay said. A verdict found in the chain replaces the outer
    // error, so its code and class reach the caller directly; without one, the core's error goes
    // back unchanged.
    if (auto terminal = GroupTransitTerminalForwardError(*out.err)) return Fail(terminal->ToError());
    return Fail(*out.err);
  }
  if (out.result.classification == ForwardClassification::kDurable) {
    // A receipt that does not match turns a durable outcome into a failure. It is classed as
    // retryable, yet its code is among kTerminalCodes, so GroupTransitTerminalForwardError still
    // counts it as terminal. The HTTP status stays that of the answer which carried the receipt.
    if (auto st = ValidateGroupTransitFinalReceipt(out.result.receipt, now, clockSkew_, envelope); !st) {
      return Fail(GroupForwardError(ForwardClassification::kRetryable, "target_receipt_invalid", st.error(),
                                    out.result.httpStatus));
    }
    return AuthenticatedJSONResult{out.result.httpStatus, out.result.receipt, out.result.advertisement};
  }
  // The core can end without an error and still not be durable. That outcome is rebuilt as a
  // ForwardError, keeping its class, code, status and retry delay, so that it cannot pass for
  // success.
  ForwardError f;
  f.classification = out.result.classification;
  f.code = out.result.code;
  f.httpStatus = out.result.httpStatus;
  f.retryAfter = out.result.retryAfter;
  f.cause = Error("bounded Group transit did not complete durably");
  return Fail(f.ToError());
}

// Walks from the outside in and returns the first match. A retryable group_transit_unavailable
// that wraps a permanent error yields the inner one; a rate_limited that wraps a permanent error
// yields rate_limited itself.
std::optional<ForwardError> GroupTransitTerminalForwardError(const Error& err) {
  static constexpr std::string_view kTerminalCodes[] = {
      "route_stale",           "route_conflict",       "group_route_stale",
      "rate_limited",          "transit_rate_limited", "transit_byte_quota_exceeded",
      "delivery_conflict",     "group_batch_conflict", "group_message_conflict",
      "target_receipt_invalid"};
  // As finds the outermost ForwardError; one that is no verdict is passed
  // over for those it wraps.
  const ForwardError* fe = err.As<ForwardError>();
  // Also ends the recursion when a cause holds no ForwardError.
  if (fe == nullptr) return std::nullopt;
  // Either test is enough: a listed code ends the walk even when its class is retryable, and a
  // permanent error does so whatever its code.
  const bool terminal =
      fe->classification == ForwardClassification::kPermanent ||
      std::find(std::begin(kTerminalCodes), std::end(kTerminalCodes), fe->code) != std::end(kTerminalCodes);
  if (terminal) return *fe;
  if (!fe->cause) return std::nullopt;
  return GroupTransitTerminalForwardError(*fe->cause);
}

// ---- final receipt ----

Status ValidateGroupTransitFinalReceipt(std::string_view bytes, MeshTime now, std::chrono::nanoseconds skew,
                                        const GroupTransitEnvelope& envelope) {
  // The envelope's kind, not the receipt, decides which format is decoded, so a well-formed
  // receipt of another kind cannot stand in for the expected one.
  auto kind = GroupTransitKindFromWire(envelope.kind);
  if (!kind) return Fail("unsupported Group transit receipt kind");
  const GroupTransitPayload& p = envelope.payload;
  switch (*kind) {
    case GroupTransitKind::kInboxDelivery: {
      if (!p.inboxDelivery) return Fail("Group Inbox transit payload is missing");
      GroupInboxDurableReceipt receipt;
      QEL_CHECK(DecodeReceipt(bytes, receipt, "Group Inbox durable receipt"));
      // These two bindings are compared here because the validator below is given neither the
      // target's key nor the batch's expiry. The receipt must expire exactly when the batch does.
      if (receipt.inboxServerPub != envelope.targetServerPub || receipt.expiresAt != p.inboxDelivery->expiresAt) {
        return Fail("Group Inbox durable receipt target or lifetime binding mismatch");
      }
      return ValidateGroupInboxDurableReceipt(receipt, now, skew, p.inboxDelivery->batchId, envelope.originNodeId,
                                              envelope.targetNodeId, 0);
    }
    case GroupTransitKind::kHomeSubmission: {
      if (!p.homeSubmission) return Fail("Group Home transit payload is missing");
      GroupHomeDurableReceipt receipt;
      QEL_CHECK(DecodeReceipt(bytes, receipt, "Group Home durable receipt"));
      // The validator receives the submitted envelope, its relay epoch and the target's id and
      // key, so no separate comparison is needed here.
      return ValidateGroupHomeDurableReceipt(receipt, now, skew, &p.homeSubmission->envelope,
                                             p.homeSubmission->relaySet.relayEpoch, envelope.targetNodeId,
                                             envelope.targetServerPub);
    }
    case GroupTransitKind::kClientOperation: {
      if (!p.clientOperation) return Fail("missing Group client operation");
      ClientOperationResult result;
      QEL_CHECK(DecodeReceipt(bytes, result, "Group client operation result"));
      // The result is tied to the operation that was sent, not to the envelope's target fields.
      return ValidateClientOperationResult(result, *p.clientOperation, now);
    }
    case GroupTransitKind::kDeliverySettlement: {
      GroupSettlementReceipt receipt;
      QEL_CHECK(DecodeReceipt(bytes, receipt, "Group settlement receipt"));
      return ValidateGroupSettlementReceipt(receipt, envelope, now);
    }
    case GroupTransitKind::kInboxTransportKey: {
      GroupInboxTransportKey key;
      QEL_CHECK(DecodeReceipt(bytes, key, "Group Inbox transport key"));
      // The key validator is not told which relay was asked, so without this comparison a valid
      // key belonging to another relay would be accepted.
      if (key.nodeId != envelope.targetNodeId || key.serverPub != envelope.targetServerPub) {
        return Fail("Group Inbox transport key target identity mismatch");
      }
      return ValidateGroupInboxTransportKey(key, now, skew);
    }
  }
  return Fail("unsupported Group transit receipt kind");
}

// ---- fallback ----

Result<std::optional<GroupTransitRequestPayload>> GroupTransitPayloadForAuthenticatedRequest(
    std::string_view method, std::string_view path, std::string_view body, const mesh::RelayAdvertisement& target,
    MeshTime now) {
  using Out = std::optional<GroupTransitRequestPayload>;
  // The route alone selects the kind. Once a route matches, a body that fails strict decoding is
  // an error and not nullopt, which lets the fallback tell a broken Group call from one that is
  // not its concern.
  GroupTransitRequestPayload out;
  if (method == "POST" && path == kGroupSettlementsPath) {
    GroupDeliverySettlement settlement;
    QEL_CHECK(unsea::DecodeStrictJSON(body, settlement));
    out.kind = GroupTransitKind::kDeliverySettlement;
    // Takes the earlier time: a settlement with two minutes left keeps them, one with an hour left
    // gets five minutes. It must be read before the settlement is moved into the payload.
    out.expiresAt = std::min(base::FromUnixMilli(settlement.expiresAt), now + kFallbackLifetime);
    out.payload.settlement = std::move(settlement);
    return Out(std::move(out));
  }
  if (method == "POST" && path == kGroupOperationsPath) {
    SealedClientOperation operation;
    QEL_CHECK(unsea::DecodeStrictJSON(body, operation));
    // The sealed operation names its own target. If that differs from the relay the direct call
    // addressed, the envelope would be routed to a relay the operation was not meant for.
    if (operation.targetNodeId != target.nodeId || operation.targetServerPub != target.serverPub) {
      return Fail("Group operation target mismatch");
    }
    out.kind = GroupTransitKind::kClientOperation;
    // Keeps the operation's own expiry, with no five-minute ceiling; submissions and batches below
    // do the same.
    out.expiresAt = base::FromUnixMilli(operation.expiresAt);
    out.payload.clientOperation = std::move(operation);
    return Out(std::move(out));
  }
  if (method == "POST" && path == kGroupHomeSubmitPath) {
    GroupHomeSubmission submission;
    QEL_CHECK(unsea::DecodeStrictJSON(body, submission));
    out.kind = GroupTransitKind::kHomeSubmission;
    // The expiry belongs to the application envelope inside the submission, and is read before the
    // move.
    out.expiresAt = base::FromUnixMilli(submission.envelope.expiresAt);
    out.payload.homeSubmission = std::move(submission);
    return Out(std::move(out));
  }
  if (method == "POST" && path == kGroupDeliverPath) {
    SealedGroupDeliveryBatch batch;
    QEL_CHECK(unsea::DecodeStrictJSON(body, batch));
    out.kind = GroupTransitKind::kInboxDelivery;
    out.expiresAt = base::FromUnixMilli(batch.expiresAt);
    out.payload.inboxDelivery = std::move(batch);
    return Out(std::move(out));
  }
  // The question mark is part of the prefix, so the bare path without a query does not match and
  // is declined as an ordinary call.
  const std::string keyPrefix = fmt::format("{}?", kGroupInboxTransportKeyPath);
  if (method == "GET" && path.starts_with(keyPrefix)) {
    // Node ids are lowercase hex, so the one canonical query is this text.
    const std::string_view query = path.substr(keyPrefix.size());
    if (query.find('#') != std::string_view::npos) return Fail("invalid Group Inbox transport-key fallback target");
    // The whole query is compared as text. For target ab12, "nodeId=ab12" passes, while
    // "nodeId=ab12&x=1" or a second nodeId is refused.
    if (query != fmt::format("nodeId={}", target.nodeId)) {
      return Fail("Group Inbox transport-key fallback is not bound to the verified target");
    }
    out.kind = GroupTransitKind::kInboxTransportKey;
    out.expiresAt = now + kFallbackLifetime;
    out.payload.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, target.nodeId};
    return Out(std::move(out));
  }
  return Out();
}

Result<std::shared_ptr<GroupTransitAuthenticatedJSONFallback>> GroupTransitAuthenticatedJSONFallback::Create(
    std::shared_ptr<const unsea::SigningIdentity> origin, std::shared_ptr<const BoundedGroupTransitForwarder> forwarder,
    int64_t maxHops, std::shared_ptr<const base::Clock> now) {
  if (!origin || !forwarder) {
    return Fail("Group authenticated JSON fallback requires an origin identity and bounded forwarder");
  }
  auto f = std::shared_ptr<GroupTransitAuthenticatedJSONFallback>(new GroupTransitAuthenticatedJSONFallback());
  f->origin_ = std::move(origin);
  f->forwarder_ = std::move(forwarder);
  // Applies the same range as the forwarder, but to a separate setting: this one is written into
  // new envelopes.
  f->maxHops_ = maxHops >= 1 && maxHops <= kMaxGroupTransitHops ? maxHops : kMaxGroupTransitHops;
  f->now_ = now ? std::move(now) : base::DefaultClock();
  return f;
}

// An answer with handled false leaves the call to the caller. From the moment a Group route is
// recognized, each failure comes back as handled with its own error. The error of the direct call
// is not consulted.
mesh::transport::AuthenticatedJSONFallback::Answer GroupTransitAuthenticatedJSONFallback::FallbackAuthenticatedJSON(
    const Context& ctx, std::string_view method, const mesh::transport::ForwardTarget& target, std::string_view path,
    std::string body, int64_t answerLimit, const Error&) {
  Answer answer;
  if (!forwarder_ || !now_ || !origin_) return answer;
  const MeshTime now = NowOf(*now_);
  auto handledWith = [&](Error err) {
    Answer a;
    a.handled = true;
    a.err = std::move(err);
    return a;
  };
  auto converted = GroupTransitPayloadForAuthenticatedRequest(method, path, body, target.advertisement, now);
  // An error means a Group call that cannot be carried and is handled; an empty optional means
  // some other call and is declined.
  if (!converted) return handledWith(converted.error());
  if (!*converted) return answer;
  const GroupTransitRequestPayload& request = **converted;
  const mesh::RelayAdvertisement& ad = target.advertisement;

  auto envelope = NewGroupTransitEnvelope(*origin_, ad.nodeId, ad.serverPub, request.kind, request.payload, maxHops_,
                                          now, request.expiresAt);
  if (!envelope) return handledWith(envelope.error());
  // Forward expects an envelope this relay has already advanced. The origin is no exception: its
  // visited list of one entry is what keeps the walk from trying the target directly again.
  auto advanced = AdvanceGroupTransitEnvelope(origin_->NodeID(), *envelope);
  if (!advanced) return handledWith(advanced.error());
  auto forwarded = forwarder_->Forward(ctx, *advanced);
  if (!forwarded) return handledWith(forwarded.error());

  AuthenticatedJSONResult result = *forwarded;
  // The forwarder has already validated the receipt, so decoding it again here serves only to pick
  // out the fields for the shape a direct caller expects.
  switch (request.kind) {
    case GroupTransitKind::kDeliverySettlement: {
      GroupSettlementReceipt receipt;
      if (auto st = unsea::DecodeStrictJSON(result.body, receipt); !st) return handledWith(st.error());
      // The signed receipt is reduced to the plain apply result; the HTTP status is left as the
      // walk returned it.
      auto encoded = base::EncodeJSON(groupSettlementApplyResultV1{
          1, receipt.batchId, receipt.inboxNodeId, receipt.settlementSeq, receipt.disposition, receipt.appliedAt});
      if (!encoded) return handledWith(encoded.error());
      result.body = std::move(*encoded);
      break;
    }
    case GroupTransitKind::kHomeSubmission: {
      GroupHomeDurableReceipt receipt;
      if (auto st = unsea::DecodeStrictJSON(result.body, receipt); !st) return handledWith(st.error());
      auto encoded = base::EncodeJSON(groupHomeDurableResultV1{
          1, "home_durable", receipt.groupId, receipt.senderDeviceId, receipt.messageId, receipt.ciphertextHash,
          receipt.groupSeq, receipt.relayEpoch, receipt.homeNodeId, receipt.idempotentReplay, receipt.durableAt});
      if (!encoded) return handledWith(encoded.error());
      // The limit is applied to the reshaped body, not to the larger or smaller receipt it came
      // from. With a limit of 100, a body of 100 bytes passes and one of 101 fails; zero or less
      // means no limit.
      if (answerLimit > 0 && static_cast<int64_t>(encoded->size()) > answerLimit) {
        return handledWith(Error("Group Home fallback result exceeds the caller response boundary"));
      }
      result.body = std::move(*encoded);
      // Set explicitly, whatever success status the walk brought back.
      result.httpStatus = 200;
      break;
    }
    // Inbox deliveries, client operations and transport keys go to the caller with the target's
    // body unchanged.
    default: break;
  }
  // Callers check who answered against the relay they addressed.
  result.advertisement = ad;
  answer.handled = true;
  answer.result = std::move(result);
  return answer;
}

}  // namespace qel::groupv2
