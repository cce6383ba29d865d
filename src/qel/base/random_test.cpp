#include "qel/base/random.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>

namespace qel::base {
namespace {

class FailingRandom final : public RandomSource {
 public:
  Status Fill(std::span<uint8_t>) const override { return Fail("entropy gone"); }
};

TEST(RandomToken, LengthsAndFailures) {
  for (auto [n, chars] : {std::pair{16, 22}, {12, 16}, {18, 24}, {1, 2}}) {
    auto id = RandomToken(*DefaultRandom(), n);
    ASSERT_TRUE(id) << n;
    EXPECT_EQ(id->size(), static_cast<size_t>(chars));
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(*RandomToken(*DefaultRandom(), 16), *RandomToken(*DefaultRandom(), 16));
  for (int n : {0, -1}) {
    auto id = RandomToken(*DefaultRandom(), n);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), "invalid random length");
  }
  auto failed = RandomToken(FailingRandom(), 16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "entropy gone");

  auto hex = RandomHex(*DefaultRandom(), 16);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(RandomHex(*DefaultRandom(), 0).error().Text(), "invalid random length");
  EXPECT_EQ(RandomHex(FailingRandom(), 8).error().Text(), "entropy gone");
}

}  // namespace
}  // namespace qel::base
