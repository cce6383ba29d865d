#include "qel/groupv2/ingress/group_ingress_service.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/ingress/ingress_testing.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;
using namespace ingresstest;

// The ingress on the real outbox and result tables: the queued road and
// the outbox's road meet in the same rows.
class GroupIngressServicePgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table : {"group_v2_ingress_results", "mesh_ingress_outbox_conflicts", "mesh_ingress_outbox"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
    mesh::outbox::OutboxRuntimeOptions options;
    options.now = clock_;
    outbox_ = mesh::outbox::SQLOutboxRepository::Create(PoolPtr(), options).value();
    credentials_->credentials = {Credential(owner_, device_)};
    relaySets_->record.version = 1;
    relaySets_->record.groupId = std::string(kFixedGroupID);
    relaySets_->record.relayEpoch = 2;
    relaySets_->record.primary = {home_.NodeID(), home_.ServerPub(), "https://home.example"};

    GroupIngressServiceOptions o;
    o.outbox = outbox_;
    o.results = results_;
    o.relaySets = relaySets_;
    o.advertisements = std::make_shared<FakeAdvertisements>();
    o.client = std::make_shared<FakePeer>();
    o.credentials = credentials_;
    o.applications = intake_;
    o.localNodeID = home_.NodeID();
    o.localServerPub = home_.ServerPub();
    o.now = clock_;
    service_ = GroupIngressService::Create(std::move(o)).value();
  }

  base::Result<GroupIngressSubmissionResult> Submit(const GroupApplicationEnvelope& e) {
    return service_->Submit(ctx_, owner_.ServerPub(), kFixedGroupID, {1, e, {}, {}, {}, {}});
  }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity device_ = FixedDevice();
  SigningIdentity home_ = FixedHome();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<mesh::outbox::SQLOutboxRepository> outbox_;
  std::shared_ptr<SqlGroupIngressResultRepository> results_ =
      std::make_shared<SqlGroupIngressResultRepository>(PoolPtr(), clock_);
  std::shared_ptr<FakeRelaySets> relaySets_ = std::make_shared<FakeRelaySets>();
  std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>();
  std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
  std::shared_ptr<GroupIngressService> service_;
};

TEST_F(GroupIngressServicePgTest, QueuedWorkBecomesDurableThroughTheOutbox) {
  relaySets_->failure = base::Error(ErrGroupRelaySetNotFound);
  auto e = Application(owner_, device_);
  auto queued = Submit(e);
  ASSERT_TRUE(queued && queued->queued) << (queued ? "durable" : queued.error().Text());
  EXPECT_EQ(queued->queued->queuedAt, kNow);

  clock_->Advance(1000);
  auto again = Submit(e);
  ASSERT_TRUE(again && again->queued);
  EXPECT_EQ(again->queued->queuedAt, kNow);  // the same row

  auto binding = ComputeGroupIngressWorkBinding({1, e, {}, {}}).value();
  auto row = outbox_->Get(ctx_, {binding.identity, "group_home_route", binding.targetNodeID});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->payloadHash, binding.payloadHash);

  relaySets_->failure.reset();
  auto delivered = service_->DeliverOutbox(ctx_, *row);
  ASSERT_TRUE(delivered) << delivered.error().Text();

  auto replay = Submit(e);
  ASSERT_TRUE(replay && replay->durable) << (replay ? "queued" : replay.error().Text());
  EXPECT_EQ(replay->durable->groupSeq, 7u);
  EXPECT_EQ(replay->durable->homeNodeId, home_.NodeID());
  EXPECT_EQ(intake_->calls, 1);

  // Another ciphertext under the same identity: conflict evidence, refused.
  auto conflict = Submit(Application(owner_, device_, "another-mls-message"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(mesh::outbox::ErrIngressOutboxIdentityConflict));
  auto evidence = pool().Query(ctx_, "SELECT occurrences FROM mesh_ingress_outbox_conflicts WHERE envelope_id = $1",
                               {binding.identity});
  ASSERT_TRUE(evidence) << evidence.error().Text();
  ASSERT_EQ(evidence->Size(), 1);
  EXPECT_EQ((*evidence)[0].Int(0), 1);
}

}  // namespace
}  // namespace qel::groupv2
