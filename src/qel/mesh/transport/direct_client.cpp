// DirectClient construction, per-node entries, endpoint choice and target
// verification.

#include "qel/mesh/transport/direct_client.hpp"

#include <utility>

#include "qel/base/base64.hpp"

namespace qel::mesh::transport {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Build falls back on these for settings that are zero or negative. kMaxHandshakeTTL only decides
// whether a given TTL is accepted, while kMaxForwardResponseBytesLimit serves as both default and
// ceiling.
constexpr std::chrono::milliseconds kDefaultRequestTimeout = 20s;
constexpr std::chrono::milliseconds kDefaultDirectAttemptTimeout = 10s;
constexpr std::chrono::milliseconds kDefaultConnectTimeout = 3s;
constexpr std::chrono::milliseconds kDefaultHandshakeTTL = 60s;
constexpr std::chrono::milliseconds kMaxHandshakeTTL = 120s;
constexpr std::chrono::milliseconds kDefaultSessionRefreshBefore = 30s;
constexpr int64_t kDefaultMaxCachedSessions = 256;
constexpr int64_t kMaxForwardResponseBytesLimit = 65536;

// A value out of range is replaced by the default, not clamped to the maximum: 120 s stays 120 s,
// but 121 s becomes 60 s, as does 0.
std::chrono::milliseconds HandshakeTTL(std::chrono::milliseconds v) {
  return (v <= 0ms || v > kMaxHandshakeTTL) ? kDefaultHandshakeTTL : v;
}

// Needs both the capability flag and an exact protocol match, so an empty protocol list counts as
// no offer. VerifyTarget asks this of the presented advertisement and again of the live one.
bool OffersMeshRouting(const RelayAdvertisement& ad) {
  if (!ad.capabilities.meshRouting) return false;
  for (const std::string& p : ad.capabilities.protocols) {
    if (p == kMeshProtocolV1) return true;
  }
  return false;
}

Result<std::string> AdvertisementHash(const RelayAdvertisement& ad) {
  // Viewed as its payload type, so only the payload enters the hash and two advertisements with
  // equal payloads hash alike.
  const RelayAdvertisementPayload& payload = ad;
  return unsea::DomainHashHex(kRelayAdvertisementDomain, payload);
}

}  // namespace

namespace {

// Adapts a shared client to the verifier interface and passes the arguments on unchanged. The
// pointer must not be null, since Fetch dereferences it without a check.
class IdentityClientVerifier final : public RelayIdentityVerifier {
 public:
  explicit IdentityClientVerifier(std::shared_ptr<const RelayIdentityClient> client) : client_(std::move(client)) {}
  Result<RelayAdvertisement> Fetch(const Context& ctx, std::string_view endpoint, std::string_view expectedNodeID,
                                   std::string_view expectedServerPub) const override {
    return client_->Fetch(ctx, endpoint, expectedNodeID, expectedServerPub);
  }

 private:
  std::shared_ptr<const RelayIdentityClient> client_;
};

}  // namespace

std::shared_ptr<const RelayIdentityVerifier> relayIdentityVerifier(std::shared_ptr<const RelayIdentityClient> client) {
  return std::make_shared<IdentityClientVerifier>(std::move(client));
}

std::shared_ptr<const RelayIdentityVerifier> relayIdentityVerifier(RelayIdentityClient client) {
  return relayIdentityVerifier(std::make_shared<const RelayIdentityClient>(std::move(client)));
}

// ---- gate ----

base::Status SessionEntry::lock(const Context& ctx) {
  // A context that has already ended is refused even when the gate is free.
  if (auto err = ctx.Err()) return Fail(*err);
  std::shared_ptr<GateState> g = gate_;
  // Cancellation wakes the waiter; a deadline is waited for directly.
  base::CancelRegistration reg = ctx.OnCancel([g] {
    // Taking mu before notifying prevents a lost wakeup: a waiter holds mu from its ctx.Err()
    // check until it sleeps, so the cancellation cannot fall between the two.
    std::lock_guard lk(g->mu);
    g->cv.notify_all();
  });
  // Locked after the registration because the callback takes mu itself. Being declared later, lk
  // is also released before reg is destroyed, so a callback still running at that point can get
  // the mutex.
  std::unique_lock lk(g->mu);
  // A wakeup proves nothing by itself: it may be spurious, a timeout, a cancellation, or a release
  // that another waiter has already used. Each round therefore checks the context and the flag
  // again.
  while (g->held) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto deadline = ctx.Deadline()) {
      g->cv.wait_until(lk, *deadline);
    } else {
      g->cv.wait(lk);
    }
  }
  g->held = true;
  // The context may have ended while the gate was becoming free. The gate is given back before
  // failing, so a caller that gets an error never has to unlock.
  if (auto err = ctx.Err()) {
    g->held = false;
    g->cv.notify_all();
    return Fail(*err);
  }
  return base::Ok();
}

// Call once for each successful lock. The holder is not recorded or checked, so an extra call
// would open the gate while another task is using the entry.
void SessionEntry::unlock() {
  std::lock_guard lk(gate_->mu);
  gate_->held = false;
  // Every waiter re-checks; one takes the gate, the others wait again.
  gate_->cv.notify_all();
}

// ---- construction ----

Result<std::shared_ptr<DirectClient>> DirectClient::Create(const unsea::SigningIdentity& identity,
                                                           DirectClientOptions options) {
  return Build(identity, std::move(options), std::nullopt);
}

Result<std::shared_ptr<DirectClient>> DirectClient::CreateForTest(const unsea::SigningIdentity& identity,
                                                                  DirectClientOptions options,
                                                                  base::http::PolicyTestTransport transport) {
  return Build(identity, std::move(options), std::move(transport));
}

Result<std::shared_ptr<DirectClient>> DirectClient::Build(const unsea::SigningIdentity& identity,
                                                          DirectClientOptions options,
                                                          std::optional<base::http::PolicyTestTransport> transport) {
  // Both factories come through here. Everything that can be refused is checked before the object
  // exists, so the caller gets either an error or a fully configured client.
  if (identity.NodeID().empty() || identity.ServerPub().empty()) {
    return Fail(Error("mesh direct client requires a signing identity"));
  }
  if (!options.localAdvertisement) return Fail(Error("mesh direct client requires a local advertisement source"));
  // The source is called once here to compare its node id and key with the identity. It is kept
  // for later use, and this check covers only the advertisement it returns now.
  RelayAdvertisement local = options.localAdvertisement();
  if (local.nodeId != identity.NodeID() || local.serverPub != identity.ServerPub()) {
    return Fail(Error("mesh direct client local advertisement does not belong to its signing identity"));
  }

  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DirectClient> c(new DirectClient());
  c->onPeerSuccess_ = std::move(options.onPeerSuccess);
  c->identity_ = identity;
  c->localAdvertisement_ = std::move(options.localAdvertisement);
  c->policy_ = options.endpointPolicy;
  c->now_ = options.now ? std::move(options.now) : base::DefaultClock();
  c->random_ = options.random ? std::move(options.random) : base::DefaultRandom();
  c->requestTimeout_ = options.requestTimeout > 0ms ? options.requestTimeout : kDefaultRequestTimeout;
  c->directAttemptTimeout_ =
      options.directAttemptTimeout > 0ms ? options.directAttemptTimeout : kDefaultDirectAttemptTimeout;
  // Must follow the line that settles directAttemptTimeout_. With an attempt timeout of 2 s and no
  // connect timeout given, the result is min(3 s, 2 s) = 2 s.
  c->connectTimeout_ = std::min(options.connectTimeout > 0ms ? options.connectTimeout : kDefaultConnectTimeout,
                                c->directAttemptTimeout_);
  c->challengeTTL_ = HandshakeTTL(options.challengeTTL);
  c->sessionRequestTTL_ = HandshakeTTL(options.sessionRequestTTL);
  c->sessionRefreshBefore_ =
      options.sessionRefreshBefore > 0ms ? options.sessionRefreshBefore : kDefaultSessionRefreshBefore;
  c->maxCachedSessions_ = options.maxCachedSessions > 0 ? options.maxCachedSessions : kDefaultMaxCachedSessions;
  // 0 and 100000 both become 65536, while 1000 is kept.
  c->maxForwardResponseBytes_ =
      (options.maxForwardResponseBytes <= 0 || options.maxForwardResponseBytes > kMaxForwardResponseBytesLimit)
          ? kMaxForwardResponseBytesLimit
          : options.maxForwardResponseBytes;

  // With a supplied verifier identityClient_ stays null, which is why CloseIdleConnections tests
  // it and hasOwnIdentityClient returns false.
  if (options.identityVerifier) {
    c->identityVerifier_ = std::move(options.identityVerifier);
  } else {
    // A relay that never answers the identity fetch is given up on as soon
    // as one that never answers the call itself.
    auto identityClient = std::make_shared<RelayIdentityClient>(c->policy_, c->requestTimeout_);
    // Has to happen before the client is stored, because identityClient_ points to a const object.
    identityClient->SetConnectTimeout(c->connectTimeout_);
    c->identityClient_ = std::move(identityClient);
    // The verifier shares this same client, so closing idle connections through identityClient_
    // reaches the ones that identity fetches use.
    c->identityVerifier_ = relayIdentityVerifier(c->identityClient_);
  }
  c->httpClient_ = transport ? c->policy_.NewHTTPClientForTest(c->requestTimeout_, std::move(*transport))
                             : c->policy_.NewHTTPClient(c->requestTimeout_);
  return c;
}

void DirectClient::CloseIdleConnections() const {
  if (httpClient_) httpClient_->CloseIdleConnections();
  if (identityClient_) identityClient_->CloseIdleConnections();
}

// Validity times come from the injected clock. The durations in diagnostics use steady_clock and
// do not follow it.
MeshTime DirectClient::Now() const { return FromUnixMilli(now_->NowMillis()); }

// ---- entries and random values ----

std::shared_ptr<SessionEntry> DirectClient::CacheEntry(const std::string& nodeID) {
  std::lock_guard lk(sessionsMu_);
  if (auto it = sessions_.find(nodeID); it != sessions_.end()) return it->second;
  // With a limit of 256, the 257th node displaces one entry and the size stays at 256. The map has
  // no age order, so the entry dropped may be one used a moment ago.
  if (static_cast<int64_t>(sessions_.size()) >= maxCachedSessions_ && !sessions_.empty()) {
    // evictOneSessionLocked: any entry; tasks that still hold it keep using
    // it, and what they store there afterwards is lost.
    sessions_.erase(sessions_.begin());
  }
  // A new entry has an empty verification, and its empty node id makes VerifyTarget treat the
  // first lookup as a miss.
  auto entry = std::make_shared<SessionEntry>();
  sessions_.emplace(nodeID, entry);
  return entry;
}

size_t DirectClient::CachedEntryCount() const {
  std::lock_guard lk(sessionsMu_);
  return sessions_.size();
}

Result<std::string> DirectClient::RandomValue() const {
  std::lock_guard lk(randomMu_);
  auto value = base::RandomToken(*random_, static_cast<int>(kPeerRandomBytes));
  if (!value) return Fail(Error::Wrapped("generate peer request random value: " + value.error().Text(), value.error()));
  return value;
}

// ---- endpoint choice ----

Result<std::string> DirectClient::SelectEndpoint(const Context& ctx, std::string_view requested,
                                                 const RelayAdvertisement& advertisement) const {
  // The first listed URL is returned as it stands, without asking the policy here. On a cache miss
  // VerifyTarget passes the policy to the validation of the whole advertisement.
  if (requested.empty()) {
    if (advertisement.endpoints.empty()) return Fail(Error("target relay has no endpoint"));
    return advertisement.endpoints.front().url;
  }
  // The normalized form is compared exactly with the advertised URLs, so an endpoint the policy
  // accepts is still refused unless the target lists it.
  std::string origin = QEL_TRY(policy_.NormalizeAndValidate(ctx, requested));
  for (const RelayEndpoint& e : advertisement.endpoints) {
    if (e.url == origin) return origin;
  }
  return Fail(Error("selected endpoint is absent from the target advertisement"));
}

// ---- target verification ----

DirectClient::VerifiedTarget DirectClient::VerifyTarget(const Context& ctx, const ForwardTarget& target) {
  // Two advertisements are in play: the presented one from the caller and the live one fetched
  // from the relay. Cheap local checks come first, then the gate and the cache, then the fetch and
  // the comparisons. A failure leaves any earlier cached verification in place.
  const RelayAdvertisement& presented = target.advertisement;
  const bool diag = base::DiagnosticsEnabled();
  const auto started = std::chrono::steady_clock::now();
  VerifiedTarget out;

  // Only fills in the outcome; each use must be followed by returning finish(). The advertisement
  // and endpoint are cleared so that a failed outcome carries no target, and `about` selects the
  // advertisement the failure result describes.
  auto fail = [&](std::string code, std::optional<Error> cause, const RelayAdvertisement& about) {
    ForwardError fe = ForwardFailure(ForwardClassification::kRetryable, std::move(code), std::move(cause));
    out.result = ForwardFailureResult(fe, about);
    out.err = std::move(fe);
    out.advertisement = RelayAdvertisement{};
    out.endpoint.clear();
  };
  // Every exit goes through here, so each outcome is reported when diagnostics are on. The
  // explicit move avoids a copy, as `out` is a captured reference, and leaves it spent: call this
  // once, as the last step.
  auto finish = [&]() -> VerifiedTarget {
    if (diag) {
      base::DiagnosticFields f;
      f["sourceNodeId"] = identity_.NodeID();
      f["cacheHit"] = out.cacheHit;
      TransportDiagnosticError(f, out.err ? std::optional<Error>(out.err->ToError()) : std::nullopt);
      TransportDiagnostic(ctx, "transport_identity_complete", presented.nodeId, started, std::move(f));
    }
    return std::move(out);
  };

  // Read before waiting for the gate, so cache expiry and the presented advertisement are judged
  // by the time the call began.
  const MeshTime first = Now();
  auto endpoint = SelectEndpoint(ctx, target.endpoint, presented);
  if (!endpoint) {
    fail("target_endpoint_invalid", endpoint.error(), presented);
    return finish();
  }
  auto targetHash = AdvertisementHash(presented);
  if (!targetHash) {
    fail("target_advertisement_invalid", targetHash.error(), presented);
    return finish();
  }

  // The shared pointer keeps the entry alive if it is evicted meanwhile. The gate is taken before
  // the cache is read, so a second caller with the same target waits for the first one's fetch and
  // can then use its result.
  std::shared_ptr<SessionEntry> entry = CacheEntry(presented.nodeId);
  const auto waitStart = std::chrono::steady_clock::now();
  if (diag) TransportDiagnostic(ctx, "transport_node_lock_wait", presented.nodeId, waitStart, {{"stage", "identity"}});
  if (auto st = entry->lock(ctx); !st) {
    fail("target_identity_unavailable", st.error(), presented);
    return finish();
  }
  if (diag) {
    TransportDiagnostic(ctx, "transport_node_lock_acquired", presented.nodeId, waitStart, {{"stage", "identity"}});
  }
  // Declared only after the lock succeeded, so the failure path above does not release a gate it
  // never had. It is destroyed before `entry`, which it refers to.
  struct Unlock {
    SessionEntry& e;
    ~Unlock() { e.unlock(); }
  } unlock{*entry};

  const CachedTargetVerification& cached = entry->verification;
  // An empty node id marks an entry not yet filled. A different endpoint or presented hash forces
  // a new verification, as does reaching validUntil exactly: stored at 12:00:00, it hits at
  // 12:04:59 and misses at 12:05:00.
  if (!cached.advertisement.nodeId.empty() && cached.endpoint == *endpoint && cached.targetHash == *targetHash &&
      cached.validUntil > first) {
    out.advertisement = cached.advertisement;
    out.endpoint = *endpoint;
    out.cacheHit = true;
    return finish();
  }

  AdvertisementValidationOptions opts;
  opts.now = first;
  opts.endpointPolicy = policy_;
  // Checked before the fetch, so an invalid or incompatible advertisement costs no network call.
  if (auto st = ValidateRelayAdvertisement(ctx, presented, opts); !st) {
    fail("target_advertisement_invalid", st.error(), presented);
    return finish();
  }
  if (!OffersMeshRouting(presented)) {
    fail("target_capability_unavailable", Error("target relay does not advertise compatible mesh routing"), presented);
    return finish();
  }

  const auto fetchStart = std::chrono::steady_clock::now();
  auto fetched = identityVerifier_->Fetch(ctx, *endpoint, presented.nodeId, presented.serverPub);
  if (diag) {
    base::DiagnosticFields f;
    f["sourceNodeId"] = identity_.NodeID();
    TransportDiagnosticError(f, fetched ? std::nullopt : std::optional<Error>(fetched.error()));
    TransportDiagnostic(ctx, "transport_identity_fetch_complete", presented.nodeId, fetchStart, std::move(f));
  }
  if (!fetched) {
    fail("target_identity_unavailable", fetched.error(), presented);
    return finish();
  }
  const RelayAdvertisement& live = *fetched;

  // The fetch may have taken seconds, so the live advertisement is judged by a fresh time, from
  // which the cache lifetime also runs.
  const MeshTime second = Now();
  opts.now = second;
  if (auto st = ValidateRelayAdvertisement(ctx, live, opts); !st) {
    fail("target_identity_invalid", st.error(), presented);
    return finish();
  }
  // The expected values were given to Fetch, but the verifier can be supplied through the options,
  // so the match is established here as well.
  if (live.nodeId != presented.nodeId || live.serverPub != presented.serverPub) {
    fail("target_identity_mismatch", Error("connected relay identity does not match the requested target"), presented);
    return finish();
  }
  // The identity is known to match from this point, so later failures describe the live
  // advertisement instead of the presented one.
  if (!OffersMeshRouting(live)) {
    fail("target_capability_unavailable", Error("verified relay no longer advertises compatible mesh routing"), live);
    return finish();
  }
  bool listed = false;
  for (const RelayEndpoint& e : live.endpoints) listed = listed || e.url == *endpoint;
  if (!listed) {
    fail("target_endpoint_changed", Error("verified relay no longer advertises the selected endpoint"), live);
    return finish();
  }
  // With presented sequence 7, a live 6 is stale, a live 8 is accepted as newer, and a live 7 must
  // have the same hash.
  if (live.seq < presented.seq) {
    fail("target_advertisement_stale", Error("connected relay returned an older advertisement sequence"), live);
    return finish();
  }
  if (live.seq == presented.seq) {
    auto liveHash = AdvertisementHash(live);
    // A live advertisement that cannot be hashed is treated as a conflict too, since equality
    // cannot be shown.
    if (!liveHash || *liveHash != *targetHash) {
      fail("target_advertisement_conflict",
           Error("connected relay returned a conflicting advertisement at the known sequence"), live);
      return finish();
    }
  }

  // The cache is keyed by what was presented, so the same presentation
  // finds the live (possibly newer) advertisement until validUntil.
  entry->verification = CachedTargetVerification{
      live, *endpoint, *targetHash, second + std::chrono::duration_cast<MeshTime::duration>(targetIdentityCacheTTL_)};
  // Callers get the live advertisement, which may be newer than the one they presented.
  out.advertisement = live;
  out.endpoint = *endpoint;
  return finish();
}

void DirectClient::DirectCompleteDiagnostic(const base::Context& ctx, std::string_view path, std::string_view method,
                                            int httpStatus, const std::optional<base::Error>& err,
                                            const ForwardTarget& target,
                                            std::chrono::steady_clock::time_point started) const {
  // The node id logged below comes from the caller's target, not from a verified advertisement, so
  // it is available even for a call whose verification failed.
  base::DiagnosticFields f;
  f["sourceNodeId"] = identity_.NodeID();
  f["path"] = DiagnosticMeshPath(path);
  f["method"] = std::string(method);
  f["httpStatus"] = httpStatus;
  TransportDiagnosticError(f, err);
  TransportDiagnostic(ctx, "transport_direct_complete", target.advertisement.nodeId, started, std::move(f));
}

}  // namespace qel::mesh::transport
