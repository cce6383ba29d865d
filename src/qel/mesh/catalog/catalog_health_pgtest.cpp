/*
 * Runs health admission against a real catalog database and a small HTTP server in the same
 * process that plays the advertised relay. An upsert validates the advertisement under policy_,
 * then probes through probePolicy_, whose resolver sends the relay's public name to 127.0.0.1. The
 * server counts requests in probes_ and names healthNode_ in its answer, so a test can make the
 * relay look wrong and see whether a probe took place. Results are read back from the merge
 * disposition and the endpoint table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/http/http_server.hpp"
#include "qel/mesh/catalog/catalog_health.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using catalogtest::At;
using catalogtest::kNow;
using D = CatalogMergeDisposition;

// Stands for the local relay and must differ from the generated relay's id, because a store skips
// admission for its own advertisement.
const std::string kSelf(64, '3');

// relay.example.com is this machine; every other name is unknown.
class TestResolver final : public base::http::IPResolver {
 public:
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const Context&, const std::string& host) const override {
    if (host == "relay.example.com") return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("127.0.0.1")};
    return base::Fail(base::Error("no such host"));
  }
};

// Immediate health admission in front of the real catalog, probing a relay
// on 127.0.0.1 whose health document names whoever the test says.
class CatalogHealthPgTest : public catalogtest::CatalogPgTest {
 protected:
  void SetUp() override {
    CatalogPgTest::SetUp();
    if (HasFatalFailure()) return;
    auto pair = unsea::GenerateRandomPair().value();
    relay_ = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
    // The server names the right relay unless a test changes this, so probes succeed by default.
    healthNode_ = relay_.NodeID();

    // Port 0 lets the system pick a free port. The listener has to exist before origin_ is built,
    // since the port is known only then.
    auto listener = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener.has_value());
    // A public relay name that the probe's policy resolves to the test
    // server; stored advertisements are validated without resolving it.
    origin_ = fmt::format("http://relay.example.com:{}", listener->Port());
    base::http::ServerOptions opts;
    opts.ioThreads = 1;
    // Runs on the server's own thread, which is why the counter is atomic and healthNode_ is read
    // under the mutex.
    opts.handler = base::http::Handler([this](Request&) -> Reply {
      probes_++;
      Response r;
      r.headers.Set("Content-Type", "application/json; charset=utf-8");
      std::lock_guard lock(mu_);
      r.body = fmt::format(R"({{"ok":true,"service":"qelserver","nodeId":"{}","serverPub":"{}"}})", healthNode_,
                           relay_.ServerPub());
      return r;
    });
    server_ = std::make_unique<base::http::Server>(std::move(opts));
    ASSERT_TRUE(server_->Start(std::move(*listener)).has_value());

    // Only the probing policy may reach loopback. The validating policy uses another resolver and
    // gets no such permission, so the advertisement has to carry a public name.
    probePolicy_.allowHTTP = true;
    probePolicy_.allowLoopback = true;
    probePolicy_.resolver = std::make_shared<TestResolver>();
    policy_.allowHTTP = true;
    policy_.resolver = std::make_shared<IdentityEndpointResolver>();
    // The HTTP client is made from the policy during this call, so the policy's fields must be set
    // beforehand.
    store_->EnableHealthAdmission(probePolicy_, kSelf);
  }
  void TearDown() override {
    // The client lets go of its idle connections before the server closes. Both pointers are
    // tested because SetUp may have stopped before setting them.
    if (store_) store_->CloseIdleConnections();
    if (server_) server_->Close();
  }

  RelayAdvertisement Ad(uint64_t seq, std::vector<std::string> urls) {
    auto p = catalogtest::AdPayload(relay_, seq, kNow);
    p.capabilities.meshRouting = false;
    p.endpoints.clear();
    // Priorities fall with the list position: two URLs get 10 and 9.
    int64_t priority = 10;
    for (const auto& u : urls) p.endpoints.push_back({u, "", priority--});
    return NewRelayAdvertisement(relay_, p).value();
  }

  base::Result<CatalogMergeResult> Upsert(const RelayAdvertisement& ad) {
    AdvertisementValidationOptions o;
    o.endpointPolicy = policy_;
    return store_->UpsertAdvertisement(ctx_, ad, "bootstrap:seed", o, At(kNow));
  }

  std::vector<std::pair<std::string, bool>> EndpointRows() {
    auto rows = pool().Query(
        ctx_, "SELECT endpoint, admitted FROM mesh_discovery_endpoints WHERE node_id = $1 ORDER BY endpoint",
        {relay_.NodeID()});
    EXPECT_TRUE(rows);
    std::vector<std::pair<std::string, bool>> out;
    // A failed query leaves the list empty, after the expectation above has recorded the failure.
    for (int i = 0; rows && i < rows->Size(); ++i) out.emplace_back((*rows)[i].Text(0), (*rows)[i].Bool(1));
    return out;
  }

  int64_t Records() {
    auto rows = pool().Query(ctx_, "SELECT count(*) FROM mesh_catalog_records");
    // A failed query gives -1, which no real count can equal, so it is not mistaken for an empty
    // table.
    return rows ? (*rows)[0].Int(0) : -1;
  }

  unsea::SigningIdentity relay_;
  std::string origin_;
  std::mutex mu_;
  std::string healthNode_;
  std::atomic<int> probes_{0};
  base::http::EndpointPolicy policy_;       // validation of advertisements
  base::http::EndpointPolicy probePolicy_;  // where probes connect
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(CatalogHealthPgTest, AdmittedRowAndHealthyProbeEnterTheMerge) {
  // One endpoint already admitted here (and unreachable), one that answers.
  const std::string known = "https://known.example.com";
  // The statement leaves out the admitted column; the checks below show that its default is true.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO mesh_discovery_endpoints (node_id, endpoint, updated_at) VALUES ($1, $2, $3)",
                          {relay_.NodeID(), known, kNow}));
  auto ad = Ad(1, {known, origin_});
  auto r = Upsert(ad);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->disposition, D::kInserted);
  // One probe for two endpoints: the admitted row spares the first, and the server answers for the
  // second.
  EXPECT_EQ(probes_, 1);
  // The order comes from the query's ORDER BY, not from the advertisement, where the known
  // endpoint is first.
  EXPECT_EQ(EndpointRows(), (std::vector<std::pair<std::string, bool>>{{origin_, true}, {known, true}}));

  // Both admitted now: no probe for the duplicate.
  r = Upsert(ad);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->disposition, D::kDuplicate);
  EXPECT_EQ(probes_, 1);
  // Both endpoints are admitted by now, so the first advertised one is returned, although nothing
  // has contacted it.
  EXPECT_EQ(*store_->PreferredEndpoint(ctx_, ad), known);
}

TEST_F(CatalogHealthPgTest, UnhealthyRelayIsUnavailableAndNothingIsWritten) {
  {
    std::lock_guard lock(mu_);
    // The server still answers 200 with a well-formed document, but for another node id, so the
    // probe fails on identity and not on the connection.
    healthNode_ = std::string(64, '9');
  }
  auto r = Upsert(Ad(1, {origin_}));
  ASSERT_TRUE(r) << r.error().Text();
  // With no endpoint left the upsert still succeeds as a call; the disposition carries the
  // refusal, and the record hash stays empty.
  EXPECT_EQ(r->disposition, D::kUnavailable);
  EXPECT_EQ(r->recordHash, "");
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(Records(), 0);
  EXPECT_TRUE(EndpointRows().empty());

  // The own advertisement skips admission.
  auto own = CatalogStore::Create(PoolPtr()).value();
  // This store's local id is the relay's own. It uses the same probing policy, so a probe would
  // raise the shared counter, which must stay at 1.
  own->EnableHealthAdmission(probePolicy_, relay_.NodeID());
  AdvertisementValidationOptions o;
  o.endpointPolicy = policy_;
  auto self = own->UpsertAdvertisement(ctx_, Ad(1, {origin_}), "self", o, At(kNow));
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->disposition, D::kInserted);
  EXPECT_EQ(probes_, 1);
}

TEST_F(CatalogHealthPgTest, ReachableUpsertProbesEvenWhenDeferred) {
  // Replaces the immediate admission that SetUp installed.
  store_->EnableDeferredHealthAdmission(probePolicy_, kSelf);
  AdvertisementValidationOptions o;
  o.endpointPolicy = policy_;
  auto r = store_->UpsertReachableAdvertisement(ctx_, Ad(1, {origin_}), "client-hint", o, At(kNow));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->disposition, D::kInserted);
  // The probe has already happened when the call returns, and its endpoint is stored as admitted.
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(EndpointRows(), (std::vector<std::pair<std::string, bool>>{{origin_, true}}));
}

TEST_F(CatalogHealthPgTest, PreferredEndpoint) {
  auto ad = Ad(1, {"https://a.example.com", "https://b.example.com"});
  // No row at all: the first advertised endpoint.
  EXPECT_EQ(*store_->PreferredEndpoint(ctx_, ad), "https://a.example.com");
  // The assertion ends just the lambda; the test itself goes on after a failed insert.
  auto row = [&](const std::string& url, bool admitted) {
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO mesh_discovery_endpoints (node_id, endpoint, admitted, updated_at) "
                            "VALUES ($1, $2, $3, $4)",
                            {relay_.NodeID(), url, admitted, kNow}));
  };
  // Now that the node has rows, the fallback to the first endpoint no longer applies: the first is
  // refused and the second is chosen.
  row("https://a.example.com", false);
  row("https://b.example.com", true);
  EXPECT_EQ(*store_->PreferredEndpoint(ctx_, ad), "https://b.example.com");
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_discovery_endpoints SET admitted = false"));
  // Rows exist but none is admitted. That is an error, unlike the case without rows at the start
  // of the test.
  EXPECT_EQ(store_->PreferredEndpoint(ctx_, ad).error().Text(), "no locally admitted endpoint");
}

}  // namespace
}  // namespace qel::mesh
