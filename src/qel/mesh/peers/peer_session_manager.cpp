/*
 * Issues challenges and sessions to other relays and checks the requests those relays then make.
 * CreateChallenge stores the initiator's service key and a hash of a fresh secret. CreateSession
 * needs that stored challenge, compares the request with it, verifies the signature with the
 * stored key, and swaps the challenge for a session. AuthenticateRequest and CheckRequestHead both
 * start in CheckHead, which loads the session and tests the token and timestamp; only
 * AuthenticateRequest goes on to verify the signature and take the nonce. Each operation reads the
 * clock once and measures every time limit against that reading.
 */
#include "qel/mesh/peers/peer_session_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Bounds the retries after an id collision in the repository; every attempt draws new random
// values, and a third conflict ends the call with an error.
constexpr int kAllocationAttempts = 3;

// Picks the configured duration, or the default when it is zero or negative. The defaults are in
// milliseconds, so they are widened to nanoseconds here.
template <class D>
std::chrono::nanoseconds Or(std::chrono::nanoseconds v, D def) {
  return v.count() > 0 ? v : std::chrono::nanoseconds(def);
}

// Truncates toward zero: 1.9 ms counts as 1, and a duration under a millisecond counts as 0.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Puts the detail into the text but keeps the ErrPeerAuthenticationFailed code, so callers can
// still classify the error with Is.
Error AuthFailure(std::string_view detail) {
  return Error::Coded(ErrPeerAuthenticationFailed, fmt::format("{}: {}", ErrPeerAuthenticationFailed.text, detail));
}

// Hashes the token or secret as the text that was sent, not as decoded bytes. Issuing and checking
// both go through here, so their digests stay comparable.
base::Sha256Digest HashText(std::string_view text) { return base::Sha256(text); }

// Compares in constant time, so the duration does not reveal how much of a digest matched.
bool SameDigest(const base::Sha256Digest& a, const base::Sha256Digest& b) {
  return base::ConstantTimeEqual(std::span<const uint8_t>(a), std::span<const uint8_t>(b));
}

// Lets an operation stop before it reads the clock or reaches the repository when its context has
// already ended.
Status CheckLive(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

// The binding of a session request to the stored challenge it answers.
Status ValidateSessionChallengeBinding(const PeerChallengeState& c, const PeerSessionRequest& r) {
  if (c.consumedAt != 0) return Fail(ErrPeerReplay);
  // Equal expiries pass: for a challenge ending at 60000, a request ending at 60000 is accepted
  // and one ending at 60001 is refused.
  if (c.expiresAt < r.expiresAt) return Fail(Error("peer session request outlives its challenge"));
  // Each field that the challenge fixed must come back unchanged, which ties the request to this
  // one exchange between these two nodes. A mismatch is a plain error, not an authentication
  // failure.
  if (r.initiatorNodeId != c.initiatorNodeID || r.responderNodeId != c.responderNodeID ||
      r.initiatorNonce != c.initiatorNonce || r.responderNonce != c.responderNonce ||
      r.selectedProtocol != c.selectedProtocol) {
    return Fail(Error("peer session request does not match its challenge bindings"));
  }
  // The repository holds only the secret's hash, so the presented secret is hashed before it is
  // compared.
  if (!SameDigest(HashText(r.challengeSecret), c.challengeSecretHash)) {
    return Fail(AuthFailure("peer session challenge secret is invalid"));
  }
  return Ok();
}

}  // namespace

Error WrapPeerRepositoryError(std::string_view step, const Error& err) {
  // The first match returns the error itself, with its own text and without the step name, so
  // callers can still tell a replay or a cancellation from a storage failure.
  for (const base::ErrorCode* code :
       {&base::ErrCanceled, &base::ErrDeadlineExceeded, &ErrPeerStateNotFound, &ErrPeerStateExpired, &ErrPeerReplay,
        &ErrPeerStateConflict, &ErrPeerAuthenticationFailed, &ErrPeerStorageUnavailable}) {
    if (err.Is(*code)) return err;
  }
  // Only the cause's text is kept: a storage failure must not be mistaken
  // for one of the classified outcomes further up.
  return Error::Coded(ErrPeerStorageUnavailable,
                      fmt::format("{}: {}: {}", ErrPeerStorageUnavailable.text, step, err.Text()));
}

Result<std::unique_ptr<PeerSessionManager>> PeerSessionManager::Create(
    unsea::SigningIdentity identity, std::shared_ptr<const PeerSessionRepository> repository,
    PeerSessionManagerOptions options) {
  if (identity.NodeID().empty() || identity.ServerPub().empty()) {
    return Fail(Error("peer session manager requires a signing identity"));
  }
  if (!repository) return Fail(Error("peer session manager requires a repository"));

  std::vector<std::string> protocols = options.supportedProtocols;
  if (protocols.empty()) protocols.emplace_back(kMeshProtocolV1);
  // Sorting comes first because std::unique drops only adjacent duplicates: b, a, b becomes a, b.
  // Validation then sees the ordered list without repeats.
  std::sort(protocols.begin(), protocols.end());
  protocols.erase(std::unique(protocols.begin(), protocols.end()), protocols.end());
  QEL_CHECK(ValidateCanonicalProtocolList(protocols));
  // CheckHead refuses every session whose protocol is not V1, so a manager without V1 could not
  // authenticate any request.
  if (std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) {
    return Fail(Error("peer session manager does not enable the V1 mesh protocol"));
  }

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PeerSessionManager> m(new PeerSessionManager());
  m->identity_ = std::move(identity);
  m->repository_ = std::move(repository);
  m->now_ = options.now ? std::move(options.now) : base::DefaultClock();
  m->random_ = options.random ? std::move(options.random) : base::DefaultRandom();
  m->clockSkew_ = Or(options.clockSkew, kDefaultPeerClockSkew);
  m->challengeTTL_ = Or(options.challengeTTL, kDefaultPeerChallengeTTL);
  m->sessionRequestTTL_ = Or(options.sessionRequestTTL, kDefaultPeerRequestMaxTTL);
  m->sessionTTL_ = Or(options.sessionTTL, kDefaultPeerSessionTTL);
  m->requestClockSkew_ = Or(options.requestClockSkew, kDefaultPeerRequestClockSkew);
  m->supportedProtocols_ = std::move(protocols);
  m->advertisementOptions_ = std::move(options.advertisementOptions);
  return m;
}

void PeerSessionManager::SetPeerAdvertisementObserver(PeerAdvertisementObserver observer) {
  // The exclusive lock only waits for calls that are copying the observer. A call that has already
  // copied the old one may still run it after this returns, so whatever the old observer uses must
  // live on until then.
  std::unique_lock lock(observerMu_);
  advertisementObserver_ = std::move(observer);
}

MeshTime PeerSessionManager::Now() const { return FromUnixMilli(now_->NowMillis()); }

// Source of the challenge ids, nonces, secrets, session ids and tokens. A failing random source
// ends the handshake step instead of yielding a weaker value.
Result<std::string> PeerSessionManager::RandomPeerValue() const {
  auto value = base::RandomToken(*random_, static_cast<int>(kPeerRandomBytes));
  if (!value) return Fail(Error::Wrapped("generate peer random value: " + value.error().Text(), value.error()));
  return value;
}

Result<PeerChallengeResponse> PeerSessionManager::CreateChallenge(const Context& ctx,
                                                                  const PeerChallengeRequest& request,
                                                                  const PeerHandshakeAdmission& admit) const {
  // The order matters from here on: validation, then admission, then the observer, then storage. A
  // request refused at one step has no effect on the later ones.
  QEL_CHECK(CheckLive(ctx));
  MeshTime now = this->Now();
  int64_t nowMs = UnixMilli(now);

  PeerChallengeRequestValidationOptions vopts;
  vopts.now = now;
  vopts.clockSkew = clockSkew_;
  vopts.maxTTL = sessionRequestTTL_;
  vopts.localNodeID = identity_.NodeID();
  vopts.supportedProtocols = supportedProtocols_;
  vopts.advertisementOptions = advertisementOptions_;
  std::string selected = QEL_TRY(ValidatePeerChallengeRequest(ctx, request, vopts));

  if (admit) QEL_CHECK(admit(request.initiatorNodeId));

  // The observer is copied under the shared lock and called after its release, so a slow observer
  // does not block SetPeerAdvertisementObserver, and an observer may call that method without
  // deadlock.
  PeerAdvertisementObserver observer;
  {
    std::shared_lock lock(observerMu_);
    observer = advertisementObserver_;
  }
  if (observer) {
    if (auto st = observer(ctx, request.advertisement, now); !st) {
      // An observer failure ends the handshake as unavailable storage, with the observer's own
      // error joined as the cause. No challenge has been stored at this point.
      return Fail(Error::Join({Error(ErrPeerStorageUnavailable),
                               Error::Wrapped("admit peer advertisement: " + st.error().Text(), st.error())}));
    }
  }

  // Never beyond the request's own expiry.
  int64_t expiresAt = std::min(request.expiresAt, nowMs + WholeMillis(challengeTTL_));

  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    std::string challengeID = QEL_TRY(RandomPeerValue());
    std::string responderNonce = QEL_TRY(RandomPeerValue());
    std::string secret = QEL_TRY(RandomPeerValue());

    PeerChallengeResponse resp;
    resp.version = 1;
    resp.challengeId = challengeID;
    resp.initiatorNodeId = request.initiatorNodeId;
    resp.responderNodeId = identity_.NodeID();
    resp.initiatorNonce = request.initiatorNonce;
    resp.responderNonce = responderNonce;
    resp.challengeSecret = secret;
    resp.selectedProtocol = selected;
    resp.issuedAt = nowMs;
    // With nowMs 1000000, a challengeTTL_ of 60 s and a request expiring at 1030000, the challenge
    // ends at 1030000 and lives 30 s instead of 60.
    resp.expiresAt = expiresAt;
    QEL_CHECK(ValidatePeerChallengeResponseStructure(resp));
    QEL_CHECK(ValidatePeerTimeWindow(resp.issuedAt, resp.expiresAt, now, clockSkew_, challengeTTL_));
    // Signs only the payload base of the response, so every payload field must be set before this
    // line; changing one afterwards would invalidate the signature.
    resp.signature =
        QEL_TRY(identity_.Sign(kPeerChallengeResponseDomain, static_cast<const PeerChallengeResponsePayload&>(resp)));

    PeerChallengeState state;
    state.challengeID = challengeID;
    state.initiatorNodeID = request.initiatorNodeId;
    // CreateSession verifies the session request with this key, so the relay that opened the
    // challenge must also be the one that completes it.
    state.initiatorServerPub = request.advertisement.serverPub;
    state.responderNodeID = identity_.NodeID();
    state.selectedProtocol = selected;
    state.initiatorNonce = request.initiatorNonce;
    state.responderNonce = responderNonce;
    // The plain secret leaves only in the response; what is stored cannot be turned back into it.
    state.challengeSecretHash = HashText(secret);
    state.issuedAt = resp.issuedAt;
    state.expiresAt = resp.expiresAt;
    // The request's own expiry, which is later than the challenge's whenever challengeTTL_ cut the
    // challenge short.
    state.replayUntil = request.expiresAt;
    state.consumedAt = 0;

    auto stored = repository_->CreateChallenge(ctx, state);
    if (stored) return resp;
    if (stored.error().Is(ErrPeerStateConflict)) continue;  // id collision: new values
    return Fail(WrapPeerRepositoryError("create challenge", stored.error()));
  }
  return Fail(Error("could not allocate a unique peer challenge id"));
}

Result<PeerSessionResponse> PeerSessionManager::CreateSession(const Context& ctx, const PeerSessionRequest& request,
                                                              const PeerHandshakeAdmission& admit) const {
  QEL_CHECK(CheckLive(ctx));
  MeshTime now = this->Now();
  int64_t nowMs = UnixMilli(now);

  // Structure and time window are checked before the repository is asked, so malformed or stale
  // requests cost no lookup.
  QEL_CHECK(ValidatePeerSessionRequestStructure(request));
  QEL_CHECK(ValidatePeerTimeWindow(request.issuedAt, request.expiresAt, now, clockSkew_, sessionRequestTTL_));

  auto challenge = repository_->GetChallenge(ctx, request.challengeId, now);
  if (!challenge) return Fail(WrapPeerRepositoryError("get challenge", challenge.error()));
  // The binding is checked before the signature, which is the costlier test. Both use the stored
  // challenge, so the key comes from there and not from the session request.
  QEL_CHECK(ValidateSessionChallengeBinding(*challenge, request));
  if (!unsea::VerifySignature(kPeerSessionRequestDomain, static_cast<const PeerSessionRequestPayload&>(request),
                              request.signature, challenge->initiatorServerPub)) {
    return Fail(AuthFailure("peer session request signature is invalid"));
  }

  // Runs once, before the loop, so retries after an id collision do not charge the peer again. The
  // node id is the one stored with the challenge.
  if (admit) QEL_CHECK(admit(challenge->initiatorNodeID));

  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    std::string sessionID = QEL_TRY(RandomPeerValue());
    std::string token = QEL_TRY(RandomPeerValue());

    PeerSessionResponse resp;
    resp.version = 1;
    resp.sessionId = sessionID;
    resp.sessionToken = token;
    resp.initiatorNodeId = challenge->initiatorNodeID;
    resp.responderNodeId = identity_.NodeID();
    resp.selectedProtocol = challenge->selectedProtocol;
    resp.issuedAt = nowMs;
    resp.expiresAt = nowMs + WholeMillis(sessionTTL_);  // the session does not end with the challenge
    QEL_CHECK(ValidatePeerSessionResponseStructure(resp));
    resp.signature =
        QEL_TRY(identity_.Sign(kPeerSessionResponseDomain, static_cast<const PeerSessionResponsePayload&>(resp)));

    PeerSessionState state;
    state.sessionID = sessionID;
    state.initiatorNodeID = challenge->initiatorNodeID;
    state.initiatorServerPub = challenge->initiatorServerPub;
    state.responderNodeID = challenge->responderNodeID;
    state.selectedProtocol = challenge->selectedProtocol;
    // As with the challenge secret, only the hash is stored; the response is the one place where
    // the token appears in plain form.
    state.tokenHash = HashText(token);
    state.issuedAt = resp.issuedAt;
    state.expiresAt = resp.expiresAt;
    state.revokedAt = 0;

    // Using up the challenge and creating the session are one repository call, so two concurrent
    // requests for the same challenge are decided there and not by the earlier consumedAt test.
    auto created = repository_->ConsumeChallengeAndCreateSession(ctx, request.challengeId, state, now);
    if (created) return resp;
    // A session id collision rolled back, leaving the challenge unconsumed.
    if (created.error().Is(ErrPeerStateConflict)) continue;
    return Fail(WrapPeerRepositoryError("consume challenge", created.error()));
  }
  return Fail(Error("could not allocate a unique peer session id"));
}

// Shared by both request checks so that they refuse a head for the same reasons in the same order.
// A returned head has a matching token and timely timestamp, but its signature and nonce are still
// unchecked.
Result<PeerSessionManager::CheckedHead> PeerSessionManager::CheckHead(const Context& ctx, std::string_view method,
                                                                      std::string_view target,
                                                                      const MeshRequestCredentials& credentials,
                                                                      std::string_view body) const {
  QEL_CHECK(CheckLive(ctx));
  CheckedHead head;
  // Kept in the head because the retention end and the nonce's consumption must use the same
  // instant as the window test below.
  head.nowMs = UnixMilli(Now());
  const int64_t nowMs = head.nowMs;

  // Malformed ids and tokens are turned away before any lookup.
  QEL_CHECK(ValidatePeerRandom(credentials.sessionID, "session id"));
  QEL_CHECK(ValidatePeerRandom(credentials.sessionToken, "session token"));

  auto found = repository_->GetSession(ctx, credentials.sessionID, FromUnixMilli(nowMs));
  if (!found) return Fail(WrapPeerRepositoryError("get session", found.error()));
  head.session = std::move(*found);
  const PeerSessionState& session = head.session;
  // The expiry instant itself is already outside the session: one expiring at 5000 is refused when
  // nowMs is 5000.
  if (session.responderNodeID != identity_.NodeID() || session.selectedProtocol != kMeshProtocolV1 ||
      nowMs >= session.expiresAt || session.revokedAt != 0) {
    return Fail(AuthFailure("peer session is not valid for this responder"));
  }

  head.tokenHash = HashText(credentials.sessionToken);
  if (!SameDigest(head.tokenHash, session.tokenHash)) return Fail(AuthFailure("peer session token is invalid"));

  // The session and node ids come from the stored session, so the signature is later checked
  // against what this side recorded, not against what the caller claims.
  head.auth =
      QEL_TRY(NewMeshRequestAuth(session.sessionID, session.initiatorNodeID, session.responderNodeID, method, target,
                                 body, credentials.timestamp, credentials.nonce, credentials.requestID));

  const int64_t skew = WholeMillis(requestClockSkew_);
  const int64_t ts = head.auth.timestamp;  // within 0..2^53-1 after the structure check
  // The start allows for a caller whose clock runs behind; the end allows nothing. For a session
  // from 1000000 to 1900000 with a skew of 120000, timestamps 880000 to 1899999 pass.
  if (ts < session.issuedAt - skew || ts >= session.expiresAt) {
    return Fail(Error("mesh request timestamp is outside its peer session"));
  }
  // The lower bound is exclusive so that the nonce's retention end, ts + skew, lies after now.
  // With a skew of 120000, a timestamp 120000 ms old is refused, while one 119999 ms old passes
  // and keeps its nonce for 1 ms more.
  if (!(nowMs - skew < ts && ts <= nowMs + skew)) {
    return Fail(Error("mesh request timestamp is outside the accepted skew window"));
  }
  return head;
}

Result<int64_t> PeerSessionManager::NonceRetentionEnd(const CheckedHead& head) const {
  const int64_t skew = WholeMillis(requestClockSkew_);
  const int64_t ts = head.auth.timestamp;
  // Subtracts on the right instead of adding on the left, so the test itself cannot exceed the
  // safe range and ts + skew below stays within it.
  if (ts > unsea::kMaxSafeJSONInteger - skew) {
    return Fail(Error("mesh request nonce retention exceeds the JSON safe integer range"));
  }
  // Remember the nonce exactly as long as a request carrying it could still
  // pass the window, and never beyond the session.
  int64_t retentionEnd = std::min(head.session.expiresAt, ts + skew);
  if (retentionEnd <= head.nowMs) return Fail(Error("mesh request nonce retention window has already elapsed"));
  return retentionEnd;
}

Status PeerSessionManager::CheckRequestHead(const Context& ctx, std::string_view method, std::string_view target,
                                            const MeshRequestCredentials& credentials) const {
  // The body hash is left out of every check made here.
  CheckedHead head = QEL_TRY(CheckHead(ctx, method, target, credentials, {}));
  // The value is not needed here; only a failure counts, so that the head gets the same answer it
  // would get from AuthenticateRequest.
  if (auto retention = NonceRetentionEnd(head); !retention) return Fail(retention.error());
  // Only looked up: the nonce is taken once, with the signature, after the
  // body. A replayed head is refused before its body is read.
  auto taken = repository_->RequestNonceTaken(ctx, head.session.sessionID, credentials.nonce);
  if (!taken) return Fail(WrapPeerRepositoryError("look up request nonce", taken.error()));
  // A false result reserves nothing: two requests with one nonce can both pass here, and
  // ConsumeRequestNonce later decides between them. A pass therefore does not authenticate the
  // caller.
  if (*taken) return Fail(ErrPeerReplay);
  return Ok();
}

Result<PeerSessionState> PeerSessionManager::AuthenticateRequest(const Context& ctx, std::string_view method,
                                                                 std::string_view target,
                                                                 const MeshRequestCredentials& credentials,
                                                                 std::string_view body) const {
  CheckedHead head = QEL_TRY(CheckHead(ctx, method, target, credentials, body));
  const PeerSessionState& session = head.session;

  // The signature is verified before the nonce is taken, so a request with a bad signature cannot
  // use up a nonce that the real peer may still send.
  if (!unsea::VerifySignature(kMeshRequestAuthDomain, head.auth, credentials.signature, session.initiatorServerPub)) {
    return Fail(AuthFailure("mesh request signature is invalid"));
  }

  const int64_t retentionEnd = QEL_TRY(NonceRetentionEnd(head));
  // The session was read earlier, so the token hash and the instant go along with the nonce. This
  // is the single-use decision, and no result is returned unless it succeeds.
  if (auto st = repository_->ConsumeRequestNonce(ctx, session, head.tokenHash, credentials.nonce, credentials.requestID,
                                                 FromUnixMilli(head.nowMs), FromUnixMilli(retentionEnd));
      !st) {
    return Fail(WrapPeerRepositoryError("consume request nonce", st.error()));
  }
  // A member of a local variable is not moved implicitly, so without std::move the session would
  // be copied.
  return std::move(head.session);
}

}  // namespace qel::mesh
