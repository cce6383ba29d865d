// The owner routes of identity publication, the materialization check and
// user resolution, and the shared helpers of every identity route.

#include "qel/mesh/identity/identity_server.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/text.hpp"
#include "qel/mesh/mesh_request.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::identity {

using base::Context;
using base::Error;
using base::http::Request;
using base::http::Response;

namespace {

using Steady = std::chrono::steady_clock;

// Equals the profile and route body limits plus 1024 bytes: 16384 + 262144 + 1024. Raising one of
// those limits without this one would make a pair that fits separately fail when sent together.
constexpr size_t kIdentityBodyLimit = 279552;
// Built the same way from the two answers: 4096 + 8192 + 1024.
constexpr size_t kIdentityAnswerLimit = 13312;
constexpr size_t kProfileBodyLimit = 16384;
constexpr size_t kProfileAnswerLimit = 4096;
constexpr size_t kRouteBodyLimit = 262144;
constexpr size_t kRouteAnswerLimit = 8192;
// A read returns the whole route, so this has to stay above kRouteBodyLimit; 14336 bytes remain
// for the other fields and the JSON around them.
constexpr size_t kRouteReadAnswerLimit = 276480;
constexpr size_t kMaterializationAnswerLimit = 8192;

// The wait is given twice, as 1000 in the problem body and as one second in the header, so clients
// that read either one back off alike.
Response Limited(std::string_view message) {
  Response w = base::http::ProblemReply(429, "rate_limited", message, 1000);
  w.headers.Set("Retry-After", "1");
  return w;
}

// Accepts a key only in its canonical spelling. Otherwise one owner could appear under several
// strings, each with its own limiter key.
bool IsCanonicalOwner(std::string_view owner) {
  auto canonical = unsea::CanonicalPublicKey(owner);
  return canonical && *canonical == owner;
}

// The size charged to admission before the body is decoded. A missing or unreadable header falls
// back to the received size. With a limit of 16384, a declared -5 counts as 0 and 20000 counts as
// 16384.
int64_t ClampedLength(const Request& r, int64_t limit) {
  const int64_t n = base::ParseInt64(r.headers.Get("Content-Length")).value_or(static_cast<int64_t>(r.body.size()));
  return std::clamp<int64_t>(n, 0, limit);
}

// Returns an owning string, so it may be called on a temporary query or header value.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Collects the stages of one request; the response gets them at the end.
struct TimingRecorder {
  // Guards stages, since the observer may be called from whichever thread finishes a stage.
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> stages;
  void Add(std::string_view stage, std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    stages.emplace_back(std::string(stage), d);
  }
  // Stages appear in the order they were added; one added after this call is missing from the
  // response.
  void Apply(Response& w) {
    std::lock_guard lock(mu);
    for (const auto& [stage, d] : stages) base::http::AppendServerTiming(w, stage, d);
  }
};

// withIdentityTiming: the "auth" stage at once, then an observer.
Context WithIdentityTiming(const Request& r, const std::shared_ptr<TimingRecorder>& recorder) {
  if (auto auth = base::http::AuthDurationFromContext(r.ctx)) recorder->Add("auth", *auth);
  // The lambda holds its own reference to the recorder, so a late report through the context still
  // finds it alive.
  return WithIdentityTimingObserver(
      r.ctx, [recorder](std::string_view stage, std::chrono::nanoseconds d) { recorder->Add(stage, d); });
}

std::string ResultWord(bool duplicate) { return duplicate ? "unchanged" : "stored"; }

// Accepts 1 up to the largest integer that JSON numbers carry exactly. Zero is refused, which lets
// callers use 0 for "no epoch given". When the number parses but is out of range, out has already
// been overwritten, so the return value must be checked.
bool ParseEpoch(std::string_view text, uint64_t& out) {
  auto v = base::ParseUint64(text);
  if (!v) return false;
  out = *v;
  return out >= 1 && out <= static_cast<uint64_t>(kMaxJSONSafeInteger);
}

}  // namespace

// ---- shared helpers ----

void PrepareMeshIdentityClientResponse(Response& w) { w.headers.Set("Cache-Control", "private, no-store"); }

// An encoding failure and an oversized body give the same 413, and the check comes first because
// encoded is dereferenced below. A body of exactly limit bytes passes.
Response WriteBoundedMeshIdentityBytes(int status, base::Result<std::string> encoded, size_t limit) {
  if (!encoded || encoded->size() > limit) {
    return base::http::ProblemReply(413, "mesh_identity_response_too_large",
                                    "The mesh identity response exceeds its operation limit.");
  }
  Response w;
  w.status = status;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(*encoded);
  return w;
}

// Returns a refusal, or nullopt with body filled in. On a refusal body is left as it was, so a
// caller must not go on to parse it.
std::optional<Response> DecodeMeshIdentityBody(const Request& r, size_t limit, std::string_view name,
                                               std::string& body) {
  if (auto st = RequireMeshForwardJSON(r); !st)
    return base::http::ProblemReply(400, "invalid_content_type", st.error().Text());
  // The name becomes part of the error code, so "route" gives "invalid_route".
  const std::string code = "invalid_" + std::string(name);
  const Response tooLarge =
      base::http::ProblemReply(413, "payload_too_large", "The request exceeds the operation body limit.");
  if (r.bodyTooLarge) return tooLarge;
  const std::string declared = r.headers.Get("Content-Length");
  // Refuses on the declared length alone. A header that is missing or does not parse is ignored
  // here, and the received size is checked further down.
  if (auto n = base::ParseUint64(declared); n && *n > limit) return tooLarge;
  if (r.body.empty()) return base::http::ProblemReply(400, code, "The request body is empty.");
  if (r.body.size() > limit) return tooLarge;
  body = r.body;
  return std::nullopt;
}

// Takes the cid from the path as one segment. With "ab/cd" after the prefix the text still comes
// back, but with false, so callers have to look at the flag. Whether the cid is a valid hash is
// not checked here.
std::pair<std::string, bool> ExactMeshProfileCIDPath(std::string_view path) {
  if (!path.starts_with(kProfileByCIDRoute)) return {"", false};
  std::string cid(path.substr(kProfileByCIDRoute.size()));
  return {cid, !cid.empty() && cid.find('/') == std::string::npos};
}

// Maps a failed publication to its answer. The refusals come first; a missed write quorum is
// handled last and differently, because the route is already durable on this relay and the client
// gets a 202 with its record hash.
Response WriteMeshRoutePublicationError(std::string_view ownerPub, const Error& err,
                                        const dht::UserRelayRouteRecord& route,
                                        const MeshRoutePublication& publication) {
  if (err.Is(errNewerUserRouteDurable)) {
    return base::http::ProblemReply(409, "user_route_stale", "A newer user route is already durable.");
  }
  if (err.Is(errUserRouteEpochConflict)) {
    return base::http::ProblemReply(409, "user_route_conflict",
                                    "The routeEpoch conflicts with different immutable content.");
  }
  if (err.Is(errRouteProfileNotDurable)) {
    return base::http::ProblemReply(409, "profile_not_durable",
                                    "The route profileCid is not durable on this mailbox relay.");
  }
  if (err.Is(errRouteRevocationUnauthorized)) {
    return base::http::ProblemReply(409, "route_revocation_unauthorized",
                                    "The previous route did not authorize this mailbox relay.");
  }
  if (err.Is(errRouteMailboxUnauthorized)) {
    return base::http::ProblemReply(
        422, "route_mailbox_unauthorized",
        "The non-empty route does not authorize this mailbox relay and its current capability.");
  }
  // Whatever is not a missed quorum is treated as temporary. Both quorum codes are tested so that
  // the replicator's own error gets the 202 as well.
  if (!err.Is(errRouteReplicationQuorum) && !err.Is(dht::ErrDHTWriteQuorum)) {
    return base::http::ProblemReply(503, "mesh_route_unavailable", "The user route could not be stored and replicated.",
                                    1000);
  }
  meshRoutePublishResponseV1 body;
  body.ownerPub = std::string(ownerPub);
  body.routeKey = publication.routeKey;
  body.recordHash = publication.recordHash;
  body.routeEpoch = route.routeEpoch;
  body.result = "stored";
  // This relay's copy counts even if no acknowledgement was reported, so 0 becomes 1. With 1 of 2
  // acknowledged the client reads durableReplicas 1 and requiredReplicas 2.
  body.durableReplicas = std::max<int64_t>(publication.replication.acknowledged, 1);
  body.requiredReplicas = publication.replication.writeQuorum;
  body.durableAt = publication.durableAt;
  Response w = WriteBoundedMeshIdentityJSON(202, body, kRouteAnswerLimit);
  w.headers.Set("Retry-After", "1");
  return w;
}

// ---- the server view ----

MeshTime MeshIdentityServer::Now() const {
  // An injected clock wins, which lets tests hold the time still; otherwise the process default is
  // used.
  return FromUnixMilli(clock ? clock->NowMillis() : base::DefaultClock()->NowMillis());
}

int64_t MeshIdentityServer::MaxHops() const {
  const int64_t configured = mesh ? mesh.MaxHops() : 32;
  // A setting outside 1 to 32 is replaced, not clamped to the nearer end: 0 gives 32, as does 40.
  return configured >= 1 && configured <= 32 ? configured : 32;
}

// The checks shared by the owner routes, from cheapest to most specific. When unavailable is given
// and this returns nullopt, runtime is set and the handler may use it without a test. A handler
// that passes nullopt has to deal with a missing runtime itself.
std::optional<Response> MeshIdentityServer::IdentityOpening(
    const Request& r, std::string_view ownerPub, std::initializer_list<std::string_view> methods,
    std::optional<std::pair<std::string_view, std::string_view>> unavailable) const {
  if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) return base::http::MethodNotAllowed();
  const auto* caller = base::http::IdentityFromContext(r);
  // A missing caller and a caller with another key get the same answer.
  if (caller == nullptr || caller->pub != ownerPub) return base::http::Unauthorized("owner_pub_mismatch");
  if (!IsCanonicalOwner(ownerPub)) {
    return base::http::ProblemReply(400, "invalid_owner_pub", "ownerPub must be one canonical P-256 identity.");
  }
  if (unavailable && !runtime) return base::http::ProblemReply(404, unavailable->first, unavailable->second);
  return std::nullopt;
}

// Runs the admission callback for every kind before the per-owner limits, and the first refusal
// ends it. What earlier steps have already counted is not handed back here.
std::optional<Response> MeshIdentityServer::IdentityBudgets(
    const Request& r, std::string_view ownerPub, std::initializer_list<std::pair<std::string_view, int64_t>> social,
    std::initializer_list<std::string_view> keys, std::string_view refusal) const {
  for (const auto& [kind, bytes] : social) {
    // The callback is optional; without it the per-owner limits below still apply.
    if (admit) {
      if (auto refused = admit(r, kind, bytes, {"owner:" + std::string(ownerPub)})) return refused;
    }
  }
  // Read once, so all the keys are judged at the same moment.
  const auto at = Now();
  for (std::string_view prefix : keys) {
    // The prefix keeps the operations apart, and handlers that pass the same prefix draw on the
    // same allowance for an owner.
    if (!::qel::base::Allow(identityLimit, std::string(prefix) + std::string(ownerPub), at)) return Limited(refusal);
  }
  return std::nullopt;
}

// Stores a profile and the route that names it in one request. Checks run from cheap to costly,
// and nothing is written until the runtime is called.
Response MeshIdentityServer::HandleMeshIdentityPublish(Request& r, std::string_view ownerPub) const {
  // The handler body is a lambda so that its many early returns all pass through the cache header
  // set at the end.
  Response w = [&]() -> Response {
    if (auto refused = IdentityOpening(
            r, ownerPub, {"PUT"},
            std::pair{"mesh_identity_unavailable", "Mesh identity publication is not enabled on this server."})) {
      return std::move(*refused);
    }
    // The whole body is charged to the profile kind and 0 to the route kind, so its bytes are not
    // counted twice. Both limiter prefixes are used, so this route is no way around the limits of
    // the separate profile and route requests.
    if (auto refused = IdentityBudgets(
            r, ownerPub, {{"mesh-profile-put", ClampedLength(r, kIdentityBodyLimit)}, {"mesh-route-put", 0}},
            {"profile-put:", "route-put:"}, "Retry the identity publication later.")) {
      return std::move(*refused);
    }
    meshIdentityPublishRequestV1 req;
    // Comes after the budgets, so a refused request costs no parsing.
    if (auto refused = DecodeMeshIdentityRequest(r, kIdentityBodyLimit, "identity", req)) return std::move(*refused);
    if (req.version != 1)
      return base::http::ProblemReply(400, "invalid_identity_version", "Identity publication version must be 1.");
    // The login proves one owner, so a correctly signed object of someone else is still refused.
    if (req.profile.ownerPub != ownerPub || req.route.ownerPub != ownerPub) {
      return base::http::ProblemReply(401, "owner_identity_mismatch",
                                      "The authenticated user must own both signed objects.");
    }
    // Checked before publishing, so that a mistyped flag does not fail a request whose objects
    // were already stored.
    const std::string createSession = r.QueryValue("createSession");
    if (!createSession.empty() && createSession != "true" && createSession != "false") {
      return base::http::ProblemReply(400, "invalid_create_session", "createSession must be true or false.");
    }
    auto recorder = std::make_shared<TimingRecorder>();
    const Context ctx = WithIdentityTiming(r, recorder);
    auto published = runtime->PublishIdentityLocal(ctx, req.profile, req.route);
    // Adds the recorded stages to the answer. Returns from here on have to go through it, while
    // the earlier refusals have no stages to report.
    auto finish = [&](Response out) {
      recorder->Apply(out);
      return out;
    };
    if (published.err) {
      const Error& err = *published.err;
      if (err.Is(errInvalidResolvedIdentity)) {
        return finish(base::http::ProblemReply(422, "invalid_identity_publication",
                                               "The profile, route, or their owner/CID binding is invalid."));
      }
      if (err.Is(ErrProfileCIDBound)) {
        return finish(base::http::ProblemReply(409, "profile_cid_conflict",
                                               "The profileCid is already bound to different durable content."));
      }
      // Not necessarily a failure: a missed quorum becomes a 202 here.
      return finish(WriteMeshRoutePublicationError(ownerPub, err, req.route, published.route));
    }
    meshIdentityPublishResponseV1 body;
    // Safe to dereference, as the error case has returned above.
    const bool profileSame = published.profile->write.disposition == MeshProfileWriteDisposition::kDuplicate;
    const bool routeSame =
        published.route.write && published.route.write->disposition == dht::DHTRecordWriteDisposition::kDuplicate;
    body.profile = {1, std::string(ownerPub), published.profile->write.profileCID, ResultWord(profileSame),
                    published.profile->durableAt};
    body.route.ownerPub = std::string(ownerPub);
    body.route.routeKey = published.route.routeKey;
    body.route.recordHash = published.route.recordHash;
    body.route.routeEpoch = req.route.routeEpoch;
    body.route.result = ResultWord(routeSame);
    body.route.durableReplicas = published.route.replication.acknowledged;
    body.route.requiredReplicas = published.route.replication.writeQuorum;
    // This path publishes locally without waiting for other relays, so it makes no claim about
    // reachability from elsewhere.
    body.route.globallyRoutable = false;
    body.route.durableAt = published.route.durableAt;
    const auto* caller = base::http::IdentityFromContext(r);
    // A header that holds nothing but blanks counts as absent.
    const bool deviceHeaders = !Trimmed(r.headers.Get("X-Qel-Device-Id")).empty() ||
                               !Trimmed(r.headers.Get("X-Qel-Device-Credential-Hash")).empty() ||
                               !Trimmed(r.headers.Get("X-Qel-Device-Proof")).empty();
    // A session is made for a caller that asked for one, is not already bound to a session and
    // sent none of the device headers. The member needs this-> because the local query value has
    // the same name.
    if (createSession == "true" && caller != nullptr && !caller->sessionBound && !deviceHeaders &&
        this->createSession) {
      const auto start = Steady::now();
      auto made = this->createSession(r.ctx, ownerPub);
      recorder->Add("session_store", Steady::now() - start);
      // A session that could not be made is left out of the answer; the publication has succeeded
      // by now and is not turned into an error.
      if (made) body.session = sessionResponse{"ok", made->first, made->second};
    }
    // 200 requires both objects to be unchanged. A known profile with a new route gives 201.
    return finish(WriteBoundedMeshIdentityJSON(profileSame && routeSame ? 200 : 201, body, kIdentityAnswerLimit));
  }();
  // Set on refusals too, so that no answer for an owner ends up in a shared cache.
  PrepareMeshIdentityClientResponse(w);
  return w;
}

// Stores a profile without a route. It shares the profile-put allowance with the combined
// publication.
Response MeshIdentityServer::HandleMeshProfilePublish(Request& r, std::string_view ownerPub) const {
  Response w = [&]() -> Response {
    if (auto refused = IdentityOpening(
            r, ownerPub, {"PUT"},
            std::pair{"mesh_profile_unavailable", "Mesh profile-provider capability is not enabled on this server."})) {
      return std::move(*refused);
    }
    if (auto refused = IdentityBudgets(r, ownerPub, {{"mesh-profile-put", ClampedLength(r, kProfileBodyLimit)}},
                                       {"profile-put:"}, "Retry the profile publication later.")) {
      return std::move(*refused);
    }
    ProfileDocument doc;
    if (auto refused = DecodeMeshIdentityRequest(r, kProfileBodyLimit, "profile", doc)) return std::move(*refused);
    if (doc.ownerPub != ownerPub) {
      return base::http::ProblemReply(401, "owner_identity_mismatch",
                                      "The authenticated user does not own this profile document.");
    }
    // Validated here so that a bad document gets a 422; past this point an error other than a
    // bound cid is reported as a temporary 503.
    if (!ValidateProfileDocument(doc)) {
      return base::http::ProblemReply(422, "invalid_profile_document",
                                      "The profile signature or semantic fields are invalid.");
    }
    auto published = runtime->PublishProfile(r.ctx, doc);
    if (!published) {
      if (published.error().Is(ErrProfileCIDBound)) {
        return base::http::ProblemReply(409, "profile_cid_conflict",
                                        "The profileCid is already bound to different durable content.");
      }
      return base::http::ProblemReply(503, "mesh_profile_unavailable", "The signed profile could not be made durable.",
                                      1000);
    }
    const bool same = published->write.disposition == MeshProfileWriteDisposition::kDuplicate;
    meshProfilePublishResponseV1 body{1, std::string(ownerPub), published->write.profileCID, ResultWord(same),
                                      published->durableAt};
    return WriteBoundedMeshIdentityJSON(same ? 200 : 201, body, kProfileAnswerLimit);
  }();
  PrepareMeshIdentityClientResponse(w);
  return w;
}

// Serves both the owner's read of the current route and its publication.
Response MeshIdentityServer::HandleMeshRoutePublish(Request& r, std::string_view ownerPub) const {
  Response w = [&]() -> Response {
    if (auto refused =
            IdentityOpening(r, ownerPub, {"GET", "PUT"},
                            std::pair{"mesh_route_unavailable", "Mesh DHT routing is not enabled on this server."})) {
      return std::move(*refused);
    }
    // Reading has its own kind and limiter key, so a client that polls its route does not use up
    // its allowance for publishing.
    if (r.method == "GET") {
      if (auto refused = IdentityBudgets(r, ownerPub, {{"mesh-route-get", 0}}, {"route-get:"},
                                         "Retry the route reconciliation later.")) {
        return std::move(*refused);
      }
      auto read = runtime->ReadUserRoute(r.ctx, ownerPub);
      if (!read) {
        // A conflict, a missing route and an invalid one are answers about the stored state and
        // get 4xx codes; other errors are taken as temporary and get a 503.
        const Error& err = read.error();
        if (err.Is(errNoCurrentUserRoute)) {
          return base::http::ProblemReply(404, "user_route_not_found", "No current user route is available.");
        }
        if (err.Is(errUserRouteEpochConflict)) {
          return base::http::ProblemReply(409, "user_route_conflict",
                                          "The highest routeEpoch has conflicting immutable records.");
        }
        if (err.Is(errInvalidResolvedIdentity))
          return base::http::ProblemReply(422, "invalid_user_route", "The stored route is invalid.");
        return base::http::ProblemReply(503, "mesh_route_unavailable", "The current user route could not be read.",
                                        1000);
      }
      meshRouteReadResponseV1 body{1, read->ownerPub, read->routeKey, read->recordHash, read->route, read->resolvedAt};
      return WriteBoundedMeshIdentityJSON(200, body, kRouteReadAnswerLimit);
    }
    if (auto refused = IdentityBudgets(r, ownerPub, {{"mesh-route-put", ClampedLength(r, kRouteBodyLimit)}},
                                       {"route-put:"}, "Retry the route publication later.")) {
      return std::move(*refused);
    }
    const std::string localOnlyText = Trimmed(r.QueryValue("localOnly"));
    if (!localOnlyText.empty() && localOnlyText != "true" && localOnlyText != "false") {
      return base::http::ProblemReply(400, "invalid_local_only", "localOnly must be true or false.");
    }
    // An absent or blank value means false, so full replication is the default.
    const bool localOnly = localOnlyText == "true";
    dht::UserRelayRouteRecord route;
    if (auto refused = DecodeMeshIdentityRequest(r, kRouteBodyLimit, "route", route)) return std::move(*refused);
    if (route.ownerPub != ownerPub) {
      return base::http::ProblemReply(401, "owner_identity_mismatch",
                                      "The authenticated user does not own this route record.");
    }
    // Uses the runtime's clock and endpoint policy, not this server's Now(), so this check and the
    // publication below judge expiry and endpoints by the same source.
    dht::RouteValidationOptions options;
    options.now = runtime->Now();
    options.endpointPolicy = runtime->endpointPolicy();
    if (!dht::ValidateUserRelayRoute(r.ctx, route, options)) {
      return base::http::ProblemReply(422, "invalid_user_route",
                                      "The route signature, authority, endpoint, or semantic fields are invalid.");
    }
    // The flag is inverted: the runtime takes whether to replicate at once, the client says
    // whether to stay local.
    auto published = runtime->PublishRouteWithReplication(r.ctx, !localOnly, route);
    if (published.err) return WriteMeshRoutePublicationError(ownerPub, *published.err, route, published.publication);
    const auto& pub = published.publication;
    const bool same = pub.write && pub.write->disposition == dht::DHTRecordWriteDisposition::kDuplicate;
    meshRoutePublishResponseV1 body;
    body.ownerPub = std::string(ownerPub);
    body.routeKey = pub.routeKey;
    body.recordHash = pub.recordHash;
    body.routeEpoch = route.routeEpoch;
    body.result = ResultWord(same);
    body.durableReplicas = pub.replication.acknowledged;
    body.requiredReplicas = pub.replication.writeQuorum;
    // A local write is reported as not globally routable whatever quorumMet says, since a quorum
    // of none tells nothing about other relays.
    body.globallyRoutable = localOnly ? false : pub.replication.quorumMet;
    body.durableAt = pub.durableAt;
    return WriteBoundedMeshIdentityJSON(same ? 200 : 201, body, kRouteAnswerLimit);
  }();
  PrepareMeshIdentityClientResponse(w);
  return w;
}

// Tells an owner what this relay holds of its profile, route and mailbox entry, without writing
// anything. Once the parameters are valid, trouble in a store shows up as a state in a 200 answer,
// so one part that cannot be read does not hide the other two.
Response MeshIdentityServer::HandleMeshIdentityMaterialization(Request& r, std::string_view ownerPub) const {
  Response w = [&]() -> Response {
    // Passes no unavailable message, because a missing runtime is reported below as a state and
    // not as a 404.
    if (auto refused = IdentityOpening(r, ownerPub, {"GET"}, std::nullopt)) return std::move(*refused);
    if (admit) {
      if (auto refused = admit(r, "mesh-materialization-get", 0, {"owner:" + std::string(ownerPub)})) {
        return std::move(*refused);
      }
    }
    if (!::qel::base::Allow(identityLimit, "materialization-get:" + std::string(ownerPub), Now())) {
      return Limited("Retry the materialization check later.");
    }
    // Taken once, so the route and the profile are looked up for the same moment that checkedAt
    // reports.
    const MeshTime at = Now();
    const std::string profileCid = Trimmed(r.QueryValue("profileCid"));
    const std::string recordHash = Trimmed(r.QueryValue("routeRecordHash"));
    const std::string epochText = Trimmed(r.QueryValue("routeEpoch"));
    if (!profileCid.empty() && !IsLowerHexHash(profileCid)) {
      return base::http::ProblemReply(400, "invalid_profile_cid", "profileCid must be one lowercase SHA-256 value.");
    }
    if (!recordHash.empty() && !IsLowerHexHash(recordHash)) {
      return base::http::ProblemReply(400, "invalid_route_record_hash",
                                      "routeRecordHash must be one lowercase record hash.");
    }
    // Zero means that no expectation was sent. ParseEpoch refuses a sent 0, so the two cannot be
    // confused.
    uint64_t expectedEpoch = 0;
    if (!epochText.empty() && !ParseEpoch(epochText, expectedEpoch)) {
      return base::http::ProblemReply(400, "invalid_route_epoch", "routeEpoch must be a positive JSON-safe integer.");
    }
    // Both or neither: an epoch without a hash could not tell the expected route from different
    // content at the same epoch.
    if (epochText.empty() != recordHash.empty()) {
      return base::http::ProblemReply(400, "incomplete_route_expectation",
                                      "routeEpoch and routeRecordHash must be supplied together.");
    }
    // Taken once, so the identity in the answer and the capabilities tested below come from the
    // same advertisement.
    const RelayAdvertisement ad = mesh ? mesh.Advertisement() : RelayAdvertisement{};
    meshIdentityMaterializationResponseV1 out;
    out.ownerPub = std::string(ownerPub);
    out.serverPub = ad.serverPub;
    out.nodeId = ad.nodeId;
    out.profile = {"not_requested", profileCid, ""};
    out.route.state = "not_requested";
    out.route.expectedEpoch = expectedEpoch;
    out.route.expectedRecordHash = recordHash;
    out.mailbox = {"unsupported", false, ad.nodeId, ad.serverPub};
    out.checkedAt = UnixMilli(at);
    // Without the mesh nothing can be looked up. The mailbox state already says unsupported from
    // its default.
    if (!mesh) {
      out.profile.state = "unsupported";
      out.route.state = "unsupported";
      return WriteBoundedMeshIdentityJSON(200, out, kMaterializationAnswerLimit);
    }
    const bool mailboxRelay = ad.capabilities.clientMailbox && ad.capabilities.meshRouting;
    // Starts as missing and changes only if an entry in the stored route names this relay.
    if (mailboxRelay) out.mailbox.state = "missing";

    // Filled once a record has decoded and belongs to this owner, so the mailbox check below never
    // reads another owner's route.
    std::optional<dht::UserRelayRouteRecord> current;
    // The chain goes from "cannot know" to "nothing there": a store that is absent or fails must
    // not be reported as a missing route.
    if (!runtime || !runtime->routes()) {
      out.route.state = "temporarily_unavailable";
    } else if (auto key = dht::UserRelayRouteKey(ownerPub); !key) {
      out.route.state = "conflict";
    } else if (auto read = runtime->routes()->Get(r.ctx, dht::kUserRelayRouteRecordType, *key, at); !read) {
      out.route.state = "temporarily_unavailable";
    } else if (!read->set.conflicts.empty()) {
      // Tested before presence, so competing records are not hidden by one of them being current.
      out.route.state = "conflict";
    } else if (!read->found || !read->set.current) {
      out.route.state = "missing";
    } else {
      const dht::DHTRecord& record = *read->set.current;
      // Filled in before the payload is decoded, so the client sees which record is held even if
      // that record turns out unusable.
      out.route.actualEpoch = record.version;
      out.route.actualRecordHash = record.valueHash;
      dht::UserRelayRouteRecord route;
      if (!unsea::DecodeStrictJSON(record.payload.text, route) || route.ownerPub != ownerPub) {
        out.route.state = "conflict";
      } else {
        current = route;
        bool ok = true;
        // The record hash is recomputed when the route names a profile, so that the payload naming
        // the cid is shown to match the hash the record is stored under.
        if (!route.profileCid.empty()) {
          out.route.profileCid = route.profileCid;
          auto hash = unsea::DomainHashHex(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(route));
          ok = hash && *hash == record.valueHash;
        }
        if (!ok) {
          out.route.state = "conflict";
        } else if (expectedEpoch != 0) {
          // With epoch 5 expected, a stored 5 with the same hash is exact, a stored 7 is
          // higher_remote, a stored 5 with another hash is a conflict, and a stored 3 is stale
          // because the expected route has not arrived here.
          if (expectedEpoch == record.version && recordHash == record.valueHash) {
            out.route.state = "exact";
          } else if (expectedEpoch < record.version) {
            out.route.state = "higher_remote";
          } else if (expectedEpoch == record.version) {
            out.route.state = "conflict";
          } else {
            out.route.state = "stale";
          }
        } else {
          // No expectation was sent, so the answer can say that a route exists but not that it is
          // the right one.
          out.route.state = "present";
        }
      }
    }

    // A cid from the client wins over the one the route names. With neither, the profile state
    // stays not_requested.
    const std::string lookedAt = !profileCid.empty() ? profileCid : out.route.profileCid;
    if (runtime && runtime->profiles()) {
      out.profile.expected = lookedAt;
      if (!lookedAt.empty()) {
        // The result has two layers: the outer one fails when the store could not be read, the
        // inner one is empty when the profile is not held.
        auto doc = runtime->profiles()->Get(r.ctx, lookedAt, at);
        if (!doc) {
          out.profile.state = "temporarily_unavailable";
        } else if (!*doc) {
          out.profile.state = "missing";
        } else if ((*doc)->ownerPub == ownerPub) {
          out.profile.state = "exact";
          out.profile.actual = lookedAt;
        } else {
          // A document sits under this cid but names another owner.
          out.profile.state = "conflict";
        }
      }
    } else if (!lookedAt.empty()) {
      // There is no profile store, which matters to the client only if there was a cid to check.
      out.profile.state = "unsupported";
    }

    // Whether the route names this relay at all; unlike route authority,
    // an entry's validUntil and baseUrl are not looked at, so a client sees
    // that its route reached this relay even after the entry lapsed.
    if (current && out.route.state != "conflict" && mailboxRelay && current->mailboxes) {
      for (const auto& m : *current->mailboxes) {
        // Node ID and server key must both match, as either one alone does not identify this
        // relay.
        if (m.nodeId == ad.nodeId && m.serverPub == ad.serverPub) {
          out.mailbox.authorized = true;
          out.mailbox.state = "exact";
          break;
        }
      }
    }
    return WriteBoundedMeshIdentityJSON(200, out, kMaterializationAnswerLimit);
  }();
  PrepareMeshIdentityClientResponse(w);
  return w;
}

}  // namespace qel::mesh::identity
