/*
 * Tests the bootstrap path from document text to retry timing: the parser's limits, the fetcher's
 * handling of HTTP answers, and the worker that polls its sources. Small builders make a signed
 * relay advertisement, a validation setup and the JSON text around them, placed around one fixed
 * time so that limits can be met to the millisecond. The fetcher gets a lambda in place of a
 * network client, and the worker gets a fetcher that fails on each call and a clock that the test
 * moves by hand.
 */
#include "qel/mesh/discovery/bootstrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::discovery {
namespace {

// Both values are in milliseconds; an hour is 60 * 60 * 1000.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;

// Each call generates a new key pair, so two calls give two different nodes. A test that needs a
// repeated node has to pass the same object twice.
RelayAdvertisement Relay(uint64_t seq = 1) {
  auto pair = unsea::GenerateRandomPair().value();
  auto id = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
  RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://relay-" + id.NodeID().substr(0, 8) + ".example.com", "", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.protocols = {"qel-mesh/1"};
  p.seq = seq;
  // Issued one second before kNow and expiring an hour after it, so the advertisement is current
  // at the time Options() sets.
  p.issuedAt = kNow - 1000;
  p.expiresAt = kNow + kHour;
  return NewRelayAdvertisement(id, p).value();
}

BootstrapValidationOptions Options() {
  BootstrapValidationOptions o;
  o.now = FromUnixMilli(kNow);
  o.endpointPolicy.resolver = std::make_shared<IdentityEndpointResolver>();
  return o;
}

// The text is joined by hand, which allows documents that break the rules, such as a negative time
// or an unknown member. extra goes in after the closing bracket of relays and must bring its own
// leading comma.
std::string Document(int64_t generatedAt, int64_t expiresAt, const std::vector<RelayAdvertisement>& relays,
                     std::string extra = "") {
  std::string body = "{\"version\":1,\"generatedAt\":" + std::to_string(generatedAt) +
                     ",\"expiresAt\":" + std::to_string(expiresAt) + ",\"relays\":[";
  for (size_t i = 0; i < relays.size(); ++i) body += (i ? "," : "") + base::EncodeJSON(relays[i]).value();
  return body + "]" + extra + "}";
}

TEST(BootstrapDocumentTest, ParseRules) {
  auto ctx = base::Context::Background();
  auto one = Relay();
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  // The limits are tested from both sides: 48 hours (172,800,000 ms) pass and one more millisecond
  // fails, as do 300,000 and 300,001 ms of clock skew. The negative case also spans far more than
  // 48 hours, so its expected message shows that the range check comes before the lifetime check.
  std::vector<Case> cases = {
      {"48 h lifetime", Document(kNow, kNow + 48 * kHour, {one}), ""},
      {"one ms more", Document(kNow, kNow + 48 * kHour + 1, {one}), "bootstrap document TTL exceeds policy"},
      {"at the skew", Document(kNow + 300'000, kNow + kHour, {one}), ""},
      {"past the skew", Document(kNow + 300'001, kNow + kHour, {one}),
       "bootstrap document generation time is too far in the future"},
      {"negative", Document(-1, kNow, {one}), "bootstrap document timestamp exceeds the JSON safe integer range"},
      {"no relays", Document(kNow, kNow + kHour, {}), "bootstrap document must contain 1-512 relay records"},
      {"signature member", Document(kNow, kNow + kHour, {one}, ",\"signature\":\"x\""), "decode bootstrap document: "},
      {"repeated node", Document(kNow, kNow + kHour, {one, one}), "bootstrap document repeats nodeId " + one.nodeId},
  };
  for (const auto& c : cases) {
    auto doc = ParseBootstrapDocument(ctx, c.body, Options());
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().Text();
      continue;
    }
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(doc) << c.name;
    // Only the start is compared, since a decode error goes on with the details of the JSON
    // failure.
    EXPECT_TRUE(doc.error().Text().starts_with(c.error)) << c.name << ": " << doc.error().Text();
  }
}

TEST(BootstrapFetcherTest, RefusesRedirectsAndEncodingsAndKeepsTheQuery) {
  std::vector<std::string> urls;
  // The lambda captures this by reference and returns its current state, so headers set for one
  // step stay in place for the later ones.
  base::http::ClientResponse answer;
  auto doer = [&](const base::Context&,
                  const base::http::ClientRequest& req) -> base::Result<base::http::ClientResponse> {
    urls.push_back(req.url);
    return answer;
  };
  BootstrapFetcher fetcher(Options().endpointPolicy, std::chrono::seconds(1), doer, Options());
  auto ctx = base::Context::Background();
  answer.status = 302;
  EXPECT_EQ(fetcher.Fetch(ctx, "https://seed.example.com?list=1").error().Text(),
            "bootstrap endpoint returned HTTP 302");
  // The missing path becomes "/" and the query survives.
  EXPECT_EQ(urls.back(), "https://seed.example.com/?list=1");
  answer.status = 200;
  answer.headers.Set("Content-Type", "application/json; charset=utf-8");
  answer.headers.Set("Content-Encoding", "gzip");
  EXPECT_EQ(fetcher.Fetch(ctx, "https://seed.example.com/").error().Text(),
            "bootstrap response must not be content-encoded");
  // An identity encoding means an unchanged body, so it passes where gzip was refused.
  answer.headers.Set("Content-Encoding", "identity");
  answer.body = Document(kNow, kNow + kHour, {Relay()});
  EXPECT_TRUE(fetcher.Fetch(ctx, "https://seed.example.com/"));
  // The prepared answer is still the valid document of the previous step, so the error can only
  // come from the user part of the URL.
  EXPECT_TRUE(
      fetcher.Fetch(ctx, "https://user@seed.example.com/").error().Text().starts_with("validate bootstrap URL"));
}

TEST(BootstrapWorkerTest, ConstructionRulesAndLabels) {
  struct NoFetch : BootstrapDocumentFetcher {
    base::Result<BootstrapDocument> Fetch(const base::Context&, std::string_view) const override {
      return base::Fail(base::Error("offline"));
    }
  };
  struct NoIngest : BootstrapAdvertisementIngestor {
    BootstrapIngestOutcome Ingest(const base::Context&, const std::vector<RelayAdvertisement>&, std::string_view,
                                  MeshTime) override {
      return {};
    }
  };
  auto f = std::make_shared<NoFetch>();
  auto in = std::make_shared<NoIngest>();
  // 65 is one above the limit, and the URLs all differ so that the uniqueness rule can't be what
  // fails.
  std::vector<std::string> many(65);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "https://s" + std::to_string(i) + ".example.com/";
  EXPECT_EQ(BootstrapWorker::Create(f, in, many, {}).error().Text(), "bootstrap worker accepts at most 64 source URLs");
  // The two URLs differ only in the spaces around the second, so they are compared after trimming.
  EXPECT_EQ(BootstrapWorker::Create(f, in, {"https://a.example/", "  https://a.example/ "}, {}).error().Text(),
            "bootstrap worker source URLs must be unique");
  // The trimmed URL has 18 characters but 24 follow the prefix, so the label doesn't simply
  // contain the URL.
  EXPECT_EQ(BootstrapURLCatalogSource(" https://a.example/ ").size(), std::string("bootstrap:").size() + 24);
  EXPECT_TRUE(RelaySeedURLCatalogSource("https://a.example/").starts_with("seed-url:"));

  // A failing source retries after 5, 10, 20 s, then every 30 s.
  auto clock = std::make_shared<base::FakeClock>(kNow);
  BootstrapWorkerOptions o;
  o.clock = clock;
  // Returns the delay unchanged, so that the delays below can be compared exactly.
  o.jitter = [](std::chrono::nanoseconds d) { return d; };
  std::vector<std::string> errors;
  o.onError = [&](const base::Error& e) { errors.push_back(e.Text()); };
  auto w = BootstrapWorker::Create(f, in, {"https://a.example/"}, o).value();
  std::vector<int64_t> delays;
  // The delay is read before the clock moves to the due time; moving it first would give zero each
  // time.
  for (int i = 0; i < 5; ++i) {
    w->RunDue(base::Context::Background());
    delays.push_back(w->sources()[0].next - clock->NowMillis());
    clock->Set(w->sources()[0].next);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{5000, 10000, 20000, 30000, 30000}));
  EXPECT_EQ(errors[0], "bootstrap source " + BootstrapURLCatalogSource("https://a.example/") + " failed");
}

}  // namespace
}  // namespace qel::mesh::discovery
