#include "qel/mesh/dht/peer_client.hpp"

#include <array>

#include <fmt/format.h>

#include "qel/base/diagnostics.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

using C = DHTPeerErrorClass;

DHTPeerError peerError(C cls, std::string code, std::optional<Error> cause) {
  return DHTPeerError{cls, std::move(code), 0, std::chrono::nanoseconds::zero(), std::move(cause)};
}

DHTPeerError resolveError(std::string code, const Error& specific) {
  return peerError(C::kResolve, std::move(code), joinDHTCause(ErrDHTPeerAdvertisementUnavailable, specific));
}

DHTPeerError requestInvalid(const Error& specific) {
  return peerError(C::kRequestValidation, "invalid_dht_request", joinDHTCause(ErrDHTPeerRequestInvalid, specific));
}

DHTPeerError responseInvalid(const Error& specific) {
  return peerError(C::kResponseValidation, "invalid_dht_response", joinDHTCause(ErrRemoteDHTResponseInvalid, specific));
}

struct forwardCodeRule {
  std::string_view code;
  C cls;
  const base::ErrorCode* fixed;
};

constexpr std::array<forwardCodeRule, 9> kForwardCodes = {{
    {"dht_record_stale", C::kRemoteProblem, &ErrRemoteDHTStateConflict},
    {"dht_record_conflict", C::kRemoteProblem, &ErrRemoteDHTStateConflict},
    {"dht_record_rejected", C::kRemoteProblem, &ErrRemoteDHTValidationRejected},
    {"invalid_dht_request", C::kRemoteProblem, &ErrRemoteDHTValidationRejected},
    {"mesh_dht_unavailable", C::kRemoteProblem, &ErrRemoteDHTServiceUnavailable},
    {"dht_group_authority_unavailable", C::kRemoteProblem, &ErrRemoteDHTServiceUnavailable},
    {"payload_too_large", C::kRemoteProblem, &ErrRemoteDHTResponseTooLarge},
    {"dht_response_too_large", C::kRemoteProblem, &ErrRemoteDHTResponseTooLarge},
    {"target_response_invalid", C::kResponseValidation, &ErrRemoteDHTResponseInvalid},
}};

template <class T>
base::Result<T> asResult(std::expected<T, DHTPeerError> r) {
  if (r) return std::move(*r);
  return Fail(r.error().ToError());
}

}  // namespace

std::string_view dhtPeerErrorClassToWire(DHTPeerErrorClass c) {
  switch (c) {
    case C::kTransport: return "transport";
    case C::kRequestValidation: return "request_validation";
    case C::kResponseValidation: return "response_validation";
    case C::kResolve: return "resolve";
    case C::kRemoteProblem: return "remote_problem";
  }
  return "";
}

std::string DHTPeerError::Text() const {
  std::string out = "DHT peer " + std::string(dhtPeerErrorClassToWire(Class));
  if (!Code.empty()) out += " " + Code;
  if (Cause) out += ": " + Cause->Text();
  return out;
}

Error DHTPeerError::ToError() const {
  Error e = Cause ? Error::Wrapped(Text(), *Cause) : Error(Text());
  return e.WithDetail(*this)
      .WithDetail(::qel::base::DiagnosticCode{Code})
      .WithDetail(transport::PeerClientRetryAfter{RetryAfter});
}

Error joinDHTCause(const base::ErrorCode& fixed, const Error& specific) {
  return Error::Join({Error(fixed), specific});
}

DHTPeerError mapDHTPeerForwardError(const Error& err) {
  const auto* fe = err.As<transport::ForwardError>();
  if (!fe) return peerError(C::kTransport, "dht_transport_failed", err);
  DHTPeerError out{C::kRemoteProblem, fe->Code, fe->HTTPStatus, fe->RetryAfter, std::nullopt};
  if (fe->Code == "catalog_snapshot_changed") {
    // Data moved under the exchange; the peer is not to blame.
    out.Cause = joinDHTCause(ErrCatalogSnapshotChanged, err);
    return out;
  }
  const base::ErrorCode* fixed = &ErrRemoteDHTServiceProblem;
  for (const auto& rule : kForwardCodes) {
    if (rule.code == fe->Code) {
      out.Class = rule.cls;
      fixed = rule.fixed;
      break;
    }
  }
  out.Cause = joinDHTCause(*fixed, err);
  return out;
}

std::expected<transport::ForwardTarget, DHTPeerError> DHTPeerClient::resolveTarget(const Context& ctx,
                                                                                   const RoutingPeer& peer) const {
  const MeshTime now = fromUnixMilli(clock_->NowMillis());
  if (auto st = ValidateDHTKey(peer.NodeID); !st) return std::unexpected(resolveError("dht_peer_invalid", st.error()));
  if (!ValidateDHTKey(peer.RecordHash)) {
    return std::unexpected(resolveError("dht_peer_advertisement_invalid", Error("routing peer recordHash is invalid")));
  }
  if (peer.Seq == 0 || peer.Seq > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger) || peer.ExpiresAt < 1 ||
      peer.ExpiresAt > unsea::kMaxSafeJSONInteger) {
    return std::unexpected(
        resolveError("dht_peer_advertisement_stale", Error("routing peer metadata is stale or invalid")));
  }
  auto found = resolver_(ctx, peer.NodeID, now);
  if (!found) return std::unexpected(resolveError("dht_peer_resolve_failed", found.error()));
  if (!*found) {
    return std::unexpected(
        resolveError("dht_peer_unresolved", Error("no current relay advertisement exists for the routing peer")));
  }
  const RelayAdvertisement& ad = **found;
  if (ad.nodeId != peer.NodeID) {
    return std::unexpected(resolveError("dht_peer_identity_mismatch",
                                        Error("resolved advertisement nodeId does not match the routing peer")));
  }
  auto hash = catalogRecordHash(ad);
  if (!hash) return std::unexpected(resolveError("dht_peer_advertisement_invalid", hash.error()));
  // A newer advertisement than the table recorded is fine; an older one,
  // or another one at the same seq, is not.
  if (ad.seq < peer.Seq || (ad.seq == peer.Seq && *hash != peer.RecordHash)) {
    return std::unexpected(resolveError("dht_peer_advertisement_conflict",
                                        Error("resolved advertisement is stale or conflicts with routing metadata")));
  }
  return transport::ForwardTarget{ad, ""};
}

template <class Request, class Response>
std::expected<Response, DHTPeerError> DHTPeerClient::post(const Context& ctx, const RoutingPeer& peer,
                                                          std::string_view path, const Request& request) const {
  if (!post_ || !resolver_ || !clock_) {
    return std::unexpected(
        peerError(C::kTransport, "dht_client_unavailable",
                  joinDHTCause(ErrRemoteDHTServiceUnavailable, Error("DHT peer client is not initialized"))));
  }
  if (auto err = ctx.Err()) return std::unexpected(peerError(C::kTransport, "request_canceled", *err));
  auto target = resolveTarget(ctx, peer);
  if (!target) return std::unexpected(target.error());
  auto body = base::EncodeJSON(request);
  if (!body) return std::unexpected(requestInvalid(body.error()));
  if (body->empty() || body->size() > kMaxDHTRequestBytes) {
    return std::unexpected(requestInvalid(Error("encoded DHT request exceeds the protocol body limit")));
  }
  transport::AuthenticatedJSONOutcome out =
      post_(ctx, *target, path, *body, static_cast<int64_t>(kMaxDHTResponseBytes));
  if (out.Err) return std::unexpected(mapDHTPeerForwardError(*out.Err));
  Response response;
  if (auto st = unsea::decodeStrictJSON(out.Result.Body, response); !st)
    return std::unexpected(responseInvalid(st.error()));
  return response;
}

Result<DHTFindNodeResponse> DHTPeerClient::FindNode(const Context& ctx, const RoutingPeer& peer,
                                                    std::string_view targetKey, int64_t limit) {
  DHTFindNodeRequestV1 request{1, std::string(targetKey), limit};
  if (auto st = ValidateDHTFindNodeRequestV1(request); !st) return Fail(requestInvalid(st.error()).ToError());
  auto response = post<DHTFindNodeRequestV1, DHTFindNodeResponseV1>(ctx, peer, kDHTFindNodePath, request);
  if (!response) return Fail(response.error().ToError());
  if (auto st = ValidateDHTFindNodeResponseV1(*response, request); !st) {
    return Fail(responseInvalid(st.error()).ToError());
  }
  return DHTFindNodeResponse{std::move(*response->peers)};
}

Result<DHTFindRecordResponse> DHTPeerClient::FindRecord(const Context& ctx, const RoutingPeer& peer,
                                                        std::string_view recordType, std::string_view recordKey,
                                                        int64_t peerLimit, int64_t recordLimit) {
  DHTFindRecordRequestV1 request{1, std::string(recordType), std::string(recordKey), peerLimit, recordLimit};
  if (auto st = ValidateDHTFindRecordRequestV1(request); !st) return Fail(requestInvalid(st.error()).ToError());
  auto response = post<DHTFindRecordRequestV1, DHTFindRecordResponseV1>(ctx, peer, kDHTFindRecordPath, request);
  if (!response) return Fail(response.error().ToError());
  if (auto st = ValidateDHTFindRecordResponseV1(*response, request); !st) {
    return Fail(responseInvalid(st.error()).ToError());
  }
  return DHTFindRecordResponse{std::move(*response->peers), std::move(*response->records), response->truncated};
}

Result<DHTStoreAck> DHTPeerClient::StoreRecord(const Context& ctx, const RoutingPeer& peer, const DHTRecord& record) {
  DHTStoreRecordRequestV1 request{1, record};
  if (auto st = ValidateDHTStoreRecordRequestV1(request); !st) return Fail(requestInvalid(st.error()).ToError());
  auto response = post<DHTStoreRecordRequestV1, DHTStoreRecordResponseV1>(ctx, peer, kDHTStoreRecordPath, request);
  if (!response) return Fail(response.error().ToError());
  if (auto st = ValidateDHTStoreRecordResponseV1(*response, request, peer.NodeID); !st) {
    return Fail(responseInvalid(st.error()).ToError());
  }
  return response->ack;
}

// ---- back-off ----

MeshTime backoffDHTPeerClient::now() const { return fromUnixMilli(clock_->NowMillis()); }

base::Status backoffDHTPeerClient::before(const Context& ctx, const RoutingPeer& peer) const {
  if (!inner_ || !clock_) return Fail(Error("DHT peer client is not initialized"));
  if (!health_) return base::Ok();
  transport::MeshPeerAllowance allowance = health_->Allow(peer.NodeID, peer.Seq, now());
  if (allowance.Allowed) return base::Ok();
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["peerNodeId"] = peer.NodeID;
    f["seq"] = peer.Seq;
    f["retryAfterMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(allowance.Wait).count();
    base::Diagnostic("dht_peer_backoff", f);
  }
  DHTPeerError refused{C::kTransport, "peer_backoff", 0, allowance.Wait,
                       Error("DHT peer is temporarily quarantined after a transport failure")};
  return Fail(refused.ToError());
}

void backoffDHTPeerClient::after(const Context& ctx, const RoutingPeer& peer, const std::optional<Error>& err) const {
  if (!health_) return;
  // A peer that answered and refused the request on its merits is reachable.
  bool reachable = !err;
  const DHTPeerError* pe = err ? err->As<DHTPeerError>() : nullptr;
  if (pe && pe->Class == C::kRemoteProblem &&
      (pe->HTTPStatus == 400 || pe->HTTPStatus == 409 || pe->HTTPStatus == 422)) {
    reachable = true;
  }
  const MeshTime at = now();
  if (reachable) {
    health_->RecordSuccess(peer.NodeID, peer.Seq);
  } else {
    health_->RecordFailure(peer.NodeID, peer.Seq, err, at);
  }
  if (!base::DiagnosticsEnabled()) return;
  transport::MeshPeerAllowance allowance = health_->Allow(peer.NodeID, peer.Seq, at);
  base::DiagnosticFields f;
  f["traceId"] = base::DiagnosticTraceID(ctx);
  f["peerNodeId"] = peer.NodeID;
  f["seq"] = peer.Seq;
  f["ok"] = !err;
  f["allowed"] = allowance.Allowed;
  f["retryAfterMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(allowance.Wait).count();
  f["deadlineExceeded"] = err && err->Is(base::ErrDeadlineExceeded);
  f["canceled"] = err && err->Is(base::ErrCanceled);
  if (pe) {
    f["errorClass"] = dhtPeerErrorClassToWire(pe->Class);
    f["httpStatus"] = pe->HTTPStatus;
  }
  base::Diagnostic("dht_peer_health_result", f);
}

Result<DHTFindNodeResponse> backoffDHTPeerClient::FindNode(const Context& ctx, const RoutingPeer& peer,
                                                           std::string_view targetKey, int64_t limit) {
  QEL_CHECK(before(ctx, peer));
  auto r = inner_->FindNode(ctx, peer, targetKey, limit);
  after(ctx, peer, r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

Result<DHTFindRecordResponse> backoffDHTPeerClient::FindRecord(const Context& ctx, const RoutingPeer& peer,
                                                               std::string_view recordType, std::string_view recordKey,
                                                               int64_t peerLimit, int64_t recordLimit) {
  QEL_CHECK(before(ctx, peer));
  auto r = inner_->FindRecord(ctx, peer, recordType, recordKey, peerLimit, recordLimit);
  after(ctx, peer, r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

Result<DHTStoreAck> backoffDHTPeerClient::StoreRecord(const Context& ctx, const RoutingPeer& peer,
                                                      const DHTRecord& record) {
  QEL_CHECK(before(ctx, peer));
  auto r = inner_->StoreRecord(ctx, peer, record);
  after(ctx, peer, r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

}  // namespace qel::mesh::dht
