/*
 * Tests gossip from the pure functions outward: digest selection and merging, request validation,
 * the two HTTP routes, and the client that calls them on another relay. Fixed digests, a fixed
 * seed and a fake clock make each result repeatable. The route tests put a stub service behind the
 * real handler, and the client tests replace both the resolver and the transport, so nothing goes
 * over a network.
 */
#include "qel/mesh/sync/gossip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/mesh/sync/gossip_routes.hpp"
#include "qel/mesh/sync/sync_testing.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {
namespace {

// Pads the decimal number with zeros to 64 characters, so Digest(12) has 62 zeros and then "12".
// The tests get the number back with std::stoi, which ignores leading zeros.
CatalogInventoryEntry Digest(int n, uint64_t seq = 1, char hash = 'a', int64_t expires = 10) {
  std::string id = std::to_string(n);
  return {std::string(64 - id.size(), '0') + id, seq, std::string(64, hash), expires};
}

const std::vector<uint8_t> kSeed(16, 7);

// Works out every score independently of the selector and expects the five lowest, in ascending
// order.
TEST(GossipSelectionTest, KeepsTheLowestScoresUnderTheSeed) {
  std::vector<CatalogInventoryEntry> digests;
  for (int i = 0; i < 40; ++i) digests.push_back(Digest(i));
  auto picked = SelectGossipDigests(digests, kSeed, 5).value();
  ASSERT_EQ(picked.size(), 5u);
  auto score = [](const CatalogInventoryEntry& d) {
    // The score covers the Merkle leaf hash, so node id, sequence, record hash and expiry all
    // influence the rank. The leaf is decoded first because the hash takes its raw bytes, not its
    // text.
    auto leaf = DecodeCatalogHash(CatalogMerkleLeafHash(d.nodeId, d.seq, d.recordHash, d.expiresAt).value()).value();
    base::Sha256Hasher h;
    // The explicit length of 37 is 36 visible characters plus the NUL. Without it the string_view
    // would stop before the NUL and every score would differ.
    h.Update(std::string_view("qel:mesh:catalog-gossip-selection:v1\0", 37));
    h.Update(std::span<const uint8_t>(kSeed));
    // One separating NUL byte; without the length of 1 this would be an empty view and add nothing
    // to the hash.
    h.Update(std::string_view("\0", 1));
    h.Update(std::span<const uint8_t>(leaf));
    auto s = h.Finish();
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  std::vector<std::vector<uint8_t>> scores;
  for (const auto& d : digests) scores.push_back(score(d));
  // Vectors of bytes compare from the first byte on, so this orders the hashes as big-endian
  // numbers.
  std::sort(scores.begin(), scores.end());
  for (size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(score(picked[i]), scores[i]) << i;
  // Another seed ranks differently; the same seed the same.
  EXPECT_EQ(SelectGossipDigests(digests, kSeed, 5).value(), picked);
  EXPECT_NE(SelectGossipDigests(digests, std::vector<uint8_t>(16, 8), 5).value(), picked);
  EXPECT_EQ(SelectGossipDigests(digests, kSeed, 0).error().Text(), "gossip digest limit must be between 1 and 256");
}

// Trimming must rank requests exactly as SelectGossipDigests ranks their digests, and each reason
// must move along with its digest.
TEST(GossipSelectionTest, TrimsRecordRequestsBySeedOnlyAboveTheLimit) {
  std::vector<CatalogRecordRequest> requests;
  // Tying the reason to the parity of the node number lets the loop below check the pairing after
  // the reordering: 7 must still be "missing" and 8 "newer".
  for (int i = 0; i < 40; ++i) requests.push_back({Digest(i), i % 2 ? "missing" : "newer"});
  auto trimmed = SelectGossipRecordRequests(requests, kSeed, 32).value();
  ASSERT_EQ(trimmed.size(), 32u);
  std::vector<CatalogInventoryEntry> digests;
  for (const auto& r : requests) digests.push_back(r.digest);
  auto order = SelectGossipDigests(digests, kSeed, 32).value();
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(trimmed[i].digest, order[i]);
    int n = std::stoi(trimmed[i].digest.nodeId);
    EXPECT_EQ(trimmed[i].reason, n % 2 ? "missing" : "newer");
  }
  // Exactly 32 requests fit the limit, so the list comes back in its input order and not in score
  // order.
  requests.resize(32);
  EXPECT_EQ(SelectGossipRecordRequests(requests, kSeed, 32).value(), requests);
}

// Node 1 is unknown locally, so it is missing. Node 2 has remote sequence 1 against local 2 and is
// stale; node 4 is the reverse and newer. Nodes 3 and 5 have equal sequences but differ in expiry
// (10 against 11) and in hash, so both conflict. Node 6 matches in full and is a duplicate.
TEST(GossipMergeTest, ClassifiesRemoteDigests) {
  std::vector<CatalogInventoryEntry> local = {Digest(2, 2), Digest(3, 2, 'a', 10), Digest(4, 1), Digest(5, 2, 'a'),
                                              Digest(6, 1)};
  std::vector<CatalogInventoryEntry> remote = {Digest(1),    Digest(2, 1),      Digest(3, 2, 'a', 11),
                                               Digest(4, 2), Digest(5, 2, 'b'), Digest(6, 1)};
  auto merged = MergeGossipDigests(local, remote, 256).value();
  std::vector<std::pair<int, std::string>> got;
  for (const auto& r : merged.requests) got.emplace_back(std::stoi(r.digest.nodeId), r.reason);
  EXPECT_EQ(got,
            (std::vector<std::pair<int, std::string>>{{1, "missing"}, {3, "conflict"}, {4, "newer"}, {5, "conflict"}}));
  // Conflicts are reported in a list of their own and also requested, so nodes 3 and 5 appear in
  // both places.
  EXPECT_EQ(merged.conflicts.size(), 2u);
  EXPECT_EQ(merged.stale, 1);
  EXPECT_EQ(merged.duplicates, 1);
  // The local list has five entries and fits the limit of 5; the six remote ones do not, and the
  // whole merge fails instead of being cut short.
  EXPECT_EQ(MergeGossipDigests(local, remote, 5).error().Text(), "gossip digest batch exceeds the negotiated limit");
}

TEST(GossipValidatorsTest, ExchangeRequestRules) {
  const std::string seed = EncodeGossipRoundSeed(kSeed).value();
  // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters without padding.
  ASSERT_EQ(seed.size(), 22u);
  struct Case {
    std::string name;
    GossipExchangeRequestV1 request;
    std::string text;  // empty: valid
  };
  // An empty digest list is valid but an absent one is not. The short seed keeps 20 of 22
  // characters, which is 120 bits or 15 bytes. The padded seed has the right bytes but is refused
  // for its "==".
  std::vector<Case> cases = {
      {"empty digests", {1, seed, 5, std::vector<CatalogInventoryEntry>{}}, ""},
      {"absent digests", {1, seed, 5, std::nullopt}, "catalog gossip request is invalid: digests must be a JSON array"},
      {"limit 0",
       {1, seed, 0, std::vector<CatalogInventoryEntry>{}},
       "catalog gossip request is invalid: limit must be between 1 and 256"},
      {"limit 257",
       {1, seed, 257, std::vector<CatalogInventoryEntry>{}},
       "catalog gossip request is invalid: limit must be between 1 and 256"},
      {"padded seed", {1, seed + "==", 5, std::vector<CatalogInventoryEntry>{}}, "invalid roundSeed"},
      {"15-byte seed",
       {1, EncodeGossipRoundSeed(std::vector<uint8_t>(16, 1)).value().substr(0, 20), 5,
        std::vector<CatalogInventoryEntry>{}},
       "invalid roundSeed"},
      {"version 2",
       {2, seed, 5, std::vector<CatalogInventoryEntry>{}},
       "catalog gossip request is invalid: unsupported catalog gossip protocol version 2"},
      {"repeated node",
       {1, seed, 5, std::vector<CatalogInventoryEntry>{Digest(1), Digest(1)}},
       "catalog gossip request is invalid: invalid digest batch: catalog inventory repeats nodeId"},
  };
  for (const auto& c : cases) {
    auto st = ValidateGossipExchangeRequestV1(c.request);
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      // A valid case has no error to look at, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrCatalogGossipRequestInvalid)) << c.name;
    // Matches part of the text, so a case may name only the fragment that matters to it.
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << c.name << ": " << st.error().Text();
  }
  // A JSON null decodes without error yet fails validation, just as an absent list does; only []
  // stands for no digests.
  GossipExchangeRequestV1 absent;
  ASSERT_TRUE(
      base::DecodeJSONStrict(R"({"version":1,"roundSeed":")" + seed + R"(","limit":5,"digests":null})", absent));
  EXPECT_FALSE(ValidateGossipExchangeRequestV1(absent));
}

// A service that answers from fixed values.
struct FixedService : MeshGossipService {
  base::Result<GossipExchangeResult> Exchange(const base::Context&, std::string_view, MeshTime,
                                              const GossipExchangeRequestV1&) const override {
    GossipExchangeResult r;
    r.response = NewGossipExchangeResponseV1({});
    return r;
  }
  // Fails on each call, which gives the advertisements route a changed digest to translate into
  // its 409 answer.
  base::Result<GossipAdvertisementsResponseV1> Advertisements(const base::Context&,
                                                              const GossipAdvertisementsRequestV1&,
                                                              MeshTime) const override {
    return base::Fail(base::Error::Coded(ErrCatalogGossipDigestChanged, "catalog gossip digest changed: gone"));
  }
};

TEST(GossipRoutesTest, GateBudgetsAndAnswers) {
  auto clock = std::make_shared<base::FakeClock>(synctest::kNow);
  // The budget is a burst of 20 that refills at 0.5 a second; the counts and the clock step below
  // depend on these two numbers.
  auto limiter = std::make_shared<base::KeyedLimiter>(0.5, 20, 100000, std::chrono::minutes(30));
  MeshGossipHandler handler(std::make_shared<FixedService>(), limiter, clock);
  const std::string seed = EncodeGossipRoundSeed(kSeed).value();
  const std::string exchange = R"({"version":1,"roundSeed":")" + seed + R"(","limit":5,"digests":[]})";
  auto call = [&](bool exchangeRoute, std::string body, std::string peer = std::string(64, 'e'),
                  std::string method = "POST") {
    base::http::Request r;
    r.method = method;
    r.headers.Set("Content-Type", "application/json; charset=utf-8");
    r.body = std::move(body);
    // An empty peer leaves the context without an authenticated relay, which is how the 401 case
    // is made.
    if (!peer.empty()) r.ctx = synctest::AsPeer(r.ctx, peer);
    return (exchangeRoute ? handler.HandleExchange(r) : handler.HandleAdvertisements(r)).response();
  };
  auto get = call(true, "", std::string(64, 'e'), "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(call(true, exchange, "").status, 401);
  // An empty body gets a different message from JSON that arrives but does not fit the request,
  // which is checked further down.
  EXPECT_NE(call(true, "").body.find("The catalog gossip request body is invalid."), std::string::npos);

  auto ok = call(true, exchange, std::string(64, 'a'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"version":1,"type":"catalog_gossip_exchange","digests":[]})");  // no newline
  // The call above and these 19 use up the burst of 20 for this peer, so the next one is refused.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(call(true, exchange, std::string(64, 'a')).status, 200);
  auto refused = call(true, exchange, std::string(64, 'a'));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  // 2000 ms at 0.5 a second earns back one request, enough for the call that follows.
  clock->Advance(2000);
  EXPECT_EQ(call(true, exchange, std::string(64, 'a')).status, 200);

  auto extra = call(true, R"({"version":1,"x":1})");
  EXPECT_NE(extra.body.find("The catalog gossip request JSON is invalid."), std::string::npos);
  GossipAdvertisementsRequestV1 pull{1, {{Digest(1), "missing"}}};
  auto changed = call(false, base::EncodeJSON(pull).value());
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.headers.Get("Retry-After"), "1");
  EXPECT_NE(changed.body.find("gossip_digest_changed"), std::string::npos);
}

// The resolver and the answer are shared with the client, by pointer and by reference, so changing
// them between calls changes what the next call meets.
TEST(GossipPeerClientTest, MapsRemoteAnswersAndRefusesIncapablePeers) {
  auto clock = std::make_shared<base::FakeClock>(synctest::kNow);
  struct Resolver : outbox::AdvertisementResolver {
    std::optional<RelayAdvertisement> record;
    base::Result<std::optional<RelayAdvertisement>> ResolveAdvertisement(
        const base::Context&, const outbox::AdvertisementResolutionRequest& request) override {
      EXPECT_EQ(request.targetType, "gossip_peer");
      return record;
    }
  };
  auto resolver = std::make_shared<Resolver>();
  // Counts transport calls, to show that a peer without the needed capability is refused before
  // anything is sent.
  int sent = 0;
  transport::ForwardError answer;
  answer.code = "gossip_digest_changed";
  answer.httpStatus = 409;
  answer.retryAfter = std::chrono::seconds(1);
  GossipPeerClient client(
      [&](const base::Context&, const transport::ForwardTarget&, std::string_view, std::string_view) {
        ++sent;
        transport::AuthenticatedJSONOutcome out;
        out.err = answer.ToError();
        return out;
      },
      resolver, clock);
  auto ad = synctest::Ad(synctest::NewIdentity(), 1, "", [](auto& p) { p.capabilities.discoveryProvider = false; });
  resolver->record = ad;
  GossipAdvertisementsRequestV1 pull{1, {{Digest(1), "missing"}}};
  auto incapable = client.PullCatalogAdvertisements(base::Context::Background(), ad.nodeId, pull);
  ASSERT_FALSE(incapable);
  EXPECT_EQ(incapable.error().As<GossipPeerError>()->code, "gossip_peer_capability_unavailable");
  EXPECT_EQ(sent, 0);

  // A new identity with its capabilities left as they are gets past the check and reaches the
  // transport.
  ad = synctest::Ad(synctest::NewIdentity(), 1);
  resolver->record = ad;
  auto changed = client.PullCatalogAdvertisements(base::Context::Background(), ad.nodeId, pull);
  ASSERT_FALSE(changed);
  const auto* pe = changed.error().As<GossipPeerError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->errorClass, "remote_problem");
  EXPECT_EQ(pe->httpStatus, 409);
  EXPECT_EQ(pe->retryAfter, std::chrono::seconds(1));
  // The remote code becomes the same error value that the local service uses, so callers can test
  // for a changed digest without caring which side noticed it.
  EXPECT_TRUE(changed.error().Is(ErrCatalogGossipDigestChanged));
  // The wait stays readable through the wrapping error, for code that knows only the transport
  // helper.
  EXPECT_EQ(transport::MeshPeerRetryAfter(changed.error()), std::chrono::seconds(1));

  // Only the code changes; the status is still 409. The class therefore follows the code and not
  // the HTTP status.
  answer.code = "target_response_invalid";
  auto invalid = client.PullCatalogAdvertisements(base::Context::Background(), ad.nodeId, pull);
  EXPECT_EQ(invalid.error().As<GossipPeerError>()->errorClass, "response_validation");
  EXPECT_TRUE(invalid.error().Is(ErrRemoteGossipResponseInvalid));
}

}  // namespace
}  // namespace qel::mesh::sync
