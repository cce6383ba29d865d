/*
 * Runs the Home's delivery store against a PostgreSQL database and checks it both through its
 * results and through raw SQL on its tables. The usual path is to publish signed routes, submit a
 * message, plan it into one or more batches per Inbox with an outbox row each, claim those rows
 * under a lease, mark a batch durable from the Inbox's receipt, apply settlements until the body
 * is released, and finally expire and purge. The delivery store and the route store share one pool
 * and one clock, and time moves where a test advances the clock or passes a time of its own.
 * Routes have to be published before a message is planned, since an owner without one gets no
 * batch. Several tests hold database locks from one connection while threads work on others, to
 * fix the order in which writers meet.
 */
#include "qel/groupv2/home/home_delivery_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "qel/groupv2/home/home_delivery_retention.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2::hometest {
namespace {

using mesh::dht::UserRelayMailbox;
using mesh::dht::dhttest::Mailbox;
using mesh::dht::dhttest::RouteOptions;
using mesh::dht::dhttest::TestPolicy;

// Puts a route record store and a delivery store on top of the base fixture. Both work on the same
// database, so a route written through one is seen by the planning queries of the other, and tests
// can damage or age rows with SQL between calls.
class HomeDeliveryPgTest : public HomePgTest {
 protected:
  // Also called by hand from tests that run several cases, so it has to work more than once on the
  // same object: store_ is replaced each time while routes_ stays. A failed ASSERT here leaves
  // SetUp only; gtest skips the test body for its own call, but a caller inside a test carries on.
  void SetUp() override {
    HomePgTest::SetUp();
    HomeDeliveryStoreOptions o;
    o.endpointPolicy = TestPolicy();
    o.clock = clock;
    auto created = HomeDeliveryStore::Create(PoolPtr(), home, routes_, o);
    ASSERT_TRUE(created) << created.error().Text();
    store_ = *created;
  }

  // The ASSERT ends this helper, not the calling test, so a refused route shows as a failure here
  // and the test goes on without it.
  void PublishRoute(const SigningIdentity& user, uint64_t epoch, std::vector<UserRelayMailbox> inboxes) {
    auto put = PutRoute(user, epoch, std::move(inboxes));
    ASSERT_TRUE(put) << put.error().Text();
  }
  // Another record at the user's current epoch: refused, and kept as
  // same-version conflict evidence.
  void PublishConflictingRoute(const SigningIdentity& user, uint64_t epoch, std::vector<UserRelayMailbox> inboxes) {
    (void)PutRoute(user, epoch, std::move(inboxes));
    // The write's result is dropped because the evidence row is what counts. Exactly one row is
    // expected for the key, so this can be called once per user on a given database state.
    ASSERT_EQ(Scalar("SELECT count(*) FROM mesh_dht_record_conflicts WHERE record_key = $1",
                     {mesh::dht::GroupDeliveryRouteKey(user.ServerPub()).value()}),
              1);
  }
  // Returns the result unchecked so that one caller can insist on success and the other can expect
  // a refusal. The route is written at the fixture clock's time, so a test that wants a later
  // write advances the clock first.
  base::Result<mesh::dht::DHTRecordWriteResult> PutRoute(const SigningIdentity& user, uint64_t epoch,
                                                         std::vector<UserRelayMailbox> inboxes) {
    return routes_->PutGroupDeliveryRoute(ctx, SignedDeliveryRoute(user, epoch, std::move(inboxes)),
                                          {std::nullopt, RouteOptions(clock->NowMillis())});
  }
  // A standing recorded at `from` lasts half an hour to an hour.
  static void ExpectStandingSpan(int64_t until, int64_t from) {
    EXPECT_GE(until, from + kHour / 2);
    EXPECT_LE(until, from + kHour);
  }

  // The time given is 40 days past kNow, later than any time used in these tests; the furthest is
  // the purge, 35 days after a message that ends one day in.
  UserRelayMailbox InboxA(int64_t priority = 10) { return Mailbox(inboxA_, "a.example", kNow + 40 * kDay, priority); }
  UserRelayMailbox InboxB() { return Mailbox(inboxB_, "b.example", kNow + 40 * kDay); }

  // A member with one ready device "d" added at control sequence 1.
  SigningIdentity Member() {
    // The new member has no route yet. Until a test publishes one, planning reports the member in
    // unresolvedOwners instead of giving it a batch.
    SigningIdentity m = NewIdentity();
    AddMember(m);
    AddDevice(m, "d", 1);
    return m;
  }

  // The id goes into both the payload and messageId, so a test that needs several messages must
  // pass different ids. Signing comes last, after messageId is replaced, so the signature is made
  // over the fields as submitted. A refused message records a failure and yields sequence 0, with
  // which the test then continues.
  uint64_t AcceptOne(std::string_view id = "m-1") {
    GroupApplicationEnvelope e = Application(owner, device, std::string("bytes-") + std::string(id));
    e.messageId = std::string(id);
    SignApplication(e, device);
    auto r = Submit(e);
    EXPECT_TRUE(r) << ErrText(r);
    return r ? r->groupSeq : 0;
  }

  // A fresh store and a message to the owner and a new member, both routed
  // to Inbox A.
  uint64_t FreshRoutedMessage(SigningIdentity& member) {
    // Running SetUp again gives each case of a table-driven test its own starting point. Queries
    // without a WHERE clause in those tests rely on there being one message afterwards.
    SetUp();
    member = Member();
    PublishRoute(owner, 1, {InboxA()});
    PublishRoute(member, 1, {InboxA()});
    return AcceptOne();
  }

  // The empty time makes the store use its own clock, which is the fixture's. On failure an empty
  // plan comes back, so callers check the number of batches, or use at(0), before they touch one.
  HomeDeliveryPlan PlanOk(uint64_t seq) {
    auto plan = store_->Plan(ctx, kGroup, seq, {});
    EXPECT_TRUE(plan) << ErrText(plan);
    return plan.value_or(HomeDeliveryPlan{});
  }

  // The signing Inbox is passed separately from the batch and need not be its target, which lets a
  // test build a receipt from the wrong Inbox.
  GroupInboxDurableReceipt Receipt(const SigningIdentity& inbox, const StoredHomeDeliveryBatch& b, int64_t durableAt) {
    return DurableReceiptOf(inbox, home.NodeID(), b, durableAt);
  }
  // The sequence number, the recipients and the time are free, so tests can build duplicates,
  // gaps, omissions and times before the batch was made.
  GroupDeliverySettlement Settlement(const SigningIdentity& inbox, const StoredHomeDeliveryBatch& b, uint64_t seq,
                                     std::vector<GroupDeliveryTerminalRecipient> recipients, int64_t settledAt) {
    return SettlementOf(inbox, home.NodeID(), b, seq, std::move(recipients), settledAt);
  }

  // Joins both columns into one text, so a row without an error reads "pending/" or "delivered/".
  // A NULL in either column would make the whole text NULL, so the expected values also show that
  // the error code is an empty string when there is none.
  std::string OutboxState(const std::string& batchID) {
    return Text("SELECT state || '/' || last_error_code FROM group_v2_home_delivery_outbox WHERE batch_id = $1",
                {batchID});
  }

  // Both Inbox identities are fixed, so they stay the same when SetUp runs again within a test.
  SigningIdentity inboxA_ = FixedInbox();
  SigningIdentity inboxB_ = IdentityOfByte(0x56);
  // Built when the fixture is constructed, before SetUp runs, so the base class must already have
  // its pool and clock by then.
  std::shared_ptr<mesh::dht::RecordStore> routes_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock);
  std::shared_ptr<HomeDeliveryStore> store_;
};

// A reader without the batch read whose lookups come back degraded.
class DegradedRoutes final : public mesh::dht::DHTRecordReader {
 public:
  // Fails for whatever key is asked. The store has to turn this into an unresolved owner rather
  // than fail the whole plan.
  base::Result<mesh::dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view,
                                             mesh::MeshTime) override {
    return base::Fail(mesh::dht::ErrDHTLookupDegraded);
  }
};

// The owner lists two Inboxes and so appears in a batch at each. Inbox A serves the owner and 104
// members, 105 recipients, which split into batches of 100 and 5; Inbox B serves the owner alone.
// That makes three batches and three outbox rows.
TEST_F(HomeDeliveryPgTest, PlansOneBatchPerInboxOfAtMostAHundredRecipients) {
  PublishRoute(owner, 1, {InboxA(), InboxB()});
  std::vector<SigningIdentity> members;
  for (int i = 0; i < 104; ++i) {
    members.push_back(Member());
    PublishRoute(members.back(), 1, {InboxA()});
  }
  // Gets no route on purpose: the plan must name this member as unresolved and still carry
  // everybody else.
  SigningIdentity unrouted = Member();
  const uint64_t seq = AcceptOne();

  HomeDeliveryPlan plan = PlanOk(seq);
  EXPECT_EQ(plan.unresolvedOwners, std::vector<std::string>{unrouted.ServerPub()});
  ASSERT_EQ(plan.batches.size(), 3u);
  std::map<std::string, std::vector<int>> countsByInbox;
  for (const auto& b : plan.batches) {
    countsByInbox[b.batch.targetInboxNodeId].push_back(b.recipientCount);
    // Recipients are ordered by owner key inside a batch, so the same set of recipients gives the
    // same batch at the next plan.
    EXPECT_TRUE(std::is_sorted(b.batch.recipients.begin(), b.batch.recipients.end(),
                               [](const auto& x, const auto& y) { return x.ownerPub < y.ownerPub; }));
    for (const auto& r : b.batch.recipients) EXPECT_LE(r.devices.size(), 256u);
    // Checks each batch with the validation for its target Inbox. The status is wrapped in a
    // Result so that ErrText can take it; an empty text means no error.
    EXPECT_EQ(ErrText(base::Result<void>(
                  ValidateGroupDeliveryBatch(b.batch, At(kNow), {}, home.ServerPub(), b.batch.targetInboxNodeId))),
              "");
  }
  // Plans are ordered by batch id, which says nothing about size, so Inbox A's two counts may
  // arrive either way round and are sorted before they are compared.
  auto& a = countsByInbox[inboxA_.NodeID()];
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, (std::vector<int>{5, 100}));
  EXPECT_EQ(countsByInbox[inboxB_.NodeID()], std::vector<int>{1});
  EXPECT_TRUE(std::is_sorted(plan.batches.begin(), plan.batches.end(),
                             [](const auto& x, const auto& y) { return x.batchID < y.batchID; }));
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_outbox WHERE state = 'pending'"), 3);

  // Nothing changed: the same batches, nothing written.
  const int64_t updated = Scalar("SELECT sum(updated_at) FROM group_v2_home_delivery_outbox");
  // The clock moves so that a row rewritten by the second plan would carry a later updated_at and
  // change the sum. Without this step a needless write could go unnoticed.
  clock->Advance(kMinute);
  HomeDeliveryPlan again = PlanOk(seq);
  ASSERT_EQ(again.batches.size(), 3u);
  // Comparing by position works because both plans are ordered by batch id.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again.batches[i].batchID, plan.batches[i].batchID);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_batches"), 3);
  EXPECT_EQ(Scalar("SELECT sum(updated_at) FROM group_v2_home_delivery_outbox"), updated);
}

// A member whose own route publication was refused as a conflict holds
// nobody else up: it alone waits, every other recipient is planned.
TEST_F(HomeDeliveryPgTest, AMembersRouteConflictHoldsThatMemberOnly) {
  SigningIdentity disputed = Member(), other = Member();
  PublishRoute(owner, 1, {InboxA()});
  PublishRoute(other, 1, {InboxA()});
  PublishRoute(disputed, 1, {InboxA()});
  // Has to follow the accepted route of the same epoch: the conflict arises between two different
  // records at epoch 1, the first of which is already stored.
  PublishConflictingRoute(disputed, 1, {InboxB()});
  HomeDeliveryPlan plan = PlanOk(AcceptOne());
  EXPECT_EQ(plan.conflictedOwners, std::vector<std::string>{disputed.ServerPub()});
  EXPECT_TRUE(plan.unresolvedOwners.empty());
  ASSERT_EQ(plan.batches.size(), 1u);
  std::set<std::string> carried;
  for (const auto& r : plan.batches[0].batch.recipients) carried.insert(r.ownerPub);
  EXPECT_EQ(carried, (std::set<std::string>{owner.ServerPub(), other.ServerPub()}));
  // The conflict is found before anything is written for this owner, so no route ref is left that
  // a later plan would have to retire.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_route_refs WHERE owner_pub = $1", {disputed.ServerPub()}), 0);
}

// One member with more devices than a batch carries: the rest of the group
// is planned as ever, and that member is carried with its first 256 device
// ids in byte order (the same ones at every plan).
TEST_F(HomeDeliveryPgTest, AMemberWithMoreDevicesThanABatchCarriesGetsItsFirstDevices) {
  SigningIdentity many = NewIdentity();
  AddMember(many);
  // Adds 257 devices, dev-256 first and dev-000 last, so insertion order cannot pass for byte
  // order. The padding to three digits makes byte order equal numeric order; the one device over
  // the limit, and so the one left out, is dev-256.
  for (int i = 256; i >= 0; --i) AddDevice(many, fmt::format("dev-{:03}", i), 1);
  PublishRoute(owner, 1, {InboxA()});
  PublishRoute(many, 1, {InboxA()});
  const uint64_t seq = AcceptOne();
  HomeDeliveryPlan plan = PlanOk(seq);
  EXPECT_EQ(plan.deviceLimitedOwners, std::vector<std::string>{many.ServerPub()});
  ASSERT_EQ(plan.batches.size(), 1u);
  const auto& recipients = plan.batches[0].batch.recipients;
  ASSERT_EQ(recipients.size(), 2u);
  for (const auto& r : recipients) {
    // The batch also carries the owner, whose place depends on its key, so the member is looked up
    // by key and not by position.
    if (r.ownerPub != many.ServerPub()) continue;
    ASSERT_EQ(r.devices.size(), 256u);
    EXPECT_EQ(r.devices.front().deviceId, "dev-000");
    EXPECT_EQ(r.devices.back().deviceId, "dev-255");
  }
  // A recipient with exactly 256 devices still has to pass the batch's own validation.
  EXPECT_EQ(ErrText(base::Result<void>(
                ValidateGroupDeliveryBatch(plan.batches[0].batch, At(kNow), {}, home.ServerPub(), inboxA_.NodeID()))),
            "");
  EXPECT_EQ(PlanOk(seq).batches.at(0).batchID, plan.batches[0].batchID);
}

// Each refusal is tried on its own: the head is reopened before the next step, because a closed
// group would be refused before the expiry or the unknown sequence could be seen.
TEST_F(HomeDeliveryPgTest, PlanningRefusals) {
  PublishRoute(owner, 1, {InboxA()});
  const uint64_t seq = AcceptOne();
  Exec("UPDATE group_v2_home_heads SET closed = true");
  EXPECT_TRUE(Failed(store_->Plan(ctx, kGroup, seq, {}), ErrNotWritableHome));
  Exec("UPDATE group_v2_home_heads SET closed = false");
  // The message ends at kNow + kDay, and planning at exactly that moment is already refused, so
  // the end itself does not belong to the message's life.
  EXPECT_TRUE(Failed(store_->Plan(ctx, kGroup, seq, At(kNow + kDay)), ErrSealedBatchExpired));
  EXPECT_TRUE(Failed(store_->Plan(ctx, kGroup, seq + 1, {}), ErrGroupNotFound));
  // Refused plans must leave no batches behind, and this has to be checked before the successful
  // plan below adds one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_batches"), 0);

  // A queued row whose Inbox key differs from the signed route's.
  ASSERT_EQ(PlanOk(seq).batches.size(), 1u);
  // Changes the key and leaves the node ID, so the next plan still finds the row for its batch but
  // sees another identity in it. The plan fails instead of overwriting the row.
  Exec("UPDATE group_v2_home_delivery_outbox SET target_inbox_server_pub = $1", {inboxB_.ServerPub()});
  EXPECT_EQ(ErrText(store_->Plan(ctx, kGroup, seq, {})),
            "Group Home delivery outbox identity conflicts with the signed route");
  // Calls the transaction-level function directly to reach its check of the locator. The
  // transaction is not committed by this test.
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx);
  UserRelayMailbox longURL = InboxA();
  // The prefix is 18 characters long, so 2031 more bring the URL to 2049.
  longURL.baseUrl = "https://a.example/" + std::string(2049 - 18, 'x');
  EXPECT_EQ(ErrText(EnsureHomeDeliveryOutboxTx(ctx, &*tx, std::string(64, 'a'), kNow, longURL)),
            "Group Home delivery target locator is invalid");
}

// Follows one message through its whole life: planned, packed again for a newer route, marked
// durable, settled in steps and released. Each part uses the rows left by the one before, so the
// order of the blocks matters.
TEST_F(HomeDeliveryPgTest, RepacksOnAHigherRouteEpochThenMarksDurableAndSettles) {
  SigningIdentity member = Member();
  PublishRoute(owner, 1, {InboxA()});
  PublishRoute(member, 1, {InboxA()});
  const uint64_t seq = AcceptOne();
  HomeDeliveryPlan first = PlanOk(seq);
  ASSERT_EQ(first.batches.size(), 1u);
  const std::string oldBatch = first.batches[0].batchID;

  clock->Advance(kMinute);
  // The Inbox stays the same and only the epoch rises. That alone must give a new batch id, since
  // the batch is tied to the routes it was built from.
  PublishRoute(member, 2, {InboxA()});
  HomeDeliveryPlan second = PlanOk(seq);
  ASSERT_EQ(second.batches.size(), 1u);
  const StoredHomeDeliveryBatch batch = second.batches[0];
  ASSERT_NE(batch.batchID, oldBatch);
  EXPECT_EQ(batch.recipientCount, 2);
  EXPECT_EQ(OutboxState(oldBatch), "superseded/route_superseded");
  // Both refs now belong to the new batch: the owner's, still at epoch 1, and the member's at
  // epoch 2.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_route_refs WHERE batch_id = $1 AND state = 'pending'",
                   {batch.batchID}),
            2);
  // The owner's route did not change, so its ref moved to the new batch instead of being
  // superseded. The one superseded ref at epoch 1 is the member's; a count of 2 would mean the
  // owner's had been retired as well.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_route_refs WHERE state = 'superseded' AND route_epoch = 1"), 1);

  // The Inbox's clock is two minutes behind the Home's.
  const int64_t created =
      Scalar("SELECT created_at FROM group_v2_home_delivery_batches WHERE batch_id = $1", {batch.batchID});
  const auto receipt = Receipt(inboxA_, batch, created - 2 * kMinute);
  // The same receipt twice gives the same answer, so an Inbox may repeat it when it does not know
  // whether the first one arrived.
  for (int i = 0; i < 2; ++i) {
    auto marked = store_->MarkBatchDurable(ctx, receipt, {});
    ASSERT_TRUE(marked) << ErrText(marked);
    EXPECT_EQ(*marked, HomeDeliveryBatchState::kDurable);
  }
  // The stored time is raised to the batch's creation time: the receipt says created minus two
  // minutes, the row says created. A batch is thus never recorded as durable before it existed.
  EXPECT_EQ(Scalar("SELECT durable_at FROM group_v2_home_delivery_batches WHERE batch_id = $1", {batch.batchID}),
            created);
  EXPECT_EQ(OutboxState(batch.batchID), "delivered/");
  // Planning finds the batch durable: reused as it is, its row reconciled.
  Exec("UPDATE group_v2_home_delivery_outbox SET state = 'pending', delivered_at = NULL WHERE batch_id = $1",
       {batch.batchID});
  HomeDeliveryPlan third = PlanOk(seq);
  ASSERT_EQ(third.batches.size(), 1u);
  EXPECT_EQ(third.batches[0].batchID, batch.batchID);
  EXPECT_EQ(OutboxState(batch.batchID), "delivered/");
  // A receipt with another time is not a repeat. The stored receipt stands and the new one is
  // refused as a conflict, even though the batch is durable already.
  EXPECT_TRUE(Failed(store_->MarkBatchDurable(ctx, Receipt(inboxA_, batch, created), {}), ErrDeliveryBatchConflict));
  StoredHomeDeliveryBatch longer = batch;
  // One millisecond of difference in the expiry is enough to refuse the receipt, with a message
  // that names the mismatch instead of the general conflict.
  longer.batch.expiresAt += 1;
  EXPECT_EQ(ErrText(store_->MarkBatchDurable(ctx, Receipt(inboxA_, longer, created), {})),
            "Group Inbox durable receipt expiry does not match its batch");

  // Settlements, sequenced per batch and Inbox.
  const auto& recipients = batch.batch.recipients;
  // Recipients are ordered by key, so index 0 may be the owner or the member whatever the variable
  // is called. The checks below treat the two alike and hold either way.
  const GroupDeliveryTerminalRecipient ownerDone{recipients[0].recipientToken, "processed"};
  const GroupDeliveryTerminalRecipient memberDone{recipients[1].recipientToken, "processed"};
  // Sequence 1 settles one of the two recipients. Its time is two minutes before the batch was
  // created, which is still within the accepted clock difference.
  const auto s1 = Settlement(inboxA_, batch, 1, {ownerDone}, created - 2 * kMinute);
  auto applied = store_->ApplySettlement(ctx, s1, {});
  ASSERT_TRUE(applied) << ErrText(applied);
  EXPECT_EQ(applied->disposition, HomeSettlementDisposition::kApplied);
  EXPECT_FALSE(applied->bodyReleased);
  // The same settlement again is reported as a duplicate and not as an error, so an Inbox can
  // resend after a lost answer.
  auto dup = store_->ApplySettlement(ctx, s1, {});
  ASSERT_TRUE(dup) << ErrText(dup);
  EXPECT_EQ(dup->disposition, HomeSettlementDisposition::kDuplicate);
  // The same sequence number with another outcome for the same recipient contradicts what is
  // stored and is refused.
  EXPECT_TRUE(Failed(
      store_->ApplySettlement(ctx, Settlement(inboxA_, batch, 1, {{ownerDone.recipientToken, "revoked"}}, created), {}),
      ErrSettlementConflict));
  // Settlements are cumulative: sequence 2 names the second recipient but drops the one settled by
  // sequence 1, so it is refused.
  EXPECT_TRUE(Failed(store_->ApplySettlement(ctx, Settlement(inboxA_, batch, 2, {memberDone}, created), {}),
                     ErrSettlementConflict));
  // Sequence 2 keeps the settled recipient but adds a token that belongs to nobody in the batch,
  // which refuses the settlement as a whole.
  EXPECT_TRUE(Failed(
      store_->ApplySettlement(ctx, Settlement(inboxA_, batch, 2, {ownerDone, {Token(0x7f), "processed"}}, created), {}),
      ErrSettlementConflict));
  // After the three refusals the recipients are as sequence 1 left them, one processed and one
  // pending.
  EXPECT_EQ(Text("SELECT string_agg(state, ',' ORDER BY state) FROM group_v2_message_recipients"), "pending,processed");

  // The superset that settles the last open recipient releases the body.
  auto last = store_->ApplySettlement(ctx, Settlement(inboxA_, batch, 3, {ownerDone, memberDone}, created), {});
  ASSERT_TRUE(last) << ErrText(last);
  EXPECT_TRUE(last->bodyReleased);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages WHERE ciphertext IS NULL AND body_cleared_at = $1",
                   {clock->NowMillis()}),
            1);
  // Both batches lose their stored content with the message body: the settled one and the one
  // superseded earlier.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_batches WHERE batch_json IS NULL"), 2);
  // Sequence 1 was a duplicate while it was the latest; after sequence 3 the same settlement is
  // stale.
  EXPECT_TRUE(Failed(store_->ApplySettlement(ctx, s1, {}), ErrSettlementStale));
  auto planned = store_->Plan(ctx, kGroup, seq, {});
  ASSERT_TRUE(planned) << ErrText(planned);
  // With no pending recipient left, planning succeeds and has nothing to pack, so a late run of
  // the planner does no harm.
  EXPECT_TRUE(planned->batches.empty());
}

// The member moves to a higher route epoch at another Inbox: the batch that
// carried only the member's old route is retired, and only for this message.
TEST_F(HomeDeliveryPgTest, AHigherRouteEpochElsewhereRetiresOnlyThisMessagesOldBatch) {
  SigningIdentity member = Member();
  PublishRoute(owner, 1, {InboxB()});
  PublishRoute(member, 1, {InboxA()});
  const uint64_t seq = AcceptOne("m-1");
  const uint64_t other = AcceptOne("m-2");
  // Finds a batch by Inbox, because the position in a plan depends on the batch id. If there is
  // none, the test is marked as failed and an empty id is returned, which matches no row in the
  // queries below.
  auto batchAt = [&](const HomeDeliveryPlan& plan, const SigningIdentity& inbox) {
    for (const auto& b : plan.batches) {
      if (b.batch.targetInboxNodeId == inbox.NodeID()) return b.batchID;
    }
    ADD_FAILURE() << "no batch for the Inbox";
    return std::string();
  };
  const HomeDeliveryPlan first = PlanOk(seq);
  ASSERT_EQ(first.batches.size(), 2u);
  const HomeDeliveryPlan otherPlan = PlanOk(other);
  ASSERT_EQ(otherPlan.batches.size(), 2u);
  const std::string oldA = batchAt(first, inboxA_), oldB = batchAt(first, inboxB_);
  const std::string otherA = batchAt(otherPlan, inboxA_);
  // The other message's Inbox A batch has lost its route ref but not been
  // planned again: its row is not this message's to retire.
  Exec("UPDATE group_v2_home_route_refs SET state = 'superseded', terminal_at = created_at WHERE batch_id = $1",
       {otherA});

  clock->Advance(kMinute);
  // The member now shares Inbox B with the owner, but with a route ref newer than the owner's
  // batch.
  PublishRoute(member, 2, {InboxB()});
  const HomeDeliveryPlan second = PlanOk(seq);
  // The owner's batch is kept; the member gets a batch of its own at Inbox B.
  ASSERT_EQ(second.batches.size(), 2u);
  const auto kept =
      std::find_if(second.batches.begin(), second.batches.end(), [&](const auto& b) { return b.batchID == oldB; });
  ASSERT_NE(kept, second.batches.end());
  // There are exactly two batches, so the one that is not the kept one is the new one.
  const auto& added = second.batches[kept == second.batches.begin() ? 1 : 0];
  EXPECT_EQ(added.batch.targetInboxNodeId, inboxB_.NodeID());
  // The member is not folded into the owner's batch: changing its recipients would change its id
  // and retire a batch that may already be on its way.
  EXPECT_EQ(added.recipientCount, 1);
  EXPECT_EQ(OutboxState(oldA), "superseded/route_superseded");
  EXPECT_EQ(OutboxState(oldB), "pending/");
  EXPECT_EQ(OutboxState(added.batchID), "pending/");
  EXPECT_EQ(OutboxState(otherA), "pending/");
  EXPECT_EQ(OutboxState(batchAt(otherPlan, inboxB_)), "pending/");
  EXPECT_EQ(Text("SELECT state FROM group_v2_home_route_refs WHERE batch_id = $1", {oldA}), "superseded");
}

TEST_F(HomeDeliveryPgTest, SettlementAndReceiptOutsideTheSkewAreRefused) {
  PublishRoute(owner, 1, {InboxA()});
  const uint64_t seq = AcceptOne();
  const StoredHomeDeliveryBatch batch = PlanOk(seq).batches.at(0);
  const int64_t created = Scalar("SELECT created_at FROM group_v2_home_delivery_batches");
  // Six minutes before the batch's creation is refused, where the two minutes of the settlement
  // test are accepted. The recipient list is empty, so the time is the only thing for the store to
  // object to.
  EXPECT_EQ(ErrText(store_->ApplySettlement(ctx, Settlement(inboxA_, batch, 1, {}, created - 6 * kMinute), {})),
            "Group delivery settlement predates its Home batch");
  // Beyond the skew the batch's own rule refuses the receipt: a refusal,
  // not a storage failure worth retrying.
  auto refused = store_->MarkBatchDurable(ctx, Receipt(inboxA_, batch, created - 6 * kMinute), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("store Group Inbox durable receipt: ")) << ErrText(refused);
  EXPECT_FALSE(refused.error().Is(ErrHomeStoreUnavailable));
  // The refused receipt must leave the batch pending, so that a later receipt with an acceptable
  // time can still complete it.
  EXPECT_EQ(Text("SELECT state FROM group_v2_home_delivery_batches"), "pending");
  // The time is acceptable here, which leaves the signing Inbox as the one thing wrong: the batch
  // was addressed to Inbox A.
  EXPECT_TRUE(
      Failed(store_->MarkBatchDurable(ctx, Receipt(inboxB_, batch, created), {}), ErrInboxReceiptInboxMismatch));
}

TEST_F(HomeDeliveryPgTest, ADegradedLookupLeavesTheOwnerUnresolved) {
  // The endpoint policy keeps its default because this reader never hands over a route to be
  // checked against it.
  HomeDeliveryStoreOptions o;
  o.clock = clock;
  auto store = HomeDeliveryStore::Create(PoolPtr(), home, std::make_shared<DegradedRoutes>(), o);
  ASSERT_TRUE(store) << ErrText(store);
  auto plan = (*store)->Plan(ctx, kGroup, AcceptOne(), {});
  ASSERT_TRUE(plan) << ErrText(plan);
  // The plan itself succeeds. The owner counts as not found for now, so a later plan can pick it
  // up once lookups work again.
  EXPECT_TRUE(plan->batches.empty());
  EXPECT_EQ(plan->unresolvedOwners, std::vector<std::string>{owner.ServerPub()});
  // Missing parts are refused when the store is created, the reader here and the pool below, so no
  // later call has to deal with them.
  EXPECT_EQ(ErrText(HomeDeliveryStore::Create(PoolPtr(), home, nullptr, o)),
            "Group V2 delivery route reader is required");
  EXPECT_EQ(ErrText(HomeDeliveryStore::Create(nullptr, home, routes_, o)), "db not initialized");
}

// The message carries three previews, for the owner and both members. The owner has no route, so
// there are two batches, each with one recipient, and each must hold that recipient's preview and
// neither of the other two.
TEST_F(HomeDeliveryPgTest, EachBatchCarriesOnlyItsRecipientsPreviews) {
  SigningIdentity m1 = Member(), m2 = Member();
  PublishRoute(m1, 1, {InboxA()});
  PublishRoute(m2, 1, {InboxB()});
  GroupApplicationEnvelope e = Application(owner, device);
  for (const auto* who : {&owner, &m1, &m2}) {
    e.encryptedPreviews[who->ServerPub()] =
        EncryptedNotificationPreviewV1{1, std::string(22, 'A'), "AAAAAAAAAAAAAAAA", owner.ServerPub()};
  }
  auto accepted = Submit(e);
  ASSERT_TRUE(accepted) << ErrText(accepted);
  HomeDeliveryPlan plan = PlanOk(accepted->groupSeq);
  ASSERT_EQ(plan.batches.size(), 2u);
  for (const auto& b : plan.batches) {
    const std::string& only = b.batch.recipients.at(0).ownerPub;
    ASSERT_EQ(b.batch.envelope.encryptedPreviews.size(), 1u);
    EXPECT_EQ(b.batch.envelope.encryptedPreviews.begin()->first, only);
    // The validation must accept the batch after previews were taken out of its envelope.
    EXPECT_EQ(ErrText(base::Result<void>(
                  ValidateGroupDeliveryBatch(b.batch, At(kNow), {}, home.ServerPub(), b.batch.targetInboxNodeId))),
              "");
  }
}

// The Home stopped after the Inbox stored a batch but before its receipt
// was marked: the Inbox's settlement of every recipient completes the row,
// which no claim would take again.
TEST_F(HomeDeliveryPgTest, ASettledBatchWhoseReceiptNeverCameLeavesNoLeasedRow) {
  PublishRoute(owner, 1, {InboxA()});
  const StoredHomeDeliveryBatch batch = PlanOk(AcceptOne()).batches.at(0);
  // Takes the row under a two-minute lease, as a worker would before it sends the batch. Nothing
  // gives the lease back afterwards.
  ASSERT_EQ(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 10).value().size(), 1u);
  const int64_t created = Scalar("SELECT created_at FROM group_v2_home_delivery_batches");
  clock->Advance(kMinute);
  // The settlement names the batch's single recipient, so nothing remains open and the body is
  // released although MarkBatchDurable was never called.
  auto settled = store_->ApplySettlement(
      ctx, Settlement(inboxA_, batch, 1, {{batch.batch.recipients[0].recipientToken, "processed"}}, created + 1), {});
  ASSERT_TRUE(settled) << ErrText(settled);
  EXPECT_TRUE(settled->bodyReleased);
  EXPECT_EQ(OutboxState(batch.batchID), "delivered/");
  // The row takes the settlement's own time as its delivery time, created + 1, and not the Home's
  // clock, which stands a minute later. Both lease columns are cleared along with it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_outbox WHERE lease_token IS NULL AND "
                   "lease_until IS NULL AND delivered_at = $1",
                   {created + 1}),
            1);
  // The worker that held it comes back late: nothing to undo.
  clock->Advance(kHour);
  // The two-minute lease is long over after an hour, so a row left pending would be claimed again
  // here.
  EXPECT_TRUE(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 10).value().empty());
}

// A relay that answers again has its rows due at once; other Inboxes' rows
// and a quarantined row keep their times.
TEST_F(HomeDeliveryPgTest, RowsWaitingForAnInboxAreDueOnceItIsReachedAgain) {
  SigningIdentity a = Member(), b = Member();
  PublishRoute(a, 1, {InboxA()});
  PublishRoute(b, 1, {InboxB()});
  // Two messages to two Inboxes give four outbox rows, two per Inbox. The owner has no route and
  // adds none.
  PlanOk(AcceptOne("m-1"));
  PlanOk(AcceptOne("m-2"));
  // Puts all four rows 512 seconds ahead, so none is due at the current clock until its time is
  // brought forward.
  Exec("UPDATE group_v2_home_delivery_outbox SET next_attempt_at = $1", {kNow + 512'000});
  Exec(
      "UPDATE group_v2_home_delivery_outbox SET next_attempt_at = 9007199254740991 WHERE batch_id = "
      "(SELECT min(batch_id) FROM group_v2_home_delivery_outbox WHERE target_inbox_node_id = $1)",
      {inboxA_.NodeID()});
  auto due = store_->RetryReachableInbox(ctx, inboxA_.NodeID(), {});
  ASSERT_TRUE(due) << ErrText(due);
  // Of Inbox A's two rows one is parked far in the future and must stay there, so a single row is
  // brought forward.
  EXPECT_EQ(*due, 1);
  // The clock has not moved, so whatever is claimed now is due because of the call above and not
  // through waiting.
  auto claimed = store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 10).value();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].targetInboxNodeID, inboxA_.NodeID());
}

// A group is behind while the message `lead` places before its newest
// waits for its first plan or holds a batch no Inbox was offered yet; work
// tried once (a failed plan, a claimed batch), work for failing Inboxes,
// work for an Inbox that still owes what was due from before its last
// failure, and a message without a pending recipient never hold it back.
TEST_F(HomeDeliveryPgTest, DeliveryIsBehindOnlyWhileWorkWaitsUntried) {
  // The owner and one member share Inbox A and the other member uses Inbox B, so each message gets
  // one batch per Inbox when it is planned.
  SigningIdentity a = Member(), b = Member();
  PublishRoute(owner, 1, {InboxA()});
  PublishRoute(a, 1, {InboxA()});
  PublishRoute(b, 1, {InboxB()});
  const uint64_t m1 = AcceptOne("m-1"), m2 = AcceptOne("m-2"), m3 = AcceptOne("m-3");
  std::vector<std::string> failing;
  std::vector<RecoveringInbox> recovering;
  // Captures both lists by reference, so changing them between calls changes what the next check
  // sees.
  const auto behind = [&](int lead) {
    auto r = store_->DeliveryBehind(ctx, kGroup, lead, failing, recovering, {});
    EXPECT_TRUE(r) << ErrText(r);
    return r.value_or(false);
  };
  // The lead counts back from the newest message: with three messages, 2 means m-1, 1 means m-2
  // and 0 means m-3.
  EXPECT_TRUE(behind(2));   // m-1 waits for its first plan
  EXPECT_FALSE(behind(3));  // no message that far back
  PlanOk(m1);
  // Planning and recording its outcome are separate calls. The outcome is what takes the message
  // off the list of those waiting for a first plan; after that its untried batches count.
  ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, m1, false, "", At(kNow + kHour), At(kNow)));
  EXPECT_TRUE(behind(2));  // planned, its batches never offered
  failing = {inboxA_.NodeID()};
  EXPECT_TRUE(behind(2));  // Inbox B's batch is still owed
  failing = {inboxA_.NodeID(), inboxB_.NodeID()};
  EXPECT_FALSE(behind(2));  // what waits only on failing Inboxes does not count
  // B failed when its batch was already due: B works that backlog off
  // first, and only then counts again.
  failing = {inboxA_.NodeID()};
  // The pair gives an Inbox and the time of its last failure. The batch was due at kNow, so a
  // failure at kNow makes it old backlog.
  recovering = {{inboxB_.NodeID(), kNow}};
  EXPECT_FALSE(behind(2));
  recovering = {{inboxB_.NodeID(), kNow - 1}};  // failed before the batch was made: new work
  EXPECT_TRUE(behind(2));
  // An entry that is not a node ID is passed over, and the valid one beside it still takes effect.
  recovering = {{inboxB_.NodeID(), kNow}, {"not-a-node-id", kNow}};
  EXPECT_FALSE(behind(2));
  recovering.clear();
  failing.clear();
  auto claimed = store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 10);
  ASSERT_TRUE(claimed) << ErrText(claimed);
  // Both of m-1's batches are claimed, which counts as tried even though neither was delivered.
  // The other messages have no batches yet.
  EXPECT_EQ(claimed->size(), 2u);
  EXPECT_FALSE(behind(2));
  // A failed plan counts as an attempt too, so m-2 stops holding the group back, while m-3, never
  // planned, still does.
  ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, m2, true, "x", At(kNow + kMinute), At(kNow)));
  EXPECT_FALSE(behind(1));
  EXPECT_TRUE(behind(0));
  // Without a pending recipient m-3 has nothing to deliver, planned or not.
  Exec("UPDATE group_v2_message_recipients SET state = 'processed', terminal_at = $2 WHERE group_seq = $1",
       {static_cast<int64_t>(m3), kNow});
  EXPECT_FALSE(behind(0));
  // A negative lead would point past the newest message and is refused as a bad argument.
  EXPECT_EQ(ErrText(store_->DeliveryBehind(ctx, kGroup, -1, {}, {}, {})), "invalid Group Home delivery lag check");
}

// The routine re-plan of a message whose routes stayed as they were moves
// its time and touches nothing else; any change sends it to a full plan.
TEST_F(HomeDeliveryPgTest, ARoutineReplanOfAnUnchangedMessageOnlyMovesItsTime) {
  struct Case {
    std::string name;
    std::function<void(const SigningIdentity&)> change;  // none: unchanged
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr},
      {"a higher route epoch", [this](const SigningIdentity& m) { PublishRoute(m, 2, {InboxB()}); }},
      {"a same-version conflict", [this](const SigningIdentity& m) { PublishConflictingRoute(m, 1, {InboxB()}); }},
      {"the route gone", [this](const SigningIdentity&) { Exec("DELETE FROM mesh_dht_records"); }},
      {"a retry on record",
       [this](const SigningIdentity&) { Exec("UPDATE group_v2_messages SET home_plan_attempt_count = 1"); }},
      {"the group closed", [this](const SigningIdentity&) { Exec("UPDATE group_v2_home_heads SET closed = true"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningIdentity member;
    // Each case starts with its own message at kNow, so one case's change cannot decide the
    // outcome of the next.
    const uint64_t seq = FreshRoutedMessage(member);
    const auto next = [&] {
      return Scalar("SELECT home_plan_next_attempt_at FROM group_v2_messages WHERE group_seq = $1",
                    {static_cast<int64_t>(seq)});
    };
    // Never planned yet: a full plan is due.
    EXPECT_FALSE(store_->RecordUnchangedPlan(ctx, kGroup, seq, At(kNow + kMinute), At(kNow)).value());
    PlanOk(seq);
    // Makes the message due again in a minute, with no error and no retry on record. A routine
    // re-plan needs this state, which is why the same call was refused before it.
    ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, seq, false, "", At(kNow + kMinute), At(kNow)));
    clock->Advance(kMinute);
    if (c.change) c.change(member);
    // Taken after the change, which may write rows itself, so the comparison below covers
    // RecordUnchangedPlan alone.
    const std::string rows = Text(
        "SELECT count(*) || '/' || sum(updated_at) FROM (SELECT updated_at FROM group_v2_home_delivery_outbox "
        "UNION ALL SELECT updated_at FROM group_v2_home_route_refs) u");
    auto unchanged = store_->RecordUnchangedPlan(ctx, kGroup, seq, At(kNow + 2 * kMinute), At(kNow + kMinute));
    ASSERT_TRUE(unchanged) << ErrText(unchanged);
    // True is expected for the case without a change and false for each of the others. A false
    // result is no error: it tells the caller to run the full plan.
    EXPECT_EQ(*unchanged, !c.change);
    if (c.change) {
      // Cases that touch no route keep the recorded time, kNow + kMinute, and the route cases move
      // it earlier, so one upper bound fits both.
      EXPECT_LE(next(), kNow + kMinute);  // a route change made it due at once
    } else {
      // The time passed in was kNow + 2 * kMinute, but a plan found standing is put off much
      // further, by half an hour at least.
      ExpectStandingSpan(next(), kNow + kMinute);
    }
    EXPECT_EQ(Text("SELECT count(*) || '/' || sum(updated_at) FROM (SELECT updated_at FROM "
                   "group_v2_home_delivery_outbox UNION ALL SELECT updated_at FROM group_v2_home_route_refs) u"),
              rows);
  }
  // A reader that is not this database's record store is always planned.
  HomeDeliveryStoreOptions o;
  o.clock = clock;
  auto other = HomeDeliveryStore::Create(PoolPtr(), home, std::make_shared<DegradedRoutes>(), o).value();
  EXPECT_FALSE(other->RecordUnchangedPlan(ctx, kGroup, 1, At(kNow + kMinute), At(kNow)).value());
}

// Once a full check found a message's plan standing, the message is not
// listed again each minute: it is next due when the standing ends (half an
// hour to an hour here), or at once after a route write of a pending owner
// (by any writer: the triggers see it) or a planning outcome.
TEST_F(HomeDeliveryPgTest, AStandingPlanIsListedAgainOnlyOnceSomethingItReadsChanges) {
  struct Case {
    std::string name;
    bool stands;
    std::function<void(const SigningIdentity&, const StoredHomeDeliveryBatch&, uint64_t)> change;
  };
  const std::vector<Case> cases = {
      {"unchanged", true, nullptr},
      {"a route kept longer", true,
       [this](const SigningIdentity&, const StoredHomeDeliveryBatch&, uint64_t) {
         // Rows at the top value are left alone because adding 1 would take them past it. The rest
         // show that an update which leaves the route itself as it was does not wake the message.
         Exec("UPDATE mesh_dht_records SET keep_until = keep_until + 1 WHERE keep_until < 9007199254740991");
       }},
      {"a higher route epoch", false,
       [this](const SigningIdentity& m, const StoredHomeDeliveryBatch&, uint64_t) { PublishRoute(m, 2, {InboxB()}); }},
      {"a same-version conflict", false,
       [this](const SigningIdentity& m, const StoredHomeDeliveryBatch&, uint64_t) {
         PublishConflictingRoute(m, 1, {InboxB()});
       }},
      {"the route gone", false,
       [this](const SigningIdentity&, const StoredHomeDeliveryBatch&, uint64_t) {
         Exec("DELETE FROM mesh_dht_records");
       }},
      {"a planning outcome", false,
       [this](const SigningIdentity&, const StoredHomeDeliveryBatch&, uint64_t seq) {
         // Records the next attempt at kNow + 2 * kMinute, the very time at which the list is read
         // below, so the message is due again and its standing has ended.
         ASSERT_TRUE(
             store_->RecordPlanningResult(ctx, kGroup, seq, false, "", At(kNow + 2 * kMinute), At(kNow + kMinute)));
       }},
      // A recipient a settlement leaves pending still has an open route ref.
      {"settlement feedback", true,
       [this](const SigningIdentity&, const StoredHomeDeliveryBatch& b, uint64_t) {
         const int64_t created =
             Scalar("SELECT created_at FROM group_v2_home_delivery_batches WHERE batch_id = $1", {b.batchID});
         // Settles one of the batch's two recipients, so the message still has a pending one and
         // its plan still stands.
         auto applied = store_->ApplySettlement(
             ctx, Settlement(inboxA_, b, 1, {{b.batch.recipients[0].recipientToken, "processed"}}, created), {});
         ASSERT_TRUE(applied) << ErrText(applied);
       }},
      {"an hour on", false,
       [this](const SigningIdentity&, const StoredHomeDeliveryBatch&, uint64_t) { clock->Advance(kHour); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningIdentity member;
    const uint64_t seq = FreshRoutedMessage(member);
    const HomeDeliveryPlan plan = PlanOk(seq);
    ASSERT_EQ(plan.batches.size(), 1u);
    ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, seq, false, "", At(kNow + kMinute), At(kNow)));
    clock->Advance(kMinute);
    // The caller's next time is kNow + 2 * kMinute, which is when the list is read below. An
    // unchanged message absent from that list therefore proves that the standing, and not this
    // time, decides.
    ASSERT_TRUE(store_->RecordUnchangedPlan(ctx, kGroup, seq, At(kNow + 2 * kMinute), At(kNow + kMinute)).value());
    ExpectStandingSpan(Scalar("SELECT home_plan_settled_until FROM group_v2_messages"), kNow + kMinute);

    clock->Advance(kMinute);
    if (c.change) c.change(member, plan.batches[0], seq);
    const int64_t now = clock->NowMillis();
    auto listed = store_->ListApplicationsForPlanning(ctx, At(now), 100);
    ASSERT_TRUE(listed) << ErrText(listed);
    // There is one message in the database, so the list holds it or is empty.
    EXPECT_EQ(listed->size(), c.stands ? 0u : 1u);
  }
}

// A route change that commits while a check of a standing plan runs: the
// check read the route as it was, but the change has written the message
// row under it, so the check records nothing, and the message is due at
// once. So is every other held message of that owner, standing or not.
TEST_F(HomeDeliveryPgTest, ARouteChangeCommittedWhileAPlanIsCheckedIsSeenAtOnce) {
  SigningIdentity member;
  const uint64_t checked = FreshRoutedMessage(member);
  const uint64_t standing = AcceptOne("m-2"), waiting = AcceptOne("m-3");
  // Prepares three messages in different states: the first due for a check, the second standing,
  // the third waiting for a later attempt. The calls after the loop set the last two apart.
  for (uint64_t seq : {checked, standing, waiting}) {
    PlanOk(seq);
    ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, seq, false, "", At(kNow + kMinute), At(kNow)));
  }
  clock->Advance(kMinute);
  ASSERT_TRUE(store_->RecordUnchangedPlan(ctx, kGroup, standing, At(kNow + 2 * kMinute), At(kNow + kMinute)).value());
  ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, waiting, false, "", At(kNow + 2 * kMinute), At(kNow)));

  // The member's route moves and the move is taken in, not yet committed.
  auto change = pool().Begin(ctx);
  ASSERT_TRUE(change) << change.error().Text();
  // Written as plain SQL in an open transaction, so the test decides when it commits. Any change
  // of the stored value will do, because the database triggers watch the row and not the caller.
  ASSERT_TRUE(change->Exec(ctx, "UPDATE mesh_dht_records SET value_hash = repeat('e', 64) WHERE record_key = $1",
                           {mesh::dht::GroupDeliveryRouteKey(member.ServerPub()).value()}));
  // Runs the deferred triggers now instead of at commit, so the open transaction already holds the
  // message rows when the check reaches them.
  ASSERT_TRUE(change->Exec(ctx, "SET CONSTRAINTS ALL IMMEDIATE"));
  // Starts as a failure, so a check that never ran cannot look like a result.
  base::Result<bool> unchanged = base::Fail("not run");
  std::atomic<bool> done{false};
  {
    // The thread is joined at the end of this block, after the commit, so the result can be read
    // below without a lock.
    std::jthread check([&] {
      unchanged = store_->RecordUnchangedPlan(ctx, kGroup, checked, At(kNow + 2 * kMinute), At(kNow + kMinute));
      done = true;
    });
    // Waits until the check is blocked on a row lock, or has finished. Committing earlier could
    // let the check begin after the change, and the race would not be tested. The check is
    // recognised by the first words of its SQL, so this pattern has to follow that statement if it
    // changes.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      return done || Scalar(
                         "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND query LIKE 'WITH msg AS%'") > 0;
    }));
    ASSERT_TRUE(change->Commit(ctx));
  }
  ASSERT_TRUE(unchanged) << ErrText(unchanged);
  // The check gave up its answer once the message row had changed under it, although the route it
  // had read still looked the same.
  EXPECT_FALSE(*unchanged);
  // At this time the standing message and the one put off to kNow + 2 * kMinute would not be
  // listed by themselves. Their presence shows that the route change brought them forward.
  auto listed = store_->ListApplicationsForPlanning(ctx, At(kNow + kMinute), 100);
  ASSERT_TRUE(listed) << ErrText(listed);
  std::set<uint64_t> due;
  for (const auto& c : *listed) due.insert(c.groupSeq);
  EXPECT_EQ(due, (std::set<uint64_t>{checked, standing, waiting}));
}

// Route rows of several owners changed in one transaction, in one statement
// or several, beside a change of one of them: the messages each makes due
// are locked at commit in one order, so however their locks interleave,
// both commit.
TEST_F(HomeDeliveryPgTest, ManyRouteRowsChangedBesideOneNeverDeadlock) {
  for (const bool oneStatement : {true, false}) {
    SCOPED_TRACE(oneStatement ? "one statement" : "a statement per row");
    // Each way of writing starts again with its own groups of rows, since both runs set the routes
    // to the same hash and expect the same two messages.
    SetUp();
    const SigningIdentity a = Member(), b = Member();
    PublishRoute(owner, 1, {InboxA()});
    PublishRoute(a, 1, {InboxA()});
    PublishRoute(b, 1, {InboxA()});
    const uint64_t first = AcceptOne("m-1"), second = AcceptOne("m-2");
    // a waits for the second message only, b for both.
    Exec(
        "UPDATE group_v2_message_recipients SET state = 'processed', terminal_at = $3 "
        "WHERE group_seq = $1 AND owner_pub = $2",
        {static_cast<int64_t>(first), a.ServerPub(), kNow});
    // Both messages are put in a standing state, so the route changes have something to make due
    // in each.
    for (uint64_t seq : {first, second}) {
      PlanOk(seq);
      ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, seq, false, "", At(kNow + kMinute), At(kNow)));
      ASSERT_TRUE(store_->RecordUnchangedPlan(ctx, kGroup, seq, At(kNow + kMinute), At(kNow)).value());
    }
    const std::string keyA = mesh::dht::GroupDeliveryRouteKey(a.ServerPub()).value();
    const std::string keyB = mesh::dht::GroupDeliveryRouteKey(b.ServerPub()).value();

    auto blocker = pool().Begin(ctx);
    ASSERT_TRUE(blocker) << blocker.error().Text();
    // Holding the second message makes the first writer stop midway through its locks. Taken row
    // by row, a's change would lock the second message and then b's the first, while the other
    // writer would take the first and then the second: the crossing that a fixed order prevents.
    ASSERT_TRUE(blocker->Exec(ctx, "SELECT 1 FROM group_v2_messages WHERE group_seq = $1 FOR UPDATE",
                              {static_cast<int64_t>(second)}));
    // The backend's pid is atomic because the test reads it while the thread runs; the result is
    // read after the thread is joined. It starts as a failure so that a writer that never ran is
    // noticed.
    struct Writer {
      std::atomic<int64_t> pid{0};
      base::Status result = base::Fail("not run");
    } many, single;
    const auto run = [&](Writer& w, const std::vector<std::vector<std::string>>& statements) {
      auto tx = pool().Begin(ctx);
      if (!tx) {
        w.result = base::Fail(tx.error());
        return;
      }
      base::pg::Rows holder;
      // The pid ties this connection to its row in pg_stat_activity, where the test sees whether
      // it is waiting for a lock.
      auto pid = tx->QueryRow(ctx, "SELECT pg_backend_pid()", {}, holder);
      if (!pid) {
        w.result = base::Fail(pid.error());
        return;
      }
      w.pid = pid->Int(0);
      for (const auto& keys : statements) {
        base::pg::Params params;
        std::string list;
        for (const auto& k : keys) {
          params.push_back(k);
          // Builds one placeholder per key, numbered by the parameters added so far: two keys give
          // "$1, $2".
          list += (list.empty() ? "$" : ", $") + std::to_string(params.size());
        }
        auto r = tx->Exec(
            ctx, "UPDATE mesh_dht_records SET value_hash = repeat('e', 64) WHERE record_key IN (" + list + ")", params);
        if (!r) {
          w.result = base::Fail(r.error());
          return;
        }
      }
      // The message rows are locked during the commit, so this is where a deadlock would surface
      // as an error.
      w.result = tx->Commit(ctx);
    };
    const auto waits = [&](const Writer& w) {
      // A pid of 0 means the thread has not got as far as its connection yet, so it is not looked
      // up.
      return testsupport::WaitUntil([&] {
        return w.pid != 0 && Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event_type = 'Lock'",
                                    {w.pid.load()}) > 0;
      });
    };
    {
      std::jthread m([&] {
        run(many, oneStatement ? std::vector<std::vector<std::string>>{{keyA, keyB}}
                               : std::vector<std::vector<std::string>>{{keyA}, {keyB}});
      });
      // The first writer must be stuck before the second begins, so that both hold or want locks
      // at the same moment.
      EXPECT_TRUE(waits(many));
      std::jthread s([&] { run(single, {{keyB}}); });
      EXPECT_TRUE(waits(single));
      // Must happen inside this block: the threads are joined at its end, and they cannot finish
      // while the blocker holds its row.
      EXPECT_TRUE(blocker->Rollback());
    }
    EXPECT_TRUE(many.result) << many.result.error().Text();
    EXPECT_TRUE(single.result) << single.result.error().Text();
    // The triggers set the next attempt to 1, a time long past, which makes a message due at once.
    // Both messages must have it, as b waits for both.
    EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages WHERE home_plan_next_attempt_at = 1"), 2);
  }
}

// Six members at six Inboxes give six rows, and two workers claim three each. In every round the
// two lists together must hold all six without overlap, which means a row locked by one worker is
// passed over by the other.
TEST_F(HomeDeliveryPgTest, ClaimsLeaseRowsToOneWorkerAtATime) {
  std::vector<SigningIdentity> inboxes;
  for (int i = 0; i < 6; ++i) {
    inboxes.push_back(NewIdentity());
    SigningIdentity m = Member();
    PublishRoute(m, 1, {Mailbox(inboxes.back(), "i" + std::to_string(i) + ".example", kNow + 40 * kDay)});
  }
  const uint64_t seq = AcceptOne();
  ASSERT_EQ(PlanOk(seq).unresolvedOwners.size(), 1u);  // the owner has no route

  // Two workers at once, over several lease rounds: each row goes to one
  // of them per round.
  std::vector<HomeDeliveryOutboxItem> got[2];
  for (int round = 0; round < 4; ++round) {
    // Advances by exactly the length of the lease: a lease has ended when its end is reached, so
    // the rows can be claimed again.
    if (round > 0) clock->Advance(2 * kMinute);
    const auto claim = [&](int w) {
      // The first round uses the claim for rows never tried, which all six are; later rounds need
      // the general claim. Each thread writes its own slot of the array.
      got[w] = (round == 0 ? store_->ClaimFreshDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 3)
                           : store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 3))
                   .value();
    };
    { std::jthread w0(claim, 0), w1(claim, 1); }
    std::set<std::string> claimed;
    for (const auto& list : got) {
      for (const auto& item : list) {
        // Claiming itself counts as the attempt, so round 0 gives 1 and round 3 gives 4.
        EXPECT_EQ(item.attemptCount, round + 1);
        EXPECT_EQ(item.leaseUntil, clock->NowMillis() + 2 * kMinute);
        EXPECT_TRUE(claimed.insert(item.batch.batchID).second) << "claimed twice: " << item.batch.batchID;
      }
    }
    EXPECT_EQ(claimed.size(), 6u);
  }
  // All six rows are under the leases of the last round, so even a large limit finds nothing.
  EXPECT_TRUE(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 100).value().empty());

  // A lease that ended is claimed again; the first holder lost it.
  const HomeDeliveryOutboxItem firstHold = got[0].at(0);
  clock->Advance(2 * kMinute);
  auto local = store_->ClaimLocalDeliveryOutbox(ctx, {}, std::chrono::minutes(1), 100, firstHold.targetInboxNodeID);
  ASSERT_TRUE(local) << ErrText(local);
  // Each Inbox has one row, so a claim restricted to this Inbox takes one although the other
  // leases have ended as well.
  ASSERT_EQ(local->size(), 1u);
  // Four rounds came before, so this is the fifth attempt.
  EXPECT_EQ((*local)[0].attemptCount, 5);
  EXPECT_NE((*local)[0].leaseToken, firstHold.leaseToken);
  const mesh::MeshTime now = At(clock->NowMillis());
  // Each claim issues a new token. The old one no longer fits the row, so a slow worker cannot
  // reschedule work that has passed to somebody else.
  EXPECT_TRUE(Failed(store_->RetryClaimedDelivery(ctx, firstHold.batch.batchID, firstHold.leaseToken, "x", now, now),
                     ErrHomeOutboxLeaseLost));
  std::string upper = firstHold.batch.batchID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The batch id is given in upper case with spaces around it and the code in mixed case; both are
  // trimmed and lowered before use, as the stored state below shows.
  auto retried = store_->RetryClaimedDelivery(ctx, "  " + upper + " ", (*local)[0].leaseToken, " Target_Unreachable ",
                                              At(clock->NowMillis() + kMinute), now);
  ASSERT_TRUE(retried) << ErrText(retried);
  EXPECT_EQ(OutboxState(firstHold.batch.batchID), "pending/target_unreachable");
  EXPECT_EQ(ErrText(store_->ClaimLocalDeliveryOutbox(ctx, {}, std::chrono::minutes(1), 1, "")),
            "local Inbox node ID is required");
  // One nanosecond over 15 minutes is refused, so the limit is compared before the duration is cut
  // to milliseconds.
  EXPECT_EQ(ErrText(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(15) + std::chrono::nanoseconds(1), 1)),
            "Group Home delivery lease must be within 15 minutes");
  // Half a millisecond is less than the smallest step in which lease times are kept.
  EXPECT_EQ(ErrText(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::microseconds(500), 1)),
            "Group Home delivery lease is outside the JSON-safe range");
  EXPECT_EQ(ErrText(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(1), 101)),
            "Group Home delivery claim limit must be 1-100");
}

TEST_F(HomeDeliveryPgTest, ClaimsTakeTurnsAcrossInboxesPastALongBacklog) {
  SigningIdentity a = Member(), b = Member();
  PublishRoute(a, 1, {InboxA()});
  PublishRoute(b, 1, {InboxB()});
  // Nine messages give nine rows for each Inbox.
  for (int i = 0; i < 9; ++i) PlanOk(AcceptOne("m-" + std::to_string(i)));
  // Inbox A's whole backlog falls due before Inbox B's first batch, more
  // of it than a two-row claim weighs.
  Exec(
      "UPDATE group_v2_home_delivery_outbox SET next_attempt_at = next_attempt_at - 1000 "
      "WHERE target_inbox_node_id = $1",
      {inboxA_.NodeID()});
  const auto targets = [&](int limit) {
    auto claimed = store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), limit);
    EXPECT_TRUE(claimed) << ErrText(claimed);
    std::vector<std::string> got;
    for (const auto& item : claimed.value_or(std::vector<HomeDeliveryOutboxItem>{})) {
      got.push_back(item.targetInboxNodeID == inboxA_.NodeID() ? "A" : "B");
    }
    return got;
  };
  // By due time alone both places would go to Inbox A. Taking turns gives one to each.
  EXPECT_EQ(targets(2), (std::vector<std::string>{"A", "B"}));
  std::vector<std::string> rest;
  // Two of the eighteen rows are leased by the first claim. The other sixteen come in strict
  // alternation, eight pairs.
  for (int i = 0; i < 8; ++i) rest.insert(rest.end(), {"A", "B"});
  EXPECT_EQ(targets(100), rest);
}

TEST_F(HomeDeliveryPgTest, AnInconsistentRowIsQuarantinedAndTheRestFlow) {
  SigningIdentity m1 = Member(), m2 = Member();
  PublishRoute(m1, 1, {InboxA()});
  PublishRoute(m2, 1, {InboxB()});
  const uint64_t seq = AcceptOne();
  ASSERT_EQ(PlanOk(seq).batches.size(), 2u);
  // The outbox row of Inbox B's batch now names Inbox A: it no longer
  // matches the batch it would deliver.
  Exec(
      "UPDATE group_v2_home_delivery_outbox SET target_inbox_node_id = $1, target_inbox_server_pub = $2 "
      "WHERE target_inbox_node_id = $3",
      {inboxA_.NodeID(), inboxA_.ServerPub(), inboxB_.NodeID()});
  // One bad row must not fail the claim: it is set aside and the healthy row is returned in the
  // same call.
  auto claimed = store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(1), 10);
  ASSERT_TRUE(claimed) << ErrText(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].batch.batch.targetInboxNodeId, inboxA_.NodeID());
  EXPECT_EQ(store_->QuarantinedOutboxRows(), 1);
  // The row is kept and stays pending, with a code that tells why it is not offered.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_outbox WHERE state = 'pending' "
                   "AND last_error_code = 'home_delivery_inconsistent'"),
            1);
  clock->Advance(kHour);
  // After an hour the healthy row's one-minute lease has ended and it is claimed again. The
  // set-aside row is not picked up a second time, so the counter stays at 1.
  EXPECT_TRUE(store_->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(1), 10)->size() == 1);
  EXPECT_EQ(store_->QuarantinedOutboxRows(), 1);
}

TEST_F(HomeDeliveryPgTest, PlanningQueueLanesAndSchedules) {
  PublishRoute(owner, 1, {InboxA()});
  const uint64_t a = AcceptOne("m-1"), b = AcceptOne("m-2");
  const mesh::MeshTime now = At(kNow);
  auto fresh = store_->ListApplicationsForPlanningLane(ctx, now, 10, true);
  ASSERT_TRUE(fresh) << ErrText(fresh);
  EXPECT_EQ(fresh->size(), 2u);
  // The code "1bad" is not accepted as an error code and is replaced by a general one, so the
  // outcome is still recorded. The next attempt is set to now, which keeps the message due for the
  // retry lane below.
  ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, a, true, "1bad", At(kNow), now));
  EXPECT_EQ(
      Text("SELECT home_plan_last_error_code FROM group_v2_messages WHERE group_seq = $1", {static_cast<int64_t>(a)}),
      "group_delivery_failed");
  auto retry = store_->ListApplicationsForPlanningLane(ctx, now, 10, false);
  ASSERT_TRUE(retry) << ErrText(retry);
  // The two lanes do not overlap: the failed message is found here with one attempt, and the one
  // never tried stays in the fresh lane.
  EXPECT_EQ(*retry, (std::vector<HomeDeliveryPlanningCandidate>{{kGroup, a, 1, true}}));
  // Never-attempted first within the group.
  auto all = store_->ListApplicationsForPlanning(ctx, now, 1);
  ASSERT_TRUE(all) << ErrText(all);
  // With room for one, the second message goes first although its sequence is higher, because the
  // other has already had an attempt.
  EXPECT_EQ(all->at(0).groupSeq, b);
  ASSERT_TRUE(store_->RecordPlanningResult(ctx, kGroup, b, false, "", At(kNow + kMinute), now));
  // Brings the owner's waiting message forward, from a minute ahead to 30 seconds ahead.
  ASSERT_TRUE(store_->ScheduleOwnerPlanningNow(ctx, owner.ServerPub(), At(kNow + 30000)));
  EXPECT_EQ(
      Scalar("SELECT home_plan_next_attempt_at FROM group_v2_messages WHERE group_seq = $1", {static_cast<int64_t>(b)}),
      kNow + 30000);
  // The next attempt may equal the current time, as above, but not lie a millisecond before it.
  EXPECT_EQ(ErrText(store_->RecordPlanningResult(ctx, kGroup, b, false, "", At(kNow - 1), now)),
            "invalid Group Home planning result");
  EXPECT_TRUE(Failed(store_->RecordPlanningResult(ctx, kGroup, 99, false, "", now, now), ErrGroupNotFound));
  EXPECT_EQ(ErrText(store_->ListApplicationsForPlanning(ctx, now, 101)), "Group Home planning limit must be 1-100");
}

// Each group with due messages takes its turn in a page however many
// another group has due, and a group with less than its share of the page
// leaves room for the next ones of the others. A group this relay may not
// write, an expired message and one without a pending recipient are not
// listed.
TEST_F(HomeDeliveryPgTest, PlanningListingTakesTurnsAcrossGroups) {
  PublishRoute(owner, 1, {InboxA()});
  const uint64_t own = AcceptOne();
  const std::string busy(64, 'b'), quiet(64, 'c'), closed(64, 'd');
  for (const std::string& group : {busy, quiet, closed}) {
    // Copies the group's head by way of JSON, replacing its id and its closed flag, so the columns
    // not named here carry over unchanged.
    Exec(
        "INSERT INTO group_v2_home_heads SELECT (jsonb_populate_record(NULL::group_v2_home_heads, to_jsonb(h) || "
        "jsonb_build_object('group_id', $1::text, 'closed', $2::boolean))).* FROM group_v2_home_heads h "
        "WHERE h.group_id = $3",
        {group, group == closed, kGroup});
  }
  // The busy group gets messages 1 to 6. Message 3 is then expired and message 4 loses its pending
  // recipient, which leaves 1, 2, 5 and 6 to be listed.
  CopyMessage(own, busy, 1, 6, 0);
  CopyMessage(own, quiet, 1, 1, 0);
  CopyMessage(own, closed, 1, 1, 0);
  Exec("UPDATE group_v2_messages SET expires_at = $1 WHERE group_id = $2 AND group_seq = 3", {kNow, busy});
  Exec(
      "UPDATE group_v2_message_recipients SET state = 'processed', terminal_at = $1 "
      "WHERE group_id = $2 AND group_seq = 4",
      {kNow, busy});
  using Page = std::vector<std::pair<std::string, uint64_t>>;
  const auto list = [&](int limit) {
    auto page = store_->ListApplicationsForPlanningLane(ctx, At(kNow), limit, true);
    EXPECT_TRUE(page) << ErrText(page);
    Page out;
    for (const auto& c : page.value_or(std::vector<HomeDeliveryPlanningCandidate>{})) {
      out.emplace_back(c.groupID, c.groupSeq);
    }
    return out;
  };
  // The first turn gives one place to each of the three open groups, and the fourth goes to the
  // only group with more due.
  EXPECT_EQ(list(4), (Page{{kGroup, own}, {busy, 1}, {quiet, 1}, {busy, 2}}));
  // Two groups have one message each, so the busy group fills the other four places: 1 + 4 + 1 =
  // 6.
  EXPECT_EQ(list(6), (Page{{kGroup, own}, {busy, 1}, {quiet, 1}, {busy, 2}, {busy, 5}, {busy, 6}}));
}

// Two members of the group at two Inboxes give two batches. One is marked durable and the other
// left pending, so that expiry meets both kinds.
TEST_F(HomeDeliveryPgTest, ExpiryAtTheMessagesEndAndPurgeThirtyFiveDaysLater) {
  SigningIdentity member = Member();
  PublishRoute(owner, 1, {InboxA()});
  PublishRoute(member, 1, {InboxB()});
  const uint64_t seq = AcceptOne();
  HomeDeliveryPlan plan = PlanOk(seq);
  ASSERT_EQ(plan.batches.size(), 2u);
  const auto& durable = plan.batches[0];
  // The plan's first batch may belong to either Inbox, so the receipt is signed by whichever one
  // the batch names.
  ASSERT_TRUE(store_->MarkBatchDurable(
      ctx, Receipt(durable.batch.targetInboxNodeId == inboxA_.NodeID() ? inboxA_ : inboxB_, durable, kNow), {}));
  const int64_t expiresAt = kNow + kDay;

  auto early = store_->ExpirePendingHomeDeliveries(ctx, At(expiresAt - 1), 10);
  ASSERT_TRUE(early) << ErrText(early);
  // A millisecond before the end nothing is touched, which the default result with its zero counts
  // expresses.
  EXPECT_EQ(*early, GroupHomeExpiryResult{});
  auto expired = store_->ExpirePendingHomeDeliveries(ctx, At(expiresAt), 10);
  ASSERT_TRUE(expired) << ErrText(expired);
  EXPECT_EQ(*expired, (GroupHomeExpiryResult{1, 2, 2, 2, 1, 1, 1}));
  // The batch the Inbox already holds stays durable, and only the one never confirmed expires. The
  // recipients of both are closed, as the next settlement shows.
  EXPECT_EQ(Text("SELECT string_agg(state, ',' ORDER BY state) FROM group_v2_home_delivery_batches"),
            "durable,expired");
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages WHERE ciphertext IS NULL"), 1);
  auto settled = store_->ApplySettlement(
      ctx,
      Settlement(durable.batch.targetInboxNodeId == inboxA_.NodeID() ? inboxA_ : inboxB_, durable, 1,
                 {{durable.batch.recipients[0].recipientToken, "processed"}}, expiresAt),
      At(expiresAt));
  // Expiry has closed the recipient, so an outcome reported at that moment contradicts the stored
  // one.
  EXPECT_TRUE(Failed(settled, ErrSettlementConflict)) << ErrText(settled);

  const auto& lapsed = plan.batches[1];
  // The receipt and the call are both dated before the end, but the batch is already marked as
  // expired, and the stored state decides.
  auto late = store_->MarkBatchDurable(
      ctx, Receipt(lapsed.batch.targetInboxNodeId == inboxA_.NodeID() ? inboxA_ : inboxB_, lapsed, expiresAt - 1),
      At(expiresAt - 1));
  ASSERT_TRUE(Failed(late, ErrDeliveryBatchConflict)) << ErrText(late);
  // The error carries the batch's state, so a caller can tell an expired batch from another
  // conflict without reading the message text.
  ASSERT_NE(base::As<HomeDeliveryBatchState>(late.error()), nullptr);
  EXPECT_EQ(*base::As<HomeDeliveryBatchState>(late.error()), HomeDeliveryBatchState::kExpired);

  // The window counts from the message's end, so a millisecond short of it nothing is deleted.
  auto notYet = store_->PurgeExpiredHomeLifecycle(ctx, At(expiresAt + kHomeFeedbackWindowMs - 1), 10);
  ASSERT_TRUE(notYet) << ErrText(notYet);
  EXPECT_EQ(*notYet, GroupHomePurgeResult{});
  // Through the janitor's interface, at exactly 35 days.
  HomeDeliveryRetention janitorView(store_);
  auto purged = janitorView.PurgeExpiredHomeLifecycle(ctx, expiresAt + kHomeFeedbackWindowMs, 10);
  ASSERT_TRUE(purged) << ErrText(purged);
  EXPECT_EQ(*purged, 1);
  // One purge removes the message together with its batches and recipients, so no rows are left
  // that point to a missing message.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_home_delivery_batches"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_recipients"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages"), 0);
  // Tries the limits from both sides: 1001 is one too many for the purge, and 0 is one too few for
  // expiry.
  EXPECT_EQ(ErrText(store_->PurgeExpiredHomeLifecycle(ctx, {}, 1001)), "Group Home purge limit must be 1-1000");
  EXPECT_EQ(ErrText(store_->ExpirePendingHomeDeliveries(ctx, {}, 0)), "Group Home expiry limit must be 1-1000");
}

}  // namespace
}  // namespace qel::groupv2::hometest
