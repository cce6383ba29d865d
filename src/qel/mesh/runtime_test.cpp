/*
 * Exercises Runtime through its public methods with freshly generated keys and a fixed time, so
 * that timestamps and renewal windows can be checked to the millisecond. The cases cover creation
 * and its refusals, the capabilities advertised in each scope, the absent runtime, and the path
 * from a prepared advertisement to a committed one, including what a refused commit leaves
 * unchanged.
 */
#include "qel/mesh/runtime.hpp"

#include <gtest/gtest.h>

#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Unix milliseconds. The literal times below count from here: a 12h TTL must expire at
// 1,700,043,200,000.
constexpr int64_t kNowMs = 1'700'000'000'000;
const MeshTime kNow = FromUnixMilli(kNowMs);

struct Keys {
  std::string pub;
  std::string priv;
};

Keys NewKeys() {
  auto pair = unsea::GenerateRandomPair();
  EXPECT_TRUE(pair.has_value());
  return {pair->pub, pair->priv};
}

// A public runtime with little else set. The sequence starts at 7, so 8 is the first one a renewal
// can use.
config::Config PublicConfig() {
  config::Config c;
  c.enabled = true;
  c.publicURL = "https://8.8.8.8";
  c.advertisementSeq = 7;
  return c;
}

// A failed creation marks the test as failed but does not stop it; value_or then supplies the
// absent runtime, whose methods can still be called. The error text is read only when the
// expectation fails.
Runtime MustCreate(const Keys& keys, const config::Config& c, MeshTime now = kNow) {
  auto rt = Runtime::Create(Context::Background(), keys.pub, keys.priv, now, c);
  EXPECT_TRUE(rt.has_value()) << rt.error().Text();
  return rt.value_or(Runtime());
}

TEST(RuntimeTest, RenewalWindowFollowsTTL) {
  Keys keys = NewKeys();
  // Zero in either of the first two fields asks for the default; the wanted values are in
  // milliseconds.
  struct Case {
    std::chrono::nanoseconds ttl;
    std::chrono::nanoseconds renewBefore;
    int64_t wantTTLMs;
    int64_t wantWindowMs;
  };
  // A third of 12h is 4h (14,400,000). For 24h and 48h a third would be 8h and 16h, so both get
  // the 6h cap (21,600,000). The last case shows that a configured 90min is taken as it is.
  for (const Case& tc : {Case{0ns, 0ns, 86'400'000, 21'600'000}, Case{24h, 0ns, 86'400'000, 21'600'000},
                         Case{12h, 0ns, 43'200'000, 14'400'000}, Case{48h, 0ns, 172'800'000, 21'600'000},
                         Case{24h, 90min, 86'400'000, 5'400'000}}) {
    config::Config c = PublicConfig();
    c.advertisementTTL = tc.ttl;
    c.advertisementRenewBefore = tc.renewBefore;
    Runtime rt = MustCreate(keys, c);
    RuntimeStatus st = rt.Status(kNow);
    EXPECT_EQ(st.issuedAt, kNowMs);
    EXPECT_EQ(st.expiresAt - st.issuedAt, tc.wantTTLMs);
    EXPECT_EQ(st.expiresAt - st.renewAfter, tc.wantWindowMs);
    // The boundary is inclusive: one millisecond earlier is not yet due.
    EXPECT_FALSE(rt.RenewalDue(FromUnixMilli(st.renewAfter - 1)));
    EXPECT_TRUE(rt.RenewalDue(FromUnixMilli(st.renewAfter)));
  }
}

TEST(RuntimeTest, CreationRefusesBadSettings) {
  Keys keys = NewKeys();
  struct Case {
    // Applied to a fresh PublicConfig, so one case cannot influence the next.
    std::function<void(config::Config&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](config::Config& c) { c.advertisementTTL = 49h; }, "mesh advertisement TTL cannot exceed 48 hours"},
      {[](config::Config& c) { c.advertisementRenewBefore = 24h; },
       "mesh advertisement renewal window must be positive and shorter than TTL"},
      {[](config::Config& c) {
         c.advertisementTTL = 2ns;  // a third of it is zero
       },
       "mesh advertisement renewal window must be positive and shorter than TTL"},
      {[](config::Config& c) { c.maxHops = 33; }, "mesh maximum hop count cannot exceed the protocol limit"},
      {[](config::Config& c) { c.catalogMaxRecords = unsea::kMaxSafeJSONInteger + 1; },
       "mesh catalog record budget cannot exceed the V1 snapshot limit"},
      {[](config::Config& c) { c.catalogMode = "full"; }, "full and adaptive catalog modes require mesh discovery"},
      {[](config::Config& c) { c.publicURL = "https://8.8.8.8/api"; },
       "endpoint URL must be an origin without path, query, or fragment"},
      {[](config::Config& c) {
         c.publicURL = "http://127.0.0.1:8980";
         // With HTTP allowed, the loopback address is what gets the URL refused.
         c.allowHTTP = true;
       },
       "loopback endpoint IP is not allowed"},
      {[](config::Config& c) { c.advertisementSeq = 0; }, "relay advertisement seq must be positive"},
  };
  for (const Case& tc : cases) {
    config::Config c = PublicConfig();
    tc.edit(c);
    auto rt = Runtime::Create(Context::Background(), keys.pub, keys.priv, kNow, c);
    // Stops the test on an unexpected success, because error() below needs a failed result.
    ASSERT_FALSE(rt.has_value()) << tc.want;
    EXPECT_EQ(rt.error().Text(), tc.want);
  }
  // The two key halves come from different pairs. Only the refusal is checked, not its text.
  auto bad = Runtime::Create(Context::Background(), keys.pub, NewKeys().priv, kNow, PublicConfig());
  EXPECT_FALSE(bad.has_value());
}

TEST(RuntimeTest, PublicAdvertisementCarriesConfiguredCapabilities) {
  Keys keys = NewKeys();
  config::Config c = PublicConfig();
  c.discoveryEnabled = true;
  c.multihopEnabled = true;
  c.groupHomeEnabled = true;
  c.advertisementTTL = 12h;
  c.maxHops = 5;
  Runtime rt = MustCreate(keys, c);

  RelayAdvertisement ad = rt.Advertisement();
  EXPECT_EQ(ad.scope, "public");
  EXPECT_EQ(ad.seq, 7u);
  EXPECT_EQ(ad.nodeId, rt.NodeID());
  EXPECT_EQ(ad.serverPub, keys.pub);
  ASSERT_EQ(ad.endpoints.size(), 1u);
  EXPECT_EQ(ad.endpoints[0], (RelayEndpoint{"https://8.8.8.8", "https", 100}));
  EXPECT_EQ(ad.expiresAt - ad.issuedAt, 43'200'000);
  // Group inbox was not switched on above and is expected to be false, unlike group home.
  RelayCapabilities want{.clientMailbox = true,
                         .discoveryProvider = true,
                         .catalogMode = "full",
                         .meshRouting = true,
                         .meshForwarding = true,
                         .profileProvider = true,
                         .groupHome = true,
                         .groupInbox = false,
                         .protocols = {"qel-mesh/1"}};
  EXPECT_EQ(ad.capabilities, want);
  EXPECT_EQ(rt.MaxHops(), 5);

  RuntimeStatus st = rt.Status(kNow);
  // The window is a third of 12h, so renewal falls due 12h - 4h = 8h after issue, or 28,800,000
  // ms. The attempt time is zero because creation records a success only.
  EXPECT_EQ(st, (RuntimeStatus{"ready", 7, kNowMs, kNowMs + 43'200'000, kNowMs + 28'800'000, 0, kNowMs, ""}));
  // The zero attempt time and the empty error code are left out of the JSON by OmitEmpty.
  EXPECT_EQ(base::EncodeJSON(st).value(),
            R"({"state":"ready","advertisementSeq":7,"issuedAt":1700000000000,"expiresAt":1700043200000,)"
            R"("renewAfter":1700028800000,"lastRenewalSuccessAt":1700000000000})");

  // A routing-only catalog never makes a discovery provider.
  c.catalogMode = "routing-only";
  EXPECT_FALSE(MustCreate(keys, c).Advertisement().capabilities.discoveryProvider);
}

// Switches on discovery, multihop and both group features to show that the loopback scope
// overrides them.
TEST(RuntimeTest, LoopbackURLGivesLocalDevelopmentScope) {
  Keys keys = NewKeys();
  config::Config c = PublicConfig();
  c.publicURL = "http://127.0.0.1:8980";
  c.allowHTTP = true;
  c.allowLoopbackEndpoints = true;
  c.discoveryEnabled = true;
  c.multihopEnabled = true;
  c.groupHomeEnabled = true;
  c.groupInboxEnabled = true;
  Runtime rt = MustCreate(keys, c);

  RelayAdvertisement ad = rt.Advertisement();
  EXPECT_EQ(ad.scope, "local-development");
  EXPECT_EQ(ad.endpoints, (std::vector<RelayEndpoint>{{"http://127.0.0.1:8980", "http", 100}}));
  // The flags not named here keep their defaults, as they do in the advertisement built for this
  // scope.
  RelayCapabilities want{
      .clientMailbox = true, .catalogMode = "routing-only", .profileProvider = true, .protocols = {"qel-mesh/1"}};
  EXPECT_EQ(ad.capabilities, want);
  EXPECT_TRUE(rt.EndpointPolicy().allowLoopback);
  EXPECT_FALSE(rt.BootstrapEndpointPolicy().allowLoopback);
  EXPECT_TRUE(rt.BootstrapEndpointPolicy().allowHTTP);
}

TEST(RuntimeTest, AbsentRuntimeCopes) {
  // The default configuration has the mesh off, so the empty keys are not examined and creation
  // succeeds with a handle that tests false.
  auto off = Runtime::Create(Context::Background(), "", "", kNow, config::Config{});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(*off);

  Runtime rt;
  EXPECT_EQ(rt.Status(kNow), RuntimeStatus{"expired"});
  EXPECT_EQ(rt.MaxHops(), 32);
  EXPECT_EQ(rt.NodeID(), "");
  EXPECT_EQ(rt.Advertisement(), RelayAdvertisement{});
  // renewAfter is zero without a runtime, and kNow lies past it.
  EXPECT_TRUE(rt.RenewalDue(kNow));
  EXPECT_EQ(rt.PrepareRenewal(Context::Background(), 9, kNow).error().Text(), "mesh runtime is disabled");
  EXPECT_EQ(rt.CommitRenewal(kNow, RelayAdvertisement{}).error().Text(), "mesh runtime is disabled");
  rt.MarkRenewalFailure("x", kNow);
  EXPECT_FALSE(rt.EndpointPolicy().allowHTTP);
}

// Takes one runtime through a series of refusals and then a success. The order matters: sequence 7
// must survive the refused commits for the final commit of 8 to be accepted.
TEST(RuntimeTest, CommitRenewalDemandsGreaterSequenceAndSameIdentity) {
  Keys keys = NewKeys();
  Runtime rt = MustCreate(keys, PublicConfig());
  Context ctx = Context::Background();
  MeshTime later = kNow + 1h;

  EXPECT_EQ(rt.PrepareRenewal(ctx, 7, later).error().Text(), "renewed advertisement sequence must increase");

  // Same sequence, built directly: refused at commit, nothing changes.
  RelayAdvertisement same = rt.BuildAdvertisement(ctx, 7, later).value();
  // The whole status is compared, so a refused commit may not touch the attempt time or the error
  // code either.
  RuntimeStatus before = rt.Status(later);
  EXPECT_EQ(rt.CommitRenewal(later, same).error().Text(), "renewed advertisement sequence must increase");
  EXPECT_EQ(rt.Status(later), before);

  // The other runtime's advertisement is correctly signed and has a greater sequence, which leaves
  // the identity as the reason for refusal.
  Runtime other = MustCreate(NewKeys(), PublicConfig());
  RelayAdvertisement foreign = other.PrepareRenewal(ctx, 8, later).value();
  EXPECT_EQ(rt.CommitRenewal(later, foreign).error().Text(), "renewed advertisement belongs to a different identity");

  RelayAdvertisement tampered = rt.PrepareRenewal(ctx, 8, later).value();
  // 9 would pass the sequence check, but changing a signed field after signing breaks the
  // signature.
  tampered.seq = 9;
  EXPECT_EQ(rt.CommitRenewal(later, tampered).error().Text(), "invalid relay advertisement signature");

  rt.MarkRenewalFailure("  advertisement_publish_failed ", later);
  EXPECT_EQ(rt.Status(later).state, "degraded");
  EXPECT_EQ(rt.Status(later).lastRenewalErrorCode, "advertisement_publish_failed");
  // A blank code must still show as a failure, so the default name takes its place.
  rt.MarkRenewalFailure("", later);
  EXPECT_EQ(rt.Status(later).lastRenewalErrorCode, "renewal_failed");
  // Failures move the attempt time only; the last success is still the creation.
  EXPECT_EQ(rt.Status(later).lastRenewalSuccessAt, kNowMs);

  RelayAdvertisement next = rt.PrepareRenewal(ctx, 8, later).value();
  EXPECT_EQ(rt.Advertisement().seq, 7u);  // prepare changes nothing
  ASSERT_TRUE(rt.CommitRenewal(later, next).has_value());
  RuntimeStatus st = rt.Status(later);
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.advertisementSeq, 8u);
  EXPECT_EQ(st.lastRenewalAttemptAt, UnixMilli(later));
  EXPECT_EQ(st.lastRenewalSuccessAt, UnixMilli(later));
  EXPECT_EQ(st.lastRenewalErrorCode, "");
  EXPECT_EQ(rt.Advertisement(), next);
}

// Changes a vector of the copy and another nested inside its capabilities; sharing either with the
// runtime would show in the next copy.
TEST(RuntimeTest, AdvertisementIsACopy) {
  Runtime rt = MustCreate(NewKeys(), PublicConfig());
  RelayAdvertisement ad = rt.Advertisement();
  ad.endpoints.push_back({"https://1.1.1.1", "https", 1});
  ad.capabilities.protocols.clear();
  EXPECT_EQ(rt.Advertisement().endpoints.size(), 1u);
  EXPECT_EQ(rt.Advertisement().capabilities.protocols.size(), 1u);
}

TEST(RuntimeTest, CatalogModeTransitionRules) {
  Keys keys = NewKeys();
  Context ctx = Context::Background();
  config::Config c = PublicConfig();
  c.discoveryEnabled = true;
  Runtime rt = MustCreate(keys, c);

  EXPECT_EQ(rt.PrepareCatalogModeTransition(ctx, "routing-only", 8, kNow).error().Text(),
            "catalog mode transition requires full or adaptive mode");
  EXPECT_EQ(rt.PrepareCatalogModeTransition(ctx, "bogus", 8, kNow).error().Text(),
            "catalog mode transition requires full or adaptive mode");
  // "full" is an accepted name, so this passes the first check and fails on the direction of the
  // move.
  EXPECT_EQ(rt.PrepareCatalogModeTransition(ctx, "full", 8, kNow).error().Text(),
            "only full to adaptive catalog mode transition is supported");
  // 7 equals the current sequence, and a transition needs a greater one.
  EXPECT_EQ(rt.PrepareCatalogModeTransition(ctx, "adaptive", 7, kNow).error().Text(),
            "catalog mode transition advertisement sequence must increase");
  // Spaces and capitals are normalized away before the mode is compared and advertised.
  RelayAdvertisement adaptive = rt.PrepareCatalogModeTransition(ctx, " Adaptive ", 8, kNow).value();
  EXPECT_EQ(adaptive.capabilities.catalogMode, "adaptive");
  EXPECT_TRUE(adaptive.capabilities.discoveryProvider);
  ASSERT_TRUE(rt.CommitRenewal(kNow, adaptive).has_value());
  // Later renewals keep the committed mode.
  EXPECT_EQ(rt.PrepareRenewal(ctx, 9, kNow).value().capabilities.catalogMode, "adaptive");
  // Sequence 9 would be high enough; the refusal comes from the mode now advertised, which is
  // already "adaptive".
  EXPECT_EQ(rt.PrepareCatalogModeTransition(ctx, "adaptive", 9, kNow).error().Text(),
            "only full to adaptive catalog mode transition is supported");

  // With discovery off the relay is no provider, and that is checked before the direction of the
  // move.
  c.discoveryEnabled = false;
  EXPECT_EQ(MustCreate(keys, c).PrepareCatalogModeTransition(ctx, "adaptive", 8, kNow).error().Text(),
            "catalog mode transition requires a public discovery provider");
}

}  // namespace
}  // namespace qel::mesh
