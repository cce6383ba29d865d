/*
 * Brings group descriptors into one canonical form and decides whether the current owner
 * authorized them. Normalization rewrites a payload in place; validation runs it on a copy and
 * refuses a descriptor that differs from the result. Validation then goes on to ranges, time,
 * size, the owner key and finally the signatures. Hashing and signature checks share one domain
 * and both cover the payload without its signatures.
 */
#include "qel/groupv2/control/group_descriptor.hpp"

#include <set>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Explicit ranges keep the result independent of the locale and well defined for negative char
// values, unlike std::isalnum.
bool AsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Status ValidateRegistryIdentifier(std::string_view value, std::string_view field) {
  if (value.empty() || value.size() > 128) {
    return Fail(Error::Coded(ErrRegistryIdentifierLength, fmt::format("{} must contain 1-128 characters", field)));
  }
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Punctuation is allowed only after the first character: "a/b" passes, while "/ab" fails at
    // index 0.
    const bool ok = AsciiAlnum(c) || (i > 0 && std::string_view("._~:/-").find(c) != std::string_view::npos);
    if (!ok) {
      return Fail(
          Error::Coded(ErrRegistryIdentifierCharacters, fmt::format("{} contains unsupported characters", field)));
    }
  }
  return base::Ok();
}

// Fields are rewritten as the checks proceed, so a failure can leave `p` partly normalized.
// Version, controlEpoch, mlsEpoch and createdAt are not checked here but in
// ValidateGroupDescriptorAuthority.
Status NormalizeGroupDescriptorPayload(GroupDescriptorPayload* p) {
  if (!p) return Fail(ErrDescriptorPayloadRequired);
  // Called only for its verdict on the group id; the key it returns is dropped.
  if (auto st = mesh::dht::GroupRelaySetKey(p->groupId); !st) return Fail(WrapCoded(ErrDescriptorGroupID, st.error()));
  auto owner = unsea::CanonicalPublicKey(p->ownerPub);
  if (!owner) return Fail(ErrDescriptorOwnerPub);
  p->ownerPub = *owner;

  // Unset and empty lists mean the same, so both become an empty list. The order of entries is
  // kept, which makes a reordered list a different payload.
  if (!p->adminPubs) p->adminPubs.emplace();
  if (p->adminPubs->size() > kMaxGroupDescriptorAdmins) return Fail(ErrDescriptorTooManyAdmins);
  std::set<std::string> admins;
  for (size_t i = 0; i < p->adminPubs->size(); ++i) {
    std::string& admin = (*p->adminPubs)[i];
    auto canonical = unsea::CanonicalPublicKey(admin);
    if (!canonical) return Fail(Error::Coded(ErrDescriptorAdmin, fmt::format("invalid group descriptor admin {}", i)));
    admin = *canonical;
    // The owner and duplicate checks compare canonical keys, so another spelling of the same key
    // cannot pass as a second person.
    if (admin == p->ownerPub) return Fail(ErrDescriptorOwnerIsAdmin);
    if (!admins.insert(admin).second) return Fail(ErrDescriptorDuplicateAdmin);
  }

  QEL_CHECK(ValidateRegistryIdentifier(p->mlsCipherSuite, "mlsCipherSuite"));
  RelaySetProjection& relays = p->relaySet;
  if (!IsPositiveJSONSafeUint(relays.relayEpoch)) return Fail(ErrDescriptorRelayEpoch);
  relays.primaryNodeId = mesh::TrimLower(relays.primaryNodeId);
  if (!mesh::IsLowerHex64(relays.primaryNodeId)) return Fail(ErrDescriptorPrimaryNodeID);
  if (relays.replicaNodeIds && relays.replicaNodeIds->size() > mesh::dht::kMaxGroupRelayReplicas) {
    return Fail(ErrDescriptorTooManyReplicas);
  }
  if (!relays.replicaNodeIds) relays.replicaNodeIds.emplace();
  // Starting with the primary lets one insert catch both kinds of repeat: with primary A and
  // replicas B, A, the second A fails.
  std::set<std::string> nodes{relays.primaryNodeId};
  for (std::string& replica : *relays.replicaNodeIds) {
    replica = mesh::TrimLower(replica);
    if (!mesh::IsLowerHex64(replica)) return Fail(ErrDescriptorReplicaNodeID);
    if (!nodes.insert(replica).second) return Fail(ErrDescriptorDuplicateRelay);
  }
  p->stateHeadHash = mesh::TrimLower(p->stateHeadHash);
  if (!mesh::IsLowerHex64(p->stateHeadHash)) return Fail(ErrDescriptorStateHeadHash);
  return base::Ok();
}

Status ValidateGroupDescriptorAuthority(const GroupDescriptor& descriptor, std::string_view currentOwnerPub,
                                        mesh::MeshTime now, std::chrono::nanoseconds clockSkew) {
  const GroupDescriptorPayload& payload = descriptor;
  GroupDescriptorPayload normalized = payload;
  QEL_CHECK(NormalizeGroupDescriptorPayload(&normalized));
  // An uppercase node id or an unset admin list ends here, although normalization itself accepts
  // it. Otherwise one descriptor could have several hashes.
  if (!(normalized == payload)) return Fail(ErrDescriptorNotCanonical);
  if (payload.version != 2) return Fail(ErrDescriptorVersion);
  if (!IsJSONSafeUint(payload.controlEpoch)) return Fail(ErrDescriptorControlEpoch);
  if (!IsJSONSafeUint(payload.mlsEpoch)) return Fail(ErrDescriptorMLSEpoch);
  if (!IsJSONSafeMillis(payload.createdAt)) return Fail(ErrDescriptorCreatedAt);
  const int64_t nowMs = mesh::UnixMilli(mesh::MeshNowOr(now));
  // Only the future is limited; an old descriptor passes. With now at 1,000,000 ms and an
  // allowance of 5,000 ms, 1,005,000 passes and 1,005,001 fails.
  if (payload.createdAt > nowMs + SkewMillis(GroupClockSkew(clockSkew))) return Fail(ErrDescriptorFuture);
  // The signatures count towards the size here, and a descriptor that cannot be encoded gets the
  // same error.
  auto encoded = base::EncodeJSON(descriptor);
  if (!encoded || encoded->size() > kMaxGroupRecordEncodedBytes) return Fail(ErrDescriptorTooLarge);

  auto owner = unsea::CanonicalPublicKey(currentOwnerPub);
  // The expected owner comes from the caller, so a descriptor cannot authorize itself by naming
  // its own signer as owner. The key must already be canonical, as it is compared as text.
  if (!owner || *owner != currentOwnerPub || currentOwnerPub != payload.ownerPub) {
    return Fail(ErrDescriptorOwnerMismatch);
  }
  if (descriptor.signatures.empty() || descriptor.signatures.size() > mesh::dht::kMaxGroupAuthoritySignatures) {
    return Fail(ErrDescriptorSignatureCount);
  }
  std::set<std::string> signers;
  bool ownerSigned = false;
  for (const AuthoritySignature& s : descriptor.signatures) {
    auto canonical = unsea::CanonicalPublicKey(s.signerPub);
    if (!canonical || *canonical != s.signerPub) return Fail(ErrDescriptorNoncanonicalSigner);
    if (!signers.insert(s.signerPub).second) return Fail(ErrDescriptorDuplicateSigner);
    // Other signers' entries are carried along, never verified.
    if (s.signerPub == payload.ownerPub &&
        unsea::VerifySignature(kGroupDescriptorDomain, payload, s.signature, payload.ownerPub)) {
      ownerSigned = true;
    }
  }
  // An owner entry that does not verify only leaves the flag false, so it is reported here, after
  // errors in the form of later entries.
  if (!ownerSigned) return Fail(ErrDescriptorOwnerSignature);
  return base::Ok();
}

// Hashes the payload exactly as given, without normalizing it first. Adding or removing signatures
// leaves the hash unchanged.
Result<std::string> GroupDescriptorHash(const GroupDescriptorPayload& payload) {
  return unsea::DomainHashHex(kGroupDescriptorDomain, payload);
}

}  // namespace qel::groupv2
