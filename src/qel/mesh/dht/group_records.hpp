#pragma once

// The two signed records of Group V2 routing that the DHT stores:
// - the group delivery route, signed by a user, listing the Group Inbox
//   relays that hold that user's group messages (keyed by the user's key);
// - the group relay set, signed by the group's current owner, naming the
//   group's Home relay (primary) and up to 16 replicas (keyed by the group
//   id).
// Also the group id check that every Group V2 record uses.
//
// Records are accepted only in canonical form: validation normalises a
// separate copy (lists copied, never normalised in place) and refuses any
// difference. All functions are pure; the only wait is the endpoint
// policy's name resolution under the caller's context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"

namespace qel::mesh::dht {

inline constexpr std::string_view kGroupDeliveryRouteDomain = "qel:group:delivery-route:v1";
inline constexpr std::string_view kGroupDeliveryRouteKeyPrefix = "qel:group-delivery-route:v1:";
inline constexpr std::string_view kGroupRelaySetDomain = "qel:group:relay-set:v1";
inline constexpr std::string_view kGroupRelaySetKeyPrefix = "qel-group-relay-set/v1";
inline constexpr size_t kMaxGroupRelayReplicas = 16;
inline constexpr size_t kMaxGroupAuthoritySignatures = 8;

inline constexpr base::ErrorCode ErrGroupIDHex{"groupId must be canonical lowercase 32-byte hexadecimal"};
inline constexpr base::ErrorCode ErrGroupIDBase64URL{"groupId must be canonical 32-byte base64url"};
inline constexpr base::ErrorCode ErrGroupIDForm{"groupId must be canonical 32-byte base64url or lowercase hexadecimal"};

inline constexpr base::ErrorCode ErrGroupDeliveryRouteNotCanonical{"group delivery route is not canonically encoded"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteVersion{"unsupported group delivery route version"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteEpoch{
    "group delivery route epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteLifetime{"invalid group delivery route lifetime"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteFuture{
    "group delivery route issue time is too far in the future"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteExpired{"group delivery route has expired"};
inline constexpr base::ErrorCode ErrGroupDeliveryRouteSignature{"invalid group delivery route signature"};

inline constexpr base::ErrorCode ErrGroupRelayTooManyReplicas{"group relay set contains too many replicas"};
inline constexpr base::ErrorCode ErrGroupRelayDuplicateRelay{"group relay set contains duplicate relay nodeId"};
inline constexpr base::ErrorCode ErrGroupRelayHeadHash{"previousStateHeadHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrGroupRelaySetNotCanonical{"group relay set is not canonically encoded"};
inline constexpr base::ErrorCode ErrGroupRelaySetVersion{"unsupported group relay set version"};
inline constexpr base::ErrorCode ErrGroupRelayEpoch{"group relay epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrGroupRelayValidUntil{
    "group relay set validUntil is outside the JSON-safe timestamp range"};
inline constexpr base::ErrorCode ErrGroupOwnerAuthority{"invalid group owner authority"};
inline constexpr base::ErrorCode ErrGroupRelaySignatureCount{"group relay set requires 1-8 authority signatures"};
inline constexpr base::ErrorCode ErrGroupRelayNoncanonicalSigner{"group relay set contains a noncanonical signer"};
inline constexpr base::ErrorCode ErrGroupRelayDuplicateSigner{"group relay set contains duplicate authority signer"};
inline constexpr base::ErrorCode ErrGroupRelayOwnerSignature{"group relay set lacks a valid current-owner signature"};

// ---- group delivery route ----

struct GroupDeliveryRoutePayload {
  int64_t version = 0;
  std::string ownerPub;
  uint64_t routeEpoch = 0;
  std::optional<std::vector<UserRelayMailbox>> inboxes;
  int64_t issuedAt = 0;   // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  bool operator==(const GroupDeliveryRoutePayload&) const = default;
};
QEL_JSON(GroupDeliveryRoutePayload, version, ownerPub, routeEpoch, inboxes, issuedAt, expiresAt)

struct GroupDeliveryRouteRecord : GroupDeliveryRoutePayload {
  std::string signature;
  bool operator==(const GroupDeliveryRouteRecord&) const = default;
};
QEL_JSON_EXTENDS(GroupDeliveryRouteRecord, GroupDeliveryRoutePayload, signature)

base::Status ValidateGroupDeliveryRoute(const base::Context& ctx, const GroupDeliveryRouteRecord& route,
                                        const RouteValidationOptions& options);
// Lowercase hex SHA-256 of "qel:group-delivery-route:v1:" and the canonical
// owner key; a key that does not parse gives its error as is.
base::Result<std::string> GroupDeliveryRouteKey(std::string_view ownerPub);

// ---- group relay set ----

struct RelayLocation {
  std::string nodeId;
  std::string serverPub;
  std::string baseUrl;
  bool operator==(const RelayLocation&) const = default;
};
QEL_JSON(RelayLocation, nodeId, serverPub, baseUrl)
// The same relay, wherever its base URL says it is reached.
inline bool SameRelayIdentity(const RelayLocation& a, const RelayLocation& b) {
  return a.nodeId == b.nodeId && a.serverPub == b.serverPub;
}

struct GroupAuthoritySignature {
  std::string signerPub;
  std::string signature;
  bool operator==(const GroupAuthoritySignature&) const = default;
};
QEL_JSON(GroupAuthoritySignature, signerPub, signature)

struct GroupRelaySetPayload {
  int64_t version = 0;
  std::string groupId;
  uint64_t relayEpoch = 0;
  RelayLocation primary;
  std::optional<std::vector<RelayLocation>> replicas;
  int64_t validUntil = 0;  // Unix ms; base validity, which lease renewals extend
  std::string previousStateHeadHash;
  bool operator==(const GroupRelaySetPayload&) const = default;
};
QEL_JSON(GroupRelaySetPayload, version, groupId, relayEpoch, primary, replicas, validUntil, previousStateHeadHash)

struct GroupRelaySetRecord : GroupRelaySetPayload {
  // 1 to 8 entries; only the current owner's signature is verified.
  std::vector<GroupAuthoritySignature> signatures;
  bool operator==(const GroupRelaySetRecord&) const = default;
};
QEL_JSON_EXTENDS(GroupRelaySetRecord, GroupRelaySetPayload, signatures)

// ownerPub is the group's current owner as the caller knows it (the
// authority projection). Only the endpoint policy of the options is used:
// a relay set has no issue time and its validUntil is not compared with
// the clock here.
base::Status ValidateGroupRelaySet(const base::Context& ctx, std::string_view ownerPub, const GroupRelaySetRecord& set,
                                   const RouteValidationOptions& options);

// The group id check of the whole system: 32 bytes as 43 characters of
// canonical unpadded base64url or as 64 lowercase hex characters.
base::Status ValidateGroupID(std::string_view groupID);
// The 32 bytes of a valid group id as 64 lowercase hex characters.
base::Result<std::string> CanonicalGroupIDHex(std::string_view groupID);

// The DHT key of a group's relay set: lowercase hex SHA-256 of
// "qel-group-relay-set/v1" followed by the group id as written. The two
// writings of one 32-byte id give two keys; Group V2 names each group by
// the one writing it was created with.
base::Result<std::string> GroupRelaySetKey(std::string_view groupID);

// DomainHashHex of the set's payload in "qel:group:relay-set:v1": its DHT
// value hash and the base record hash of its lease credentials.
base::Result<std::string> GroupRelaySetHash(const GroupRelaySetRecord& set);

}  // namespace qel::mesh::dht
