/*
 * Runs a relay's DHT peer service, its store-record HTTP route and the refresh from catalog to
 * routing table against a real Postgres database. The fixture wires one catalog, one record store
 * and one routing table into the service, and the tests put data in through those same objects or
 * damage rows with plain SQL before asking the service. They check what the relay hands out or
 * acknowledges when its sources disagree, when a stored row is damaged or when a storage bound is
 * reached. Time is passed into the calls from a fixed instant, so the test chooses when something
 * has expired.
 */
#include "qel/mesh/dht/peer_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/dht/catalog_routing_refresh.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/peer_handler.hpp"
#include "qel/mesh/dht/runtime.hpp"

namespace qel::mesh::dht {
namespace {

using dhttest::At;
using dhttest::NewIdentity;
using dhttest::SignedAd;
constexpr int64_t kNow = dhttest::kNow;
constexpr int64_t kHour = dhttest::kHour;
constexpr int64_t kDay = dhttest::kDay;

// The catalog, the record store and a routing table around one service.
class DHTCatalogPgTest : public catalogtest::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    // Rows of an earlier test would change the version order, the conflict count and the stored
    // total that the tests below rely on.
    for (const char* table : {"mesh_dht_records", "mesh_dht_record_conflicts"}) {
      ASSERT_TRUE(pool().Exec(ctx_, std::string("DELETE FROM ") + table));
    }
    table_ = RoutingTable::Create(local_.NodeID(), 20).value();
    records_ = std::make_shared<RecordStore>(PoolPtr(), clock_);
    service_ =
        DHTPeerService::Create(local_.NodeID(), table_, store_, records_,
                               std::make_shared<ProtocolDHTRecordVerifier>(dhttest::TestPolicy()), dhttest::AdOptions())
            .value();
  }

  // A relay in the catalog, and its routing entry.
  RoutingPeer AddRelay(const RelayAdvertisement& ad, bool healthy = true) {
    // Writes the catalog but not the routing table: the returned entry is still outside it. That
    // lets a test alter the entry before AddAt and so make table and catalog disagree.
    auto merged = store_->UpsertAdvertisement(ctx_, ad, "test", dhttest::AdOptions(), At(kNow));
    EXPECT_TRUE(merged) << merged.error().Text();
    return dhttest::PeerOf(ad, healthy);
  }

  // The epoch ends up as the record's version, and another variant gives another value at the same
  // version, which the store treats as a conflict. Route(7) and Route(7, 3) are both version 7 of
  // one key. The key follows owner_, which is read at the call, so replacing owner_ starts a new
  // record.
  DHTRecord Route(uint64_t epoch, int64_t variant = 0) {
    auto r = dhttest::Route(owner_, epoch, {dhttest::Mailbox(mailbox_, "mailbox.example.com", kNow + kHour, variant)});
    dhttest::Sign(r, owner_);
    return PrepareUserRelayRoute(ctx_, r, dhttest::RouteOptions()).value();
  }

  unsea::SigningIdentity local_ = NewIdentity();
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity mailbox_ = NewIdentity();
  std::shared_ptr<RoutingTable> table_;
  std::shared_ptr<RecordStore> records_;
  std::shared_ptr<DHTPeerService> service_;
  DHTStoreCaller caller_{std::string(64, 'c'), "192.0.2.1"};
  base::pg::Rows rows_;
};

// The catalog has to confirm what the table claims: six peers enter the table, and only the one
// whose catalog advertisement agrees and qualifies is offered.
TEST_F(DHTCatalogPgTest, FindNodeOffersConfirmedPeersOnly) {
  const std::string key(64, 'a');
  auto empty = service_->FindNode(ctx_, {1, key, 20}, At(kNow)).value();
  EXPECT_EQ(base::EncodeJSON(empty).value(), R"({"version":1,"type":"dht_find_node","peers":[]})");

  unsea::SigningIdentity good = NewIdentity(), newerInTable = NewIdentity(), otherHash = NewIdentity(),
                         notRouting = NewIdentity(), sick = NewIdentity(), missing = NewIdentity();
  ASSERT_TRUE(table_->AddAt(AddRelay(SignedAd(good, "good.example.com")), {}));
  // The table knows a newer advertisement than the catalog holds.
  RoutingPeer ahead = AddRelay(SignedAd(newerInTable, "ahead.example.com"));
  ahead.seq = 2;
  ASSERT_TRUE(table_->AddAt(ahead, {}));
  RoutingPeer forked = AddRelay(SignedAd(otherHash, "forked.example.com"));
  // The sequence is left as it was, so the hash alone shows that this is a different advertisement
  // from the catalog's.
  forked.recordHash = std::string(64, 'b');
  ASSERT_TRUE(table_->AddAt(forked, {}));
  ASSERT_TRUE(table_->AddAt(AddRelay(SignedAd(notRouting, "plain.example.com", 1, false)), {}));
  ASSERT_TRUE(table_->AddAt(AddRelay(SignedAd(sick, "sick.example.com"), false), {}));
  RoutingPeer unknown = AddRelay(SignedAd(missing, "missing.example.com"));
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_catalog_records WHERE node_id = $1", {missing.NodeID()}));
  ASSERT_TRUE(table_->AddAt(unknown, {}));

  auto offered = service_->FindNode(ctx_, {1, key, 20}, At(kNow)).value();
  ASSERT_EQ(offered.peers->size(), 1u);
  EXPECT_EQ(offered.peers->at(0).advertisement.nodeId, good.NodeID());
  EXPECT_TRUE(ValidateDHTFindNodeResponseV1(offered, {1, key, 20}));
  EXPECT_EQ(service_->FindNode(ctx_, {1, key, 0}, At(kNow)).error().Text(), "limit must be between 1 and 256");
}

TEST_F(DHTCatalogPgTest, FindRecordServesWhatItVerifies) {
  const DHTRecord v1 = Route(1);
  ASSERT_EQ(records_->PutVerifiedDHTRecord(ctx_, v1, At(kNow)).value().disposition,
            DHTRecordWriteDisposition::kInserted);
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(records_->PutVerifiedDHTRecord(ctx_, Route(1, i), At(kNow)));
  // The final 16 bounds how many records come back. Version 1 now has its current record and
  // enough conflicts to exceed that, so the answer is cut to 16 and marked truncated.
  DHTFindRecordRequestV1 req{1, v1.recordType, v1.key, 5, 16};
  auto found = service_->FindRecord(ctx_, req, At(kNow)).value();
  EXPECT_EQ(found.records->size(), 16u);
  EXPECT_TRUE(found.truncated);
  EXPECT_EQ(found.records->at(0).valueHash, v1.valueHash);  // the current record first
  EXPECT_TRUE(ValidateDHTFindRecordResponseV1(found, req));

  DHTFindRecordRequestV1 none{1, v1.recordType, std::string(64, '9'), 5, 16};
  auto nothing = service_->FindRecord(ctx_, none, At(kNow)).value();
  EXPECT_TRUE(nothing.records->empty());

  // A stored record that no longer verifies is a failure of this relay.
  auto expired = service_->FindRecord(ctx_, req, At(kNow + kHour - 1));
  // The mailbox lasts until kNow + kHour, so one step before that the route must still be served.
  EXPECT_TRUE(expired);
  // The column moves by one while the signed payload keeps its own expiry, so the row can still be
  // read but fails verification against its payload.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_dht_records SET expires_at = expires_at + 1"));
  auto broken = service_->FindRecord(ctx_, req, At(kNow));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(ErrDHTLocalDataInvalid));
  EXPECT_EQ(broken.error().Text(),
            "local DHT data failed protocol validation: DHT record expiry does not match its payload");

  // A row the store cannot read is not answered as nothing stored.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_dht_records SET publisher = 'damaged'"));
  // The shifted expiry is still in place, yet the row check is what gets reported: reading the row
  // fails before verification starts.
  auto unreadable = service_->FindRecord(ctx_, req, At(kNow));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "local DHT data failed protocol validation: a stored row failed its row check");
}

// The steps build on each other: version 7 must be current and its conflicts full before the later
// calls can be refused for the reason they check.
TEST_F(DHTCatalogPgTest, StoreRecordDispositions) {
  const DHTRecord v7 = Route(7), v5 = Route(5);
  for (int i = 0; i < 2; ++i) {
    auto stored = service_->StoreRecord(ctx_, {1, v7}, caller_, At(kNow)).value();
    EXPECT_TRUE(stored.ack.durable);
    EXPECT_EQ(stored.ack.nodeId, local_.NodeID());
    EXPECT_EQ(base::EncodeJSON(stored.ack).value().find("groupRelayLeaseStateHash"), std::string::npos);
  }
  EXPECT_TRUE(service_->StoreRecord(ctx_, {1, Route(7, 3)}, caller_, At(kNow)));  // a conflict is kept and acknowledged
  // Past the store's bound a conflict is not kept, so it is not acknowledged.
  for (int i = 4; i < 3 + kMaxDHTRecordConflictsPerVersion; ++i) {
    // With a bound of K the loop stores variants 4 to K + 2. Together with variant 3 that is K
    // conflicts, so variant K + 3 is the first with no room.
    ASSERT_TRUE(records_->PutVerifiedDHTRecord(ctx_, Route(7, i), At(kNow)));
  }
  auto notKept = service_->StoreRecord(ctx_, {1, Route(7, 3 + kMaxDHTRecordConflictsPerVersion)}, caller_, At(kNow));
  ASSERT_FALSE(notKept);
  EXPECT_TRUE(notKept.error().Is(ErrDHTConflictNotKept));
  EXPECT_TRUE(service_->StoreRecord(ctx_, {1, Route(7, 3)}, caller_, At(kNow)));  // a kept one still is
  // Version 5 is below the current 7. The error names the current version and hash, so the sender
  // can see what it is behind.
  auto stale = service_->StoreRecord(ctx_, {1, v5}, caller_, At(kNow));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrDHTRecordStale));
  EXPECT_EQ(stale.error().Text(),
            "DHT record is older than the durable current record: current version=7 current hash=" + v7.valueHash);
  DHTRecord forged = v7;
  // The outer field changes while the payload still says 7. Were the version rule applied first, 8
  // would count as newer than 7, so verification has to come before the write.
  forged.version = 8;
  auto rejected = service_->StoreRecord(ctx_, {1, forged}, caller_, At(kNow));
  EXPECT_TRUE(rejected.error().Is(ErrDHTRecordRejected));
  EXPECT_EQ(rejected.error().Text(),
            "DHT record was rejected by protocol validation: DHT record version does not match its payload");

  // Without the Group V2 authority a relay set cannot be verified.
  auto set = dhttest::RelaySet(owner_, dhttest::RandomGroupID(), 1, mailbox_);
  DHTRecord setRecord =
      PrepareGroupRelaySetWithLeaseState(ctx_, std::nullopt, owner_.ServerPub(), set, dhttest::RouteOptions()).value();
  auto unavailable = service_->StoreRecord(ctx_, {1, setRecord}, caller_, At(kNow));
  // The relay cannot judge the set, which is not the same as finding it invalid, so the two errors
  // must stay apart.
  EXPECT_TRUE(unavailable.error().Is(ErrGroupRelayAuthorityUnavailable));
  EXPECT_FALSE(unavailable.error().Is(ErrDHTRecordRejected));
}

// Through the real store-record route: a relay past its address's storage
// bound is answered as not stored, never acknowledged as durable.
TEST_F(DHTCatalogPgTest, StoreRecordRouteRefusesPastTheAddressBound) {
  // Two stores pass and the third is refused, so 2 is the bound reached here; three records cannot
  // reach either 10.
  auto bounded = DHTPeerService::Create(local_.NodeID(), table_, store_, records_,
                                        std::make_shared<ProtocolDHTRecordVerifier>(dhttest::TestPolicy()),
                                        dhttest::AdOptions(), DHTStoragePolicy{"", kDay, 10, 2, 10})
                     .value();
  const std::string caller(64, 'c');
  auto handler =
      MeshDHTHandler::Create(bounded, local_.NodeID(), NewDHTRouteLimiter(), std::make_shared<base::FakeClock>(kNow),
                             [caller](const base::http::Request&) { return std::optional(caller); })
          .value();
  auto post = [&](const DHTRecord& r) {
    base::http::Request req;
    req.method = "POST";
    req.headers.Set("Content-Type", "application/json");
    req.body = base::EncodeJSON(DHTStoreRecordRequestV1{1, r}).value();
    req.ctx = ctx_.WithValue(base::http::kRemoteAddressContextKey, std::string("192.0.2.1"));
    return handler->HandleStoreRecord(req);
  };
  for (int i = 0; i < 2; ++i) {
    // A new owner gives a new key; the same owner would repeat one record instead of using up more
    // room.
    owner_ = NewIdentity();
    base::http::Response ok = post(Route(1));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(ok.body.find("\"durable\":true"), std::string::npos) << ok.body;
  }
  owner_ = NewIdentity();
  base::http::Response refused = post(Route(1));
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("\"dht_storage_full\""), std::string::npos) << refused.body;
  // The refused record left no row behind: the count stays at 2 after three posts.
  EXPECT_EQ(pool()
                .QueryRow(ctx_, "SELECT count(*) FROM mesh_dht_records WHERE stored_by_peer = $1", {caller}, rows_)
                .value()
                .Int(0),
            2);
}

TEST_F(DHTCatalogPgTest, CatalogRoutingRefresh) {
  auto refresher = CatalogRoutingRefresher::Create(store_, table_, local_.NodeID(), dhttest::AdOptions()).value();
  (void)AddRelay(SignedAd(local_, "self.example.com"));
  auto self = refresher->Refresh(ctx_, At(kNow)).value();
  EXPECT_EQ(self, (CatalogRoutingRefreshResult{1, 0, 0, 1, 0}));

  unsea::SigningIdentity a = NewIdentity(), b = NewIdentity(), plain = NewIdentity(), tampered = NewIdentity();
  (void)AddRelay(SignedAd(a, "93.184.216.7"));
  (void)AddRelay(SignedAd(b, "b.example.com"));
  (void)AddRelay(SignedAd(plain, "plain.example.com", 1, false));
  (void)AddRelay(SignedAd(tampered, "tampered.example.com"));
  // The stored hash no longer matches the advertisement, so the refresh must pass this record
  // over.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_catalog_record_versions SET record_hash = $2 WHERE node_id = $1",
                          {tampered.NodeID(), std::string(64, 'c')}));
  auto first = refresher->Refresh(ctx_, At(kNow)).value();
  // Five records are read. a and b are taken and both are new to the table; the relay itself,
  // plain and tampered are the three passed over.
  EXPECT_EQ(first, (CatalogRoutingRefreshResult{5, 2, 2, 3, 0}));
  EXPECT_EQ(table_->Count(), 2u);
  auto entries = table_->Nearest(std::string(64, '0'), 10, false).value();
  for (const auto& p : entries) {
    // Being in the catalog does not show that a peer answers, so refreshed entries start out not
    // healthy.
    EXPECT_FALSE(p.healthy);
    if (p.nodeID == a.NodeID()) {
      EXPECT_EQ(p.failureDomain, "ip4:93.184.216.0/24");
    }
  }
  // Offered again: updated in the table, neither added nor rejected.
  EXPECT_EQ(refresher->Refresh(ctx_, At(kNow)).value(), (CatalogRoutingRefreshResult{5, 2, 0, 3, 0}));
  // Past their expiry the catalog still holds them; the table is not offered them.
  const int64_t expired = kNow + kDay;
  EXPECT_EQ(refresher->Refresh(ctx_, At(expired)).value(), (CatalogRoutingRefreshResult{5, 0, 0, 5, 0}));
  EXPECT_EQ(CatalogRoutingRefresher::Create(store_, table_, local_.NodeID(), dhttest::AdOptions(), 51).error().Text(),
            "catalog routing refresh page size cannot exceed 50");
}

}  // namespace
}  // namespace qel::mesh::dht
