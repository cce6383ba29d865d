#pragma once

// The answering side of relay peer sessions. It turns a valid challenge
// request into a stored challenge and a signed challenge response, a valid
// session request into a stored session and a signed grant carrying a
// bearer token, and authenticates every later request of the peer: bearer
// token, request signature, timestamp windows and a single-use nonce.
//
// It owns no state of its own: every single-use decision is the
// repository's, so concurrent handshakes and requests of one peer need no
// lock here. Only the advertisement observer changes after construction
// (observerMu_, never held while the observer runs).

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

inline constexpr std::chrono::milliseconds kDefaultPeerChallengeTTL = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDefaultPeerSessionTTL = std::chrono::minutes(15);
inline constexpr std::chrono::milliseconds kDefaultPeerRequestClockSkew = std::chrono::minutes(2);

// Receives the initiator's advertisement once its challenge request is
// fully validated, with the time the manager read for that request.
using PeerAdvertisementObserver =
    std::function<base::Status(const base::Context&, const RelayAdvertisement&, MeshTime)>;

// Called by a handshake step once the peer's signature is verified and
// before any state changes; an error ends the step with that error
// unchanged. The routes spend the per-node rate-limit token here, so that
// only a relay that proved its identity can spend its own node's budget.
using PeerHandshakeAdmission = std::function<base::Status(std::string_view initiatorNodeID)>;

// Zero fields take their defaults (durations: zero or negative).
struct PeerSessionManagerOptions {
  std::shared_ptr<const base::Clock> now;               // the system clock
  std::shared_ptr<const base::RandomSource> random;     // the system CSPRNG
  std::chrono::nanoseconds clockSkew{};                 // 2 minutes, for handshake records
  std::chrono::nanoseconds challengeTTL{};              // 60 seconds
  std::chrono::nanoseconds sessionRequestTTL{};         // 2 minutes, challenge and session requests
  std::chrono::nanoseconds sessionTTL{};                // 15 minutes
  std::chrono::nanoseconds requestClockSkew{};          // 2 minutes; also how long a request nonce is kept
  std::vector<std::string> supportedProtocols;          // ["qel-mesh/1"]
  AdvertisementValidationOptions advertisementOptions;  // its Now is replaced at each use
};

class PeerSessionManager {
 public:
  static base::Result<std::unique_ptr<PeerSessionManager>> Create(
      unsea::SigningIdentity identity, std::shared_ptr<const PeerSessionRepository> repository,
      PeerSessionManagerOptions options);
  PeerSessionManager(const PeerSessionManager&) = delete;
  PeerSessionManager& operator=(const PeerSessionManager&) = delete;

  // Replaces the observer; an empty one removes it.
  void SetPeerAdvertisementObserver(PeerAdvertisementObserver observer);

  base::Result<PeerChallengeResponse> CreateChallenge(const base::Context& ctx, const PeerChallengeRequest& request,
                                                      const PeerHandshakeAdmission& admit = {}) const;
  base::Result<PeerSessionResponse> CreateSession(const base::Context& ctx, const PeerSessionRequest& request,
                                                  const PeerHandshakeAdmission& admit = {}) const;

  // method: as received; target: the escaped path ("/" when empty), then
  // "?" and the raw query when there is one; body: the complete bytes.
  base::Result<PeerSessionState> AuthenticateRequest(const base::Context& ctx, std::string_view method,
                                                     std::string_view target, const MeshRequestCredentials& credentials,
                                                     std::string_view body) const;
  // What AuthenticateRequest checks before it needs the body, in its order
  // and with its answers, then a nonce already taken is refused as a
  // replay. Nothing is taken: AuthenticateRequest still decides once the
  // body is read. Lets a route read a large body only for a head that passed.
  base::Status CheckRequestHead(const base::Context& ctx, std::string_view method, std::string_view target,
                                const MeshRequestCredentials& credentials) const;

  const std::string& NodeID() const { return identity_.NodeID(); }
  const std::vector<std::string>& SupportedProtocols() const { return supportedProtocols_; }

 private:
  PeerSessionManager() = default;

  struct CheckedHead {
    PeerSessionState session;
    base::Sha256Digest tokenHash{};
    MeshRequestAuth auth;
    int64_t nowMs = 0;
  };
  base::Result<CheckedHead> CheckHead(const base::Context& ctx, std::string_view method, std::string_view target,
                                      const MeshRequestCredentials& credentials, std::string_view body) const;
  base::Result<int64_t> NonceRetentionEnd(const CheckedHead& head) const;

  MeshTime Now() const;
  base::Result<std::string> RandomPeerValue() const;

  unsea::SigningIdentity identity_;
  std::shared_ptr<const PeerSessionRepository> repository_;
  std::shared_ptr<const base::Clock> now_;
  std::shared_ptr<const base::RandomSource> random_;
  std::chrono::nanoseconds clockSkew_{};
  std::chrono::nanoseconds challengeTTL_{};
  std::chrono::nanoseconds sessionRequestTTL_{};
  std::chrono::nanoseconds sessionTTL_{};
  std::chrono::nanoseconds requestClockSkew_{};
  std::vector<std::string> supportedProtocols_;
  AdvertisementValidationOptions advertisementOptions_;
  mutable std::shared_mutex observerMu_;
  PeerAdvertisementObserver advertisementObserver_;
};

// Repository failures as the manager returns them: absent, context ends and
// the six peer error values pass unchanged; anything else becomes
// ErrPeerStorageUnavailable with the step and the cause's text
// ("peer session storage unavailable: <step>: <cause>").
base::Error WrapPeerRepositoryError(std::string_view step, const base::Error& err);

}  // namespace qel::mesh
