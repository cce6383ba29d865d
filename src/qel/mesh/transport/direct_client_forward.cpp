// DirectClient envelope forwarding, and the one-retry rule that every
// session-backed call shares.

#include <map>

#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::transport {

using base::Context;
using base::Error;

namespace {

constexpr ForwardClassification kRetryable = ForwardClassification::kRetryable;
constexpr ForwardClassification kPermanent = ForwardClassification::kPermanent;

ForwardError withStatus(ForwardError fe, int status) {
  fe.HTTPStatus = status;
  return fe;
}

}  // namespace

// Runs `run` over a session; after a 401, or a 409 "peer_state_conflict",
// on the first attempt the refused session and the verification are
// cleared, the target is verified again and the call is retried once.
// `verified` ends as the last verification (its err set when that failed).
std::optional<ForwardError> DirectClient::withSessionRetry(const Context& ctx, VerifiedTarget& verified,
                                                           const ForwardTarget& target, const SessionRun& run) {
  for (int attempt = 0;; ++attempt) {
    auto session = sessionForTarget(ctx, verified.endpoint, verified.advertisement);
    if (!session) return std::move(session.error());
    std::optional<ForwardError> failure = run(verified.endpoint, verified.advertisement, *session);
    if (!failure) {
      if (onPeerSuccess_) onPeerSuccess_(verified.advertisement);
      return std::nullopt;
    }
    bool refused = failure->HTTPStatus == 401 || (failure->HTTPStatus == 409 && failure->Code == "peer_state_conflict");
    if (attempt > 0 || !refused) return failure;
    invalidateSession(ctx, verified.advertisement.nodeId, session->sessionId);
    verified = verifyTarget(ctx, target);
    if (verified.err) return verified.err;
  }
}

ForwardOutcome DirectClient::Forward(const Context& ctx, const ForwardTarget& target, std::string_view body) {
  Context traced = transportDiagnosticContext(ctx);
  // One deadline covers verification, the handshake, both attempts and the
  // reading of the answer.
  Context attempt = traced.WithTimeout(directAttemptTimeout_);
  ForwardOutcome out = forwardDirect(attempt, target, body);
  attempt.Cancel();
  return out;
}

ForwardOutcome DirectClient::forwardDirect(const Context& ctx, const ForwardTarget& target, std::string_view body) {
  ForwardOutcome out;
  auto failWith = [&](const ForwardError& fe, const RelayAdvertisement& about) {
    out.Result = forwardFailureResult(fe, about);
    out.Err = fe.ToError();
  };
  if (!httpClient_ || !identityVerifier_) {
    failWith(forwardFailure(kPermanent, "direct_client_unavailable", "mesh direct client is not initialized"), {});
    return out;
  }
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&]() -> ForwardOutcome {
    if (diag)
      directCompleteDiagnostic(ctx, kEnvelopeForwardPath, "POST", out.Result.HTTPStatus, out.Err, target, started);
    return std::move(out);
  };

  if (auto err = ctx.Err()) {
    failWith(forwardFailure(kRetryable, "request_canceled", *err), target.Advertisement);
    return finish();
  }
  if (body.empty()) {
    failWith(forwardFailure(kPermanent, "empty_payload", "mesh forward payload is empty"), target.Advertisement);
    return finish();
  }
  if (body.size() > kMaxForwardPayloadBytes) {
    failWith(forwardFailure(kPermanent, "payload_too_large", "mesh forward payload exceeds the protocol body limit"),
             target.Advertisement);
    return finish();
  }
  // The caller may reuse its buffer as soon as the call returns.
  const std::string payload(body);

  VerifiedTarget verified = verifyTarget(ctx, target);
  if (verified.err) {
    out.Result = verified.result;
    out.Err = verified.err->ToError();
    return finish();
  }
  ForwardResult durable;
  auto failure = withSessionRetry(ctx, verified, target,
                                  [&](const std::string& endpoint, const RelayAdvertisement& ad,
                                      const PeerSessionResponse& session) -> std::optional<ForwardError> {
                                    auto r = forwardWithSession(ctx, endpoint, ad, session, payload);
                                    if (!r) return std::move(r.error());
                                    durable = std::move(*r);
                                    return std::nullopt;
                                  });
  if (!failure) {
    out.Result = std::move(durable);
    return finish();
  }
  if (verified.err) {
    out.Result = verified.result;
  } else {
    out.Result = forwardFailureResult(*failure, verified.advertisement);
  }
  out.Err = failure->ToError();
  return finish();
}

std::expected<ForwardResult, ForwardError> DirectClient::forwardWithSession(const Context& ctx,
                                                                            const std::string& endpoint,
                                                                            const RelayAdvertisement& advertisement,
                                                                            const PeerSessionResponse& session,
                                                                            const std::string& body) {
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&](std::expected<ForwardResult, ForwardError> r) {
    if (diag) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["path"] = diagnosticMeshPath(kEnvelopeForwardPath);
      f["method"] = "POST";
      f["httpStatus"] = r ? r->HTTPStatus : 0;
      f["success"] = r.has_value();
      if (!r) transportDiagnosticError(f, r.error().ToError());
      transportDiagnostic(ctx, "transport_rpc_complete", advertisement.nodeId, started, std::move(f));
    }
    return r;
  };

  auto creds = requestCredentials("POST", kEnvelopeForwardPath, body, session);
  if (!creds) return finish(std::unexpected(std::move(creds.error())));
  const auto limit = static_cast<size_t>(maxForwardResponseBytes_);
  auto resp = requestJSON(ctx, "POST", endpoint, kEnvelopeForwardPath, body, meshRequestHeaders(*creds), limit);
  if (!resp) return finish(std::unexpected(forwardFailure(kRetryable, "target_unreachable", resp.error())));
  auto read = readBoundedBody(&*resp, maxForwardResponseBytes_);
  if (resp->status != 200 && resp->status != 201) {
    return finish(std::unexpected(classifyHTTPFailure(*resp, read ? *read : std::string_view(), now())));
  }
  auto invalid = [&](std::optional<Error> cause) {
    return finish(std::unexpected(
        withStatus(forwardFailure(kRetryable, "target_response_invalid", std::move(cause)), resp->status)));
  };
  if (!read) return invalid(read.error());
  if (read->empty()) return invalid(Error("durable receipt body is empty"));
  if (auto st = requireJSONResponse(*resp); !st) return invalid(st.error());
  std::map<std::string, base::RawJSON> members;
  if (auto st = unsea::decodeStrictJSON(*read, members); !st) return invalid(st.error());
  if (members.empty()) return invalid(Error("durable receipt must be a non-empty JSON object"));

  ForwardResult r;
  r.Classification = ForwardClassification::kDurable;
  r.HTTPStatus = resp->status;
  r.Receipt = std::string(*read);
  r.Advertisement = advertisement;
  return finish(std::move(r));
}

}  // namespace qel::mesh::transport
