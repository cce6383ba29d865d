/*
 * Checks the discovery routes by building requests by hand and calling the handlers directly,
 * against a catalog store supplied by the base fixture and a fake relay identity lookup. The
 * fixture wires everything into one DiscoveryRouteDeps, and each test changes single fields of it
 * to switch a route off, change the caller or shrink a limit. Relays reach the catalog either by a
 * direct merge into the store or through the import routes, which ask the fake lookup first.
 * Answers are checked by status, headers and decoded body, and as raw text where the exact bytes
 * matter.
 */
#include "qel/mesh/discovery_status/routes.hpp"

#include <gtest/gtest.h>

#include <array>

#include "qel/base/json/json.hpp"
#include "qel/mesh/discovery/discovery_pgtest_fixture.hpp"
#include "qel/mesh/relay_identity_client.hpp"

namespace qel::mesh::discovery {
namespace {

using base::http::Request;
using base::http::Response;
using discoverytest::kNow;

// Owns everything that deps_ points to. Most links in deps_ are raw pointers to members here, so
// those members must live as long as a handler may run. GoogleTest builds a fresh fixture for each
// test, so changes to deps_, caller_ or a limiter's budget do not reach the next one.
class RoutesPgTest : public discoverytest::DiscoveryPgTest {
 protected:
  // The base SetUp has to run first, since the store, the clock and the options used below come
  // from it. A failed ASSERT leaves SetUp early with deps_ only partly filled, and GoogleTest then
  // skips the test body.
  void SetUp() override {
    DiscoveryPgTest::SetUp();
    owner_ = NewIdentity().ServerPub();
    std::array<uint8_t, 32> secret{};
    secret.fill(7);
    auto codec = CatalogCursorCodec::Create(local_.NodeID(), store_->InstanceID(), secret, std::chrono::minutes(5),
                                            std::chrono::hours(24 * 35));
    ASSERT_TRUE(codec) << codec.error().Text();
    codec_ = *codec;
    config::Config cfg;
    cfg.enabled = true;
    cfg.discoveryEnabled = true;
    cfg.catalogMode = "full";
    cfg.publicURL = "https://8.8.8.8";
    cfg.advertisementSeq = 1;
    // One key pair feeds both local_ and the runtime, so the identity the tests hold is the one
    // the runtime runs under.
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair);
    local_ = *unsea::SigningIdentity::Create(pair->pub, pair->priv);
    auto rt = Runtime::Create(ctx_, pair->pub, pair->priv, catalogtest::At(kNow), cfg);
    ASSERT_TRUE(rt) << rt.error().Text();
    mesh_ = *rt;
    // Stands in for the network fetch of a relay's identity. It looks in identities_ at call time,
    // so relays published after SetUp are found; any other URL fails with
    // ErrRelayIdentityUnavailable, which the hint route turns into a 503.
    hints_ = std::make_unique<RelayHintImporter>(
        [this](const base::Context&, std::string_view url) -> base::Result<RelayAdvertisement> {
          auto it = identities_.find(std::string(url));
          if (it == identities_.end())
            return base::Fail(
                base::Error::Wrapped("relay identity unavailable: refused", base::Error(ErrRelayIdentityUnavailable)));
          return it->second;
        },
        store_, clock_, Opts());
    deps_.catalog = store_;
    deps_.cursor = &codec_;
    deps_.relayHints = hints_.get();
    deps_.mesh = &mesh_;
    deps_.clock = clock_;
    // Reads caller_ on each request rather than copying it, so a test can change who is calling by
    // assigning caller_ after SetUp.
    deps_.callerPub = [this](const Request&) { return caller_; };
    deps_.catalogLim = &catalogLim_;
    deps_.statusProbeLim = &probeLim_;
    deps_.statusImportLim = &importLim_;
    caller_ = owner_;
  }

  // Builds a request as it would arrive from one fixed peer. The query is passed without a leading
  // question mark, and remoteIp is the address the limits count against while deps_.clientAddress
  // is empty.
  Request Get(std::string path, std::string query = "") {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    r.remoteIp = "198.51.100.7";
    return r;
  }
  Request Post(std::string path, std::string body) {
    Request r = Get(std::move(path));
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  // The owner is passed as its own argument, so the "x" in the path plays no part in the owner
  // check. Only owner_ and what callerPub returns are compared.
  Response Discovery(std::string query) {
    Request r = Get("/api/pub/x/mesh/discovery", std::move(query));
    return HandleMeshDiscovery(deps_, r, owner_);
  }
  // Decodes an answer leniently. A body that does not parse marks the test as failed but still
  // returns a value, so the checks after it may report further failures.
  template <class T>
  T Body(const Response& resp) {
    T out;
    auto ok = base::DecodeJSONLenient(resp.body, out);
    EXPECT_TRUE(ok) << resp.body;
    return out;
  }
  // A public relay with the client capabilities, known to the fake
  // identity endpoint at its URL.
  RelayAdvertisement Publish(const unsea::SigningIdentity& id, uint64_t seq, bool profileProvider = true) {
    // The advertisement goes only into identities_, not into the catalog, so a relay published
    // here becomes known to the store only when a route imports it. Its validity runs from 1000
    // before kNow to 3'600'000 after it, so it is current at the test's time.
    RelayAdvertisementPayload p;
    p.scope = "public";
    p.endpoints = {{URL(id), "", 10}};
    p.capabilities.catalogMode = "full";
    p.capabilities.clientMailbox = true;
    p.capabilities.meshRouting = true;
    p.capabilities.profileProvider = profileProvider;
    p.capabilities.protocols = {"qel-mesh/1"};
    p.seq = seq;
    p.issuedAt = kNow - 1000;
    p.expiresAt = kNow + 3'600'000;
    auto ad = NewRelayAdvertisement(id, p);
    EXPECT_TRUE(ad) << ad.error().Text();
    // A function that returns a value cannot use ASSERT, so failure returns an empty advertisement
    // and leaves the URL unknown to the fake lookup.
    if (!ad) return {};
    // Keyed by URL, so publishing again for the same identity replaces what the lookup returns.
    identities_[URL(id)] = *ad;
    return *ad;
  }

  std::string owner_;
  std::optional<std::string> caller_;
  CatalogCursorCodec codec_;
  Runtime mesh_;
  std::map<std::string, RelayAdvertisement> identities_;
  std::unique_ptr<RelayHintImporter> hints_;
  // The second number is how many requests one address may make at once: probeLim_ allows 60,
  // which StatusImportAndProbe uses up exactly.
  base::KeyedLimiter catalogLim_{0.5, 20, 100000, std::chrono::minutes(30)};
  base::KeyedLimiter probeLim_{20, 60, 100000, std::chrono::minutes(30)};
  base::KeyedLimiter importLim_{0.5, 10, 100000, std::chrono::minutes(30)};
  DiscoveryRouteDeps deps_;
};

TEST_F(RoutesPgTest, DiscoverySnapshotPagesAndDeltas) {
  // Three relays with a limit of 2 give one full page and one page of 1, which covers both values
  // of hasMore.
  for (int i = 0; i < 3; ++i) {
    unsea::SigningIdentity id = NewIdentity();
    MergeAdmitted(Ad(id, 1), {URL(id)});
  }
  Response first = Discovery("limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.Get("Cache-Control"), "private, no-store");
  auto page = Body<meshDiscoveryResponse>(first);
  EXPECT_EQ(page.items.size(), 2u);
  EXPECT_TRUE(page.hasMore);
  EXPECT_FALSE(page.snapshotVersion.empty());
  // The count covers the whole snapshot, 3 relays, and not the 2 on this page.
  EXPECT_EQ(page.estimatedLocalCount, 3);
  EXPECT_EQ(page.generatedAt, kNow);
  // Looks at the raw text because the lenient decoder could give an empty vector for a missing
  // field too; clients are to receive an empty array.
  EXPECT_NE(first.body.find(R"("removedNodeIds":[])"), std::string::npos);

  // The cursor alone continues the snapshot. The last page has no next cursor but still carries
  // the snapshotVersion that the delta request below starts from.
  auto second = Body<meshDiscoveryResponse>(Discovery("cursor=" + page.nextCursor));
  EXPECT_EQ(second.items.size(), 1u);
  EXPECT_FALSE(second.hasMore);
  EXPECT_EQ(second.nextCursor, "");

  // Changes since the version: one more relay.
  unsea::SigningIdentity late = NewIdentity();
  MergeAdmitted(Ad(late, 1), {URL(late)});
  auto delta = Body<meshDiscoveryResponse>(Discovery("sinceVersion=" + second.snapshotVersion));
  // Only the relay merged after the snapshot may appear; the three already delivered must not be
  // sent again.
  ASSERT_EQ(delta.items.size(), 1u);
  EXPECT_EQ(delta.items[0].nodeId, late.NodeID());

  // A tampered version restarts the client; a tampered cursor is refused.
  auto reset = Body<meshDiscoveryResponse>(Discovery("sinceVersion=x" + second.snapshotVersion));
  EXPECT_TRUE(reset.snapshotResetRequired);
  EXPECT_TRUE(reset.items.empty());
  Response bad = Discovery("cursor=x" + page.nextCursor);
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid_catalog_cursor"), std::string::npos);
}

TEST_F(RoutesPgTest, DiscoveryRefusals) {
  // Limits of 0 and 51 sit just outside the allowed 1 to 50. A cursor of %20 decodes to a blank
  // and counts as absent, so it does not clash with sinceVersion, and the bad version then asks
  // for a reset with status 200. An empty limit is likewise treated as not given.
  struct Case {
    std::string query;
    int status;
    std::string text;
  } cases[] = {
      {"limit=0", 400, "discovery limit must be between 1 and 50"},
      {"limit=51", 400, "discovery limit must be between 1 and 50"},
      {"limit=x", 400, "discovery limit must be between 1 and 50"},
      {"limit=2&limit=3", 400, "discovery query parameters cannot be repeated"},
      {"other=1", 400, "unknown discovery query parameter"},
      {"cursor=a&sinceVersion=b", 400, "cursor and sinceVersion cannot be combined"},
      {"cursor=%20&sinceVersion=bad", 200, "\"snapshotResetRequired\":true"},
      {"limit=", 200, "\"items\":[]"},
  };
  for (const auto& c : cases) {
    Response r = Discovery(c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.query << " " << r.body;
  }
  caller_ = NewIdentity().ServerPub();
  Response other = Discovery("");
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, "{\"error\":\"unauthorized\",\"message\":\"owner_pub_mismatch\"}\n");
  // The right caller is restored first, so the 404 below comes from the missing cursor codec and
  // not from the owner check.
  caller_ = owner_;
  deps_.cursor = nullptr;
  EXPECT_EQ(Discovery("").status, 404);
}

TEST_F(RoutesPgTest, RelayHintImport) {
  unsea::SigningIdentity a = NewIdentity();
  Publish(a, 1);
  auto hint = [&](std::string body) {
    Request r = Post("/api/pub/x/mesh/relay-hints", std::move(body));
    return HandleMeshRelayHintImport(deps_, r, owner_);
  };
  const std::string good = R"({"version":1,"relayUrl":")" + URL(a) + R"("})";
  Response inserted = hint(good);
  ASSERT_EQ(inserted.status, 201) << inserted.body;
  EXPECT_EQ(inserted.headers.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(inserted.body.back(), '}');  // no newline after the bounded answer
  EXPECT_EQ(Body<meshRelayHintImportResponseV1>(inserted).result, "inserted");
  // Sending the same hint twice shows that an import can be repeated: the first answers 201 with
  // "inserted", the second 200 with "unchanged".
  Response again = hint(good);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Body<meshRelayHintImportResponseV1>(again).result, "unchanged");

  unsea::SigningIdentity dev = NewIdentity();
  Publish(dev, 1, false);  // lacks the profile provider capability
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"version":1,"relayUrl":" )" + URL(a) + R"("})", 400, "invalid_relay_hint"},
      {R"({"version":1,"relayUrl":"https://)" + std::string(2041, 'a') + R"("})", 400, "invalid_relay_hint"},
      {std::string(4097, ' '), 413, "payload_too_large"},
      {R"({"version":1,"relayUrl":"x","extra":1})", 400, "invalid_relay_hint"},
      {R"({"version":1,"relayUrl":")" + URL(dev) + R"("})", 422, "relay_hint_rejected"},
      {R"({"version":1,"relayUrl":"https://unknown.example.com"})", 503, "relay_hint_probe_unavailable"},
  };
  for (const auto& c : cases) {
    Response r = hint(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.body;
    EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
  }
}

TEST_F(RoutesPgTest, StatusListingShowsAdmittedEndpointsOnly) {
  unsea::SigningIdentity two = NewIdentity();
  MergeAdmitted(Ad(two, 1, 2), {URL(two, 0), URL(two, 1)});
  // Withdraws admission from one of the two endpoints directly in the table, so the relay stays
  // listed but with its first endpoint only.
  Exec("UPDATE mesh_discovery_endpoints SET admitted = false WHERE endpoint = $1", {URL(two, 1)});
  unsea::SigningIdentity bare = NewIdentity();
  {
    // Writes an advertisement without admitting its endpoints, so this relay has no admission
    // rows. The listing then shows both advertised endpoints, unlike a row that says false. The
    // block releases the mutation lock before the listing is read.
    auto lock = store_->LockMutation();
    ASSERT_TRUE(store_->upsertAdvertisement(ctx_, Ad(bare, 1, 2), "seed", Opts(), {}));
  }
  Request r = Get("/status/discovery.json");
  Response resp = HandleStatusDiscovery(deps_, r);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-store");
  auto page = Body<statusDiscoveryResponse>(resp);
  ASSERT_EQ(page.items.size(), 2u);
  for (const auto& item : page.items) {
    if (item.nodeId == two.NodeID()) {
      EXPECT_EQ(item.endpoints, std::vector<std::string>{URL(two, 0)});
    } else {
      EXPECT_EQ(item.endpoints.size(), 2u);  // no admission rows at all
    }
  }
  EXPECT_EQ(page.total, 2);

  // This cursor is encoded by the same codec the route uses, so it is refused for being a delta
  // cursor and not for a broken encoding.
  auto delta = codec_.EncodePage({"delta", 1, 0, kNow, ""});
  ASSERT_TRUE(delta);
  struct Case {
    std::string query;
    int status;
    std::string code;
  } cases[] = {
      {"cursor=" + *delta, 400, "invalid_catalog_cursor"},
      {"cursor=a&cursor=b", 400, "status discovery query parameters cannot be repeated"},
      {"limit=1", 400, "unknown status discovery query parameter"},
  };
  for (const auto& c : cases) {
    Request q = Get("/status/discovery.json", c.query);
    Response a = HandleStatusDiscovery(deps_, q);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_NE(a.body.find(c.code), std::string::npos) << a.body;
  }
  Request put = Get("/status/discovery.json");
  put.method = "PUT";
  Response refused = HandleStatusDiscovery(deps_, put);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.headers.Get("Cache-Control"), "no-store");
}

TEST_F(RoutesPgTest, StatusImportAndProbe) {
  unsea::SigningIdentity a = NewIdentity();
  Publish(a, 1);
  // Import shares its path with the listing; the method decides, GET for listing and POST for
  // import.
  Request imp = Post("/status/discovery.json", R"({"version":1,"relayUrl":")" + URL(a) + R"("})");
  Response imported = HandleStatusDiscovery(deps_, imp);
  ASSERT_EQ(imported.status, 201) << imported.body;
  EXPECT_EQ(Body<statusDiscoveryImportResponseV1>(imported).nodeId, a.NodeID());

  auto probe = [&](const std::string& expected, std::string ip = "198.51.100.7") {
    Request r = Post("/status/discovery/probe.json",
                     R"({"version":1,"relayUrl":")" + URL(a) + R"(","expectedNodeId":")" + expected + R"("})");
    r.remoteIp = std::move(ip);
    return HandleStatusDiscoveryProbe(deps_, r);
  };
  Response ok = probe(a.NodeID());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(Body<statusDiscoveryProbeResponseV1>(ok).available);
  // 64 times "b" has the form of a node id but names another relay, so the answer is 409, a
  // changed identity. A malformed id such as "NOTHEX" below gets 400 instead.
  Response changed = probe(std::string(64, 'b'));
  EXPECT_EQ(changed.status, 409);
  EXPECT_NE(changed.body.find("relay_identity_changed"), std::string::npos);
  EXPECT_EQ(probe("NOTHEX").status, 400);

  // 60 at once per address (three used above), then 429 with Retry-After 1.
  for (int i = 0; i < 57; ++i) ASSERT_EQ(probe(a.NodeID()).status, 200) << i;
  // The refused probes count too: 3 above and 57 in the loop make 60, so this is the 61st from the
  // address.
  Response limited = probe(a.NodeID());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After"), "1");
  EXPECT_EQ(probe(a.NodeID(), "198.51.100.8").status, 200);  // another address has its own budget

  // Behind a trusted proxy the hub hands the forwarded address.
  deps_.clientAddress = [](const Request& r) { return r.headers.Get("X-Test-Client"); };
  // The peer address is still the one whose budget was just used up, so a 200 shows that the limit
  // follows clientAddress and not remoteIp.
  Request proxied = Post("/status/discovery/probe.json",
                         R"({"version":1,"relayUrl":")" + URL(a) + R"(","expectedNodeId":")" + a.NodeID() + R"("})");
  proxied.headers.Set("X-Test-Client", "203.0.113.9");
  EXPECT_EQ(HandleStatusDiscoveryProbe(deps_, proxied).status, 200);
}

// A probe or import holds a worker for its outbound fetch: at most so many
// run at once, and one address runs at most its share. The refusal comes
// before any fetch, with Retry-After; the place is given back after.
TEST_F(RoutesPgTest, OutboundFetchesHaveBoundedPlaces) {
  unsea::SigningIdentity a = NewIdentity();
  Publish(a, 1);
  deps_.outboundFetches = std::make_shared<OutboundFetchGate>(OutboundFetchLimits{.total = 2, .perAddress = 1});
  // Refers to the same gate the handlers use, so the test can take places itself and stand in for
  // fetches still running. deps_ keeps the gate alive.
  OutboundFetchGate& gate = *deps_.outboundFetches;
  // The closing brace is left off so that the probe can add expectedNodeId while the import and
  // the hint just close the object.
  const std::string url = R"({"version":1,"relayUrl":")" + URL(a) + R"(")";
  auto from = [&](std::string ip) {
    Request probe = Post("/status/discovery/probe.json", url + R"(,"expectedNodeId":")" + a.NodeID() + R"("})");
    Request imp = Post("/status/discovery.json", url + "}");
    Request hint = Post("/api/pub/x/mesh/relay-hints", url + "}");
    for (Request* r : {&probe, &imp, &hint}) r->remoteIp = ip;
    // A braced list is evaluated left to right, so the three handlers run one after another and
    // the answers line up with the codes in expectRefused.
    return std::vector<Response>{HandleStatusDiscoveryProbe(deps_, probe), HandleStatusDiscovery(deps_, imp),
                                 HandleMeshRelayHintImport(deps_, hint, owner_)};
  };
  auto expectRefused = [](const std::vector<Response>& answers) {
    const char* codes[] = {"relay_probe_unavailable", "relay_probe_unavailable", "relay_hint_probe_unavailable"};
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, 503) << i << " " << answers[i].body;
      EXPECT_NE(answers[i].body.find(codes[i]), std::string::npos) << answers[i].body;
      EXPECT_EQ(answers[i].headers.Get("Retry-After"), "1") << i;
    }
  };

  // The place is held until reset. With one place per address, all three routes must refuse this
  // address although one of the two places overall is free.
  auto busy = gate.TryEnter("198.51.100.7");
  ASSERT_TRUE(busy);
  expectRefused(from("198.51.100.7"));
  // One place is enough for three requests here because each handler gives its place back before
  // the next one starts.
  for (const Response& r : from("198.51.100.8")) EXPECT_LT(r.status, 300) << r.body;
  // Only the place held by busy is left, so the finished requests leaked none.
  EXPECT_EQ(gate.InFlight(), 1u);
  auto other = gate.TryEnter("198.51.100.8");
  ASSERT_TRUE(other);
  // This address holds nothing itself; it is refused because busy and other fill both places of
  // the total of 2.
  expectRefused(from("198.51.100.9"));  // every place taken
  busy.reset();
  other.reset();
  for (const Response& r : from("198.51.100.7")) EXPECT_LT(r.status, 300) << r.body;
  EXPECT_EQ(gate.InFlight(), 0u);
}

TEST_F(RoutesPgTest, SyncRouteShowsTheQueue) {
  unsea::SigningIdentity a = NewIdentity();
  MergeAdmitted(Ad(a, 1), {URL(a)});
  Request r = Get("/status/discovery/sync.json");
  Response resp = HandleStatusDiscoverySync(deps_, r);
  ASSERT_EQ(resp.status, 200);
  // Compares the whole body, so field order and the final newline are fixed as well. The one
  // merged relay shows as queued, with no round active or recorded.
  EXPECT_EQ(resp.body, "{\"active\":0,\"maxConcurrent\":3,\"queued\":1,\"rounds\":[]}\n");
  deps_.catalog = nullptr;
  EXPECT_EQ(HandleStatusDiscoverySync(deps_, r).status, 404);
}

}  // namespace
}  // namespace qel::mesh::discovery
