/*
 * Runs the delivery dispatcher with its own threads against a real database and checks one
 * message's way from acceptance to a durable receipt. The fixture holds the Home store and the
 * Inbox relay's stores, and a scripted client carries the dispatcher's peer calls into the Inbox
 * side in the same process. Data goes from a published route and a submitted message through
 * planning, sealing and the Inbox store, then back as a receipt. The route store is shared by both
 * sides, and the stores share the fixture's clock.
 */
#include <gtest/gtest.h>

#include "qel/groupv2/delivery/delivery_testing.hpp"
#include "qel/groupv2/delivery/home_delivery_dispatcher.hpp"
#include "qel/groupv2/delivery/inbox_route_check.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/groupv2/home/inbox_transport_key_store.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;
using mesh::dht::dhttest::Mailbox;
using mesh::dht::dhttest::RouteOptions;
using mesh::dht::dhttest::TestPolicy;

// Fails each fetch, so a delivery can only succeed with the advertisement that the resolver
// already holds.
class NoIdentity final : public mesh::transport::RelayIdentityVerifier {
 public:
  base::Result<mesh::RelayAdvertisement> Fetch(const base::Context&, std::string_view, std::string_view,
                                               std::string_view) const override {
    return base::Fail("identity route unreachable");
  }
};

// The Home and its Inbox relay share one database (their tables are apart):
// the Inbox side answers the dispatcher's peer calls with the real
// transport-key store, route check and Inbox store.
class HomeDispatchPgTest : public HomePgTest {
 protected:
  void SetUp() override {
    HomePgTest::SetUp();
    // The test counts Inbox batches without a filter, so rows left by an earlier test would break
    // its expected count of 1.
    for (const char* table :
         {"group_v2_inbox_settlement_outbox", "group_v2_inbox_batch_recipient_refs", "group_v2_inbox_batches",
          "group_v2_inbox_ack_tombstones", "group_v2_inbox_delivery_refs", "group_v2_inbox_recipient_refs",
          "group_v2_inbox_bodies", "group_v2_inbox_conflicts", "group_v2_inbox_transport_keys"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    HomeDeliveryStoreOptions ho;
    ho.endpointPolicy = TestPolicy();
    ho.clock = clock;
    homeStore_ = HomeDeliveryStore::Create(PoolPtr(), home, routes_, ho).value();
    inboxStore_ = std::make_shared<GroupInboxStore>(
        GroupInboxStore::Create(PoolPtr(), inbox_, {}, GroupInboxStoreOptions{clock, nullptr}).value());
    GroupInboxTransportKeyStoreOptions ko;
    ko.kek = DeriveGroupTransportKEK("inbox transport secret", "");
    ko.clock = clock;
    keys_ = std::make_shared<GroupInboxTransportKeyStore>(
        GroupInboxTransportKeyStore::Create(PoolPtr(), inbox_, ko).value());
  }

  // Built anew on each call, for the resolver and for the answers alike. The validity window runs
  // from one hour before kNow to one day after it, so the fixture clock has to stay inside it.
  mesh::RelayAdvertisement InboxAd() {
    mesh::RelayAdvertisementPayload p;
    p.scope = "public";
    p.endpoints = {{"https://a.example", "", 10}};
    p.capabilities.catalogMode = "full";
    p.capabilities.meshRouting = true;
    p.capabilities.groupInbox = true;
    p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
    p.seq = 1;
    p.issuedAt = kNow - kHour;
    p.expiresAt = kNow + kDay;
    return mesh::NewRelayAdvertisement(inbox_, p).value();
  }

  // Names inbox_ as the owner's only mailbox, which is why the test expects a single batch. The
  // Home store and the Inbox's route check both read this record from routes_.
  void PublishRoute() {
    mesh::dht::GroupDeliveryRouteRecord r;
    r.version = 1;
    r.ownerPub = owner.ServerPub();
    r.routeEpoch = 1;
    r.inboxes = std::vector{Mailbox(inbox_, "a.example", kNow + 40 * kDay)};
    r.issuedAt = kNow - kMinute;
    r.expiresAt = kNow + 40 * kDay;
    // The signature covers the payload fields, so it comes after all of them; a field changed
    // later would no longer match it.
    r.signature =
        owner.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r))
            .value();
    ASSERT_TRUE(routes_->PutGroupDeliveryRoute(ctx, r, {std::nullopt, RouteOptions(kNow)}));
  }

  // The Inbox relay's side of the two peer calls.
  mesh::transport::AuthenticatedJSONOutcome Answer(const testing::ClientCall& call) {
    const mesh::RelayAdvertisement ad = InboxAd();
    const mesh::MeshTime now = At(clock->NowMillis());
    // The method alone tells the two calls apart: a GET returns the current transport key, and
    // anything else is taken as a sealed batch. The same keys_ store later opens what was sealed
    // to that key.
    if (call.method == "GET")
      return testing::JSONAnswer(base::EncodeJSON(keys_->Current(ctx, now).value()).value(), ad);
    SealedGroupDeliveryBatch sealed;
    if (!base::DecodeJSONStrict(call.body, sealed)) return testing::ProblemAnswer("invalid_sealed_batch", 400);
    auto batch = keys_->Open(ctx, sealed, now);
    if (!batch) return testing::ProblemAnswer("group_batch_invalid", 422);
    // One read for the whole batch, as the Inbox's record store offers it.
    auto check = groupInboxRouteCheck(std::make_shared<mesh::delivery::StoreUserRouteReader>(routes_), routes_,
                                      inbox_.NodeID(), inbox_.ServerPub(), TestPolicy());
    // Runs before AcceptBatch, so a batch whose route check fails gets a 409 and leaves no rows in
    // the Inbox.
    if (!check(ctx, *batch, now)) {
      return testing::ProblemAnswer("route_stale", 409);
    }
    auto accepted = inboxStore_->AcceptBatch(ctx, *batch, now);
    if (!accepted) return testing::ProblemAnswer("group_inbox_unavailable", 503);
    return testing::JSONAnswer(base::EncodeJSON(accepted->receipt).value(), ad);
  }

  SigningIdentity inbox_ = FixedInbox();
  // Initialized while the fixture is constructed, before SetUp, which passes it to the Home store.
  std::shared_ptr<mesh::dht::RecordStore> routes_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock);
  std::shared_ptr<HomeDeliveryStore> homeStore_;
  std::shared_ptr<GroupInboxStore> inboxStore_;
  std::shared_ptr<GroupInboxTransportKeyStore> keys_;
};

TEST_F(HomeDispatchPgTest, AcceptedMessageIsPlannedDeliveredAndMarkedDurableByTheRunningLoops) {
  PublishRoute();
  auto submitted = Submit(Application(owner, device));
  ASSERT_TRUE(submitted) << ErrText(submitted);

  auto resolver = std::make_shared<testing::MapResolver>();
  resolver->ads[inbox_.NodeID()] = InboxAd();
  auto client = std::make_shared<testing::ScriptedClient>([this](const testing::ClientCall& c) { return Answer(c); });
  std::vector<std::string> errors;
  std::mutex errorsMu;
  // The local Inbox fields stay unset, so the batch has to travel through the client.
  GroupHomeDeliveryDispatcherOptions o;
  o.clock = clock;
  o.advertisementPolicy = TestPolicy();
  o.onError = [&](const base::Error& e) {
    // The callback can run on the dispatcher's threads, hence the lock.
    std::lock_guard lock(errorsMu);
    errors.push_back(e.Text());
  };
  auto d = GroupHomeDeliveryDispatcher::Create(groupHomeDeliveryOutbox(homeStore_), resolver,
                                               std::make_shared<NoIdentity>(), client, o)
               .value();
  d->Start();
  const bool durable = testsupport::WaitUntil(
      [&] { return Scalar("SELECT count(*) FROM group_v2_home_delivery_batches WHERE state = 'durable'") == 1; });
  // Read before Close, because the value returns to 0 once the loop stops.
  EXPECT_GT(d->LastDispatchAt(), 0);
  ASSERT_TRUE(d->Close(ctx));
  EXPECT_EQ(d->LastDispatchAt(), 0);
  // Asserted only after Close, so that the error list can be printed without its lock.
  ASSERT_TRUE(durable) << ::testing::PrintToString(errors);

  EXPECT_EQ(Text("SELECT state FROM group_v2_home_delivery_outbox"), "delivered");
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_inbox_batches"), 1);
  // One key fetch, one post.
  const auto calls = client->Calls();
  // Checked before calls[1] is read; a repeated post or second key fetch would make the count
  // exceed 2.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "/api/mesh/v1/groups/deliver");
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}

}  // namespace
}  // namespace qel::groupv2
