#include "qel/api/retention_stores.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/db/schema_fixture.hpp"

namespace qel::api {
namespace {

class RetentionStoresTest : public testsupport::SchemaTest {};

// The janitor's Welcome expiry, run every few seconds, also drops the
// answers of client operations that have expired, and only those.
TEST_F(RetentionStoresTest, WelcomeExpiryDropsExpiredOperationResults) {
  const auto ctx = base::Context::Background();
  auto welcomes = groupv2::WelcomeStore::Create(PoolPtr());
  ASSERT_TRUE(welcomes) << welcomes.error().Text();
  auto joins = std::make_shared<groupv2::JoinRetentionStore>(
      PoolPtr(), std::make_shared<groupv2::WelcomeStore>(std::move(*welcomes)));
  auto operations = std::make_shared<groupv2::ClientOperationResultStore>(PoolPtr());
  const std::string finished(64, 'a'), running(64, 'b');
  ASSERT_TRUE(operations->ClaimRun(ctx, finished, 1'000).value().claimed);
  ASSERT_TRUE(operations->Finish(ctx, finished, "{}"));
  ASSERT_TRUE(operations->ClaimRun(ctx, running, 2'000).value().claimed);

  GroupJoinRetention pass(joins, operations);
  auto expired = pass.ExpirePendingWelcomes(ctx, 1'000, 100);
  ASSERT_TRUE(expired) << expired.error().Text();
  // The running one is still claimed; the finished one is gone.
  EXPECT_EQ(operations->ClaimRun(ctx, running, 2'000).value().claimed, false);
  EXPECT_EQ(operations->ClaimRun(ctx, finished, 3'000).value().claimed, true);
}

}  // namespace
}  // namespace qel::api
