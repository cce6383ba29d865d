#include "qel/groupv2/membership/client_operation_results.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

class ClientOperationResultStoreTest : public testsupport::SchemaTest {};

// Presented at once on several tasks, an operation is claimed by one; the
// others see it running, then its stored result.
TEST_F(ClientOperationResultStoreTest, OneClaimPerRequestHash) {
  const auto ctx = base::Context::Background();
  ClientOperationResultStore store(PoolPtr());
  const std::string hash(64, 'd');
  std::atomic<int> claimed = 0, running = 0;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      auto claim = store.ClaimRun(ctx, hash, 5'000);
      ASSERT_TRUE(claim) << claim.error().Text();
      if (claim->claimed) ++claimed;
      if (!claim->claimed && !claim->stored) ++running;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(running, 7);

  ASSERT_TRUE(store.Finish(ctx, hash, "{\"a\":1}"));
  // A second Finish does not replace the first result.
  ASSERT_TRUE(store.Finish(ctx, hash, "{\"a\":2}"));
  auto again = store.ClaimRun(ctx, hash, 5'000);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->claimed);
  EXPECT_EQ(again->stored, "{\"a\":1}");

  EXPECT_FALSE(ClientOperationResultStore(nullptr).ClaimRun(ctx, hash, 5'000));
}

}  // namespace
}  // namespace qel::groupv2
