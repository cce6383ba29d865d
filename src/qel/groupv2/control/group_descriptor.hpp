#pragma once

// The group descriptor: the owner-signed description of a group (owner,
// admins, MLS cipher suite, relay set and the confirmed control state it
// checkpoints). The genesis descriptor creates the group at its Home; later
// ones arrive with descriptor_update control records. Accepted only in
// normal form: validation normalises a copy and refuses any difference.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/control/relay_set_projection.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupDescriptorDomain = "qel:group:descriptor:v2";
// The state head of a group before its first control record.
inline constexpr std::string_view kGenesisStateHeadHash =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr size_t kMaxGroupDescriptorAdmins = 256;
inline constexpr size_t kMaxGroupRecordEncodedBytes = 65536;

inline constexpr base::ErrorCode ErrDescriptorPayloadRequired{"group descriptor payload required"};
// "invalid group descriptor groupId: <the group id check's error>"
inline constexpr base::ErrorCode ErrDescriptorGroupID{"invalid group descriptor groupId"};
inline constexpr base::ErrorCode ErrDescriptorOwnerPub{"invalid group descriptor ownerPub"};
inline constexpr base::ErrorCode ErrDescriptorTooManyAdmins{"group descriptor contains too many admins"};
// "invalid group descriptor admin <zero-based index>"
inline constexpr base::ErrorCode ErrDescriptorAdmin{"invalid group descriptor admin"};
inline constexpr base::ErrorCode ErrDescriptorOwnerIsAdmin{"group descriptor owner cannot also be an admin"};
inline constexpr base::ErrorCode ErrDescriptorDuplicateAdmin{"group descriptor contains a duplicate admin"};
// "<field> must contain 1-128 characters", "<field> contains unsupported characters"
inline constexpr base::ErrorCode ErrRegistryIdentifierLength{"%s must contain 1-128 characters"};
inline constexpr base::ErrorCode ErrRegistryIdentifierCharacters{"%s contains unsupported characters"};
inline constexpr base::ErrorCode ErrDescriptorRelayEpoch{
    "group descriptor relay epoch must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrDescriptorPrimaryNodeID{
    "group descriptor primaryNodeId must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDescriptorTooManyReplicas{"group descriptor contains too many replicas"};
inline constexpr base::ErrorCode ErrDescriptorReplicaNodeID{
    "group descriptor replicaNodeId must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDescriptorDuplicateRelay{"group descriptor contains a duplicate relay nodeId"};
inline constexpr base::ErrorCode ErrDescriptorStateHeadHash{
    "group descriptor stateHeadHash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDescriptorNotCanonical{"group descriptor is not canonically encoded"};
inline constexpr base::ErrorCode ErrDescriptorVersion{"unsupported group descriptor version"};
inline constexpr base::ErrorCode ErrDescriptorControlEpoch{
    "group descriptor control epoch exceeds the JSON-safe integer range"};
inline constexpr base::ErrorCode ErrDescriptorMLSEpoch{
    "group descriptor MLS epoch exceeds the JSON-safe integer range"};
inline constexpr base::ErrorCode ErrDescriptorCreatedAt{
    "group descriptor createdAt must be a JSON-safe Unix timestamp"};
inline constexpr base::ErrorCode ErrDescriptorFuture{"group descriptor createdAt is too far in the future"};
inline constexpr base::ErrorCode ErrDescriptorTooLarge{"group descriptor exceeds its encoded size boundary"};
inline constexpr base::ErrorCode ErrDescriptorOwnerMismatch{
    "group descriptor owner does not match the current authority"};
inline constexpr base::ErrorCode ErrDescriptorSignatureCount{"group descriptor requires 1-8 authority signatures"};
inline constexpr base::ErrorCode ErrDescriptorNoncanonicalSigner{"group descriptor contains a noncanonical signer"};
inline constexpr base::ErrorCode ErrDescriptorDuplicateSigner{"group descriptor contains a duplicate authority signer"};
inline constexpr base::ErrorCode ErrDescriptorOwnerSignature{"group descriptor lacks a valid current-owner signature"};

// {signerPub, signature}: the owner's (and possibly others') signatures.
using AuthoritySignature = mesh::dht::GroupAuthoritySignature;

struct GroupDescriptorPayload {
  int64_t version = 0;  // 2
  std::string groupId;
  uint64_t controlEpoch = 0;
  uint64_t mlsEpoch = 0;
  std::string ownerPub;
  std::optional<std::vector<std::string>> adminPubs;
  std::string mlsCipherSuite;
  RelaySetProjection relaySet;
  std::string stateHeadHash;
  int64_t createdAt = 0;  // Unix ms
  bool operator==(const GroupDescriptorPayload&) const = default;
};
QEL_JSON(GroupDescriptorPayload, version, groupId, controlEpoch, mlsEpoch, ownerPub, adminPubs, mlsCipherSuite,
         relaySet, stateHeadHash, createdAt)

struct GroupDescriptor : GroupDescriptorPayload {
  std::vector<AuthoritySignature> signatures;
  bool operator==(const GroupDescriptor&) const = default;
};
QEL_JSON_EXTENDS(GroupDescriptor, GroupDescriptorPayload, signatures)

// Nothing when the descriptor is in normal form, within its limits and
// validly signed by currentOwnerPub. A zero now is the current time; a skew
// of zero or less is 5 minutes.
base::Status ValidateGroupDescriptorAuthority(const GroupDescriptor& descriptor, std::string_view currentOwnerPub,
                                              mesh::MeshTime now, std::chrono::nanoseconds clockSkew);

// Rewrites a payload into normal form in place; the first rule it cannot
// satisfy ends it. A null payload is refused.
base::Status NormalizeGroupDescriptorPayload(GroupDescriptorPayload* payload);

// 1 to 128 bytes; an ASCII letter or digit first, then letters, digits and
// "._~:/-". The texts name the field.
base::Status ValidateRegistryIdentifier(std::string_view value, std::string_view field);

// DomainHashHex of the payload in "qel:group:descriptor:v2".
base::Result<std::string> GroupDescriptorHash(const GroupDescriptorPayload& payload);

}  // namespace qel::groupv2
