#pragma once

// The next-hop step of bounded multi-hop forwarding. When this relay cannot
// reach a target relay directly it hands the request to a neighbour closer
// to the target in the DHT's XOR metric, which does the same, until the
// request arrives or the hop budget runs out. ForwardTargetBound picks
// candidates from the routing table (closer healthy peers first, then the
// nearest others), resolves each one's advertisement, checks that it can
// carry transit, and gives the opaque body to the caller's post operation
// for at most a few candidates, recording each candidate's health in the
// routing table. Mesh envelopes, Group V2 transit and profile queries share
// it, each with its own post operation.
//
// For mesh envelopes (Forward and forward) the outcome counts only when the
// final target's signed receipt binds exactly the envelope: a relay in
// between cannot vouch for a delivery.
//
// No state of its own and no lock; the routing table guards itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/outbox/direct_deliverer.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::outbox {

// The target type whose bodies may be as large as a Group V2 operation.
inline constexpr std::string_view kGroupClientOperationTargetType = "group_client_operation";

struct BoundedTargetForwardRequest {
  std::string targetNodeID;  // the relay the request must finally reach
  std::string targetType;    // chooses the body limit only
  std::string ownerPub;      // handed to advertisement resolution; may be empty
  uint64_t routeEpoch = 0;
  int64_t remainingHops = 0;         // hops still allowed from this relay
  std::vector<std::string> visited;  // origin first; ends with this relay
  std::string body;                  // 1 to 1 MiB (24 MiB for group_client_operation)
  // Set only inside the relay-client layer: one more node kept out of the
  // candidates, and whether the target itself is tried first.
  std::string excludeNodeID;
  bool probeTarget = false;
};

// The caller's relay call for one candidate.
using TargetBoundNextHopForwarder = std::function<transport::ForwardOutcome(
    const base::Context& ctx, const transport::ForwardTarget& target, std::string_view body)>;

// Zero values select the defaults.
struct BoundedMultihopForwarderOptions {
  std::shared_ptr<const base::Clock> now;  // the system clock
  std::chrono::nanoseconds clockSkew{0};   // the validators' 5 minutes
  std::chrono::nanoseconds maxTTL{0};      // the validators' 30 days
  int64_t maxHops = 0;                     // 1..32, else 32
  int candidateLimit = 0;                  // 1..64, else 8
  int maxAttempts = 0;                     // 1..candidate limit, else min(3, candidate limit)
};

class BoundedMultihopForwarder {
 public:
  static base::Result<std::shared_ptr<BoundedMultihopForwarder>> Create(
      std::string currentNodeID, std::shared_ptr<dht::MultihopRoutingTable> routing,
      std::shared_ptr<AdvertisementResolver> resolver, std::shared_ptr<EnvelopeForwarder> forwarder,
      BoundedMultihopForwarderOptions options = {});

  // Success is a "durable" result with no error; every failure is a
  // ForwardError with a result repeating its class, code, status and delay
  // (except where the last candidate's route answer is returned as it came).
  transport::ForwardOutcome ForwardTargetBound(const base::Context& ctx, const BoundedTargetForwardRequest& request,
                                               const TargetBoundNextHopForwarder& post) const;

  // One mesh envelope towards its transit target, accepted only with the
  // target's receipt for exactly this delivery. Forward validates the
  // envelope first; forward takes one this relay has already validated on
  // this hop (the forward endpoint, an outbox row) and checks only its
  // encoded size, which the transit step may have grown.
  transport::ForwardOutcome Forward(const base::Context& ctx, const MeshEnvelope& envelope,
                                    std::string_view targetType) const;
  transport::ForwardOutcome forward(const base::Context& ctx, std::string_view targetType,
                                    std::string_view excludeNodeID, const MeshEnvelope& envelope) const;

  const std::string& currentNodeID() const { return currentNodeID_; }
  int candidateLimit() const { return candidateLimit_; }
  int maxAttempts() const { return maxAttempts_; }
  int64_t maxHops() const { return maxHops_; }
  std::chrono::nanoseconds clockSkew() const { return clockSkew_; }
  std::chrono::nanoseconds maxTTL() const { return maxTTL_; }

 private:
  BoundedMultihopForwarder() = default;

  // The steps of ForwardTargetBound.
  std::optional<transport::ForwardOutcome> CheckTargetBound(const base::Context& ctx,
                                                            const BoundedTargetForwardRequest& r,
                                                            const TargetBoundNextHopForwarder& post) const;
  // Fills the candidates up from the nearest other peers, healthy ones first.
  base::Status FillFromNearest(std::string_view target, const std::vector<std::string>& excluded, MeshTime now,
                               std::vector<dht::RoutingPeer>& candidates) const;
  transport::ForwardOutcome Walk(const base::Context& ctx, const BoundedTargetForwardRequest& r,
                                 const TargetBoundNextHopForwarder& post,
                                 const std::vector<dht::RoutingPeer>& candidates, MeshTime now) const;
  // The candidate's advertisement when it can carry the request; else why not.
  base::Result<RelayAdvertisement> UsableNextHop(const base::Context& ctx, const BoundedTargetForwardRequest& r,
                                                 const dht::RoutingPeer& candidate, MeshTime now) const;
  transport::ForwardOutcome attempt(const base::Context& ctx, const BoundedTargetForwardRequest& r,
                                    const TargetBoundNextHopForwarder& post, const dht::RoutingPeer& candidate,
                                    const RelayAdvertisement& ad, int n) const;
  void RecordHealth(const base::Context& ctx, const dht::RoutingPeer& candidate, const transport::ForwardOutcome& out,
                    MeshTime now) const;
  void MarkUnhealthy(const dht::RoutingPeer& candidate, MeshTime now) const;

  void TraceCandidates(const base::Context& ctx, const BoundedTargetForwardRequest& r,
                       const std::vector<dht::RoutingPeer>& candidates, const std::optional<base::Error>& err) const;
  void TraceResolved(const base::Context& ctx, const BoundedTargetForwardRequest& r, std::string_view next, bool found,
                     bool matches, const std::optional<base::Error>& err) const;
  void TraceAttempt(const base::Context& ctx, const BoundedTargetForwardRequest& r, std::string_view next, int n) const;
  void TraceAttemptComplete(const base::Context& ctx, const BoundedTargetForwardRequest& r, std::string_view next,
                            int n, std::chrono::steady_clock::time_point started,
                            const transport::ForwardOutcome& out) const;

  std::string currentNodeID_;
  std::shared_ptr<dht::MultihopRoutingTable> routing_;
  std::shared_ptr<AdvertisementResolver> resolver_;
  std::shared_ptr<EnvelopeForwarder> forwarder_;
  std::shared_ptr<const base::Clock> now_;
  std::chrono::nanoseconds clockSkew_{0};
  std::chrono::nanoseconds maxTTL_{0};
  int64_t maxHops_ = 32;
  int candidateLimit_ = 8;
  int maxAttempts_ = 3;
};

}  // namespace qel::mesh::outbox
