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

// Takes the failure by value and hands the copy back with `status` filled in. ForwardWithSession
// needs this when an answer arrived but its content was unusable, so the caller can see a 200 next
// to `target_response_invalid`.
ForwardError WithStatus(ForwardError fe, int status) {
  fe.httpStatus = status;
  return fe;
}

}  // namespace

// Runs `run` over a session; after a 401, or a 409 "peer_state_conflict",
// on the first attempt the refused session and the verification are
// cleared, the target is verified again and the call is retried once.
// `verified` ends as the last verification (its err set when that failed).
std::optional<ForwardError> DirectClient::WithSessionRetry(const Context& ctx, VerifiedTarget& verified,
                                                           const ForwardTarget& target, const SessionRun& run) {
  // The loop has no end condition because its returns end it by the time `attempt` is 1. A 401 on
  // pass 0 reaches the bottom and goes round once; a 401 on pass 1 is returned as the failure.
  for (int attempt = 0;; ++attempt) {
    auto session = SessionForTarget(ctx, verified.endpoint, verified.advertisement);
    // A session that cannot be obtained is returned at once, even on the first pass. The second
    // pass is earned by a refusal that `run` reports.
    if (!session) return std::move(session.error());
    std::optional<ForwardError> failure = run(verified.endpoint, verified.advertisement, *session);
    if (!failure) {
      // After a retry this is the newly verified advertisement, not the one the call started with.
      if (onPeerSuccess_) onPeerSuccess_(verified.advertisement);
      return std::nullopt;
    }
    // A 401 is enough by its status, while a 409 also needs the code. Other failures, such as an
    // unreachable target or a 200 with an unusable body, are returned without a second send.
    bool refused = failure->httpStatus == 401 || (failure->httpStatus == 409 && failure->code == "peer_state_conflict");
    if (attempt > 0 || !refused) return failure;
    // This must come before `verified` is replaced, since the node id belongs to the session that
    // was refused. Without it the next pass could be given the same session by SessionForTarget
    // again.
    InvalidateSession(ctx, verified.advertisement.nodeId, session->sessionId);
    verified = VerifyTarget(ctx, target);
    if (verified.err) return verified.err;
  }
}

ForwardOutcome DirectClient::Forward(const Context& ctx, const ForwardTarget& target, std::string_view body) {
  Context traced = TransportDiagnosticContext(ctx);
  // One deadline covers verification, the handshake, both attempts and the
  // reading of the answer.
  Context attempt = traced.WithTimeout(directAttemptTimeout_);
  ForwardOutcome out = ForwardDirect(attempt, target, body);
  attempt.Cancel();
  return out;
}

ForwardOutcome DirectClient::ForwardDirect(const Context& ctx, const ForwardTarget& target, std::string_view body) {
  ForwardOutcome out;
  auto failWith = [&](const ForwardError& fe, const RelayAdvertisement& about) {
    out.result = ForwardFailureResult(fe, about);
    out.err = fe.ToError();
  };
  // `finish` does not exist yet, so this exit leaves no completion diagnostic and reports an empty
  // advertisement. The exits further down all go through `finish`.
  if (!httpClient_ || !identityVerifier_) {
    failWith(ForwardFailure(kPermanent, "direct_client_unavailable", "mesh direct client is not initialized"), {});
    return out;
  }
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  auto finish = [&]() -> ForwardOutcome {
    if (diag)
      DirectCompleteDiagnostic(ctx, kEnvelopeForwardPath, "POST", out.result.httpStatus, out.err, target, started);
    return std::move(out);
  };

  if (auto err = ctx.Err()) {
    failWith(ForwardFailure(kRetryable, "request_canceled", *err), target.advertisement);
    return finish();
  }
  // The payload is checked before VerifyTarget, so a body that cannot be sent costs no
  // verification or handshake. A body of exactly kMaxForwardPayloadBytes still passes.
  if (body.empty()) {
    failWith(ForwardFailure(kPermanent, "empty_payload", "mesh forward payload is empty"), target.advertisement);
    return finish();
  }
  if (body.size() > kMaxForwardPayloadBytes) {
    failWith(ForwardFailure(kPermanent, "payload_too_large", "mesh forward payload exceeds the protocol body limit"),
             target.advertisement);
    return finish();
  }
  // The caller may reuse its buffer as soon as the call returns.
  const std::string payload(body);

  VerifiedTarget verified = VerifyTarget(ctx, target);
  if (verified.err) {
    out.result = verified.result;
    out.err = verified.err->ToError();
    return finish();
  }
  // The callback assigns this on success alone, so a refused first attempt leaves nothing in it
  // for the retry to overwrite.
  ForwardResult durable;
  auto failure = WithSessionRetry(ctx, verified, target,
                                  [&](const std::string& endpoint, const RelayAdvertisement& ad,
                                      const PeerSessionResponse& session) -> std::optional<ForwardError> {
                                    auto r = ForwardWithSession(ctx, endpoint, ad, session, payload);
                                    if (!r) return std::move(r.error());
                                    durable = std::move(*r);
                                    return std::nullopt;
                                  });
  if (!failure) {
    out.result = std::move(durable);
    return finish();
  }
  // `failure` is set in both branches and supplies the error below. If the renewed verification
  // failed, VerifyTarget has already built the matching result; otherwise it is built here from
  // the failure and the advertisement verified last.
  if (verified.err) {
    out.result = verified.result;
  } else {
    out.result = ForwardFailureResult(*failure, verified.advertisement);
  }
  out.err = failure->ToError();
  return finish();
}

std::expected<ForwardResult, ForwardError> DirectClient::ForwardWithSession(const Context& ctx,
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
      f["path"] = DiagnosticMeshPath(kEnvelopeForwardPath);
      f["method"] = "POST";
      f["httpStatus"] = r ? r->httpStatus : 0;
      f["success"] = r.has_value();
      if (!r) TransportDiagnosticError(f, r.error().ToError());
      TransportDiagnostic(ctx, "transport_rpc_complete", advertisement.nodeId, started, std::move(f));
    }
    return r;
  };

  // Credentials are made anew on each call and cover the same body string that is sent below, so a
  // retry does not repeat those of the refused attempt.
  auto creds = RequestCredentials("POST", kEnvelopeForwardPath, body, session);
  if (!creds) return finish(std::unexpected(std::move(creds.error())));
  const auto limit = static_cast<size_t>(maxForwardResponseBytes_);
  auto resp = RequestJSON(ctx, "POST", endpoint, kEnvelopeForwardPath, body, MeshRequestHeaders(*creds), limit);
  if (!resp) return finish(std::unexpected(ForwardFailure(kRetryable, "target_unreachable", resp.error())));
  auto read = ReadBoundedBody(&*resp, maxForwardResponseBytes_);
  // The status is judged before a body error, so a refusal with an oversized body is still
  // classified as an HTTP failure, with empty text. A 204 also lands here, as only 200 and 201 can
  // carry a receipt.
  if (resp->status != 200 && resp->status != 201) {
    return finish(std::unexpected(ClassifyHTTPFailure(*resp, read ? *read : std::string_view(), Now())));
  }
  auto invalid = [&](std::optional<Error> cause) {
    return finish(std::unexpected(
        WithStatus(ForwardFailure(kRetryable, "target_response_invalid", std::move(cause)), resp->status)));
  };
  if (!read) return invalid(read.error());
  if (read->empty()) return invalid(Error("durable receipt body is empty"));
  if (auto st = RequireJSONResponse(*resp); !st) return invalid(st.error());
  // The decoded members serve as a check only: the top level must be an object with at least one
  // member, so `{}` is refused.
  std::map<std::string, base::RawJSON> members;
  if (auto st = unsea::DecodeStrictJSON(*read, members); !st) return invalid(st.error());
  if (members.empty()) return invalid(Error("durable receipt must be a non-empty JSON object"));

  ForwardResult r;
  r.classification = ForwardClassification::kDurable;
  r.httpStatus = resp->status;
  // `read` is a view into `resp`, which ends with this call, so the receipt needs its own copy. It
  // keeps the text as received, not a re-encoded form.
  r.receipt = std::string(*read);
  r.advertisement = advertisement;
  return finish(std::move(r));
}

}  // namespace qel::mesh::transport
