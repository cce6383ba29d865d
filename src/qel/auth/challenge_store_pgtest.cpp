/*
 * Exercises ChallengeStore against a database schema, checking both what the store returns and
 * which rows it leaves in the challenges table. The fixture gives the store a fake clock, so
 * challenges age only when a test advances it, and reads the table with direct SQL through the
 * same pool. Challenges are followed from Create to their end by Del, expiry, the sweep or
 * Consume. The last test covers a store built on a null pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel/auth/challenge_store.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::auth {
namespace {

using std::chrono::seconds;

class ChallengeStoreTest : public testsupport::SchemaTest {
 protected:
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(1'800'000'000'000);
  base::Context ctx_ = base::Context::Background();

  std::unique_ptr<ChallengeStore> Make(std::chrono::milliseconds ttl = seconds(60)) {
    return std::make_unique<ChallengeStore>(PoolPtr(), ttl, ChallengeStoreOptions{.clock = clock_});
  }
  // Counts with SQL instead of get, because get removes an expired row itself and would hide
  // whether the sweep had done so.
  int64_t Rows(std::string_view id) {
    auto r = pool().Query(ctx_, "SELECT count(*) FROM challenges WHERE id = $1", {id});
    EXPECT_TRUE(r) << r.error().Text();
    return (*r)[0].Int(0);
  }
};

TEST_F(ChallengeStoreTest, StoresOnlyTheCodeDigest) {
  auto store = Make();
  auto issued = store->Create(ctx_, "PUB", "POST /x? abc");
  ASSERT_TRUE(issued) << issued.error().Text();
  EXPECT_EQ(issued->id.size(), 24u);
  EXPECT_EQ(issued->code.size(), 32u);

  auto row = pool().Query(ctx_, "SELECT pub, code, req_sig, expires_at FROM challenges WHERE id = $1", {issued->id});
  ASSERT_TRUE(row && row->Size() == 1);
  EXPECT_EQ((*row)[0].Text(0), "PUB");
  EXPECT_EQ((*row)[0].Text(1), base::Sha256Hex(issued->code));
  EXPECT_EQ((*row)[0].Text(2), "POST /x? abc");
  EXPECT_EQ((*row)[0].Int(3), clock_->NowMillis() + 60'000);

  auto got = store->get(ctx_, issued->id).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pub, "PUB");
  // get hands back the digest, so whoever checks an answer must hash the presented code first.
  EXPECT_EQ(got->code, base::Sha256Hex(issued->code));
  EXPECT_EQ(got->reqSig, "POST /x? abc");
  EXPECT_FALSE(store->get(ctx_, "unknown").value());

  store->Del(ctx_, issued->id);
  EXPECT_EQ(Rows(issued->id), 0);
  EXPECT_TRUE(store->Close(ctx_));
}

TEST_F(ChallengeStoreTest, LiveThroughItsExpiryMillisecondThenDeleted) {
  auto store = Make(seconds(60));
  auto issued = store->Create(ctx_, "PUB", "sig");
  ASSERT_TRUE(issued);
  clock_->Advance(60'000);
  EXPECT_TRUE(store->get(ctx_, issued->id).value());
  // At 60,001 ms the challenge is past its expiry, and the lookup that refuses it also leaves no
  // row behind.
  clock_->Advance(1);
  EXPECT_FALSE(store->get(ctx_, issued->id).value());
  EXPECT_EQ(Rows(issued->id), 0);
}

TEST_F(ChallengeStoreTest, CleanUpRemovesExpiredRowsOnly) {
  auto store = Make(seconds(10));
  auto old = store->Create(ctx_, "PUB", "sig");
  clock_->Advance(5'000);
  auto young = store->Create(ctx_, "PUB", "sig");
  ASSERT_TRUE(old && young);
  clock_->Advance(5'000);  // old expires exactly now
  // Counted from old's creation, old expires at 10 s, young at 15 s, and now is 10 s. The sweep
  // takes a row in the very millisecond at which get would still return it.
  ASSERT_TRUE(store->GcExpired(ctx_));
  EXPECT_EQ(Rows(old->id), 0);
  EXPECT_EQ(Rows(young->id), 1);
}

TEST_F(ChallengeStoreTest, CleanUpTaskRunsUntilClosed) {
  auto store = std::make_unique<ChallengeStore>(
      PoolPtr(), seconds(1), ChallengeStoreOptions{.gcInterval = std::chrono::milliseconds(20), .clock = clock_});
  auto issued = store->Create(ctx_, "PUB", "sig");
  ASSERT_TRUE(issued);
  clock_->Advance(2'000);
  // The sweep interval runs in real time although expiry follows the fake clock, so the test has
  // to wait.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Rows(issued->id) == 0; }));
  EXPECT_TRUE(store->Close(ctx_));
}

TEST_F(ChallengeStoreTest, ConsumeRemovesTheRowForExactlyOneCaller) {
  auto store = Make();
  auto issued = store->Create(ctx_, "PUB", "sig");
  ASSERT_TRUE(issued);
  // Every racer has passed the lookup; only one delete can remove the row.
  constexpr int kRacers = 8;
  std::atomic<int> admitted{0};
  {
    // A jthread joins when destroyed, so leaving this scope makes admitted final.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        if (store->Consume(ctx_, issued->id).value_or(false)) admitted.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(Rows(issued->id), 0);
  // value_or(true) turns a store error into a test failure, so only a genuine false passes.
  EXPECT_FALSE(store->Consume(ctx_, issued->id).value_or(true));
  EXPECT_FALSE(store->Consume(ctx_, "unknown").value_or(true));
}

TEST(ChallengeStoreNoDB, CreateFailsLookupsFindNothing) {
  ChallengeStore store(nullptr, seconds(60));
  auto ctx = base::Context::Background();
  auto issued = store.Create(ctx, "PUB", "sig");
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Text(), "db not initialized");
  EXPECT_FALSE(store.get(ctx, "x").value());
  EXPECT_FALSE(store.Consume(ctx, "x").value_or(true));
  EXPECT_TRUE(store.Close(ctx));
}

}  // namespace
}  // namespace qel::auth
