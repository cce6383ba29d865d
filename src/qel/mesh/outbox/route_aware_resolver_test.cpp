#include "qel/mesh/outbox/route_aware_resolver.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"

namespace qel::mesh::outbox {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
namespace dt = dht::dhttest;

// Serves as both reader and writer, and the fixture passes the same object for both roles. An
// upsert is not copied into the readable map, so a later resolution in the same test still misses
// the catalog and takes the route path again.
class FakeCatalog final : public CatalogAdvertisementStore, public CatalogAdvertisementWriter {
 public:
  std::map<std::string, RelayAdvertisement> valid;
  std::optional<Error> readErr;
  // Returned for every upsert whatever the advertisement, so a test picks the merge outcome by
  // assigning it.
  base::Result<CatalogMergeResult> merge = CatalogMergeResult{CatalogMergeDisposition::kInserted, 1, ""};
  std::vector<std::string> writes;  // source labels

  base::Result<std::optional<CatalogRecord>> GetValid(const Context&, std::string_view nodeID, MeshTime) override {
    // The error is looked at before the map, so a read can be made to fail even for a node that is
    // present.
    if (readErr) return base::Fail(*readErr);
    auto it = valid.find(std::string(nodeID));
    if (it == valid.end()) return std::optional<CatalogRecord>{};
    CatalogRecord r;
    r.advertisement = it->second;
    return std::optional<CatalogRecord>{r};
  }
  base::Result<CatalogMergeResult> UpsertAdvertisement(const Context&, const RelayAdvertisement&,
                                                       std::string_view source, const AdvertisementValidationOptions&,
                                                       MeshTime) override {
    writes.emplace_back(source);
    return merge;
  }
};

class FakeRoutes final : public dht::DHTRecordReader {
 public:
  base::Result<dht::DHTRecordRead> answer = dht::DHTRecordRead{};
  int reads = 0;
  base::Result<dht::DHTRecordRead> Get(const Context&, std::string_view recordType, std::string_view,
                                       MeshTime) override {
    ++reads;
    // Pins the literal record type name, so changing the constant the resolver passes shows up
    // here.
    EXPECT_EQ(recordType, "UserRelayRouteRecordV1");
    return answer;
  }
};

class FakeFetcher final : public transport::RelayIdentityVerifier {
 public:
  base::Result<RelayAdvertisement> answer = base::Fail("unreachable");
  // Mutable because Fetch is const in the interface yet has to record the endpoint it was asked
  // for.
  mutable std::vector<std::string> urls;
  base::Result<RelayAdvertisement> Fetch(const Context&, std::string_view endpoint, std::string_view,
                                         std::string_view) const override {
    urls.emplace_back(endpoint);
    return answer;
  }
};

class RouteAwareResolverTest : public ::testing::Test {
 protected:
  // The route has epoch 7 and two mailboxes. The target's entry lasts an hour past kNow, while the
  // other's ends exactly at kNow, the time requests carry, and so is already expired. Signing
  // comes after the route is complete and before it is stored.
  void SetUp() override {
    owner_ = dt::NewIdentity();
    target_ = testing::NewRelay("https://b.example");
    other_ = testing::NewRelay("https://c.example");
    route_ = dt::Route(
        owner_, 7,
        {dt::Mailbox(target_.id, "b.example", dt::kNow + dt::kHour), dt::Mailbox(other_.id, "c.example", dt::kNow)});
    dt::Sign(route_, owner_);
    Store(route_);
    fetcher_->answer = target_.ad;
    // Clock skew and maximum TTL are zero and no source label is given, so the expiry boundaries
    // are exact and the default label applies.
    resolver_ = RouteAwareAdvertisementResolver::Create(catalog_, routes_, fetcher_, dt::TestPolicy(), {}, {}, catalog_)
                    .value();
  }

  // Building the record with PrepareUserRelayRoute gives an envelope that agrees with its signed
  // route. Tests that need a disagreement alter the stored answer afterwards.
  void Store(const dht::UserRelayRouteRecord& route, std::vector<dht::DHTRecord> conflicts = {}) {
    dht::DHTRecordRead read;
    read.set.current = dht::PrepareUserRelayRoute(Context::Background(), route, dt::RouteOptions()).value();
    read.set.conflicts = std::move(conflicts);
    read.found = true;
    routes_->answer = read;
  }

  // An empty target stands for the relay with the live mailbox, and the default epoch equals the
  // route's, so a bare call yields a request that succeeds.
  AdvertisementResolutionRequest Request(std::string target = "", uint64_t epoch = 7) {
    return {target.empty() ? target_.id.NodeID() : target, "mailbox", owner_.ServerPub(), epoch, dt::At(dt::kNow)};
  }

  // "found", "<code>: <cause>" of a coded refusal, or "plain: <text>".
  std::string Resolve(const AdvertisementResolutionRequest& r) {
    auto res = resolver_->ResolveAdvertisement(Context::Background(), r);
    if (res) return *res ? "found " + (*res)->nodeId.substr(0, 8) : "not found";
    const auto* coded = res.error().As<AdvertisementResolutionError>();
    return coded ? res.error().Text() : "plain: " + res.error().Text();
  }

  unsea::SigningIdentity owner_;
  testing::TestRelay target_;
  testing::TestRelay other_;
  dht::UserRelayRouteRecord route_;
  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeRoutes> routes_ = std::make_shared<FakeRoutes>();
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  std::shared_ptr<RouteAwareAdvertisementResolver> resolver_;
};

TEST_F(RouteAwareResolverTest, CatalogAnswersFirst) {
  catalog_->valid[target_.id.NodeID()] = target_.ad;
  AdvertisementResolutionRequest r = Request("", 0);
  // Epoch 0 and this target type would each be refused on the route path, so a found result shows
  // that the catalog answer comes before those checks.
  r.targetType = "group_home_route";
  EXPECT_EQ(Resolve(r), "found " + target_.id.NodeID().substr(0, 8));
  EXPECT_EQ(routes_->reads, 0);

  // The target is still in the map, but the fake reports the error first. The plain prefix shows
  // that a failed catalog read carries no code.
  catalog_->readErr = Error("connection refused");
  EXPECT_EQ(Resolve(Request()), "plain: read target relay advertisement: connection refused");
}

TEST_F(RouteAwareResolverTest, FetchesTheRoutesMailboxRelayAndWritesItBack) {
  EXPECT_EQ(Resolve(Request()), "found " + target_.id.NodeID().substr(0, 8));
  EXPECT_EQ(fetcher_->urls, std::vector<std::string>{"https://b.example"});
  EXPECT_EQ(catalog_->writes, std::vector<std::string>{"route-identity"});
  EXPECT_EQ(resolver_->catalogSource(), "route-identity");

  struct WriteBack {
    base::Result<CatalogMergeResult> merge;
    std::string want;
  };
  const std::string found = "found " + target_.id.NodeID().substr(0, 8);
  for (const WriteBack& w : std::vector<WriteBack>{
           {base::Fail("catalog down"), found},
           {CatalogMergeResult{CatalogMergeDisposition::kUnavailable}, found},
           {CatalogMergeResult{CatalogMergeDisposition::kDuplicate}, found},
           {CatalogMergeResult{CatalogMergeDisposition::kStale},
            "target_advertisement_stale: live mailbox relay returned an advertisement older than the catalog "
            "watermark"},
           {CatalogMergeResult{CatalogMergeDisposition::kConflict},
            "target_advertisement_conflict: live mailbox relay advertisement conflicts with the catalog watermark"},
       }) {
    // Each pass fetches and writes back anew, since the fake catalog keeps nothing; only the merge
    // outcome differs between passes.
    catalog_->merge = w.merge;
    EXPECT_EQ(Resolve(Request()), w.want);
  }
}

TEST_F(RouteAwareResolverTest, RefusalsBeforeAnyRouteRead) {
  AdvertisementResolutionRequest group = Request();
  group.targetType = "group_home_route";
  EXPECT_EQ(Resolve(group), "route_invalid: route-backed advertisement resolution supports only mailbox targets");
  EXPECT_EQ(Resolve(Request("", 0)), "route_invalid: mailbox routeEpoch must be a positive JSON-safe integer");
  AdvertisementResolutionRequest noOwner = Request();
  noOwner.ownerPub = "";
  // Only the prefix is compared, because the rest of the text comes from the key derivation.
  EXPECT_TRUE(Resolve(noOwner).starts_with("route_invalid: derive user relay route key: ")) << Resolve(noOwner);
  EXPECT_EQ(routes_->reads, 0);
}

TEST_F(RouteAwareResolverTest, RouteRefusals) {
  EXPECT_EQ(Resolve(Request("", 6)), "route_stale: queued routeEpoch 6 does not match current routeEpoch 7");
  // Sixty-four characters that match neither mailbox, so the lookup comes back empty while the
  // epoch still agrees.
  EXPECT_EQ(Resolve(Request(std::string(64, 'd'))),
            "route_stale: current user relay route does not authorize the queued target relay");
  // Valid up to, not at, the entry's validUntil.
  EXPECT_EQ(Resolve(Request(other_.id.NodeID())), "route_stale: authorized mailbox entry has expired");

  routes_->answer = dht::DHTRecordRead{};
  EXPECT_EQ(Resolve(Request()), "route_unresolved: no current user relay route is available");
  routes_->answer = base::Fail("timeout");
  EXPECT_EQ(Resolve(Request()), "plain: read current user relay route: timeout");

  // The rival keeps epoch 7 but has an earlier issue time, which makes it a different record for
  // the same epoch. It is signed again after the change.
  dht::UserRelayRouteRecord rival = route_;
  rival.issuedAt -= 1;
  dt::Sign(rival, owner_);
  Store(route_, {dht::PrepareUserRelayRoute(Context::Background(), rival, dt::RouteOptions()).value()});
  EXPECT_EQ(Resolve(Request()), "route_conflict: the current user relay route has unresolved same-epoch conflicts");

  // A stored envelope that disagrees with its signed route.
  Store(route_);
  dht::DHTRecordRead read = routes_->answer.value();
  read.set.current->publisher = dt::NewIdentity().ServerPub();
  routes_->answer = read;
  EXPECT_EQ(Resolve(Request()), "route_invalid: stored user relay route publisher does not match its signed owner");
  // The publisher is put back before the version is altered, so the next refusal can come only
  // from the version.
  read.set.current->publisher = owner_.ServerPub();
  read.set.current->version = 8;
  routes_->answer = read;
  // The request asks for epoch 8 to match the altered envelope. It is refused all the same,
  // because the signed route still says 7.
  EXPECT_EQ(Resolve(Request("", 8)),
            "route_invalid: stored user relay route version or expiry does not match its signed payload");
  // The version is still wrong at this point, but decoding runs first and so decides the message.
  read.set.current->payload.text = "[1]";
  routes_->answer = read;
  EXPECT_TRUE(Resolve(Request()).starts_with("route_invalid: decode current user relay route: ")) << Resolve(Request());

  // An expired route.
  Store(route_);
  AdvertisementResolutionRequest late = Request();
  // Asking at exactly expiresAt shows that the route's end is exclusive too.
  late.now = dt::At(route_.expiresAt);
  EXPECT_EQ(Resolve(late), "route_invalid: validate current user relay route: user relay route has expired");
  // The fetch list has been growing since the start of the test, so this shows that none of the
  // refusals above contacted a relay.
  EXPECT_TRUE(fetcher_->urls.empty());
}

TEST_F(RouteAwareResolverTest, FetchedAdvertisementMustMatchTheSignedEntry) {
  fetcher_->answer = base::Fail("connection refused");
  EXPECT_EQ(Resolve(Request()),
            "target_identity_unavailable: fetch authorized mailbox relay identity: connection refused");

  // Valid, right node and key, but not at the URL the user signed.
  unsea::SigningIdentity same = target_.id;
  RelayAdvertisementPayload p = target_.ad;
  p.endpoints = {RelayEndpoint{"https://elsewhere.example", "https", 1}};
  // The changed payload is signed again with the same identity. It therefore passes validation and
  // the node and key match, leaving the endpoint check as the one that refuses.
  fetcher_->answer = NewRelayAdvertisement(same, p).value();
  EXPECT_EQ(Resolve(Request()),
            "route_invalid: fetched mailbox relay identity does not advertise the user-signed endpoint");
  fetcher_->answer = other_.ad;
  EXPECT_EQ(Resolve(Request()), "route_invalid: fetched mailbox relay identity does not match the user-signed route");
  RelayAdvertisement tampered = target_.ad;
  tampered.seq += 1;  // signature no longer holds
  fetcher_->answer = tampered;
  EXPECT_TRUE(Resolve(Request()).starts_with("route_invalid: validate fetched mailbox relay identity: "));
  // Covers all four failures above: nothing reaches the catalog unless the fetched advertisement
  // passes every check.
  EXPECT_TRUE(catalog_->writes.empty());

  EXPECT_EQ(RouteAwareAdvertisementResolver::Create(catalog_, nullptr, fetcher_, {}, {}, {}, nullptr).error().Text(),
            "route-aware advertisement resolver requires a user route reader");
}

}  // namespace
}  // namespace qel::mesh::outbox
