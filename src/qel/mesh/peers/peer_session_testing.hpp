/*
 * Lets tests run a complete peer handshake with no network and no database. Relay::Make produces
 * signed parties, AdOptions supplies a resolver for their made-up hosts, and MemoryPeerRepository
 * can stand behind a PeerSessionManager in place of the SQL store. Handshake then plays the
 * initiator: it asks the manager for a challenge, answers it and gets the session. The
 * repository's records are public behind one mutex, so a test can inspect or change them, under
 * that mutex if other threads are running.
 */
#pragma once

// Test helpers of relay peer sessions (included by tests only): relays with
// keys and signed advertisements, an in-memory repository with the store's
// single-use rules, and a full handshake from the initiator's side.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/context.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/peers/peer_session_store.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::peertest {

inline constexpr int64_t kNow = 1'700'000'000'000;
inline constexpr int64_t kMinute = 60'000;

// Every name is one public address; nothing is ever contacted.
class PublicResolver final : public base::http::IPResolver {
 public:
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const base::Context&, const std::string&) const override {
    return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("93.184.216.34")};
  }
};

inline AdvertisementValidationOptions AdOptions() {
  AdvertisementValidationOptions o;
  o.endpointPolicy.resolver = std::make_shared<PublicResolver>();
  return o;
}

// A relay: key pair, identity and a signed public advertisement.
struct Relay {
  unsea::SigningIdentity id;
  RelayAdvertisement ad;

  // Keys are generated anew, so two relays made for the same host have different node ids. Results
  // are dereferenced without a check, so the arguments must be ones that NewRelayAdvertisement
  // accepts.
  static Relay Make(std::string_view host, int64_t issuedAt = kNow, bool meshRouting = true,
                    std::vector<std::string> protocols = {"qel-mesh/1"}) {
    auto pair = unsea::GenerateRandomPair();
    Relay r;
    r.id = *unsea::SigningIdentity::Create(pair->pub, pair->priv);
    RelayAdvertisementPayload p;
    p.scope = "public";
    p.endpoints = {{"https://" + std::string(host), "", 10}};
    p.capabilities.catalogMode = "full";
    p.capabilities.meshRouting = meshRouting;
    p.capabilities.protocols = std::move(protocols);
    p.seq = 1;
    p.issuedAt = issuedAt;
    // 1440 minutes of 60000 ms: valid for 86,400,000 ms, one day.
    p.expiresAt = issuedAt + 24 * 60 * kMinute;
    r.ad = *NewRelayAdvertisement(r.id, p);
    return r;
  }
};

// A canonical peer random value whose 32 bytes are all `fill`.
inline std::string Random(uint8_t fill) { return base::Base64URLEncode(std::string(32, static_cast<char>(fill))); }

// The store's rules in memory, for tests that are not about PostgreSQL.
// `fail`, when set, is returned by every operation instead.
class MemoryPeerRepository final : public PeerSessionRepository {
 public:
  mutable std::mutex mu;
  std::optional<base::Error> fail;
  mutable std::map<std::string, PeerChallengeState> challenges;
  mutable std::map<std::string, PeerSessionState> sessions;
  // Keyed by session id and nonce, so two sessions may use the same nonce.
  mutable std::set<std::pair<std::string, std::string>> nonces;
  // Counts refused and failing calls too, since it is raised before `fail` is looked at.
  mutable int createChallengeCalls = 0;
  // Retention end in ms of the last accepted nonce; a refused one leaves it alone.
  mutable int64_t lastRetentionEnd = 0;

  // The id is checked first, so a call that repeats both id and nonce is a conflict and not a
  // replay. Nonces are compared per initiator by walking the challenges; no operation here removes
  // one, so replayUntil plays no part.
  base::Status CreateChallenge(const base::Context&, const PeerChallengeState& c) const override {
    std::lock_guard lock(mu);
    ++createChallengeCalls;
    if (fail) return base::Fail(*fail);
    if (challenges.count(c.challengeID)) return base::Fail(ErrPeerStateConflict);
    for (const auto& [id, other] : challenges) {
      if (other.initiatorNodeID == c.initiatorNodeID && other.initiatorNonce == c.initiatorNonce) {
        return base::Fail(ErrPeerReplay);
      }
    }
    challenges[c.challengeID] = c;
    return base::Ok();
  }

  base::Result<PeerChallengeState> GetChallenge(const base::Context&, std::string_view id,
                                                MeshTime now) const override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(*fail);
    auto it = challenges.find(std::string(id));
    if (it == challenges.end()) return base::Fail(ErrPeerStateNotFound);
    // Expiry comes before consumption: a used challenge is a replay until expiresAt and expired
    // from that millisecond on.
    if (UnixMilli(now) >= it->second.expiresAt) return base::Fail(ErrPeerStateExpired);
    if (it->second.consumedAt != 0) return base::Fail(ErrPeerReplay);
    return it->second;
  }

  base::Status ConsumeChallengeAndCreateSession(const base::Context&, std::string_view id, const PeerSessionState& s,
                                                MeshTime now) const override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(*fail);
    int64_t nowMs = UnixMilli(now);
    auto it = challenges.find(std::string(id));
    if (it == challenges.end()) return base::Fail(ErrPeerStateNotFound);
    PeerChallengeState& c = it->second;
    // The reverse of GetChallenge: a used challenge stays a replay in this method even after it
    // has expired.
    if (c.consumedAt != 0) return base::Fail(ErrPeerReplay);
    if (nowMs >= c.expiresAt) return base::Fail(ErrPeerStateExpired);
    if (c.initiatorNodeID != s.initiatorNodeID || c.initiatorServerPub != s.initiatorServerPub ||
        c.responderNodeID != s.responderNodeID || c.selectedProtocol != s.selectedProtocol) {
      return base::Fail(ErrPeerStateConflict);
    }
    if (sessions.count(s.sessionID)) return base::Fail(ErrPeerStateConflict);
    // The first write comes after the last refusal, so a failed call changes neither map, as a
    // rolled-back transaction would. The time must not be 0, which means unconsumed.
    c.consumedAt = nowMs;
    sessions[s.sessionID] = s;
    return base::Ok();
  }

  base::Result<PeerSessionState> GetSession(const base::Context&, std::string_view id, MeshTime now) const override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(*fail);
    auto it = sessions.find(std::string(id));
    if (it == sessions.end()) return base::Fail(ErrPeerStateNotFound);
    if (UnixMilli(now) >= it->second.expiresAt || it->second.revokedAt != 0) return base::Fail(ErrPeerStateExpired);
    return it->second;
  }

  base::Status ConsumeRequestNonce(const base::Context&, const PeerSessionState& s, const base::Sha256Digest& tokenHash,
                                   std::string_view nonce, std::string_view, MeshTime now,
                                   MeshTime retentionEnd) const override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(*fail);
    // Measured against the caller's copy: with s.expiresAt at kNow + 900000, a retention end of
    // kNow + 900000 passes and kNow + 900001 is refused.
    if (retentionEnd <= now || UnixMilli(retentionEnd) > s.expiresAt) return base::Fail(ErrPeerStateExpired);
    auto key = std::make_pair(s.sessionID, std::string(nonce));
    // Looked up before the session, so a taken nonce is a replay even when its session has ended
    // or is gone.
    if (nonces.count(key)) return base::Fail(ErrPeerReplay);
    auto it = sessions.find(s.sessionID);
    // The stored session must equal the caller's copy, so one that was changed since it was read
    // takes no more nonces. The token hash is compared apart from that copy.
    if (it == sessions.end() || it->second != s || it->second.tokenHash != tokenHash ||
        it->second.expiresAt <= UnixMilli(now)) {
      return base::Fail(ErrPeerStateExpired);
    }
    nonces.insert(key);
    lastRetentionEnd = UnixMilli(retentionEnd);
    return base::Ok();
  }

  base::Result<bool> RequestNonceTaken(const base::Context&, std::string_view sessionID,
                                       std::string_view nonce) const override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(*fail);
    return nonces.count(std::make_pair(std::string(sessionID), std::string(nonce))) > 0;
  }
};

// The initiator's side of a handshake against `responder`'s manager:
// returns the grant, or the first failure.
inline base::Result<PeerSessionResponse> Handshake(const PeerSessionManager& responder, const Relay& initiator,
                                                   const Relay& target, int64_t nowMs, uint8_t nonceFill = 1) {
  auto ctx = base::Context::Background();
  // `target` contributes just its node id, while `responder` answers. Another handshake of the
  // same initiator against the same repository needs a different nonceFill, or the repeated nonce
  // is a replay.
  PeerChallengeRequest req =
      QEL_TRY(NewPeerChallengeRequest(initiator.id, target.id.NodeID(), initiator.ad, {"qel-mesh/1"}, Random(nonceFill),
                                      FromUnixMilli(nowMs), FromUnixMilli(nowMs + kMinute)));
  PeerChallengeResponse challenge = QEL_TRY(responder.CreateChallenge(ctx, req));
  // The session request ends with the challenge it answers.
  PeerSessionRequest sreq =
      QEL_TRY(NewPeerSessionRequest(initiator.id, FromUnixMilli(nowMs), challenge, FromUnixMilli(challenge.expiresAt)));
  return responder.CreateSession(ctx, sreq);
}

}  // namespace qel::mesh::peertest
