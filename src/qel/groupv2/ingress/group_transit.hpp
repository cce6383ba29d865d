#pragma once

// Group transit at the origin and at every relay that passes it on: the
// forwarder that carries one origin-signed GroupTransitEnvelope towards its
// target through the bounded multi-hop core, the next-hop poster, the check
// of the target's final receipt (made by every relay the receipt passes,
// so a receipt altered on the way is caught by the relay before), and the
// fallback that DirectClient offers every authenticated JSON call: it
// rebuilds a Group peer call whose target could not be reached as a
// transit envelope and shapes the receipt into the answer the caller
// expects from a direct call.
//
// The forwarder and the fallback are immutable after construction and
// shared by every request task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/ingress/group_json_poster.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupTransitPath = "/api/mesh/v1/groups/transit";
inline constexpr std::string_view kGroupSettlementsPath = "/api/mesh/v1/groups/settlements";
inline constexpr std::string_view kGroupOperationsPath = "/api/mesh/v1/groups/operations";
inline constexpr std::string_view kGroupDeliverPath = "/api/mesh/v1/groups/deliver";
inline constexpr std::string_view kGroupInboxTransportKeyPath = "/api/mesh/v1/groups/inbox-transport-key";
inline constexpr int64_t kGroupTransitAnswerLimit = 65536;
inline constexpr int64_t kGroupTransitOperationAnswerLimit = 25165824;

// Carries the signed envelope hop by hop and gives the final answer.
class GroupTransitNextHopPoster final : public mesh::outbox::EnvelopeForwarder {
 public:
  explicit GroupTransitNextHopPoster(std::shared_ptr<GroupTransitJSONPoster> poster) : poster_(std::move(poster)) {}
  mesh::transport::ForwardOutcome Forward(const base::Context& ctx, const mesh::transport::ForwardTarget& target,
                                          std::string_view body) override;

 private:
  std::shared_ptr<GroupTransitJSONPoster> poster_;
};

struct BoundedGroupTransitForwarderOptions {
  std::shared_ptr<const base::Clock> now;  // null: the system clock
  std::chrono::nanoseconds clockSkew{0};   // 0: the validators' 5 minutes
  std::chrono::nanoseconds maxTTL{0};      // 0: the validators' 30 days
  int64_t maxHops = 0;                     // outside 1..8: 8
  int candidateLimit = 0;                  // 0: the core's default
  int maxAttempts = 0;                     // 0: the core's default
};

class BoundedGroupTransitForwarder {
 public:
  static base::Result<std::shared_ptr<BoundedGroupTransitForwarder>> Create(
      std::string currentNodeID, std::shared_ptr<mesh::dht::MultihopRoutingTable> routing,
      std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver, std::shared_ptr<GroupTransitJSONPoster> poster,
      BoundedGroupTransitForwarderOptions options = {});

  // Every failure carries a ForwardError. The envelope has already been
  // advanced by this relay.
  base::Result<mesh::transport::AuthenticatedJSONResult> Forward(const base::Context& ctx,
                                                                 const GroupTransitEnvelope& envelope) const;

  const std::string& currentNodeID() const { return currentNodeID_; }
  int64_t maxHops() const { return maxHops_; }

 private:
  BoundedGroupTransitForwarder() = default;

  std::string currentNodeID_;
  std::shared_ptr<mesh::outbox::BoundedMultihopForwarder> core_;
  std::shared_ptr<GroupTransitNextHopPoster> poster_;
  std::shared_ptr<const base::Clock> now_;
  std::chrono::nanoseconds clockSkew_{0};
  std::chrono::nanoseconds maxTTL_{0};
  int64_t maxHops_ = kMaxGroupTransitHops;
};

// Whether the target's receipt answers exactly this envelope.
base::Status ValidateGroupTransitFinalReceipt(std::string_view receipt, mesh::MeshTime now,
                                              std::chrono::nanoseconds clockSkew, const GroupTransitEnvelope& envelope);

// The first ForwardError along the chain that is a verdict of a relay on
// the way (permanent, or one of the codes that end a walk), if any.
std::optional<mesh::transport::ForwardError> GroupTransitTerminalForwardError(const base::Error& err);

struct GroupTransitRequestPayload {
  GroupTransitKind kind = GroupTransitKind::kHomeSubmission;
  GroupTransitPayload payload;
  mesh::MeshTime expiresAt{};
};

// The transit form of a Group peer call; nullopt for any other call
// (which the fallback declines); an error for a Group call that cannot be
// carried.
base::Result<std::optional<GroupTransitRequestPayload>> GroupTransitPayloadForAuthenticatedRequest(
    std::string_view method, std::string_view path, std::string_view body, const mesh::RelayAdvertisement& target,
    mesh::MeshTime now);

class GroupTransitAuthenticatedJSONFallback final : public mesh::transport::AuthenticatedJSONFallback {
 public:
  // maxHops outside 1..8 is 8; a null clock is the system clock.
  static base::Result<std::shared_ptr<GroupTransitAuthenticatedJSONFallback>> Create(
      std::shared_ptr<const unsea::SigningIdentity> origin,
      std::shared_ptr<const BoundedGroupTransitForwarder> forwarder, int64_t maxHops,
      std::shared_ptr<const base::Clock> now = nullptr);

  Answer FallbackAuthenticatedJSON(const base::Context& ctx, std::string_view method,
                                   const mesh::transport::ForwardTarget& target, std::string_view path,
                                   std::string body, int64_t answerLimit, const base::Error& directFailure) override;

 private:
  GroupTransitAuthenticatedJSONFallback() = default;

  std::shared_ptr<const unsea::SigningIdentity> origin_;
  std::shared_ptr<const BoundedGroupTransitForwarder> forwarder_;
  int64_t maxHops_ = kMaxGroupTransitHops;
  std::shared_ptr<const base::Clock> now_;
};

}  // namespace qel::groupv2
