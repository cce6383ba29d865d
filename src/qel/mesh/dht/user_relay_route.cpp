/*
 * Brings user relay routes into one canonical form, checks signed ones and derives the key they
 * are stored under. Normalizing rewrites a payload in place, while validating normalizes a copy
 * and refuses the route if the copy differs. Publishers therefore need to normalize before they
 * sign: a route is never repaired on the receiving side, where a change would no longer match the
 * signature. Validation goes from form to ranges to time and checks the signature last.
 */
#include "qel/mesh/dht/user_relay_route.hpp"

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

// Zero and negative both select five minutes, so a caller cannot switch the tolerance off by
// passing zero.
std::chrono::nanoseconds RouteClockSkew(std::chrono::nanoseconds skew) {
  return skew > std::chrono::nanoseconds::zero() ? skew : std::chrono::minutes(5);
}

// A view of the record without its signature, which is the part that gets signed. The reference
// lives only as long as the route.
const UserRelayRoutePayload& userRelayRoutePayload(const UserRelayRouteRecord& route) { return route; }

// Works in place and stops at the first error, so after a failure the owner key and some mailboxes
// may already be rewritten and the caller should discard them. The order of the mailboxes is kept.
Status NormalizeRouteMailboxes(const base::Context& ctx, std::string& ownerPub,
                               std::optional<std::vector<UserRelayMailbox>>& mailboxes, int64_t expiresAt,
                               const base::http::EndpointPolicy& policy) {
  ownerPub = QEL_TRY(unsea::CanonicalPublicKey(ownerPub), "invalid ownerPub");
  // An absent list is valid and stays absent; it is not turned into an empty one.
  if (!mailboxes) return base::Ok();
  // Checked before the loop, so the number of keys parsed and endpoints validated is bounded.
  if (mailboxes->size() > kMaxUserRelayRouteMailboxes) return Fail(ErrUserRouteTooManyMailboxes);
  std::set<std::string> seen;
  for (size_t i = 0; i < mailboxes->size(); ++i) {
    UserRelayMailbox& m = (*mailboxes)[i];
    // Done before the identity and duplicate checks, so ids that differ only in case or outer
    // spaces count as the same mailbox.
    m.nodeId = TrimLower(m.nodeId);
    auto key = unsea::CanonicalPublicKey(m.serverPub);
    if (!key)
      return Fail(Error::Wrapped(fmt::format("invalid mailbox {} serverPub: {}", i, key.error().Text()), key.error()));
    m.serverPub = *key;
    // Ties the node id to the server key: a mailbox cannot name one relay and carry the key of
    // another.
    if (auto st = unsea::ValidateNodeID(m.nodeId, m.serverPub); !st) {
      return Fail(Error::Wrapped(fmt::format("invalid mailbox {} identity: {}", i, st.error().Text()), st.error()));
    }
    if (!seen.insert(m.nodeId).second) return Fail(ErrUserRouteDuplicateMailbox);
    auto origin = policy.NormalizeAndValidate(ctx, m.baseUrl);
    if (!origin) {
      return Fail(
          Error::Wrapped(fmt::format("invalid mailbox {} endpoint: {}", i, origin.error().Text()), origin.error()));
    }
    m.baseUrl = *origin;
    if (m.priority < 0 || m.priority > kMaxMailboxPriority) return Fail(ErrMailboxPriority);
    // A mailbox may not outlive its route. With expiresAt 1000, validUntil can be 1 to 1000, and
    // 1001 is refused.
    if (m.validUntil < 1 || m.validUntil > unsea::kMaxSafeJSONInteger || m.validUntil > expiresAt) {
      return Fail(ErrMailboxValidUntil);
    }
  }
  return base::Ok();
}

Status NormalizeUserRelayRoute(const base::Context& ctx, UserRelayRoutePayload& payload,
                               const base::http::EndpointPolicy& policy) {
  QEL_CHECK(NormalizeRouteMailboxes(ctx, payload.ownerPub, payload.mailboxes, payload.expiresAt, policy));
  payload.profileCid = TrimLower(payload.profileCid);
  // An empty profile id is allowed and means the route carries none.
  if (!payload.profileCid.empty() && !IsLowerHex64(payload.profileCid)) return Fail(ErrProfileCID);
  return base::Ok();
}

Status ValidateUserRelayRoute(const base::Context& ctx, const UserRelayRouteRecord& route,
                              const RouteValidationOptions& options) {
  const int64_t nowMs = UnixMilli(MeshNowOr(options.now));
  const int64_t skewMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(RouteClockSkew(options.clockSkew)).count();
  const UserRelayRoutePayload& payload = route;
  UserRelayRoutePayload normalized = payload;
  QEL_CHECK(NormalizeUserRelayRoute(ctx, normalized, options.endpointPolicy));
  // A node id in upper case, for example, would be lowered in the copy and make the two differ.
  // Comparing the whole payload covers each field the normalizer touches.
  if (!(normalized == payload)) return Fail(ErrUserRouteNotCanonical);
  if (payload.version != 1) return Fail(ErrUserRouteVersion);
  // Epochs start at 1 and stay within the integers JSON can carry exactly.
  if (payload.routeEpoch == 0 || payload.routeEpoch > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Fail(ErrUserRouteEpoch);
  }
  if (payload.issuedAt < 0 || payload.issuedAt > unsea::kMaxSafeJSONInteger || payload.expiresAt < 0 ||
      payload.expiresAt > unsea::kMaxSafeJSONInteger || payload.issuedAt >= payload.expiresAt) {
    return Fail(ErrUserRouteLifetime);
  }
  // Tolerates an owner whose clock runs ahead. With now at 1000000 and the default skew of 300000
  // ms, an issue time of 1300000 passes and 1300001 does not.
  if (payload.issuedAt > nowMs + skewMs) return Fail(ErrUserRouteFuture);
  // Usable up to, not at, its expiry millisecond; no skew on expiry.
  if (payload.expiresAt <= nowMs) return Fail(ErrUserRouteExpired);
  // The domain keeps a signature made for another kind of record from being accepted here. The key
  // comes from the route itself, so success shows that this owner signed it; whether it is the
  // owner the caller asked for is the caller's check.
  if (!unsea::VerifySignature(kUserRelayRouteDomain, payload, route.signature, payload.ownerPub)) {
    return Fail(ErrUserRouteSignature);
  }
  return base::Ok();
}

// The key is made canonical before hashing, so different spellings of one public key lead to the
// same record. An invalid key returns an error instead of a hash.
Result<std::string> UserRelayRouteKey(std::string_view ownerPub) {
  std::string canonical = QEL_TRY(unsea::CanonicalPublicKey(ownerPub));
  std::string text(kUserRelayRouteKeyPrefix);
  text += canonical;
  return base::Sha256Hex(text);
}

}  // namespace qel::mesh::dht
