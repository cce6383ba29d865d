/*
 * Checks the single-use and expiry rules of SQLPeerSessionStore against a real PostgreSQL schema.
 * Tests build challenge and session states that agree on their binding fields, pass them through
 * creation, consumption and request nonces, then look at both the returned error and the rows left
 * in the tables. The purge tests fill the tables with bulk SQL and count what a call deletes.
 * Store calls that depend on time take it as an argument, so an expiry edge is hit to the
 * millisecond without waiting.
 */
#include "qel/mesh/peers/peer_session_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "qel/mesh/peers/peer_session_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh {
namespace {

using peertest::kMinute;
using peertest::kNow;
using peertest::Random;

MeshTime At(int64_t ms) { return FromUnixMilli(ms); }

class PeerSessionStoreTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    // The nonce table refers to the session table, and PostgreSQL refuses to truncate a referenced
    // table unless the referring one is named in the same statement. The absolute row counts below
    // rely on starting empty.
    ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE mesh_peer_request_nonces, mesh_peer_sessions, mesh_peer_challenges"));
  }

  // `id` and `nonce` vary separately, so a test can repeat one without the other. The responder
  // nonce is the same in each challenge and must not cause a refusal.
  static PeerChallengeState Challenge(uint8_t id, uint8_t nonce = 1, int64_t expires = kNow + kMinute) {
    PeerChallengeState c;
    c.challengeID = Random(id);
    c.initiatorNodeID = std::string(64, 'a');
    c.initiatorServerPub = Random(200) + "." + Random(201);
    c.responderNodeID = std::string(64, 'b');
    c.selectedProtocol = "qel-mesh/1";
    c.initiatorNonce = Random(nonce);
    c.responderNonce = Random(150);
    c.challengeSecretHash = base::Sha256("secret");
    c.issuedAt = kNow;
    c.expiresAt = expires;
    c.replayUntil = expires + kMinute;
    return c;
  }

  // Node ids, server key and protocol repeat those of Challenge(), because the store refuses a
  // session whose binding differs from its challenge. A test that wants the refusal changes one of
  // these fields afterwards.
  static PeerSessionState Session(uint8_t id, int64_t expires = kNow + 15 * kMinute) {
    PeerSessionState s;
    s.sessionID = Random(id);
    s.initiatorNodeID = std::string(64, 'a');
    s.initiatorServerPub = Random(200) + "." + Random(201);
    s.responderNodeID = std::string(64, 'b');
    s.selectedProtocol = "qel-mesh/1";
    s.tokenHash = base::Sha256("token");
    s.issuedAt = kNow;
    s.expiresAt = expires;
    return s;
  }

  // A session stored through a fresh challenge.
  PeerSessionState StoredSession(uint8_t id, int64_t expires = kNow + 15 * kMinute) {
    // The offset keeps this helper's challenge clear of the low ids that tests use directly:
    // session 50 comes from challenge and nonce 150. Ids above 155 would wrap around in the cast,
    // 156 becoming 0.
    PeerChallengeState c = Challenge(static_cast<uint8_t>(id + 100), static_cast<uint8_t>(id + 100));
    EXPECT_TRUE(store_.CreateChallenge(ctx_, c));
    PeerSessionState s = Session(id, expires);
    auto st = store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, s, At(kNow));
    EXPECT_TRUE(st) << st.error().Text();
    return s;
  }

  // Reads the first column of the first row, so the query must yield a row, as an aggregate does.
  // A failed query gives -1, which none of the expected values equals.
  int64_t Count(std::string_view sql, const base::pg::Params& params = {}) {
    auto r = pool().Query(ctx_, sql, params);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? (*r)[0].Int(0) : -1;
  }

  // 0 means not consumed yet. The challenge row must exist, since Count reads row 0 without
  // checking for one.
  int64_t ConsumedAt(const PeerChallengeState& c) {
    return Count("SELECT consumed_at FROM mesh_peer_challenges WHERE challenge_id = $1", {c.challengeID});
  }

  base::Context ctx_ = base::Context::Background();
  SQLPeerSessionStore store_{PoolPtr()};
};

template <class T>
bool IsErr(const T& r, const base::ErrorCode& code) {
  return !r && r.error().Is(code);
}

TEST_F(PeerSessionStoreTest, ChallengesAreUniqueAndSingleUse) {
  PeerChallengeState c = Challenge(1);
  ASSERT_TRUE(store_.CreateChallenge(ctx_, c));
  auto got = store_.GetChallenge(ctx_, c.challengeID, At(kNow));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, c);
  // PostgreSQL computes the digest itself here, which fixes the stored form as lowercase hex of
  // the SHA-256 and shows that created_at takes the challenge's issue time.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_peer_challenges "
                  "WHERE challenge_secret_hash = encode(sha256('secret'), 'hex') AND created_at = issued_at"),
            1);

  EXPECT_TRUE(IsErr(store_.CreateChallenge(ctx_, Challenge(1, 2)), ErrPeerStateConflict));  // same id
  EXPECT_TRUE(IsErr(store_.CreateChallenge(ctx_, Challenge(2, 1)), ErrPeerReplay));         // same nonce
  // The nonce stays taken after the challenge expired, until its replay window ends.
  EXPECT_TRUE(IsErr(store_.GetChallenge(ctx_, c.challengeID, At(c.expiresAt)), ErrPeerStateExpired));
  EXPECT_TRUE(IsErr(store_.CreateChallenge(ctx_, Challenge(3, 1, c.expiresAt + 1)), ErrPeerReplay));
  EXPECT_TRUE(IsErr(store_.GetChallenge(ctx_, Random(9), At(kNow)), ErrPeerStateNotFound));

  // Consumed: a replay while live, merely expired afterwards.
  ASSERT_TRUE(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, Session(1), At(kNow + 5)));
  // The mark is the time passed by the caller, not the database clock.
  EXPECT_EQ(ConsumedAt(c), kNow + 5);
  EXPECT_TRUE(IsErr(store_.GetChallenge(ctx_, c.challengeID, At(kNow + 6)), ErrPeerReplay));
  EXPECT_TRUE(IsErr(store_.GetChallenge(ctx_, c.challengeID, At(c.expiresAt)), ErrPeerStateExpired));
}

TEST_F(PeerSessionStoreTest, ConsumptionClassifiesAndRollsBack) {
  PeerChallengeState c = Challenge(1);
  ASSERT_TRUE(store_.CreateChallenge(ctx_, c));

  PeerSessionState otherKey = Session(1);
  otherKey.initiatorServerPub = Random(210) + "." + Random(211);
  EXPECT_TRUE(
      IsErr(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, otherKey, At(kNow)), ErrPeerStateConflict));
  PeerSessionState otherProtocol = Session(1);
  otherProtocol.selectedProtocol = "qel-mesh/2";
  EXPECT_TRUE(IsErr(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, otherProtocol, At(kNow)),
                    ErrPeerStateConflict));
  EXPECT_EQ(ConsumedAt(c), 0);
  EXPECT_TRUE(
      IsErr(store_.ConsumeChallengeAndCreateSession(ctx_, Random(9), Session(1), At(kNow)), ErrPeerStateNotFound));
  EXPECT_TRUE(IsErr(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, Session(1), At(c.expiresAt)),
                    ErrPeerStateExpired));

  // A session id that is taken rolls the consumption back.
  PeerSessionState first = StoredSession(50);
  EXPECT_TRUE(
      IsErr(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, Session(50), At(kNow)), ErrPeerStateConflict));
  EXPECT_EQ(ConsumedAt(c), 0);
  // The refused attempt left the challenge usable, so a free session id succeeds. After that even
  // the unused id 52 is a replay.
  ASSERT_TRUE(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, Session(51), At(kNow)));
  EXPECT_TRUE(
      IsErr(store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, Session(52), At(kNow)), ErrPeerReplay));

  auto got = store_.GetSession(ctx_, first.sessionID, At(kNow));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, first);
  EXPECT_TRUE(IsErr(store_.GetSession(ctx_, first.sessionID, At(first.expiresAt)), ErrPeerStateExpired));
  EXPECT_TRUE(IsErr(store_.GetSession(ctx_, Random(9), At(kNow)), ErrPeerStateNotFound));
  // Revocation is reported like expiry, although kNow lies well before the session's end.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_peer_sessions SET revoked_at = $1 WHERE session_id = $2",
                          {kNow, first.sessionID}));
  EXPECT_TRUE(IsErr(store_.GetSession(ctx_, first.sessionID, At(kNow)), ErrPeerStateExpired));
}

TEST_F(PeerSessionStoreTest, ConcurrentConsumersOfOneChallengeAndOneNonce) {
  constexpr int kThreads = 8;
  PeerChallengeState c = Challenge(1);
  ASSERT_TRUE(store_.CreateChallenge(ctx_, c));
  std::atomic<int> ok{0}, replay{0}, other{0};
  {
    // The latch releases the threads together to make them collide. It is declared before the
    // vector so that it outlives them: the jthreads join when the vector is destroyed, and the
    // counters are read only after that.
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread brings its own session id, 10 to 17, so the losers collide on the shared
        // challenge and not on a duplicate session.
        auto st = store_.ConsumeChallengeAndCreateSession(ctx_, c.challengeID, Session(static_cast<uint8_t>(10 + i)),
                                                          At(kNow));
        (st ? ok : st.error().Is(ErrPeerReplay) ? replay : other)++;
      });
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(replay, kThreads - 1);
  // A loser has to be told of the replay; a deadlock or another database error would be counted
  // here.
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_peer_sessions"), 1);

  PeerSessionState s = StoredSession(60);
  ok = replay = other = 0;
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Session, token and nonce are the same for the threads and only the request id differs,
        // which must not make a nonce count as new.
        auto st = store_.ConsumeRequestNonce(ctx_, s, s.tokenHash, Random(5), "req-" + std::to_string(i), At(kNow),
                                             At(kNow + 2 * kMinute));
        (st ? ok : st.error().Is(ErrPeerReplay) ? replay : other)++;
      });
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(replay, kThreads - 1);
  EXPECT_EQ(other, 0);
}

TEST_F(PeerSessionStoreTest, RequestNoncesNeedTheSessionAsAuthenticated) {
  PeerSessionState s = StoredSession(1);
  auto consume = [&](const PeerSessionState& state, const base::Sha256Digest& hash, uint8_t nonce, int64_t now,
                     int64_t until) {
    return store_.ConsumeRequestNonce(ctx_, state, hash, Random(nonce), "req-1", At(now), At(until));
  };
  auto taken = [&](uint8_t nonce) {
    auto t = store_.RequestNonceTaken(ctx_, s.sessionID, Random(nonce));
    EXPECT_TRUE(t) << t.error().Text();
    return t && *t;
  };
  EXPECT_FALSE(taken(1));
  EXPECT_FALSE(taken(1));  // looking takes nothing
  ASSERT_TRUE(consume(s, s.tokenHash, 1, kNow, kNow + 2 * kMinute));
  EXPECT_TRUE(taken(1));
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_peer_request_nonces WHERE consumed_at = $1 AND expires_at = $2",
                  {kNow, kNow + 2 * kMinute}),
            1);
  EXPECT_TRUE(IsErr(consume(s, s.tokenHash, 1, kNow + 1, kNow + 2 * kMinute), ErrPeerReplay));

  // Retention must lie after now and within the session.
  EXPECT_TRUE(IsErr(consume(s, s.tokenHash, 2, kNow, kNow), ErrPeerStateExpired));
  EXPECT_TRUE(IsErr(consume(s, s.tokenHash, 2, kNow, s.expiresAt + 1), ErrPeerStateExpired));
  // Retention up to the session's very end is allowed. The success also shows that the two
  // refusals above did not use up nonce 2.
  EXPECT_TRUE(consume(s, s.tokenHash, 2, kNow, s.expiresAt));

  // A token or binding that no longer matches the row, an ended session.
  EXPECT_TRUE(IsErr(consume(s, base::Sha256("other"), 3, kNow, kNow + kMinute), ErrPeerStateExpired));
  // One millisecond of difference from the stored session is enough. The retention end lies far
  // inside both limits, so the refusal comes from the comparison with the row.
  PeerSessionState changed = s;
  changed.expiresAt += 1;
  EXPECT_TRUE(IsErr(consume(changed, s.tokenHash, 3, kNow, kNow + kMinute), ErrPeerStateExpired));
  // The last millisecond of the session still counts, and nonce 3 is free because the mismatches
  // above did not take it.
  EXPECT_TRUE(consume(s, s.tokenHash, 3, s.expiresAt - 1, s.expiresAt));
  EXPECT_TRUE(IsErr(consume(s, s.tokenHash, 4, s.expiresAt, s.expiresAt), ErrPeerStateExpired));

  // Purged with its session: the nonce goes by cascade and cannot be replayed.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_peer_sessions WHERE session_id = $1", {s.sessionID}));
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_peer_request_nonces"), 0);
  // A missing session is reported as expired here, while GetSession says not found. A nonce that
  // is not taken, as on the next line, is therefore no proof that it could be consumed.
  EXPECT_TRUE(IsErr(consume(s, s.tokenHash, 1, kNow, kNow + kMinute), ErrPeerStateExpired));
  EXPECT_FALSE(taken(1));

  SQLPeerSessionStore none(nullptr);
  auto missing = none.GetSession(ctx_, s.sessionID, At(kNow));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "peer session store is not initialized");
}

class PeerPurgeTest : public PeerSessionStoreTest {
 protected:
  // `n` nonces of one live session, all expired at kNow.
  void ExpiredNonces(const PeerSessionState& s, int n, int first = 0) {
    // Row i expires at kNow - 100000 + i, which gives a known purge order and keeps rows expired
    // up to i = 100000. Calls for the same session need separate ranges through `first`, or nonces
    // would repeat.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO mesh_peer_request_nonces (session_id, nonce, request_id, consumed_at, "
                            "expires_at) SELECT $1, lpad(i::text, 43, 'n'), 'r', 1, $2::bigint + i "
                            "FROM generate_series($3::int, $4::int) i",
                            {s.sessionID, kNow - 100000, first, first + n - 1}));
  }
  // `n` challenges past their replay window and `n` expired sessions.
  void ExpiredChallengesAndSessions(int n, int first = 0) {
    // Issue, expiry and replay end are 1, 2 and 3 ms after the epoch. The replay end matters most:
    // a challenge that has merely expired must stay to hold its nonce.
    ASSERT_TRUE(pool().Exec(
        ctx_,
        "INSERT INTO mesh_peer_challenges (challenge_id, initiator_node_id, initiator_server_pub, responder_node_id, "
        "selected_protocol, challenge_secret_hash, initiator_nonce, responder_nonce, issued_at, expires_at, "
        "replay_until, created_at) SELECT lpad(i::text, 43, 'c'), repeat('a', 64), $1, repeat('b', 64), "
        "'qel-mesh/1', repeat('0', 64), lpad(i::text, 43, 'x'), lpad(i::text, 43, 'y'), 1, 2, 3, 1 "
        "FROM generate_series($2::int, $3::int) i",
        {Random(200) + "." + Random(201), first, first + n - 1}));
    ASSERT_TRUE(pool().Exec(
        ctx_,
        "INSERT INTO mesh_peer_sessions (session_id, token_hash, initiator_node_id, initiator_server_pub, "
        "responder_node_id, selected_protocol, issued_at, expires_at, created_at) "
        "SELECT lpad(i::text, 43, 's'), repeat('0', 64), repeat('a', 64), $1, repeat('b', 64), 'qel-mesh/1', 1, 2, 1 "
        "FROM generate_series($2::int, $3::int) i",
        {Random(200) + "." + Random(201), first, first + n - 1}));
  }
  int64_t Rows(std::string_view table) { return Count("SELECT count(*) FROM " + std::string(table)); }
};

TEST_F(PeerPurgeTest, OneBatchKeepsItsBudgetAndOrder) {
  PeerSessionState live = StoredSession(1);  // its challenge is live too
  ExpiredNonces(live, 250);
  ExpiredChallengesAndSessions(20);
  auto batch = [&](int budget) {
    auto n = store_.PurgeExpiredPeerStateBatch(ctx_, At(kNow), budget);
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  };
  // Budgets outside 1..1000 mean 100; nonces go first, in expiry order.
  EXPECT_EQ(batch(0), 100);
  EXPECT_EQ(Rows("mesh_peer_challenges"), 21);
  // Rows 0 to 99 went first, so the earliest one left is row 100.
  EXPECT_EQ(Count("SELECT min(expires_at) FROM mesh_peer_request_nonces"), kNow - 100000 + 100);
  // 200 of the 250 nonces are now gone. The next batch of 100 takes the last 50 and has room for
  // the 20 challenges and 20 sessions, 90 in all.
  EXPECT_EQ(batch(-5), 100);
  // The rest of the budget goes on to challenges, then sessions.
  EXPECT_EQ(batch(5000), 50 + 20 + 20);
  EXPECT_EQ(Rows("mesh_peer_request_nonces"), 0);
  EXPECT_EQ(Rows("mesh_peer_challenges"), 1);
  EXPECT_EQ(Rows("mesh_peer_sessions"), 1);

  ExpiredNonces(live, 250, 1000);
  ExpiredChallengesAndSessions(20, 1000);
  EXPECT_EQ(batch(1000), 290);
  EXPECT_EQ(batch(1000), 0);
}

// Every authenticated request adds a nonce row; the purge works through a
// backlog far beyond one batch in a single call.
TEST_F(PeerPurgeTest, PurgeWorksThroughALargeBacklog) {
  PeerSessionState live = StoredSession(1);
  ExpiredNonces(live, 2500);
  ExpiredChallengesAndSessions(300);
  ASSERT_TRUE(store_.ConsumeRequestNonce(ctx_, live, live.tokenHash, Random(1), "keep", At(kNow), At(kNow + kMinute)));
  // Live nonces of an expired session go with it, uncounted.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO mesh_peer_request_nonces (session_id, nonce, request_id, consumed_at, "
                          "expires_at) SELECT lpad('0', 43, 's'), lpad(i::text, 43, 'k'), 'r', 1, $1 "
                          "FROM generate_series(1, 3) i",
                          {kNow + kMinute}));

  auto cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto stopped = store_.PurgeExpiredPeerState(cancelled, At(kNow), 1000);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled));
  // 2500 expired nonces, the kept one and the 3 of the expired session: a call cancelled
  // beforehand deletes nothing.
  EXPECT_EQ(Rows("mesh_peer_request_nonces"), 2504);

  auto n = store_.PurgeExpiredPeerState(ctx_, At(kNow), 1000);
  ASSERT_TRUE(n) << n.error().Text();
  // The 3 nonces removed by cascade are left out of the total. 3100 rows at 1000 a batch take at
  // least four batches.
  EXPECT_EQ(*n, 2500 + 300 + 300);
  EXPECT_EQ(Rows("mesh_peer_request_nonces"), 1);
  EXPECT_EQ(Rows("mesh_peer_challenges"), 1);
  EXPECT_EQ(Rows("mesh_peer_sessions"), 1);

  // Small batches reach the same end.
  ExpiredNonces(live, 450, 5000);
  // A single batch with budget 0 takes 100 rows, so a total of 450 shows that the call repeats
  // until nothing expired is left.
  auto again = store_.PurgeExpiredPeerState(ctx_, At(kNow), 0);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 450);
  EXPECT_EQ(Rows("mesh_peer_request_nonces"), 1);
}

}  // namespace
}  // namespace qel::mesh
