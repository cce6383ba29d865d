#include "qel/groupv2/control/member_home_store.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/control_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

class MemberHomeStorePgTest : public ControlPgTest {
 protected:
  void SetUp() override {
    ControlPgTest::SetUp();
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_member_homes"));
  }
  mesh::dht::RelayLocation At(const unsea::SigningIdentity& relay, std::string url = "") {
    return {relay.NodeID(), relay.ServerPub(), std::move(url)};
  }
  mesh::dht::GroupRelaySetRecord Set(const unsea::SigningIdentity& home, uint64_t epoch) {
    return mesh::dht::dhttest::RelaySet(owner_, group_, epoch, home);
  }
  GroupMemberHome Held(const unsea::SigningIdentity& member) {
    auto h = homes_.Get(ctx_, group_, member.ServerPub());
    EXPECT_TRUE(h) << h.error().Text();
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : GroupMemberHome{};
  }
  // A delivery's bindings as the Inbox's acceptance makes them, in a
  // transaction of their own.
  base::Status BindDelivery(const mesh::dht::RelayLocation& home, const std::vector<std::string>& owners,
                            int64_t nowMs) {
    base::pg::Tx tx = QEL_TRY(pool().Begin(ctx_));
    const QueuedGroupDeliveryHomes q = QEL_TRY(QueueGroupDeliveryHomes(tx, group_, home, owners, "", nowMs));
    QEL_CHECK(TakeGroupDeliveryHomes(ctx_, tx, q));
    return tx.Commit(ctx_);
  }
  int64_t Rows(std::string_view where = "TRUE") {
    base::pg::Rows holder;
    auto row =
        pool().QueryRow(ctx_, "SELECT count(*) FROM group_v2_member_homes WHERE " + std::string(where), {}, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  std::string group_ = mesh::dht::dhttest::RandomGroupID();
  unsea::SigningIdentity local_ = mesh::dht::dhttest::NewIdentity();
  unsea::SigningIdentity other_ = mesh::dht::dhttest::NewIdentity();
  unsea::SigningIdentity member_ = mesh::dht::dhttest::NewIdentity();
  GroupMemberHomeStore homes_{PoolPtr(), local_.NodeID(), local_.ServerPub()};
};

// The member's claims: the newest names the Home; a set is kept only for the
// Home it names and never taken back by an older one; a delivery never
// replaces a claim.
TEST_F(MemberHomeStorePgTest, TheMembersNewestClaimDecides) {
  const std::string& m = member_.ServerPub();
  ASSERT_TRUE(homes_.BindMember(ctx_, group_, m, At(home_, "https://home.example"), Set(home_, 2), 1000));
  GroupMemberHome h = Held(member_);
  EXPECT_EQ(h.home, At(home_, "https://home.example"));
  EXPECT_EQ(h.source, GroupMemberHomeSource::kMember);
  ASSERT_TRUE(h.relaySet);
  EXPECT_EQ(h.relaySet->relayEpoch, 2u);

  // An older hint for the same Home keeps the newer set; a newer set from
  // the Home replaces it; a set naming another Home is never kept.
  ASSERT_TRUE(homes_.BindMember(ctx_, group_, m, At(home_), Set(home_, 1), 2000));
  EXPECT_EQ(Held(member_).relaySet->relayEpoch, 2u);
  EXPECT_EQ(Held(member_).home.baseUrl, "https://home.example");
  ASSERT_TRUE(homes_.KeepRelaySet(ctx_, group_, m, Set(home_, 3), 3000));
  EXPECT_EQ(Held(member_).relaySet->relayEpoch, 3u);
  EXPECT_FALSE(homes_.BindMember(ctx_, group_, m, At(home_), Set(other_, 4), 3000));
  ASSERT_TRUE(homes_.KeepRelaySet(ctx_, group_, m, Set(other_, 5), 3000));
  EXPECT_EQ(Held(member_).home.nodeId, home_.NodeID());

  // A delivery from another Home leaves the claim as it is.
  ASSERT_TRUE(BindDelivery(At(other_), {m}, 4000));
  EXPECT_EQ(Held(member_).home.nodeId, home_.NodeID());

  // The member's next claim names another Home: its set goes with it.
  ASSERT_TRUE(homes_.BindMember(ctx_, group_, m, At(other_), std::nullopt, 5000));
  h = Held(member_);
  EXPECT_EQ(h.home.nodeId, other_.NodeID());
  EXPECT_FALSE(h.relaySet);
  EXPECT_EQ(Rows(), 1);
}

// Idle rows go once nothing is held for their member; a member's claims
// beyond its share drop the least recently renewed.
TEST_F(MemberHomeStorePgTest, IdleRowsArePurgedAndClaimsBounded) {
  const std::string& m = member_.ServerPub();
  ASSERT_TRUE(homes_.BindMember(ctx_, group_, m, At(home_), std::nullopt, 1000));
  ASSERT_TRUE(BindDelivery(At(home_), {other_.ServerPub()}, 1000));
  EXPECT_EQ(PurgeIdleGroupMemberHomesTx(ctx_, pool(), 1000 + kGroupMemberHomeIdleMs - 1, 10).value_or(-1), 0);
  EXPECT_EQ(PurgeIdleGroupMemberHomesTx(ctx_, pool(), 1000 + kGroupMemberHomeIdleMs, 10).value_or(-1), 2);

  // A share all but full of older claims, then two more.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO group_v2_member_homes (group_id, member_pub, home_node_id, home_server_pub, "
                          "source, created_at, updated_at) SELECT md5(i::text) || md5(i::text), $1, $2, $3, 'member', "
                          "i, i FROM generate_series(1, $4) AS i",
                          {m, home_.NodeID(), home_.ServerPub(), kGroupMemberHomesPerMember - 1}));
  const std::string first = mesh::dht::dhttest::RandomGroupID(), second = mesh::dht::dhttest::RandomGroupID();
  ASSERT_TRUE(homes_.BindMember(ctx_, first, m, At(home_), std::nullopt, 100000));
  EXPECT_EQ(Rows("member_pub = '" + m + "'"), kGroupMemberHomesPerMember);
  ASSERT_TRUE(homes_.BindMember(ctx_, second, m, At(home_), std::nullopt, 100001));
  EXPECT_EQ(Rows("member_pub = '" + m + "'"), kGroupMemberHomesPerMember);
  EXPECT_EQ(Rows("updated_at = 1"), 0);
  EXPECT_EQ(Rows("group_id IN ('" + first + "', '" + second + "')"), 2);
}

}  // namespace
}  // namespace qel::groupv2
