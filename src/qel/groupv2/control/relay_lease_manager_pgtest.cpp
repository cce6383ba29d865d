/*
 * Runs the lease manager against record and authority stores built on the fixture's pool, with
 * only replication replaced by a stub. The fixture puts the group's owner on record, then each
 * test authorizes a set through a manager and checks the outcome, the stored status and what
 * reached the stub. Managers made in one test share the stores, the clock and the stub, so one
 * sees what another has stored. Lapse and renewal are reached by moving clock_, without waiting.
 */
#include "qel/groupv2/control/relay_lease_manager.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;
using mesh::dht::GroupRelaySetRecord;
using mesh::dht::dhttest::kDay;

// Keeps a copy of each record it is given, so tests can count replications and inspect the lease
// state sent. Clearing quorum makes later calls return a failed result together with an error, as
// the manager must pass on both.
class CountingReplicator final : public mesh::dht::DHTReplicationExecutor {
 public:
  mesh::dht::DHTReplicationOutcome Replicate(const base::Context&, const mesh::dht::DHTRecord& record,
                                             bool localDurable, mesh::MeshTime) override {
    replicated.push_back(record);
    mesh::dht::DHTReplicationOutcome o;
    o.result.status = quorum ? mesh::dht::DHTReplicationStatus::kSatisfied : mesh::dht::DHTReplicationStatus::kFailed;
    o.result.quorumMet = quorum;
    o.result.localDurable = localDurable;
    if (!quorum) o.err = base::Error(mesh::dht::ErrDHTWriteQuorum);
    return o;
  }
  std::vector<mesh::dht::DHTRecord> replicated;
  bool quorum = true;
};

// home_ is this relay; the group's projection names owner_ at genesis.
class RelayLeaseManagerPgTest : public ControlPgTest {
 protected:
  void SetUp() override {
    ControlPgTest::SetUp();
    // The resolver asks authority_ for the group's owner when it validates a stored set, so the
    // owner has to be on record before a test calls Status on one.
    ASSERT_TRUE(authority_->PutConfirmed(ctx_, {group_, 0, owner_.ServerPub(), kGenesis, 1, false}, std::nullopt));
  }

  GroupRelayLeaseManager Manager(bool withReplicator = true) {
    return GroupRelayLeaseManager(records_, resolver_, withReplicator ? replicator_ : nullptr, home_,
                                  mesh::dht::dhttest::TestPolicy(), clock_);
  }
  // The default validity of one hour is shorter than a renewal's reach, which leaves room to
  // extend. Tests that need a refusal pass a later end.
  GroupRelaySetRecord Set(const SigningIdentity& primary, std::vector<mesh::dht::RelayLocation> replicas = {},
                          int64_t validUntil = kNow + kHour) {
    return mesh::dht::dhttest::RelaySet(owner_, group_, 1, primary, std::move(replicas), validUntil);
  }
  // Copies the replica ids in the set's own order, so the result matches what Authorize expects.
  // It dereferences the list, so the set must have one, even if empty.
  static RelaySetProjection Expected(const GroupRelaySetRecord& set) {
    RelaySetProjection p{set.relayEpoch, set.primary.nodeId, std::vector<std::string>{}};
    for (const auto& r : *set.replicas) p.replicaNodeIds->push_back(r.nodeId);
    return p;
  }
  // Passes an empty time, which makes the manager read clock_. Moving that clock therefore moves
  // every check in the call.
  GroupRelayLeaseOutcome Authorize(GroupRelayLeaseManager& m, const GroupRelaySetRecord& set,
                                   const mesh::dht::GroupRelayLeaseCredential& c) {
    return m.Authorize(ctx_, owner_.ServerPub(), set, c, Expected(set), {});
  }
  static std::string Err(const GroupRelayLeaseOutcome& o) { return o.err ? o.err->Text() : ""; }

  std::string group_ = mesh::dht::dhttest::RandomGroupID();
  std::shared_ptr<mesh::dht::RecordStore> records_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock_);
  std::shared_ptr<AuthorityStore> authority_ = std::make_shared<AuthorityStore>(PoolPtr());
  // Members are initialized in declaration order, so records_ and authority_ must stay above this
  // one. The record store serves as both reader and writer.
  std::shared_ptr<GroupRelaySetResolver> resolver_ =
      std::make_shared<GroupRelaySetResolver>(records_, records_, authority_, mesh::dht::dhttest::RouteOptions());
  std::shared_ptr<CountingReplicator> replicator_ = std::make_shared<CountingReplicator>();
};

TEST_F(RelayLeaseManagerPgTest, AuthorizeRenewsStoresAndReplicates) {
  GroupRelayLeaseManager manager = Manager();
  // Nothing is stored for the group yet, so the resolver finds no set and the manager answers with
  // the zero status, not an error.
  EXPECT_EQ(manager.Status(ctx_, group_, {}).value(), GroupRelayLeaseStatus{});

  const GroupRelaySetRecord set = Set(home_);
  const auto credential = mesh::dht::dhttest::Credential(owner_, set, kNow, kNow + 30 * kDay);
  GroupRelayLeaseOutcome out = Authorize(manager, set, credential);
  ASSERT_FALSE(out.err) << Err(out);
  // The credential allows 30 days but one renewal reaches 7, so the effective end is day 7 while
  // the authorization end stays at day 30.
  const GroupRelayLeaseStatus want{
      mesh::dht::GroupRelaySetHash(set).value(), 1, home_.NodeID(), kNow + 7 * kDay, kNow + 30 * kDay, true};
  EXPECT_EQ(out.status, want);
  EXPECT_EQ(out.publication.write->disposition, mesh::dht::DHTRecordWriteDisposition::kInserted);
  ASSERT_EQ(replicator_->replicated.size(), 1u);
  EXPECT_TRUE(out.publication.replication->localDurable);
  EXPECT_TRUE(replicator_->replicated[0].groupRelayLeaseState.has_value());

  GroupRelayLeaseStatus status = manager.Status(ctx_, group_, {}).value();
  // Status gives the fixed maximum here, although the outcome of Authorize above gave day 7 for
  // the same lease.
  EXPECT_EQ(status.effectiveValidUntil, 9007199254740991);
  EXPECT_EQ(status.authorizationValidUntil, kNow + 30 * kDay);
  EXPECT_TRUE(status.active);

  // Past the renewal the lease has lapsed; the credential still allows a
  // new one.
  clock_->Set(kNow + 7 * kDay);
  status = manager.Status(ctx_, group_, {}).value();
  // The clock stands exactly on the renewal's end, so this also shows that the end is exclusive.
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.authorizationValidUntil, kNow + 30 * kDay);
  // Past the credential nothing is authorised any more.
  clock_->Set(kNow + 30 * kDay);
  status = manager.Status(ctx_, group_, {}).value();
  EXPECT_FALSE(status.active);
  // The credential no longer counts as active at this instant, so no proof is chosen and the limit
  // falls back to 0.
  EXPECT_EQ(status.authorizationValidUntil, 0);
}

TEST_F(RelayLeaseManagerPgTest, Refusals) {
  GroupRelayLeaseManager manager = Manager();
  const SigningIdentity a = NewIdentity(), b = NewIdentity();
  const auto loc = [](const SigningIdentity& id, std::string host) { return mesh::dht::dhttest::Location(id, host); };
  // The primary is a fresh identity, so Authorize stops at its first comparison, before it looks
  // at the projection or the credential.
  const GroupRelaySetRecord other = Set(NewIdentity());
  EXPECT_EQ(Err(Authorize(manager, other, mesh::dht::dhttest::Credential(owner_, other, kNow, kNow + kDay))),
            "Group relay lease must target this Home");

  const GroupRelaySetRecord replicated = Set(home_, {loc(a, "a.example.com"), loc(b, "b.example.com")});
  RelaySetProjection swapped = Expected(replicated);
  // The members are the same and only their order differs, which is enough for a route conflict.
  std::swap((*swapped.replicaNodeIds)[0], (*swapped.replicaNodeIds)[1]);
  auto credential = mesh::dht::dhttest::Credential(owner_, replicated, kNow, kNow + kDay);
  auto conflict = manager.Authorize(ctx_, owner_.ServerPub(), replicated, credential, swapped, {});
  EXPECT_TRUE(conflict.err && conflict.err->Is(ErrGroupRelayRouteConflict));

  // A set already valid for more than 7 days cannot be extended.
  const GroupRelaySetRecord far = Set(home_, {}, kNow + 8 * kDay);
  // The renewal would end at the nearer of day 9 and day 7. Day 7 is not later than the set's own
  // day 8, so there is nothing to gain.
  EXPECT_EQ(Err(Authorize(manager, far, mesh::dht::dhttest::Credential(owner_, far, kNow, kNow + 9 * kDay))),
            "Group relay lease authorization cannot extend the current route");
  const GroupRelaySetRecord set = Set(home_);
  // The credential ended a day before kNow. The expiry error shows that it is refused by
  // validation, ahead of the check on whether the route can be extended.
  auto expired = Authorize(manager, set, mesh::dht::dhttest::Credential(owner_, set, kNow - 2 * kDay, kNow - kDay));
  EXPECT_TRUE(expired.err && expired.err->Is(mesh::dht::ErrGroupRelayLeaseExpired));
  // Covers the four refusals above: none of them got as far as replication.
  EXPECT_TRUE(replicator_->replicated.empty());
}

TEST_F(RelayLeaseManagerPgTest, StoredLocallyWhenReplicationIsMissing) {
  const GroupRelaySetRecord set = Set(home_);
  const auto credential = mesh::dht::dhttest::Credential(owner_, set, kNow, kNow + kDay);
  GroupRelayLeaseManager alone = Manager(false);
  GroupRelayLeaseOutcome out = Authorize(alone, set, credential);
  EXPECT_TRUE(out.err && out.err->Is(ErrGroupRouteReplicationUnavailable));
  EXPECT_TRUE(out.status.active);
  // Here the credential is the nearer limit: one day against the seven a renewal could reach.
  EXPECT_EQ(out.status.effectiveValidUntil, kNow + kDay);
  // The lease is live in the store even though Authorize returned an error, so a caller must not
  // read that error as nothing stored.
  EXPECT_TRUE(alone.Status(ctx_, group_, {}).value().active);

  replicator_->quorum = false;
  GroupRelayLeaseManager manager = Manager();
  // The same set and credential are sent again a minute later, so the renewal is signed at a new
  // time over a record that already exists.
  clock_->Advance(kMinute);
  out = Authorize(manager, set, credential);
  EXPECT_TRUE(out.err && out.err->Is(mesh::dht::ErrDHTWriteQuorum));
  // Stored here all the same.
  ASSERT_TRUE(out.publication.write);
  // The set has not changed, so its record stays at version 1 although the lease was signed again.
  EXPECT_EQ(out.publication.write->currentVersion, 1u);
  EXPECT_FALSE(out.publication.replication->quorumMet);
}

TEST_F(RelayLeaseManagerPgTest, RenewalPassExtendsLeasesNearTheirEnd) {
  GroupRelayLeaseManager manager = Manager();
  const GroupRelaySetRecord set = Set(home_);
  ASSERT_FALSE(Authorize(manager, set, mesh::dht::dhttest::Credential(owner_, set, kNow, kNow + 30 * kDay)).err);
  // Far from the end nothing happens; within 48 hours of it a renewal does.
  ASSERT_TRUE(manager.RenewBatch(ctx_));
  // The one replication is from Authorize. The lease still has 7 days to run, so the pass left it
  // alone.
  EXPECT_EQ(replicator_->replicated.size(), 1u);
  clock_->Set(kNow + 6 * kDay);
  // The page after the last key is empty and starts the scan over.
  ASSERT_TRUE(manager.RenewBatch(ctx_));
  // One day is left, which is inside the window, but the first pass left the cursor on the last
  // key. This pass lists nothing and only resets the cursor.
  EXPECT_EQ(replicator_->replicated.size(), 1u);
  ASSERT_TRUE(manager.RenewBatch(ctx_));
  ASSERT_EQ(replicator_->replicated.size(), 2u);
  auto evaluation = mesh::dht::ValidateGroupRelayLeaseState(ctx_, *replicator_->replicated[1].groupRelayLeaseState,
                                                            owner_.ServerPub(), set,
                                                            mesh::dht::dhttest::RouteOptions(kNow + 6 * kDay));
  // Renewed on day 6 with a reach of 7 days, the lease ends on day 13, well within the
  // credential's 30. It is checked against the original set, as only the lease state was extended.
  EXPECT_EQ(evaluation.value().effectiveValidUntil, kNow + 13 * kDay);
}

}  // namespace
}  // namespace qel::groupv2
