// The five peer-only catalog routes of a real relay (a qelserver in its own
// network namespace, a public discovery provider), called by the test as
// other relays do: through DirectClient, with a peer session and signed
// requests. Shown: what the routes refuse, with the exact status, code,
// message and retry headers; that a pinned view belongs to the relay that
// opened it; that a relay over its request budget gets 429 while another
// relay is served; and that a relay which is no discovery provider answers
// every catalog route 404 "mesh_catalog_sync_unavailable".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "support/mesh_relays.hpp"

namespace qel::testsupport::meshe2e {
namespace {

using mesh::CatalogSnapshotRef;
using mesh::sync::CatalogAdvertisementsRequestV1;
using mesh::sync::CatalogInventoryRequestV1;
using mesh::sync::CatalogPageRequest;
using mesh::sync::CatalogPrefixesRequestV1;
using mesh::sync::CatalogSummaryResponseV1;

constexpr std::string_view kSummary = "/api/mesh/v1/catalog/summary";
constexpr std::string_view kPrefixes = "/api/mesh/v1/catalog/prefixes";
constexpr std::string_view kInventory = "/api/mesh/v1/catalog/inventory";
constexpr std::string_view kAdvertisements = "/api/mesh/v1/catalog/advertisements";
constexpr std::string_view kPage = "/api/mesh/v1/catalog/page";

std::string Problem(std::string_view code, std::string_view message, bool retry = false) {
  std::string out = R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"";
  if (retry) out += R"(,"retryAfterMs":1000)";
  return out + "}\n";
}

std::string Header(const ClientResponse& r, std::string_view name) {
  return std::string(r.headers.Get(name).value_or(""));
}

template <class T>
std::string Body(const T& v) {
  return base::EncodeJSON(v).value();
}

CatalogSummaryResponseV1 Summary(const Caller& c, const Relay& to) {
  auto out = c.Call(to, kSummary, R"({"version":1})");
  EXPECT_FALSE(out.err) << out.err->Text();
  CatalogSummaryResponseV1 s;
  EXPECT_TRUE(base::DecodeJSONStrict(out.result.body, s)) << out.result.body;
  return s;
}

TEST(SyncRoutes, RefusalsViewsAndBudgetsOnARealRelay) {
  QEL_REQUIRE_NETNS();
  QEL_REQUIRE_DEFERRED_ADMISSION();
  auto ns = NetworkNamespaces::Create(2);
  ASSERT_TRUE(ns) << ns.error().Text();
  auto b = Relay::Make(**ns, 0, "sync_routes_b");
  ASSERT_TRUE(b->Start()) << b->proc->Tail();
  ASSERT_TRUE(b->ad.capabilities.discoveryProvider);

  // A catalog with a leaf of three relays besides B itself.
  auto catalog = b->Catalog();
  std::vector<RelayAdvertisement> known;
  for (int i = 0; i < 3; ++i) {
    auto [id, ad] = NewRelay("http://" + (*ns)->HostAddress() + ":" + std::to_string(20000 + i),
                             [](mesh::RelayAdvertisementPayload& p) { p.capabilities.meshRouting = false; });
    ASSERT_TRUE(catalog->UpsertAdvertisement(Ctx(), ad, "e2e-seed", AdOptions(), Now()));
    known.push_back(ad);
  }

  const Caller a = Caller::Fresh(**ns);
  const CatalogSummaryResponseV1 s = Summary(a, *b);
  EXPECT_EQ(s.type, "catalog_summary");
  EXPECT_EQ(s.summary.prefixBits, 8);
  EXPECT_EQ(s.summary.recordCount, 4);
  EXPECT_EQ(Header(a.Last(kSummary), "Cache-Control"), "no-store");
  const CatalogSnapshotRef ref = s.summary.snapshot;
  const std::string leaf = mesh::CatalogNodePrefix(known[0].nodeId, 8).value();

  struct Case {
    std::string name;
    std::string method;
    std::string_view path;
    std::string body;
    int status;
    std::string answer;
    bool retryAfter;
  };
  const mesh::CatalogInventoryEntry digest = mesh::CatalogInventoryEntryFromAdvertisement(known[0]).value();
  mesh::CatalogInventoryEntry otherExpiry = digest;
  otherExpiry.expiresAt += 1;
  const std::string invalidRequest = "invalid_catalog_request";
  // Times ahead of the relay's clock at the summary, past each route's
  // window (5 min for the Merkle routes, 1 min for pages, where 3 min stays
  // within the Merkle window) by two minutes: however slowly the cases below
  // run, the relay's clock cannot catch up with them.
  constexpr int64_t kMerkleAhead = 420'000, kPageAhead = 180'000;
  const std::vector<Case> cases = {
      {"GET", "GET", kSummary, "", 405, "{\"error\":\"method_not_allowed\"}\n", false},
      {"summary version 2", "POST", kSummary, R"({"version":2})", 400,
       Problem(invalidRequest, "The catalog summary request is invalid."), false},
      {"summary extra member", "POST", kSummary, R"({"version":1,"x":1})", 400,
       Problem(invalidRequest, "The catalog request JSON is invalid."), false},
      {"prefixes 601 s old", "POST", kPrefixes, Body(CatalogPrefixesRequestV1{1, s.snapshotAt - 601'000, ref, ""}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
      {"prefixes 7 min ahead", "POST", kPrefixes,
       Body(CatalogPrefixesRequestV1{1, s.snapshotAt + kMerkleAhead, ref, ""}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
      {"prefixes at leaf depth", "POST", kPrefixes, Body(CatalogPrefixesRequestV1{1, s.snapshotAt, ref, leaf}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
      {"prefixes 12 bits", "POST", kPrefixes, Body(CatalogPrefixesRequestV1{1, s.snapshotAt, ref, "000000000000"}), 400,
       Problem(invalidRequest, "The catalog prefixes request is invalid."), false},
      {"inventory 7 bits", "POST", kInventory,
       Body(CatalogInventoryRequestV1{1, s.snapshotAt, ref, leaf.substr(0, 7), "", 50}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
      {"inventory limit 51", "POST", kInventory, Body(CatalogInventoryRequestV1{1, s.snapshotAt, ref, leaf, "", 51}),
       400, Problem(invalidRequest, "The catalog inventory request is invalid."), false},
      {"advertisement with another expiry", "POST", kAdvertisements,
       Body(CatalogAdvertisementsRequestV1{1, s.snapshotAt, ref, {{otherExpiry, "missing"}}}), 400,
       Problem(invalidRequest, "The catalog advertisement request is invalid."), false},
      {"advertisement named twice", "POST", kAdvertisements,
       R"({"version":1,"snapshotAt":)" + std::to_string(s.snapshotAt) + R"(,"expected":)" + Body(ref) +
           R"(,"requests":[{"digest":)" + Body(digest) + R"(,"reason":"missing"},{"digest":)" + Body(digest) +
           R"(,"reason":"missing"}]})",
       400, Problem(invalidRequest, "The catalog advertisement request is invalid."), false},
      {"page after without snapshotAt", "POST", kPage, Body(CatalogPageRequest{1, std::nullopt, 0, 0, known[0].nodeId}),
       400, Problem(invalidRequest, "Invalid catalog page request."), false},
      {"page of another instance", "POST", kPage,
       Body(CatalogPageRequest{1, CatalogSnapshotRef{std::string(32, 'f'), ref.generation}, s.snapshotAt, 0, ""}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
      {"page 3 min ahead", "POST", kPage, Body(CatalogPageRequest{1, ref, s.snapshotAt + kPageAhead, 0, ""}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
      {"page since a later generation", "POST", kPage,
       Body(CatalogPageRequest{1, std::nullopt, 0, ref.generation + 5, ""}), 409,
       Problem("catalog_snapshot_changed", "The catalog snapshot changed; restart synchronization.", true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = a.Call(*b, c.path, c.body, c.method);
    ASSERT_TRUE(out.err);
    const ClientResponse raw = a.Last(c.path);
    EXPECT_EQ(raw.status, c.status);
    EXPECT_EQ(raw.body, c.answer);
    EXPECT_EQ(Header(raw, "Retry-After"), c.retryAfter ? "1" : "");
    EXPECT_EQ(Header(raw, "Cache-Control"), "no-store");
  }

  // The pinned view serves its opener, page by page and record by record.
  {
    auto inv = a.Call(*b, kInventory, Body(CatalogInventoryRequestV1{1, s.snapshotAt, ref, leaf, "", 50}));
    ASSERT_FALSE(inv.err) << inv.err->Text();
    mesh::sync::CatalogInventoryResponseV1 page;
    ASSERT_TRUE(base::DecodeJSONStrict(inv.result.body, page)) << inv.result.body;
    ASSERT_TRUE(page.page.entries.has_value());
    EXPECT_FALSE(page.page.hasMore);
    auto ads =
        a.Call(*b, kAdvertisements, Body(CatalogAdvertisementsRequestV1{1, s.snapshotAt, ref, {{digest, "missing"}}}));
    ASSERT_FALSE(ads.err) << ads.err->Text();
    mesh::sync::CatalogAdvertisementsResponseV1 batch;
    ASSERT_TRUE(base::DecodeJSONStrict(ads.result.body, batch)) << ads.result.body;
    ASSERT_EQ(batch.batch.records.size(), 1u);
    EXPECT_EQ(batch.batch.records[0], known[0]);
  }
  // ... and no other relay.
  const Caller c = Caller::Fresh(**ns);
  {
    auto out = c.Call(*b, kPrefixes, Body(CatalogPrefixesRequestV1{1, s.snapshotAt, ref, ""}));
    ASSERT_TRUE(out.err);
    EXPECT_EQ(c.Last(kPrefixes).status, 409);
  }

  // Content types: only application/json, with charset=utf-8 at most.
  for (const auto& [type, message] : std::vector<std::pair<std::string, std::string>>{
           {"text/plain", "Content-Type must be application/json"},
           {"application/json; charset=latin1",
            "Content-Type must be application/json with no parameters other than charset=utf-8"}}) {
    a.OverrideContentType(type);
    auto out = a.Call(*b, kSummary, R"({"version":1})");
    a.OverrideContentType(std::nullopt);
    ASSERT_TRUE(out.err) << type;
    const ClientResponse raw = a.Last(kSummary);
    EXPECT_EQ(raw.status, 400) << type;
    EXPECT_EQ(raw.body, Problem("invalid_content_type", message)) << type;
  }

  // Budgets: a relay that spends its burst is refused, another is served.
  // The burst is 20 and half a call a second comes back; calls on a slow
  // machine take longer, and the cap leaves room for what returns meanwhile.
  const Caller d = Caller::Fresh(**ns);
  int served = 0;
  std::optional<ClientResponse> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto out = d.Call(*b, kPage, R"({"version":1})");
    if (!out.err) {
      ++served;
      continue;
    }
    refused = d.Last(kPage);
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_GE(served, 20);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, Problem("rate_limited", "Retry the catalog request later.", true));
  EXPECT_EQ(Header(*refused, "Retry-After"), "1");
  auto other = c.Call(*b, kPage, R"({"version":1})");
  EXPECT_FALSE(other.err) << other.err->Text();

  EXPECT_TRUE(b->Stop()) << b->proc->Tail();
}

// A routing relay with discovery off is no discovery provider: peers are
// admitted, and every catalog route then answers 404.
TEST(SyncRoutes, NoDiscoveryProviderNoCatalogService) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  auto n = Relay::Make(**ns, 0, "sync_routes_n", {{"QELSERVER_MESH_DISCOVERY_ENABLED", "0"}});
  ASSERT_TRUE(n->Start()) << n->proc->Tail();
  ASSERT_TRUE(n->ad.capabilities.meshRouting);
  ASSERT_FALSE(n->ad.capabilities.discoveryProvider);
  const Caller a = Caller::Fresh(**ns);
  for (std::string_view path : {kSummary, kPrefixes, kInventory, kAdvertisements, kPage}) {
    auto out = a.Call(*n, path, R"({"version":1})");
    ASSERT_TRUE(out.err) << path;
    const ClientResponse raw = a.Last(path);
    EXPECT_EQ(raw.status, 404) << path;
    EXPECT_EQ(raw.body,
              Problem("mesh_catalog_sync_unavailable", "Catalog synchronization is not enabled on this server."))
        << path;
  }
  // No gossip runtime: the gossip paths are not peer routes at all.
  base::http::Client client;
  auto gossip = client.Do(Ctx(), ClientRequest{"POST", n->base + "/api/mesh/v1/gossip/exchange", {}, "{}"});
  ASSERT_TRUE(gossip) << gossip.error().Text();
  EXPECT_EQ(gossip->body, R"({"error":"bad_request","message":"missing X-Qel-Pub"})"
                          "\n");
  EXPECT_TRUE(n->Stop()) << n->proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport::meshe2e
