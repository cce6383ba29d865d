/*
 * Serves the two gossip routes over HTTP and holds the client that calls them on another relay.
 * Both handlers take the same path: admit the calling peer, decode, validate, call the service,
 * validate its answer, write it; the first step to fail decides the reply. The client mirrors this
 * by validating, resolving the peer to an advertisement, posting, decoding and validating against
 * the request. Problem codes link the two halves, as MapGossipPeerForwardError turns codes written
 * here back into errors, so a code renamed on one side must be renamed on the other.
 */
#include "qel/mesh/sync/gossip_routes.hpp"

#include <algorithm>
#include <utility>

#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::http::Reply;
using base::http::Request;
using base::http::Response;

namespace {

// Every reply from these handlers carries this header, because digests and advertisements change
// and a cached answer could be out of date. Wrap any new refusal in it too.
Response NoStore(Response w) {
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

Response InvalidGossip(std::string_view message) {
  return NoStore(base::http::ProblemReply(400, "invalid_gossip_request", message));
}

// Returns the refusal to send, or nullopt once out is filled. Callers return at once on a refusal
// and do not read out.
template <class T>
std::optional<Response> DecodeMeshGossipRequest(const Request& r, T& out) {
  // Size is tested before content, so an oversized body gets 413 and not a JSON error. A body of
  // exactly kMeshPeerBodyLimit bytes passes.
  if (r.bodyTooLarge || r.body.size() > kMeshPeerBodyLimit) {
    return NoStore(base::http::ProblemReply(413, "payload_too_large",
                                            "The catalog gossip request exceeds the protocol body limit."));
  }
  if (r.body.empty()) return InvalidGossip("The catalog gossip request body is invalid.");
  if (!base::DecodeJSONStrict(r.body, out)) return InvalidGossip("The catalog gossip request JSON is invalid.");
  return std::nullopt;
}

// Compact JSON without a trailing newline.
template <class T>
Response WriteMeshGossipResponse(const T& value) {
  auto encoded = base::EncodeJSON(value);
  if (!encoded) return WriteMeshGossipServiceError(encoded.error());
  // The client passes this same limit to its transport for the answer, so a larger body is
  // replaced by a problem reply that the client can map.
  if (encoded->size() > kMeshPeerBodyLimit) {
    return NoStore(base::http::ProblemReply(413, "gossip_response_too_large",
                                            "Reduce the catalog gossip result limit and retry."));
  }
  Response w;
  w.status = 200;
  w.headers.Set("Content-Type", kJSONContentType);
  w.headers.Set("Cache-Control", "no-store");
  w.body = std::move(*encoded);
  return w;
}

// The defaults, status 0 and no retry delay, are for failures found on this side, where no HTTP
// answer exists to take them from.
Error PeerError(std::string cls, std::string code, Error cause, int status = 0,
                std::chrono::nanoseconds retry = std::chrono::nanoseconds::zero()) {
  GossipPeerError e{std::move(cls), std::move(code), status, retry, std::move(cause)};
  return e.ToError();
}

// Keeps both errors: the sentinel for callers that test the kind of failure, the cause for the
// detail.
Error Joined(const base::ErrorCode& sentinel, const Error& cause) { return Error::Join({Error(sentinel), cause}); }

}  // namespace

// Class "resolve" with code "gossip_peer_unresolved" gives "catalog gossip peer resolve
// gossip_peer_unresolved", followed by a colon and the cause if there is one.
std::string GossipPeerError::Text() const {
  std::string text = "catalog gossip peer " + errorClass;
  if (!code.empty()) text += " " + code;
  if (cause) text += ": " + cause->Text();
  return text;
}

// Attaches the whole struct and, separately, the retry delay, so code that knows only
// PeerClientRetryAfter can read the delay without knowing about gossip errors. The delay is
// attached even when it is zero.
Error GossipPeerError::ToError() const {
  Error e = cause ? Error::Wrapped(Text(), *cause) : Error(Text());
  return e.WithDetail(*this).WithDetail(transport::PeerClientRetryAfter{retryAfter});
}

// The first matching branch wins, and the reply holds fixed wording only: the text of err is not
// sent to the peer. An error that matches no branch gets the final 503.
Response WriteMeshGossipServiceError(const Error& err) {
  if (err.Is(ErrCatalogGossipRequestInvalid)) return InvalidGossip("The catalog gossip request is invalid.");
  if (err.Is(ErrCatalogGossipDigestChanged)) {
    return NoStore(RetryableMeshProblem(409, "gossip_digest_changed",
                                        "The requested catalog digest changed; exchange summaries again."));
  }
  if (err.Is(ErrCatalogInventoryExceeds)) {
    return NoStore(base::http::ProblemReply(413, "gossip_catalog_too_large",
                                            "The local catalog exceeds the gossip snapshot budget."));
  }
  if (IsContextError(err)) {
    return NoStore(
        base::http::ProblemReply(503, "mesh_gossip_unavailable", "The catalog gossip request did not complete.", 1000));
  }
  return NoStore(
      base::http::ProblemReply(503, "mesh_gossip_unavailable", "Catalog gossip is temporarily unavailable.", 1000));
}

// Gives the caller's node ID, or the refusal to send. The order matters: the peer must be known
// before it can be part of the limiter key, and the members are tested for null before the limiter
// and clock are used. Once this succeeds, the handlers may use service_ and clock_ without testing
// them again.
std::expected<std::string, Response> MeshGossipHandler::RequirePeerRequest(const Request& r,
                                                                           std::string_view word) const {
  if (r.method != "POST") return std::unexpected(NoStore(base::http::MethodNotAllowed()));
  std::optional<std::string> peer = CallingPeerNodeID(r);
  if (!peer || peer->empty()) {
    return std::unexpected(
        NoStore(base::http::ProblemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required.")));
  }
  if (!service_ || !limiter_ || !clock_) {
    // This 404 shares its code with the 503 replies above. The client maps by code and not by
    // status, so both reach it as ErrRemoteGossipServiceUnavailable.
    return std::unexpected(NoStore(
        base::http::ProblemReply(404, "mesh_gossip_unavailable", "Catalog gossip is not enabled on this server.")));
  }
  const auto now = base::KeyedLimiter::TimePoint(std::chrono::milliseconds(clock_->NowMillis()));
  // The key holds both route and peer, for example "gossip:exchange:" plus the node ID, so
  // exchanges do not use up the allowance for advertisements, nor one peer another's. A request
  // with a wrong content type is still counted, as that test comes later.
  if (!limiter_->AllowN("gossip:" + std::string(word) + ":" + *peer, now, 1)) {
    return std::unexpected(
        NoStore(RetryableMeshProblem(429, "rate_limited", "Retry the catalog gossip request later.")));
  }
  if (auto st = RequireMeshForwardJSON(r); !st) {
    return std::unexpected(NoStore(base::http::ProblemReply(400, "invalid_content_type", st.error().Text())));
  }
  return *peer;
}

Reply MeshGossipHandler::HandleExchange(Request& r) const {
  auto peer = RequirePeerRequest(r, "exchange");
  if (!peer) return peer.error();
  GossipExchangeRequestV1 request;
  if (auto refusal = DecodeMeshGossipRequest(r, request)) return *refusal;
  if (!ValidateGossipExchangeRequestV1(request))
    return InvalidGossip("The catalog gossip exchange request is invalid.");
  // The node ID comes from the peer session and the time from this server's clock, so the body has
  // no say in either.
  auto result = service_->Exchange(r.ctx, *peer, FromUnixMilli(clock_->NowMillis()), request);
  if (!result) return WriteMeshGossipServiceError(result.error());
  // Checks our own answer against the request before it leaves; a failure here is reported as a
  // service error and not as the caller's mistake.
  if (auto st = ValidateGossipExchangeResponseV1(result->response, request); !st) {
    return WriteMeshGossipServiceError(st.error());
  }
  // Only the response is written. A pullError in the result does not change the reply, so the
  // caller gets its sample even if pulling from it failed.
  return WriteMeshGossipResponse(result->response);
}

Reply MeshGossipHandler::HandleAdvertisements(Request& r) const {
  auto peer = RequirePeerRequest(r, "advertisements");
  if (!peer) return peer.error();
  GossipAdvertisementsRequestV1 request;
  if (auto refusal = DecodeMeshGossipRequest(r, request)) return *refusal;
  if (!ValidateGossipAdvertisementsRequestV1(request)) {
    return InvalidGossip("The catalog gossip advertisement request is invalid.");
  }
  // The peer ID was needed only for admission and rate limiting, and is not passed on.
  auto answer = service_->Advertisements(r.ctx, request, FromUnixMilli(clock_->NowMillis()));
  if (!answer) return WriteMeshGossipServiceError(answer.error());
  if (auto st = ValidateGossipAdvertisementsResponseV1(*answer, request); !st) {
    return WriteMeshGossipServiceError(st.error());
  }
  return WriteMeshGossipResponse(*answer);
}

// ---- client ----

Error MapGossipPeerForwardError(const Error& err) {
  const auto* fe = err.As<transport::ForwardError>();
  // Without a ForwardError there is no code, status or delay to read, so the failure counts as a
  // transport one.
  if (!fe) return PeerError("transport", "gossip_transport_failed", err);
  const base::ErrorCode* sentinel = &ErrRemoteGossipServiceProblem;
  std::string cls = "remote_problem";
  if (fe->code == "invalid_gossip_request") {
    sentinel = &ErrRemoteGossipValidationRejected;
  } else if (fe->code == "mesh_gossip_unavailable") {
    sentinel = &ErrRemoteGossipServiceUnavailable;
  } else if (fe->code == "gossip_digest_changed") {
    // The same error the local service returns, so callers can treat a digest that changed on
    // either relay alike.
    sentinel = &ErrCatalogGossipDigestChanged;
  } else if (fe->code == "gossip_response_too_large" || fe->code == "payload_too_large") {
    sentinel = &ErrRemoteGossipResponseTooLarge;
  } else if (fe->code == "target_response_invalid") {
    sentinel = &ErrRemoteGossipResponseInvalid;
    cls = "response_validation";
  }
  return PeerError(cls, fe->code, Joined(*sentinel, err), fe->httpStatus, fe->retryAfter);
}

GossipPeerClient::GossipPeerClient(std::shared_ptr<transport::DirectClient> client,
                                   std::shared_ptr<outbox::AdvertisementResolver> resolver,
                                   std::shared_ptr<const base::Clock> clock)
    : resolver_(std::move(resolver)), clock_(std::move(clock)) {
  // With a null client transport_ stays empty, and Post reports that instead of calling it. The
  // lambda holds its own shared pointer, which keeps the client alive as long as transport_.
  if (client) {
    transport_ = [client](const base::Context& ctx, const transport::ForwardTarget& target, std::string_view path,
                          std::string_view body) {
      return client->AuthenticatedJSON(ctx, "POST", path, static_cast<int64_t>(kMeshPeerBodyLimit), target, body);
    };
  }
}

// Turns a node ID into a target that can be called. Every failure has class "resolve" and carries
// ErrGossipPeerAdvertisementUnavailable; the code tells them apart. It uses resolver_ and clock_
// without testing them, so it must be called after the check at the top of Post.
Result<transport::ForwardTarget> GossipPeerClient::ResolveTarget(const base::Context& ctx,
                                                                 std::string_view peerNodeID) const {
  if (auto st = ValidateGossipPeerNodeID(peerNodeID); !st) {
    return Fail(PeerError("resolve", "gossip_peer_invalid", Joined(ErrGossipPeerAdvertisementUnavailable, st.error())));
  }
  outbox::AdvertisementResolutionRequest request;
  request.targetNodeID = std::string(peerNodeID);
  request.targetType = "gossip_peer";
  request.now = FromUnixMilli(clock_->NowMillis());
  auto record = resolver_->ResolveAdvertisement(ctx, request);
  if (!record) {
    return Fail(PeerError("resolve", "gossip_peer_resolve_failed",
                          Joined(ErrGossipPeerAdvertisementUnavailable, record.error())));
  }
  // A lookup that worked but found nothing, unlike the failed lookup above; it needs its own test
  // before the record is dereferenced.
  if (!*record) {
    return Fail(PeerError("resolve", "gossip_peer_unresolved",
                          Joined(ErrGossipPeerAdvertisementUnavailable,
                                 Error("no current relay advertisement exists for the gossip peer"))));
  }
  const RelayAdvertisement& ad = **record;
  // The advertisement decides where the request goes, so one for another node would send this
  // peer's digests to the wrong relay.
  if (ad.nodeId != peerNodeID) {
    return Fail(PeerError("resolve", "gossip_peer_identity_mismatch",
                          Joined(ErrGossipPeerAdvertisementUnavailable,
                                 Error("resolved advertisement nodeId does not match the gossip peer"))));
  }
  const auto& caps = ad.capabilities;
  // All three are required: a relay with discovery and mesh routing but without kMeshProtocolV1 in
  // its list is refused before anything is sent.
  if (!caps.discoveryProvider || !caps.meshRouting ||
      std::find(caps.protocols.begin(), caps.protocols.end(), kMeshProtocolV1) == caps.protocols.end()) {
    return Fail(PeerError("resolve", "gossip_peer_capability_unavailable",
                          Joined(ErrGossipPeerAdvertisementUnavailable,
                                 Error("resolved relay does not advertise compatible discovery and mesh routing"))));
  }
  return transport::ForwardTarget{ad, ""};
}

// Shared by both calls below, which supply the message types and the path. It checks only that the
// answer decodes; whether it fits the request is left to the caller, which knows the matching
// validator.
template <class Req, class Resp>
Status GossipPeerClient::Post(const base::Context& ctx, std::string_view peerNodeID, std::string_view path,
                              const Req& request, Resp& response) const {
  if (!transport_ || !resolver_ || !clock_) {
    return Fail(
        PeerError("transport", "gossip_client_unavailable",
                  Joined(ErrRemoteGossipServiceUnavailable, Error("catalog gossip peer client is not initialized"))));
  }
  // A canceled context stops here, before the resolver or the network is used.
  if (auto err = ctx.Err()) return Fail(PeerError("transport", "request_canceled", *err));
  transport::ForwardTarget target = QEL_TRY(ResolveTarget(ctx, peerNodeID));
  auto body = base::EncodeJSON(request);
  // Applies the same limit as the receiving route, so a body that would be refused there is not
  // sent.
  if (!body || body->empty() || body->size() > kMeshPeerBodyLimit) {
    Error cause = !body ? body.error() : Error("encoded catalog gossip request exceeds the protocol body limit");
    return Fail(PeerError("request_validation", "invalid_gossip_request", Joined(ErrGossipPeerRequestInvalid, cause)));
  }
  transport::AuthenticatedJSONOutcome outcome = transport_(ctx, target, path, *body);
  // Must be tested before the body is read, since a failed call may have no usable result.
  if (outcome.err) return Fail(MapGossipPeerForwardError(*outcome.err));
  if (auto st = base::DecodeJSONStrict(outcome.result.body, response); !st) {
    return Fail(PeerError("response_validation", "invalid_gossip_response",
                          Joined(ErrRemoteGossipResponseInvalid, st.error())));
  }
  return base::Ok();
}

Result<GossipExchangeResponseV1> GossipPeerClient::ExchangeCatalogDigests(const base::Context& ctx,
                                                                          std::string_view peerNodeID,
                                                                          const GossipExchangeRequestV1& request) {
  // Runs before Post, so an invalid request costs neither a lookup nor a network call.
  if (auto st = ValidateGossipExchangeRequestV1(request); !st) {
    return Fail(
        PeerError("request_validation", "invalid_gossip_request", Joined(ErrGossipPeerRequestInvalid, st.error())));
  }
  GossipExchangeResponseV1 response;
  QEL_CHECK(Post(ctx, peerNodeID, kGossipExchangePath, request, response));
  // The answer comes from another relay, so decoding is not enough: its content must also fit this
  // request before it is returned.
  if (auto st = ValidateGossipExchangeResponseV1(response, request); !st) {
    return Fail(PeerError("response_validation", "invalid_gossip_response",
                          Joined(ErrRemoteGossipResponseInvalid, st.error())));
  }
  return response;
}

Result<GossipAdvertisementsResponseV1> GossipPeerClient::PullCatalogAdvertisements(
    const base::Context& ctx, std::string_view peerNodeID, const GossipAdvertisementsRequestV1& request) {
  if (auto st = ValidateGossipAdvertisementsRequestV1(request); !st) {
    return Fail(
        PeerError("request_validation", "invalid_gossip_request", Joined(ErrGossipPeerRequestInvalid, st.error())));
  }
  GossipAdvertisementsResponseV1 response;
  QEL_CHECK(Post(ctx, peerNodeID, kGossipAdvertisementsPath, request, response));
  // Compared with the request that was sent, so a caller gets records only after they have been
  // checked against what it asked for.
  if (auto st = ValidateGossipAdvertisementsResponseV1(response, request); !st) {
    return Fail(PeerError("response_validation", "invalid_gossip_response",
                          Joined(ErrRemoteGossipResponseInvalid, st.error())));
  }
  return response;
}

}  // namespace qel::mesh::sync
