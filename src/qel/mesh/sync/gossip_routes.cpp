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

Response noStore(Response w) {
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

Response invalidGossip(std::string_view message) {
  return noStore(base::http::problemReply(400, "invalid_gossip_request", message));
}

template <class T>
std::optional<Response> decodeMeshGossipRequest(const Request& r, T& out) {
  if (r.body_too_large || r.body.size() > kMeshPeerBodyLimit) {
    return noStore(base::http::problemReply(413, "payload_too_large",
                                            "The catalog gossip request exceeds the protocol body limit."));
  }
  if (r.body.empty()) return invalidGossip("The catalog gossip request body is invalid.");
  if (!base::DecodeJSONStrict(r.body, out)) return invalidGossip("The catalog gossip request JSON is invalid.");
  return std::nullopt;
}

// Compact JSON without a trailing newline.
template <class T>
Response writeMeshGossipResponse(const T& value) {
  auto encoded = base::EncodeJSON(value);
  if (!encoded) return writeMeshGossipServiceError(encoded.error());
  if (encoded->size() > kMeshPeerBodyLimit) {
    return noStore(base::http::problemReply(413, "gossip_response_too_large",
                                            "Reduce the catalog gossip result limit and retry."));
  }
  Response w;
  w.status = 200;
  w.headers.Set("Content-Type", kJSONContentType);
  w.headers.Set("Cache-Control", "no-store");
  w.body = std::move(*encoded);
  return w;
}

Error peerError(std::string cls, std::string code, Error cause, int status = 0,
                std::chrono::nanoseconds retry = std::chrono::nanoseconds::zero()) {
  GossipPeerError e{std::move(cls), std::move(code), status, retry, std::move(cause)};
  return e.ToError();
}

Error joined(const base::ErrorCode& sentinel, const Error& cause) { return Error::Join({Error(sentinel), cause}); }

}  // namespace

std::string GossipPeerError::Text() const {
  std::string text = "catalog gossip peer " + Class;
  if (!Code.empty()) text += " " + Code;
  if (Cause) text += ": " + Cause->Text();
  return text;
}

Error GossipPeerError::ToError() const {
  Error e = Cause ? Error::Wrapped(Text(), *Cause) : Error(Text());
  return e.WithDetail(*this).WithDetail(transport::PeerClientRetryAfter{RetryAfter});
}

Response writeMeshGossipServiceError(const Error& err) {
  if (err.Is(ErrCatalogGossipRequestInvalid)) return invalidGossip("The catalog gossip request is invalid.");
  if (err.Is(ErrCatalogGossipDigestChanged)) {
    return noStore(retryableMeshProblem(409, "gossip_digest_changed",
                                        "The requested catalog digest changed; exchange summaries again."));
  }
  if (err.Is(ErrCatalogInventoryExceeds)) {
    return noStore(base::http::problemReply(413, "gossip_catalog_too_large",
                                            "The local catalog exceeds the gossip snapshot budget."));
  }
  if (isContextError(err)) {
    return noStore(
        base::http::problemReply(503, "mesh_gossip_unavailable", "The catalog gossip request did not complete.", 1000));
  }
  return noStore(
      base::http::problemReply(503, "mesh_gossip_unavailable", "Catalog gossip is temporarily unavailable.", 1000));
}

std::expected<std::string, Response> MeshGossipHandler::requirePeerRequest(const Request& r,
                                                                           std::string_view word) const {
  if (r.method != "POST") return std::unexpected(noStore(base::http::methodNotAllowed()));
  std::optional<std::string> peer = callingPeerNodeID(r);
  if (!peer || peer->empty()) {
    return std::unexpected(
        noStore(base::http::problemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required.")));
  }
  if (!service_ || !limiter_ || !clock_) {
    return std::unexpected(noStore(
        base::http::problemReply(404, "mesh_gossip_unavailable", "Catalog gossip is not enabled on this server.")));
  }
  const auto now = base::KeyedLimiter::TimePoint(std::chrono::milliseconds(clock_->NowMillis()));
  if (!limiter_->AllowN("gossip:" + std::string(word) + ":" + *peer, now, 1)) {
    return std::unexpected(
        noStore(retryableMeshProblem(429, "rate_limited", "Retry the catalog gossip request later.")));
  }
  if (auto st = requireMeshForwardJSON(r); !st) {
    return std::unexpected(noStore(base::http::problemReply(400, "invalid_content_type", st.error().Text())));
  }
  return *peer;
}

Reply MeshGossipHandler::HandleExchange(Request& r) const {
  auto peer = requirePeerRequest(r, "exchange");
  if (!peer) return peer.error();
  GossipExchangeRequestV1 request;
  if (auto refusal = decodeMeshGossipRequest(r, request)) return *refusal;
  if (!ValidateGossipExchangeRequestV1(request))
    return invalidGossip("The catalog gossip exchange request is invalid.");
  auto result = service_->Exchange(r.ctx, *peer, fromUnixMilli(clock_->NowMillis()), request);
  if (!result) return writeMeshGossipServiceError(result.error());
  if (auto st = ValidateGossipExchangeResponseV1(result->Response, request); !st) {
    return writeMeshGossipServiceError(st.error());
  }
  return writeMeshGossipResponse(result->Response);
}

Reply MeshGossipHandler::HandleAdvertisements(Request& r) const {
  auto peer = requirePeerRequest(r, "advertisements");
  if (!peer) return peer.error();
  GossipAdvertisementsRequestV1 request;
  if (auto refusal = decodeMeshGossipRequest(r, request)) return *refusal;
  if (!ValidateGossipAdvertisementsRequestV1(request)) {
    return invalidGossip("The catalog gossip advertisement request is invalid.");
  }
  auto answer = service_->Advertisements(r.ctx, request, fromUnixMilli(clock_->NowMillis()));
  if (!answer) return writeMeshGossipServiceError(answer.error());
  if (auto st = ValidateGossipAdvertisementsResponseV1(*answer, request); !st) {
    return writeMeshGossipServiceError(st.error());
  }
  return writeMeshGossipResponse(*answer);
}

// ---- client ----

Error mapGossipPeerForwardError(const Error& err) {
  const auto* fe = err.As<transport::ForwardError>();
  if (!fe) return peerError("transport", "gossip_transport_failed", err);
  const base::ErrorCode* sentinel = &ErrRemoteGossipServiceProblem;
  std::string cls = "remote_problem";
  if (fe->Code == "invalid_gossip_request") {
    sentinel = &ErrRemoteGossipValidationRejected;
  } else if (fe->Code == "mesh_gossip_unavailable") {
    sentinel = &ErrRemoteGossipServiceUnavailable;
  } else if (fe->Code == "gossip_digest_changed") {
    sentinel = &ErrCatalogGossipDigestChanged;
  } else if (fe->Code == "gossip_response_too_large" || fe->Code == "payload_too_large") {
    sentinel = &ErrRemoteGossipResponseTooLarge;
  } else if (fe->Code == "target_response_invalid") {
    sentinel = &ErrRemoteGossipResponseInvalid;
    cls = "response_validation";
  }
  return peerError(cls, fe->Code, joined(*sentinel, err), fe->HTTPStatus, fe->RetryAfter);
}

GossipPeerClient::GossipPeerClient(std::shared_ptr<transport::DirectClient> client,
                                   std::shared_ptr<outbox::AdvertisementResolver> resolver,
                                   std::shared_ptr<const base::Clock> clock)
    : resolver_(std::move(resolver)), clock_(std::move(clock)) {
  if (client) {
    transport_ = [client](const base::Context& ctx, const transport::ForwardTarget& target, std::string_view path,
                          std::string_view body) {
      return client->authenticatedJSON(ctx, "POST", path, static_cast<int64_t>(kMeshPeerBodyLimit), target, body);
    };
  }
}

Result<transport::ForwardTarget> GossipPeerClient::resolveTarget(const base::Context& ctx,
                                                                 std::string_view peerNodeID) const {
  if (auto st = ValidateGossipPeerNodeID(peerNodeID); !st) {
    return Fail(peerError("resolve", "gossip_peer_invalid", joined(ErrGossipPeerAdvertisementUnavailable, st.error())));
  }
  outbox::AdvertisementResolutionRequest request;
  request.TargetNodeID = std::string(peerNodeID);
  request.TargetType = "gossip_peer";
  request.Now = fromUnixMilli(clock_->NowMillis());
  auto record = resolver_->ResolveAdvertisement(ctx, request);
  if (!record) {
    return Fail(peerError("resolve", "gossip_peer_resolve_failed",
                          joined(ErrGossipPeerAdvertisementUnavailable, record.error())));
  }
  if (!*record) {
    return Fail(peerError("resolve", "gossip_peer_unresolved",
                          joined(ErrGossipPeerAdvertisementUnavailable,
                                 Error("no current relay advertisement exists for the gossip peer"))));
  }
  const RelayAdvertisement& ad = **record;
  if (ad.nodeId != peerNodeID) {
    return Fail(peerError("resolve", "gossip_peer_identity_mismatch",
                          joined(ErrGossipPeerAdvertisementUnavailable,
                                 Error("resolved advertisement nodeId does not match the gossip peer"))));
  }
  const auto& caps = ad.capabilities;
  if (!caps.discoveryProvider || !caps.meshRouting ||
      std::find(caps.protocols.begin(), caps.protocols.end(), kMeshProtocolV1) == caps.protocols.end()) {
    return Fail(peerError("resolve", "gossip_peer_capability_unavailable",
                          joined(ErrGossipPeerAdvertisementUnavailable,
                                 Error("resolved relay does not advertise compatible discovery and mesh routing"))));
  }
  return transport::ForwardTarget{ad, ""};
}

template <class Req, class Resp>
Status GossipPeerClient::post(const base::Context& ctx, std::string_view peerNodeID, std::string_view path,
                              const Req& request, Resp& response) const {
  if (!transport_ || !resolver_ || !clock_) {
    return Fail(
        peerError("transport", "gossip_client_unavailable",
                  joined(ErrRemoteGossipServiceUnavailable, Error("catalog gossip peer client is not initialized"))));
  }
  if (auto err = ctx.Err()) return Fail(peerError("transport", "request_canceled", *err));
  transport::ForwardTarget target = QEL_TRY(resolveTarget(ctx, peerNodeID));
  auto body = base::EncodeJSON(request);
  if (!body || body->empty() || body->size() > kMeshPeerBodyLimit) {
    Error cause = !body ? body.error() : Error("encoded catalog gossip request exceeds the protocol body limit");
    return Fail(peerError("request_validation", "invalid_gossip_request", joined(ErrGossipPeerRequestInvalid, cause)));
  }
  transport::AuthenticatedJSONOutcome outcome = transport_(ctx, target, path, *body);
  if (outcome.Err) return Fail(mapGossipPeerForwardError(*outcome.Err));
  if (auto st = base::DecodeJSONStrict(outcome.Result.Body, response); !st) {
    return Fail(peerError("response_validation", "invalid_gossip_response",
                          joined(ErrRemoteGossipResponseInvalid, st.error())));
  }
  return base::Ok();
}

Result<GossipExchangeResponseV1> GossipPeerClient::ExchangeCatalogDigests(const base::Context& ctx,
                                                                          std::string_view peerNodeID,
                                                                          const GossipExchangeRequestV1& request) {
  if (auto st = ValidateGossipExchangeRequestV1(request); !st) {
    return Fail(
        peerError("request_validation", "invalid_gossip_request", joined(ErrGossipPeerRequestInvalid, st.error())));
  }
  GossipExchangeResponseV1 response;
  QEL_CHECK(post(ctx, peerNodeID, kGossipExchangePath, request, response));
  if (auto st = ValidateGossipExchangeResponseV1(response, request); !st) {
    return Fail(peerError("response_validation", "invalid_gossip_response",
                          joined(ErrRemoteGossipResponseInvalid, st.error())));
  }
  return response;
}

Result<GossipAdvertisementsResponseV1> GossipPeerClient::PullCatalogAdvertisements(
    const base::Context& ctx, std::string_view peerNodeID, const GossipAdvertisementsRequestV1& request) {
  if (auto st = ValidateGossipAdvertisementsRequestV1(request); !st) {
    return Fail(
        peerError("request_validation", "invalid_gossip_request", joined(ErrGossipPeerRequestInvalid, st.error())));
  }
  GossipAdvertisementsResponseV1 response;
  QEL_CHECK(post(ctx, peerNodeID, kGossipAdvertisementsPath, request, response));
  if (auto st = ValidateGossipAdvertisementsResponseV1(response, request); !st) {
    return Fail(peerError("response_validation", "invalid_gossip_response",
                          joined(ErrRemoteGossipResponseInvalid, st.error())));
  }
  return response;
}

}  // namespace qel::mesh::sync
