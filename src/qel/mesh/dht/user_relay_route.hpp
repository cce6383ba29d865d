#pragma once

// The user relay route: the record, signed by a user with its own key, that
// names the relays holding that user's mailbox. Relays store it in the DHT
// under a key derived from the user's key, read it to learn where a message
// must go, and refuse delivery to a mailbox relay the current route does
// not name. A newer route carries a greater route epoch.
//
// A route is accepted only in its one canonical form (validation
// normalises a copy and refuses any difference), so signatures are always
// checked over the bytes the owner signed. Everything here is a pure
// function of its arguments; the only wait is the endpoint policy's name
// resolution, under the caller's context.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::mesh::dht {

inline constexpr std::string_view kUserRelayRouteDomain = "qel:mesh:user-relay-route:v1";
inline constexpr std::string_view kUserRelayRouteKeyPrefix = "qel:user-route:v1:";
inline constexpr size_t kMaxUserRelayRouteMailboxes = 256;
inline constexpr int64_t kMaxMailboxPriority = 1000;

inline constexpr base::ErrorCode ErrUserRouteTooManyMailboxes{"user relay route contains too many mailboxes"};
inline constexpr base::ErrorCode ErrUserRouteDuplicateMailbox{"user relay route contains duplicate mailbox nodeId"};
inline constexpr base::ErrorCode ErrMailboxPriority{"mailbox priority must be between 0 and 1000"};
inline constexpr base::ErrorCode ErrMailboxValidUntil{"mailbox validUntil must be within the route lifetime"};
inline constexpr base::ErrorCode ErrProfileCID{"profileCid must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrUserRouteNotCanonical{"user relay route is not canonically encoded"};
inline constexpr base::ErrorCode ErrUserRouteVersion{"unsupported user relay route version"};
inline constexpr base::ErrorCode ErrUserRouteEpoch{"user relay route epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrUserRouteLifetime{"invalid user relay route lifetime"};
inline constexpr base::ErrorCode ErrUserRouteFuture{"user relay route issue time is too far in the future"};
inline constexpr base::ErrorCode ErrUserRouteExpired{"user relay route has expired"};
inline constexpr base::ErrorCode ErrUserRouteSignature{"invalid user relay route signature"};

// One mailbox relay of a user route; also one Inbox of a group delivery
// route.
struct UserRelayMailbox {
  std::string nodeId;      // the node id of serverPub
  std::string serverPub;   // canonical key text
  std::string baseUrl;     // the origin as the endpoint policy normalises it
  int64_t priority = 0;    // 0..1000
  int64_t validUntil = 0;  // Unix ms, 1..the route's expiresAt
  bool operator==(const UserRelayMailbox&) const = default;
};
QEL_JSON(UserRelayMailbox, nodeId, serverPub, baseUrl, priority, validUntil)

// The signed part of a route. An absent list (null) and an empty one ([])
// are different values and sign differently.
struct UserRelayRoutePayload {
  int64_t version = 0;
  std::string ownerPub;
  uint64_t routeEpoch = 0;
  std::optional<std::vector<UserRelayMailbox>> mailboxes;
  std::string profileCid;  // empty or 64 lowercase hex
  int64_t issuedAt = 0;    // Unix ms
  int64_t expiresAt = 0;   // Unix ms
  bool operator==(const UserRelayRoutePayload&) const = default;
};
QEL_JSON(UserRelayRoutePayload, version, ownerPub, routeEpoch, mailboxes, (profileCid, OmitEmpty), issuedAt, expiresAt)

struct UserRelayRouteRecord : UserRelayRoutePayload {
  std::string signature;
  bool operator==(const UserRelayRouteRecord&) const = default;
};
QEL_JSON_EXTENDS(UserRelayRouteRecord, UserRelayRoutePayload, signature)

// The settings of every route validator (user routes, group delivery
// routes, group relay sets and their lease states).
struct RouteValidationOptions {
  MeshTime now{};                        // unset: the current time
  std::chrono::nanoseconds clockSkew{};  // <= 0: 5 minutes
  ::qel::base::http::EndpointPolicy endpointPolicy;
};

// The skew a validator applies: 5 minutes when the given one is not positive.
std::chrono::nanoseconds RouteClockSkew(std::chrono::nanoseconds skew);

// The payload of a route (every member but the signature).
const UserRelayRoutePayload& userRelayRoutePayload(const UserRelayRouteRecord& route);

// Nothing when the route is valid at the options' time. The record is not
// changed.
base::Status ValidateUserRelayRoute(const base::Context& ctx, const UserRelayRouteRecord& route,
                                    const RouteValidationOptions& options);

// The DHT key of a user's route: lowercase hex SHA-256 of
// "qel:user-route:v1:" and the canonical key text. Two writings of one key
// give one DHT key. A key that does not parse gives its error as is.
base::Result<std::string> UserRelayRouteKey(std::string_view ownerPub);

// Rewrites a payload into canonical form in place; the first rule it cannot
// satisfy ends it.
base::Status NormalizeUserRelayRoute(const base::Context& ctx, UserRelayRoutePayload& payload,
                                     const base::http::EndpointPolicy& policy);

// The mailbox rules of a route applied to an owner key and a list of
// mailboxes (the group delivery route's Inboxes use them too).
base::Status NormalizeRouteMailboxes(const base::Context& ctx, std::string& ownerPub,
                                     std::optional<std::vector<UserRelayMailbox>>& mailboxes, int64_t expiresAt,
                                     const base::http::EndpointPolicy& policy);

}  // namespace qel::mesh::dht
