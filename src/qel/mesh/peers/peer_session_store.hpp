#pragma once

// The answering side's peer session state in PostgreSQL: issued challenges
// (mesh_peer_challenges), granted sessions (mesh_peer_sessions) and accepted
// request nonces (mesh_peer_request_nonces).
//
// Every single-use property of the handshake is decided here by statement
// conditions and unique keys, never by a read followed by a separate write:
// a challenge is consumed at most once (UPDATE ... WHERE consumed_at = 0,
// re-evaluated under the row lock), a session is created at most once per
// challenge (same transaction), an initiator nonce is accepted once per
// initiator (unique key) and a request nonce once per session (ON CONFLICT
// DO NOTHING on the primary key).
//
// Secrets handed to the peer (challenge secret, session token) are never
// stored: only their SHA-256, as 64 lowercase hex characters.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"

namespace qel::mesh {

inline constexpr base::ErrorCode ErrPeerSessionStoreNotInitialized{"peer session store is not initialized"};
inline constexpr base::ErrorCode ErrPeerDigestNotCanonical{"digest must be canonical lowercase SHA-256 hex"};

// Default and largest row budget of one purge batch.
inline constexpr int kDefaultPeerPurgeBudget = 100;
inline constexpr int kMaxPeerPurgeBudget = 1000;

// One issued challenge; times are Unix ms.
struct PeerChallengeState {
  std::string challengeID;
  std::string initiatorNodeID;
  std::string initiatorServerPub;  // from the initiator's advertisement; verifies its session request
  std::string responderNodeID;
  std::string selectedProtocol;
  std::string initiatorNonce;
  std::string responderNonce;
  base::Sha256Digest challengeSecretHash{};  // SHA-256 of the secret's 43 characters
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  int64_t replayUntil = 0;  // the challenge request's own expiry: the initiator nonce stays taken until then
  int64_t consumedAt = 0;   // 0 while unused
  bool operator==(const PeerChallengeState&) const = default;
};

// One granted session; times are Unix ms.
struct PeerSessionState {
  std::string sessionID;
  std::string initiatorNodeID;
  std::string initiatorServerPub;  // verifies the peer's request signatures
  std::string responderNodeID;
  std::string selectedProtocol;
  base::Sha256Digest tokenHash{};  // SHA-256 of the bearer token's text
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  int64_t revokedAt = 0;  // nothing sets it; readers treat non-zero as revoked
  bool operator==(const PeerSessionState&) const = default;
};

// What the peer session manager needs of its storage. Outcomes it can
// classify come back as the peer error values (ErrPeerStateNotFound, ...);
// anything else is the storage's own error. An unset `now` is the current
// time.
class PeerSessionRepository {
 public:
  virtual ~PeerSessionRepository() = default;

  // Marks the challenge consumed and inserts the session, together or not
  // at all. The challenge must be live, unconsumed and bound to the
  // session's initiator, key, responder and protocol.
  virtual base::Status ConsumeChallengeAndCreateSession(const base::Context& ctx, std::string_view challengeID,
                                                        const PeerSessionState& session, MeshTime now) const = 0;
  // Takes the nonce for the session until retentionEnd; the session must
  // still match the given state exactly and be live.
  virtual base::Status ConsumeRequestNonce(const base::Context& ctx, const PeerSessionState& session,
                                           const base::Sha256Digest& tokenHash, std::string_view nonce,
                                           std::string_view requestID, MeshTime now, MeshTime retentionEnd) const = 0;
  // Whether the session already took the nonce; takes nothing.
  virtual base::Result<bool> RequestNonceTaken(const base::Context& ctx, std::string_view sessionID,
                                               std::string_view nonce) const = 0;
  virtual base::Status CreateChallenge(const base::Context& ctx, const PeerChallengeState& challenge) const = 0;
  virtual base::Result<PeerChallengeState> GetChallenge(const base::Context& ctx, std::string_view challengeID,
                                                        MeshTime now) const = 0;
  virtual base::Result<PeerSessionState> GetSession(const base::Context& ctx, std::string_view sessionID,
                                                    MeshTime now) const = 0;
};

// Hex digest back to bytes: exactly 64 lowercase hex characters.
base::Result<base::Sha256Digest> DecodePeerDigest(std::string_view text);

class SQLPeerSessionStore final : public PeerSessionRepository {
 public:
  // A null pool gives a store that answers every call with
  // ErrPeerSessionStoreNotInitialized.
  explicit SQLPeerSessionStore(std::shared_ptr<base::pg::Pool> db) : db_(std::move(db)) {}

  base::Status ConsumeChallengeAndCreateSession(const base::Context& ctx, std::string_view challengeID,
                                                const PeerSessionState& session, MeshTime now) const override;
  base::Status ConsumeRequestNonce(const base::Context& ctx, const PeerSessionState& session,
                                   const base::Sha256Digest& tokenHash, std::string_view nonce,
                                   std::string_view requestID, MeshTime now, MeshTime retentionEnd) const override;
  base::Result<bool> RequestNonceTaken(const base::Context& ctx, std::string_view sessionID,
                                       std::string_view nonce) const override;
  base::Status CreateChallenge(const base::Context& ctx, const PeerChallengeState& challenge) const override;
  base::Result<PeerChallengeState> GetChallenge(const base::Context& ctx, std::string_view challengeID,
                                                MeshTime now) const override;
  base::Result<PeerSessionState> GetSession(const base::Context& ctx, std::string_view sessionID,
                                            MeshTime now) const override;

  // Deletes expired state until none is left: request nonces, then
  // challenges past their replay window, then expired or revoked sessions
  // (their nonces go by cascade, uncounted). Works in batches of `budget`
  // rows (outside 1..1000: 100), each batch one transaction, so that every
  // lock is short; it stops after a batch that deleted less than its budget
  // or with the context's error. Returns the rows deleted.
  //
  // It always ends: a batch only deletes rows already expired at `now`, and
  // new rows are never expired at `now`; rows another transaction holds are
  // skipped (and end the loop) rather than waited for.
  base::Result<int64_t> PurgeExpiredPeerState(const base::Context& ctx, MeshTime now, int budget) const;

  // One batch: at most `budget` rows (outside 1..1000: 100) in one
  // transaction, in the order above; all or nothing.
  base::Result<int64_t> PurgeExpiredPeerStateBatch(const base::Context& ctx, MeshTime now, int budget) const;

 private:
  std::shared_ptr<base::pg::Pool> db_;
};

}  // namespace qel::mesh
