/*
 * Runs the seed runner against fakes for discovery, ingestion and probing. Four URLs take four
 * different paths through one pass, and the maps filled by the fakes show afterwards how far each
 * one got. The fakes are called from several threads at once, so each one that changes data locks
 * a mutex.
 */
#include "qel/mesh/sync/seed_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/sync/sync_testing.hpp"

namespace qel::mesh::sync {
namespace {

// Records what was ingested; rejects the advertisements of `rejected`.
struct FakeIngestor : discovery::BootstrapAdvertisementIngestor {
  std::mutex mu;
  std::map<std::string, std::string> sources;  // node id -> label
  std::set<std::string> rejected;
  discovery::BootstrapIngestOutcome Ingest(const base::Context&, const std::vector<RelayAdvertisement>& ads,
                                           std::string_view source, MeshTime) override {
    std::lock_guard lock(mu);
    discovery::BootstrapIngestOutcome out;
    for (const auto& ad : ads) {
      // A rejection is counted in the report and leaves err unset, so the runner has to look at
      // both.
      if (rejected.contains(ad.nodeId)) {
        ++out.report.rejected;
        continue;
      }
      sources[ad.nodeId] = std::string(source);
      ++out.report.inserted;
    }
    return out;
  }
};

// Seeds: position 0 probes fine at the second attempt, position 1 ingests
// with a rejection, position 2 is beyond the probe limit, position 3 cannot
// be read.
TEST(RelaySeedRunnerTest, IngestsEveryReadableSeedAndProbesTheFirstAccepted) {
  std::vector<RelayAdvertisement> ads;
  for (int i = 0; i < 3; ++i) ads.push_back(synctest::Ad(synctest::NewIdentity(), 1));
  const std::vector<std::string> urls = {"https://seed-0.example", "https://seed-1.example", "https://seed-2.example",
                                         "https://seed-3.example"};
  auto ingestor = std::make_shared<FakeIngestor>();
  ingestor->rejected.insert(ads[1].nodeId);
  std::mutex mu;
  std::map<std::string, int> probes;
  // The first call for a node fails and the next succeeds, so a seed that is probed at all needs
  // exactly two calls in this pass. The context passed to Run has no deadline, so the one seen
  // here must come from the runner.
  auto probe = [&](const base::Context& ctx, const RelayAdvertisement& ad) -> base::Status {
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::lock_guard lock(mu);
    if (++probes[ad.nodeId] == 1) return base::Fail(base::Error("peer did not answer"));
    return base::Ok();
  };
  auto discover = [&](const base::Context&, std::string_view url) -> base::Result<RelayAdvertisement> {
    for (size_t i = 0; i < ads.size(); ++i) {
      if (url == urls[i]) return ads[i];
    }
    // Only the fourth URL gets here, as there are three advertisements for four URLs.
    return base::Fail(base::Error::Coded(ErrRelayIdentityUnavailable, "relay identity unavailable: refused"));
  };
  // With a limit of 2, positions 0 and 1 may be probed, but 1 is rejected on ingestion, which
  // leaves position 0 alone.
  RelaySeedCatalogRunner runner(urls, {}, ingestor, probe, 2, nullptr, discover);
  ASSERT_TRUE(runner.Run(base::Context::Background()));

  // Run has joined its threads, so the maps can be read without the locks.
  EXPECT_EQ(ingestor->sources.size(), 2u);
  EXPECT_EQ(ingestor->sources[ads[0].nodeId], discovery::RelaySeedURLCatalogSource(urls[0]));
  EXPECT_EQ(ingestor->sources[ads[2].nodeId], discovery::RelaySeedURLCatalogSource(urls[2]));
  EXPECT_EQ(probes, (std::map<std::string, int>{{ads[0].nodeId, 2}}));

  // An ended context ends the pass with its error; nothing without URLs.
  auto ended = base::Context::Background().WithCancel();
  ended.Cancel();
  // The fakes ignore the context, so this error comes from the check Run makes after its threads
  // have ended.
  EXPECT_TRUE(runner.Run(ended).error().Is(base::ErrCanceled));
  // Without URLs, Run returns before it looks at the ended context.
  EXPECT_TRUE(RelaySeedCatalogRunner({}, {}, ingestor, probe, 2).Run(ended));
}

TEST(RelaySeedRunnerTest, ErrorCodes) {
  // The deadline error is wrapped to show that a code is found through the chain of causes, not
  // only on the outermost error.
  const std::vector<std::pair<base::Error, std::string>> cases = {
      {base::Error::Coded(ErrRelayIdentityEndpointRejected, "x"), "endpoint_rejected"},
      {base::Error::Coded(ErrRelayIdentityRejected, "x"), "identity_rejected"},
      {base::Error::Coded(ErrRelayIdentityUnavailable, "x"), "identity_unavailable"},
      {base::Error(base::ErrDeadlineExceeded).Wrap("discover"), "timeout"},
      {base::Error("other"), "unknown"},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(RelaySeedErrorCode(err), code) << err.Text();
}

}  // namespace
}  // namespace qel::mesh::sync
