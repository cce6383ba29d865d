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

  const MeshTime now = fromUnixMilli(now_->NowMillis());
  const int64_t nowMs = unixMilli(now);
  std::vector<std::string> excluded = r.Visited;
  if (!r.excludeNodeID.empty()) excluded.push_back(r.excludeNodeID);

  auto closer = routing_->CloserHealthyAt(currentNodeID_, r.TargetNodeID, candidateLimit_, excluded, now);
  std::vector<dht::RoutingPeer> candidates;
  if (closer) {
    candidates = std::move(*closer);
    // Filled up from the nearest other peers, healthy ones first.
    auto* nearest = dynamic_cast<dht::DHTRoutingPeerReader*>(routing_.get());
    if (nearest && static_cast<int>(candidates.size()) < candidateLimit_) {
      std::set<std::string, std::less<>> seen(excluded.begin(), excluded.end());
      seen.insert(currentNodeID_);
      for (const auto& c : candidates) seen.insert(c.NodeID);
      const int ask = static_cast<int>(excluded.size()) + candidateLimit_;
      for (bool healthyOnly : {true, false}) {
        if (static_cast<int>(candidates.size()) >= candidateLimit_) break;
        auto peers = nearest->NearestAt(r.TargetNodeID, ask, healthyOnly, now);
        if (!peers) return failure(kRetryable, "multihop_route_unavailable", peers.error());
        for (dht::RoutingPeer& p : *peers) {
          if (static_cast<int>(candidates.size()) >= candidateLimit_) break;
          if (seen.contains(p.NodeID) || (healthyOnly && !p.Healthy)) continue;
          seen.insert(p.NodeID);
          candidates.push_back(std::move(p));
        }
      }
    }
    if (r.probeTarget && std::find(excluded.begin(), excluded.end(), r.TargetNodeID) == excluded.end()) {
      std::vector<dht::RoutingPeer> probed;
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&](const dht::RoutingPeer& p) { return p.NodeID == r.TargetNodeID; });
      dht::RoutingPeer target;
      target.NodeID = r.TargetNodeID;
      probed.push_back(it != candidates.end() ? *it : target);
      for (dht::RoutingPeer& p : candidates) {
        if (static_cast<int>(probed.size()) >= candidateLimit_) break;
        if (p.NodeID != r.TargetNodeID) probed.push_back(std::move(p));
      }
      candidates = std::move(probed);
    }
  }
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = currentNodeID_;
    boost::json::array ids;
    for (const auto& c : candidates) ids.emplace_back(c.NodeID);
    f["candidateNodeIds"] = std::move(ids);
    f["visited"] = jsonList(r.Visited);
    f["remainingHops"] = r.RemainingHops;
    transport::transportDiagnosticError(f, closer ? std::nullopt : std::optional<Error>(closer.error()));
    transport::transportDiagnostic(ctx, "transport_multihop_candidates", r.TargetNodeID, std::nullopt, std::move(f));
  }
  if (!closer) return failure(kRetryable, "multihop_route_unavailable", closer.error());
  if (candidates.empty()) {
    return failure(kRetryable, "multihop_no_closer_peer",
                   "no unvisited healthy mesh neighbor is available within the forwarding budget");
  }

  int attempts = 0;
  std::optional<Error> lastErr;
  std::optional<ForwardOutcome> last;
  for (const dht::RoutingPeer& candidate : candidates) {
    if (attempts >= maxAttempts_) break;
    auto markUnhealthy = [&] { (void)routing_->SetHealthAt(candidate.NodeID, false, candidate.LastSeenAt, now); };

    auto resolved =
        resolver_->ResolveAdvertisement(ctx, {candidate.NodeID, "mesh_forwarding", r.OwnerPub, r.RouteEpoch, now});
    const bool found = resolved && resolved->has_value();
    const bool matches = found && (*resolved)->nodeId == candidate.NodeID;
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = currentNodeID_;
      f["nextNodeId"] = candidate.NodeID;
      f["found"] = found;
      f["identityMatches"] = matches;
      transport::transportDiagnosticError(f, resolved ? std::nullopt : std::optional<Error>(resolved.error()));
      transport::transportDiagnostic(ctx, "transport_multihop_candidate_resolved", r.TargetNodeID, std::nullopt,
                                     std::move(f));
    }
    if (!matches) {
      markUnhealthy();
      lastErr = resolved ? Error("closer peer advertisement is unavailable") : resolved.error();
      continue;
    }
    const RelayAdvertisement& ad = **resolved;
    if (!ad.capabilities.meshRouting || !offersMeshProtocol(ad)) {
      markUnhealthy();
      lastErr = Error("closer peer does not support mesh routing");
      continue;
    }
    // The final target needs no transit capability of its own.
    if (candidate.NodeID != r.TargetNodeID && !ad.capabilities.meshForwarding) {
      markUnhealthy();
      lastErr = Error("closer peer does not accept multihop transit");
      continue;
    }

    ++attempts;
    const Steady::time_point started = Steady::now();
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = currentNodeID_;
      f["nextNodeId"] = candidate.NodeID;
      f["attempt"] = attempts;
      f["visited"] = jsonList(r.Visited);
      f["remainingHops"] = r.RemainingHops;
      transport::transportDiagnostic(ctx, "transport_multihop_attempt", r.TargetNodeID, std::nullopt, std::move(f));
    }
    ForwardOutcome out = post(ctx, transport::ForwardTarget{ad, ""}, r.Body);
    lastErr = out.Err;
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = currentNodeID_;
      f["nextNodeId"] = candidate.NodeID;
      f["attempt"] = attempts;
      f["httpStatus"] = out.Result.HTTPStatus;
      f["classification"] = std::string(transport::forwardClassificationToWire(out.Result.Classification));
      transport::transportDiagnosticError(f, out.Err);
      transport::transportDiagnostic(ctx, "transport_multihop_attempt_complete", r.TargetNodeID, started, std::move(f));
    }

    if (out.Result.HTTPStatus > 0) {
      (void)routing_->SetHealthAt(candidate.NodeID, true, nowMs, now);
    } else if (out.Err && !ctx.Done() && !out.Err->Is(base::ErrCanceled)) {
      const bool recentlySeen =
          candidate.Healthy && candidate.LastSeenAt > 0 && nowMs - candidate.LastSeenAt < kRecentlySeenMs;
      if (!(out.Err->Is(base::ErrDeadlineExceeded) && recentlySeen)) markUnhealthy();
    }
    if (out.Result.Classification == ForwardClassification::kDurable && !out.Err) return out;
    const bool stop = stopsTheWalk(out);
    last = std::move(out);
    if (stop) break;
  }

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

// ---- mesh envelopes ----

ForwardOutcome BoundedMultihopForwarder::Forward(const Context& ctx, const MeshEnvelope& envelope,
                                                 std::string_view targetType) const {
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
  if (auto st = ValidateMeshEnvelope(now, clockSkew_, maxTTL_, maxHops_, envelope); !st) {
    return failure(kPermanent, "invalid_mesh_envelope", st.error());
  }
  auto body = base::EncodeJSON(envelope);
  if (!body) return failure(kPermanent, "invalid_mesh_envelope", body.error());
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
