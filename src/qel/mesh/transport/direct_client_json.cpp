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
constexpr std::chrono::milliseconds kGroupDirectAttemptTimeout = 3s;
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

std::string_view pathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

size_t postRequestLimit(std::string_view path) {
  if (path == "/api/mesh/v1/groups/operations" || path == kGroupTransitPath) return kMaxLargeGroupRequestBytes;
  return kMaxAuthenticatedRequestBytes;
}

ForwardError withStatus(ForwardError fe, int status) {
  fe.HTTPStatus = status;
  return fe;
}

// A member that is a JSON string matching the problem code pattern.
std::string codeMember(const std::map<std::string, base::RawJSON>& members, const std::string& name) {
  auto it = members.find(name);
  if (it == members.end()) return "";
  std::string value;
  if (!base::DecodeJSONStrict(it->second.text, value) || !isProblemCode(value)) return "";
  return value;
}

}  // namespace

bool isGroupFallbackPath(std::string_view path) {
  std::string_view p = pathOnly(path);
  return p.starts_with(kGroupPathPrefix) && p != kGroupTransitPath;
}

AuthenticatedJSONOutcome DirectClient::PostAuthenticatedJSON(const Context& ctx, const ForwardTarget& target,
                                                             std::string_view path, std::string_view body,
                                                             int64_t answerLimit) {
  return authenticatedJSON(ctx, "POST", path, answerLimit, target, body);
}

AuthenticatedJSONOutcome DirectClient::GetAuthenticatedJSON(const Context& ctx, const ForwardTarget& target,
                                                            std::string_view pathWithQuery, int64_t answerLimit) {
  return authenticatedJSON(ctx, "GET", pathWithQuery, answerLimit, target, {});
}

void DirectClient::SetAuthenticatedJSONFallback(std::shared_ptr<AuthenticatedJSONFallback> fallback) {
  std::unique_lock lk(fallbackMu_);
  authenticatedJSONFallback_ = std::move(fallback);
}

void DirectClient::clearGroupFallbackPreference(const GroupFallbackKey& key) {
  std::unique_lock lk(fallbackMu_);
  if (groupFallbackUntil_) groupFallbackUntil_->erase(key);
}

std::optional<MeshTime> DirectClient::groupFallbackPreference(const GroupFallbackKey& key) const {
  std::shared_lock lk(fallbackMu_);
  if (!groupFallbackUntil_) return std::nullopt;
  auto it = groupFallbackUntil_->find(key);
  if (it == groupFallbackUntil_->end()) return std::nullopt;
  return it->second;
}

size_t DirectClient::groupFallbackPreferenceCount() const {
  std::shared_lock lk(fallbackMu_);
  return groupFallbackUntil_ ? groupFallbackUntil_->size() : 0;
}

AuthenticatedJSONOutcome DirectClient::authenticatedJSON(const Context& parent, std::string_view method,
                                                         std::string_view path, int64_t answerLimit,
                                                         const ForwardTarget& target, std::string_view body) {
  const Context ctx = transportDiagnosticContext(parent);
  const GroupFallbackKey key{target.Advertisement.nodeId, target.Advertisement.serverPub, target.Endpoint,
                             std::string(method), std::string(pathOnly(path))};
  const bool group = isGroupFallbackPath(path);

  bool preferFallback = false;
  if (group) {
    std::shared_lock lk(fallbackMu_);
    if (authenticatedJSONFallback_ && groupFallbackUntil_) {
      auto it = groupFallbackUntil_->find(key);
      preferFallback = it != groupFallbackUntil_->end() && now() < it->second;
    }
  }

  bool fallbackTried = false;
  if (preferFallback) {
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["method"] = method;
      f["path"] = diagnosticMeshPath(path);
      transportDiagnostic(ctx, "transport_recent_fallback_preferred", target.Advertisement.nodeId, std::nullopt,
                          std::move(f));
    }
    Error synthetic = forwardFailure(kRetryable, "target_unreachable",
                                     "recent direct transport failure; verified alternate path available")
                          .ToError();
    AuthenticatedJSONOutcome viaFallback =
        tryAuthenticatedJSONFallback(ctx, method, path, answerLimit, target, body, synthetic);
    if (!viaFallback.Err) return viaFallback;
    clearGroupFallbackPreference(key);
    const ForwardError* fe = viaFallback.Err->As<ForwardError>();
    if (ctx.Err() || (fe && fe->Classification == kPermanent)) return AuthenticatedJSONOutcome{{}, viaFallback.Err};
    fallbackTried = true;
  }

  std::chrono::milliseconds budget = directAttemptTimeout_;
  if (group) budget = std::min(budget, kGroupDirectAttemptTimeout);
  Context attempt = ctx.WithTimeout(budget);
  AuthenticatedJSONOutcome direct = method == "GET"
                                        ? getAuthenticatedJSONDirect(attempt, path, answerLimit, target)
                                        : postAuthenticatedJSONDirect(attempt, path, body, answerLimit, target);
  attempt.Cancel();

  if (!direct.Err) {
    if (group) clearGroupFallbackPreference(key);
    return direct;
  }
  if (fallbackTried) return direct;

  AuthenticatedJSONOutcome viaFallback =
      tryAuthenticatedJSONFallback(ctx, method, path, answerLimit, target, body, *direct.Err);
  const ForwardError* directFailure = direct.Err->As<ForwardError>();
  if (group && !viaFallback.Err && !ctx.Err() && directFailure && directFailure->Code == "target_unreachable") {
    recordGroupFallbackPreference(key);
  }
  return viaFallback;
}

void DirectClient::recordGroupFallbackPreference(const GroupFallbackKey& key) {
  const MeshTime until = now() + std::chrono::duration_cast<MeshTime::duration>(kGroupFallbackPreference);
  std::unique_lock lk(fallbackMu_);
  if (!groupFallbackUntil_) groupFallbackUntil_.emplace();
  if (groupFallbackUntil_->size() >= kMaxGroupFallbackPreferences) {
    auto earliest = std::min_element(groupFallbackUntil_->begin(), groupFallbackUntil_->end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    groupFallbackUntil_->erase(earliest);
  }
  (*groupFallbackUntil_)[key] = until;
}

AuthenticatedJSONOutcome DirectClient::tryAuthenticatedJSONFallback(const Context& ctx, std::string_view method,
                                                                    std::string_view path, int64_t answerLimit,
                                                                    const ForwardTarget& target, std::string_view body,
                                                                    const Error& directFailure) {
  AuthenticatedJSONOutcome unchanged{{}, directFailure};
  const ForwardError* fe = directFailure.As<ForwardError>();
  // Only failures this relay observed itself qualify: a code the target
  // wrote into its problem answer must not steer traffic onto another path.
  if (fe == nullptr || fe->Classification == kPermanent || fe->RemoteCode ||
      std::find(kFallbackCodes.begin(), kFallbackCodes.end(), fe->Code) == kFallbackCodes.end()) {
    return unchanged;
  }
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
    f["path"] = diagnosticMeshPath(path);
    transportDiagnosticError(f, directFailure);
    transportDiagnostic(ctx, "transport_control_fallback_start", target.Advertisement.nodeId, std::nullopt,
                        std::move(f));
  }
  AuthenticatedJSONFallback::Answer answer =
      fallback->FallbackAuthenticatedJSON(ctx, method, target, path, std::string(body), answerLimit, directFailure);
  if (diag) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = identity_.NodeID();
    f["method"] = method;
    f["path"] = diagnosticMeshPath(path);
    f["handled"] = answer.Handled;
    f["httpStatus"] = answer.Result.HTTPStatus;
    transportDiagnosticError(f, answer.Err);
    transportDiagnostic(ctx, "transport_control_fallback_complete", target.Advertisement.nodeId, started, std::move(f));
  }
  if (!answer.Handled) return unchanged;
  return AuthenticatedJSONOutcome{std::move(answer.Result), std::move(answer.Err)};
}

AuthenticatedJSONOutcome DirectClient::postAuthenticatedJSONDirect(const Context& ctx, std::string_view path,
                                                                   std::string_view body, int64_t answerLimit,
                                                                   const ForwardTarget& target) {
  auto failed = [](const ForwardError& fe) { return AuthenticatedJSONOutcome{{}, fe.ToError()}; };
  if (!httpClient_ || !identityVerifier_) {
    return failed(forwardFailure(kPermanent, "direct_client_unavailable", "mesh direct client is not initialized"));
  }
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](AuthenticatedJSONOutcome out) {
    if (diag) directCompleteDiagnostic(ctx, path, "POST", out.Result.HTTPStatus, out.Err, target, started);
    return out;
  };

  if (auto err = ctx.Err()) return finish(failed(forwardFailure(kRetryable, "request_canceled", *err)));
  if (!validAuthenticatedMeshPath(path)) {
    return finish(
        failed(forwardFailure(kPermanent, "mesh_request_path_invalid", "authenticated mesh request path is invalid")));
  }
  if (body.empty()) {
    return finish(failed(forwardFailure(kPermanent, "empty_payload", "authenticated mesh request payload is empty")));
  }
  const size_t requestLimit = postRequestLimit(path);
  if (body.size() > requestLimit) {
    return finish(failed(
        forwardFailure(kPermanent, "payload_too_large", "authenticated mesh request exceeds the protocol body limit")));
  }
  const size_t limit = answerLimit > 0 && static_cast<uint64_t>(answerLimit) <= requestLimit
                           ? static_cast<size_t>(answerLimit)
                           : requestLimit;
  const std::string payload(body);

  VerifiedTarget verified = verifyTarget(ctx, target);
  if (verified.err) return finish(failed(*verified.err));
  AuthenticatedJSONResult result;
  auto failure = withSessionRetry(ctx, verified, target,
                                  [&](const std::string& endpoint, const RelayAdvertisement& ad,
                                      const PeerSessionResponse& session) -> std::optional<ForwardError> {
                                    auto r = authenticatedJSONWithSession(ctx, endpoint, "POST", path, ad, session,
                                                                          payload, limit);
                                    if (!r) return std::move(r.error());
                                    result = std::move(*r);
                                    return std::nullopt;
                                  });
  if (failure) return finish(failed(*failure));
  return finish(AuthenticatedJSONOutcome{std::move(result), std::nullopt});
}

AuthenticatedJSONOutcome DirectClient::getAuthenticatedJSONDirect(const Context& ctx, std::string_view pathWithQuery,
                                                                  int64_t answerLimit, const ForwardTarget& target) {
  auto failed = [](const ForwardError& fe) { return AuthenticatedJSONOutcome{{}, fe.ToError()}; };
  if (!httpClient_ || !identityVerifier_) {
    return failed(forwardFailure(kPermanent, "direct_client_unavailable", "mesh direct client is not initialized"));
  }
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](AuthenticatedJSONOutcome out) {
    if (diag) directCompleteDiagnostic(ctx, pathWithQuery, "GET", out.Result.HTTPStatus, out.Err, target, started);
    return out;
  };

  if (auto err = ctx.Err()) return finish(failed(forwardFailure(kRetryable, "request_canceled", *err)));
  if (!validAuthenticatedMeshTarget(pathWithQuery)) {
    return finish(failed(
        forwardFailure(kPermanent, "mesh_request_path_invalid", "authenticated mesh request target is invalid")));
  }
  const size_t limit = answerLimit >= 1 && answerLimit <= kMaxAuthenticatedGetAnswerBytes
                           ? static_cast<size_t>(answerLimit)
                           : static_cast<size_t>(kMaxAuthenticatedGetAnswerBytes);

  VerifiedTarget verified = verifyTarget(ctx, target);
  if (verified.err) return finish(failed(*verified.err));
  AuthenticatedJSONResult result;
  auto failure = withSessionRetry(ctx, verified, target,
                                  [&](const std::string& endpoint, const RelayAdvertisement& ad,
                                      const PeerSessionResponse& session) -> std::optional<ForwardError> {
                                    auto r = authenticatedJSONWithSession(ctx, endpoint, "GET", pathWithQuery, ad,
                                                                          session, std::string(), limit);
                                    if (!r) return std::move(r.error());
                                    result = std::move(*r);
                                    return std::nullopt;
                                  });
  if (failure) return finish(failed(*failure));
  return finish(AuthenticatedJSONOutcome{std::move(result), std::nullopt});
}

std::expected<AuthenticatedJSONResult, ForwardError> DirectClient::authenticatedJSONWithSession(
    const Context& ctx, const std::string& endpoint, std::string_view method, std::string_view path,
    const RelayAdvertisement& advertisement, const PeerSessionResponse& session, const std::string& body,
    size_t answerLimit) {
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  std::string responseType, responseCode;
  auto finish = [&](std::expected<AuthenticatedJSONResult, ForwardError> r) {
    if (diag) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["path"] = diagnosticMeshPath(path);
      f["method"] = method;
      f["httpStatus"] = r ? r->HTTPStatus : 0;
      f["success"] = r.has_value();
      f["responseType"] = responseType;
      f["responseCode"] = responseCode;
      if (!r) transportDiagnosticError(f, r.error().ToError());
      transportDiagnostic(ctx, "transport_rpc_complete", advertisement.nodeId, started, std::move(f));
    }
    return r;
  };

  auto creds = requestCredentials(method, path, body, session);
  if (!creds) return finish(std::unexpected(std::move(creds.error())));
  auto resp = requestJSON(ctx, method, endpoint, path, body, meshRequestHeaders(*creds), answerLimit);
  if (!resp) return finish(std::unexpected(forwardFailure(kRetryable, "target_unreachable", resp.error())));
  auto read = readBoundedBody(&*resp, static_cast<int64_t>(answerLimit));
  if (resp->status < 200 || resp->status > 299) {
    return finish(std::unexpected(classifyHTTPFailure(*resp, read ? *read : std::string_view(), now())));
  }
  auto invalid = [&](std::optional<Error> cause) {
    return finish(std::unexpected(
        withStatus(forwardFailure(kRetryable, "target_response_invalid", std::move(cause)), resp->status)));
  };
  if (!read) return invalid(read.error());
  if (read->empty()) return invalid(Error("authenticated mesh response body is empty"));
  if (!hasNoStore(resp->headers.Get("Cache-Control").value_or(""))) {
    return invalid(Error("authenticated mesh response must use Cache-Control: no-store"));
  }
  if (auto st = requireJSONResponse(*resp); !st) return invalid(st.error());
  std::map<std::string, base::RawJSON> members;
  if (auto st = unsea::decodeStrictJSON(*read, members); !st) return invalid(st.error());
  if (members.empty()) return invalid(Error("authenticated mesh response must be a non-empty JSON object"));
  if (diag) {
    responseType = codeMember(members, "type");
    responseCode = codeMember(members, "code");
  }
  return finish(AuthenticatedJSONResult{resp->status, std::string(*read), advertisement});
}

}  // namespace qel::mesh::transport
