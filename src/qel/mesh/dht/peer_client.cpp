#include "qel/mesh/dht/peer_client.hpp"

#include <algorithm>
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

struct ForwardCodeRule {
  std::string_view code;
  C cls;
  const base::ErrorCode* fixed;
};

constexpr std::array<ForwardCodeRule, 9> kForwardCodes = {{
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

// ---- pacing ----

namespace {

constexpr size_t kMaxPacedBuckets = 4096;
constexpr int kTooManyRequests = 429;

}  // namespace

DHTPeerPacer::DHTPeerPacer(DHTPeerPacerOptions o)
    : clock_(o.Clock ? std::move(o.Clock) : base::DefaultClock()),
      rate_(o.Rate > 0 ? o.Rate : kDHTPeerBudgetRate),
      burst_(o.Burst >= 1 ? o.Burst : kDHTPeerBudgetBurst - kDHTPeerBudgetReserve) {}

void DHTPeerPacer::refill(Bucket& b, Steady::time_point at) const {
  if (at <= b.refilledAt) return;  // a clock that went back adds nothing
  const double elapsed = std::chrono::duration<double>(at - b.refilledAt).count();
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.refilledAt = at;
}

// Full, open buckets are forgotten first: a peer seen again starts full,
// as its own limiter would have refilled by then.
void DHTPeerPacer::prune(Steady::time_point at) {
  for (auto& [key, b] : buckets_) refill(b, at);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.tokens >= burst_ && kv.second.notBefore <= at; });
  if (buckets_.size() >= kMaxPacedBuckets) buckets_.erase(buckets_.begin());
}

DHTPeerPacer::Bucket& DHTPeerPacer::entry(const std::string& key, Steady::time_point at) {
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    refill(it->second, at);
    return it->second;
  }
  if (buckets_.size() >= kMaxPacedBuckets) prune(at);
  return buckets_.emplace(key, Bucket{burst_, at, {}}).first->second;
}

std::optional<DHTPeerPacer::Steady::duration> DHTPeerPacer::Reserve(std::string_view operation, std::string_view peer,
                                                                    Steady::duration limit) {
  const Steady::time_point at = clock_->Monotonic();
  std::lock_guard lock(mu_);
  Bucket& b = entry(std::string(operation) + ":" + std::string(peer), at);
  // The token is due once the bucket has refilled to one; before notBefore
  // nothing is.
  Steady::duration wait = b.notBefore > at ? b.notBefore - at : Steady::duration::zero();
  if (b.tokens < 1) {
    const auto refill = std::chrono::ceil<Steady::duration>(std::chrono::duration<double>((1 - b.tokens) / rate_));
    wait = std::max(wait, refill);
  }
  if (wait > limit) return std::nullopt;
  b.tokens -= 1;
  return wait;
}

void DHTPeerPacer::Refused(std::string_view operation, std::string_view peer, Steady::duration retryAfter) {
  const Steady::time_point at = clock_->Monotonic();
  std::lock_guard lock(mu_);
  Bucket& b = entry(std::string(operation) + ":" + std::string(peer), at);
  b.tokens = std::min(b.tokens, 0.0);
  b.notBefore = std::max(b.notBefore, at + std::max(retryAfter, oneToken()));
}

// ---- back-off ----

BackoffDHTPeerClient::BackoffDHTPeerClient(std::shared_ptr<DHTPeerClientOps> inner,
                                           std::shared_ptr<transport::MeshPeerBackoffTracker> health,
                                           std::shared_ptr<const base::Clock> clock,
                                           std::shared_ptr<DHTPeerPacer> pacer, DHTPeerPaceWait wait)
    : inner_(std::move(inner)),
      health_(std::move(health)),
      clock_(std::move(clock)),
      pacer_(pacer ? std::move(pacer) : std::make_shared<DHTPeerPacer>(DHTPeerPacerOptions{clock_})),
      wait_(wait ? std::move(wait) : DHTPeerPaceWait([](const Context& ctx, std::chrono::nanoseconds d) {
        return ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(d));
      })) {}

MeshTime BackoffDHTPeerClient::now() const { return fromUnixMilli(clock_->NowMillis()); }

base::Status BackoffDHTPeerClient::pace(const Context& ctx, std::string_view operation, const RoutingPeer& peer) const {
  if (auto err = ctx.Err()) return Fail(peerError(C::kTransport, "request_canceled", *err).ToError());
  const auto limit = ctx.Remaining().value_or(kDHTPeerPaceWaitLimit);
  auto wait =
      pacer_->Reserve(operation, peer.NodeID, std::chrono::duration_cast<DHTPeerPacer::Steady::duration>(limit));
  if (!wait) {
    // Nothing was sent: like a back-off hold, this says nothing about the peer.
    DHTPeerError held{C::kTransport, "peer_backoff", 0, pacer_->oneToken(),
                      Error("DHT peer budget is spent for longer than the request may wait")};
    return Fail(held.ToError());
  }
  if (*wait > DHTPeerPacer::Steady::duration::zero() && !wait_(ctx, *wait)) {
    return Fail(peerError(C::kTransport, "request_canceled", ctx.Err().value_or(Error(base::ErrCanceled))).ToError());
  }
  return base::Ok();
}

template <class T, class Call>
Result<T> BackoffDHTPeerClient::call(const Context& ctx, std::string_view operation, const RoutingPeer& peer,
                                     const Call& send) const {
  QEL_CHECK(before(ctx, peer));
  QEL_CHECK(pace(ctx, operation, peer));
  Result<T> r = send();
  const DHTPeerError* pe = r ? nullptr : r.error().template As<DHTPeerError>();
  if (pe && pe->HTTPStatus == kTooManyRequests) {
    // The peer's budget ran out before ours did: wait what it asked, once.
    pacer_->Refused(operation, peer.NodeID, std::chrono::duration_cast<DHTPeerPacer::Steady::duration>(pe->RetryAfter));
    if (pace(ctx, operation, peer)) r = send();
  }
  after(ctx, peer, r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

base::Status BackoffDHTPeerClient::before(const Context& ctx, const RoutingPeer& peer) const {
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

void BackoffDHTPeerClient::after(const Context& ctx, const RoutingPeer& peer, const std::optional<Error>& err) const {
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

Result<DHTFindNodeResponse> BackoffDHTPeerClient::FindNode(const Context& ctx, const RoutingPeer& peer,
                                                           std::string_view targetKey, int64_t limit) {
  return call<DHTFindNodeResponse>(ctx, "find-node", peer,
                                   [&] { return inner_->FindNode(ctx, peer, targetKey, limit); });
}

Result<DHTFindRecordResponse> BackoffDHTPeerClient::FindRecord(const Context& ctx, const RoutingPeer& peer,
                                                               std::string_view recordType, std::string_view recordKey,
                                                               int64_t peerLimit, int64_t recordLimit) {
  return call<DHTFindRecordResponse>(ctx, "find-record", peer, [&] {
    return inner_->FindRecord(ctx, peer, recordType, recordKey, peerLimit, recordLimit);
  });
}

Result<DHTStoreAck> BackoffDHTPeerClient::StoreRecord(const Context& ctx, const RoutingPeer& peer,
                                                      const DHTRecord& record) {
  return call<DHTStoreAck>(ctx, "store-record", peer, [&] { return inner_->StoreRecord(ctx, peer, record); });
}

}  // namespace qel::mesh::dht
