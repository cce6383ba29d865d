#include "qel/base/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::base::http {
namespace {

// A whole of 100, a share of 30 per caller and a granted part of 50.
std::shared_ptr<BodyBudget> Small() { return BodyBudget::Create({.capacity = 100, .perCaller = 30, .granted = 50}); }

TEST(BodyBudgetTest, EachCallerKeepsToItsShareAndOthersKeepTheirRoom) {
  auto budget = Small();
  auto a1 = budget->Open({"a"}, false);
  auto a2 = budget->Open({"a"}, false);
  ASSERT_TRUE(a1->Reserve(20));
  // Growing counts only the growth; a smaller total keeps what is held.
  ASSERT_TRUE(a1->Reserve(25));
  EXPECT_TRUE(a1->Reserve(10));
  EXPECT_EQ(a1->booked(), 25u);
  // The caller's second body would take it past its share: refused, and
  // nothing of it is booked.
  EXPECT_FALSE(a2->Reserve(10));
  EXPECT_EQ(a2->booked(), 0u);
  EXPECT_EQ(budget->BookedFor("a"), 25u);
  // Another caller's same body fits.
  auto b = budget->Open({"b"}, false);
  EXPECT_TRUE(b->Reserve(10));
  EXPECT_EQ(budget->Booked(), 35u);
  // A body that names the address and a granted caller counts under both.
  auto both = budget->Open({"b", "id:x", "b", ""}, false);
  EXPECT_TRUE(both->Reserve(20));
  EXPECT_EQ(budget->BookedFor("b"), 30u);
  EXPECT_EQ(budget->BookedFor("id:x"), 20u);
  EXPECT_FALSE(budget->Open({"id:x"}, false)->Reserve(11));
  // What goes gives its share back.
  a1.reset();
  EXPECT_EQ(budget->BookedFor("a"), 0u);
  EXPECT_TRUE(a2->Reserve(30));
  both.reset();
  b.reset();
  a2.reset();
  EXPECT_EQ(budget->Booked(), 0u);
}

TEST(BodyBudgetTest, AlonePastItsShareTheWholeAndTheGrantedPart) {
  auto budget = Small();
  // A caller holding nothing else may have one body past its share.
  auto alone = budget->Open({"a"}, false);
  EXPECT_TRUE(alone->Reserve(40));
  EXPECT_FALSE(budget->Open({"a"}, false)->Reserve(1));
  // Bodies without a counted caller hold the whole between them.
  auto anon = budget->Open({}, false);
  EXPECT_TRUE(anon->Reserve(60));
  EXPECT_FALSE(budget->Open({}, false)->Reserve(1));
  anon.reset();
  alone.reset();
  // Granted bodies together keep to their part, from one caller or many;
  // an ordinary body still finds the rest.
  auto g1 = budget->Open({"id:1"}, true);
  auto g2 = budget->Open({"id:2"}, true);
  EXPECT_TRUE(g1->Reserve(30));
  EXPECT_TRUE(g2->Reserve(20));
  EXPECT_EQ(budget->BookedGranted(), 50u);
  EXPECT_FALSE(budget->Open({"id:3"}, true)->Reserve(1));
  auto small = budget->Open({"c"}, false);
  EXPECT_TRUE(small->Reserve(30));
  g1.reset();
  EXPECT_EQ(budget->BookedGranted(), 20u);
}

}  // namespace
}  // namespace qel::base::http
