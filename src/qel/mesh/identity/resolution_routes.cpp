// The user resolution routes (one identity, or a batch of up to twenty) and
// the peer-only profile routes between relays.

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/mesh/identity/identity_server.hpp"
#include "qel/mesh/mesh_request.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/transport/relay_call.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::identity {

using base::Context;
using base::Error;
using base::http::Request;
using base::http::Response;
using transport::ForwardClassification;
using transport::ForwardError;

namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kResolutionAnswerLimit = 327680;
// Equals twenty single answers, 20 x 327680 = 6553600, so this limit, the single limit and
// kMaxBatchIdentities should change together.
constexpr size_t kBatchAnswerLimit = 6553600;
constexpr size_t kBatchBodyLimit = 4096;
constexpr size_t kMaxBatchIdentities = 20;
constexpr int kBatchWorkers = 4;
constexpr auto kBatchDeadline = std::chrono::seconds(60);
// With 4 workers, 20 identities need at most 5 rounds, and 5 x 10 s = 50 s fits inside the 60 s
// batch deadline. Raising the batch size or the item time, or cutting the workers, uses up that
// margin.
constexpr auto kBatchItemDeadline = std::chrono::seconds(10);
constexpr size_t kProfileQueryBodyLimit = 8192;

// Accepts a key only when it already has the spelling that CanonicalPublicKey returns. The routes
// compare keys as plain strings and build limiter keys from them, so a second spelling of one
// identity would count as another identity.
bool Canonical(std::string_view key) {
  auto c = unsea::CanonicalPublicKey(key);
  return c && *c == key;
}

// Both profile routes pass their refusals through here as well as their answers, so an HTTP cache
// keeps neither a profile nor a passing failure.
Response NoStore(Response w) {
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

// Separates batch failures that are reported as final from those marked retryable. A batch folds
// errInvalidResolvedIdentity into the conflict code, while the single route answers it with 422.
bool BatchConflict(const Error& err) {
  return err.Is(errUserRouteEpochConflict) || err.Is(errAuthorizedProviderConflict) ||
         err.Is(errProfileOwnerMismatch) || err.Is(ErrStoredProfileCorrupt) || err.Is(errInvalidResolvedIdentity);
}

// The first matching group decides the status. An error that matches none of them ends as the last
// 503, so an unfamiliar failure reads as temporary and not as a missing user.
Response ResolutionFailure(const Error& err) {
  if (err.Is(errNoCurrentUserRoute) || err.Is(errRouteWithoutProfileCID)) {
    return base::http::ProblemReply(404, "mesh_user_not_found",
                                    "No current signed route with a profileCid was found for this identity.");
  }
  if (err.Is(errUserRouteEpochConflict) || err.Is(errProfileOwnerMismatch) || err.Is(ErrProfileCIDBound) ||
      err.Is(errAuthorizedProviderConflict) || err.Is(ErrStoredProfileCorrupt)) {
    return base::http::ProblemReply(409, "mesh_identity_conflict", "The route or profile binding is conflicting.");
  }
  if (err.Is(errNoAuthorizedProfileProvider) || err.Is(errUserRouteTemporarilyUnavailable)) {
    return base::http::ProblemReply(503, "mesh_profile_unavailable",
                                    "No authorized provider returned the exact signed profile.", 1000);
  }
  if (err.Is(errInvalidResolvedIdentity)) {
    return base::http::ProblemReply(422, "invalid_mesh_identity", "The resolved route or profile failed verification.");
  }
  return base::http::ProblemReply(503, "mesh_resolution_unavailable",
                                  "The exact user resolution is temporarily unavailable.", 1000);
}

}  // namespace

// The checks and the lookup sit in a lambda so that an early return still reaches the timing
// headers and PrepareMeshIdentityClientResponse below. Caller identity, key form, admission and
// rate limit are settled before the resolver does any work.
Response MeshIdentityServer::HandleMeshUserResolve(Request& r, std::string_view ownerPub,
                                                   std::string_view targetPub) const {
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> stages;
  // Guards stages, because record is handed on through the context and is called from wherever a
  // stage is reported.
  std::mutex stagesMu;
  Response w = [&]() -> Response {
    if (r.method != "GET") return base::http::MethodNotAllowed();
    const auto* caller = base::http::IdentityFromContext(r);
    if (caller == nullptr || caller->pub != ownerPub) return base::http::Unauthorized("owner_pub_mismatch");
    if (!Canonical(ownerPub) || !Canonical(targetPub)) {
      return base::http::ProblemReply(400, "invalid_identity",
                                      "ownerPub and targetPub must be canonical P-256 identities.");
    }
    if (!runtime) {
      return base::http::ProblemReply(404, "mesh_resolution_unavailable",
                                      "Mesh identity resolution is not enabled on this server.");
    }
    if (admit) {
      // A value from admit is a finished refusal to send back; an empty result lets the request go
      // on.
      if (auto refused = admit(r, "mesh-user-resolve", 0,
                               {"caller:" + std::string(ownerPub), "target:" + std::string(targetPub)})) {
        return std::move(*refused);
      }
    }
    // The limiter key joins caller and target, so reads of one target do not use up the allowance
    // for another. The batch route builds the same key, which makes a lookup count alike on both
    // routes.
    if (!Allow(identityLimit, "user-get:" + std::string(ownerPub) + ":" + std::string(targetPub), Now())) {
      Response limited = base::http::ProblemReply(429, "rate_limited", "Retry the exact user resolution later.", 1000);
      limited.headers.Set("Retry-After", "1");
      return limited;
    }
    auto record = [&](std::string_view stage, std::chrono::nanoseconds d) {
      std::lock_guard lock(stagesMu);
      stages.emplace_back(std::string(stage), d);
    };
    if (auto auth = base::http::AuthDurationFromContext(r.ctx)) record("auth", *auth);
    const Context ctx = WithIdentityTimingObserver(r.ctx, record);
    const auto start = Steady::now();
    auto resolved = runtime->ResolveUser(ctx, targetPub);
    // Reported before the error check, so failed resolutions are timed too.
    ObserveIdentityTiming(ctx, "profile_resolve", start);
    if (!resolved) return ResolutionFailure(resolved.error());
    return WriteBoundedMeshIdentityJSON(200, std::move(*resolved), kResolutionAnswerLimit);
  }();
  {
    // Requests refused before record existed have no stages, and the loop then adds nothing.
    std::lock_guard lock(stagesMu);
    for (const auto& [stage, d] : stages) base::http::AppendServerTiming(w, stage, d);
  }
  PrepareMeshIdentityClientResponse(w);
  return w;
}

// Bad input refuses the whole batch, but once the workers start, a failure belongs to its own item
// and the response stays 200. Clients must therefore read the code of each item.
Response MeshIdentityServer::HandleMeshUserBatch(Request& r, std::string_view ownerPub) const {
  Response w = [&]() -> Response {
    if (r.method != "POST") return base::http::MethodNotAllowed();
    const auto* caller = base::http::IdentityFromContext(r);
    if (caller == nullptr || caller->pub != ownerPub) return base::http::Unauthorized("owner_pub_mismatch");
    if (!runtime) {
      return base::http::ProblemReply(503, "mesh_resolution_unavailable", "Identity resolution is unavailable.", 1000);
    }
    meshUserBatchRequest req;
    if (auto refused = DecodeMeshIdentityRequest(r, kBatchBodyLimit, "profile_batch", req)) {
      return std::move(*refused);
    }
    if (req.version != 1 || req.ownerPubs.empty() || req.ownerPubs.size() > kMaxBatchIdentities) {
      return base::http::ProblemReply(400, "invalid_profile_batch", "Provide 1-20 exact identities.");
    }
    // The set holds views into req.ownerPubs, so those strings must not change while it is in use.
    // Since only canonical keys get in, plain string equality is enough to find duplicates.
    std::set<std::string_view> seen;
    for (const auto& key : req.ownerPubs) {
      if (!Canonical(key) || !seen.insert(key).second) {
        return base::http::ProblemReply(400, "invalid_profile_batch", "Identities must be canonical and unique.");
      }
    }
    if (admit) {
      // Admission is charged by the declared length, held between 0 and 4096: a missing or
      // unreadable header counts as 0, and 9000 counts as 4096.
      const int64_t bytes = std::clamp<int64_t>(base::ParseInt64(r.headers.Get("Content-Length")).value_or(0), 0,
                                                static_cast<int64_t>(kBatchBodyLimit));
      if (auto refused = admit(r, "mesh-user-batch", bytes, {"caller:" + std::string(ownerPub)})) {
        return std::move(*refused);
      }
    }
    meshUserBatchResponse out;
    // Sized before any worker starts, so each worker writes to its own slot without a lock or a
    // reallocation, and the answers keep the order of the request.
    out.items.resize(req.ownerPubs.size());
    // No stage observer reaches the workers.
    const Context batch = WithIdentityTimingObserver(r.ctx, IdentityTimingObserver{}).WithTimeout(kBatchDeadline);
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The atomic counter gives each index to exactly one worker. With 3 identities, indexes 0, 1
      // and 2 are worked on, and a worker that draws 3 or more stops.
      for (size_t i = next++; i < req.ownerPubs.size(); i = next++) {
        meshUserBatchItem& item = out.items[i];
        item.ownerPub = req.ownerPubs[i];
        // The limit applies per identity, so one limited item leaves the others running; continue
        // still draws the next index.
        if (!Allow(identityLimit, "user-get:" + std::string(ownerPub) + ":" + item.ownerPub, Now())) {
          item.code = "rate_limited";
          item.retryable = true;
          continue;
        }
        const Context one = batch.WithTimeout(kBatchItemDeadline);
        // Placeholder error, needed because the result must exist before the try block assigns it.
        base::Result<MeshUserResolution> resolved = base::Fail(Error("resolution did not run"));
        try {
          // An exception leaving a std::jthread function would end the process through
          // std::terminate, so a standard exception is turned into a failed item instead.
          resolved = runtime->ResolveUser(one, item.ownerPub);
        } catch (const std::exception& e) {
          resolved = base::Fail(Error(e.what()));
        }
        one.Cancel();
        if (resolved) {
          item.resolution = std::move(*resolved);
        } else if (BatchConflict(resolved.error())) {
          item.code = "mesh_identity_conflict";
        } else {
          // Covers whatever BatchConflict does not match, including an identity with no current
          // route.
          item.code = "mesh_profile_unavailable";
          item.retryable = true;
        }
      }
    };
    {
      // The jthread destructors join at the end of this scope, so out is complete before it is
      // written. Without the scope, the answer could be serialized while workers still fill it.
      std::vector<std::jthread> workers;
      for (int i = 0; i < kBatchWorkers; ++i) workers.emplace_back(work);
    }
    batch.Cancel();
    return WriteBoundedMeshIdentityJSON(200, out, kBatchAnswerLimit);
  }();
  PrepareMeshIdentityClientResponse(w);
  return w;
}

// Serves a profile from this relay's own store and never forwards the request. The peer session is
// checked first because the admission and limiter keys below use its nodeID.
Response MeshIdentityServer::HandleMeshProfileByCID(Request& r) const {
  if (r.method != "GET") return NoStore(base::http::MethodNotAllowed());
  const AuthenticatedMeshPeer* peer = MeshPeerFromContext(r);
  if (peer == nullptr) {
    return NoStore(
        base::http::ProblemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required."));
  }
  auto [cid, ok] = ExactMeshProfileCIDPath(r.path);
  if (!ok || !IsLowerHexHash(cid)) {
    return NoStore(base::http::ProblemReply(400, "invalid_profile_cid",
                                            "profileCid must be one canonical lowercase SHA-256 value."));
  }
  if (!runtime || !runtime->profiles()) {
    return NoStore(base::http::ProblemReply(404, "mesh_profile_unavailable",
                                            "Profile-provider capability is not enabled on this relay."));
  }
  if (admit) {
    if (auto refused = admit(r, "mesh-profile-get", 0, {"peer:" + peer->nodeID, "profile:" + cid})) {
      return NoStore(std::move(*refused));
    }
  }
  if (!Allow(meshPeerLimit, "profile-get:" + peer->nodeID + ":" + cid, Now())) {
    Response limited = base::http::ProblemReply(429, "rate_limited", "Retry the exact profile read later.", 1000);
    limited.headers.Set("Retry-After", "1");
    return NoStore(std::move(limited));
  }
  // Three outcomes are kept apart: a failed read, a successful read that found nothing (404), and
  // a document.
  auto doc = runtime->profiles()->Get(r.ctx, cid, runtime->Now());
  if (!doc) {
    // Corruption gets a 409 of its own, since the stored bytes are at odds with the CID and this
    // is not a passing read failure.
    if (doc.error().Is(ErrStoredProfileCorrupt)) {
      return NoStore(base::http::ProblemReply(409, "profile_store_conflict",
                                              "The stored profile does not reproduce the requested profileCid."));
    }
    return NoStore(base::http::ProblemReply(503, "mesh_profile_unavailable",
                                            "The exact profile could not be read from durable storage.", 1000));
  }
  if (!*doc) {
    return NoStore(
        base::http::ProblemReply(404, "mesh_profile_not_found", "This relay does not hold the exact profileCid."));
  }
  ProfileReadResponse body{1, cid, std::move(**doc)};
  return NoStore(WriteBoundedMeshIdentityJSON(200, body, kMaxProfileAnswerBytes));
}

// Answers a signed query from the local store or passes it to another relay. Path checks come
// first, then a transit lease is taken, and only then is a profile read or forwarded.
Response MeshIdentityServer::HandleMeshProfileQuery(Request& r) const {
  if (r.method != "POST") return NoStore(base::http::MethodNotAllowed());
  const AuthenticatedMeshPeer* peer = MeshPeerFromContext(r);
  if (peer == nullptr)
    return NoStore(base::http::ProblemReply(401, "peer_unauthorized", "An authenticated mesh peer is required."));
  if (!mesh || !transit) {
    return NoStore(
        base::http::ProblemReply(503, "profile_query_unavailable", "Profile queries are unavailable.", 1000));
  }
  ProfileQuery query;
  if (auto refused = DecodeMeshIdentityRequest(r, kProfileQueryBodyLimit, "profile_query", query)) {
    return NoStore(std::move(*refused));
  }
  // One reading of the clock serves validation, admission and the remaining lifetime, so the three
  // cannot disagree about expiry.
  const MeshTime at = Now();
  if (!ValidateProfileQuery(at, MaxHops(), query)) {
    return NoStore(
        base::http::ProblemReply(400, "invalid_profile_query", "The signed profile query is invalid or expired."));
  }
  const auto& visited = *query.visited;
  // Ties the claimed path to the live session: a query with visited A, B is accepted only from B.
  if (visited.empty() || visited.back() != peer->nodeID) {
    return NoStore(base::http::ProblemReply(400, "invalid_transit_path",
                                            "The authenticated peer must be the last visited relay."));
  }
  const RelayAdvertisement local = mesh.Advertisement();
  // If this relay is L, a path of A, L, B is refused here, before it can take a lease or circle
  // again.
  if (std::find(visited.begin(), visited.end(), local.nodeId) != visited.end()) {
    return NoStore(base::http::ProblemReply(400, "routing_loop_detected", "The query already visited this relay."));
  }
  // Hash and size are taken from the canonical form, so whitespace or field order in the body does
  // not change the wireHash.
  auto canonicalQuery = unsea::Canonicalize(query);
  if (!canonicalQuery) {
    return NoStore(
        base::http::ProblemReply(400, "invalid_profile_query", "The signed profile query is invalid or expired."));
  }
  outbox::MeshTransitAdmissionRequest admission;
  admission.peerNodeID = peer->nodeID;
  admission.targetNodeID = query.targetNodeId;
  admission.payloadType = std::string(kProfileQueryTargetType);
  admission.envelopeID = query.queryId;
  admission.wireHash = base::Sha256Hex(*canonicalQuery);
  admission.payloadBytes = static_cast<int64_t>(canonicalQuery->size());
  admission.expiresAt = FromUnixMilli(query.expiresAt);
  auto admitted = transit->Acquire(admission, at);
  if (!admitted) {
    const auto* refusal = admitted.error().As<outbox::MeshTransitAdmissionError>();
    const std::string code = refusal && !refusal->code.empty() ? refusal->code : "transit_guard_unavailable";
    // Codes listed here are answered with 429 as retryable; any other code is sent with 400.
    static const std::set<std::string> kRetryable = {
        "transit_rate_limited",        "transit_replay_in_flight",     "transit_byte_quota_exceeded",
        "transit_concurrency_limited", "transit_failure_rate_limited", "transit_replay_capacity_exceeded"};
    if (kRetryable.contains(code)) {
      return NoStore(
          WriteRetryableMeshForwardProblem(429, code, "The relay transit quota is temporarily unavailable."));
    }
    return NoStore(base::http::ProblemReply(400, code, "The relay transit request is invalid."));
  }
  outbox::MeshTransitLease lease = std::move(admitted->lease);
  bool durable = false;
  // Finishes the lease on each return below, after the response has been built. It holds
  // references, so lease and durable must be declared before it to outlive it.
  struct FinishLease {
    outbox::MeshTransitLease& lease;
    bool& durable;
    ~FinishLease() { lease.Finish("", durable); }
  } finish{lease, durable};

  // The work may last only as long as the query does: one that expires 5 s after at gets 5 s.
  const Context ctx = r.ctx.WithTimeout(FromUnixMilli(query.expiresAt) - at);
  base::Result<ProfileReadResponse> answer = base::Fail(Error("profile query not answered"));
  if (query.targetNodeId == local.nodeId) {
    // A matching node ID is not enough; the server key must match too, and this relay must
    // advertise and actually have a profile store.
    if (query.targetServerPub != local.serverPub || !local.capabilities.profileProvider || !runtime ||
        !runtime->profiles()) {
      return NoStore(
          base::http::ProblemReply(422, "profile_target_mismatch", "The query does not match this provider."));
    }
    auto doc = runtime->profiles()->Get(ctx, query.profileCid, Now());
    if (!doc) {
      return NoStore(
          base::http::ProblemReply(503, "profile_query_unavailable", "The exact profile could not be read.", 1000));
    }
    if (!*doc) {
      return NoStore(
          base::http::ProblemReply(404, "mesh_profile_not_found", "The provider does not hold this profile CID."));
    }
    answer = ProfileReadResponse{1, query.profileCid, std::move(**doc)};
  } else {
    if (!local.capabilities.meshForwarding || !multihop) {
      return NoStore(
          base::http::ProblemReply(503, "profile_query_unavailable", "Profile forwarding is unavailable.", 1000));
    }
    // The advanced query goes to the next relay, while the received one is kept for checking the
    // answer.
    auto advanced = AdvanceProfileQuery(local.nodeId, query);
    if (!advanced) {
      return NoStore(
          base::http::ProblemReply(503, "multihop_hop_exhausted", "The profile query cannot advance.", 1000));
    }
    answer = ForwardProfileQuery(multihop.get(), ctx, *advanced, direct.get(), Now());
    if (!answer) {
      constexpr std::string_view kNoPath = "No bounded profile query path completed.";
      if (const auto* f = answer.error().As<ForwardError>()) {
        // A permanent forwarding failure becomes 422, and other classifications become a 503 with
        // the same code.
        if (f->classification == ForwardClassification::kPermanent) {
          return NoStore(base::http::ProblemReply(422, f->code, kNoPath));
        }
        return NoStore(base::http::ProblemReply(503, f->code, kNoPath, 1000));
      }
      return NoStore(base::http::ProblemReply(503, "profile_query_unavailable", kNoPath, 1000));
    }
  }
  // Local and forwarded answers both pass this check, so another relay's reply is not relayed on
  // its word alone.
  if (!ValidateProfileReadResponse(query.ownerPub, query.profileCid, *answer)) {
    return NoStore(base::http::ProblemReply(422, "profile_response_invalid",
                                            "The profile does not match the requested owner and CID."));
  }
  // Set only once the answer has matched owner and CID; each earlier return finishes the lease
  // with false.
  durable = true;
  return NoStore(WriteBoundedMeshIdentityJSON(200, *answer, kMaxProfileAnswerBytes));
}

}  // namespace qel::mesh::identity
