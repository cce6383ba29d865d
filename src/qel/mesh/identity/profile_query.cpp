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

int64_t hopCap(int64_t maxHops) { return maxHops >= 1 && maxHops <= kMaxProfileQueryHops ? maxHops : 32; }

ForwardOutcome permanentStep(std::string code, std::string cause, int status = 0) {
  ForwardError err = transport::forwardFailure(ForwardClassification::kPermanent, std::move(code), cause);
  err.HTTPStatus = status;
  ForwardOutcome out;
  out.Result = transport::forwardFailureResult(err, RelayAdvertisement{});
  out.Err = err.ToError();
  return out;
}

// The forwarder wraps a hop's permanent refusal in its own retryable
// failure; the refusal nearest the outside is what the caller must see.
Error firstPermanentFailure(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const auto* f = e->As<ForwardError>();
    if (f == nullptr) break;
    if (f->Classification == ForwardClassification::kPermanent) return *e;
  }
  return err;
}

}  // namespace

bool isLowerHexHash(std::string_view text) { return isLowerHex64(text); }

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
  q.createdAt = unixMilli(now);
  q.expiresAt = q.createdAt + kProfileQueryLifetimeMs;
  q.hopLimit = hopLimit;
  q.remainingHops = hopLimit;
  q.visited = std::vector<std::string>{};
  const auto& payload = static_cast<const ProfileQueryPayload&>(q);
  q.queryId = QEL_TRY(unsea::DomainHashHex(kProfileQueryDomain, payload));
  q.originSignature = QEL_TRY(origin.Sign(kProfileQueryDomain, payload));
  QEL_CHECK(ValidateProfileQuery(now, hopLimit, q));
  return q;
}

base::Status ValidateProfileQuery(MeshTime now, int64_t maxHops, const ProfileQuery& q) {
  if (!isCanonicalPublicKey(q.ownerPub) || !isCanonicalPublicKey(q.originServerPub) ||
      !isCanonicalPublicKey(q.targetServerPub) || !isLowerHexHash(q.profileCid) ||
      !unsea::ValidateNodeID(q.originNodeId, q.originServerPub) ||
      !unsea::ValidateNodeID(q.targetNodeId, q.targetServerPub)) {
    return Fail(errProfileQueryIdentity);
  }
  const int64_t nowMs = unixMilli(now);
  if (q.version != 1 || q.hopLimit < 1 || q.hopLimit > hopCap(maxHops) || q.createdAt < 0 ||
      q.createdAt > nowMs + kProfileQueryFutureSkewMs || nowMs >= q.expiresAt || q.createdAt >= q.expiresAt ||
      q.expiresAt - q.createdAt > kProfileQueryLifetimeMs) {
    return Fail(errProfileQueryLifetime);
  }
  const auto& payload = static_cast<const ProfileQueryPayload&>(q);
  auto id = unsea::DomainHashHex(kProfileQueryDomain, payload);
  if (!id || *id != q.queryId ||
      !unsea::VerifySignature(kProfileQueryDomain, payload, q.originSignature, q.originServerPub)) {
    return Fail(errProfileQuerySignature);
  }
  // remainingHops is outside the signature: bounded by the signed hop limit
  // before the sum, so a forwarding relay's huge value cannot overflow it.
  if (!q.visited || q.remainingHops < 0 || q.remainingHops > q.hopLimit ||
      q.remainingHops + static_cast<int64_t>(q.visited->size()) != q.hopLimit) {
    return Fail(errProfileQueryHopBudget);
  }
  std::set<std::string_view> seen;
  for (size_t i = 0; i < q.visited->size(); ++i) {
    const std::string& v = (*q.visited)[i];
    if (!isLowerHex64(v) || !seen.insert(v).second || (i == 0 && v != q.originNodeId) || v == q.targetNodeId) {
      return Fail(errProfileQueryVisited);
    }
  }
  return base::Ok();
}

Result<ProfileQuery> AdvanceProfileQuery(std::string_view nodeID, const ProfileQuery& query) {
  if (query.remainingHops < 1 || !isLowerHex64(nodeID)) return Fail(errProfileQueryExhausted);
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
  const Context bounded = ctx.WithTimeout(fromUnixMilli(query.expiresAt) - now);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{bounded};

  outbox::BoundedTargetForwardRequest request;
  request.TargetNodeID = query.targetNodeId;
  request.TargetType = std::string(kProfileQueryTargetType);
  request.RemainingHops = query.remainingHops;
  request.Visited = query.visited.value_or(std::vector<std::string>{});
  request.Body = body;
  // The origin already tried the target directly.
  if (request.Visited.size() == 1) request.excludeNodeID = query.targetNodeId;
  request.probeTarget = true;
  const std::string ownerPub = query.ownerPub;
  const std::string cid = query.profileCid;
  const std::string targetServerPub = query.targetServerPub;
  const std::string targetNodeID = query.targetNodeId;

  auto step = [&](const Context& c, const transport::ForwardTarget& target, std::string_view payload) {
    const auto& ad = target.Advertisement;
    if (ad.nodeId == targetNodeID && (ad.serverPub != targetServerPub || !ad.capabilities.profileProvider)) {
      return permanentStep("profile_target_mismatch", "profile target identity or role mismatch");
    }
    auto answer = direct->PostAuthenticatedJSON(c, target, kProfileQueryPath, payload, kMaxProfileAnswerBytes);
    ForwardOutcome out;
    if (answer.Err) {
      if (const auto* f = answer.Err->As<ForwardError>()) {
        out.Result = transport::forwardFailureResult(*f, ad);
        out.Err = answer.Err;
        return out;
      }
      ForwardError err =
          transport::forwardFailure(ForwardClassification::kRetryable, "profile_query_unavailable", *answer.Err);
      out.Result = transport::forwardFailureResult(err, ad);
      out.Err = err.ToError();
      return out;
    }
    ProfileReadResponse decoded;
    base::Status valid = unsea::decodeStrictJSON(answer.Result.Body, decoded);
    if (valid) valid = ValidateProfileReadResponse(ownerPub, cid, decoded);
    if (!valid) return permanentStep("profile_response_invalid", valid.error().Text(), answer.Result.HTTPStatus);
    out.Result.Classification = ForwardClassification::kDurable;
    out.Result.HTTPStatus = answer.Result.HTTPStatus;
    out.Result.Receipt = answer.Result.Body;
    out.Result.Advertisement = answer.Result.Advertisement;
    return out;
  };
  auto outcome = forwarder->ForwardTargetBound(bounded, request, step);
  if (outcome.Err) return Fail(firstPermanentFailure(*outcome.Err));
  ProfileReadResponse answer;
  QEL_CHECK(unsea::decodeStrictJSON(outcome.Result.Receipt, answer));
  QEL_CHECK(ValidateProfileReadResponse(ownerPub, cid, answer));
  return answer;
}

MeshProfileFallback newProfileFallback(unsea::SigningIdentity self, int64_t hopLimit,
                                       std::shared_ptr<outbox::BoundedMultihopForwarder> forwarder,
                                       std::shared_ptr<transport::DirectClient> direct,
                                       std::shared_ptr<const base::Clock> clock) {
  if (!clock) clock = base::DefaultClock();
  return [self = std::move(self), hopLimit, forwarder = std::move(forwarder), direct = std::move(direct),
          clock = std::move(clock)](const Context& ctx, std::string_view ownerPub, std::string_view cid,
                                    const dht::UserRelayMailbox& mailbox) -> Result<ProfileReadResponse> {
    const MeshTime at = fromUnixMilli(clock->NowMillis());
    auto query = QEL_TRY(NewProfileQuery(self, ownerPub, hopLimit, mailbox, cid, at));
    query = QEL_TRY(AdvanceProfileQuery(self.NodeID(), query));
    return ForwardProfileQuery(forwarder.get(), ctx, query, direct.get(), at);
  };
}

}  // namespace qel::mesh::identity
