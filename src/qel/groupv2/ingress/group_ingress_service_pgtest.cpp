/*
 * Runs the ingress service against the real outbox and result tables, with fakes for the relay
 * sets, credentials, peer and Home intake. The fixture makes this relay the group's Home, so a
 * message goes to the intake in process, and a failing relay-set lookup is what pushes it into the
 * outbox instead. One test follows a single message from queued to durable and then to a conflict.
 * The other sends six copies at once and holds them together on a latch, so that their writes to
 * the tables compete. Both read the tables directly as well as the answers.
 */
#include "qel/groupv2/ingress/group_ingress_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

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
  // The tables are emptied first because the last test counts whole tables without a filter, so
  // rows left by an earlier test would change its totals. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    for (const char* table : {"group_v2_ingress_results", "mesh_ingress_outbox_conflicts", "mesh_ingress_outbox"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
    mesh::outbox::OutboxRuntimeOptions options;
    // The outbox, the result store and the service share this one clock, so a single Advance moves
    // time for all three.
    options.now = clock_;
    outbox_ = mesh::outbox::SQLOutboxRepository::Create(PoolPtr(), options).value();
    credentials_->credentials = {Credential(owner_, device_)};
    relaySets_->record.version = 1;
    relaySets_->record.groupId = std::string(kFixedGroupID);
    relaySets_->record.relayEpoch = 2;
    // The primary carries the same node ID and server key as localNodeID and localServerPub below.
    // That match makes this relay the Home and sends messages to intake_ rather than to the
    // FakePeer.
    relaySets_->record.primary = {home_.NodeID(), home_.ServerPub(), "https://home.example"};

    // No memberHomes and no routeRefresh are set, so no Home is remembered between submissions and
    // no DHT refresh is made.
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
    // The submission carries the envelope and nothing else, so the Home has to come from
    // relaySets_.
    return service_->Submit(ctx_, owner_.ServerPub(), kFixedGroupID, {1, e, {}, {}, {}, {}});
  }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity device_ = FixedDevice();
  SigningIdentity home_ = FixedHome();
  // Must stay declared before results_, whose initializer copies this pointer.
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
  // With the relay set unresolved the attempt ends before the intake is reached, which is
  // retryable, so the work is queued.
  relaySets_->failure = base::Error(ErrGroupRelaySetNotFound);
  auto e = Application(owner_, device_);
  auto queued = Submit(e);
  ASSERT_TRUE(queued && queued->queued) << (queued ? "durable" : queued.error().Text());
  EXPECT_EQ(queued->queued->queuedAt, kNow);

  clock_->Advance(1000);
  auto again = Submit(e);
  ASSERT_TRUE(again && again->queued);
  EXPECT_EQ(again->queued->queuedAt, kNow);  // the same row

  // Computed here independently of the service. The row being found under this identity and target
  // shows that both derive the same key from the envelope.
  auto binding = ComputeGroupIngressWorkBinding({1, e, {}, {}}).value();
  auto row = outbox_->Get(ctx_, {binding.identity, "group_home_route", binding.targetNodeID});
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->payloadHash, binding.payloadHash);

  relaySets_->failure.reset();
  // The test plays the outbox worker itself: it hands the stored row back once the lookup works
  // again.
  auto delivered = service_->DeliverOutbox(ctx_, *row);
  ASSERT_TRUE(delivered) << delivered.error().Text();

  auto replay = Submit(e);
  ASSERT_TRUE(replay && replay->durable) << (replay ? "queued" : replay.error().Text());
  EXPECT_EQ(replay->durable->groupSeq, 7u);
  EXPECT_EQ(replay->durable->homeNodeId, home_.NodeID());
  // Two queued submissions, one delivery and one replay add up to a single call: the first two
  // never reached the Home, and the replay was answered from the stored result.
  EXPECT_EQ(intake_->calls, 1);

  // Another ciphertext under the same identity: conflict evidence, refused.
  auto conflict = Submit(Application(owner_, device_, "another-mls-message"));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(mesh::outbox::ErrIngressOutboxIdentityConflict));
  auto evidence = pool().Query(ctx_, "SELECT occurrences FROM mesh_ingress_outbox_conflicts WHERE envelope_id = $1",
                               {binding.identity});
  ASSERT_TRUE(evidence) << evidence.error().Text();
  ASSERT_EQ(evidence->Size(), 1);
  // Only the changed ciphertext counts; the identical resubmissions above left no evidence.
  EXPECT_EQ((*evidence)[0].Int(0), 1);
}

// Copies of one message that differ only in createdAt and signature, sent
// at the same moment: every one gets the message's answer (durable when the
// Home takes them, queued as one row when it cannot be reached), and none
// is recorded or answered as a conflict.
TEST_F(GroupIngressServicePgTest, ConcurrentCopiesOfOneMessageAllGetItsAnswer) {
  constexpr int kCopies = 6;
  // Answers only once every copy has reached it, so that no copy finds a
  // stored answer before the Home's answers are stored.
  struct GatheringIntake final : GroupIngressHomeIntake {
    base::Result<GroupHomeAcceptance> Accept(const base::Context&, const GroupApplicationEnvelope& e,
                                             const GroupRelaySetResolution& resolved, mesh::MeshTime) override {
      // A latch works once and opens at the sixth arrival. If a submission failed before this
      // point the others would wait forever, and a second call by one submission would take the
      // count below zero.
      arrived.arrive_and_wait();
      // Exactly one copy sees 0 and is accepted; the other five are duplicates with the same
      // sequence 7 and time, as one message must have.
      const bool first = calls.fetch_add(1) == 0;
      return GroupHomeAcceptance{
          {first ? ApplicationAcceptDisposition::kAccepted : ApplicationAcceptDisposition::kDuplicate, 7, e,
           kNow - 100},
          resolved.record};
    }
    std::latch arrived{kCopies};
    std::atomic<int> calls = 0;
  };
  struct GatheringRelaySets final : GroupIngressRelaySets {
    base::Result<GroupRelaySetResolution> Resolve(const base::Context&, std::string_view,
                                                  const std::optional<mesh::dht::GroupRelaySetRecord>&,
                                                  mesh::MeshTime) override {
      arrived.arrive_and_wait();
      return base::Fail(ErrGroupRelaySetNotFound);
    }
    std::latch arrived{kCopies};
  };
  auto submitAll = [&](std::shared_ptr<GroupIngressService> service, std::string messageID) {
    // Sized up front, so each thread writes only its own slot and needs no lock.
    std::vector<base::Result<GroupIngressSubmissionResult>> results(kCopies, base::Fail("not run"));
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCopies; ++i) {
      threads.emplace_back([&, i] {
        // Copy 0 is created at kNow - 1000 and copy 5 at kNow - 1005, so no two copies are
        // identical.
        auto copy = Application(owner_, device_, "mls-application-message", kNow - 1000 - i);
        copy.messageId = messageID;
        // Signed again because the message ID was replaced after the envelope was built.
        SignApplication(copy, device_);
        results[i] = service->Submit(ctx_, owner_.ServerPub(), kFixedGroupID, {1, copy, {}, {}, {}, {}});
      });
    }
    // Joins every thread before the results are returned; without it the vector could leave while
    // threads still write to it.
    threads.clear();
    return results;
  };
  auto build = [&](std::shared_ptr<GroupIngressRelaySets> relaySets, std::shared_ptr<GroupIngressHomeIntake> home) {
    GroupIngressServiceOptions o;
    o.outbox = outbox_;
    o.results = results_;
    o.relaySets = std::move(relaySets);
    o.advertisements = std::make_shared<FakeAdvertisements>();
    o.client = std::make_shared<FakePeer>();
    o.credentials = credentials_;
    o.applications = std::move(home);
    o.localNodeID = home_.NodeID();
    o.localServerPub = home_.ServerPub();
    o.now = clock_;
    return GroupIngressService::Create(std::move(o)).value();
  };

  auto intake = std::make_shared<GatheringIntake>();
  for (const auto& r : submitAll(build(relaySets_, intake), "m-durable")) {
    ASSERT_TRUE(r && r->durable) << (r ? "queued" : r.error().Text());
    EXPECT_EQ(r->durable->groupSeq, 7u);
    EXPECT_EQ(r->durable->durableAt, kNow - 100);
  }
  EXPECT_EQ(intake->calls.load(), kCopies);

  // A new message ID is needed, since the stored result of "m-durable" would be replayed. The
  // intake's latch is already spent, which is harmless because the failed lookup stops each copy
  // before it.
  for (const auto& r : submitAll(build(std::make_shared<GatheringRelaySets>(), intake), "m-queued")) {
    ASSERT_TRUE(r && r->queued) << (r ? "durable" : r.error().Text());
    EXPECT_EQ(r->queued->queueReason, "home_unresolved");
  }
  auto rows = pool().Query(ctx_, "SELECT count(*) FROM mesh_ingress_outbox");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ((*rows)[0].Int(0), 1);
  auto conflicts = pool().Query(ctx_, "SELECT count(*) FROM mesh_ingress_outbox_conflicts");
  ASSERT_TRUE(conflicts) << conflicts.error().Text();
  EXPECT_EQ((*conflicts)[0].Int(0), 0);
}

}  // namespace
}  // namespace qel::groupv2
