#pragma once

// DirectClient: the one client through which this relay calls another relay.
// Every call verifies its target against the relay's live identity (cached
// 5 minutes per node, endpoint and presented advertisement), takes a cached
// peer session or makes one with the two-step signed handshake, and sends
// one signed JSON request; a request refused with 401, or with 409
// "peer_state_conflict", clears that session and verification and is
// retried once. Group V2 calls that cannot reach their target may be handed
// to an installed alternate path (the Group transit fallback).
//
// Locks: sessionsMu_ guards only the entry map; each entry's gate serialises
// verification and session work for one node and is held across its network
// calls (waiting honours the caller's context); randomMu_ serialises the
// random source; fallbackMu_ guards the alternate path and its preferences.
// sessionsMu_ is never held while waiting for a gate or calling out, and no
// lock but a gate is held during a network call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/transport/relay_call.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::transport {

// ---- fixed routes and limits ----

inline constexpr std::string_view kPeerChallengePath = "/api/mesh/v1/session/challenge";
inline constexpr std::string_view kPeerSessionPath = "/api/mesh/v1/session";
inline constexpr std::string_view kEnvelopeForwardPath = "/api/mesh/v1/envelopes/forward";
inline constexpr size_t kMaxPeerChallengeResponseBytes = 65536;
inline constexpr size_t kMaxPeerSessionResponseBytes = 32768;
inline constexpr size_t kMaxForwardPayloadBytes = 1048576;
inline constexpr size_t kMaxAuthenticatedRequestBytes = 1048576;
inline constexpr size_t kMaxLargeGroupRequestBytes = 25165824;

// ---- records ----

// Fetches a relay's live advertisement from its identity route.
class RelayIdentityVerifier {
 public:
  virtual ~RelayIdentityVerifier() = default;
  virtual base::Result<RelayAdvertisement> Fetch(const base::Context& ctx, std::string_view endpoint,
                                                 std::string_view expectedNodeID,
                                                 std::string_view expectedServerPub) const = 0;
};

// A relay identity client as a verifier.
std::shared_ptr<const RelayIdentityVerifier> relayIdentityVerifier(std::shared_ptr<const RelayIdentityClient> client);
std::shared_ptr<const RelayIdentityVerifier> relayIdentityVerifier(RelayIdentityClient client);

// The target of one relay call.
struct ForwardTarget {
  RelayAdvertisement advertisement;  // as the caller knows it
  std::string endpoint;              // one of its endpoints; empty: the first listed
};

struct AuthenticatedJSONResult {
  int httpStatus = 0;
  std::string body;  // a copy of the whole answer: a non-empty JSON object
  RelayAdvertisement advertisement;
  bool operator==(const AuthenticatedJSONResult&) const = default;
};

struct AuthenticatedJSONOutcome {
  AuthenticatedJSONResult result;
  std::optional<base::Error> err;
};

// The alternate path of Group V2 calls. Handled false: it does not carry
// this request, and the caller reports the direct failure.
class AuthenticatedJSONFallback {
 public:
  struct Answer {
    AuthenticatedJSONResult result;
    bool handled = false;
    std::optional<base::Error> err;
  };
  virtual ~AuthenticatedJSONFallback() = default;
  virtual Answer FallbackAuthenticatedJSON(const base::Context& ctx, std::string_view method,
                                           const ForwardTarget& target, std::string_view path, std::string body,
                                           int64_t answerLimit, const base::Error& directFailure) = 0;
};

// A zero field takes its default.
struct DirectClientOptions {
  ::qel::base::http::EndpointPolicy endpointPolicy;
  // Told the verified advertisement after each successful call.
  std::function<void(const RelayAdvertisement&)> onPeerSuccess;
  // Required: this relay's current signed advertisement.
  std::function<RelayAdvertisement()> localAdvertisement;
  // Default: a RelayIdentityClient over the policy.
  std::shared_ptr<const RelayIdentityVerifier> identityVerifier;
  std::shared_ptr<const base::Clock> now;
  std::shared_ptr<const base::RandomSource> random;
  std::chrono::milliseconds requestTimeout{0};        // <= 0: 20 s
  std::chrono::milliseconds directAttemptTimeout{0};  // <= 0: 10 s
  // A connection that gets no answer is given up after this, so a silent
  // relay costs a caller seconds, not its whole attempt.
  std::chrono::milliseconds connectTimeout{0};        // <= 0: 3 s, at most the attempt's
  std::chrono::milliseconds challengeTTL{0};          // <= 0 or > 120 s: 60 s
  std::chrono::milliseconds sessionRequestTTL{0};     // <= 0 or > 120 s: 60 s
  std::chrono::milliseconds sessionRefreshBefore{0};  // <= 0: 30 s
  int64_t maxCachedSessions = 0;                      // <= 0: 256
  int64_t maxForwardResponseBytes = 0;                // <= 0 or > 65536: 65536
};

// ---- per-node cache ----

struct CachedSession {
  PeerSessionResponse response;
  std::string responderServerPub;
};

struct CachedTargetVerification {
  RelayAdvertisement advertisement;  // the live advertisement that passed
  std::string endpoint;
  std::string targetHash;  // of the presented advertisement
  MeshTime validUntil{};
};

// One per target node id. Its fields are read and written only while the
// gate is held.
class SessionEntry {
 public:
  // Waits for the gate until the context ends; no error: the gate is held.
  base::Status lock(const base::Context& ctx);
  void unlock();

  CachedSession session;
  CachedTargetVerification verification;
  std::optional<PeerSessionRequest> pending;
  std::string pendingURL;

 private:
  // Shared with cancellation callbacks, which may still run after the
  // entry is gone.
  struct GateState {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
  };
  std::shared_ptr<GateState> gate_ = std::make_shared<GateState>();
};

// ---- the client ----

class DirectClient {
 public:
  static base::Result<std::shared_ptr<DirectClient>> Create(const unsea::SigningIdentity& identity,
                                                            DirectClientOptions options);
  // Tests only: the client's own transport replaced (its timeout and redirect
  // rule stay); an identity client made here keeps the real network. No
  // configuration reaches it.
  static base::Result<std::shared_ptr<DirectClient>> CreateForTest(const unsea::SigningIdentity& identity,
                                                                   DirectClientOptions options,
                                                                   base::http::PolicyTestTransport transport);

  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  void CloseIdleConnections() const;

  // Hands one signed envelope to the target's forward route. On success the
  // result is "durable" and carries the answer body as Receipt; the caller
  // decodes and validates that receipt.
  ForwardOutcome Forward(const base::Context& ctx, const ForwardTarget& target, std::string_view body);

  // A peer-only JSON exchange under /api/mesh/v1/. answerLimit <= 0: the
  // path's default.
  AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context& ctx, const ForwardTarget& target,
                                                 std::string_view path, std::string_view body, int64_t answerLimit);
  AuthenticatedJSONOutcome GetAuthenticatedJSON(const base::Context& ctx, const ForwardTarget& target,
                                                std::string_view pathWithQuery, int64_t answerLimit);
  // "GET" selects the GET form, any other method the POST form.
  AuthenticatedJSONOutcome AuthenticatedJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                             int64_t answerLimit, const ForwardTarget& target, std::string_view body);

  void SetAuthenticatedJSONFallback(std::shared_ptr<AuthenticatedJSONFallback> fallback);

  // ---- inner steps ----

  struct VerifiedTarget {
    RelayAdvertisement advertisement;
    std::string endpoint;
    ForwardResult result;  // empty on success; mirrors err on failure
    std::optional<ForwardError> err;
    bool cacheHit = false;
  };
  VerifiedTarget VerifyTarget(const base::Context& ctx, const ForwardTarget& target);
  base::Result<std::string> SelectEndpoint(const base::Context& ctx, std::string_view requested,
                                           const RelayAdvertisement& advertisement) const;
  std::shared_ptr<SessionEntry> CacheEntry(const std::string& nodeID);
  base::Result<std::string> RandomValue() const;

  std::expected<PeerSessionResponse, ForwardError> SessionForTarget(const base::Context& ctx,
                                                                    const std::string& endpoint,
                                                                    const RelayAdvertisement& target);
  std::expected<PeerSessionResponse, ForwardError> EstablishSession(const base::Context& ctx,
                                                                    const std::string& endpoint, SessionEntry& entry,
                                                                    const RelayAdvertisement& target);
  std::expected<PeerSessionResponse, ForwardError> CompleteSession(const base::Context& ctx,
                                                                   const std::string& endpoint, SessionEntry& entry,
                                                                   const RelayAdvertisement& target);
  std::expected<std::string, ForwardError> PostHandshake(const base::Context& ctx, std::string_view targetNodeID,
                                                         const std::string& endpoint, std::string_view path,
                                                         std::string body, int requiredStatus, size_t bodyLimit);
  void InvalidateSession(const base::Context& ctx, const std::string& nodeID, std::string_view sessionID);

  std::expected<MeshRequestCredentials, ForwardError> RequestCredentials(std::string_view method,
                                                                         std::string_view target, std::string_view body,
                                                                         const PeerSessionResponse& grant) const;
  // One request with the fixed headers and the extra ones; the answer body is
  // read up to readLimit + 1 bytes (readBoundedBody then judges it).
  base::Result<base::http::ClientResponse> RequestJSON(const base::Context& ctx, std::string_view method,
                                                       std::string_view endpoint, std::string_view target,
                                                       std::string_view body,
                                                       const base::http::ClientHeaders& extraHeaders,
                                                       size_t readLimit) const;

  ForwardOutcome ForwardDirect(const base::Context& ctx, const ForwardTarget& target, std::string_view body);
  std::expected<ForwardResult, ForwardError> ForwardWithSession(const base::Context& ctx, const std::string& endpoint,
                                                                const RelayAdvertisement& advertisement,
                                                                const PeerSessionResponse& session,
                                                                const std::string& body);

  AuthenticatedJSONOutcome PostAuthenticatedJSONDirect(const base::Context& ctx, std::string_view path,
                                                       std::string_view body, int64_t answerLimit,
                                                       const ForwardTarget& target);
  AuthenticatedJSONOutcome GetAuthenticatedJSONDirect(const base::Context& ctx, std::string_view pathWithQuery,
                                                      int64_t answerLimit, const ForwardTarget& target);
  std::expected<AuthenticatedJSONResult, ForwardError> AuthenticatedJSONWithSession(
      const base::Context& ctx, const std::string& endpoint, std::string_view method, std::string_view path,
      const RelayAdvertisement& advertisement, const PeerSessionResponse& session, const std::string& body,
      size_t answerLimit);
  AuthenticatedJSONOutcome TryAuthenticatedJSONFallback(const base::Context& ctx, std::string_view method,
                                                        std::string_view path, int64_t answerLimit,
                                                        const ForwardTarget& target, std::string_view body,
                                                        const base::Error& directFailure);

  struct GroupFallbackKey {
    std::string nodeID;
    std::string serverPub;
    std::string endpoint;
    std::string method;
    std::string path;
    auto operator<=>(const GroupFallbackKey&) const = default;
  };
  void ClearGroupFallbackPreference(const GroupFallbackKey& key);
  // Prefers the alternate path for the key for 30 s; a full map first gives
  // up the preference that ends earliest.
  void RecordGroupFallbackPreference(const GroupFallbackKey& key);
  // Time until which the key prefers the alternate path (tests).
  std::optional<MeshTime> GroupFallbackPreference(const GroupFallbackKey& key) const;
  size_t GroupFallbackPreferenceCount() const;

  // Settings after defaults (tests).
  std::chrono::milliseconds challengeTTL() const { return challengeTTL_; }
  std::chrono::milliseconds sessionRequestTTL() const { return sessionRequestTTL_; }
  std::chrono::milliseconds sessionRefreshBefore() const { return sessionRefreshBefore_; }
  std::chrono::milliseconds directAttemptTimeout() const { return directAttemptTimeout_; }
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
  int64_t maxCachedSessions() const { return maxCachedSessions_; }
  int64_t maxForwardResponseBytes() const { return maxForwardResponseBytes_; }
  size_t CachedEntryCount() const;
  bool hasOwnIdentityClient() const { return identityClient_ != nullptr; }

 private:
  DirectClient() = default;
  static base::Result<std::shared_ptr<DirectClient>> Build(const unsea::SigningIdentity& identity,
                                                           DirectClientOptions options,
                                                           std::optional<base::http::PolicyTestTransport> transport);
  MeshTime Now() const;
  // The "transport_direct_complete" diagnostic of one direct call.
  void DirectCompleteDiagnostic(const base::Context& ctx, std::string_view path, std::string_view method,
                                int httpStatus, const std::optional<base::Error>& err, const ForwardTarget& target,
                                std::chrono::steady_clock::time_point started) const;
  using SessionRun = std::function<std::optional<ForwardError>(
      const std::string& endpoint, const RelayAdvertisement& advertisement, const PeerSessionResponse& session)>;
  std::optional<ForwardError> WithSessionRetry(const base::Context& ctx, VerifiedTarget& verified,
                                               const ForwardTarget& target, const SessionRun& run);

  std::function<void(const RelayAdvertisement&)> onPeerSuccess_;
  unsea::SigningIdentity identity_;
  std::function<RelayAdvertisement()> localAdvertisement_;
  base::http::EndpointPolicy policy_;
  std::shared_ptr<const RelayIdentityVerifier> identityVerifier_;
  std::shared_ptr<const RelayIdentityClient> identityClient_;
  std::optional<base::http::PolicyHTTPClient> httpClient_;
  std::shared_ptr<const base::Clock> now_;
  std::shared_ptr<const base::RandomSource> random_;
  mutable std::mutex randomMu_;
  std::chrono::milliseconds requestTimeout_{0};
  std::chrono::milliseconds challengeTTL_{0};
  std::chrono::milliseconds sessionRequestTTL_{0};
  std::chrono::milliseconds sessionRefreshBefore_{0};
  int64_t maxCachedSessions_ = 0;
  int64_t maxForwardResponseBytes_ = 0;
  std::chrono::milliseconds directAttemptTimeout_{0};
  std::chrono::milliseconds connectTimeout_{0};
  std::chrono::milliseconds targetIdentityCacheTTL_{std::chrono::minutes(5)};
  mutable std::mutex sessionsMu_;
  std::unordered_map<std::string, std::shared_ptr<SessionEntry>> sessions_;
  mutable std::shared_mutex fallbackMu_;
  std::shared_ptr<AuthenticatedJSONFallback> authenticatedJSONFallback_;
  std::optional<std::map<GroupFallbackKey, MeshTime>> groupFallbackUntil_;
};

// ---- pure helpers ----

// Whether a cached grant may be used at `now` for the target.
bool SessionUsable(std::string_view localNodeID, MeshTime now, std::chrono::milliseconds refreshMargin,
                   const CachedSession& session, const RelayAdvertisement& target);

// "Authorization" and the five X-Qel-Mesh-* headers.
base::http::ClientHeaders MeshRequestHeaders(const MeshRequestCredentials& credentials);

// Paths that may carry an authenticated POST / targets an authenticated GET.
bool ValidAuthenticatedMeshPath(std::string_view path);
bool ValidAuthenticatedMeshTarget(std::string_view target);

// The endpoint's scheme and authority with the target's path and query.
base::Result<std::string> EndpointTarget(std::string_view endpoint, std::string_view target);

// The answer body within the limit, refusing content encodings; an empty
// body is no error here.
base::Result<std::string_view> ReadBoundedBody(const base::http::ClientResponse* response, int64_t limit);
base::Status RequireJSONResponse(const base::http::ClientResponse& response);

// Group V2 relay paths (not the transit route itself).
bool IsGroupFallbackPath(std::string_view path);

}  // namespace qel::mesh::transport
