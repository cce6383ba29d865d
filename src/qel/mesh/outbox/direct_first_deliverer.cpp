/*
 * Makes one direct delivery attempt under a deadline of its own and sends the same envelope over
 * the multi-hop forwarder when the failure is temporary and its code is on a fixed list. Create
 * fixes the collaborators and limits once, and Deliver reads them without changing them. A direct
 * success returns before the row is checked here; the check runs between the two paths because it
 * also supplies the decoded envelope that the fallback sends. Failures of the forward itself are
 * reported to the outbox as not permanent, whatever class the forwarder gave them.
 */
#include "qel/mesh/outbox/direct_first_deliverer.hpp"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "qel/base/diagnostics.hpp"
#include "qel/mesh/outbox/direct_deliverer.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kDefaultDirectAttemptTimeout{10};

}  // namespace

// Matches the whole code, case included, so an empty or unlisted code such as target_timeout gives
// false. Adding a code here makes Deliver answer that failure with a second send of the envelope
// over another path.
bool IsDirectFirstFallbackCode(std::string_view code) {
  static constexpr auto kCodes = std::to_array<std::string_view>(
      {// resolution and identity of the target
       "target_unresolved", "target_resolution_failed", "target_advertisement_invalid", "target_advertisement_stale",
       "target_advertisement_conflict", "target_identity_unavailable", "target_endpoint_changed",
       "target_endpoint_invalid", "target_unreachable",
       // the peer session
       "peer_challenge_expired", "peer_challenge_response_invalid", "peer_handshake_response_invalid",
       "peer_session_invalid", "peer_session_refresh_failed", "peer_session_response_invalid"});
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

Result<std::shared_ptr<DirectFirstOutboxDeliverer>> DirectFirstOutboxDeliverer::Create(
    std::shared_ptr<OutboxDeliverer> direct, std::shared_ptr<BoundedMultihopForwarder> fallback,
    std::shared_ptr<const base::Clock> now, int64_t maxHops, std::chrono::nanoseconds directAttemptTimeout) {
  // Both paths are required up front, so Deliver can go from one to the other without a mode that
  // lacks a fallback.
  if (!direct) return Fail("direct-first deliverer requires a direct deliverer");
  if (!fallback) return Fail("direct-first deliverer requires a multihop fallback");
  std::shared_ptr<DirectFirstOutboxDeliverer> d(new DirectFirstOutboxDeliverer());
  d->direct_ = std::move(direct);
  d->fallback_ = std::move(fallback);
  d->now_ = now ? std::move(now) : base::DefaultClock();
  // The upper bound is inclusive: 32 is kept, while 0 and 33 both become 32. This value later
  // limits the envelope check in Deliver.
  d->maxHops_ = maxHops >= 1 && maxHops <= kMaxMeshEnvelopeHops ? maxHops : kMaxMeshEnvelopeHops;
  d->directAttemptTimeout_ =
      directAttemptTimeout > std::chrono::nanoseconds::zero() ? directAttemptTimeout : kDefaultDirectAttemptTimeout;
  return d;
}

Status DirectFirstOutboxDeliverer::Deliver(const Context& given, const OutboxEntry& entry) {
  // Covers an object whose members were not set by Create. The error is coded and not permanent,
  // so the row stays open for a retry.
  if (!direct_ || !fallback_ || !now_) {
    return Fail(
        NewOutboxDeliveryError("direct_first_unavailable", false, Error("direct-first deliverer is not initialized")));
  }
  const bool diag = base::DiagnosticsEnabled();
  // An id set by the caller is kept. Otherwise one is derived from the envelope, so the lines of
  // both paths can be joined; with diagnostics off the context passes through unchanged.
  const Context ctx = diag && base::DiagnosticTraceID(given).empty()
                          ? base::WithDiagnosticTraceID(given, "envelope-" + entry.envelopeID)
                          : given;
  if (diag) {
    base::DiagnosticFields f;
    f["envelopeId"] = entry.envelopeID;
    f["attemptBudgetMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(directAttemptTimeout_).count();
    transport::TransportDiagnostic(ctx, "transport_outbox_direct_start", entry.targetNodeID, std::nullopt,
                                   std::move(f));
  }

  Status direct;
  {
    const Steady::time_point started = Steady::now();
    // Derived from ctx and used for the direct call alone. When these ten seconds (by default) run
    // out, ctx itself has not ended and still has its remaining time for the fallback.
    const Context attempt = ctx.WithTimeout(std::chrono::duration_cast<Context::Duration>(directAttemptTimeout_));
    direct = direct_->Deliver(attempt, entry);
    if (diag) {
      base::DiagnosticFields f;
      f["envelopeId"] = entry.envelopeID;
      f["durable"] = direct.has_value();
      transport::TransportDiagnosticError(f, direct ? std::nullopt : std::optional<Error>(direct.error()));
      transport::TransportDiagnostic(ctx, "transport_outbox_direct_complete", entry.targetNodeID, started,
                                     std::move(f));
    }
  }
  if (direct) return Ok();
  // Checked before the code is read: a caller's cancellation may have surfaced as
  // target_unreachable, which would otherwise start a fallback nobody waits for.
  if (auto err = ctx.Err()) return Fail(*err);
  const auto* coded = direct.error().As<OutboxDeliveryError>();
  // The direct error goes back untouched in three cases: it carries no outbox code, it is
  // permanent, or its code is not listed. A permanent target_unreachable therefore stays
  // permanent.
  if (coded == nullptr || coded->permanent || !IsDirectFirstFallbackCode(coded->code)) return direct;
  const std::string directCode = coded->code;

  const MeshTime now = FromUnixMilli(now_->NowMillis());
  // A row that fails this check returns here with the check's own error, before anything is sent
  // to another relay.
  OutboxDeliveryCheck check = QEL_TRY(ValidateOutboxDeliveryEntry(now, maxHops_, entry));
  const MeshEnvelopeTransit& transit = check.envelope.transit;
  if (diag) {
    base::DiagnosticFields f;
    f["envelopeId"] = entry.envelopeID;
    f["directCode"] = directCode;
    boost::json::array visited;
    for (const std::string& v : transit.visited) visited.emplace_back(v);
    f["visited"] = std::move(visited);
    f["remainingHops"] = transit.remainingHops;
    transport::TransportDiagnostic(ctx, "transport_outbox_fallback_start", entry.targetNodeID, std::nullopt,
                                   std::move(f));
  }

  // The given context, not the spent direct one; the target it just failed
  // to reach is never a candidate here.
  const Steady::time_point started = Steady::now();
  transport::ForwardOutcome out = fallback_->forward(ctx, entry.targetType, entry.targetNodeID, check.envelope);
  // A durable class together with an error does not count as delivered; both conditions must hold.
  const bool durable = out.result.classification == transport::ForwardClassification::kDurable && !out.err;
  if (diag) {
    base::DiagnosticFields f;
    f["envelopeId"] = entry.envelopeID;
    f["httpStatus"] = out.result.httpStatus;
    f["classification"] = std::string(transport::ForwardClassificationToWire(out.result.classification));
    f["durable"] = durable;
    transport::TransportDiagnosticError(f, out.err);
    transport::TransportDiagnostic(ctx, "transport_outbox_fallback_complete", entry.targetNodeID, started,
                                   std::move(f));
  }
  if (durable) return Ok();
  Error cause = out.err ? *out.err : Error("bounded multihop forward did not complete durably");
  // The forwarder's code is kept when it has one, for example multihop_no_closer_peer, and the
  // permanent flag is false even if the forwarder classed the failure as permanent.
  const std::string code = out.result.code.empty() ? "multihop_route_unavailable" : out.result.code;
  return Fail(NewOutboxDeliveryError(code, false, std::move(cause)));
}

}  // namespace qel::mesh::outbox
