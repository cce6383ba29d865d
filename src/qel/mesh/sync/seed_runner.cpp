/*
 * Seeds the catalog from a list of URLs, with one thread for each. Run prepares the discover
 * function and starts the threads; each goes through Seed, which discovers an advertisement,
 * ingests it and may then probe the relay. The threads share the discover function, the ingestor
 * and the probe, so all three must allow concurrent calls. A failing seed ends only its own
 * thread, and Run reports nothing but the state of the context.
 */
#include "qel/mesh/sync/seed_runner.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "qel/base/diagnostics.hpp"
#include "qel/base/log.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/sync/catalog_runtime.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Status;

namespace {

using namespace std::chrono_literals;

constexpr auto kSeedDiscoverTimeout = 10s;
constexpr auto kSeedProbeTimeout = 30s;
constexpr int kSeedProbeAttempts = 3;

bool Canceled(const Error& err) { return err.Is(base::ErrCanceled); }

}  // namespace

// The order matters for an error that matches several kinds: an identity error that also carries a
// deadline gets its identity code, not "timeout".
std::string RelaySeedErrorCode(const Error& err) {
  if (err.Is(ErrRelayIdentityEndpointRejected)) return "endpoint_rejected";
  if (err.Is(ErrRelayIdentityRejected)) return "identity_rejected";
  if (err.Is(ErrRelayIdentityUnavailable)) return "identity_unavailable";
  if (err.Is(base::ErrDeadlineExceeded)) return "timeout";
  return "unknown";
}

RelaySeedProbe DhtSeedProbe(std::shared_ptr<dht::DHTPeerClientOps> client, std::string localNodeID) {
  return [client = std::move(client), localNodeID = std::move(localNodeID)](const base::Context& ctx,
                                                                            const RelayAdvertisement& ad) -> Status {
    // An advertisement that cannot be hashed fails the probe here, before the peer is contacted.
    std::string hash = QEL_TRY(CatalogRecordHash(ad));
    dht::RoutingPeer peer{ad.nodeId, std::move(hash), ad.seq, ad.expiresAt, 0, false, ""};
    QEL_TRY(client->FindNode(ctx, peer, localNodeID, 1));
    return base::Ok();
  };
}

RelaySeedCatalogRunner::RelaySeedCatalogRunner(std::vector<std::string> urls, base::http::EndpointPolicy policy,
                                               std::shared_ptr<discovery::BootstrapAdvertisementIngestor> ingestor,
                                               RelaySeedProbe authenticate, int64_t authenticateLimit,
                                               std::shared_ptr<const base::Clock> clock, RelaySeedDiscover discover)
    : urls_(std::move(urls)),
      policy_(std::move(policy)),
      ingestor_(std::move(ingestor)),
      authenticate_(std::move(authenticate)),
      authenticateLimit_(authenticateLimit),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      discover_(std::move(discover)) {}

Status RelaySeedCatalogRunner::Run(const base::Context& ctx) const {
  // Tested before the context, so a runner with nothing to do succeeds even when the context has
  // already ended.
  if (urls_.empty() || !ingestor_) return base::Ok();
  RelaySeedDiscover discover = discover_;
  std::shared_ptr<RelayIdentityClient> identity;
  if (!discover) {
    identity = std::make_shared<RelayIdentityClient>(policy_, kSeedDiscoverTimeout);
    discover = [identity](const base::Context& c, std::string_view url) { return identity->Discover(c, url); };
  }
  {
    // The threads hold references to ctx and discover. Leaving this block joins them, so the
    // connections are closed and the context is checked only after the last Seed has returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(urls_.size());
    for (size_t p = 0; p < urls_.size(); ++p) {
      tasks.emplace_back([this, &ctx, &discover, p] { Seed(ctx, discover, urls_[p], p); });
    }
  }
  if (identity) identity->CloseIdleConnections();
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

void RelaySeedCatalogRunner::Seed(const base::Context& ctx, const RelaySeedDiscover& discover, const std::string& url,
                                  size_t position) const {
  const std::string source = discovery::RelaySeedURLCatalogSource(url);
  // One 10 s budget covers both discovery and ingestion.
  const base::Context bounded = ctx.WithTimeout(kSeedDiscoverTimeout);
  auto ad = discover(bounded, url);
  if (!ad) {
    // Cancellation is the caller's own doing and is not logged; a timeout is, with the code
    // "timeout".
    if (!Canceled(ad.error())) {
      base::Logf("mesh relay URL seed rejected source={} code={}", source, RelaySeedErrorCode(ad.error()));
    }
    return;
  }
  const discovery::BootstrapIngestOutcome ingested =
      ingestor_->Ingest(bounded, {*ad}, source, FromUnixMilli(clock_->NowMillis()));
  if (ingested.err) {
    if (!Canceled(*ingested.err)) {
      base::Logf("mesh relay URL seed ingestion completed source={} rejected={}", source, ingested.report.rejected);
    }
    return;
  }
  // Positions count from 0, so a limit of 2 allows probes for the first two URLs, and a limit of 0
  // or less for none. A skipped or rejected seed does not pass its turn on to a later one.
  if (ingested.report.rejected != 0 || !authenticate_ || static_cast<int64_t>(position) >= authenticateLimit_) return;

  // The probe's own deadline comes from the runner's context, not from the
  // discovery deadline that may be nearly spent.
  const base::Context probing = ctx.WithTimeout(kSeedProbeTimeout);
  bool ok = false;
  // The 30 s span all attempts and the waits between them, not each attempt.
  for (int attempt = 1; attempt <= kSeedProbeAttempts; ++attempt) {
    auto st = authenticate_(probing, *ad);
    if (st) {
      ok = true;
      break;
    }
    if (probing.Done() || attempt == kSeedProbeAttempts) break;
    // The peer's own retry delay is used if it is longer than 1 s. Three attempts mean at most two
    // waits.
    const auto delay = std::max<std::chrono::nanoseconds>(transport::MeshPeerRetryAfter(st.error()), 1s);
    if (!WaitMeshGossip(probing, delay)) break;
  }
  base::Diagnostic("seed_authenticated_probe", base::DiagnosticFields{{"peerNodeId", ad->nodeId}, {"ok", ok}});
}

}  // namespace qel::mesh::sync
