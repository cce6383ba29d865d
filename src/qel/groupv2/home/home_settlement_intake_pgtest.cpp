// The Home's settlement door on the real delivery store: what it refuses
// before the store is asked. The settlements route, the transit settlement
// target and this relay's own settlement dispatcher each call it; their
// tests show the same refusals through each road, and the store's tests
// what an application does.

#include "qel/groupv2/home/home_settlement_intake.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/record_store.hpp"

namespace qel::groupv2::hometest {
namespace {

class HomeSettlementIntakePgTest : public HomePgTest {
 protected:
  void SetUp() override {
    HomePgTest::SetUp();
    HomeDeliveryStoreOptions o;
    o.endpointPolicy = mesh::dht::dhttest::TestPolicy();
    o.clock = clock;
    auto store = HomeDeliveryStore::Create(PoolPtr(), home, std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock),
                                           std::move(o));
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
  }

  GroupDeliverySettlement Signed(const SigningIdentity& signer, std::string homeNodeID, int64_t expiresAt) {
    GroupDeliverySettlementPayload p;
    p.batchId = base::Sha256Hex("batch");
    p.homeNodeId = std::move(homeNodeID);
    p.settlementSeq = 1;
    p.settledAt = kNow - kMinute;
    p.expiresAt = expiresAt;
    p.terminalRecipients = {{Token(0x01), "processed"}};
    return NewGroupDeliverySettlement(signer, p).value();
  }
  static GroupSettlementSender From(const SigningIdentity& relay) { return {relay.NodeID(), relay.ServerPub()}; }

  std::shared_ptr<HomeDeliveryStore> store_;
  SigningIdentity inbox_ = FixedInbox();
};

TEST_F(HomeSettlementIntakePgTest, RefusedBeforeTheStoreUnlessFromItsInboxForThisHome) {
  GroupHomeSettlementIntake door(store_, home.NodeID());
  const SigningIdentity stranger = IdentityOfByte(0x71);
  const GroupDeliverySettlement good = Signed(inbox_, home.NodeID(), kNow + kHour);
  GroupDeliverySettlement forged = good;
  forged.signature = Signed(stranger, home.NodeID(), kNow + kHour).signature;
  struct Case {
    std::string name;
    GroupDeliverySettlement settlement;
    GroupSettlementSender sender;
    int64_t nowMs;
    const base::ErrorCode& want;
  };
  const std::vector<Case> cases = {
      {"expires now", good, From(inbox_), kNow + kHour, ErrGroupSettlementExpired},
      {"for another Home", Signed(inbox_, inbox_.NodeID(), kNow + kHour), From(inbox_), kNow,
       ErrGroupSettlementOtherHome},
      // Told before the signature is looked at.
      {"handed over by another relay", forged, From(stranger), kNow, ErrGroupSettlementSenderNotInbox},
      {"signed by another key", forged, From(inbox_), kNow, ErrGroupSettlementInvalid},
      {"settled in the future", Signed(inbox_, home.NodeID(), kNow + kHour), From(inbox_), kNow - kHour,
       ErrGroupSettlementInvalid},
      // The checks passed: the store has no such batch.
      {"unknown batch", good, From(inbox_), kNow, ErrGroupNotFound},
  };
  for (const Case& c : cases) {
    auto r = door.Apply(ctx, c.settlement, c.sender, At(c.nowMs));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.want)) << c.name << ": " << r.error().Text();
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_settlements"), 0);
}

}  // namespace
}  // namespace qel::groupv2::hometest
