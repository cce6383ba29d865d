/*
 * Decides whether a signed group delivery route or group relay set is acceptable, and derives the
 * keys and hashes such records are filed under. Both validators work alike: they normalise a copy
 * of the payload, refuse the record if the copy differs from what was signed, then check version
 * and number ranges, and leave signatures to the end. The record passed in is never rewritten. No
 * state is kept here; the clock, the skew and the endpoint policy arrive through the options.
 */
#include "qel/mesh/dht/group_records.hpp"

#include <set>

#include <fmt/format.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::dht {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The cast drops fractions of a millisecond: 1,999,999 ns becomes 1 ms.
int64_t SkewMillis(std::chrono::nanoseconds skew) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(RouteClockSkew(skew)).count();
}

// One relay of a set: node id trimmed and lower-cased, key canonical and
// bound to the node id, URL as the policy normalises it.
Status NormalizeRelayLocation(const base::Context& ctx, RelayLocation& loc, const base::http::EndpointPolicy& policy) {
  // Changes loc in place and may leave it half rewritten on failure, so callers pass a copy. The
  // id and key are normalised first because the binding check between them runs on the normalised
  // forms.
  loc.nodeId = TrimLower(loc.nodeId);
  loc.serverPub = QEL_TRY(unsea::CanonicalPublicKey(loc.serverPub));
  QEL_CHECK(unsea::ValidateNodeID(loc.nodeId, loc.serverPub));
  loc.baseUrl = QEL_TRY(policy.NormalizeAndValidate(ctx, loc.baseUrl));
  return base::Ok();
}

Status NormalizeGroupRelaySet(const base::Context& ctx, GroupRelaySetPayload& p,
                              const base::http::EndpointPolicy& policy) {
  QEL_CHECK(ValidateGroupID(p.groupId));
  // Bounding the count first means an oversized list costs no key or URL work.
  if (p.replicas && p.replicas->size() > kMaxGroupRelayReplicas) return Fail(ErrGroupRelayTooManyReplicas);
  QEL_CHECK(NormalizeRelayLocation(ctx, p.primary, policy), "invalid primary relay");
  // Starting with the primary makes a replica that repeats the primary a duplicate too. Ids are
  // compared after normalisation, so a difference in case does not hide a repeat.
  std::set<std::string> seen{p.primary.nodeId};
  if (p.replicas) {
    for (size_t i = 0; i < p.replicas->size(); ++i) {
      RelayLocation& r = (*p.replicas)[i];
      if (auto st = NormalizeRelayLocation(ctx, r, policy); !st) {
        // The index counts from zero, and wrapping keeps the original error code findable beneath
        // the longer message.
        return Fail(Error::Wrapped(fmt::format("invalid replica {}: {}", i, st.error().Text()), st.error()));
      }
      if (!seen.insert(r.nodeId).second) return Fail(ErrGroupRelayDuplicateRelay);
    }
  }
  // An upper-case hash passes here once lowered, but the caller's comparison with the original
  // then refuses the set.
  p.previousStateHeadHash = TrimLower(p.previousStateHeadHash);
  if (!IsLowerHex64(p.previousStateHeadHash)) return Fail(ErrGroupRelayHeadHash);
  return base::Ok();
}

}  // namespace

Status ValidateGroupDeliveryRoute(const base::Context& ctx, const GroupDeliveryRouteRecord& route,
                                  const RouteValidationOptions& options) {
  const int64_t nowMs = UnixMilli(MeshNowOr(options.now));
  const int64_t skewMs = SkewMillis(options.clockSkew);
  const GroupDeliveryRoutePayload& payload = route;
  GroupDeliveryRoutePayload normalized = payload;
  QEL_CHECK(NormalizeRouteMailboxes(ctx, normalized.ownerPub, normalized.inboxes, normalized.expiresAt,
                                    options.endpointPolicy));
  // A non-canonical route is refused, not repaired, because the signature covers the payload as it
  // was written.
  if (!(normalized == payload)) return Fail(ErrGroupDeliveryRouteNotCanonical);
  if (payload.version != 1) return Fail(ErrGroupDeliveryRouteVersion);
  // The upper bound keeps the epoch exact for JSON readers that hold numbers as doubles.
  if (payload.routeEpoch == 0 || payload.routeEpoch > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Fail(ErrGroupDeliveryRouteEpoch);
  }
  // The start must lie strictly before the end, so a lifetime of zero is refused.
  if (payload.issuedAt < 0 || payload.issuedAt > unsea::kMaxSafeJSONInteger || payload.expiresAt < 0 ||
      payload.expiresAt > unsea::kMaxSafeJSONInteger || payload.issuedAt >= payload.expiresAt) {
    return Fail(ErrGroupDeliveryRouteLifetime);
  }
  // Skew is granted only to the start. With a skew of 60,000 ms a route issued 60,000 ms ahead
  // passes and one at 60,001 does not, while at nowMs == expiresAt the route has already expired.
  if (payload.issuedAt > nowMs + skewMs) return Fail(ErrGroupDeliveryRouteFuture);
  if (nowMs >= payload.expiresAt) return Fail(ErrGroupDeliveryRouteExpired);
  if (!unsea::VerifySignature(kGroupDeliveryRouteDomain, payload, route.signature, payload.ownerPub)) {
    return Fail(ErrGroupDeliveryRouteSignature);
  }
  return base::Ok();
}

Result<std::string> GroupDeliveryRouteKey(std::string_view ownerPub) {
  // Different spellings of one public key are brought to the same text first, so they lead to the
  // same DHT key.
  std::string canonical = QEL_TRY(unsea::CanonicalPublicKey(ownerPub));
  return base::Sha256Hex(std::string(kGroupDeliveryRouteKeyPrefix) + canonical);
}

Status ValidateGroupID(std::string_view groupID) {
  if (groupID.size() == 64) {
    // Encoding the bytes again and comparing refuses upper-case digits, which a decoder may
    // accept.
    auto bytes = base::HexDecode(groupID);
    if (!bytes || bytes->size() != 32 || base::HexEncode(std::span<const uint8_t>(*bytes)) != groupID) {
      return Fail(ErrGroupIDHex);
    }
    return base::Ok();
  }
  // 32 bytes are 256 bits, which at six bits a character take 43 characters without padding.
  if (groupID.size() == 43 && groupID.find('=') == std::string_view::npos) {
    if (!unsea::DecodeCanonicalBase64URL(groupID, 32)) return Fail(ErrGroupIDBase64URL);
    return base::Ok();
  }
  return Fail(ErrGroupIDForm);
}

Result<std::string> CanonicalGroupIDHex(std::string_view groupID) {
  QEL_CHECK(ValidateGroupID(groupID));
  // A 64-character id has already been proved lowercase hex by the check above, so it is returned
  // as it stands.
  if (groupID.size() == 64) return std::string(groupID);
  std::vector<uint8_t> bytes = QEL_TRY(unsea::DecodeCanonicalBase64URL(groupID, 32));
  return base::HexEncode(std::span<const uint8_t>(bytes));
}

Result<std::string> GroupRelaySetKey(std::string_view groupID) {
  QEL_CHECK(ValidateGroupID(groupID));
  return base::Sha256Hex(std::string(kGroupRelaySetKeyPrefix) + std::string(groupID));
}

Result<std::string> GroupRelaySetHash(const GroupRelaySetRecord& set) {
  // Signatures lie outside the hashed payload, so adding a signer does not change a set's hash.
  return unsea::DomainHashHex(kGroupRelaySetDomain, static_cast<const GroupRelaySetPayload&>(set));
}

Status ValidateGroupRelaySet(const base::Context& ctx, std::string_view ownerPub, const GroupRelaySetRecord& set,
                             const RouteValidationOptions& options) {
  const GroupRelaySetPayload& payload = set;
  GroupRelaySetPayload normalized = payload;
  QEL_CHECK(NormalizeGroupRelaySet(ctx, normalized, options.endpointPolicy));
  if (!(normalized == payload)) return Fail(ErrGroupRelaySetNotCanonical);
  if (payload.version != 1) return Fail(ErrGroupRelaySetVersion);
  if (payload.relayEpoch == 0 || payload.relayEpoch > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Fail(ErrGroupRelayEpoch);
  }
  // Only the range is checked; validUntil is not compared with the clock, so a set whose time has
  // passed is still accepted here.
  if (payload.validUntil < 0 || payload.validUntil > unsea::kMaxSafeJSONInteger) return Fail(ErrGroupRelayValidUntil);
  // The caller's owner key may come in another spelling, but the signer keys below must already be
  // canonical.
  auto owner = unsea::CanonicalPublicKey(ownerPub);
  if (!owner) return Fail(ErrGroupOwnerAuthority);
  if (set.signatures.empty() || set.signatures.size() > kMaxGroupAuthoritySignatures) {
    return Fail(ErrGroupRelaySignatureCount);
  }
  std::set<std::string> signers;
  bool ownerSigned = false;
  for (const GroupAuthoritySignature& s : set.signatures) {
    auto canonical = unsea::CanonicalPublicKey(s.signerPub);
    if (!canonical || *canonical != s.signerPub) return Fail(ErrGroupRelayNoncanonicalSigner);
    if (!signers.insert(s.signerPub).second) return Fail(ErrGroupRelayDuplicateSigner);
    // Other signers' entries are carried along, never verified nor counted.
    if (s.signerPub == *owner && unsea::VerifySignature(kGroupRelaySetDomain, payload, s.signature, *owner)) {
      ownerSigned = true;
    }
  }
  if (!ownerSigned) return Fail(ErrGroupRelayOwnerSignature);
  return base::Ok();
}

}  // namespace qel::mesh::dht
