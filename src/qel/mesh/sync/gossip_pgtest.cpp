/*
 * Runs the gossip service against a real catalog store, with an in-memory list in place of the
 * remote relay. The tests cover both sides of a round, Exchange as the answerer and SyncPeer as
 * the caller, and then read the store back to see which records entered and under which source.
 * The last test covers the other way in, where a completed peer handshake admits an advertisement.
 * Each test builds its own peer and takes the store and clock from the fixture.
 */
#include "qel/mesh/sync/gossip.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"
#include "qel/mesh/sync/catalog_runtime.hpp"
#include "qel/mesh/sync/sync_testing.hpp"

namespace qel::mesh::sync {
namespace {

using synctest::Ad;

// A calling relay whose catalog is a list; it serves pulls from it.
struct ListPeer : CatalogGossipPeer {
  std::vector<RelayAdvertisement> ads;
  int pulls = 0;
  // Offers its whole list and ignores the seed and limit, so a test knows exactly which digests
  // the service will see.
  base::Result<GossipExchangeResponseV1> ExchangeCatalogDigests(const base::Context&, std::string_view,
                                                                const GossipExchangeRequestV1&) override {
    std::vector<CatalogInventoryEntry> digests;
    for (const auto& ad : ads) digests.push_back(CatalogInventoryEntryFromAdvertisement(ad).value());
    return NewGossipExchangeResponseV1(std::move(digests));
  }
  base::Result<GossipAdvertisementsResponseV1> PullCatalogAdvertisements(
      const base::Context&, std::string_view, const GossipAdvertisementsRequestV1& request) override {
    ++pulls;
    std::vector<RelayAdvertisement> out;
    for (const auto& r : request.requests) {
      for (const auto& ad : ads) {
        // Matches on the node ID alone, so a record is served even if the requested digest differs
        // in its other fields. An unknown node ID adds nothing, and the answer may hold fewer
        // records than were asked for.
        if (ad.nodeId == r.digest.nodeId) out.push_back(ad);
      }
    }
    return NewGossipAdvertisementsResponseV1(std::move(out));
  }
};

class GossipPgTest : public catalogtest::CatalogPgTest {
 protected:
  std::shared_ptr<CatalogGossipService> Service(std::shared_ptr<ListPeer> peer, AdvertisementValidationOptions v) {
    CatalogStoreSnapshotAdapterOptions so;
    // Snapshot and validation must share one endpoint policy; otherwise a record could pass the
    // merge and be judged differently when the catalog is read.
    so.endpointPolicy = v.endpointPolicy;
    return CatalogGossipService::Create(store_, peer, 0, 0, so, v, clock_).value();
  }
  GossipExchangeRequestV1 Request(const std::vector<RelayAdvertisement>& ads) {
    std::vector<CatalogInventoryEntry> digests;
    for (const auto& ad : ads) digests.push_back(CatalogInventoryEntryFromAdvertisement(ad).value());
    // The seed is sixteen bytes of value 3. A fixed seed keeps the sample the same from run to
    // run, and a limit of 32 leaves room for all the digests these tests send.
    return {1, EncodeGossipRoundSeed(std::vector<uint8_t>(16, 3)).value(), 32, digests};
  }
  // Passed as the calling relay's node ID; the source label expected after a merge is "gossip:"
  // followed by these 64 characters.
  const std::string caller_ = std::string(64, 'c');
};

TEST_F(GossipPgTest, ExchangePullsWhatTheCallerShowedAndAnswersItsSample) {
  auto peer = std::make_shared<ListPeer>();
  for (int i = 0; i < 3; ++i) peer->ads.push_back(Ad(synctest::NewIdentity(), 1));
  auto service = Service(peer, synctest::Validation());
  auto result = service->Exchange(ctx_, caller_, {}, Request(peer->ads));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->response.digests->size(), 0u);  // the catalog was empty when sampled
  // Three fresh identities against an empty catalog: each digest is missing locally, so three are
  // requested and all three merge.
  EXPECT_EQ(result->pullRequests, 3);
  EXPECT_EQ(result->mergedRecords, 3);
  EXPECT_FALSE(result->pullError);
  auto record = store_->GetValid(ctx_, peer->ads[0].nodeId, {}).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sources, std::vector<std::string>{"gossip:" + caller_});

  // Served back: an advertisement request for a digest the catalog holds,
  // and a stale one answered as a changed digest.
  auto digest = CatalogInventoryEntryFromAdvertisement(peer->ads[0]).value();
  // Relies on the exchange above having filled the catalog; without it there would be no record to
  // serve.
  auto served = service->Advertisements(ctx_, {1, {{digest, "missing"}}}, {});
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->records[0], peer->ads[0]);
  // Moving the expiry by one is enough to make the digest differ from the stored advertisement,
  // though the node ID still matches.
  digest.expiresAt++;
  EXPECT_TRUE(service->Advertisements(ctx_, {1, {{digest, "missing"}}}, {}).error().Is(ErrCatalogGossipDigestChanged));
}

TEST_F(GossipPgTest, NoLocalDevelopmentRecordEntersThroughGossip) {
  auto peer = std::make_shared<ListPeer>();
  peer->ads.push_back(Ad(synctest::NewIdentity(), 1));
  peer->ads.push_back(Ad(synctest::NewIdentity(), 1, "localhost:8443", [](auto& p) {
    p.scope = "local-development";
    p.capabilities.discoveryProvider = p.capabilities.meshRouting = false;
  }));
  // Even where loopback endpoints pass the policy.
  auto v = synctest::Validation();
  // With loopback allowed, the endpoint policy is not what keeps the second record out, so the
  // check rests on its scope.
  v.endpointPolicy.allowLoopback = true;
  auto service = Service(peer, v);
  // It is left out; the public record beside it is merged.
  auto result = service->Exchange(ctx_, caller_, {}, Request(peer->ads));
  ASSERT_TRUE(result) << result.error().Text();
  // The message after << is evaluated only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(result->pullError) << result->pullError->Text();
  EXPECT_EQ(result->mergedRecords, 1);
  EXPECT_TRUE(store_->GetValid(ctx_, peer->ads[0].nodeId, {}).value());
  EXPECT_FALSE(store_->GetValid(ctx_, peer->ads[1].nodeId, {}).value());

  // The peer still lists the local record, so this shows that the calling side also completes a
  // round with such a record on offer.
  auto synced = service->SyncPeer(ctx_, caller_, EncodeGossipRoundSeed(std::vector<uint8_t>(16, 4)).value(), {});
  ASSERT_TRUE(synced) << synced.error().Text();
}

TEST_F(GossipPgTest, SyncPeerPullsAndCountsDispositions) {
  auto peer = std::make_shared<ListPeer>();
  auto known = synctest::NewIdentity();
  // Puts the older advertisement in place first; without it both of the peer's records would count
  // as inserted.
  auto r = store_->UpsertAdvertisement(ctx_, Ad(known, 1), "seed", synctest::Validation(), {});
  ASSERT_TRUE(r) << r.error().Text();
  peer->ads = {Ad(known, 2), Ad(synctest::NewIdentity(), 1)};
  auto service = Service(peer, synctest::Validation());
  auto synced = service->SyncPeer(ctx_, caller_, EncodeGossipRoundSeed(std::vector<uint8_t>(16, 4)).value(), {});
  ASSERT_TRUE(synced) << synced.error().Text();
  // Two digests were seen and two requested. The unknown relay gives one insert, and the known
  // one, stored as 1 and offered as 2, gives one update; duplicates, stale and conflicts stay at
  // zero.
  EXPECT_EQ(*synced, (GossipSyncResult{2, 2, 1, 1, 0, 0, 0}));
}

// A relay that completes a handshake is admitted under "peer-session:".
TEST_F(GossipPgTest, HandshakeAdmitsTheInitiatorUnderPeerSession) {
  auto initiator = peertest::Relay::Make("a.example.com", catalogtest::kNow);
  auto responder = peertest::Relay::Make("b.example.com", catalogtest::kNow);
  PeerSessionManagerOptions o;
  o.now = clock_;
  o.advertisementOptions = peertest::AdOptions();
  auto manager = PeerSessionManager::Create(responder.id, std::make_shared<peertest::MemoryPeerRepository>(), o);
  ASSERT_TRUE(manager) << manager.error().Text();
  // Must come before the handshake, since it is what connects the manager to the store; the record
  // looked up below arrives through it.
  ASSERT_TRUE(BindCatalogPeerAdvertisementAdmission(manager->get(), store_, peertest::AdOptions()));

  auto grant = peertest::Handshake(**manager, initiator, responder, clock_->NowMillis());
  ASSERT_TRUE(grant) << grant.error().Text();
  auto record = store_->GetValid(ctx_, initiator.ad.nodeId, {}).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sources, std::vector<std::string>{"peer-session:" + initiator.ad.nodeId});
  // A null manager is refused with an error rather than dereferenced.
  EXPECT_EQ(BindCatalogPeerAdvertisementAdmission(nullptr, store_, {}).error().Text(),
            "peer advertisement admission requires the peer session manager");
}

}  // namespace
}  // namespace qel::mesh::sync
