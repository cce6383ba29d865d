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

// Eight addresses filling every body's room held back the mesh's peer calls
// and handshakes with it.
TEST(BodyBudgetTest, TheReserveIsKeptFromClientsAndSharedByItsCallers) {
  // A whole of 160 of which 80 are reserved: 10 for one reserve caller.
  auto budget = BodyBudget::Create({.capacity = 160, .perCaller = 80, .reserved = 80});
  auto clients = budget->Open({}, false);
  EXPECT_TRUE(clients->Reserve(80));
  EXPECT_FALSE(budget->Open({"c"}, false)->Reserve(1));
  // A peer's body finds the reserve, within its caller's share there.
  auto peer = budget->Open({"10.0.0.1", "peer-session:s"}, false, BodyReserve::kVouched);
  EXPECT_TRUE(peer->inReserve());
  EXPECT_TRUE(peer->Reserve(10));
  EXPECT_FALSE(budget->Open({"peer-session:s"}, false, BodyReserve::kVouched)->Reserve(1));
  EXPECT_FALSE(budget->Open({"10.0.0.1"}, false, BodyReserve::kVouched)->Reserve(1));
  auto other = budget->Open({"10.0.0.2"}, false, BodyReserve::kVouched);
  EXPECT_TRUE(other->Reserve(10));
  EXPECT_EQ(budget->BookedReserve(), 20u);
  EXPECT_EQ(budget->Booked(), 100u);
  // The clients' room comes back only from clients' bodies.
  peer.reset();
  EXPECT_FALSE(budget->Open({"c"}, false)->Reserve(1));
  clients.reset();
  EXPECT_TRUE(budget->Open({"c"}, false)->Reserve(10));
  // Without a reserve, a reserve booking is an ordinary one.
  EXPECT_FALSE(Small()->Open({"a"}, false, BodyReserve::kVouched)->inReserve());
}

// Ten addresses sending handshakes, which anyone may send, filled the whole
// reserve, and the peers' calls over their sessions found no room.
TEST(BodyBudgetTest, BodiesAnyoneMaySendKeepToAQuarterOfTheReserve) {
  // A whole of 160 of which 64 are reserved: 16 of them for bodies anyone
  // may send, 2 for one caller there; 8 for one caller in the reserve.
  auto budget = BodyBudget::Create({.capacity = 160, .reserved = 64});
  auto clients = budget->Open({}, false);
  ASSERT_TRUE(clients->Reserve(96));
  std::vector<std::unique_ptr<BodyBudget::Booking>> held;
  auto anyone = [&](const std::string& address) {
    held.push_back(budget->Open({address}, false, BodyReserve::kAnyone));
    return held.back()->Reserve(1);
  };
  // One address holds its share of the quarter, as many addresses as it
  // takes fill the quarter, and the next finds no room there.
  for (int i = 0; i < 10; ++i) {
    const std::string address = "10.1.0." + std::to_string(i);
    EXPECT_EQ(anyone(address), i < 8) << address;
    EXPECT_EQ(anyone(address), i < 8) << address;
    EXPECT_FALSE(anyone(address)) << address;
  }
  EXPECT_EQ(budget->BookedReserveAnyone(), 16u);
  EXPECT_EQ(budget->BookedReserve(), 16u);
  // Vouched bodies find the rest of the reserve, each caller its share.
  std::vector<std::unique_ptr<BodyBudget::Booking>> peers;
  for (int i = 0; i < 7; ++i) {
    peers.push_back(budget->Open({"10.0.0." + std::to_string(i), "peer-session:" + std::to_string(i)}, false,
                                 BodyReserve::kVouched));
    EXPECT_EQ(peers.back()->Reserve(8), i < 6) << i;
  }
  EXPECT_EQ(budget->BookedReserve(), 64u);
  // They may use the quarter where bodies anyone may send leave it, and
  // those count against the whole reserve too.
  held.clear();
  EXPECT_TRUE(peers.back()->Reserve(8));
  EXPECT_TRUE(anyone("10.1.1.1"));
  peers.push_back(budget->Open({"10.0.0.7"}, false, BodyReserve::kVouched));
  EXPECT_TRUE(peers.back()->Reserve(7));
  EXPECT_FALSE(anyone("10.1.1.2"));
  EXPECT_EQ(budget->BookedReserveAnyone(), 1u);
  EXPECT_EQ(budget->BookedReserve(), 64u);
  peers.clear();
  held.clear();
  clients.reset();
  EXPECT_EQ(budget->Booked(), 0u);
}

}  // namespace
}  // namespace qel::base::http
