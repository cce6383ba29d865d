/*
 * Sends DHT requests to other relays and describes their failures as DHTPeerError. DHTPeerClient
 * validates a request, resolves the peer's current advertisement, posts the JSON body and checks
 * the answer against the request. BackoffDHTPeerClient wraps such a client: it asks the health
 * tracker, waits for a token from DHTPeerPacer, sends, retries once after a 429 and reports the
 * outcome to the tracker. The pacer keeps one token bucket per operation and peer behind a mutex.
 * Both clients hand errors on as base errors with the DHTPeerError attached, which is how the
 * wrapper reads the status and the retry delay.
 */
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

// For failures found on this side: the HTTP status stays 0 and there is no retry delay.
DHTPeerError PeerError(C cls, std::string code, std::optional<Error> cause) {
  return DHTPeerError{cls, std::move(code), 0, std::chrono::nanoseconds::zero(), std::move(cause)};
}

DHTPeerError ResolveError(std::string code, const Error& specific) {
  return PeerError(C::kResolve, std::move(code), JoinDHTCause(ErrDHTPeerAdvertisementUnavailable, specific));
}

DHTPeerError RequestInvalid(const Error& specific) {
  return PeerError(C::kRequestValidation, "invalid_dht_request", JoinDHTCause(ErrDHTPeerRequestInvalid, specific));
}

DHTPeerError ResponseInvalid(const Error& specific) {
  return PeerError(C::kResponseValidation, "invalid_dht_response", JoinDHTCause(ErrRemoteDHTResponseInvalid, specific));
}

// The rule does not own the code it points to; the pointer must refer to an object with static
// lifetime, as the constexpr table requires.
struct ForwardCodeRule {
  std::string_view code;
  C cls;
  const base::ErrorCode* fixed;
};

// Maps the problem code of a failed exchange to an error class and a fixed cause. Codes must match
// exactly. A code that is absent here keeps the class kRemoteProblem and gets
// ErrRemoteDHTServiceProblem, so a new code needs a row only if callers must tell it apart.
constexpr std::array<ForwardCodeRule, 10> kForwardCodes = {{
    {"dht_record_stale", C::kRemoteProblem, &ErrRemoteDHTStateConflict},
    {"dht_record_conflict", C::kRemoteProblem, &ErrRemoteDHTStateConflict},
    {"dht_record_rejected", C::kRemoteProblem, &ErrRemoteDHTValidationRejected},
    {"invalid_dht_request", C::kRemoteProblem, &ErrRemoteDHTValidationRejected},
    {"mesh_dht_unavailable", C::kRemoteProblem, &ErrRemoteDHTServiceUnavailable},
    {"dht_storage_full", C::kRemoteProblem, &ErrRemoteDHTServiceUnavailable},
    {"dht_group_authority_unavailable", C::kRemoteProblem, &ErrRemoteDHTServiceUnavailable},
    {"payload_too_large", C::kRemoteProblem, &ErrRemoteDHTResponseTooLarge},
    {"dht_response_too_large", C::kRemoteProblem, &ErrRemoteDHTResponseTooLarge},
    {"target_response_invalid", C::kResponseValidation, &ErrRemoteDHTResponseInvalid},
}};

template <class T>
base::Result<T> AsResult(std::expected<T, DHTPeerError> r) {
  if (r) return std::move(*r);
  return Fail(r.error().ToError());
}

}  // namespace

// The switch has no default, so a compiler can warn when a new class lacks a name; a value outside
// the enum gives an empty string.
std::string_view DhtPeerErrorClassToWire(DHTPeerErrorClass c) {
  switch (c) {
    case C::kTransport: return "transport";
    case C::kRequestValidation: return "request_validation";
    case C::kResponseValidation: return "response_validation";
    case C::kResolve: return "resolve";
    case C::kRemoteProblem: return "remote_problem";
  }
  return "";
}

// A back-off refusal, for example, reads "DHT peer transport peer_backoff: DHT peer is temporarily
// quarantined after a transport failure". An empty code or a missing cause is left out together
// with its separator.
std::string DHTPeerError::Text() const {
  std::string out = "DHT peer " + std::string(DhtPeerErrorClassToWire(errorClass));
  if (!code.empty()) out += " " + code;
  if (cause) out += ": " + cause->Text();
  return out;
}

// Wraps the cause so that it can still be matched, and attaches this whole struct, which
// BackoffDHTPeerClient::call and After get back with As. The code and the retry delay are attached
// on their own as well, for readers that do not know this type.
Error DHTPeerError::ToError() const {
  Error e = cause ? Error::Wrapped(Text(), *cause) : Error(Text());
  return e.WithDetail(*this)
      .WithDetail(::qel::base::DiagnosticCode{code})
      .WithDetail(transport::PeerClientRetryAfter{retryAfter});
}

// Keeps both errors: the fixed code names the general kind for callers that match on it, the
// specific one says what happened.
Error JoinDHTCause(const base::ErrorCode& fixed, const Error& specific) {
  return Error::Join({Error(fixed), specific});
}

// An error without a ForwardError in it counts as a transport failure. Otherwise the status, code
// and retry delay are carried over, and the code alone decides the class and the fixed cause.
DHTPeerError MapDHTPeerForwardError(const Error& err) {
  const auto* fe = err.As<transport::ForwardError>();
  if (!fe) return PeerError(C::kTransport, "dht_transport_failed", err);
  DHTPeerError out{C::kRemoteProblem, fe->code, fe->httpStatus, fe->retryAfter, std::nullopt};
  if (fe->code == "catalog_snapshot_changed") {
    // Data moved under the exchange; the peer is not to blame.
    out.cause = JoinDHTCause(ErrCatalogSnapshotChanged, err);
    return out;
  }
  const base::ErrorCode* fixed = &ErrRemoteDHTServiceProblem;
  for (const auto& rule : kForwardCodes) {
    if (rule.code == fe->code) {
      out.errorClass = rule.cls;
      fixed = rule.fixed;
      break;
    }
  }
  out.cause = JoinDHTCause(*fixed, err);
  return out;
}

// Turns a routing entry into an address to send to. The entry's own fields are checked first, so a
// malformed one costs no resolver call, and the advertisement found must then agree with what the
// table recorded.
std::expected<transport::ForwardTarget, DHTPeerError> DHTPeerClient::ResolveTarget(const Context& ctx,
                                                                                   const RoutingPeer& peer) const {
  const MeshTime now = FromUnixMilli(clock_->NowMillis());
  if (auto st = ValidateDHTKey(peer.nodeID); !st) return std::unexpected(ResolveError("dht_peer_invalid", st.error()));
  // A record hash is held to the same form as a DHT key, 64 lowercase hex characters, so the key
  // check serves for both.
  if (!ValidateDHTKey(peer.recordHash)) {
    return std::unexpected(ResolveError("dht_peer_advertisement_invalid", Error("routing peer recordHash is invalid")));
  }
  // Bounds both numbers to what a JSON number can carry exactly. A seq of 0 is refused too.
  if (peer.seq == 0 || peer.seq > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger) || peer.expiresAt < 1 ||
      peer.expiresAt > unsea::kMaxSafeJSONInteger) {
    return std::unexpected(
        ResolveError("dht_peer_advertisement_stale", Error("routing peer metadata is stale or invalid")));
  }
  auto found = resolver_(ctx, peer.nodeID, now);
  if (!found) return std::unexpected(ResolveError("dht_peer_resolve_failed", found.error()));
  // The resolver can succeed and still find nothing; that gets a code of its own, apart from a
  // failed resolve.
  if (!*found) {
    return std::unexpected(
        ResolveError("dht_peer_unresolved", Error("no current relay advertisement exists for the routing peer")));
  }
  const RelayAdvertisement& ad = **found;
  if (ad.nodeId != peer.nodeID) {
    return std::unexpected(ResolveError("dht_peer_identity_mismatch",
                                        Error("resolved advertisement nodeId does not match the routing peer")));
  }
  // Needed to compare two advertisements with the same seq. If the table holds seq 5, an
  // advertisement at seq 6 passes with whatever hash, one at seq 5 passes only with the recorded
  // hash, and one at seq 4 is refused.
  auto hash = CatalogRecordHash(ad);
  if (!hash) return std::unexpected(ResolveError("dht_peer_advertisement_invalid", hash.error()));
  // A newer advertisement than the table recorded is fine; an older one,
  // or another one at the same seq, is not.
  if (ad.seq < peer.seq || (ad.seq == peer.seq && *hash != peer.recordHash)) {
    return std::unexpected(ResolveError("dht_peer_advertisement_conflict",
                                        Error("resolved advertisement is stale or conflicts with routing metadata")));
  }
  return transport::ForwardTarget{ad, ""};
}

// The path shared by the three requests. It checks size and JSON form only; the callers validate
// the request before and the response after, since those rules differ by type.
template <class Request, class Response>
std::expected<Response, DHTPeerError> DHTPeerClient::Post(const Context& ctx, const RoutingPeer& peer,
                                                          std::string_view path, const Request& request) const {
  // Must come first, because ResolveTarget uses the resolver and the clock without checking them.
  if (!post_ || !resolver_ || !clock_) {
    return std::unexpected(
        PeerError(C::kTransport, "dht_client_unavailable",
                  JoinDHTCause(ErrRemoteDHTServiceUnavailable, Error("DHT peer client is not initialized"))));
  }
  // A request that is already cancelled stops here, before the resolver or the peer is called.
  if (auto err = ctx.Err()) return std::unexpected(PeerError(C::kTransport, "request_canceled", *err));
  auto target = ResolveTarget(ctx, peer);
  if (!target) return std::unexpected(target.error());
  auto body = base::EncodeJSON(request);
  if (!body) return std::unexpected(RequestInvalid(body.error()));
  if (body->empty() || body->size() > kMaxDHTRequestBytes) {
    return std::unexpected(RequestInvalid(Error("encoded DHT request exceeds the protocol body limit")));
  }
  // The response limit goes along with the call, as the body is not measured again below.
  transport::AuthenticatedJSONOutcome out =
      post_(ctx, *target, path, *body, static_cast<int64_t>(kMaxDHTResponseBytes));
  if (out.err) return std::unexpected(MapDHTPeerForwardError(*out.err));
  Response response;
  if (auto st = unsea::DecodeStrictJSON(out.result.body, response); !st)
    return std::unexpected(ResponseInvalid(st.error()));
  return response;
}

// An invalid request fails before Post, so neither the resolver nor the peer sees it. The request
// is kept after sending because the answer is validated against it.
Result<DHTFindNodeResponse> DHTPeerClient::FindNode(const Context& ctx, const RoutingPeer& peer,
                                                    std::string_view targetKey, int64_t limit) {
  DHTFindNodeRequestV1 request{1, std::string(targetKey), limit};
  if (auto st = ValidateDHTFindNodeRequestV1(request); !st) return Fail(RequestInvalid(st.error()).ToError());
  auto response = Post<DHTFindNodeRequestV1, DHTFindNodeResponseV1>(ctx, peer, kDHTFindNodePath, request);
  if (!response) return Fail(response.error().ToError());
  if (auto st = ValidateDHTFindNodeResponseV1(*response, request); !st) {
    return Fail(ResponseInvalid(st.error()).ToError());
  }
  // The peer list is dereferenced only after the validation above has passed; keep that order.
  return DHTFindNodeResponse{std::move(*response->peers)};
}

Result<DHTFindRecordResponse> DHTPeerClient::FindRecord(const Context& ctx, const RoutingPeer& peer,
                                                        std::string_view recordType, std::string_view recordKey,
                                                        int64_t peerLimit, int64_t recordLimit) {
  DHTFindRecordRequestV1 request{1, std::string(recordType), std::string(recordKey), peerLimit, recordLimit};
  if (auto st = ValidateDHTFindRecordRequestV1(request); !st) return Fail(RequestInvalid(st.error()).ToError());
  auto response = Post<DHTFindRecordRequestV1, DHTFindRecordResponseV1>(ctx, peer, kDHTFindRecordPath, request);
  if (!response) return Fail(response.error().ToError());
  if (auto st = ValidateDHTFindRecordResponseV1(*response, request); !st) {
    return Fail(ResponseInvalid(st.error()).ToError());
  }
  // As in FindNode, both lists may be dereferenced only once the response has been validated.
  return DHTFindRecordResponse{std::move(*response->peers), std::move(*response->records), response->truncated};
}

Result<DHTStoreAck> DHTPeerClient::StoreRecord(const Context& ctx, const RoutingPeer& peer, const DHTRecord& record) {
  DHTStoreRecordRequestV1 request{1, record};
  if (auto st = ValidateDHTStoreRecordRequestV1(request); !st) return Fail(RequestInvalid(st.error()).ToError());
  auto response = Post<DHTStoreRecordRequestV1, DHTStoreRecordResponseV1>(ctx, peer, kDHTStoreRecordPath, request);
  if (!response) return Fail(response.error().ToError());
  // The peer's node id is passed in as well, so the acknowledgement is checked against the relay
  // that was addressed and not just against the request.
  if (auto st = ValidateDHTStoreRecordResponseV1(*response, request, peer.nodeID); !st) {
    return Fail(ResponseInvalid(st.error()).ToError());
  }
  return response->ack;
}

// ---- pacing ----

namespace {

// Bounds the memory of the pacer. Each operation has its own bucket for a peer, so three
// operations on one peer can take three places.
constexpr size_t kMaxPacedBuckets = 4096;
constexpr int kTooManyRequests = 429;

}  // namespace

// Unusable options fall back to defaults. The rate must be above 0 because Reserve divides by it,
// and the burst must be at least 1 or a bucket could not hold one whole token. The default burst
// stays below the full budget by the reserve.
DHTPeerPacer::DHTPeerPacer(DHTPeerPacerOptions o)
    : clock_(o.clock ? std::move(o.clock) : base::DefaultClock()),
      rate_(o.rate > 0 ? o.rate : kDHTPeerBudgetRate),
      burst_(o.burst >= 1 ? o.burst : kDHTPeerBudgetBurst - kDHTPeerBudgetReserve) {}

// Adds the tokens earned since the last refill, up to the burst. With a rate of 2 per second, a
// bucket at -1 holds 2 tokens after 1.5 s: a debt is paid off before anything can be spent.
void DHTPeerPacer::Refill(Bucket& b, Steady::time_point at) const {
  if (at <= b.refilledAt) return;  // a clock that went back adds nothing
  const double elapsed = std::chrono::duration<double>(at - b.refilledAt).count();
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.refilledAt = at;
}

// Full, open buckets are forgotten first: a peer seen again starts full,
// as its own limiter would have refilled by then.
void DHTPeerPacer::Prune(Steady::time_point at) {
  // Refilled first so that the test below compares each bucket as it stands now, not as it was
  // when last used.
  for (auto& [key, b] : buckets_) Refill(b, at);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.tokens >= burst_ && kv.second.notBefore <= at; });
  // If no bucket was full, one is dropped anyway, along with its debt or hold. This makes room for
  // the new one, so the map stays within kMaxPacedBuckets.
  if (buckets_.size() >= kMaxPacedBuckets) buckets_.erase(buckets_.begin());
}

// Finds or creates the bucket and brings it up to date. The caller must hold the mutex for as long
// as it uses the reference, since another call could prune the bucket.
DHTPeerPacer::Bucket& DHTPeerPacer::entry(const std::string& key, Steady::time_point at) {
  if (auto it = buckets_.find(key); it != buckets_.end()) {
    Refill(it->second, at);
    return it->second;
  }
  // Pruning comes before the insert, so the bucket about to be returned cannot be the one removed.
  if (buckets_.size() >= kMaxPacedBuckets) Prune(at);
  return buckets_.emplace(key, Bucket{burst_, at, {}}).first->second;
}

// Takes a token in advance and returns how long the caller must wait before sending. At a rate of
// 2 per second and 0.5 tokens left, the first caller waits 0.25 s and leaves -0.5, and the next
// one waits 0.75 s. The negative balance is what spaces waiting callers out.
std::optional<DHTPeerPacer::Steady::duration> DHTPeerPacer::Reserve(std::string_view operation, std::string_view peer,
                                                                    Steady::duration limit) {
  // Read before the lock is taken, so another thread may already have refilled the bucket at a
  // later time; Refill then adds nothing.
  const Steady::time_point at = clock_->Monotonic();
  std::lock_guard lock(mu_);
  Bucket& b = entry(std::string(operation) + ":" + std::string(peer), at);
  // The token is due once the bucket has refilled to one; before notBefore
  // nothing is.
  Steady::duration wait = b.notBefore > at ? b.notBefore - at : Steady::duration::zero();
  if (b.tokens < 1) {
    // Rounded up, so that the wait does not end just short of a whole token.
    const auto refill = std::chrono::ceil<Steady::duration>(std::chrono::duration<double>((1 - b.tokens) / rate_));
    wait = std::max(wait, refill);
  }
  // Tested before the token is taken: a caller that cannot wait that long leaves the balance as it
  // was for the others.
  if (wait > limit) return std::nullopt;
  b.tokens -= 1;
  return wait;
}

// Records that the peer itself turned a call down, which means that its budget is lower than the
// local count.
void DHTPeerPacer::Refused(std::string_view operation, std::string_view peer, Steady::duration retryAfter) {
  const Steady::time_point at = clock_->Monotonic();
  std::lock_guard lock(mu_);
  Bucket& b = entry(std::string(operation) + ":" + std::string(peer), at);
  // Spends what is left but keeps a debt: 3 tokens become 0, while -2 stays -2, so reservations
  // already handed out still count.
  b.tokens = std::min(b.tokens, 0.0);
  // A hold can only grow. If one already runs for 5 s more, a refusal asking for 2 s leaves it
  // alone, and a refusal without a delay still holds for OneToken().
  b.notBefore = std::max(b.notBefore, at + std::max(retryAfter, OneToken()));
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
        // The default wait sleeps on the context, so cancelling the request also ends the wait.
        return ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(d));
      })) {}

MeshTime BackoffDHTPeerClient::Now() const { return FromUnixMilli(clock_->NowMillis()); }

// Reserves a token and waits until it is due. Success means that the caller may send now.
base::Status BackoffDHTPeerClient::Pace(const Context& ctx, std::string_view operation, const RoutingPeer& peer) const {
  if (auto err = ctx.Err()) return Fail(PeerError(C::kTransport, "request_canceled", *err).ToError());
  // The wait may use up the time the context has left; if the context reports none, the fixed
  // limit applies.
  const auto limit = ctx.Remaining().value_or(kDHTPeerPaceWaitLimit);
  auto wait =
      pacer_->Reserve(operation, peer.nodeID, std::chrono::duration_cast<DHTPeerPacer::Steady::duration>(limit));
  if (!wait) {
    // Nothing was sent: like a back-off hold, this says nothing about the peer.
    DHTPeerError held{C::kTransport, "peer_backoff", 0, pacer_->OneToken(),
                      Error("DHT peer budget is spent for longer than the request may wait")};
    return Fail(held.ToError());
  }
  // Reached when the wait was cut short. The token reserved above stays spent.
  if (*wait > DHTPeerPacer::Steady::duration::zero() && !wait_(ctx, *wait)) {
    return Fail(PeerError(C::kTransport, "request_canceled", ctx.Err().value_or(Error(base::ErrCanceled))).ToError());
  }
  return base::Ok();
}

// Wraps one request: health check, pacing, send, report. An early return from Before or Pace skips
// After, so a request held back on this side is not counted against the peer. The send callback
// can run twice and must not move from what it captures.
template <class T, class Call>
Result<T> BackoffDHTPeerClient::call(const Context& ctx, std::string_view operation, const RoutingPeer& peer,
                                     const Call& send) const {
  // Has to come first, since it also checks that the inner client and the clock exist.
  QEL_CHECK(Before(ctx, peer));
  QEL_CHECK(Pace(ctx, operation, peer));
  Result<T> r = send();
  const DHTPeerError* pe = r ? nullptr : r.error().template As<DHTPeerError>();
  if (pe && pe->httpStatus == kTooManyRequests) {
    // The peer's budget ran out before ours did: wait what it asked, once.
    pacer_->Refused(operation, peer.nodeID, std::chrono::duration_cast<DHTPeerPacer::Steady::duration>(pe->retryAfter));
    // The hold set by Refused is already in force, so this waits for the peer's delay. If the peer
    // asked for 3 s and only 2 s remain, Pace fails and the first 429 stays the result. The second
    // send overwrites r, so pe must not be used after it.
    if (Pace(ctx, operation, peer)) r = send();
  }
  // Reports once, for the final outcome: a 429 followed by a successful retry counts as a success.
  After(ctx, peer, r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

// Decides whether the peer may be called at all. Without a health tracker there is no back-off and
// each peer is allowed.
base::Status BackoffDHTPeerClient::Before(const Context& ctx, const RoutingPeer& peer) const {
  if (!inner_ || !clock_) return Fail(Error("DHT peer client is not initialized"));
  if (!health_) return base::Ok();
  transport::MeshPeerAllowance allowance = health_->Allow(peer.nodeID, peer.seq, Now());
  if (allowance.allowed) return base::Ok();
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["peerNodeId"] = peer.nodeID;
    f["seq"] = peer.seq;
    f["retryAfterMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(allowance.wait).count();
    base::Diagnostic("dht_peer_backoff", f);
  }
  // Carries the remaining hold as the retry delay, so the caller can tell when another attempt
  // makes sense.
  DHTPeerError refused{C::kTransport, "peer_backoff", 0, allowance.wait,
                       Error("DHT peer is temporarily quarantined after a transport failure")};
  return Fail(refused.ToError());
}

// Translates the outcome into peer health. Success counts as reachable, and so does a remote 400,
// 409 or 422; a 429 left over after the retry or a 503 with another code than dht_storage_full is
// recorded as a failure, with its error.
void BackoffDHTPeerClient::After(const Context& ctx, const RoutingPeer& peer, const std::optional<Error>& err) const {
  if (!health_) return;
  // A peer that answered and refused the request on its merits is reachable.
  bool reachable = !err;
  const DHTPeerError* pe = err ? err->As<DHTPeerError>() : nullptr;
  // So is one whose storage share for this relay is full: the relay's other
  // calls to it must not wait for that.
  if (pe && pe->errorClass == C::kRemoteProblem &&
      (pe->httpStatus == 400 || pe->httpStatus == 409 || pe->httpStatus == 422 || pe->code == "dht_storage_full")) {
    reachable = true;
  }
  // One time serves both the record and the query below, so the diagnostic shows the state that
  // this outcome led to.
  const MeshTime at = Now();
  if (reachable) {
    health_->RecordSuccess(peer.nodeID, peer.seq);
  } else {
    health_->RecordFailure(peer.nodeID, peer.seq, err, at);
  }
  if (!base::DiagnosticsEnabled()) return;
  transport::MeshPeerAllowance allowance = health_->Allow(peer.nodeID, peer.seq, at);
  base::DiagnosticFields f;
  f["traceId"] = base::DiagnosticTraceID(ctx);
  f["peerNodeId"] = peer.nodeID;
  f["seq"] = peer.seq;
  // This is about the request, not the peer: a 409 logs false here although it was recorded as a
  // success above.
  f["ok"] = !err;
  f["allowed"] = allowance.allowed;
  f["retryAfterMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(allowance.wait).count();
  f["deadlineExceeded"] = err && err->Is(base::ErrDeadlineExceeded);
  f["canceled"] = err && err->Is(base::ErrCanceled);
  if (pe) {
    f["errorClass"] = DhtPeerErrorClassToWire(pe->errorClass);
    f["httpStatus"] = pe->httpStatus;
  }
  base::Diagnostic("dht_peer_health_result", f);
}

Result<DHTFindNodeResponse> BackoffDHTPeerClient::FindNode(const Context& ctx, const RoutingPeer& peer,
                                                           std::string_view targetKey, int64_t limit) {
  // The name selects the bucket, so a spent find-node budget does not hold up other operations on
  // the same peer. The lambda may capture by reference because call runs it before returning.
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
  // After a 429 the same record is sent a second time, unchanged.
  return call<DHTStoreAck>(ctx, "store-record", peer, [&] { return inner_->StoreRecord(ctx, peer, record); });
}

}  // namespace qel::mesh::dht
