/*
 * Checks the parts of the store that need no database: how type names are classified, how an
 * update time is read from a value, when a write counts as stale, and what a store built on a null
 * pool answers. No SQL runs here, so the statements themselves are not exercised.
 */
#include "qel/messaging/user_data_store.hpp"

#include <gtest/gtest.h>

namespace qel::messaging {
namespace {

TEST(UserDataTypes, SingletonsCompareExactlyAfterTrimming) {
  EXPECT_TRUE(IsSingletonUserDataType(" device_registry_v1\t"));
  EXPECT_TRUE(IsSingletonUserDataType("push_route_v1"));
  // Letter case matters in a type name, unlike in the member name "updatedAt" inside a value.
  EXPECT_FALSE(IsSingletonUserDataType("Push_Route_V1"));
  EXPECT_FALSE(IsSingletonUserDataType("push_route_v2"));
  EXPECT_TRUE(IsOrderedSingletonUserDataType(" push_route_v1 "));
  EXPECT_FALSE(IsOrderedSingletonUserDataType("device_registry_v1"));
  EXPECT_EQ(NormalizeType("  notes \n"), "notes");
}

// The nullopt cases fail at different steps: text that is not one complete JSON value, a top level
// that is not an object, a member of the wrong kind or range, and a number that is not positive.
TEST(UserDataTypes, PushRouteUpdatedAt) {
  struct Case {
    std::string value;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {R"({"updatedAt":200})", 200},
      {R"({"UPDATEDAT":7,"other":"x"})", 7},    // name matched without regard to case
      {R"({"updatedAt":1,"updatedat":9})", 9},  // the last one wins
      {R"({"globalEnabled":true,"relayGrants":[{"x":1}],"updatedAt":5})", 5},
      {R"({"updatedAt":null})", std::nullopt},
      {R"({"updatedAt":0})", std::nullopt},
      {R"({"updatedAt":-3})", std::nullopt},
      {R"({"updatedAt":1.5})", std::nullopt},
      {R"({"updatedAt":"100"})", std::nullopt},
      {R"({"updatedAt":99999999999999999999})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"updatedAt":5} {})", std::nullopt},
      {R"({"updatedAt":5)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePushRouteUpdatedAt(c.value), c.want) << c.value;
  }
  EXPECT_EQ(ParseSingletonUpdatedAt("push_route_v1", R"({"updatedAt":42})"), 42);
  // The same value gives 0 here because the device registry is not ordered.
  EXPECT_EQ(ParseSingletonUpdatedAt("device_registry_v1", R"({"updatedAt":42})"), 0);
}

TEST(UserDataTypes, KeepExistingOrderedSingleton) {
  EXPECT_TRUE(KeepExistingOrderedSingleton(true, 200, 100));
  EXPECT_TRUE(KeepExistingOrderedSingleton(true, 200, 200));  // equal is stale too
  EXPECT_FALSE(KeepExistingOrderedSingleton(true, 200, 300));
  EXPECT_FALSE(KeepExistingOrderedSingleton(true, 200, 0));  // no update time: always replaces
  // A stored row without a time never holds back a write.
  EXPECT_FALSE(KeepExistingOrderedSingleton(true, std::nullopt, 100));
  EXPECT_FALSE(KeepExistingOrderedSingleton(false, std::nullopt, 100));
}

TEST(UserDataStore, WithoutPoolEveryOperationIsEmpty) {
  UserDataStore store(nullptr);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(store.ListTypes(ctx, "o").value().empty());
  EXPECT_TRUE(store.ListItems(ctx, "o", "t").value().empty());
  auto created = store.CreateItem(ctx, "o", "t", "v");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "db not initialized");
  // value() must succeed first, so this expects an empty optional and not an error.
  EXPECT_FALSE(store.UpdateItem(ctx, "o", "t", "i", "v").value());
  // The fallback of true makes an error fail the check too, so only a successful false passes.
  EXPECT_FALSE(store.DeleteItem(ctx, "o", "t", "i").value_or(true));
  EXPECT_EQ(store.GetProfile(ctx, "o").value(), UserProfile{});
  EXPECT_FALSE(store.SetProfile(ctx, "o", "n", "l", "a"));
}

}  // namespace
}  // namespace qel::messaging
