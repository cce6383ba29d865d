/*
 * Fetches a profile from a target relay by way of other relays, using a signed query that each
 * forwarder can check. The origin signs a fixed payload and then adds itself to the visited list,
 * and each advance moves one hop from the remaining budget to that list. These two fields change
 * on the way and are unsigned, so validation ties them to the signed hop limit. An answer is
 * checked in the step that receives it and again before it is returned. NewProfileFallback joins
 * the origin's steps into one callable.
 */
#include "qel/mesh/identity/profile_query.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::identity {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using transport::ForwardClassification;
using transport::ForwardError;
using transport::ForwardOutcome;

namespace {

// A limit outside the permitted range is replaced by 32, not clamped to the nearest bound, so 0
// also gives 32.
int64_t HopCap(int64_t maxHops) { return maxHops >= 1 && maxHops <= kMaxProfileQueryHops ? maxHops : 32; }

// Fills both the result and the error with the same permanent failure. FirstPermanentFailure can
// later find it under the forwarder's own error.
ForwardOutcome PermanentStep(std::string code, std::string cause, int status = 0) {
  ForwardError err = transport::ForwardFailure(ForwardClassification::kPermanent, std::move(code), cause);
  err.httpStatus = status;
  ForwardOutcome out;
  out.result = transport::ForwardFailureResult(err, RelayAdvertisement{});
  out.err = err.ToError();
  return out;
}

// The forwarder wraps a hop's permanent refusal in its own retryable
// failure; the refusal nearest the outside is what the caller must see.
Error FirstPermanentFailure(const Error& err) {
  // Walks from the outermost error inwards: a retryable failure caused by a permanent one yields
  // the permanent one. The walk ends at the first link that is no ForwardError, and if nothing was
  // found the original error is returned.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto* f = e->As<ForwardError>();
    if (f == nullptr) break;
    if (f->classification == ForwardClassification::kPermanent) return *e;
  }
  return err;
}

}  // namespace

bool IsLowerHexHash(std::string_view text) { return IsLowerHex64(text); }

Result<ProfileQuery> NewProfileQuery(const unsea::SigningIdentity& origin, std::string_view ownerPub, int64_t hopLimit,
                                     const dht::UserRelayMailbox& target, std::string_view profileCid, MeshTime now) {
  ProfileQuery q;
  q.version = 1;
  q.originNodeId = origin.NodeID();
  q.originServerPub = origin.ServerPub();
  q.targetNodeId = target.nodeId;
  q.targetServerPub = target.serverPub;
  q.ownerPub = std::string(ownerPub);
  q.profileCid = std::string(profileCid);
  q.createdAt = UnixMilli(now);
  q.expiresAt = q.createdAt + kProfileQueryLifetimeMs;
  q.hopLimit = hopLimit;
  // The full budget and an empty path add up to the hop limit. The caller must still advance the
  // query with the origin's own node ID, because the first visited entry has to be the origin.
  q.remainingHops = hopLimit;
  // An empty list is set explicitly, since validation refuses an absent one.
  q.visited = std::vector<std::string>{};
  // ID and signature are computed over the payload, so its fields must all be filled by now.
  const auto& payload = static_cast<const ProfileQueryPayload&>(q);
  q.queryId = QEL_TRY(unsea::DomainHashHex(kProfileQueryDomain, payload));
  q.originSignature = QEL_TRY(origin.Sign(kProfileQueryDomain, payload));
  // Applies the rules receivers use, so a bad target, CID or hop limit such as 0 fails here and
  // not at the first relay.
  QEL_CHECK(ValidateProfileQuery(now, hopLimit, q));
  return q;
}

// Identity, lifetime, signature, hop budget and path are checked in that order, each with its own
// error. The cheap comparisons come before hashing and signature verification.
base::Status ValidateProfileQuery(MeshTime now, int64_t maxHops, const ProfileQuery& q) {
  if (!IsCanonicalPublicKey(q.ownerPub) || !IsCanonicalPublicKey(q.originServerPub) ||
      !IsCanonicalPublicKey(q.targetServerPub) || !IsLowerHexHash(q.profileCid) ||
      !unsea::ValidateNodeID(q.originNodeId, q.originServerPub) ||
      !unsea::ValidateNodeID(q.targetNodeId, q.targetServerPub)) {
    return Fail(errProfileQueryIdentity);
  }
  const int64_t nowMs = UnixMilli(now);
  // A query is expired at the very millisecond of expiresAt, while createdAt may lie slightly
  // ahead to allow for clock differences. The last subtraction cannot overflow, because createdAt
  // is known by then to be non-negative and below expiresAt.
  if (q.version != 1 || q.hopLimit < 1 || q.hopLimit > HopCap(maxHops) || q.createdAt < 0 ||
      q.createdAt > nowMs + kProfileQueryFutureSkewMs || nowMs >= q.expiresAt || q.createdAt >= q.expiresAt ||
      q.expiresAt - q.createdAt > kProfileQueryLifetimeMs) {
    return Fail(errProfileQueryLifetime);
  }
  const auto& payload = static_cast<const ProfileQueryPayload&>(q);
  // The ID is recomputed from the payload, so it cannot be changed on its own.
  auto id = unsea::DomainHashHex(kProfileQueryDomain, payload);
  if (!id || *id != q.queryId ||
      !unsea::VerifySignature(kProfileQueryDomain, payload, q.originSignature, q.originServerPub)) {
    return Fail(errProfileQuerySignature);
  }
  // remainingHops is outside the signature: bounded by the signed hop limit
  // before the sum, so a forwarding relay's huge value cannot overflow it.
  if (!q.visited || q.remainingHops < 0 || q.remainingHops > q.hopLimit ||
      q.remainingHops + static_cast<int64_t>(q.visited->size()) != q.hopLimit) {
    // With a hop limit of 4 and three visited nodes, remainingHops must be exactly 1.
    return Fail(errProfileQueryHopBudget);
  }
  std::set<std::string_view> seen;
  for (size_t i = 0; i < q.visited->size(); ++i) {
    const std::string& v = (*q.visited)[i];
    // The path starts at the origin, has no repeats and never contains the target. An empty path
    // passes, as a new query has one.
    if (!IsLowerHex64(v) || !seen.insert(v).second || (i == 0 && v != q.originNodeId) || v == q.targetNodeId) {
      return Fail(errProfileQueryVisited);
    }
  }
  return base::Ok();
}

// Returns a changed copy and leaves the input alone: 4 hops and an empty path become 3 hops and
// one entry, so the sum stays at the limit. A node already on the path is a loop.
Result<ProfileQuery> AdvanceProfileQuery(std::string_view nodeID, const ProfileQuery& query) {
  if (query.remainingHops < 1 || !IsLowerHex64(nodeID)) return Fail(errProfileQueryExhausted);
  // value_or returns a temporary, and binding it to a const reference keeps it alive to the end of
  // the function.
  const auto& visited = query.visited.value_or(std::vector<std::string>{});
  if (std::find(visited.begin(), visited.end(), nodeID) != visited.end()) return Fail(errProfileQueryLoop);
  ProfileQuery next = query;
  next.visited = visited;
  next.visited->emplace_back(nodeID);
  next.remainingHops = query.remainingHops - 1;
  return next;
}

Result<ProfileReadResponse> ForwardProfileQuery(const outbox::BoundedMultihopForwarder* forwarder, const Context& ctx,
                                                const ProfileQuery& query, transport::DirectClient* direct,
                                                MeshTime now) {
  if (forwarder == nullptr || direct == nullptr) return Fail(errProfileMultihopUnavailable);
  QEL_CHECK(ValidateProfileQuery(now, forwarder->maxHops(), query));
  const std::string body = QEL_TRY(base::EncodeJSON(query));
  // The whole search may take only what is left of the query's lifetime. Validation has just shown
  // that this is more than zero.
  const Context bounded = ctx.WithTimeout(FromUnixMilli(query.expiresAt) - now);
  // Cancels the bounded context on every way out, early error returns included.
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{bounded};

  outbox::BoundedTargetForwardRequest request;
  request.targetNodeID = query.targetNodeId;
  request.targetType = std::string(kProfileQueryTargetType);
  request.remainingHops = query.remainingHops;
  request.visited = query.visited.value_or(std::vector<std::string>{});
  request.body = body;
  // The origin already tried the target directly.
  if (request.visited.size() == 1) request.excludeNodeID = query.targetNodeId;
  request.probeTarget = true;
  const std::string ownerPub = query.ownerPub;
  const std::string cid = query.profileCid;
  const std::string targetServerPub = query.targetServerPub;
  const std::string targetNodeID = query.targetNodeId;

  // Runs for a relay the forwarder tries. It captures locals by reference, so it must not be kept
  // after this function returns.
  auto step = [&](const Context& c, const transport::ForwardTarget& target, std::string_view payload) {
    const auto& ad = target.advertisement;
    // A relay that claims the target's node ID must also have the server key from the signed query
    // and offer profiles. Relays in between are not held to this.
    if (ad.nodeId == targetNodeID && (ad.serverPub != targetServerPub || !ad.capabilities.profileProvider)) {
      return PermanentStep("profile_target_mismatch", "profile target identity or role mismatch");
    }
    auto answer = direct->PostAuthenticatedJSON(c, target, kProfileQueryPath, payload, kMaxProfileAnswerBytes);
    ForwardOutcome out;
    if (answer.err) {
      // An error that already carries a classification is passed on unchanged. Anything else
      // counts as retryable.
      if (const auto* f = answer.err->As<ForwardError>()) {
        out.result = transport::ForwardFailureResult(*f, ad);
        out.err = answer.err;
        return out;
      }
      ForwardError err =
          transport::ForwardFailure(ForwardClassification::kRetryable, "profile_query_unavailable", *answer.err);
      out.result = transport::ForwardFailureResult(err, ad);
      out.err = err.ToError();
      return out;
    }
    ProfileReadResponse decoded;
    base::Status valid = unsea::DecodeStrictJSON(answer.result.body, decoded);
    // Checked against the owner and CID that were asked for, so a well-formed answer about another
    // profile is refused too.
    if (valid) valid = ValidateProfileReadResponse(ownerPub, cid, decoded);
    if (!valid) return PermanentStep("profile_response_invalid", valid.error().Text(), answer.result.httpStatus);
    out.result.classification = ForwardClassification::kDurable;
    out.result.httpStatus = answer.result.httpStatus;
    // The raw body travels as the receipt, which is how the answer gets out of the forwarder to be
    // decoded again below.
    out.result.receipt = answer.result.body;
    out.result.advertisement = answer.result.advertisement;
    return out;
  };
  auto outcome = forwarder->ForwardTargetBound(bounded, request, step);
  if (outcome.err) return Fail(FirstPermanentFailure(*outcome.err));
  ProfileReadResponse answer;
  QEL_CHECK(unsea::DecodeStrictJSON(outcome.result.receipt, answer));
  QEL_CHECK(ValidateProfileReadResponse(ownerPub, cid, answer));
  return answer;
}

MeshProfileFallback NewProfileFallback(unsea::SigningIdentity self, int64_t hopLimit,
                                       std::shared_ptr<outbox::BoundedMultihopForwarder> forwarder,
                                       std::shared_ptr<transport::DirectClient> direct,
                                       std::shared_ptr<const base::Clock> clock) {
  if (!clock) clock = base::DefaultClock();
  // The callable owns its identity and shares ownership of the forwarder, client and clock, so it
  // can outlive the caller that built it.
  return [self = std::move(self), hopLimit, forwarder = std::move(forwarder), direct = std::move(direct),
          clock = std::move(clock)](const Context& ctx, std::string_view ownerPub, std::string_view cid,
                                    const dht::UserRelayMailbox& mailbox) -> Result<ProfileReadResponse> {
    // One clock reading serves both creation and forwarding, so the query cannot expire between
    // the two.
    const MeshTime at = FromUnixMilli(clock->NowMillis());
    auto query = QEL_TRY(NewProfileQuery(self, ownerPub, hopLimit, mailbox, cid, at));
    // Puts the origin on the path as its first entry and spends one hop. A hop limit of 4
    // therefore leaves 3 for the search, and a path of length one makes the forwarder skip the
    // target.
    query = QEL_TRY(AdvanceProfileQuery(self.NodeID(), query));
    return ForwardProfileQuery(forwarder.get(), ctx, query, direct.get(), at);
  };
}

}  // namespace qel::mesh::identity
