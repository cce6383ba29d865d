#pragma once

// Sync-peer selection: the relays this relay synchronises its catalog
// with, read from one fixed snapshot of the local catalog. Eligible are
// other public relays that offer catalog service and mesh routing over the
// required protocol and are not backing off; they are ranked by recent
// failures, then by a score stable for the pair of relays, and picked first
// one per failure domain.
//
// Select keeps at most candidateLimit candidates while it reads, so memory
// does not grow with the catalog. The selector is immutable; Select may run
// concurrently.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::sync {

inline constexpr std::string_view kCatalogPeerSelectionDomain = "qel:mesh:catalog-sync-peer-selection:v1";

using CatalogFailureDomainFn = std::function<std::string(const RelayAdvertisement&)>;

struct ScoredCatalogPeer {
  int64_t failures = 0;
  RelayAdvertisement advertisement;
  std::array<uint8_t, 32> score{};
  std::string failureDomain;
};

// -1, 0 or +1: fewer failures, then score, then node id.
int CompareScoredCatalogPeers(const ScoredCatalogPeer& a, const ScoredCatalogPeer& b);

class CatalogPeerSelector {
 public:
  // The backoff tracker (health) may be null.
  static base::Result<std::shared_ptr<CatalogPeerSelector>> Create(
      std::shared_ptr<CatalogSnapshotReader> reader, std::string localNodeID, int64_t maxPeers, int64_t syncPeers,
      std::string protocol, int pageSize, int64_t maxRecords, CatalogFailureDomainFn failureDomain,
      std::shared_ptr<transport::MeshPeerBackoffTracker> health, std::shared_ptr<const base::Clock> clock = nullptr);

  // Copies of at most selectionLimit advertisements, in selection order.
  base::Result<std::vector<RelayAdvertisement>> Select(const base::Context& ctx, MeshTime at) const;

  int64_t selectionLimit() const { return selectionLimit_; }
  int64_t candidateLimit() const { return candidateLimit_; }

 private:
  CatalogPeerSelector() = default;
  bool Eligible(const CatalogRecord& record, MeshTime at) const;
  void InsertStableCandidate(std::vector<ScoredCatalogPeer>& list, const RelayAdvertisement& ad) const;

  std::shared_ptr<CatalogSnapshotReader> reader_;
  std::string localNodeID_;
  int64_t selectionLimit_ = 0;
  int64_t candidateLimit_ = 0;
  std::string requiredProtocol_;
  int pageSize_ = 50;
  int64_t maxRecords_ = 0;
  CatalogFailureDomainFn failureDomain_;
  std::shared_ptr<transport::MeshPeerBackoffTracker> health_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::mesh::sync
