// DirectClient authenticated JSON calls and the alternate path of Group V2
// calls.

#include <algorithm>
#include <array>
#include <map>

#include "qel/base/json/json.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::transport {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr ForwardClassification kRetryable = ForwardClassification::kRetryable;
constexpr ForwardClassification kPermanent = ForwardClassification::kPermanent;
constexpr std::string_view kGroupPathPrefix = "/api/mesh/v1/groups/";
constexpr std::string_view kGroupTransitPath = "/api/mesh/v1/groups/transit";
// Group calls get the shorter of this and directAttemptTimeout_, which leads to the alternate path
// sooner when the target does not answer.
constexpr std::chrono::milliseconds kGroupDirectAttemptTimeout = 3s;
// Counted from the moment the preference is recorded. Later successes over the preferred path do
// not extend it, so the direct path is tried again after this time.
constexpr std::chrono::milliseconds kGroupFallbackPreference = 30s;
constexpr size_t kMaxGroupFallbackPreferences = 256;
constexpr int64_t kMaxAuthenticatedGetAnswerBytes = 1048576;

// The failures in which the target could not be reached, or its identity,
// endpoint, advertisement or peer session could not be established.
constexpr std::array<std::string_view, 14> kFallbackCodes = {"target_unresolved",
                                                             "target_unreachable",
                                                             "target_resolution_failed",
                                                             "target_endpoint_changed",
                                                             "target_endpoint_invalid",
                                                             "target_advertisement_stale",
                                                             "target_advertisement_invalid",
                                                             "target_advertisement_conflict",
                                                             "target_identity_unavailable",
                                                             "peer_session_invalid",
                                                             "peer_session_response_invalid",
                                                             "peer_challenge_expired",
                                                             "peer_challenge_response_invalid",
                                                             "peer_handshake_response_invalid"};

// Without a "?" the search gives npos and substr keeps the whole text; `/a?x=1` becomes `/a`.
std::string_view PathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

// Bounds the POST body and is also the ceiling for its answer. The comparison is exact, which
// works because PostAuthenticatedJSONDirect has already refused paths containing "?".
size_t PostRequestLimit(std::string_view path) {
  if (path == "/api/mesh/v1/groups/operations" || path == kGroupTransitPath) return kMaxLargeGroupRequestBytes;
  return kMaxAuthenticatedRequestBytes;
}

ForwardError WithStatus(ForwardError fe, int status) {
  fe.httpStatus = status;
  return fe;
}

// A member that is a JSON string matching the problem code pattern.
std::string CodeMember(const std::map<std::string, base::RawJSON>& members, const std::string& name) {
  // A missing member, a value that is not a string and text that fails IsProblemCode all give an
  // empty string. The result goes into diagnostics, so free text from the target is kept out of
  // them.
  auto it = members.find(name);
  if (it == members.end()) return "";
  std::string value;
  if (!base::DecodeJSONStrict(it->second.text, value) || !IsProblemCode(value)) return "";
  return value;
}

}  // namespace

bool IsGroupFallbackPath(std::string_view path) {
  // The query is cut off first, so `/api/mesh/v1/groups/transit?x=1` is excluded just like the
  // bare transit path, while `/api/mesh/v1/groups/operations` qualifies. The answer governs the
  // shorter timeout and the stored preference; other paths can still use the fallback after a
  // direct failure.
  std::string_view p = PathOnly(path);
  return p.starts_with(kGroupPathPrefix) && p != kGroupTransitPath;
}

AuthenticatedJSONOutcome DirectClient::PostAuthenticatedJSON(const Context& ctx, const ForwardTarget& target,
                                                             std::string_view path, std::string_view body,
                                                             int64_t answerLimit) {
  return AuthenticatedJSON(ctx, "POST", path, answerLimit, target, body);
}

AuthenticatedJSONOutcome DirectClient::GetAuthenticatedJSON(const Context& ctx, const ForwardTarget& target,
                                                            std::string_view pathWithQuery, int64_t answerLimit) {
  return AuthenticatedJSON(ctx, "GET", pathWithQuery, answerLimit, target, {});
}

void DirectClient::SetAuthenticatedJSONFallback(std::shared_ptr<AuthenticatedJSONFallback> fallback) {
  // A call already using the former fallback holds its own shared_ptr, so replacing it here does
  // not end that object under the call. Stored preferences are kept, but AuthenticatedJSON ignores
  // them while the pointer is null.
  std::unique_lock lk(fallbackMu_);
  authenticatedJSONFallback_ = std::move(fallback);
}

void DirectClient::ClearGroupFallbackPreference(const GroupFallbackKey& key) {
  // Takes the exclusive lock itself, so it must not be called with fallbackMu_ held. Erasing a key
  // that is absent does nothing, which lets callers clear without looking first.
  std::unique_lock lk(fallbackMu_);
  if (groupFallbackUntil_) groupFallbackUntil_->erase(key);
}

std::optional<MeshTime> DirectClient::GroupFallbackPreference(const GroupFallbackKey& key) const {
  std::shared_lock lk(fallbackMu_);
  if (!groupFallbackUntil_) return std::nullopt;
  auto it = groupFallbackUntil_->find(key);
  if (it == groupFallbackUntil_->end()) return std::nullopt;
  // The stored time is returned even when it has passed; the caller has to compare it with Now().
  return it->second;
}

size_t DirectClient::GroupFallbackPreferenceCount() const {
  std::shared_lock lk(fallbackMu_);
  // Expired entries count too, because expiry alone removes nothing: an entry stays until it is
  // cleared or evicted.
  return groupFallbackUntil_ ? groupFallbackUntil_->size() : 0;
}

AuthenticatedJSONOutcome DirectClient::AuthenticatedJSON(const Context& parent, std::string_view method,
                                                         std::string_view path, int64_t answerLimit,
                                                         const ForwardTarget& target, std::string_view body) {
  const Context ctx = TransportDiagnosticContext(parent);
  // The preference is bound to the node, its server key, the endpoint, the method and the path
  // without its query. Two GETs that differ only in their query therefore share one entry, while a
  // changed key or endpoint starts without a preference.
  const GroupFallbackKey key{target.advertisement.nodeId, target.advertisement.serverPub, target.endpoint,
                             std::string(method), std::string(PathOnly(path))};
  const bool group = IsGroupFallbackPath(path);

  bool preferFallback = false;
  if (group) {
    // The shared lock covers just this lookup and ends with the block. Holding it longer would
    // deadlock, because ClearGroupFallbackPreference takes the same mutex exclusively. An entry
    // whose time equals Now() already counts as expired.
    std::shared_lock lk(fallbackMu_);
    if (authenticatedJSONFallback_ && groupFallbackUntil_) {
      auto it = groupFallbackUntil_->find(key);
      preferFallback = it != groupFallbackUntil_->end() && Now() < it->second;
    }
  }

  bool fallbackTried = false;
  if (preferFallback) {
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["method"] = method;
      f["path"] = DiagnosticMeshPath(path);
      TransportDiagnostic(ctx, "transport_recent_fallback_preferred", target.advertisement.nodeId, std::nullopt,
                          std::move(f));
    }
    // No direct attempt has been made yet, but TryAuthenticatedJSONFallback wants a failure to
    // judge. This one is retryable and its code is in kFallbackCodes; a permanent one or an
    // unlisted code would be handed straight back.
    Error synthetic = ForwardFailure(kRetryable, "target_unreachable",
                                     "recent direct transport failure; verified alternate path available")
                          .ToError();
    AuthenticatedJSONOutcome viaFallback =
        TryAuthenticatedJSONFallback(ctx, method, path, answerLimit, target, body, synthetic);
    if (!viaFallback.err) return viaFallback;
    // Any error on the preferred path ends the preference, so the next call with this key starts
    // with the direct path.
    ClearGroupFallbackPreference(key);
    const ForwardError* fe = viaFallback.err->As<ForwardError>();
    // A permanent failure or an ended context makes a direct attempt pointless, so the error is
    // returned here. Other errors, including an unhandled call that returns the synthetic failure,
    // go on to the direct path.
    if (ctx.Err() || (fe && fe->classification == kPermanent)) return AuthenticatedJSONOutcome{{}, viaFallback.err};
    fallbackTried = true;
  }

  std::chrono::milliseconds budget = directAttemptTimeout_;
  // With a directAttemptTimeout_ of 10 s a group call gets 3 s; with 2 s it keeps the 2 s.
  if (group) budget = std::min(budget, kGroupDirectAttemptTimeout);
  // The direct attempt alone runs under this deadline. The fallback below is given `ctx`, so a
  // direct attempt that used up its budget does not take the fallback's time with it.
  Context attempt = ctx.WithTimeout(budget);
  AuthenticatedJSONOutcome direct = method == "GET"
                                        ? GetAuthenticatedJSONDirect(attempt, path, answerLimit, target)
                                        : PostAuthenticatedJSONDirect(attempt, path, body, answerLimit, target);
  attempt.Cancel();

  if (!direct.err) {
    // A direct success shows the target is reachable again, so a remaining entry, expired or not,
    // is dropped.
    if (group) ClearGroupFallbackPreference(key);
    return direct;
  }
  // The alternate path has already failed within this call, so the direct failure is final. This
  // keeps the fallback to one use per call.
  if (fallbackTried) return direct;

  AuthenticatedJSONOutcome viaFallback =
      TryAuthenticatedJSONFallback(ctx, method, path, answerLimit, target, body, *direct.err);
  const ForwardError* directFailure = direct.err->As<ForwardError>();
  // The preference is recorded only when the alternate path succeeded right after the direct one
  // was unreachable. Other codes that allow a fallback, such as `peer_challenge_expired`, do not
  // make the following calls skip the direct path.
  if (group && !viaFallback.err && !ctx.Err() && directFailure && directFailure->code == "target_unreachable") {
    RecordGroupFallbackPreference(key);
  }
  return viaFallback;
}

void DirectClient::RecordGroupFallbackPreference(const GroupFallbackKey& key) {
  const MeshTime until = Now() + std::chrono::duration_cast<MeshTime::duration>(kGroupFallbackPreference);
  std::unique_lock lk(fallbackMu_);
  if (!groupFallbackUntil_) groupFallbackUntil_.emplace();
  // Making room before the insert keeps the map at 256 entries at most. The entry with the
  // earliest end goes first, which also removes expired entries ahead of live ones.
  if (groupFallbackUntil_->size() >= kMaxGroupFallbackPreferences) {
    auto earliest = std::min_element(groupFallbackUntil_->begin(), groupFallbackUntil_->end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    groupFallbackUntil_->erase(earliest);
  }
  (*groupFallbackUntil_)[key] = until;
}

AuthenticatedJSONOutcome DirectClient::TryAuthenticatedJSONFallback(const Context& ctx, std::string_view method,
                                                                    std::string_view path, int64_t answerLimit,
                                                                    const ForwardTarget& target, std::string_view body,
                                                                    const Error& directFailure) {
  // Returned whenever the alternate path is not used: the failure does not qualify, no fallback is
  // set, or the fallback declines the call. The caller then sees the direct failure as it was.
  AuthenticatedJSONOutcome unchanged{{}, directFailure};
  const ForwardError* fe = directFailure.As<ForwardError>();
  // Only failures this relay observed itself qualify: a code the target
  // wrote into its problem answer must not steer traffic onto another path.
  if (fe == nullptr || fe->classification == kPermanent || fe->remoteCode ||
      std::find(kFallbackCodes.begin(), kFallbackCodes.end(), fe->code) == kFallbackCodes.end()) {
    return unchanged;
  }
  // The pointer is copied under the lock and used after its release. The fallback may take long,
  // and holding the lock meanwhile would block SetAuthenticatedJSONFallback and the updates of the
  // preferences; the copy keeps the object alive.
  std::shared_ptr<AuthenticatedJSONFallback> fallback;
  {
    std::shared_lock lk(fallbackMu_);
    fallback = authenticatedJSONFallback_;
  }
  if (!fallback) return unchanged;

  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  if (diag) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = identity_.NodeID();
    f["method"] = method;
    f["path"] = DiagnosticMeshPath(path);
    TransportDiagnosticError(f, directFailure);
    TransportDiagnostic(ctx, "transport_control_fallback_start", target.advertisement.nodeId, std::nullopt,
                        std::move(f));
  }
  AuthenticatedJSONFallback::Answer answer =
      fallback->FallbackAuthenticatedJSON(ctx, method, target, path, std::string(body), answerLimit, directFailure);
  if (diag) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = identity_.NodeID();
    f["method"] = method;
    f["path"] = DiagnosticMeshPath(path);
    f["handled"] = answer.handled;
    f["httpStatus"] = answer.result.httpStatus;
    TransportDiagnosticError(f, answer.err);
    TransportDiagnostic(ctx, "transport_control_fallback_complete", target.advertisement.nodeId, started, std::move(f));
  }
  // An unhandled answer leaves the direct failure standing. A handled one replaces it completely,
  // even when it carries an error of its own.
  if (!answer.handled) return unchanged;
  return AuthenticatedJSONOutcome{std::move(answer.result), std::move(answer.err)};
}

AuthenticatedJSONOutcome DirectClient::PostAuthenticatedJSONDirect(const Context& ctx, std::string_view path,
                                                                   std::string_view body, int64_t answerLimit,
                                                                   const ForwardTarget& target) {
  auto failed = [](const ForwardError& fe) { return AuthenticatedJSONOutcome{{}, fe.ToError()}; };
  // This check precedes `finish`, so it leaves no completion diagnostic, unlike the refusals
  // below.
  if (!httpClient_ || !identityVerifier_) {
    return failed(ForwardFailure(kPermanent, "direct_client_unavailable", "mesh direct client is not initialized"));
  }
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](AuthenticatedJSONOutcome out) {
    if (diag) DirectCompleteDiagnostic(ctx, path, "POST", out.result.httpStatus, out.err, target, started);
    return out;
  };

  if (auto err = ctx.Err()) return finish(failed(ForwardFailure(kRetryable, "request_canceled", *err)));
  // Path, emptiness and size are checked before VerifyTarget, so a request that breaks them causes
  // no network traffic. The path check also has to precede PostRequestLimit, which compares whole
  // paths.
  if (!ValidAuthenticatedMeshPath(path)) {
    return finish(
        failed(ForwardFailure(kPermanent, "mesh_request_path_invalid", "authenticated mesh request path is invalid")));
  }
  if (body.empty()) {
    return finish(failed(ForwardFailure(kPermanent, "empty_payload", "authenticated mesh request payload is empty")));
  }
  const size_t requestLimit = PostRequestLimit(path);
  if (body.size() > requestLimit) {
    return finish(failed(
        ForwardFailure(kPermanent, "payload_too_large", "authenticated mesh request exceeds the protocol body limit")));
  }
  // An answer limit of zero, below zero or above the request limit falls back to the request
  // limit. The test for a positive value comes first because a negative one would turn into a huge
  // number in the unsigned cast.
  const size_t limit = answerLimit > 0 && static_cast<uint64_t>(answerLimit) <= requestLimit
                           ? static_cast<size_t>(answerLimit)
                           : requestLimit;
  // The copy gives both attempts the same bytes to sign and send.
  const std::string payload(body);

  VerifiedTarget verified = VerifyTarget(ctx, target);
  if (verified.err) return finish(failed(*verified.err));
  AuthenticatedJSONResult result;
  auto failure = WithSessionRetry(ctx, verified, target,
                                  [&](const std::string& endpoint, const RelayAdvertisement& ad,
                                      const PeerSessionResponse& session) -> std::optional<ForwardError> {
                                    auto r = AuthenticatedJSONWithSession(ctx, endpoint, "POST", path, ad, session,
                                                                          payload, limit);
                                    if (!r) return std::move(r.error());
                                    result = std::move(*r);
                                    return std::nullopt;
                                  });
  // A failed renewal of the verification arrives here as `failure` too, so `verified.err` needs no
  // second look.
  if (failure) return finish(failed(*failure));
  return finish(AuthenticatedJSONOutcome{std::move(result), std::nullopt});
}

AuthenticatedJSONOutcome DirectClient::GetAuthenticatedJSONDirect(const Context& ctx, std::string_view pathWithQuery,
                                                                  int64_t answerLimit, const ForwardTarget& target) {
  auto failed = [](const ForwardError& fe) { return AuthenticatedJSONOutcome{{}, fe.ToError()}; };
  if (!httpClient_ || !identityVerifier_) {
    return failed(ForwardFailure(kPermanent, "direct_client_unavailable", "mesh direct client is not initialized"));
  }
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](AuthenticatedJSONOutcome out) {
    if (diag) DirectCompleteDiagnostic(ctx, pathWithQuery, "GET", out.result.httpStatus, out.err, target, started);
    return out;
  };

  if (auto err = ctx.Err()) return finish(failed(ForwardFailure(kRetryable, "request_canceled", *err)));
  // The query is part of what is checked here, while the POST variant refuses a query altogether.
  if (!ValidAuthenticatedMeshTarget(pathWithQuery)) {
    return finish(failed(
        ForwardFailure(kPermanent, "mesh_request_path_invalid", "authenticated mesh request target is invalid")));
  }
  // Limits from 1 to 1048576 are taken as given; 0, -5 or 2000000 all become 1048576.
  const size_t limit = answerLimit >= 1 && answerLimit <= kMaxAuthenticatedGetAnswerBytes
                           ? static_cast<size_t>(answerLimit)
                           : static_cast<size_t>(kMaxAuthenticatedGetAnswerBytes);

  VerifiedTarget verified = VerifyTarget(ctx, target);
  if (verified.err) return finish(failed(*verified.err));
  AuthenticatedJSONResult result;
  auto failure = WithSessionRetry(ctx, verified, target,
                                  [&](const std::string& endpoint, const RelayAdvertisement& ad,
                                      const PeerSessionResponse& session) -> std::optional<ForwardError> {
                                    // A GET has no payload, so the credentials are made over an
                                    // empty body, the same one that RequestJSON sends.
                                    auto r = AuthenticatedJSONWithSession(ctx, endpoint, "GET", pathWithQuery, ad,
                                                                          session, std::string(), limit);
                                    if (!r) return std::move(r.error());
                                    result = std::move(*r);
                                    return std::nullopt;
                                  });
  if (failure) return finish(failed(*failure));
  return finish(AuthenticatedJSONOutcome{std::move(result), std::nullopt});
}

std::expected<AuthenticatedJSONResult, ForwardError> DirectClient::AuthenticatedJSONWithSession(
    const Context& ctx, const std::string& endpoint, std::string_view method, std::string_view path,
    const RelayAdvertisement& advertisement, const PeerSessionResponse& session, const std::string& body,
    size_t answerLimit) {
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  // These are declared ahead of `finish`, which captures them by reference. They stay empty in the
  // diagnostic unless the answer passes all checks.
  std::string responseType, responseCode;
  auto finish = [&](std::expected<AuthenticatedJSONResult, ForwardError> r) {
    if (diag) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["path"] = DiagnosticMeshPath(path);
      f["method"] = method;
      f["httpStatus"] = r ? r->httpStatus : 0;
      f["success"] = r.has_value();
      f["responseType"] = responseType;
      f["responseCode"] = responseCode;
      if (!r) TransportDiagnosticError(f, r.error().ToError());
      TransportDiagnostic(ctx, "transport_rpc_complete", advertisement.nodeId, started, std::move(f));
    }
    return r;
  };

  // The credentials take `path` and `body` exactly as RequestJSON gets them below. Changing either
  // one between the two calls would make the credentials describe a different request.
  auto creds = RequestCredentials(method, path, body, session);
  if (!creds) return finish(std::unexpected(std::move(creds.error())));
  auto resp = RequestJSON(ctx, method, endpoint, path, body, MeshRequestHeaders(*creds), answerLimit);
  if (!resp) return finish(std::unexpected(ForwardFailure(kRetryable, "target_unreachable", resp.error())));
  auto read = ReadBoundedBody(&*resp, static_cast<int64_t>(answerLimit));
  // The whole 2xx range passes here, but an answer without a body, such as a 204, is refused
  // below. For other statuses an unreadable body is replaced by empty text, so the failure is
  // still classified by its status.
  if (resp->status < 200 || resp->status > 299) {
    return finish(std::unexpected(ClassifyHTTPFailure(*resp, read ? *read : std::string_view(), Now())));
  }
  // Keeps the HTTP status of the answer and marks the failure retryable. As the status is a 2xx,
  // WithSessionRetry does not take it for a refused session and sends no second request.
  auto invalid = [&](std::optional<Error> cause) {
    return finish(std::unexpected(
        WithStatus(ForwardFailure(kRetryable, "target_response_invalid", std::move(cause)), resp->status)));
  };
  if (!read) return invalid(read.error());
  if (read->empty()) return invalid(Error("authenticated mesh response body is empty"));
  // A missing header is treated as an empty one and refused, so the target has to state no-store
  // itself.
  if (!HasNoStore(resp->headers.Get("Cache-Control").value_or(""))) {
    return invalid(Error("authenticated mesh response must use Cache-Control: no-store"));
  }
  if (auto st = RequireJSONResponse(*resp); !st) return invalid(st.error());
  std::map<std::string, base::RawJSON> members;
  if (auto st = unsea::DecodeStrictJSON(*read, members); !st) return invalid(st.error());
  if (members.empty()) return invalid(Error("authenticated mesh response must be a non-empty JSON object"));
  // The members are looked up for diagnostics only, so this must happen before `finish` runs. The
  // caller gets the body text unchanged.
  if (diag) {
    responseType = CodeMember(members, "type");
    responseCode = CodeMember(members, "code");
  }
  // The body is copied because `read` points into `resp`, which ends with this call.
  return finish(AuthenticatedJSONResult{resp->status, std::string(*read), advertisement});
}

}  // namespace qel::mesh::transport
