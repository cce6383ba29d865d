/*
 * Runs the push outbox against a PostgreSQL schema and checks the rows it leaves in
 * push_notify_outbox. A test stores a route signed by the owner in user_data, enqueues candidates
 * inside a transaction, then drives RunOnce, or claim and Complete, and reads the row back. The
 * route has to be stored before the enqueue, because without a grant for this relay the candidate
 * is dropped and there is no row to read. The fixture's outbox shares a fake clock with the test,
 * so leases, backoff and expiry move just when a test moves the clock; the test with two threads
 * uses the system clock instead.
 */
#include "qel/messaging/push_outbox.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/messaging/push_protocol.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using testsupport::SchemaTest;

// Start of the fake clock, in milliseconds. Expiry, lease and retry times in these tests are
// written as offsets from it.
constexpr int64_t kT0 = 1'700'000'000'000;

// Own copies of the columns, so a snapshot stays valid after the query result is gone. The row()
// helper fills it by position, so the member order here and the SELECT list there have to change
// together.
struct OutboxRow {
  std::string status, code, leaseOwner, candidate, payloadHash;
  int64_t attempts = 0, next = 0, generation = 0, leaseUntil = 0, delivered = 0, terminal = 0, updated = 0;
};

// The key pairs are new for each test, so a route stored under an earlier test's owner cannot
// authorize this one.
class PushOutboxPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    // RowCount() counts the rows of all owners, so rows left by an earlier test would upset it.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM push_notify_outbox"));
    owner_ = *unsea::GenerateRandomPair();
    relay_ = *unsea::GenerateRandomPair();
    clock_ = std::make_shared<base::FakeClock>(kT0);
    // The relay key is padded with blanks while the grants carry it bare. The authorized cases
    // pass only if the key is trimmed before it is compared.
    outbox_ = std::make_unique<PushOutbox>(PoolPtr(), " " + relay_.pub + " ", clock_);
  }

  // Builds a grant signed with the owner's private key, whichever relay it names. A grant for
  // another relay therefore has a valid signature and is refused for its relay key alone.
  RelayGrantV1 grant(std::string_view relayPub, int64_t expiresAt) {
    RelayGrantV1 g;
    g.Version = 1;
    g.RelayBaseURL = "https://relay.example";
    g.RelayServerPub = std::string(relayPub);
    g.PushBaseURL = "https://push.example";
    g.PushServerPub = "push-pub";
    g.OwnerPub = owner_.pub;
    g.NotificationKeyHash = "nkh";
    g.ExpiresAt = expiresAt;
    // Signed last, since the payload is built from the fields above. Changing one of them
    // afterwards would make the signature fail.
    g.Sig = *unsea::SignMessage(RelayGrantSignPayload(g), owner_.priv);
    return g;
  }

  // The owner, key hash and push service values repeat those in grant(), because matching compares
  // them one by one. Change them in both places, or no grant will match.
  PushRouteV1 route(std::vector<RelayGrantV1> grants, bool enabled = true) {
    PushRouteV1 r;
    r.Version = 1;
    r.OwnerPub = owner_.pub;
    r.NotificationKeyHash = "nkh";
    r.PushBaseURL = "https://push.example";
    r.PushServerPub = "push-pub";
    r.GlobalEnabled = enabled;
    r.RelayGrants = std::move(grants);
    return r;
  }

  // Takes raw text so that a test can store a route that is not valid JSON. The upsert lets a
  // later call replace the owner's earlier route.
  void StoreRoute(std::string value) {
    auto st = pool().Exec(ctx_,
                          "INSERT INTO user_data (pub, type, id, value) VALUES ($1, 'push_route_v1', 'latest', $2) "
                          "ON CONFLICT (pub, type, id) DO UPDATE SET value = EXCLUDED.value",
                          {owner_.pub, value});
    // A fatal assertion in a helper returns from the helper only, and the calling test goes on.
    ASSERT_TRUE(st) << st.error().Text();
  }
  void StoreRoute(const PushRouteV1& r) { StoreRoute(*base::EncodeJSON(r)); }
  // The grant lasts 86,400,000 ms, which is 24 hours from kT0. The tests that move the fake clock
  // stay within about an hour of kT0, so the grant does not lapse under them.
  void Authorize() { StoreRoute(route({grant(relay_.pub, kT0 + 86'400'000)})); }

  // Two calls with the same key give equal candidates, which lets a test compare a stored or
  // delivered one with a freshly built one.
  PushNotifyCandidate candidate(std::string dedupe) {
    PushNotifyCandidate c;
    c.OwnerPub = owner_.pub;
    c.EventType = "dm_message";
    c.DedupeKey = std::move(dedupe);
    c.ConversationType = "dm";
    return c;
  }

  // Runs one enqueue in a transaction of its own. True means a new row was queued, false that the
  // candidate was dropped or its key was already taken, and a failure carries the outbox's or the
  // database's error.
  base::Result<bool> Enqueue(const PushNotifyCandidate& c, int64_t expiresAt) {
    auto tx = pool().Begin(ctx_);
    if (!tx) return base::Fail(tx.error());
    auto res = outbox_->EnqueueAuthorizedTx(ctx_, &*tx, expiresAt, c);
    // False is committed as well, because it is an ordinary outcome. After an error nothing is
    // committed.
    if (res) QEL_CHECK(tx->Commit(ctx_));
    return res;
  }

  // Returns nothing both when the row is missing and when the query failed, but a failed query
  // also fails the test. The candidate comes back as the text of its JSON column, which is why an
  // emptied one compares equal to "{}".
  std::optional<OutboxRow> row(std::string_view dedupe) {
    auto rows =
        pool().Query(ctx_,
                     "SELECT status, last_error_code, lease_owner, candidate::text, payload_hash, attempt_count, "
                     "next_attempt_at, lease_generation, lease_until, delivered_at, terminal_at, updated_at "
                     "FROM push_notify_outbox WHERE owner_pub = $1 AND dedupe_key = $2",
                     {owner_.pub, dedupe});
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->Empty()) return std::nullopt;
    auto r = (*rows)[0];
    return OutboxRow{std::string(r.Text(0)),
                     std::string(r.Text(1)),
                     std::string(r.Text(2)),
                     std::string(r.Text(3)),
                     std::string(r.Text(4)),
                     r.Int(5),
                     r.Int(6),
                     r.Int(7),
                     r.Int(8),
                     r.Int(9),
                     r.Int(10),
                     r.Int(11)};
  }
  // A failed query gives -1, which matches no expected count. The query runs on the pool, outside
  // a transaction the test holds open, so it sees committed rows only.
  int64_t RowCount() {
    auto rows = pool().Query(ctx_, "SELECT count(*) FROM push_notify_outbox");
    return rows ? (*rows)[0].Int(0) : -1;
  }

  Context ctx_ = Context::Background();
  unsea::RandomPair owner_, relay_;
  // Shared with outbox_ and with the extra outboxes some tests create, so one Set or Advance moves
  // the time for all of them.
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<PushOutbox> outbox_;
};

PushDeliverFn Succeed() {
  return [](const Context&, const PushNotifyCandidate&) { return base::Ok(); };
}
// The text is captured by value because the returned function outlives the parameter.
PushDeliverFn FailWith(std::string text) {
  return [text](const Context&, const PushNotifyCandidate&) -> base::Status { return base::Fail(text); };
}

// The second enqueue has the same key but another message id. It must report false and leave the
// first candidate, its hash and its times as they were.
TEST_F(PushOutboxPgTest, EnqueueStoresOneRowPerDedupeKey) {
  Authorize();
  PushNotifyCandidate c = candidate("dm:<1>");
  c.MessageID = "m1";
  auto first = Enqueue(c, kT0 + 60'000);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(*first);
  PushNotifyCandidate changed = c;
  changed.MessageID = "m2";
  auto second = Enqueue(changed, kT0 + 60'000);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);

  auto r = row("dm:<1>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->attempts, 0);
  EXPECT_EQ(r->next, kT0);
  EXPECT_EQ(r->updated, kT0);
  // The hash covers the encoder's exact text, in which the "<" and ">" of the key are escaped. It
  // cannot be recomputed from the stored column, since jsonb does not keep the original text.
  std::string encoded = *base::EncodeJSON(c);
  auto digest = base::Sha256(encoded);
  EXPECT_EQ(r->payloadHash, base::HexEncode(std::span<const uint8_t>(digest)));
  PushNotifyCandidate stored;
  ASSERT_TRUE(base::DecodeJSONLenient(r->candidate, stored));
  EXPECT_EQ(stored, c);
}

// Each case must give a successful result holding false, not an error, so a producer's own
// transaction can go on. RouteAuthorized has to reach the same verdict from its separate read.
TEST_F(PushOutboxPgTest, UnauthorizedCandidatesAreDroppedSilently) {
  auto other = *unsea::GenerateRandomPair();
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // The grant expiring now has ExpiresAt equal to the clock, and a grant counts only while the
  // time is below its expiry. The unparsable and incomplete routes show that a bad stored value
  // means no permission rather than a failure.
  const Case cases[] = {
      {"no route", [] {}},
      {"switched off", [&] { StoreRoute(route({grant(relay_.pub, kT0 + 1000)}, false)); }},
      {"grant for another relay", [&] { StoreRoute(route({grant(other.pub, kT0 + 1000)})); }},
      {"grant expiring now", [&] { StoreRoute(route({grant(relay_.pub, kT0)})); }},
      {"route of another owner",
       [&] {
         PushRouteV1 r = route({grant(relay_.pub, kT0 + 1000)});
         r.OwnerPub = other.pub;
         StoreRoute(r);
       }},
      {"unparsable route", [&] { StoreRoute("{not json"); }},
      {"route without key hash",
       [&] { StoreRoute(R"({"ownerPub":"x","pushBaseUrl":"https://p","pushServerPub":"p"})"); }},
  };
  for (const auto& c : cases) {
    // Removes the previous case's route, so each case is judged on what its own setup stores.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM user_data WHERE pub = $1", {owner_.pub}));
    c.setup();
    auto res = Enqueue(candidate("k"), kT0 + 60'000);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    EXPECT_FALSE(*res) << c.name;
    auto read = outbox_->RouteAuthorized(ctx_, owner_.pub);
    ASSERT_TRUE(read) << c.name << ": " << read.error().Text();
    EXPECT_FALSE(*read) << c.name;
  }
  // One count after the loop covers all the cases, as a row queued by any of them would still be
  // there.
  EXPECT_EQ(RowCount(), 0);
}

// Candidates of several owners at once: one route read, only the owners
// who granted this relay queued, a key already queued left as it is.
TEST_F(PushOutboxPgTest, ManyCandidatesAreQueuedForTheirAuthorizedOwnersOnly) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k1"), kT0 + 60'000));
  PushNotifyCandidate stranger = candidate("k3");
  // A new key for which no route is stored.
  stranger.OwnerPub = unsea::GenerateRandomPair()->pub;
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Text();
  auto queued =
      outbox_->EnqueueAuthorizedAllAndWakeTx(ctx_, *tx, kT0 + 60'000, {candidate("k1"), candidate("k2"), stranger});
  ASSERT_TRUE(queued) << queued.error().Text();
  // Only k2 counts: k1 is already queued and the stranger has no route.
  EXPECT_EQ(*queued, 1);
  // The wake is tied to the commit. Signalled earlier, a worker could look for the rows before
  // they are visible and find nothing.
  EXPECT_FALSE(outbox_->wake().Pending());
  ASSERT_TRUE(tx->Commit(ctx_));
  EXPECT_TRUE(outbox_->wake().Pending());
  EXPECT_EQ(RowCount(), 2);
  auto k2 = row("k2");
  ASSERT_TRUE(k2);
  PushNotifyCandidate stored;
  ASSERT_TRUE(base::DecodeJSONLenient(k2->candidate, stored));
  EXPECT_EQ(stored, candidate("k2"));
  EXPECT_EQ(k2->next, kT0);
}

// The route read before the producer's transaction, then the candidate
// queued in it: the row is there once that commits, and only then.
TEST_F(PushOutboxPgTest, QueuedCandidateGoesWithTheCommit) {
  Authorize();
  // The padded owner key must still find the route, which is stored under the bare key.
  auto read = outbox_->RouteAuthorized(ctx_, " " + owner_.pub + " ");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(*read);

  // The rollback round comes first. It leaves nothing behind, so the second round can queue the
  // same key "q" again.
  for (bool commit : {false, true}) {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(outbox_->QueueAndWakeTx(*tx, kT0 + 1000, candidate("q")));
    // A candidate that fails its checks is refused before anything is queued.
    auto refused = outbox_->QueueAndWakeTx(*tx, kT0, candidate("late"));
    ASSERT_FALSE(refused);
    // An expiry equal to the current time is already too late. The refusal leaves the transaction
    // usable, since the commit below still succeeds and stores "q".
    EXPECT_EQ(refused.error().Text(), "push candidate expiry is invalid");
    // Counted through the pool while the transaction is open, so the queued row is not visible
    // yet.
    EXPECT_EQ(RowCount(), 0);
    if (commit) {
      ASSERT_TRUE(tx->Commit(ctx_));
    } else {
      ASSERT_TRUE(tx->Rollback());
    }
    EXPECT_EQ(RowCount(), commit ? 1 : 0);
  }
  EXPECT_EQ(row("q")->status, "pending");
  EXPECT_FALSE(row("late"));
}

TEST_F(PushOutboxPgTest, EnqueueErrors) {
  Authorize();
  auto noTx = outbox_->EnqueueAuthorizedTx(ctx_, nullptr, kT0 + 1000, candidate("k"));
  ASSERT_FALSE(noTx);
  EXPECT_EQ(noTx.error().Text(), "push outbox is not initialized");

  // A failing route read is the producer's error, not a silent drop.
  {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back. The outbox's own read is therefore certain to fail next.
    EXPECT_FALSE(tx->Exec(ctx_, "SELECT 1/0"));
    auto res = outbox_->EnqueueAuthorizedTx(ctx_, &*tx, kT0 + 1000, candidate("k"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Text().find("current transaction is aborted"), std::string::npos) << res.error().Text();
  }

  struct Case {
    int64_t expiresAt;
    bool ok;
  };
  // A valid expiry lies after now and at most kPushCandidateMaxTTLMs ahead. With now at kT0, kT0 +
  // 1 and kT0 plus the maximum pass, while kT0 and one millisecond past the maximum fail.
  const Case cases[] = {{kT0 + kPushCandidateMaxTTLMs, true},
                        {kT0 + kPushCandidateMaxTTLMs + 1, false},
                        {kT0, false},
                        {kT0 - 1, false},
                        {kT0 + 1, true}};
  // Gives each case its own key, since a repeated key would turn an expected true into false.
  int n = 0;
  for (const auto& c : cases) {
    auto res = Enqueue(candidate("exp" + std::to_string(n++)), c.expiresAt);
    if (c.ok) {
      EXPECT_TRUE(res && *res) << c.expiresAt - kT0;
    } else {
      ASSERT_FALSE(res) << c.expiresAt - kT0;
      EXPECT_EQ(res.error().Text(), "push candidate expiry is invalid");
    }
  }

  PushNotifyCandidate huge = candidate("huge");
  huge.Preview = PushPreview{};
  // The 70,000 characters sit in the preview, and the error must name the encoded body as a whole
  // rather than a single field.
  huge.Preview->MessagePreview = std::string(70'000, 'x');
  auto big = Enqueue(huge, kT0 + 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "push candidate exceeds its encoded body limit");

  PushNotifyCandidate blank = candidate(" ");
  auto invalid = Enqueue(blank, kT0 + 1000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "push candidate identity is required");
}

// The first eleven failures add up to 1023 s of doubling delays plus one of 900 s, all within the
// hour the candidate lives. Each round checks the stored row, tries one millisecond early, then
// moves to the due time.
TEST_F(PushOutboxPgTest, FailuresBackOffUntilTheNextAttemptReachesExpiry) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k"), kT0 + 3'600'000));
  // 1, 2, 4, ... 512 s, then 900 s while the next attempt stays before expiry.
  const int64_t want[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900};
  for (size_t i = 0; i < std::size(want); ++i) {
    // RunOnce itself succeeds when a delivery fails, as the failure is recorded in the row.
    ASSERT_TRUE(outbox_->RunOnce(ctx_, FailWith("down")));
    auto r = row("k");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "pending");
    EXPECT_EQ(r->code, "delivery_failed");
    EXPECT_EQ(r->attempts, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(r->next - clock_->NowMillis(), want[i] * 1000) << "attempt " << i + 1;
    // The lease is given up along with the failure, so the row is not tied to this worker while it
    // waits.
    EXPECT_EQ(r->leaseOwner, "");
    EXPECT_EQ(r->leaseUntil, 0);
    EXPECT_EQ(r->terminal, 0);
    // The payload has to stay for the next attempt. It is emptied only once the row reaches a
    // final state.
    EXPECT_NE(r->candidate, "{}");
    // Not due yet: nothing is claimed a millisecond early.
    clock_->Set(r->next - 1);
    int calls = 0;
    // This function would succeed, so a row claimed too early would show up as a call and end the
    // retries.
    ASSERT_TRUE(outbox_->RunOnce(ctx_, [&](const Context&, const PushNotifyCandidate&) {
      ++calls;
      return base::Ok();
    }));
    EXPECT_EQ(calls, 0);
    clock_->Set(r->next);
  }
  // Attempt 12 at 1923 s is rescheduled to 2823 s; attempt 13 there would
  // retry at 3723 s, past the expiry at 3600 s.
  ASSERT_TRUE(outbox_->RunOnce(ctx_, FailWith("down")));
  EXPECT_EQ(row("k")->status, "pending");
  clock_->Set(row("k")->next);
  ASSERT_TRUE(outbox_->RunOnce(ctx_, FailWith("down")));
  auto r = row("k");
  EXPECT_EQ(r->status, "expired");
  EXPECT_EQ(r->code, "expired");
  EXPECT_EQ(r->candidate, "{}");
  // The row is closed at 2823 s, as soon as no retry fits, and not at its expiry at 3600 s.
  EXPECT_EQ(r->terminal, clock_->NowMillis());
}

TEST_F(PushOutboxPgTest, NextAttemptAtExpiryExpires) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k"), kT0 + 15'000));
  // Each attempt starts when the previous delay ends: 0 + 1 = 1 s, 1 + 2 = 3 s, 3 + 4 = 7 s.
  for (int64_t at : {kT0, kT0 + 1000, kT0 + 3000}) {  // backoffs 1, 2, 4 s
    clock_->Set(at);
    ASSERT_TRUE(outbox_->RunOnce(ctx_, FailWith("down")));
    EXPECT_EQ(row("k")->status, "pending");
  }
  clock_->Set(kT0 + 7000);  // backoff 8 s: next == expires_at
  ASSERT_TRUE(outbox_->RunOnce(ctx_, FailWith("down")));
  EXPECT_EQ(row("k")->status, "expired");
  // The attempt that led to expiry is counted as well.
  EXPECT_EQ(row("k")->attempts, 4);
}

// At the exact expiry time the row is closed without calling the delivery function, and the
// attempt count stays at zero.
TEST_F(PushOutboxPgTest, PendingRowExpiresWithoutDelivery) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k"), kT0 + 1000));
  clock_->Set(kT0 + 1000);
  int calls = 0;
  ASSERT_TRUE(outbox_->RunOnce(ctx_, [&](const Context&, const PushNotifyCandidate&) {
    ++calls;
    return base::Ok();
  }));
  EXPECT_EQ(calls, 0);
  auto r = row("k");
  EXPECT_EQ(r->status, "expired");
  EXPECT_EQ(r->code, "expired");
  EXPECT_EQ(r->candidate, "{}");
  EXPECT_EQ(r->terminal, kT0 + 1000);
  EXPECT_EQ(r->attempts, 0);
}

// A claimed entry whose candidate expires while earlier entries of the same
// cycle are sent is worthless by then: it is not sent, and the next claim's
// sweep expires it.
TEST_F(PushOutboxPgTest, EntryThatExpiresDuringTheCycleIsNotSent) {
  Authorize();
  // Both rows are due at kT0 and are claimed in one cycle. The test relies on a-long being sent
  // first.
  ASSERT_TRUE(Enqueue(candidate("a-long"), kT0 + 60'000));
  ASSERT_TRUE(Enqueue(candidate("b-short"), kT0 + 5'000));
  std::vector<std::string> sent;
  ASSERT_TRUE(outbox_->RunOnce(ctx_, [&](const Context&, const PushNotifyCandidate& c) {
    sent.push_back(c.DedupeKey);
    // The send uses up 5 s of fake time, which brings the clock exactly to the expiry of b-short
    // while its turn is still to come.
    clock_->Advance(5'000);
    return base::Ok();
  }));
  EXPECT_EQ(sent, std::vector<std::string>{"a-long"});
  ASSERT_TRUE(outbox_->RunOnce(ctx_, Succeed()));
  EXPECT_EQ(row("b-short")->status, "expired");
  EXPECT_EQ(row("a-long")->status, "delivered");
}

// A delivered row loses its payload but is kept, because its key is what stops the same event from
// being queued again.
TEST_F(PushOutboxPgTest, DeliveredRowsKeepTheirKeyTaken) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k"), kT0 + 60'000));
  std::vector<PushNotifyCandidate> seen;
  ASSERT_TRUE(outbox_->RunOnce(ctx_, [&](const Context&, const PushNotifyCandidate& c) {
    seen.push_back(c);
    return base::Ok();
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], candidate("k"));
  auto r = row("k");
  EXPECT_EQ(r->status, "delivered");
  EXPECT_EQ(r->delivered, kT0);
  EXPECT_EQ(r->terminal, kT0);
  EXPECT_EQ(r->candidate, "{}");
  EXPECT_EQ(r->generation, 1);
  auto again = Enqueue(candidate("k"), kT0 + 60'000);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // A failing delivery would change the row if it were claimed, so the unchanged status below
  // shows that finished rows are left alone.
  ASSERT_TRUE(outbox_->RunOnce(ctx_, FailWith("must not be called")));
  EXPECT_EQ(row("k")->status, "delivered");
}

// The rows are inserted directly, because the enqueue would refuse such candidates. The first two
// texts are valid JSON without a full identity, and the third has a number where a string belongs.
TEST_F(PushOutboxPgTest, UndecodableCandidateIsDeadLettered) {
  for (std::string stored : {"{}", R"({"ownerPub":"o"})", R"({"ownerPub":7,"dedupeKey":"x"})"}) {
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM push_notify_outbox"));
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO push_notify_outbox (owner_pub, dedupe_key, payload_hash, candidate, status, "
                            "next_attempt_at, created_at, expires_at, updated_at) VALUES ($1, 'k', $2, $3::jsonb, "
                            "'pending', $4, $4, $5, $4)",
                            {owner_.pub, std::string(64, 'a'), stored, kT0, kT0 + 60'000}));
    std::vector<PushNotifyCandidate> seen;
    ASSERT_TRUE(outbox_->RunOnce(ctx_, [&](const Context&, const PushNotifyCandidate& c) {
      seen.push_back(c);
      // The delivery reports the candidate itself as invalid. The row must then be closed after
      // this one attempt, whereas a failure such as "down" leaves it pending for a retry.
      return base::Fail("invalid push candidate");
    }));
    ASSERT_EQ(seen.size(), 1u) << stored;
    EXPECT_TRUE(seen[0].OwnerPub.empty() || seen[0].DedupeKey.empty());
    auto r = row("k");
    EXPECT_EQ(r->status, "dead-letter") << stored;
    EXPECT_EQ(r->code, "invalid_candidate");
    EXPECT_EQ(r->candidate, "{}");
    EXPECT_EQ(r->terminal, kT0);
  }
}

// Two outboxes hold the same row in turn. The lease generation tells the holders apart, since the
// row's status is "leased" under both of them.
TEST_F(PushOutboxPgTest, StaleCompletionLosesItsLease) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k"), kT0 + 600'000));
  auto mine = outbox_->claim(ctx_, 32);
  ASSERT_TRUE(mine && mine->size() == 1);
  EXPECT_EQ((*mine)[0].leaseGeneration, 1);
  EXPECT_EQ((*mine)[0].attemptCount, 1);
  EXPECT_EQ(row("k")->leaseUntil, kT0 + 30'000);

  clock_->Set(kT0 + 30'000);  // the lease has lapsed
  // Works on the same table and clock, as a second worker process would.
  PushOutbox other(PoolPtr(), relay_.pub, clock_);
  auto theirs = other.claim(ctx_, 32);
  ASSERT_TRUE(theirs && theirs->size() == 1);
  // A lease ending exactly now has lapsed. Taking the row over raises both the generation and the
  // attempt count from 1 to 2.
  EXPECT_EQ((*theirs)[0].leaseGeneration, 2);
  EXPECT_EQ((*theirs)[0].attemptCount, 2);

  // No error is passed, so this reports a successful delivery. It carries generation 1 while the
  // row is at 2, and it must be refused without touching the row.
  auto st = outbox_->Complete(ctx_, std::nullopt, (*mine)[0]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "push outbox lease was lost");
  auto r = row("k");
  EXPECT_EQ(r->status, "leased");
  EXPECT_EQ(r->generation, 2);
  // The new lease starts at the takeover: 30 s + 30 s = 60 s after kT0.
  EXPECT_EQ(r->leaseUntil, kT0 + 60'000);
  ASSERT_TRUE(other.Complete(ctx_, std::nullopt, (*theirs)[0]));
  EXPECT_EQ(row("k")->status, "delivered");
}

// Each send takes 9 s of (fake) time, so the claim's 30 s lease runs out for
// the later entries of a batch while the first ones are being sent. A second
// worker that claims in between takes only rows nobody is sending; the first
// worker then skips them instead of sending them again.
TEST_F(PushOutboxPgTest, TwoWorkersNeverSendOneCandidateTwice) {
  Authorize();
  const int kRows = 40;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(Enqueue(candidate(fmt::format("k{:02}", i)), kT0 + 3'600'000));
  }
  std::map<std::string, int> sends;
  PushOutbox second(PoolPtr(), relay_.pub, clock_);
  PushDeliverFn secondDeliver = [&](const Context&, const PushNotifyCandidate& c) {
    ++sends[c.DedupeKey];
    return base::Ok();
  };
  std::vector<std::string> secondErrors;
  // The second worker runs inside the first one's delivery, so the overlap is the same on each run
  // and needs no threads or locks.
  PushDeliverFn slowDeliver = [&](const Context&, const PushNotifyCandidate& c) {
    ++sends[c.DedupeKey];
    // The clock reads 9, 18, 27 and then 36 s after the first four sends, so the leases taken at
    // kT0 have run out by the fourth.
    clock_->Advance(9'000);
    if (auto st = second.RunOnce(ctx_, secondDeliver); !st) secondErrors.push_back(st.error().Text());
    return base::Ok();
  };
  auto st = outbox_->RunOnce(ctx_, slowDeliver);
  ASSERT_FALSE(st);  // the rows taken over are reported, one line each
  std::vector<base::Error> lost = st.error().Joined();
  // A single error has no joined parts, so it is added by hand to go through the same check.
  if (lost.empty()) lost.push_back(st.error());
  for (const auto& e : lost) EXPECT_EQ(e.Text(), "push outbox lease was lost");
  EXPECT_TRUE(secondErrors.empty());

  ASSERT_EQ(sends.size(), static_cast<size_t>(kRows));
  for (const auto& [key, n] : sends) EXPECT_EQ(n, 1) << key;
  auto rows = pool().Query(ctx_, "SELECT count(*) FROM push_notify_outbox WHERE status = 'delivered'");
  EXPECT_EQ((*rows)[0].Int(0), kRows);
}

TEST_F(PushOutboxPgTest, ConcurrentWorkersShareTheQueue) {
  // Two threads work at once here, so real time is used. The candidates live for 10 minutes and
  // the grant for an hour, well past the 120 s limit of the drain loop.
  auto real = std::make_shared<base::SystemClock>();
  StoreRoute(route({grant(relay_.pub, real->NowMillis() + 3'600'000)}));
  PushOutbox a(PoolPtr(), relay_.pub, real), b(PoolPtr(), relay_.pub, real);
  const int kRows = 100;
  int64_t expires = real->NowMillis() + 600'000;
  for (int i = 0; i < kRows; ++i) {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    // An error and a dropped candidate both become false here and stop the test.
    ASSERT_TRUE(a.EnqueueAuthorizedTx(ctx_, &*tx, expires, candidate("c" + std::to_string(i))).value_or(false));
    ASSERT_TRUE(tx->Commit(ctx_));
  }
  std::mutex mu;
  std::map<std::string, int> sends;
  PushDeliverFn deliver = [&](const Context&, const PushNotifyCandidate& c) {
    std::lock_guard lock(mu);
    ++sends[c.DedupeKey];
    return base::Ok();
  };
  // Each thread keeps running cycles until all keys have been sent or the deadline passes, so a
  // lost row ends in a failed count rather than a hang.
  auto drain = [&](PushOutbox& o) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      (void)o.RunOnce(ctx_, deliver);
      // Taken only after RunOnce has returned. The delivery function locks the same mutex, which
      // is not recursive, so holding it across the call would deadlock.
      std::lock_guard lock(mu);
      if (sends.size() == static_cast<size_t>(kRows)) return;
    }
  };
  std::thread t1(drain, std::ref(a)), t2(drain, std::ref(b));
  // Both threads must have ended before sends is read below without the lock.
  t1.join();
  t2.join();
  ASSERT_EQ(sends.size(), static_cast<size_t>(kRows));
  for (const auto& [key, n] : sends) EXPECT_EQ(n, 1) << key;
}

// Stopping the worker in the middle of a send must not lose the result, or the row would be sent a
// second time once its lease ran out.
TEST_F(PushOutboxPgTest, CompletionIsRecordedAfterTheWorkerIsStopped) {
  Authorize();
  ASSERT_TRUE(Enqueue(candidate("k"), kT0 + 60'000));
  Context worker = Context::Background().WithCancel();
  auto st = outbox_->RunOnce(worker, [&](const Context& sendCtx, const PushNotifyCandidate&) {
    worker.Cancel();
    EXPECT_FALSE(sendCtx.Done());  // the send itself is not cut short
    return base::Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(row("k")->status, "delivered");
}

TEST_F(PushOutboxPgTest, WorkerLoopDeliversOnWake) {
  Authorize();
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback runs on the worker's thread and uses mu and seen by reference, so the worker has
  // to be closed before these locals go away.
  outbox_->Start([&](const Context&, const PushNotifyCandidate& c) {
    std::lock_guard lock(mu);
    seen.push_back(c.DedupeKey);
    return base::Ok();
  });
  ASSERT_TRUE(Enqueue(candidate("woken"), kT0 + 60'000));
  // The Enqueue() helper uses the variant that leaves the wake unset, so the test signals it by
  // hand.
  outbox_->Wake();
  // Waits for the row and not for seen, because the row is marked only after the delivery function
  // has returned.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto r = row("woken");
    return r && r->status == "delivered";
  }));
  ASSERT_TRUE(outbox_->Close(Context::Background().WithTimeout(std::chrono::seconds(60))));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"woken"});
}

// The worker runs a claim only when something may be due: a new candidate
// committed for an owner with a route wakes it, nothing else does (its
// timer covers retries and other processes).
TEST_F(PushOutboxPgTest, OnlyACommittedNewCandidateWakesTheWorker) {
  // Takes any wake left over from before, then enqueues and ends the transaction, so the returned
  // flag tells about this one send.
  auto send = [&](std::string dedupe, bool commit) -> bool {
    (void)outbox_->wake().TryTake();
    auto tx = pool().Begin(ctx_);
    EXPECT_TRUE(tx);
    auto queued = outbox_->EnqueueAuthorizedAndWakeTx(ctx_, *tx, kT0 + 60'000, candidate(std::move(dedupe)));
    EXPECT_TRUE(queued) << queued.error().Text();
    EXPECT_TRUE(commit ? tx->Commit(ctx_) : tx->Rollback());
    return outbox_->wake().Pending();
  };
  EXPECT_FALSE(send("no-route", true));
  StoreRoute(route({grant(relay_.pub, kT0 + 86'400'000)}, /*enabled=*/false));
  EXPECT_FALSE(send("switched-off", true));
  Authorize();
  EXPECT_FALSE(send("rolled-back", false));
  EXPECT_TRUE(send("new", true));
  EXPECT_FALSE(send("new", true));  // already queued
  // Only "new" left a row; the other sends were unauthorized, rolled back or duplicate.
  EXPECT_EQ(RowCount(), 1);
}

// A worker id containing a blank is refused before rows are claimed, and RunOnce passes that error
// on. An outbox without a pool reports an error too instead of using the null pointer.
TEST_F(PushOutboxPgTest, ClaimPreconditions) {
  outbox_->SetWorkerIDForTest("bad id");
  auto bad = outbox_->claim(ctx_, 32);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "push outbox worker id is invalid");
  auto st = outbox_->RunOnce(ctx_, Succeed());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "push outbox worker id is invalid");

  PushOutbox none(nullptr);
  auto missing = none.claim(ctx_, 32);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "push outbox is not initialized");
}

}  // namespace
}  // namespace qel::messaging
