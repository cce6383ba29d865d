#pragma once

// The lease state of a group relay set. The group's owner signs a lease
// credential bound to one exact relay set that lets the group's Home extend
// the set's validity up to 30 days after the credential's issue; within that
// bound the Home signs renewals, each naming a new validUntil; the owner can
// withdraw a credential with a signed revocation. Credentials with their
// renewals and revocations travel together as the lease state, stored by
// the DHT beside the relay set.
//
// Everything here is a pure function of its inputs and the given time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::dht {

inline constexpr std::string_view kGroupRelayLeaseCredentialDomain = "qel:group:relay-lease-credential:v1";
inline constexpr std::string_view kGroupRelayRenewalDomain = "qel:group:relay-renewal:v1";
inline constexpr std::string_view kGroupRelayLeaseRevocationDomain = "qel:group:relay-lease-revocation:v1";
inline constexpr std::string_view kGroupRelayLeaseStateDomain = "qel:group:relay-lease-state:v1";
inline constexpr size_t kMaxGroupRelayLeaseProofs = 16;
inline constexpr int64_t kMaxGroupRelayLeaseSpanMs = 2592000000;  // 30 days

inline constexpr base::ErrorCode ErrGroupRelayLeaseExpired{"group relay lease credential has expired"};
inline constexpr base::ErrorCode ErrGroupRelayLeaseInactive{"group relay lease has no active authorization"};

inline constexpr base::ErrorCode ErrLeaseStateVersion{"unsupported group relay lease state version"};
inline constexpr base::ErrorCode ErrLeaseStateProofCount{"group relay lease state proof count is invalid"};
inline constexpr base::ErrorCode ErrLeaseStateDuplicate{"group relay lease state contains a duplicate credential"};
inline constexpr base::ErrorCode ErrLeaseProofEmpty{"group relay lease proof requires a renewal or revocation"};
inline constexpr base::ErrorCode ErrLeaseStateNotCanonical{"group relay lease state is not canonically encoded"};
inline constexpr base::ErrorCode ErrLeaseMergeNotCanonical{"cannot merge a non-canonical group relay lease state"};
inline constexpr base::ErrorCode ErrLeaseMergeTooMany{"merged group relay lease state exceeds the proof limit"};

struct GroupRelayLeaseCredentialPayload {
  int64_t version = 0;
  std::string groupId;
  std::string ownerPub;
  std::string baseRecordHash;
  uint64_t relayEpoch = 0;
  std::string primaryNodeId;
  std::string primaryServerPub;
  // Always an array on the wire: an absent or null list never matches.
  std::optional<std::vector<std::string>> replicaNodeIds;
  std::string previousStateHeadHash;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;  // equal to maxValidUntil
  int64_t maxValidUntil = 0;
  bool operator==(const GroupRelayLeaseCredentialPayload&) const = default;
};
QEL_JSON(GroupRelayLeaseCredentialPayload, version, groupId, ownerPub, baseRecordHash, relayEpoch, primaryNodeId,
         primaryServerPub, replicaNodeIds, previousStateHeadHash, issuedAt, expiresAt, maxValidUntil)

struct GroupRelayLeaseCredential : GroupRelayLeaseCredentialPayload {
  std::string signature;
  bool operator==(const GroupRelayLeaseCredential&) const = default;
};
QEL_JSON_EXTENDS(GroupRelayLeaseCredential, GroupRelayLeaseCredentialPayload, signature)

struct GroupRelayRenewalPayload {
  int64_t version = 0;
  std::string groupId;
  std::string baseRecordHash;
  std::string credentialHash;
  uint64_t relayEpoch = 0;
  std::string homeNodeId;
  std::string homeServerPub;
  int64_t renewedAt = 0;
  int64_t validUntil = 0;
  bool operator==(const GroupRelayRenewalPayload&) const = default;
};
QEL_JSON(GroupRelayRenewalPayload, version, groupId, baseRecordHash, credentialHash, relayEpoch, homeNodeId,
         homeServerPub, renewedAt, validUntil)

struct GroupRelayRenewal : GroupRelayRenewalPayload {
  std::string signature;
  bool operator==(const GroupRelayRenewal&) const = default;
};
QEL_JSON_EXTENDS(GroupRelayRenewal, GroupRelayRenewalPayload, signature)

struct GroupRelayLeaseRevocationPayload {
  int64_t version = 0;
  std::string groupId;
  std::string ownerPub;
  std::string credentialHash;
  int64_t revokedAt = 0;
  bool operator==(const GroupRelayLeaseRevocationPayload&) const = default;
};
QEL_JSON(GroupRelayLeaseRevocationPayload, version, groupId, ownerPub, credentialHash, revokedAt)

struct GroupRelayLeaseRevocation : GroupRelayLeaseRevocationPayload {
  std::string signature;
  bool operator==(const GroupRelayLeaseRevocation&) const = default;
};
QEL_JSON_EXTENDS(GroupRelayLeaseRevocation, GroupRelayLeaseRevocationPayload, signature)

// A credential with its renewal, its revocation, or both.
struct GroupRelayLeaseProof {
  GroupRelayLeaseCredential credential;
  std::optional<GroupRelayRenewal> renewal;
  std::optional<GroupRelayLeaseRevocation> revocation;
  bool operator==(const GroupRelayLeaseProof&) const = default;
};
QEL_JSON(GroupRelayLeaseProof, credential, (renewal, OmitEmpty), (revocation, OmitEmpty))

// Canonical form: 1 to 16 proofs in strictly ascending byte order of their
// credential hashes.
struct GroupRelayLeaseState {
  int64_t version = 0;
  std::vector<GroupRelayLeaseProof> proofs;
  bool operator==(const GroupRelayLeaseState&) const = default;
};
QEL_JSON(GroupRelayLeaseState, version, proofs)

struct GroupRelayLeaseEvaluation {
  int64_t effectiveValidUntil = 0;      // base validUntil raised by the renewal in force
  int64_t authorizationValidUntil = 0;  // base validUntil raised by every credential's bound
  std::optional<GroupRelayRenewal> renewal;
  bool active = false;
  bool operator==(const GroupRelayLeaseEvaluation&) const = default;
};

base::Result<std::string> GroupRelayLeaseCredentialHash(const GroupRelayLeaseCredential& credential);
base::Result<std::string> GroupRelayLeaseStateHash(const GroupRelayLeaseState& state);

// A canonical state from a copy of the proofs.
base::Result<GroupRelayLeaseState> NewGroupRelayLeaseState(const std::vector<GroupRelayLeaseProof>& proofs);

base::Result<GroupRelayLeaseEvaluation> ValidateGroupRelayLeaseState(const base::Context& ctx,
                                                                     const GroupRelayLeaseState& state,
                                                                     std::string_view ownerPub,
                                                                     const GroupRelaySetRecord& baseSet,
                                                                     const RouteValidationOptions& options);

// The union of two states, either of which may be absent; the same
// whichever comes first.
base::Result<std::optional<GroupRelayLeaseState>> MergeGroupRelayLeaseStates(
    const std::optional<GroupRelayLeaseState>& a, const std::optional<GroupRelayLeaseState>& b);

// A renewal signed by this relay at `renewedAt`. Checks nothing else: it
// only validates when this relay is the base set's primary and validUntil
// lies within the credential's range.
base::Result<GroupRelayRenewal> NewGroupRelayRenewal(const unsea::SigningIdentity& identity, MeshTime renewedAt,
                                                     const GroupRelaySetRecord& baseSet,
                                                     const GroupRelayLeaseCredential& credential, int64_t validUntil);

base::Status ValidateGroupRelayLeaseCredential(const base::Context& ctx, std::string_view ownerPub, MeshTime now,
                                               std::chrono::nanoseconds skew, bool requireUnexpired,
                                               const GroupRelaySetRecord& baseSet,
                                               const GroupRelayLeaseCredential& credential,
                                               const base::http::EndpointPolicy& policy);
base::Status ValidateGroupRelayRenewal(const base::Context& ctx, std::string_view ownerPub, MeshTime now,
                                       std::chrono::nanoseconds skew, const GroupRelaySetRecord& baseSet,
                                       const GroupRelayLeaseCredential& credential, const GroupRelayRenewal& renewal,
                                       const base::http::EndpointPolicy& policy);
base::Status ValidateGroupRelayLeaseRevocation(std::string_view ownerPub, MeshTime now, std::chrono::nanoseconds skew,
                                               const GroupRelayLeaseRevocation& revocation,
                                               const GroupRelayLeaseCredential& credential);

}  // namespace qel::mesh::dht
