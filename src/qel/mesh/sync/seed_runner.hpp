#pragma once

// The seed-URL runner of the catalog runtime: one pass over the configured
// relay URLs, each read through the relay identity endpoint (10 s), written
// into the catalog under its "seed-url:" label and, for the first seeds
// while this relay runs a DHT, probed with an authenticated DHT call so
// that a peer session exists before the first lookups. It runs once and
// returns; failures are single log lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/dht/peer_client.hpp"
#include "qel/mesh/discovery/bootstrap.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::sync {

// Reads one relay's signed advertisement from its URL.
using RelaySeedDiscover =
    std::function<base::Result<RelayAdvertisement>(const base::Context& ctx, std::string_view url)>;
// One authenticated call to a freshly ingested seed.
using RelaySeedProbe = std::function<base::Status(const base::Context& ctx, const RelayAdvertisement& seed)>;

// "endpoint_rejected", "identity_rejected", "identity_unavailable",
// "timeout" or "unknown".
std::string RelaySeedErrorCode(const base::Error& err);

// The probe through the DHT: FindNode of this relay's own node id, limit 1,
// at the seed as an unhealthy routing peer made from its advertisement.
RelaySeedProbe DhtSeedProbe(std::shared_ptr<dht::DHTPeerClientOps> client, std::string localNodeID);

class RelaySeedCatalogRunner {
 public:
  // authenticate may be empty (no probes); only seeds at list positions
  // below authenticateLimit are probed. discover empty: a relay identity
  // client over the policy with a 10 s timeout, made per Run.
  RelaySeedCatalogRunner(std::vector<std::string> urls, base::http::EndpointPolicy policy,
                         std::shared_ptr<discovery::BootstrapAdvertisementIngestor> ingestor,
                         RelaySeedProbe authenticate, int64_t authenticateLimit,
                         std::shared_ptr<const base::Clock> clock = nullptr, RelaySeedDiscover discover = {});

  // One concurrent task per URL; returns once all have ended, with the
  // context's error when it ended first.
  base::Status Run(const base::Context& ctx) const;

 private:
  void Seed(const base::Context& ctx, const RelaySeedDiscover& discover, const std::string& url, size_t position) const;

  std::vector<std::string> urls_;
  base::http::EndpointPolicy policy_;
  std::shared_ptr<discovery::BootstrapAdvertisementIngestor> ingestor_;
  RelaySeedProbe authenticate_;
  int64_t authenticateLimit_ = 0;
  std::shared_ptr<const base::Clock> clock_;
  RelaySeedDiscover discover_;
};

}  // namespace qel::mesh::sync
