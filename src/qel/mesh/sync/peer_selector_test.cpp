/*
 * Checks how endpoints map to failure domains and how the selector filters, ranks and spreads its
 * picks. The fixture's selectors read through one shared fake reader when Select runs, so a test
 * may change the records between calls. Failures are recorded relative to the same synctest::At()
 * that Select is given, which decides whether a backoff is still running. The order of healthy
 * peers depends on a hash of their ids, so the tests compare domain sets or earlier results
 * instead of fixed positions.
 */
#include "qel/mesh/sync/peer_selector.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/sync/sync_testing.hpp"

namespace qel::mesh::sync {
namespace {

using synctest::Ad;
using synctest::FakeReader;

RelayAdvertisement WithURL(std::string url) {
  RelayAdvertisement ad;
  ad.nodeId = std::string(64, 'a');
  ad.endpoints = {{std::move(url), "", 0}};
  return ad;
}

TEST(CatalogPeerFailureDomainTest, DerivesTheDomainFromTheFirstEndpoint) {
  struct Case {
    std::string url;
    std::string domain;
  };
  // Ports and the host part of an address do not matter, so both 203.0.113 hosts share a domain.
  // The IPv4-mapped address is grouped as IPv6, where its first 48 bits are zero. A trailing dot
  // is dropped after example.com but kept on the single label intranet.
  std::vector<Case> cases = {
      {"https://203.0.113.9:8443", "ip4:203.0.113.0/24"},
      {"https://203.0.113.200", "ip4:203.0.113.0/24"},
      {"https://[2001:db8:1:2::1]", "ip6:2001:db8:1::/48"},
      {"https://[2001:db8:1:2::1]:9000", "ip6:2001:db8:1::/48"},
      {"https://[::ffff:198.51.100.7]", "ip6:::/48"},
      {"https://a.b.Relay.Example.COM", "dns:example.com"},
      {"https://relay.example.com.", "dns:example.com"},
      {"https://intranet.", "dns:intranet."},
      {"https://intranet", "dns:intranet"},
      {"::not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogPeerFailureDomain(WithURL(c.url)), c.domain) << c.url;
  // Without endpoints the domain is empty, which the selector replaces with a domain of the
  // relay's own.
  RelayAdvertisement none;
  EXPECT_EQ(CatalogPeerFailureDomain(none), "");
}

class PeerSelectorTest : public ::testing::Test {
 protected:
  // The zeros, the empty protocol and the empty function ask Create for its defaults, so the usual
  // 4 sync peers go with 32 max peers and pages of 50.
  std::shared_ptr<CatalogPeerSelector> Selector(int64_t maxPeers = 0, int64_t syncPeers = 4,
                                                std::shared_ptr<transport::MeshPeerBackoffTracker> health = nullptr) {
    auto s = CatalogPeerSelector::Create(reader_, local_.NodeID(), maxPeers, syncPeers, "", 0, 0, {}, health);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  std::vector<RelayAdvertisement> Select(CatalogPeerSelector& s) {
    auto r = s.Select(base::Context::Background(), synctest::At());
    EXPECT_TRUE(r) << r.error().Text();
    // A failed Select becomes an empty list here, so the test goes on to report its own mismatch
    // instead of reading a value that is not there.
    return r.value_or(std::vector<RelayAdvertisement>{});
  }
  RelayAdvertisement AddRelay(std::string host) {
    auto ad = Ad(synctest::NewIdentity(), 1, std::move(host));
    reader_->Add(ad);
    return ad;
  }

  unsea::SigningIdentity local_ = synctest::NewIdentity();
  std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
};

TEST_F(PeerSelectorTest, SpreadsOverFailureDomainsBeforeRepeatingOne) {
  // Two domains: the best of each first, then the next two by rank.
  for (int i = 0; i < 3; ++i) AddRelay("r" + std::to_string(i) + ".alpha.example");
  for (int i = 0; i < 3; ++i) AddRelay("r" + std::to_string(i) + ".beta.example");
  // Six relays fit into the 16 candidate places, so picks 0 and 1 come from the pass over distinct
  // domains and picks 2 and 3 from the pass that fills up by rank.
  auto picked = Select(*Selector());
  ASSERT_EQ(picked.size(), 4u);
  std::set<std::string> firstTwo = {CatalogPeerFailureDomain(picked[0]), CatalogPeerFailureDomain(picked[1])};
  EXPECT_EQ(firstTwo, (std::set<std::string>{"dns:alpha.example", "dns:beta.example"}));

  // Five distinct domains: four distinct picks.
  reader_->records.clear();
  for (auto d : {"a.one", "a.two", "a.three", "a.four", "a.five"}) AddRelay(d);
  std::set<std::string> domains;
  for (const auto& ad : Select(*Selector())) domains.insert(CatalogPeerFailureDomain(ad));
  EXPECT_EQ(domains.size(), 4u);
}

TEST_F(PeerSelectorTest, NeverSelectsIneligibleRelays) {
  reader_->Add(Ad(local_, 1));  // the local relay
  auto id = synctest::NewIdentity();
  reader_->Add(Ad(id, 1, "localhost:8443", [](auto& p) {
    p.scope = "local-development";
    p.capabilities.discoveryProvider = p.capabilities.meshRouting = false;
  }));
  reader_->Add(Ad(synctest::NewIdentity(), 1, "", [](auto& p) { p.capabilities.discoveryProvider = false; }));
  reader_->Add(Ad(synctest::NewIdentity(), 1, "", [](auto& p) { p.capabilities.meshRouting = false; }));
  reader_->Add(Ad(synctest::NewIdentity(), 1, "", [](auto& p) {
    p.capabilities.protocols = {"other/1", "qel-mesh/1"};
  }));
  auto tampered = Ad(synctest::NewIdentity(), 1);
  reader_->Add(tampered);
  // Only the stored hash changes, so this relay passes the earlier checks and is turned down by
  // the comparison with the recomputed hash.
  for (auto& r : reader_->records) {
    if (r.advertisement.nodeId == tampered.nodeId) r.recordHash = std::string(64, '0');
  }
  auto backingOff = AddRelay("slow.example");
  auto health = std::make_shared<transport::MeshPeerBackoffTracker>();
  // The failure happens at the very instant Select is asked about, so none of its backoff has
  // passed yet.
  health->RecordFailure(backingOff.nodeId, backingOff.seq, base::Error("down"), synctest::At());

  auto picked = Select(*Selector(0, 4, health));
  ASSERT_EQ(picked.size(), 1u);  // only the relay listing other/1 beside qel-mesh/1
  EXPECT_EQ(picked[0].capabilities.protocols.size(), 2u);
  reader_->records.clear();
  // An empty catalog is a valid snapshot: 0 rows read match 0 expected, and the result is an empty
  // list, not an error.
  EXPECT_TRUE(Select(*Selector()).empty());
}

TEST_F(PeerSelectorTest, RecordedFailuresRankLast) {
  auto a = AddRelay("a.one");
  auto b = AddRelay("b.two");
  auto health = std::make_shared<transport::MeshPeerBackoffTracker>();
  // Two relays in different domains and two places mean both are picked each time, so only their
  // order can change.
  auto first = Select(*Selector(0, 2, health));
  ASSERT_EQ(first.size(), 2u);
  // A failure whose backoff has passed still ranks the peer last.
  health->RecordFailure(first[0].nodeId, first[0].seq, base::Error("down"), synctest::At() - std::chrono::hours(1));
  auto again = Select(*Selector(0, 2, health));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].nodeId, first[0].nodeId);
}

TEST_F(PeerSelectorTest, ConstructionLimits) {
  // A sync count of 0 falls back to the smaller of maxPeers and 4, here 2.
  auto two = CatalogPeerSelector::Create(reader_, local_.NodeID(), 2, 0, "", 0, 0, {}, nullptr).value();
  EXPECT_EQ(two->selectionLimit(), 2);
  EXPECT_EQ(CatalogPeerSelector::Create(reader_, local_.NodeID(), 4, 5, "", 0, 0, {}, nullptr).error().Text(),
            "catalog sync peer count cannot exceed the max peer budget");
  EXPECT_EQ(CatalogPeerSelector::Create(reader_, local_.NodeID(), 0, 0, "", 51, 0, {}, nullptr).error().Text(),
            "catalog peer selector page size cannot exceed 50");
  EXPECT_EQ(CatalogPeerSelector::Create(reader_, local_.NodeID(), 0, 0, "Bad", 0, 0, {}, nullptr).error().Text(),
            "catalog peer selector requires a valid protocol identifier");
}

TEST_F(PeerSelectorTest, MovedSnapshotEndsTheSelection) {
  // 60 relays do not fit into one default page of 50, so Select has to make the second
  // ListSnapshot call, the one that Moving fails.
  for (int i = 0; i < 60; ++i) AddRelay("r" + std::to_string(i) + ".example");
  struct Moving : FakeReader {
    int calls = 0;
    base::Result<CatalogSnapshotPage> ListSnapshot(const base::Context& c, std::string_view i, std::optional<int64_t> g,
                                                   MeshTime at, std::string_view after, int limit) override {
      if (++calls == 2) return base::Fail(ErrCatalogSnapshotResetRequired);
      return FakeReader::ListSnapshot(c, i, g, at, after, limit);
    }
  };
  auto moving = std::make_shared<Moving>();
  moving->records = reader_->records;
  auto s = CatalogPeerSelector::Create(moving, local_.NodeID(), 0, 0, "", 0, 0, {}, nullptr).value();
  // The reader's reset error must reach the caller as ErrCatalogSnapshotChanged, and the
  // candidates of the first page are discarded.
  EXPECT_TRUE(s->Select(base::Context::Background(), synctest::At()).error().Is(ErrCatalogSnapshotChanged));
}

}  // namespace
}  // namespace qel::mesh::sync
