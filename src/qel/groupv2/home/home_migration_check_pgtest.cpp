/*
 * Runs the migration gate against database rows, with a move of the fixture's group to a freshly
 * made relay. Set-up fixes the head and the proposed set; a test then stores a preparation, alters
 * one thing and checks which refusal follows. A row that does not match gives the not-prepared
 * error, while a matching row over changed state gives the integrity error.
 */
#include "qel/groupv2/home/home_migration_check.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2::hometest {
namespace {

class HomeMigrationCheckPgTest : public HomePgTest {
 protected:
  void SetUp() override {
    HomePgTest::SetUp();
    Exec("DELETE FROM group_v2_home_migration_preparations");
    Exec("DELETE FROM group_v2_control_records");
    auto head = ReadGroupHomeHead(ctx, pool(), kGroup, false);
    ASSERT_TRUE(head && *head) << ErrText(head);
    head_ = **head;
    move_.version = 1;
    move_.groupId = kGroup;
    move_.relayEpoch = 2;
    move_.primary = {target_.NodeID(), target_.ServerPub(), "https://target.example"};
    move_.replicas = std::vector<mesh::dht::RelayLocation>{};
    move_.validUntil = kNow + kDay;
    move_.previousStateHeadHash = head_.stateHeadHash;
  }

  // A preparation of move_ against the manifest of the state now.
  void Prepare(int64_t validUntil) {
    auto manifest = BuildHomeMigrationIntegrityManifest(ctx, pool(), kGroup, kNow);
    ASSERT_TRUE(manifest) << ErrText(manifest);
    auto hash = HomeMigrationManifestHash(*manifest);
    ASSERT_TRUE(hash) << ErrText(hash);
    // Must be the same domain and payload the gate hashes. A test that edits move_ after this call
    // would no longer find its row.
    auto recordHash = unsea::DomainHashHex(mesh::dht::kGroupRelaySetDomain,
                                           static_cast<const mesh::dht::GroupRelaySetPayload&>(move_));
    // The epochs 1 and 2 are written out in the SQL and have to agree with the head's relay epoch
    // and with move_.relayEpoch.
    Exec(
        R"(INSERT INTO group_v2_home_migration_preparations (record_hash, group_id, source_relay_epoch,
      target_relay_epoch, source_node_id, target_node_id, state_head_hash, manifest_hash, verified_at, valid_until)
      VALUES ($1, $2, 1, 2, $3, $4, $5, $6, $7, $8))",
        {*recordHash, kGroup, home.NodeID(), target_.NodeID(), head_.stateHeadHash, *hash, kNow - kMinute, validUntil});
  }

  base::Status Check() { return RequirePreparedHomeMigrationTx(ctx, pool(), At(kNow), head_, move_); }

  SigningIdentity target_ = NewIdentity();
  // Read once in set-up and not refreshed, so Check passes the same head even after a test has
  // changed the stored state.
  GroupHomeHead head_;
  mesh::dht::GroupRelaySetRecord move_;
};

TEST_F(HomeMigrationCheckPgTest, TheSamePrimaryNeedsNoPreparation) {
  // The set still carries epoch 2 and no preparation exists; it passes because the primary's node
  // id is unchanged.
  move_.primary = {home.NodeID(), home.ServerPub(), "https://home.example"};
  EXPECT_TRUE(Check());
}

TEST_F(HomeMigrationCheckPgTest, AMoveNeedsAMatchingLivePreparation) {
  EXPECT_TRUE(Failed(Check(), ErrHomeMigrationNotPrepared));
  // Expired by one millisecond at the time Check uses.
  Prepare(kNow - 1);
  EXPECT_TRUE(Failed(Check(), ErrHomeMigrationNotPrepared));
  // The boundary itself: valid_until equal to now is still live.
  Exec("UPDATE group_v2_home_migration_preparations SET valid_until = $1", {kNow});
  EXPECT_TRUE(Check()) << ErrText(Check());
  // One value of the preparation differs.
  Exec("UPDATE group_v2_home_migration_preparations SET state_head_hash = $1", {base::Sha256Hex("other")});
  // The row is live again, but the lookup misses it before any manifest is compared, hence
  // not-prepared rather than integrity.
  EXPECT_TRUE(Failed(Check(), ErrHomeMigrationNotPrepared));
}

TEST_F(HomeMigrationCheckPgTest, StateThatChangedSinceThePreparationFailsIntegrity) {
  auto empty = BuildHomeMigrationIntegrityManifest(ctx, pool(), kGroup, kNow);
  ASSERT_TRUE(empty) << ErrText(empty);
  EXPECT_EQ(empty->retainedMessageCount, 0u);
  EXPECT_EQ(empty->pendingDeliveryCount, 0u);
  // The entry type is private to the implementation. An empty list has no elements to show their
  // type, so an empty list of ints gives the same digest.
  EXPECT_EQ(empty->retainedMessagesHash,
            unsea::DomainHashHex(kHomeMigrationMessagesDomain, std::vector<int>{}).value());
  // Valid for another hour, so expiry cannot be what refuses the move below.
  Prepare(kNow + kHour);
  ASSERT_TRUE(Submit(Application(owner, device)));
  // The row is still found because head_ is the old one; the mismatch comes from the manifest,
  // which is rebuilt from the database and now includes the new message.
  EXPECT_TRUE(Failed(Check(), ErrHomeMigrationIntegrity));
}

}  // namespace
}  // namespace qel::groupv2::hometest
