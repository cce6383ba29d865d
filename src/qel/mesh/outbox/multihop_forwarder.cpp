/*
 * Forwards a payload toward a target node through a bounded number of peers and stops at the first
 * durable answer. The envelope entry points encode the envelope and hand it to ForwardTargetBound,
 * which checks the request, collects candidates from the routing table and lets Walk try them in
 * order. Each candidate's advertisement is resolved and checked before the post, and results feed
 * back into the shared routing table as peer health. For an envelope, a durable answer counts only
 * once the receipt has been verified as the final target's own. Refusals and failures come back as
 * outcomes that carry a class and a code.
 */
#include "qel/mesh/outbox/multihop_forwarder.hpp"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>

#include "qel/base/diagnostics.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using transport::ForwardClassification;
using transport::ForwardError;
using transport::ForwardOutcome;
using transport::ForwardResult;
using Steady = std::chrono::steady_clock;

namespace {

// Limits on the encoded body in bytes, 1 MiB in general and 24 MiB for group client operations;
// CheckTargetBound picks one by target type.
constexpr size_t kMaxTransitBodyBytes = 1048576;
constexpr size_t kMaxGroupOperationBodyBytes = 25165824;
// A peer seen less than this many milliseconds ago is not marked unhealthy for a mere timeout.
constexpr int64_t kRecentlySeenMs = 30'000;
constexpr ForwardClassification kRetryable = ForwardClassification::kRetryable;
constexpr ForwardClassification kPermanent = ForwardClassification::kPermanent;

// Builds the result and the error from one ForwardError, so both carry the same class and code.
// The error is set in each outcome made here, which keeps it from being taken for a success.
ForwardOutcome Failure(ForwardClassification c, std::string code, std::optional<Error> cause) {
  ForwardError err = transport::ForwardFailure(c, std::move(code), std::move(cause));
  return {transport::ForwardFailureResult(err, {}), err.ToError()};
}

ForwardOutcome Failure(ForwardClassification c, std::string code, std::string_view cause) {
  return Failure(c, std::move(code), Error(std::string(cause)));
}

boost::json::array JsonList(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// Answers after which trying another candidate cannot help.
bool StopsTheWalk(const ForwardOutcome& out) {
  // Without an error there is just the class to judge by. With one, a permanent class stops the
  // walk, and so do the codes below even when they are classed as retryable.
  if (!out.err) return out.result.classification == kPermanent;
  static const std::set<std::string, std::less<>> kFinal = {"rate_limited",     "target_receipt_invalid",
                                                            "route_stale",      "route_conflict",
                                                            "route_unresolved", "delivery_conflict"};
  return out.result.classification == kPermanent || kFinal.contains(out.result.code);
}

// These three codes are also final for the walk, so such an answer is the last one received and
// WalkFailure can return it unchanged.
bool IsRouteAnswer(std::string_view code) {
  return code == "route_stale" || code == "route_unresolved" || code == "route_conflict";
}

// The protocol name must match exactly; an advertisement with an empty protocol list does not
// qualify.
bool OffersMeshProtocol(const RelayAdvertisement& ad) {
  const auto& p = ad.capabilities.protocols;
  return std::find(p.begin(), p.end(), kMeshProtocolV1) != p.end();
}

// The target first, then the other candidates up to the limit.
std::vector<dht::RoutingPeer> TargetFirst(const std::string& target, std::vector<dht::RoutingPeer> candidates,
                                          int limit) {
  // With target T, candidates A, B, C and a limit of 3, the result is T, A, B. If T was already in
  // the list it moves to the front and appears once.
  std::vector<dht::RoutingPeer> probed;
  auto it =
      std::find_if(candidates.begin(), candidates.end(), [&](const dht::RoutingPeer& p) { return p.nodeID == target; });
  // Used when the table did not offer the target: an entry with nothing but the node id, which is
  // enough to resolve its advertisement.
  dht::RoutingPeer bare;
  bare.nodeID = target;
  probed.push_back(it != candidates.end() ? *it : bare);
  for (dht::RoutingPeer& p : candidates) {
    // The target already takes one place, so a full list loses its last candidate rather than
    // growing past the limit.
    if (static_cast<int>(probed.size()) >= limit) break;
    if (p.nodeID != target) probed.push_back(std::move(p));
  }
  return probed;
}

// The failure after a walk without a durable answer: a route answer of the
// last candidate as it came, else multihop_route_unavailable with the last
// answer's status and delay.
ForwardOutcome WalkFailure(std::optional<ForwardOutcome> last, std::optional<Error> lastErr) {
  // The walk breaks off on a route answer, so lastErr belongs to that same answer here. The code
  // is kept because the caller can tell a stale route from an unreachable one by it.
  if (last && IsRouteAnswer(last->result.code)) {
    last->err = lastErr ? *lastErr : Error("target returned " + last->result.code);
    return std::move(*last);
  }
  ForwardError err = transport::ForwardFailure(kRetryable, "multihop_route_unavailable",
                                               lastErr ? *lastErr : Error("all bounded multihop candidates failed"));
  // The two may come from different candidates: if the first answered 503 and the second could not
  // be resolved, the failure has status 503 and the resolver's error as its cause. If nothing was
  // posted, last is empty and no status or delay is copied.
  if (last) {
    err.httpStatus = last->result.httpStatus;
    err.retryAfter = last->result.retryAfter;
  }
  return {transport::ForwardFailureResult(err, last ? last->result.advertisement : RelayAdvertisement{}),
          err.ToError()};
}

}  // namespace

// Missing collaborators and a malformed node id are errors, while limits out of range quietly fall
// back to defaults. The clock skew and the maximum lifetime are taken as given.
Result<std::shared_ptr<BoundedMultihopForwarder>> BoundedMultihopForwarder::Create(
    std::string currentNodeID, std::shared_ptr<dht::MultihopRoutingTable> routing,
    std::shared_ptr<AdvertisementResolver> resolver, std::shared_ptr<EnvelopeForwarder> forwarder,
    BoundedMultihopForwarderOptions o) {
  if (!IsLowerHex64(currentNodeID)) return Fail("bounded multihop forwarder requires a valid current nodeId");
  if (!routing) return Fail("bounded multihop forwarder requires a routing table");
  if (!resolver) return Fail("bounded multihop forwarder requires an advertisement resolver");
  if (!forwarder) return Fail("bounded multihop forwarder requires an envelope forwarder");
  std::shared_ptr<BoundedMultihopForwarder> f(new BoundedMultihopForwarder());
  f->currentNodeID_ = std::move(currentNodeID);
  f->routing_ = std::move(routing);
  f->resolver_ = std::move(resolver);
  f->forwarder_ = std::move(forwarder);
  f->now_ = o.now ? std::move(o.now) : base::DefaultClock();
  f->clockSkew_ = o.clockSkew;
  f->maxTTL_ = o.maxTTL;
  f->candidateLimit_ = o.candidateLimit >= 1 && o.candidateLimit <= 64 ? o.candidateLimit : 8;
  // Set after the candidate limit because it depends on it. With a limit of 8, a request for 9
  // attempts becomes 3; with a limit of 2, a request for 0 becomes 2.
  f->maxAttempts_ =
      o.maxAttempts >= 1 && o.maxAttempts <= f->candidateLimit_ ? o.maxAttempts : std::min(3, f->candidateLimit_);
  f->maxHops_ = o.maxHops >= 1 && o.maxHops <= kMaxMeshEnvelopeHops ? o.maxHops : kMaxMeshEnvelopeHops;
  return f;
}

// The general path for a ready body, with the sending left to post. It returns the durable outcome
// as post gave it and does not look at a receipt; the envelope path does that afterwards.
ForwardOutcome BoundedMultihopForwarder::ForwardTargetBound(const Context& ctx, const BoundedTargetForwardRequest& r,
                                                            const TargetBoundNextHopForwarder& post) const {
  if (auto refused = CheckTargetBound(ctx, r, post)) return std::move(*refused);
  const MeshTime now = FromUnixMilli(now_->NowMillis());
  std::vector<std::string> excluded = r.visited;
  // Added to a copy, so the request's visited list, which the diagnostic lines print, stays as it
  // came.
  if (!r.excludeNodeID.empty()) excluded.push_back(r.excludeNodeID);

  auto closer = routing_->CloserHealthyAt(currentNodeID_, r.targetNodeID, candidateLimit_, excluded, now);
  std::vector<dht::RoutingPeer> candidates;
  if (closer) {
    candidates = std::move(*closer);
    if (auto st = FillFromNearest(r.targetNodeID, excluded, now, candidates); !st) {
      return Failure(kRetryable, "multihop_route_unavailable", st.error());
    }
    // Probing the target goes ahead only if it was neither visited nor excluded; otherwise this
    // step would put back a node the caller ruled out.
    if (r.probeTarget && std::find(excluded.begin(), excluded.end(), r.targetNodeID) == excluded.end()) {
      candidates = TargetFirst(r.targetNodeID, std::move(candidates), candidateLimit_);
    }
  }
  // Written before the error check below, so a failed table lookup also leaves a line, with an
  // empty candidate list.
  TraceCandidates(ctx, r, candidates, closer ? std::nullopt : std::optional<Error>(closer.error()));
  if (!closer) return Failure(kRetryable, "multihop_route_unavailable", closer.error());
  if (candidates.empty()) {
    // Retryable, because the set of healthy peers can change before the next try.
    return Failure(kRetryable, "multihop_no_closer_peer",
                   "no unvisited healthy mesh neighbor is available within the forwarding budget");
  }
  return Walk(ctx, r, post, candidates, now);
}

// Returns the refusal, or nothing when the request may go on. It runs before the routing table is
// read, so a refused request changes no peer's health.
std::optional<ForwardOutcome> BoundedMultihopForwarder::CheckTargetBound(
    const Context& ctx, const BoundedTargetForwardRequest& r, const TargetBoundNextHopForwarder& post) const {
  // The stored envelope forwarder is not required here, since the caller supplies the sending
  // function.
  if (!routing_ || !resolver_ || !now_ || !post) {
    return Failure(kRetryable, "multihop_unavailable", "bounded multihop forwarder is not initialized");
  }
  if (auto err = ctx.Err()) return Failure(kRetryable, "request_canceled", *err);
  if (!IsLowerHex64(r.targetNodeID)) return Failure(kPermanent, "invalid_target", "bounded target nodeId is invalid");
  if (r.targetNodeID == currentNodeID_) {
    return Failure(kPermanent, "multihop_target_is_local", "local destination must not enter multihop forwarding");
  }
  // A list of A then this relay passes; this relay then A, or an empty list, is refused. The last
  // entry shows that the request really is at this relay.
  if (r.visited.empty() || r.visited.back() != currentNodeID_) {
    return Failure(kPermanent, "invalid_transit_path", "current relay must be the last visited hop");
  }
  // One remaining hop is still enough for a post; zero is refused as retryable, not as permanent.
  if (r.remainingHops < 1) return Failure(kRetryable, "multihop_hop_exhausted", "target-bound hop budget is exhausted");
  const size_t bodyLimit =
      r.targetType == kGroupClientOperationTargetType ? kMaxGroupOperationBodyBytes : kMaxTransitBodyBytes;
  if (r.body.empty() || r.body.size() > bodyLimit) {
    return Failure(kPermanent, "invalid_target_payload",
                   "target-bound payload is empty or exceeds the mesh body limit");
  }
  return std::nullopt;
}

// Tops up the closer peers with the nearest ones the table knows, appended behind them, so closer
// peers are still tried first. A failed lookup goes back to the caller, which then gives up the
// whole forward.
base::Status BoundedMultihopForwarder::FillFromNearest(std::string_view target,
                                                       const std::vector<std::string>& excluded, MeshTime now,
                                                       std::vector<dht::RoutingPeer>& candidates) const {
  // Reading nearest peers is an extra ability of a routing table. One without it leaves the
  // candidates as they are, and that is not an error.
  auto* nearest = dynamic_cast<dht::DHTRoutingPeerReader*>(routing_.get());
  if (!nearest || static_cast<int>(candidates.size()) >= candidateLimit_) return base::Ok();
  std::set<std::string, std::less<>> seen(excluded.begin(), excluded.end());
  // This relay can turn up among the nearest peers of the target and must not forward to itself.
  seen.insert(currentNodeID_);
  for (const auto& c : candidates) seen.insert(c.nodeID);
  // The nearest peers may include excluded ones. With 2 excluded and a limit of 8 it asks for 10,
  // so dropping those 2 still leaves enough to fill the list.
  const int ask = static_cast<int>(excluded.size()) + candidateLimit_;
  // Healthy peers go first. The second pass admits the others if there is still room, which gives
  // a peer marked unhealthy a chance to answer and be marked healthy again.
  for (bool healthyOnly : {true, false}) {
    if (static_cast<int>(candidates.size()) >= candidateLimit_) break;
    auto peers = QEL_TRY(nearest->NearestAt(target, ask, healthyOnly, now));
    for (dht::RoutingPeer& p : peers) {
      if (static_cast<int>(candidates.size()) >= candidateLimit_) break;
      // The seen set grows as peers are added, so the second pass does not add a healthy peer
      // again.
      if (seen.contains(p.nodeID) || (healthyOnly && !p.healthy)) continue;
      seen.insert(p.nodeID);
      candidates.push_back(std::move(p));
    }
  }
  return base::Ok();
}

// Tries candidates one after another, never in parallel, and keeps the last answer and the last
// error for the failure report. It ends on a durable answer, a final answer, the attempt limit or
// the end of the list.
ForwardOutcome BoundedMultihopForwarder::Walk(const Context& ctx, const BoundedTargetForwardRequest& r,
                                              const TargetBoundNextHopForwarder& post,
                                              const std::vector<dht::RoutingPeer>& candidates, MeshTime now) const {
  int attempts = 0;
  std::optional<Error> lastErr;
  std::optional<ForwardOutcome> last;
  for (const dht::RoutingPeer& candidate : candidates) {
    // Posts alone are counted. With 8 candidates and 3 attempts, five unusable peers can be
    // skipped and three still posted to.
    if (attempts >= maxAttempts_) break;
    auto ad = UsableNextHop(ctx, r, candidate, now);
    if (!ad) {
      MarkUnhealthy(candidate, now);
      lastErr = ad.error();
      continue;
    }
    ForwardOutcome out = attempt(ctx, r, post, candidate, *ad, ++attempts);
    // Overwrites even with no error, so the error of an earlier candidate is not reported as the
    // cause of this answer.
    lastErr = out.err;
    // Runs before the outcome is judged, so that a success refreshes the peer's health too.
    RecordHealth(ctx, candidate, out, now);
    if (out.result.classification == ForwardClassification::kDurable && !out.err) return out;
    // Has to be worked out before the move on the next line, which empties out.
    const bool stop = StopsTheWalk(out);
    last = std::move(out);
    if (stop) break;
  }
  return WalkFailure(std::move(last), std::move(lastErr));
}

// Resolves the candidate and checks that it can take this request. A failure here means no post
// and no attempt spent; Walk moves on to the next candidate.
Result<RelayAdvertisement> BoundedMultihopForwarder::UsableNextHop(const Context& ctx,
                                                                   const BoundedTargetForwardRequest& r,
                                                                   const dht::RoutingPeer& candidate,
                                                                   MeshTime now) const {
  auto resolved =
      resolver_->ResolveAdvertisement(ctx, {candidate.nodeID, "mesh_forwarding", r.ownerPub, r.routeEpoch, now});
  const bool found = resolved && resolved->has_value();
  // An advertisement for another node is treated like a missing one, so the body is not posted to
  // a relay other than the chosen candidate.
  const bool matches = found && (*resolved)->nodeId == candidate.nodeID;
  TraceResolved(ctx, r, candidate.nodeID, found, matches,
                resolved ? std::nullopt : std::optional<Error>(resolved.error()));
  // A resolver failure keeps its own error; a missing or mismatched advertisement gets the fixed
  // text.
  if (!matches) return Fail(resolved ? Error("closer peer advertisement is unavailable") : resolved.error());
  const RelayAdvertisement& ad = **resolved;
  // Needed of the final target as well, unlike the transit capability checked next.
  if (!ad.capabilities.meshRouting || !OffersMeshProtocol(ad)) {
    return Fail("closer peer does not support mesh routing");
  }
  // The final target needs no transit capability of its own.
  if (candidate.nodeID != r.targetNodeID && !ad.capabilities.meshForwarding) {
    return Fail("closer peer does not accept multihop transit");
  }
  return std::move(**resolved);
}

// Makes one post between two diagnostic lines and returns the answer unjudged; Walk decides what
// it means. Attempts are numbered from 1.
ForwardOutcome BoundedMultihopForwarder::attempt(const Context& ctx, const BoundedTargetForwardRequest& r,
                                                 const TargetBoundNextHopForwarder& post,
                                                 const dht::RoutingPeer& candidate, const RelayAdvertisement& ad,
                                                 int n) const {
  TraceAttempt(ctx, r, candidate.nodeID, n);
  const Steady::time_point started = Steady::now();
  ForwardOutcome out = post(ctx, transport::ForwardTarget{ad, ""}, r.body);
  TraceAttemptComplete(ctx, r, candidate.nodeID, n, started, out);
  return out;
}

// An answer proves the peer reachable. A transport failure marks it
// unhealthy, except when this side ended the call, or a peer seen recently
// only ran out of time.
void BoundedMultihopForwarder::RecordHealth(const Context& ctx, const dht::RoutingPeer& candidate,
                                            const ForwardOutcome& out, MeshTime now) const {
  const int64_t nowMs = UnixMilli(now);
  // A 400 or 503 counts as well: the status says that the peer answered, not that it accepted. The
  // time of last sight moves to now.
  if (out.result.httpStatus > 0) {
    (void)routing_->SetHealthAt(candidate.nodeID, true, nowMs, now);
  } else if (out.err && !ctx.Done() && !out.err->Is(base::ErrCanceled)) {
    // At 29,999 ms since the last sight the peer still counts as recent, at 30,000 ms it does not.
    // Health and last sight are those read when the candidates were collected.
    const bool recentlySeen =
        candidate.healthy && candidate.lastSeenAt > 0 && nowMs - candidate.lastSeenAt < kRecentlySeenMs;
    // Recent sight excuses a timeout alone; another transport error, such as a refused connection,
    // marks even a recently seen peer.
    if (!(out.err->Is(base::ErrDeadlineExceeded) && recentlySeen)) MarkUnhealthy(candidate, now);
  }
}

// Passes the old time of last sight, not now, because a failure is no sighting of the peer. The
// table's reply is dropped, as health is a hint and must not change the outcome of the forward.
void BoundedMultihopForwarder::MarkUnhealthy(const dht::RoutingPeer& candidate, MeshTime now) const {
  (void)routing_->SetHealthAt(candidate.nodeID, false, candidate.lastSeenAt, now);
}

// ---- diagnostic lines ----

void BoundedMultihopForwarder::TraceCandidates(const Context& ctx, const BoundedTargetForwardRequest& r,
                                               const std::vector<dht::RoutingPeer>& candidates,
                                               const std::optional<Error>& err) const {
  // Returns before the id lists are built, so the walk pays nothing for them when diagnostics are
  // off. The other trace methods do the same.
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  boost::json::array ids;
  for (const auto& c : candidates) ids.emplace_back(c.nodeID);
  f["candidateNodeIds"] = std::move(ids);
  f["visited"] = JsonList(r.visited);
  f["remainingHops"] = r.remainingHops;
  transport::TransportDiagnosticError(f, err);
  transport::TransportDiagnostic(ctx, "transport_multihop_candidates", r.targetNodeID, std::nullopt, std::move(f));
}

// Tells apart the two ways a candidate has no usable advertisement: none found, or one found for a
// different node.
void BoundedMultihopForwarder::TraceResolved(const Context& ctx, const BoundedTargetForwardRequest& r,
                                             std::string_view next, bool found, bool matches,
                                             const std::optional<Error>& err) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  f["nextNodeId"] = next;
  f["found"] = found;
  f["identityMatches"] = matches;
  transport::TransportDiagnosticError(f, err);
  transport::TransportDiagnostic(ctx, "transport_multihop_candidate_resolved", r.targetNodeID, std::nullopt,
                                 std::move(f));
}

// Written before the post, so an attempt that hangs still shows which peer it went to.
void BoundedMultihopForwarder::TraceAttempt(const Context& ctx, const BoundedTargetForwardRequest& r,
                                            std::string_view next, int n) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  f["nextNodeId"] = next;
  f["attempt"] = n;
  f["visited"] = JsonList(r.visited);
  f["remainingHops"] = r.remainingHops;
  transport::TransportDiagnostic(ctx, "transport_multihop_attempt", r.targetNodeID, std::nullopt, std::move(f));
}

// Given the start time as well, and shares the attempt number with the line written before the
// post, so the two can be paired.
void BoundedMultihopForwarder::TraceAttemptComplete(const Context& ctx, const BoundedTargetForwardRequest& r,
                                                    std::string_view next, int n, Steady::time_point started,
                                                    const ForwardOutcome& out) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  f["nextNodeId"] = next;
  f["attempt"] = n;
  f["httpStatus"] = out.result.httpStatus;
  f["classification"] = std::string(transport::ForwardClassificationToWire(out.result.classification));
  // After the fields above: a forward error's own status and class win.
  transport::TransportDiagnosticError(f, out.err);
  transport::TransportDiagnostic(ctx, "transport_multihop_attempt_complete", r.targetNodeID, started, std::move(f));
}

// ---- mesh envelopes ----

ForwardOutcome BoundedMultihopForwarder::Forward(const Context& ctx, const MeshEnvelope& envelope,
                                                 std::string_view targetType) const {
  if (!routing_ || !resolver_ || !forwarder_ || !now_) {
    return Failure(kRetryable, "multihop_unavailable", "bounded multihop forwarder is not initialized");
  }
  if (auto err = ctx.Err()) return Failure(kRetryable, "request_canceled", *err);
  const MeshTime now = FromUnixMilli(now_->NowMillis());
  // The full envelope check is made here and not in the lower-case forward, whose other callers
  // must have validated the envelope themselves, as the direct-first deliverer does with its row
  // check.
  if (auto st = ValidateMeshEnvelope(now, clockSkew_, maxTTL_, maxHops_, envelope); !st) {
    return Failure(kPermanent, "invalid_mesh_envelope", st.error());
  }
  // The empty node id excludes nobody beyond the visited relays.
  return forward(ctx, targetType, "", envelope);
}

// Shared by Forward and the direct-first deliverer. It encodes the envelope, sends it through
// ForwardTargetBound and accepts a durable answer only with a valid receipt. excludeNodeID keeps
// one more node out of the candidates, such as a target that was just tried directly.
ForwardOutcome BoundedMultihopForwarder::forward(const Context& ctx, std::string_view targetType,
                                                 std::string_view excludeNodeID, const MeshEnvelope& envelope) const {
  if (!routing_ || !resolver_ || !forwarder_ || !now_) {
    return Failure(kRetryable, "multihop_unavailable", "bounded multihop forwarder is not initialized");
  }
  if (auto err = ctx.Err()) return Failure(kRetryable, "request_canceled", *err);
  // A trace id already on the context is kept, so a forward started by the outbox deliverer stays
  // under the same id as its direct attempt.
  const Context traced = base::DiagnosticsEnabled() && base::DiagnosticTraceID(ctx).empty()
                             ? base::WithDiagnosticTraceID(ctx, "envelope-" + envelope.envelopeId)
                             : ctx;
  const MeshTime now = FromUnixMilli(now_->NowMillis());
  auto body = base::EncodeJSON(envelope);
  if (!body) return Failure(kPermanent, "invalid_mesh_envelope", body.error());
  // Measured on the encoded bytes that will be posted. The error is permanent, since the same
  // envelope would be too large on the next try as well.
  if (body->size() > kMaxMeshEnvelopeBodyBytes) {
    return Failure(kPermanent, "invalid_mesh_envelope", Error(ErrMeshEnvelopeTooLarge));
  }
  const MeshEnvelopeTransit& transit = envelope.transit;
  // Built before sending: an envelope that cannot form a valid delivery request is refused without
  // a post, and the expected identity, hash and expiry are ready for the receipt.
  auto expected = NewDestinationDeliveryRequest(envelope, targetType, transit.targetNodeId);
  if (!expected) return Failure(kPermanent, "invalid_destination", expected.error());

  BoundedTargetForwardRequest request;
  request.targetNodeID = transit.targetNodeId;
  request.targetType = std::string(targetType);
  request.ownerPub = envelope.toPub;
  request.routeEpoch = transit.routeEpoch;
  request.remainingHops = transit.remainingHops;
  request.visited = transit.visited;
  request.body = std::move(*body);
  request.excludeNodeID = std::string(excludeNodeID);
  // The lambda borrows the forwarder by reference, which is enough because ForwardTargetBound
  // finishes with it before it returns.
  EnvelopeForwarder& forwarder = *forwarder_;
  ForwardOutcome out = ForwardTargetBound(
      traced, request, [&forwarder](const Context& c, const transport::ForwardTarget& t, std::string_view b) {
        return forwarder.Forward(c, t, b);
      });
  // Failures skip the receipt check and keep the code that the walk gave them.
  if (out.err || out.result.classification != ForwardClassification::kDurable) return out;

  // Trusted only through the final target's own receipt.
  auto receiptInvalid = [&](const Error& cause) {
    // Retryable although the peer claimed success, and with the peer's status and advertisement
    // kept. The walk is already over, so no further candidate is tried in this call.
    ForwardError err = transport::ForwardFailure(kRetryable, "target_receipt_invalid", cause);
    err.httpStatus = out.result.httpStatus;
    return ForwardOutcome{transport::ForwardFailureResult(err, out.result.advertisement), err.ToError()};
  };
  auto receipt = DecodeDeliveryReceipt(out.result.receipt);
  if (!receipt) return receiptInvalid(receipt.error());
  DeliveryReceiptExpectation expect;
  expect.identity = expected->identity;
  expect.payloadHash = expected->payloadHash;
  // The target named in the envelope, not the relay that was posted to. When a next hop passes the
  // envelope on, it must return the target's receipt; one in its own name fails here.
  expect.responderNodeID = transit.targetNodeId;
  expect.expiresAt = expected->expiresAt;
  // The time read before the walk, so a slow walk does not shift the moment the receipt is judged
  // against.
  expect.now = now;
  expect.clockSkew = clockSkew_;
  if (auto st = ValidateDeliveryReceipt(*receipt, expect); !st) return receiptInvalid(st.error());
  // Reached only after the receipt passed, so this line marks a confirmed delivery, unlike the
  // attempt line that shows just the peer's claim.
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = currentNodeID_;
    f["envelopeId"] = envelope.envelopeId;
    f["visited"] = JsonList(transit.visited);
    f["remainingHops"] = transit.remainingHops;
    f["durable"] = true;
    f["httpStatus"] = out.result.httpStatus;
    transport::TransportDiagnostic(traced, "transport_multihop_receipt_verified", transit.targetNodeId, std::nullopt,
                                   std::move(f));
  }
  return out;
}

}  // namespace qel::mesh::outbox
