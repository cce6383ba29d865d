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

constexpr size_t kMaxTransitBodyBytes = 1048576;
constexpr size_t kMaxGroupOperationBodyBytes = 25165824;
constexpr int64_t kRecentlySeenMs = 30'000;
constexpr ForwardClassification kRetryable = ForwardClassification::kRetryable;
constexpr ForwardClassification kPermanent = ForwardClassification::kPermanent;

ForwardOutcome failure(ForwardClassification c, std::string code, std::optional<Error> cause) {
  ForwardError err = transport::forwardFailure(c, std::move(code), std::move(cause));
  return {transport::forwardFailureResult(err, {}), err.ToError()};
}

ForwardOutcome failure(ForwardClassification c, std::string code, std::string_view cause) {
  return failure(c, std::move(code), Error(std::string(cause)));
}

boost::json::array jsonList(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// Answers after which trying another candidate cannot help.
bool stopsTheWalk(const ForwardOutcome& out) {
  if (!out.Err) return out.Result.Classification == kPermanent;
  static const std::set<std::string, std::less<>> kFinal = {"rate_limited",     "target_receipt_invalid",
                                                            "route_stale",      "route_conflict",
                                                            "route_unresolved", "delivery_conflict"};
  return out.Result.Classification == kPermanent || kFinal.contains(out.Result.Code);
}

bool isRouteAnswer(std::string_view code) {
  return code == "route_stale" || code == "route_unresolved" || code == "route_conflict";
}

bool offersMeshProtocol(const RelayAdvertisement& ad) {
  const auto& p = ad.capabilities.protocols;
  return std::find(p.begin(), p.end(), kMeshProtocolV1) != p.end();
}

// The target first, then the other candidates up to the limit.
std::vector<dht::RoutingPeer> targetFirst(const std::string& target, std::vector<dht::RoutingPeer> candidates,
                                          int limit) {
  std::vector<dht::RoutingPeer> probed;
  auto it =
      std::find_if(candidates.begin(), candidates.end(), [&](const dht::RoutingPeer& p) { return p.NodeID == target; });
  dht::RoutingPeer bare;
  bare.NodeID = target;
  probed.push_back(it != candidates.end() ? *it : bare);
  for (dht::RoutingPeer& p : candidates) {
    if (static_cast<int>(probed.size()) >= limit) break;
    if (p.NodeID != target) probed.push_back(std::move(p));
  }
  return probed;
}

// The failure after a walk without a durable answer: a route answer of the
// last candidate as it came, else multihop_route_unavailable with the last
// answer's status and delay.
ForwardOutcome walkFailure(std::optional<ForwardOutcome> last, std::optional<Error> lastErr) {
  if (last && isRouteAnswer(last->Result.Code)) {
    last->Err = lastErr ? *lastErr : Error("target returned " + last->Result.Code);
    return std::move(*last);
  }
  ForwardError err = transport::forwardFailure(kRetryable, "multihop_route_unavailable",
                                               lastErr ? *lastErr : Error("all bounded multihop candidates failed"));
  if (last) {
    err.HTTPStatus = last->Result.HTTPStatus;
    err.RetryAfter = last->Result.RetryAfter;
  }
  return {transport::forwardFailureResult(err, last ? last->Result.Advertisement : RelayAdvertisement{}),
          err.ToError()};
}

}  // namespace

Result<std::shared_ptr<BoundedMultihopForwarder>> BoundedMultihopForwarder::Create(
    std::string currentNodeID, std::shared_ptr<dht::MultihopRoutingTable> routing,
    std::shared_ptr<AdvertisementResolver> resolver, std::shared_ptr<EnvelopeForwarder> forwarder,
    BoundedMultihopForwarderOptions o) {
  if (!isLowerHex64(currentNodeID)) return Fail("bounded multihop forwarder requires a valid current nodeId");
  if (!routing) return Fail("bounded multihop forwarder requires a routing table");
  if (!resolver) return Fail("bounded multihop forwarder requires an advertisement resolver");
  if (!forwarder) return Fail("bounded multihop forwarder requires an envelope forwarder");
  std::shared_ptr<BoundedMultihopForwarder> f(new BoundedMultihopForwarder());
  f->currentNodeID_ = std::move(currentNodeID);
  f->routing_ = std::move(routing);
  f->resolver_ = std::move(resolver);
  f->forwarder_ = std::move(forwarder);
  f->now_ = o.Now ? std::move(o.Now) : base::DefaultClock();
  f->clockSkew_ = o.ClockSkew;
  f->maxTTL_ = o.MaxTTL;
  f->candidateLimit_ = o.CandidateLimit >= 1 && o.CandidateLimit <= 64 ? o.CandidateLimit : 8;
  f->maxAttempts_ =
      o.MaxAttempts >= 1 && o.MaxAttempts <= f->candidateLimit_ ? o.MaxAttempts : std::min(3, f->candidateLimit_);
  f->maxHops_ = o.MaxHops >= 1 && o.MaxHops <= kMaxMeshEnvelopeHops ? o.MaxHops : kMaxMeshEnvelopeHops;
  return f;
}

ForwardOutcome BoundedMultihopForwarder::ForwardTargetBound(const Context& ctx, const BoundedTargetForwardRequest& r,
                                                            const TargetBoundNextHopForwarder& post) const {
  if (auto refused = checkTargetBound(ctx, r, post)) return std::move(*refused);
  const MeshTime now = fromUnixMilli(now_->NowMillis());
  std::vector<std::string> excluded = r.Visited;
  if (!r.excludeNodeID.empty()) excluded.push_back(r.excludeNodeID);

  auto closer = routing_->CloserHealthyAt(currentNodeID_, r.TargetNodeID, candidateLimit_, excluded, now);
  std::vector<dht::RoutingPeer> candidates;
  if (closer) {
    candidates = std::move(*closer);
    if (auto st = fillFromNearest(r.TargetNodeID, excluded, now, candidates); !st) {
      return failure(kRetryable, "multihop_route_unavailable", st.error());
    }
    if (r.probeTarget && std::find(excluded.begin(), excluded.end(), r.TargetNodeID) == excluded.end()) {
      candidates = targetFirst(r.TargetNodeID, std::move(candidates), candidateLimit_);
    }
  }
  traceCandidates(ctx, r, candidates, closer ? std::nullopt : std::optional<Error>(closer.error()));
  if (!closer) return failure(kRetryable, "multihop_route_unavailable", closer.error());
  if (candidates.empty()) {
    return failure(kRetryable, "multihop_no_closer_peer",
                   "no unvisited healthy mesh neighbor is available within the forwarding budget");
  }
  return walk(ctx, r, post, candidates, now);
}

std::optional<ForwardOutcome> BoundedMultihopForwarder::checkTargetBound(
    const Context& ctx, const BoundedTargetForwardRequest& r, const TargetBoundNextHopForwarder& post) const {
  if (!routing_ || !resolver_ || !now_ || !post) {
    return failure(kRetryable, "multihop_unavailable", "bounded multihop forwarder is not initialized");
  }
  if (auto err = ctx.Err()) return failure(kRetryable, "request_canceled", *err);
  if (!isLowerHex64(r.TargetNodeID)) return failure(kPermanent, "invalid_target", "bounded target nodeId is invalid");
  if (r.TargetNodeID == currentNodeID_) {
    return failure(kPermanent, "multihop_target_is_local", "local destination must not enter multihop forwarding");
  }
  if (r.Visited.empty() || r.Visited.back() != currentNodeID_) {
    return failure(kPermanent, "invalid_transit_path", "current relay must be the last visited hop");
  }
  if (r.RemainingHops < 1) return failure(kRetryable, "multihop_hop_exhausted", "target-bound hop budget is exhausted");
  const size_t bodyLimit =
      r.TargetType == kGroupClientOperationTargetType ? kMaxGroupOperationBodyBytes : kMaxTransitBodyBytes;
  if (r.Body.empty() || r.Body.size() > bodyLimit) {
    return failure(kPermanent, "invalid_target_payload",
                   "target-bound payload is empty or exceeds the mesh body limit");
  }
  return std::nullopt;
}

base::Status BoundedMultihopForwarder::fillFromNearest(std::string_view target,
                                                       const std::vector<std::string>& excluded, MeshTime now,
                                                       std::vector<dht::RoutingPeer>& candidates) const {
  auto* nearest = dynamic_cast<dht::DHTRoutingPeerReader*>(routing_.get());
  if (!nearest || static_cast<int>(candidates.size()) >= candidateLimit_) return base::Ok();
  std::set<std::string, std::less<>> seen(excluded.begin(), excluded.end());
  seen.insert(currentNodeID_);
  for (const auto& c : candidates) seen.insert(c.NodeID);
  const int ask = static_cast<int>(excluded.size()) + candidateLimit_;
  for (bool healthyOnly : {true, false}) {
    if (static_cast<int>(candidates.size()) >= candidateLimit_) break;
    auto peers = QEL_TRY(nearest->NearestAt(target, ask, healthyOnly, now));
    for (dht::RoutingPeer& p : peers) {
      if (static_cast<int>(candidates.size()) >= candidateLimit_) break;
      if (seen.contains(p.NodeID) || (healthyOnly && !p.Healthy)) continue;
      seen.insert(p.NodeID);
      candidates.push_back(std::move(p));
    }
  }
  return base::Ok();
}

ForwardOutcome BoundedMultihopForwarder::walk(const Context& ctx, const BoundedTargetForwardRequest& r,
                                              const TargetBoundNextHopForwarder& post,
                                              const std::vector<dht::RoutingPeer>& candidates, MeshTime now) const {
  int attempts = 0;
  std::optional<Error> lastErr;
  std::optional<ForwardOutcome> last;
  for (const dht::RoutingPeer& candidate : candidates) {
    if (attempts >= maxAttempts_) break;
    auto ad = usableNextHop(ctx, r, candidate, now);
    if (!ad) {
      markUnhealthy(candidate, now);
      lastErr = ad.error();
      continue;
    }
    ForwardOutcome out = attempt(ctx, r, post, candidate, *ad, ++attempts);
    lastErr = out.Err;
    recordHealth(ctx, candidate, out, now);
    if (out.Result.Classification == ForwardClassification::kDurable && !out.Err) return out;
    const bool stop = stopsTheWalk(out);
    last = std::move(out);
    if (stop) break;
  }
  return walkFailure(std::move(last), std::move(lastErr));
}

Result<RelayAdvertisement> BoundedMultihopForwarder::usableNextHop(const Context& ctx,
                                                                   const BoundedTargetForwardRequest& r,
                                                                   const dht::RoutingPeer& candidate,
                                                                   MeshTime now) const {
  auto resolved =
      resolver_->ResolveAdvertisement(ctx, {candidate.NodeID, "mesh_forwarding", r.OwnerPub, r.RouteEpoch, now});
  const bool found = resolved && resolved->has_value();
  const bool matches = found && (*resolved)->nodeId == candidate.NodeID;
  traceResolved(ctx, r, candidate.NodeID, found, matches,
                resolved ? std::nullopt : std::optional<Error>(resolved.error()));
  if (!matches) return Fail(resolved ? Error("closer peer advertisement is unavailable") : resolved.error());
  const RelayAdvertisement& ad = **resolved;
  if (!ad.capabilities.meshRouting || !offersMeshProtocol(ad)) {
    return Fail("closer peer does not support mesh routing");
  }
  // The final target needs no transit capability of its own.
  if (candidate.NodeID != r.TargetNodeID && !ad.capabilities.meshForwarding) {
    return Fail("closer peer does not accept multihop transit");
  }
  return std::move(**resolved);
}

ForwardOutcome BoundedMultihopForwarder::attempt(const Context& ctx, const BoundedTargetForwardRequest& r,
                                                 const TargetBoundNextHopForwarder& post,
                                                 const dht::RoutingPeer& candidate, const RelayAdvertisement& ad,
                                                 int n) const {
  traceAttempt(ctx, r, candidate.NodeID, n);
  const Steady::time_point started = Steady::now();
  ForwardOutcome out = post(ctx, transport::ForwardTarget{ad, ""}, r.Body);
  traceAttemptComplete(ctx, r, candidate.NodeID, n, started, out);
  return out;
}

// An answer proves the peer reachable. A transport failure marks it
// unhealthy, except when this side ended the call, or a peer seen recently
// only ran out of time.
void BoundedMultihopForwarder::recordHealth(const Context& ctx, const dht::RoutingPeer& candidate,
                                            const ForwardOutcome& out, MeshTime now) const {
  const int64_t nowMs = unixMilli(now);
  if (out.Result.HTTPStatus > 0) {
    (void)routing_->SetHealthAt(candidate.NodeID, true, nowMs, now);
  } else if (out.Err && !ctx.Done() && !out.Err->Is(base::ErrCanceled)) {
    const bool recentlySeen =
        candidate.Healthy && candidate.LastSeenAt > 0 && nowMs - candidate.LastSeenAt < kRecentlySeenMs;
    if (!(out.Err->Is(base::ErrDeadlineExceeded) && recentlySeen)) markUnhealthy(candidate, now);
  }
}

void BoundedMultihopForwarder::markUnhealthy(const dht::RoutingPeer& candidate, MeshTime now) const {
  (void)routing_->SetHealthAt(candidate.NodeID, false, candidate.LastSeenAt, now);
}

// ---- diagnostic lines ----

void BoundedMultihopForwarder::traceCandidates(const Context& ctx, const BoundedTargetForwardRequest& r,
                                               const std::vector<dht::RoutingPeer>& candidates,
                                               const std::optional<Error>& err) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  boost::json::array ids;
  for (const auto& c : candidates) ids.emplace_back(c.NodeID);
  f["candidateNodeIds"] = std::move(ids);
  f["visited"] = jsonList(r.Visited);
  f["remainingHops"] = r.RemainingHops;
  transport::transportDiagnosticError(f, err);
  transport::transportDiagnostic(ctx, "transport_multihop_candidates", r.TargetNodeID, std::nullopt, std::move(f));
}

void BoundedMultihopForwarder::traceResolved(const Context& ctx, const BoundedTargetForwardRequest& r,
                                             std::string_view next, bool found, bool matches,
                                             const std::optional<Error>& err) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  f["nextNodeId"] = next;
  f["found"] = found;
  f["identityMatches"] = matches;
  transport::transportDiagnosticError(f, err);
  transport::transportDiagnostic(ctx, "transport_multihop_candidate_resolved", r.TargetNodeID, std::nullopt,
                                 std::move(f));
}

void BoundedMultihopForwarder::traceAttempt(const Context& ctx, const BoundedTargetForwardRequest& r,
                                            std::string_view next, int n) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  f["nextNodeId"] = next;
  f["attempt"] = n;
  f["visited"] = jsonList(r.Visited);
  f["remainingHops"] = r.RemainingHops;
  transport::transportDiagnostic(ctx, "transport_multihop_attempt", r.TargetNodeID, std::nullopt, std::move(f));
}

void BoundedMultihopForwarder::traceAttemptComplete(const Context& ctx, const BoundedTargetForwardRequest& r,
                                                    std::string_view next, int n, Steady::time_point started,
                                                    const ForwardOutcome& out) const {
  if (!base::DiagnosticsEnabled()) return;
  base::DiagnosticFields f;
  f["sourceNodeId"] = currentNodeID_;
  f["nextNodeId"] = next;
  f["attempt"] = n;
  f["httpStatus"] = out.Result.HTTPStatus;
  f["classification"] = std::string(transport::forwardClassificationToWire(out.Result.Classification));
  // After the fields above: a forward error's own status and class win.
  transport::transportDiagnosticError(f, out.Err);
  transport::transportDiagnostic(ctx, "transport_multihop_attempt_complete", r.TargetNodeID, started, std::move(f));
}

// ---- mesh envelopes ----

ForwardOutcome BoundedMultihopForwarder::Forward(const Context& ctx, const MeshEnvelope& envelope,
                                                 std::string_view targetType) const {
  if (!routing_ || !resolver_ || !forwarder_ || !now_) {
    return failure(kRetryable, "multihop_unavailable", "bounded multihop forwarder is not initialized");
  }
  if (auto err = ctx.Err()) return failure(kRetryable, "request_canceled", *err);
  const MeshTime now = fromUnixMilli(now_->NowMillis());
  if (auto st = ValidateMeshEnvelope(now, clockSkew_, maxTTL_, maxHops_, envelope); !st) {
    return failure(kPermanent, "invalid_mesh_envelope", st.error());
  }
  return forward(ctx, targetType, "", envelope);
}

ForwardOutcome BoundedMultihopForwarder::forward(const Context& ctx, std::string_view targetType,
                                                 std::string_view excludeNodeID, const MeshEnvelope& envelope) const {
  if (!routing_ || !resolver_ || !forwarder_ || !now_) {
    return failure(kRetryable, "multihop_unavailable", "bounded multihop forwarder is not initialized");
  }
  if (auto err = ctx.Err()) return failure(kRetryable, "request_canceled", *err);
  const Context traced = base::DiagnosticsEnabled() && base::DiagnosticTraceID(ctx).empty()
                             ? base::WithDiagnosticTraceID(ctx, "envelope-" + envelope.envelopeId)
                             : ctx;
  const MeshTime now = fromUnixMilli(now_->NowMillis());
  auto body = base::EncodeJSON(envelope);
  if (!body) return failure(kPermanent, "invalid_mesh_envelope", body.error());
  if (body->size() > kMaxMeshEnvelopeBodyBytes) {
    return failure(kPermanent, "invalid_mesh_envelope", Error(ErrMeshEnvelopeTooLarge));
  }
  const MeshEnvelopeTransit& transit = envelope.transit;
  auto expected = NewDestinationDeliveryRequest(envelope, targetType, transit.targetNodeId);
  if (!expected) return failure(kPermanent, "invalid_destination", expected.error());

  BoundedTargetForwardRequest request;
  request.TargetNodeID = transit.targetNodeId;
  request.TargetType = std::string(targetType);
  request.OwnerPub = envelope.toPub;
  request.RouteEpoch = transit.routeEpoch;
  request.RemainingHops = transit.remainingHops;
  request.Visited = transit.visited;
  request.Body = std::move(*body);
  request.excludeNodeID = std::string(excludeNodeID);
  EnvelopeForwarder& forwarder = *forwarder_;
  ForwardOutcome out = ForwardTargetBound(
      traced, request, [&forwarder](const Context& c, const transport::ForwardTarget& t, std::string_view b) {
        return forwarder.Forward(c, t, b);
      });
  if (out.Err || out.Result.Classification != ForwardClassification::kDurable) return out;

  // Trusted only through the final target's own receipt.
  auto receiptInvalid = [&](const Error& cause) {
    ForwardError err = transport::forwardFailure(kRetryable, "target_receipt_invalid", cause);
    err.HTTPStatus = out.Result.HTTPStatus;
    return ForwardOutcome{transport::forwardFailureResult(err, out.Result.Advertisement), err.ToError()};
  };
  auto receipt = DecodeDeliveryReceipt(out.Result.Receipt);
  if (!receipt) return receiptInvalid(receipt.error());
  DeliveryReceiptExpectation expect;
  expect.Identity = expected->Identity;
  expect.PayloadHash = expected->PayloadHash;
  expect.ResponderNodeID = transit.targetNodeId;
  expect.ExpiresAt = expected->ExpiresAt;
  expect.Now = now;
  expect.ClockSkew = clockSkew_;
  if (auto st = ValidateDeliveryReceipt(*receipt, expect); !st) return receiptInvalid(st.error());
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = currentNodeID_;
    f["envelopeId"] = envelope.envelopeId;
    f["visited"] = jsonList(transit.visited);
    f["remainingHops"] = transit.remainingHops;
    f["durable"] = true;
    f["httpStatus"] = out.Result.HTTPStatus;
    transport::transportDiagnostic(traced, "transport_multihop_receipt_verified", transit.targetNodeId, std::nullopt,
                                   std::move(f));
  }
  return out;
}

}  // namespace qel::mesh::outbox
