/*
 * Plays both sides of a peer handshake in memory: relay a builds and signs requests with the real
 * builders, and the manager under test answers as relay b. A handshake turns a challenge request
 * into a challenge, a session request into a grant, and the grant then signs ordinary requests.
 * The fixture, the manager and the repository share one fake clock value and one store, so a test
 * can move time, make storage fail, or look at what was written. Most refusals are checked by
 * exact text, which also pins which check answers first when a request has several faults.
 */
#include "qel/mesh/peers/peer_session_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"

namespace qel::mesh {
namespace {

using peertest::kMinute;
using peertest::kNow;
using peertest::MemoryPeerRepository;
using peertest::Random;
using peertest::Relay;

// Maps success to the empty string, so one string comparison covers both outcomes: expecting ""
// means the call must succeed, and a failure prints its reason.
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// GoogleTest builds a new fixture for each test, so nonces and challenges taken in one test are
// not seen by another.
class PeerSessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Relay::Make("a.example.com");
    b_ = Relay::Make("b.example.com");
    clock_ = std::make_shared<base::FakeClock>(kNow);
    repo_ = std::make_shared<MemoryPeerRepository>();
    PeerSessionManagerOptions o;
    // The manager reads the time from the same object the tests advance, so moving clock_ moves
    // its expiry and skew checks with no waiting.
    o.now = clock_;
    o.advertisementOptions = peertest::AdOptions();
    manager_ = std::move(*PeerSessionManager::Create(b_.id, repo_, o));
  }

  // Builds a signed request from a to b that starts at the fake clock's time and lives for lifeMs.
  // The nonce argument picks the initiator nonce, and the same number gives the same nonce again,
  // which is how the replay test repeats a request. Tests that need a second challenge must pass a
  // different number.
  PeerChallengeRequest ChallengeRequest(int64_t lifeMs = kMinute, uint8_t nonce = 1) const {
    int64_t now = clock_->NowMillis();
    return *NewPeerChallengeRequest(a_.id, b_.id.NodeID(), a_.ad, {"qel-mesh/1"}, Random(nonce), FromUnixMilli(now),
                                    FromUnixMilli(now + lifeMs));
  }

  // Takes the challenge's own expiry as the request's expiry, the latest value the manager
  // accepts: one millisecond more is refused as outliving the challenge. The issue time is read
  // from the clock, so build the request before advancing time.
  PeerSessionRequest SessionRequest(const PeerChallengeResponse& c) const {
    return *NewPeerSessionRequest(a_.id, FromUnixMilli(clock_->NowMillis()), c, FromUnixMilli(c.expiresAt));
  }

  // Signs a session request as given, without the builder's checks.
  PeerSessionRequest Resign(PeerSessionRequest r) const {
    // A changed field would break the old signature. Signing the payload part again lets the
    // request get past the signature check, so the test reaches the check it is after.
    r.signature = *a_.id.Sign(kPeerSessionRequestDomain, static_cast<const PeerSessionRequestPayload&>(r));
    return r;
  }

  // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions work only in functions
  // that return void.
  PeerSessionResponse Grant() {
    auto grant = peertest::Handshake(*manager_, a_, b_, clock_->NowMillis());
    EXPECT_TRUE(grant) << ErrText(grant);
    return *grant;
  }

  // Signs one target and body and sends another when sentTarget or sentBody is given. An empty
  // sent value means "same as signed", so this helper cannot send an empty body in place of a
  // signed one. The nonce number also forms the request id, so 40 gives "req-40".
  base::Result<PeerSessionState> Authenticate(const PeerSessionResponse& grant, int64_t ts, uint8_t nonce,
                                              std::string_view target = "/api/mesh/v1/catalog/page",
                                              std::string_view sentTarget = {}, std::string_view body = "{}",
                                              std::string_view sentBody = {}) {
    auto creds = NewMeshRequestCredentials(a_.id, grant, "POST", target, body, FromUnixMilli(ts), Random(nonce),
                                           "req-" + std::to_string(nonce));
    EXPECT_TRUE(creds) << ErrText(creds);
    return manager_->AuthenticateRequest(ctx_, "POST", sentTarget.empty() ? target : sentTarget, *creds,
                                         sentBody.empty() ? body : sentBody);
  }

  Relay a_, b_;
  std::shared_ptr<base::FakeClock> clock_;
  // Also held by the manager. Tests read its maps to see what was stored and set its fail member
  // to make storage calls return that error.
  std::shared_ptr<MemoryPeerRepository> repo_;
  std::unique_ptr<PeerSessionManager> manager_;
  base::Context ctx_ = base::Context::Background();
};

// A repeated protocol is kept once, a list without qel-mesh/1 is refused, and the identity and the
// repository are each left out in turn so that one cause explains each error.
TEST_F(PeerSessionManagerTest, Construction) {
  PeerSessionManagerOptions o;
  o.supportedProtocols = {"qel-mesh/1", "qel-mesh/1"};
  auto m = PeerSessionManager::Create(b_.id, repo_, o);
  ASSERT_TRUE(m) << ErrText(m);
  EXPECT_EQ((*m)->SupportedProtocols(), std::vector<std::string>{"qel-mesh/1"});
  o.supportedProtocols = {"z/1", "a/1"};
  EXPECT_EQ(ErrText(PeerSessionManager::Create(b_.id, repo_, o)),
            "peer session manager does not enable the V1 mesh protocol");
  EXPECT_EQ(ErrText(PeerSessionManager::Create(unsea::SigningIdentity(), repo_, {})),
            "peer session manager requires a signing identity");
  EXPECT_EQ(ErrText(PeerSessionManager::Create(b_.id, nullptr, {})), "peer session manager requires a repository");
}

TEST_F(PeerSessionManagerTest, HandshakeGrantsAVerifiableSessionThatAuthenticates) {
  PeerChallengeRequest req = ChallengeRequest();
  auto challenge = manager_->CreateChallenge(ctx_, req);
  ASSERT_TRUE(challenge) << ErrText(challenge);
  // The answer is checked against the request it belongs to and b's advertisement, so a challenge
  // bound to another request or signed by another relay would fail here.
  PeerChallengeResponseValidationOptions co;
  co.now = FromUnixMilli(kNow);
  co.request = req;
  co.responderAdvertisement = b_.ad;
  co.advertisementOptions = peertest::AdOptions();
  EXPECT_TRUE(ValidatePeerChallengeResponse(ctx_, *challenge, co));

  // Only the secret's hash is stored, with the initiator's key.
  const PeerChallengeState& stored = repo_->challenges.at(challenge->challengeId);
  EXPECT_EQ(stored.challengeSecretHash, base::Sha256(challenge->challengeSecret));
  EXPECT_EQ(stored.initiatorServerPub, a_.id.ServerPub());
  // The initiator nonce stays taken until the request expires, not just until the challenge does.
  // The two can differ: a request valid for 90 s gets a challenge of only 60 s, and the request
  // could still be sent again in the last 30 s.
  EXPECT_EQ(stored.replayUntil, req.expiresAt);

  PeerSessionRequest sreq = SessionRequest(*challenge);
  auto grant = manager_->CreateSession(ctx_, sreq);
  ASSERT_TRUE(grant) << ErrText(grant);
  // The session's 15 minutes count from the grant and do not depend on how much of the challenge's
  // lifetime was left.
  EXPECT_EQ(grant->expiresAt, kNow + 15 * kMinute);
  PeerSessionResponseValidationOptions so;
  so.now = FromUnixMilli(kNow);
  so.request = sreq;
  so.responderAdvertisement = b_.ad;
  so.advertisementOptions = peertest::AdOptions();
  EXPECT_TRUE(ValidatePeerSessionResponse(ctx_, *grant, so));
  EXPECT_EQ(repo_->sessions.at(grant->sessionId).tokenHash, base::Sha256(grant->sessionToken));

  // Closes the loop: the granted token and a's key must be enough to authenticate a request, and
  // the returned state must name a as the peer.
  auto peer = Authenticate(*grant, kNow, 40);
  ASSERT_TRUE(peer) << ErrText(peer);
  EXPECT_EQ(peer->initiatorNodeID, a_.id.NodeID());
  EXPECT_EQ(peer->initiatorServerPub, a_.id.ServerPub());
  EXPECT_EQ(peer->sessionID, grant->sessionId);
}

// A challenge ends at the earlier of now plus 60 s and the request's own expiry, so 90'000 ms
// becomes 60'000 while 20'000 stays 20'000.
TEST_F(PeerSessionManagerTest, ChallengeLifetimeAndReplay) {
  auto longReq = manager_->CreateChallenge(ctx_, ChallengeRequest(90'000, 1));
  ASSERT_TRUE(longReq) << ErrText(longReq);
  EXPECT_EQ(longReq->expiresAt, kNow + 60'000);  // capped by the challenge TTL
  auto shortReq = manager_->CreateChallenge(ctx_, ChallengeRequest(20'000, 2));
  ASSERT_TRUE(shortReq) << ErrText(shortReq);
  EXPECT_EQ(shortReq->expiresAt, kNow + 20'000);  // never beyond the request

  int observed = 0;
  manager_->SetPeerAdvertisementObserver([&](const base::Context&, const RelayAdvertisement& ad, MeshTime at) {
    ++observed;
    EXPECT_EQ(ad, a_.ad);
    EXPECT_EQ(UnixMilli(at), kNow);
    return base::Ok();
  });
  // Nonce 1 was used by the first request above and is held until that request's expiry, so this
  // one is refused although its content is otherwise good.
  auto replay = manager_->CreateChallenge(ctx_, ChallengeRequest(90'000, 1));
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().Is(ErrPeerReplay));
  EXPECT_EQ(observed, 1);  // the observer runs before the store refuses

  // This replaces the counting observer. Nonce 3 below is unused, so the failing observer is the
  // only reason for the refusal.
  manager_->SetPeerAdvertisementObserver(
      [](const base::Context&, const RelayAdvertisement&, MeshTime) { return base::Fail("catalog full"); });
  auto refused = manager_->CreateChallenge(ctx_, ChallengeRequest(kMinute, 3));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrPeerStorageUnavailable));
  // The text carries the storage classification on the first line and the observer's own error on
  // the second, so callers can test the code while logs keep the cause.
  EXPECT_EQ(refused.error().Text(), "peer session storage unavailable\nadmit peer advertisement: catalog full");
  // Just the challenges for nonces 1 and 2 exist: neither the replay nor the refused advertisement
  // left a row.
  EXPECT_EQ(repo_->challenges.size(), 2u);
}

// Each case changes one field in a copy of the same good request. The original must stay
// untouched, because the end of the test uses it to show that the challenge is still usable.
TEST_F(PeerSessionManagerTest, SessionRequestRefusals) {
  auto challenge = manager_->CreateChallenge(ctx_, ChallengeRequest());
  ASSERT_TRUE(challenge);
  PeerSessionRequest sreq = SessionRequest(*challenge);

  PeerSessionRequest outlives = sreq;
  // One millisecond past the challenge is the smallest excess, which pins the limit as "equal is
  // allowed".
  outlives.expiresAt = challenge->expiresAt + 1;
  EXPECT_EQ(ErrText(manager_->CreateSession(ctx_, Resign(outlives))), "peer session request outlives its challenge");

  // A wrong secret fails as an authentication failure, before the signature
  // (which is not even valid here) is looked at.
  PeerSessionRequest wrongSecret = sreq;
  wrongSecret.challengeSecret = Random(99);
  auto secret = manager_->CreateSession(ctx_, wrongSecret);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().Is(ErrPeerAuthenticationFailed));
  EXPECT_EQ(secret.error().Text(), "peer authentication failed: peer session challenge secret is invalid");

  // The challenge's signature is a real one, but made by b over another object, so it fails on
  // verification rather than on its form.
  PeerSessionRequest unsigned_ = sreq;
  unsigned_.signature = challenge->signature;
  EXPECT_EQ(ErrText(manager_->CreateSession(ctx_, unsigned_)),
            "peer authentication failed: peer session request signature is invalid");

  PeerSessionRequest otherNonce = sreq;
  // Signed again after the change, so the signature holds and only the comparison with the stored
  // challenge can refuse it.
  otherNonce.responderNonce = Random(98);
  EXPECT_EQ(ErrText(manager_->CreateSession(ctx_, Resign(otherNonce))),
            "peer session request does not match its challenge bindings");

  PeerSessionRequest missing = sreq;
  missing.challengeId = Random(97);
  auto notFound = manager_->CreateSession(ctx_, Resign(missing));
  ASSERT_FALSE(notFound);
  EXPECT_TRUE(notFound.error().Is(ErrPeerStateNotFound));

  // None of the refusals consumed the challenge; the first good request does.
  ASSERT_TRUE(manager_->CreateSession(ctx_, sreq));
  // The identical request, still signed correctly and still in time, now fails because the
  // challenge was used up by the line before.
  auto again = manager_->CreateSession(ctx_, sreq);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPeerReplay));

  // The challenge expires with its lifetime.
  auto late = manager_->CreateChallenge(ctx_, ChallengeRequest(kMinute, 5));
  ASSERT_TRUE(late);
  PeerSessionRequest lateReq = SessionRequest(*late);
  // Lands exactly on the expiry, which the request shares with its challenge. The end is
  // exclusive, so the expiry millisecond itself is already too late.
  clock_->Advance(kMinute);
  auto expired = manager_->CreateSession(ctx_, lateReq);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "peer object has expired");
}

// The callback records the node ids it is asked about, so the list shows both when admission runs
// and for whom. If it ran on unverified requests, a sender could spend the allowance of a node it
// merely names.
TEST_F(PeerSessionManagerTest, AdmissionRunsOnlyAfterTheSignatureIsVerified) {
  std::vector<std::string> admitted;
  PeerHandshakeAdmission admit = [&](std::string_view node) {
    admitted.emplace_back(node);
    return base::Status(base::Ok());
  };
  PeerChallengeRequest forged = ChallengeRequest();
  // The signature comes from a's own key but covers a request with another nonce, so only real
  // verification against this content can reject it.
  forged.signature = ChallengeRequest(kMinute, 2).signature;
  EXPECT_FALSE(manager_->CreateChallenge(ctx_, forged, admit));
  EXPECT_TRUE(admitted.empty());

  auto challenge = manager_->CreateChallenge(ctx_, ChallengeRequest(), admit);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(admitted, std::vector<std::string>{a_.id.NodeID()});

  PeerSessionRequest sreq = SessionRequest(*challenge);
  PeerSessionRequest badSig = sreq;
  badSig.signature = challenge->signature;
  EXPECT_FALSE(manager_->CreateSession(ctx_, badSig, admit));
  // Still one entry, from the accepted challenge: the badly signed session request did not reach
  // admission.
  EXPECT_EQ(admitted.size(), 1u);

  // A refusal is returned unchanged and leaves the challenge unconsumed.
  const base::ErrorCode limited{"limited"};
  auto refused =
      manager_->CreateSession(ctx_, sreq, [&](std::string_view) { return base::Status(base::Fail(limited)); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(limited));
  EXPECT_TRUE(manager_->CreateSession(ctx_, sreq, admit));
  // The second entry comes from the final session request. The refusal in between went to a
  // separate callback that records nothing.
  EXPECT_EQ(admitted.size(), 2u);
}

// The accepted window is half-open: later than now minus 2 minutes, up to and including now plus 2
// minutes. The session's own bounds are tested before the skew. A timestamp just over 2 minutes
// before the session's issue is about 7 minutes old here, yet it gets the session error and not
// the skew error.
TEST_F(PeerSessionManagerTest, RequestTimestampWindows) {
  PeerSessionResponse grant = Grant();
  // Without this step, timestamps 2 minutes in the past would lie before the session's issue time.
  // At 5 minutes in, they are still 3 minutes after it, so the skew limit alone decides.
  clock_->Advance(5 * kMinute);  // well inside the session
  const int64_t now = clock_->NowMillis();
  const std::string skewErr = "mesh request timestamp is outside the accepted skew window";
  struct Case {
    int64_t ts;
    std::string want;
  };
  const Case cases[] = {
      {now, ""},
      {now + 2 * kMinute, ""},
      {now + 2 * kMinute + 1, skewErr},
      {now - 2 * kMinute + 1, ""},
      {now - 2 * kMinute, skewErr},
  };
  // A new nonce for each call keeps replay detection from being the reason for a refusal.
  uint8_t nonce = 50;
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(Authenticate(grant, c.ts, nonce++)), c.want) << c.ts - now;
  }

  // Bounded by the session itself as well.
  EXPECT_EQ(ErrText(Authenticate(grant, grant.issuedAt - 2 * kMinute - 1, nonce++)),
            "mesh request timestamp is outside its peer session");
  // At the session's last live millisecond, a timestamp equal to its expiry is just 1 ms ahead of
  // the clock. That is well within the skew, so only the session's end can refuse it.
  clock_->Set(grant.expiresAt - 1);
  EXPECT_EQ(ErrText(Authenticate(grant, grant.expiresAt, nonce++)),
            "mesh request timestamp is outside its peer session");
  EXPECT_EQ(ErrText(Authenticate(grant, grant.expiresAt - 1, nonce++)), "");
  // Timestamp plus 2 minutes would run past the session, so retention is cut to the session's
  // expiry. The SQL store refuses a later end.
  EXPECT_EQ(repo_->lastRetentionEnd, grant.expiresAt);
  clock_->Set(grant.expiresAt);
  // The timestamp is one that was accepted a moment ago; now the clock has reached the expiry and
  // the session itself is over.
  auto expired = Authenticate(grant, grant.expiresAt - 1, nonce++);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrPeerStateExpired));
}

// Goes through the parts of a request one at a time: target, body, nonce, token, session id, and
// then storage and context failures. Each call uses a fresh nonce number except the deliberate
// replay.
TEST_F(PeerSessionManagerTest, RequestSignatureTokenAndNonce) {
  PeerSessionResponse grant = Grant();
  const std::string badSig = "peer authentication failed: mesh request signature is invalid";
  // Signed for the page target but sent to the summary target, so a signature cannot be carried
  // over to another endpoint.
  auto otherPath = Authenticate(grant, kNow, 60, "/api/mesh/v1/catalog/page", "/api/mesh/v1/catalog/summary");
  ASSERT_FALSE(otherPath);
  EXPECT_TRUE(otherPath.error().Is(ErrPeerAuthenticationFailed));
  EXPECT_EQ(otherPath.error().Text(), badSig);
  EXPECT_EQ(ErrText(Authenticate(grant, kNow, 61, "/api/mesh/v1/x", {}, "{\"a\":1}", "{\"a\":2}")), badSig);
  // Refused requests consume no nonce.
  EXPECT_TRUE(repo_->nonces.empty());

  EXPECT_TRUE(Authenticate(grant, kNow, 62));
  // The nonce is kept as long as a request carrying it could pass the
  // window, and never beyond the session.
  EXPECT_EQ(repo_->lastRetentionEnd, kNow + 2 * kMinute);
  // The timestamp is 1 ms later, so this is a newly signed and valid request. It is refused for
  // its nonce alone, not for being an identical copy.
  auto replay = Authenticate(grant, kNow + 1, 62);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(replay.error().Is(ErrPeerReplay));

  PeerSessionResponse stolen = grant;
  // The session id is still right, so the session is found and the refusal comes from comparing
  // the token with the stored hash.
  stolen.sessionToken = Random(77);
  auto token = Authenticate(stolen, kNow, 63);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "peer authentication failed: peer session token is invalid");

  PeerSessionResponse unknown = grant;
  unknown.sessionId = Random(78);
  EXPECT_TRUE(Authenticate(unknown, kNow, 64).error().Is(ErrPeerStateNotFound));

  // The nonce and other fields are empty too, yet the error names the session id, so that field's
  // form is checked first.
  MeshRequestCredentials malformed;
  malformed.sessionID = "short";
  malformed.sessionToken = grant.sessionToken;
  EXPECT_TRUE(ErrText(manager_->AuthenticateRequest(ctx_, "POST", "/api/mesh/v1/x", malformed, ""))
                  .starts_with("peer session id must be 32 canonical random bytes: "));

  repo_->fail = base::Error("db down");
  auto down = Authenticate(grant, kNow, 65);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrPeerStorageUnavailable));
  EXPECT_EQ(down.error().Text(), "peer session storage unavailable: get session: db down");

  auto cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  // Storage works again, so the cancelled context is the only cause left. It must come back as
  // ErrCanceled and not be reported as a storage outage.
  repo_->fail.reset();
  auto creds =
      NewMeshRequestCredentials(a_.id, grant, "POST", "/api/mesh/v1/x", "", FromUnixMilli(kNow), Random(66), "r");
  auto ended = manager_->AuthenticateRequest(cancelled, "POST", "/api/mesh/v1/x", *creds, "");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::ErrCanceled));
}

TEST_F(PeerSessionManagerTest, RepositoryErrorsAndIdentifierCollisions) {
  // A conflict tells the manager that the new id is taken. It tries again with another id and
  // gives up after three attempts, which the call count confirms.
  repo_->fail = base::Error(ErrPeerStateConflict);
  EXPECT_EQ(ErrText(manager_->CreateChallenge(ctx_, ChallengeRequest())),
            "could not allocate a unique peer challenge id");
  EXPECT_EQ(repo_->createChallengeCalls, 3);

  // An error outside the known peer outcomes is classified as storage unavailable, with the failed
  // operation placed before the cause.
  repo_->fail = base::Error("connection refused");
  auto down = manager_->CreateChallenge(ctx_, ChallengeRequest());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrPeerStorageUnavailable));
  EXPECT_EQ(down.error().Text(), "peer session storage unavailable: create challenge: connection refused");

  // Classified outcomes and context ends pass unchanged.
  for (const base::ErrorCode* code : {&ErrPeerReplay, &ErrPeerStateExpired, &base::ErrDeadlineExceeded}) {
    // The text stays "inner: ..." with no "get session" in front, so callers see these outcomes
    // exactly as the repository gave them.
    base::Error e = WrapPeerRepositoryError("get session", base::Error(*code).Wrap("inner"));
    EXPECT_EQ(e.Text(), "inner: " + std::string(code->text));
    EXPECT_TRUE(e.Is(*code));
    EXPECT_FALSE(e.Is(ErrPeerStorageUnavailable));
  }
}

// The head check is the body-free part of the full check: every header a
// full check refuses, the head refuses with the same answer.
TEST_F(PeerSessionManagerTest, HeadCheckGivesTheFullChecksAnswersWithoutTakingTheNonce) {
  PeerSessionResponse grant = Grant();
  const std::string target = "/api/mesh/v1/groups/transit";
  // Signs a good request over the body "{}". The cases below change fields after signing, so the
  // full check must report the header fault before it gets to the signature, or its text would
  // differ from the head's.
  auto creds = [&](uint8_t nonce, int64_t ts = kNow) {
    return *NewMeshRequestCredentials(a_.id, grant, "POST", target, "{}", FromUnixMilli(ts), Random(nonce),
                                      "req-" + std::to_string(nonce));
  };
  struct Case {
    std::string name;
    MeshRequestCredentials c;
    std::string method = "POST";
    std::string target = "/api/mesh/v1/groups/transit";
    bool storageDown = false;
  };
  std::vector<Case> cases;
  cases.push_back({"malformed session id", creds(70)});
  cases.back().c.sessionID = "short";
  cases.push_back({"unknown session", creds(71)});
  cases.back().c.sessionID = Random(99);
  cases.push_back({"wrong token", creds(72)});
  cases.back().c.sessionToken = Random(98);
  cases.push_back({"malformed nonce", creds(73)});
  cases.back().c.nonce = "n";
  cases.push_back({"bad request id", creds(74)});
  cases.back().c.requestID = "a b";
  // Exactly 2 minutes behind is the first refused value, as the lower edge of the window is
  // exclusive.
  cases.push_back({"stale", creds(75, kNow - 2 * kMinute)});
  cases.push_back({"before the session", creds(76, grant.issuedAt - 2 * kMinute - 1)});
  // The credentials were signed for another target, but both checks must object to the target
  // itself and not to the signature.
  cases.push_back({"not a mesh target", creds(77), "POST", "/api/other"});
  cases.push_back({"lower-case method", creds(78), "post"});
  cases.push_back({"storage down", creds(79), "POST", target, true});
  for (const Case& c : cases) {
    repo_->fail.reset();
    if (c.storageDown) repo_->fail = base::Error("db down");
    // The full check runs first and may do so because it refuses: a refused request takes no
    // nonce, so the head check then sees the same state.
    auto full = manager_->AuthenticateRequest(ctx_, c.method, c.target, c.c, "{}");
    auto head = manager_->CheckRequestHead(ctx_, c.method, c.target, c.c);
    ASSERT_FALSE(full) << c.name;
    ASSERT_FALSE(head) << c.name;
    EXPECT_EQ(head.error().Text(), full.error().Text()) << c.name;
    for (const base::ErrorCode* code :
         {&ErrPeerAuthenticationFailed, &ErrPeerStateNotFound, &ErrPeerStorageUnavailable}) {
      // Compares the codes in both directions, so a head error that carries an extra
      // classification fails as well as one that lacks it.
      EXPECT_EQ(head.error().Is(*code), full.error().Is(*code)) << c.name << ": " << code->text;
    }
  }
  repo_->fail.reset();

  // A head that passes takes nothing; the full check then takes the nonce
  // once, and the same head again is a replay.
  MeshRequestCredentials good = creds(80);
  ASSERT_TRUE(manager_->CheckRequestHead(ctx_, "POST", target, good));
  // The second pass would fail if the first had taken the nonce.
  ASSERT_TRUE(manager_->CheckRequestHead(ctx_, "POST", target, good));
  EXPECT_TRUE(repo_->nonces.empty());
  ASSERT_TRUE(manager_->AuthenticateRequest(ctx_, "POST", target, good, "{}"));
  // The head check can see that a nonce is taken even though it does not take one itself.
  auto replayedHead = manager_->CheckRequestHead(ctx_, "POST", target, good);
  auto replayedFull = manager_->AuthenticateRequest(ctx_, "POST", target, good, "{}");
  ASSERT_FALSE(replayedHead);
  ASSERT_FALSE(replayedFull);
  EXPECT_TRUE(replayedHead.error().Is(ErrPeerReplay));
  EXPECT_EQ(replayedHead.error().Text(), replayedFull.error().Text());

  // The signature needs the body: the head leaves it to the full check.
  MeshRequestCredentials unsigned_ = creds(81);
  // The signature belongs to the request with nonce 82, so it cannot match nonce 81, and the head
  // check still passes it.
  unsigned_.signature = creds(82).signature;
  EXPECT_TRUE(manager_->CheckRequestHead(ctx_, "POST", target, unsigned_));
}

}  // namespace
}  // namespace qel::mesh
