/*
 * Exercises the event store against a real PostgreSQL database, covering what needs stored rows
 * and transactions. The fixture gives each test a store on the shared pool, a clock that moves
 * only when told, and an owner name of its own, because the table keeps rows from other tests.
 * Tests append through the store or by plain SQL, then read back by cursor or count rows directly.
 * Waiters live on the test's stack and are registered by address, so a test removes them before it
 * ends.
 */
#include "qel/messaging/event_store.hpp"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/db/schema_fixture.hpp"

namespace qel::messaging {
namespace {

using base::Context;

class EventStorePgTest : public testsupport::SchemaTest {
 protected:
  // Declared before store_, whose initializer takes it: members are built in declaration order, so
  // the other way round the store would get a pointer not yet constructed.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(1'800'000'000'000);
  EventStore store_{PoolPtr(), clock_};
  Context ctx_ = Context::Background();

  // A log of its own per test run: the database is shared by the binary
  // and outlives repeated runs.
  std::string Owner(std::string_view suffix = "") const { return prefix_ + std::string(suffix); }
  // The process id separates runs of the binary and the counter separates repeats within one run:
  // the first fixture of process 4242 gets a name ending in -4242-1. It is fixed when the fixture
  // is built, so Owner() gives the same text throughout a test.
  const std::string prefix_ = std::string("evs-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                              "-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
  static inline std::atomic<int> runs_{0};

  // Goes to the table directly, so a fault in the store's own reads cannot hide a row. A failed
  // query gives -1, which no expected count equals.
  int64_t Count(std::string_view owner) {
    auto r = pool().Query(ctx_, "SELECT count(*) FROM relay_events WHERE owner_pub = $1", {owner});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? (*r)[0].Int(0) : -1;
  }

  // Gives the exact JSON text, so comparisons also cover member order and escaping. The fallback
  // is not JSON and matches no expected value.
  static std::string Data(const RelayEvent& ev) { return base::EncodeJSON(ev.Data).value_or("<error>"); }
};

TEST_F(EventStorePgTest, PublishedEventsReadBackByCursor) {
  const std::string owner = Owner();
  ASSERT_TRUE(store_.Publish(ctx_, owner, "profile_updated", "P1", base::RawJSON{R"({"pub":"P1","b":2,"a":"<"})"}));
  clock_->Advance(5);
  ASSERT_TRUE(store_.Publish(ctx_, owner, "friend_request", "", base::RawJSON{}));
  ASSERT_TRUE(store_.Publish(ctx_, owner, "group_message_available", "G", base::RawJSON{R"({"groupSeq":3})"}));
  // Nothing is written without an owner or a kind.
  ASSERT_TRUE(store_.Publish(ctx_, "", "dm", "S", base::RawJSON{"{}"}));
  ASSERT_TRUE(store_.Publish(ctx_, owner, "", "S", base::RawJSON{"{}"}));
  EXPECT_EQ(Count(owner), 3);

  // Limit 0 selects the default page size of 100, so all three rows come in one page.
  auto all = store_.ListAfter(ctx_, owner, 0, 0);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->events.size(), 3u);
  const auto& e = all->events;
  // Only the order of the cursors is checked, never their values; the cases below are built from
  // the cursors read here.
  EXPECT_LT(e[0].Cursor, e[1].Cursor);
  EXPECT_LT(e[1].Cursor, e[2].Cursor);
  EXPECT_EQ(all->nextCursor, e[2].Cursor);
  EXPECT_EQ(e[0].Kind, "profile_updated");
  EXPECT_EQ(e[0].Scope, "P1");
  EXPECT_EQ(e[0].CreatedAt, 1'800'000'000'000);
  // The members went in as pub, b, a and come back sorted by name, with the less-than sign escaped
  // by the encoder.
  EXPECT_EQ(Data(e[0]), R"({"a":"\u003c","b":2,"pub":"P1"})");
  EXPECT_EQ(e[1].CreatedAt, 1'800'000'000'005);
  EXPECT_EQ(Data(e[1]), "{}");  // absent data is stored as {}
  EXPECT_EQ(Data(e[2]), R"({"groupSeq":3})");

  auto cur = store_.CurrentCursor(ctx_, owner);
  ASSERT_TRUE(cur);
  EXPECT_EQ(*cur, e[2].Cursor);

  struct Case {
    int64_t after;
    int limit;
    std::vector<int64_t> cursors;
    int64_t next;
  };
  // If the three cursors were 11, 12 and 13, reading after 0 with limit 2 would give 11 and 12 and
  // continue from 12. Reading after 13 gives nothing and stays at 13, while 1013 gives nothing and
  // returns to 13.
  const std::vector<Case> cases = {
      {0, 2, {e[0].Cursor, e[1].Cursor}, e[1].Cursor},
      {e[0].Cursor, 0, {e[1].Cursor, e[2].Cursor}, e[2].Cursor},
      {e[1].Cursor, 1, {e[2].Cursor}, e[2].Cursor},
      {-5, 1, {e[0].Cursor}, e[0].Cursor},
      {e[2].Cursor, 10, {}, e[2].Cursor},
      // Ahead of the log: pulled back to its end.
      {e[2].Cursor + 1000, 10, {}, e[2].Cursor},
  };
  for (const auto& c : cases) {
    auto page = store_.ListAfter(ctx_, owner, c.after, c.limit);
    ASSERT_TRUE(page);
    std::vector<int64_t> got;
    for (const auto& ev : page->events) got.push_back(ev.Cursor);
    EXPECT_EQ(got, c.cursors) << c.after;
    EXPECT_EQ(page->nextCursor, c.next) << c.after;
  }

  // Another owner's log is empty: cursor 0, and a client ahead of it goes to 0.
  auto other = store_.ListAfter(ctx_, Owner("-other"), 50, 10);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->events.empty());
  EXPECT_EQ(other->nextCursor, 0);
  // The fallback of -1 keeps a failed read apart from the valid answer 0.
  EXPECT_EQ(store_.CurrentCursor(ctx_, Owner("-other")).value_or(-1), 0);
  // Without an owner there is no log end to pull the client back to, so 7 is returned unchanged,
  // unlike the 50 above.
  EXPECT_EQ(store_.ListAfter(ctx_, "", 7, 10)->nextCursor, 7);
}

TEST_F(EventStorePgTest, StoredDataThatIsNotAnObjectReadsAsEmptyObject) {
  const std::string owner = Owner();
  // All five are valid JSON, so the jsonb cast accepts them; only the last is an object and keeps
  // its members.
  for (std::string_view data : {"[1, 2]", "\"text\"", "null", "7", R"({"id": "x"})"}) {
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO relay_events (owner_pub, kind, scope, data, created_at) "
                            "VALUES ($1, 'dm', '', $2::jsonb, 1)",
                            {owner, data}));
  }
  // The same kind of value through the append function: the text is not empty, yet it must still
  // read back as {}, the sixth entry expected below.
  ASSERT_TRUE(PublishRelayEvent(ctx_, &pool(), owner, "dm", "", 1, "null"));
  auto page = store_.ListAfter(ctx_, owner, 0, 10);
  ASSERT_TRUE(page);
  std::vector<std::string> got;
  for (const auto& ev : page->events) got.push_back(Data(ev));
  EXPECT_EQ(got, (std::vector<std::string>{"{}", "{}", "{}", "{}", R"({"id":"x"})", "{}"}));
}

TEST_F(EventStorePgTest, TransactionalAppendIsReadableWhenTheWakeComes) {
  const std::string owner = Owner();
  EventWaiter q;
  store_.AddWaiter(owner, q);

  {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_.PublishRelayEvent(ctx_, *tx, owner, "dm", "S", 10, R"({"id":"m1"})"));
    // Neither visible nor announced before the commit.
    EXPECT_FALSE(store_.WakePending(q));
    // This read goes through the pool, outside the open transaction, so it sees committed rows
    // only.
    EXPECT_TRUE(store_.ListAfter(ctx_, owner, 0, 10)->events.empty());
    // The wake goes out once the row is visible to every reader.
    tx->AfterCommit([&] { EXPECT_EQ(store_.ListAfter(ctx_, owner, 0, 10)->events.size(), 1u); });
    ASSERT_TRUE(tx->Commit(ctx_));
  }
  // Taking the mark also clears it; otherwise the check after the rollback would find this old
  // wake.
  EXPECT_TRUE(store_.TakeWake(q));

  {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store_.PublishRelayEvent(ctx_, *tx, owner, "dm", "S", 11, "{}"));
    ASSERT_TRUE(tx->Rollback());
  }
  // A rollback drops the row and the wake together: no mark is set and the count stays at the one
  // committed event.
  EXPECT_FALSE(store_.WakePending(q));
  EXPECT_EQ(Count(owner), 1);
  // The registry holds a plain pointer to q, and q is destroyed before the fixture's store, so it
  // must be unregistered here.
  store_.RemoveWaiter(owner, q);
}

TEST_F(EventStorePgTest, PublishWakesAfterItsInsertAndAFailureWakesNobody) {
  const std::string owner = Owner();
  EventWaiter q;
  store_.AddWaiter(owner, q);

  // The text reaches the database as it is and fails there: 22P02 is PostgreSQL's code for invalid
  // text representation, raised when the value is converted to jsonb.
  auto bad = store_.Publish(ctx_, owner, "dm", "S", base::RawJSON{"{not json"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::pg::SqlState(bad.error()), "22P02");
  EXPECT_FALSE(store_.WakePending(q));
  EXPECT_EQ(Count(owner), 0);

  // A cancelled caller does not stop the append: the event announces
  // something that has already happened.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  ASSERT_TRUE(store_.Publish(gone, owner, "friend_request", "", base::RawJSON{R"({"status":"deleted"})"}));
  EXPECT_TRUE(store_.TakeWake(q));
  EXPECT_EQ(store_.ListAfter(ctx_, owner, 0, 10)->events.size(), 1u);
  store_.RemoveWaiter(owner, q);
}

TEST_F(EventStorePgTest, PublishAllAppendsInOrderAndWakesEachOwnerOnce) {
  const std::string a = Owner("a"), b = Owner("b");
  EventWaiter qa, qb;
  store_.AddWaiter(a, qa);
  store_.AddWaiter(b, qb);
  // Owner a's two events stand on either side of b's, so the checks below show that a's order
  // survives a mixed batch. The empty data of b must be stored as {}.
  ASSERT_TRUE(store_.PublishAll(ctx_, {{a, "k", "s1", base::RawJSON{R"({"n":1})"}},
                                       {b, "k", "s2", base::RawJSON{""}},
                                       {a, "k", "s3", base::RawJSON{R"({"n":3})"}}}));
  EXPECT_TRUE(store_.TakeWake(qa));
  EXPECT_TRUE(store_.TakeWake(qb));
  auto page = store_.ListAfter(ctx_, a, 0, 10);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0].Scope, "s1");
  EXPECT_EQ(Data(page->events[1]), R"({"n":3})");
  EXPECT_EQ(Data(store_.ListAfter(ctx_, b, 0, 10)->events.at(0)), "{}");

  // One bad event stores none of them and wakes nobody.
  EXPECT_FALSE(store_.PublishAll(ctx_, {{a, "k", "", base::RawJSON{R"({"n":4})"}}, {b, "k", "", base::RawJSON{"{x"}}}));
  // The valid event for a came first in the failed batch, yet a is not marked and still has two
  // rows. The earlier marks were taken above, so one seen here could only come from this batch.
  EXPECT_FALSE(store_.WakePending(qa));
  EXPECT_EQ(Count(a), 2);
  store_.RemoveWaiter(a, qa);
  store_.RemoveWaiter(b, qb);
}

}  // namespace
}  // namespace qel::messaging
