// The Group V2 runtime on the real schema: composition gates and the two
// DHT publications with a scripted replicator and queue.

#include "qel/groupv2/runtime/group_v2_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/runtime/runtime_testing.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using mesh::dht::DHTRecord;
using mesh::dht::DHTRecordWriteDisposition;
using mesh::dht::DHTReplicationResult;
using namespace mesh::dht::dhttest;

// Keeps each record handed to direct replication, so an empty list proves that a publication took
// another path. Its fixed answer, 2 of 2 with the quorum met, differs on purpose from the local
// result of 1 of 3 that Compose supplies: the acknowledged count alone tells which path produced a
// result.
class CountingReplicator final : public mesh::dht::DHTReplicationExecutor {
 public:
  mesh::dht::DHTReplicationOutcome Replicate(const base::Context&, const DHTRecord& record, bool,
                                             mesh::MeshTime) override {
    records.push_back(record);
    DHTReplicationResult r;
    r.quorumMet = true;
    r.acknowledged = r.writeQuorum = 2;
    return {r, std::nullopt};
  }
  std::vector<DHTRecord> records;
};

// A queue that only takes records in. Claim hands out no job, so whatever was enqueued stays in
// the list for the test to inspect.
class ScriptedQueue final : public mesh::dht::DHTReplicationQueue {
 public:
  base::Status Enqueue(const base::Context&, const DHTRecord& record, mesh::MeshTime) override {
    // The qualifier is needed: inside this class a plain Fail would find the member below and hide
    // the error helper. Returning before the push keeps refused records out of the list.
    if (fail) return base::Fail("queue closed");
    records.push_back(record);
    return base::Ok();
  }
  base::Result<std::vector<mesh::dht::DHTReplicationJob>> Claim(const base::Context&, std::string_view,
                                                                std::chrono::nanoseconds, int64_t,
                                                                mesh::MeshTime) override {
    return std::vector<mesh::dht::DHTReplicationJob>{};
  }
  base::Status Complete(const base::Context&, const mesh::dht::DHTReplicationLease&) override { return base::Ok(); }
  base::Status Fail(const base::Context&, const mesh::dht::DHTReplicationLease&, std::string_view,
                    mesh::MeshTime) override {
    return base::Ok();
  }
  bool fail = false;
  std::vector<DHTRecord> records;
};

class GroupV2RuntimeTest : public testsupport::SchemaTest {
 protected:
  // Builds a relay with both roles and mesh wiring, under a new service key pair on each call. On
  // failure it records a test failure and returns null, so callers assert on the pointer before
  // using it.
  std::unique_ptr<GroupV2Runtime> Compose(std::shared_ptr<mesh::dht::DHTReplicationQueue> queue = nullptr,
                                          bool transportKEK = true) {
    auto key = unsea::GenerateRandomPair().value();
    GroupV2Runtime::Options o;
    o.db = PoolPtr();
    o.features = {{std::string(config::FlagGroupV2Enabled), true}};
    o.serverPub = key.pub;
    o.serverPriv = key.priv;
    o.endpointPolicy = TestPolicy();
    o.authority = std::make_shared<AuthorityStore>(PoolPtr());
    o.meshWired = true;
    o.groupHome = o.groupInbox = true;
    o.replicator = replicator_;
    // What a publication reports when this relay alone holds the record: 1 of 3 acknowledged,
    // quorumMet left unset. The tests look for these numbers again in the publications.
    DHTReplicationResult local;
    local.acknowledged = 1;
    local.writeQuorum = 3;
    local.localDurable = true;
    o.localDurable = local;
    o.replicationQueue = std::move(queue);
    o.clock = std::make_shared<base::FakeClock>(kNow);
    runtimetest::WireDelivery(o, PoolPtr(), TestPolicy());
    // Has to follow WireDelivery: nothing else here sets the key-encryption key, which the default
    // composition needs for its Inbox role.
    if (!transportKEK) o.transportKEK.reset();
    auto rt = GroupV2Runtime::Create(std::move(o));
    EXPECT_TRUE(rt) << rt.error().Text();
    return rt ? std::move(*rt) : nullptr;
  }

  // The last argument is a new identity on each call, so two routes of one owner differ in more
  // than their epoch.
  static mesh::dht::GroupDeliveryRouteRecord Route(const unsea::SigningIdentity& owner, uint64_t epoch) {
    return runtimetest::DeliveryRoute(owner, epoch, NewIdentity());
  }

  base::Context ctx_ = base::Context::Background();
  // Shared with the composed runtime, so a test reads here what the runtime replicated. Each test
  // gets its own fixture and so starts with an empty list.
  std::shared_ptr<CountingReplicator> replicator_ = std::make_shared<CountingReplicator>();
};

TEST_F(GroupV2RuntimeTest, AbsentWithoutTheFlagOrADatabase) {
  // Each of the two cases lacks exactly one condition: this one has the database without the flag,
  // the next the flag without the database. Both must succeed with a null pointer rather than
  // fail.
  GroupV2Runtime::Options off;
  off.db = PoolPtr();
  auto none = GroupV2Runtime::Create(off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  GroupV2Runtime::Options noDb;
  noDb.features = {{std::string(config::FlagGroupV2Enabled), true}};
  auto alsoNone = GroupV2Runtime::Create(noDb);
  ASSERT_TRUE(alsoNone);
  EXPECT_EQ(*alsoNone, nullptr);

  auto rt = Compose();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->Name(), "stop Group V2 runtime");
  ASSERT_TRUE(rt->homeDispatcher() && rt->settlementDispatcher() && rt->ingress());
  EXPECT_TRUE(rt->keyPublicationEnabled());
  // Close before start returns at once; a second start starts nothing more;
  // close stops both dispatchers within its deadline.
  EXPECT_TRUE(rt->Close(ctx_));
  EXPECT_TRUE(rt->Start());
  EXPECT_TRUE(rt->Start());
  // Start returns before the dispatcher's thread has done any work. Waiting for a first dispatch
  // makes the Close below stop a loop that really ran.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rt->homeDispatcher()->LastDispatchAt() != 0; }));
  // The deadline turns a dispatcher that ignores its cancellation into a failed check instead of a
  // hanging test.
  EXPECT_TRUE(rt->Close(ctx_.WithTimeout(std::chrono::seconds(60))));
  EXPECT_TRUE(rt->Close(ctx_));
  EXPECT_EQ(mesh::UnixMilli(rt->CurrentTime()), kNow);
}

// An advertised Inbox without a key-encryption key is not served: no key
// publication, and the key store mints nothing.
TEST_F(GroupV2RuntimeTest, NoInboxRoleWithoutAKeyEncryptionKey) {
  auto rt = Compose(nullptr, false);
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->homeWritesEnabled());
  EXPECT_FALSE(rt->keyPublicationEnabled());
  // The store itself exists without the key, so the refusal comes as an error from the call and
  // not as a null pointer.
  auto key = rt->transportKeys()->Current(ctx_, At(kNow));
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(ErrGroupTransportKEKMissing)) << key.error().Text();
}

TEST_F(GroupV2RuntimeTest, RelaySetPublicationDispositions) {
  auto rt = Compose();
  const auto owner = NewIdentity(), home = NewIdentity();
  const std::string group = RandomGroupID();
  // Starts at epoch 2 to leave room for an older set, epoch 1, and for a rival set at the same
  // epoch naming another home.
  const auto set = RelaySet(owner, group, 2, home);
  // A zero time is the runtime's clock.
  auto first = rt->PublishGroupRelaySet(ctx_, owner.ServerPub(), std::nullopt, {}, set);
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.publication.write->disposition, DHTRecordWriteDisposition::kInserted);
  // Kept here, its Home, and offered to no other relay.
  EXPECT_EQ(first.publication.replication->acknowledged, 1);
  EXPECT_TRUE(first.publication.replication->localDurable);
  // Publishing the identical set again counts as success, so a caller can repeat a publication;
  // only the disposition tells the two apart.
  auto again = rt->PublishGroupRelaySet(ctx_, owner.ServerPub(), std::nullopt, At(kNow), set);
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(again.publication.write->disposition, DHTRecordWriteDisposition::kDuplicate);
  EXPECT_TRUE(replicator_->records.empty());

  auto older =
      rt->PublishGroupRelaySet(ctx_, owner.ServerPub(), std::nullopt, At(kNow), RelaySet(owner, group, 1, home));
  ASSERT_TRUE(older.err);
  EXPECT_TRUE(older.err->Is(ErrGroupRelayRouteConflict));
  // The write result is filled in beside the error, which lets a caller see why the set was
  // refused.
  EXPECT_EQ(older.publication.write->disposition, DHTRecordWriteDisposition::kStale);
  auto sameEpoch = rt->PublishGroupRelaySet(ctx_, owner.ServerPub(), std::nullopt, At(kNow),
                                            RelaySet(owner, group, 2, NewIdentity()));
  ASSERT_TRUE(sameEpoch.err);
  EXPECT_TRUE(sameEpoch.err->Is(ErrGroupRelayRouteConflict));
  EXPECT_TRUE(replicator_->records.empty());
}

TEST_F(GroupV2RuntimeTest, DeliveryRouteThroughTheReplicationQueue) {
  auto queue = std::make_shared<ScriptedQueue>();
  auto rt = Compose(queue);
  const auto owner = NewIdentity();
  auto published = rt->PublishGroupDeliveryRoute(ctx_, {}, Route(owner, 1));
  ASSERT_FALSE(published.err) << published.err->Text();
  // Durable here, replication left to the queue's worker.
  EXPECT_EQ(published.publication.replication->acknowledged, 1);
  EXPECT_EQ(published.publication.replication->writeQuorum, 3);
  EXPECT_EQ(published.publication.durableAt, kNow);
  // Fatal on purpose, because the next line indexes the first element.
  ASSERT_EQ(queue->records.size(), 1u);
  EXPECT_EQ(queue->records[0].valueHash, published.publication.recordHash);
  EXPECT_TRUE(replicator_->records.empty());

  queue->fail = true;
  // The higher epoch gets the route past the durable write, so the failure can only come from the
  // enqueue step.
  auto refused = rt->PublishGroupDeliveryRoute(ctx_, {}, Route(owner, 2));
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->Is(ErrGroupDeliveryRouteReplicationUnavailable));
  EXPECT_EQ(refused.err->Text(),
            "Group V2 delivery route replication is unavailable: enqueue durable route: queue closed");
  // The route stays stored although its replication was refused.
  auto stored = rt->records()->Get(ctx_, mesh::dht::kGroupDeliveryRouteRecordType,
                                   mesh::dht::GroupDeliveryRouteKey(owner.ServerPub()).value(), At(kNow));
  ASSERT_TRUE(stored && stored->found);
  // Epoch 2 has replaced epoch 1 although the call returned an error: a failed publication does
  // not mean an unchanged store.
  EXPECT_EQ(stored->set.current->version, 2u);
}

}  // namespace
}  // namespace qel::groupv2
