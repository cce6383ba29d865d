#pragma once

// The signed profile query: when a mailbox relay cannot be read directly,
// the resolving relay (the origin) signs a query for one content id
// addressed to that relay (the target), and relays pass it on hop by hop
// through the bounded multi-hop forwarder. The id and signature cover the
// payload; remainingHops and visited change on every hop and are bound by
// remainingHops + len(visited) = hopLimit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/identity/identity_runtime.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::identity {

inline constexpr std::string_view kProfileQueryDomain = "qel:mesh:profile-query:v1";
inline constexpr std::string_view kProfileQueryPath = "/api/mesh/v1/profile-queries";
inline constexpr std::string_view kProfileQueryTargetType = "profile_query";
inline constexpr int64_t kProfileQueryLifetimeMs = 20000;
inline constexpr int64_t kProfileQueryFutureSkewMs = 60000;
inline constexpr int64_t kMaxProfileQueryHops = 32;

inline constexpr base::ErrorCode errProfileQueryIdentity{"profile query identity or CID is invalid"};
inline constexpr base::ErrorCode errProfileQueryLifetime{"profile query version, lifetime or hop limit is invalid"};
inline constexpr base::ErrorCode errProfileQuerySignature{"profile query origin signature is invalid"};
inline constexpr base::ErrorCode errProfileQueryHopBudget{"profile query hop budget is invalid"};
inline constexpr base::ErrorCode errProfileQueryVisited{"profile query visited path is invalid"};
inline constexpr base::ErrorCode errProfileQueryLoop{"profile query routing loop"};
inline constexpr base::ErrorCode errProfileQueryExhausted{"profile query hop budget exhausted"};
inline constexpr base::ErrorCode errProfileMultihopUnavailable{"profile multihop unavailable"};

struct ProfileQueryPayload {
  int64_t version = 0;
  std::string originNodeId;
  std::string originServerPub;
  std::string targetNodeId;
  std::string targetServerPub;
  std::string ownerPub;
  std::string profileCid;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  int64_t hopLimit = 0;
  bool operator==(const ProfileQueryPayload&) const = default;
};
QEL_JSON(ProfileQueryPayload, version, originNodeId, originServerPub, targetNodeId, targetServerPub, ownerPub,
         profileCid, createdAt, expiresAt, hopLimit)

struct ProfileQuery : ProfileQueryPayload {
  std::string queryId;
  std::string originSignature;
  int64_t remainingHops = 0;
  std::optional<std::vector<std::string>> visited;  // absent or null is invalid
  bool operator==(const ProfileQuery&) const = default;
};
QEL_JSON_EXTENDS(ProfileQuery, ProfileQueryPayload, queryId, originSignature, remainingHops, visited)

// A signed query from the origin, not yet advanced.
base::Result<ProfileQuery> NewProfileQuery(const unsea::SigningIdentity& origin, std::string_view ownerPub,
                                           int64_t hopLimit, const dht::UserRelayMailbox& target,
                                           std::string_view profileCid, MeshTime now);
// The first failed rule group, in order.
base::Status ValidateProfileQuery(MeshTime now, int64_t maxHops, const ProfileQuery& query);
// The query as the relay with nodeID passes it on.
base::Result<ProfileQuery> AdvanceProfileQuery(std::string_view nodeID, const ProfileQuery& query);

// Hands an advanced query towards its target through closer relays and
// returns the target's validated answer.
base::Result<ProfileReadResponse> ForwardProfileQuery(const outbox::BoundedMultihopForwarder* forwarder,
                                                      const base::Context& ctx, const ProfileQuery& query,
                                                      transport::DirectClient* direct, MeshTime now);

// The runtime's fallback: a fresh query from this relay, advanced by it.
MeshProfileFallback NewProfileFallback(unsea::SigningIdentity self, int64_t hopLimit,
                                       std::shared_ptr<outbox::BoundedMultihopForwarder> forwarder,
                                       std::shared_ptr<transport::DirectClient> direct,
                                       std::shared_ptr<const base::Clock> clock);

bool IsLowerHexHash(std::string_view text);

}  // namespace qel::mesh::identity
