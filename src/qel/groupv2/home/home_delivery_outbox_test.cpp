/*
 * Checks, case by case, how a free-form delivery error text is reduced to a short stable code or
 * to a fallback code.
 */
#include <gtest/gtest.h>

#include <string>

#include "qel/groupv2/home/home_delivery_store.hpp"

namespace qel::groupv2 {
namespace {

TEST(HomeDeliveryErrorCodeTest, Normalization) {
  struct Case {
    std::string in, want;
  };
  // Blank input stays empty, while text that yields no acceptable code, such as 5xx, becomes
  // group_delivery_failed; 300 letters are cut to 128.
  const Case cases[] = {
      {"  Target_Unreachable  ", "target_unreachable"},
      {"timeout!", "timeout_"},
      {"bad gateway/502", "bad_gateway_502"},
      {"!!refused", "refused"},
      {"é refused", "refused"},
      {"é-refused", "group_delivery_failed"},
      {"refusé", "refus_"},
      {"5xx", "group_delivery_failed"},
      {"_x", "group_delivery_failed"},
      {"!!!", "group_delivery_failed"},
      {"", ""},
      {"   ", ""},
      {std::string(300, 'a'), std::string(128, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeHomeDeliveryErrorCode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qel::groupv2
