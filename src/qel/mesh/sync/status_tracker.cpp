#include "qel/mesh/sync/status_tracker.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qel/config/mesh_config.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int64_t kStorageCacheMs = 30'000;

Result<std::string> trackerMode(std::string_view mode) {
  auto normalized = config::NormalizeCatalogMode(mode, true);
  if (!normalized || *normalized == "routing-only") {
    return Fail(Error("catalog status tracker requires full or adaptive catalog mode"));
  }
  return *normalized;
}

bool validNodeID(std::string_view id) { return validateCatalogNodeID(id).has_value(); }

}  // namespace

Result<std::shared_ptr<CatalogStatusTracker>> CatalogStatusTracker::Create(CatalogStatusTrackerOptions o) {
  if (!o.Reader) return Fail(Error("catalog status tracker requires a snapshot reader"));
  if (!validNodeID(o.LocalNodeID)) return Fail(Error("catalog status tracker requires a valid local nodeId"));
  std::string mode = QEL_TRY(trackerMode(o.CatalogMode));
  if (o.MinReadyRecords <= 0) o.MinReadyRecords = 64;
  if (o.MinReadyFailureDomains <= 0) o.MinReadyFailureDomains = 4;
  if (o.MinRecentSyncDomains <= 0) o.MinRecentSyncDomains = 2;
  if (o.MinRecentSyncDomains > o.MinReadyFailureDomains) {
    return Fail(Error("recent sync domain requirement cannot exceed the ready failure-domain requirement"));
  }
  if (o.SyncFreshness <= std::chrono::nanoseconds::zero()) o.SyncFreshness = std::chrono::minutes(35);
  if (o.PageSize <= 0) o.PageSize = 50;
  if (o.PageSize > 50) return Fail(Error("catalog status page size cannot exceed 50"));
  if (o.MaxRecords <= 0) o.MaxRecords = unsea::kMaxSafeJSONInteger;
  if (!o.Clock) o.Clock = base::DefaultClock();
  std::shared_ptr<CatalogStatusTracker> t(new CatalogStatusTracker());
  t->catalogMode_ = mode;
  t->maxRecords_ = o.MaxRecords;
  t->options_ = std::move(o);
  return t;
}

int64_t CatalogStatusTracker::millis(MeshTime at) const {
  return at == MeshTime{} ? options_.Clock->NowMillis() : unixMilli(at);
}

void CatalogStatusTracker::MarkStarted() {
  std::lock_guard lock(mu_);
  started_ = true;
}

bool CatalogStatusTracker::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

base::Status CatalogStatusTracker::SetCatalogMode(std::string_view mode, int64_t maxRecords) {
  std::string normalized = QEL_TRY(trackerMode(mode));
  {
    std::unique_lock lock(policyMu_);
    catalogMode_ = std::move(normalized);
    maxRecords_ = maxRecords <= 0 ? unsea::kMaxSafeJSONInteger : maxRecords;
  }
  std::lock_guard lock(coverageMu_);
  coverage_ = {};
  return base::Ok();
}

void CatalogStatusTracker::RecordAntiEntropyResult(std::string_view peerNodeID, const CatalogAntiEntropyResult& r,
                                                   MeshTime at) {
  if (!validNodeID(peerNodeID)) return;
  const int64_t ms = millis(at);
  {
    std::lock_guard lock(mu_);
    started_ = true;
    recentSuccessfulPeerAt_[std::string(peerNodeID)] = ms;
    lastAntiEntropyAt_ = std::max(lastAntiEntropyAt_, ms);
    antiEntropy_.peerSuccessCount++;
    antiEntropy_.lastComparedPrefixes = r.ComparedPrefixes;
    antiEntropy_.lastComparedInventories = r.ComparedInventories;
    antiEntropy_.lastRequestedRecords = r.RequestedRecords;
    antiEntropy_.lastInsertedRecords = r.Inserted;
    antiEntropy_.lastUpdatedRecords = r.Updated;
    antiEntropy_.lastDuplicateRecords = r.Duplicates;
    antiEntropy_.lastStaleRecords = r.Stale;
    antiEntropy_.lastConflictRecords = r.Conflicts;
    lastErrorCode_.clear();
  }
  std::lock_guard lock(coverageMu_);
  coverage_ = {};
}

void CatalogStatusTracker::RecordAntiEntropySuccess(std::string_view peerNodeID, MeshTime at) {
  RecordAntiEntropyResult(peerNodeID, {}, at);
}

void CatalogStatusTracker::recordFailure(std::string_view code, MeshTime at, bool round) {
  const int64_t ms = millis(at);
  std::lock_guard lock(mu_);
  started_ = true;
  lastAntiEntropyFailureAt_ = ms;
  lastErrorCode_ = code.empty() ? "catalog_sync_failed" : std::string(code);
  (round ? antiEntropy_.roundFailureCount : antiEntropy_.peerFailureCount)++;
}

void CatalogStatusTracker::RecordAntiEntropyFailure(std::string_view code, MeshTime at) {
  recordFailure(code, at, true);
}
void CatalogStatusTracker::RecordAntiEntropyPeerFailure(std::string_view code, MeshTime at) {
  recordFailure(code, at, false);
}

bool CatalogStatusTracker::fallbackCandidate(const CatalogRecord& record, int64_t nowMs) const {
  const RelayAdvertisement& ad = record.Advertisement;
  if (ad.nodeId == options_.LocalNodeID || ad.scope != "public") return false;
  if (!ad.capabilities.clientMailbox || !ad.capabilities.meshRouting) return false;
  const auto& protocols = ad.capabilities.protocols;
  if (std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) return false;
  if (ad.expiresAt <= nowMs) return false;
  auto digest = CatalogInventoryEntryFromAdvertisement(ad);
  return digest && digest->recordHash == record.RecordHash;
}

Result<CatalogStatusTracker::Coverage> CatalogStatusTracker::catalogCoverage(const base::Context& ctx, int64_t nowMs,
                                                                             const std::set<std::string>& tracked) {
  auto state = options_.Reader->State(ctx);
  if (!state) return Fail(Error::Wrapped("read catalog state for status: " + state.error().Text(), state.error()));
  std::lock_guard lock(coverageMu_);
  if (coverage_.initialized && coverage_.instanceID == state->InstanceID &&
      coverage_.generation == state->CurrentGeneration && nowMs < coverage_.validUntil &&
      std::includes(coverage_.trackedPeerIDs.begin(), coverage_.trackedPeerIDs.end(), tracked.begin(), tracked.end())) {
    return coverage_;
  }
  std::set<std::string> candidates, domains;
  int64_t validUntil = std::numeric_limits<int64_t>::max();
  auto peerDomains = std::make_shared<std::map<std::string, std::string>>();
  std::string after;
  while (true) {
    auto page = options_.Reader->ListSnapshot(ctx, state->InstanceID, state->CurrentGeneration, fromUnixMilli(nowMs),
                                              after, options_.PageSize);
    if (!page) return Fail(Error::Wrapped("read catalog snapshot for status: " + page.error().Text(), page.error()));
    if (page->SnapshotGeneration != state->CurrentGeneration || page->SnapshotAt != nowMs) {
      return Fail(ErrCatalogSnapshotChanged);
    }
    for (const auto& record : page->Records) {
      if (!fallbackCandidate(record, nowMs)) continue;
      const std::string& id = record.Advertisement.nodeId;
      candidates.insert(id);
      validUntil = std::min(validUntil, record.Advertisement.expiresAt);
      std::string domain = catalogPeerFailureDomain(record.Advertisement);
      if (!domain.empty()) domains.insert(domain);
      if (tracked.contains(id)) (*peerDomains)[id] = domain;
    }
    if (!page->HasMore) break;
    if ((page->Records.empty() && page->SkippedNodeIDs.empty()) || page->NextAfterNodeID <= after) {
      return Fail(Error("catalog status snapshot has an invalid continuation cursor"));
    }
    after = page->NextAfterNodeID;
  }
  coverage_ = Coverage{true,
                       state->InstanceID,
                       state->CurrentGeneration,
                       static_cast<int64_t>(candidates.size()),
                       static_cast<int64_t>(domains.size()),
                       validUntil,
                       tracked,
                       std::move(peerDomains)};
  return coverage_;
}

Result<std::optional<CatalogStorageMetrics>> CatalogStatusTracker::storageMetrics(const base::Context& ctx,
                                                                                  const CatalogState& state,
                                                                                  int64_t nowMs) {
  auto* reader = dynamic_cast<CatalogStorageMetricsReader*>(options_.Reader.get());
  if (!reader) return std::optional<CatalogStorageMetrics>();
  std::lock_guard lock(storageMu_);
  if (storage_.initialized && storage_.generation == state.CurrentGeneration && nowMs < storage_.validUntil) {
    return std::optional<CatalogStorageMetrics>(storage_.metrics);
  }
  auto metrics = reader->CatalogStorageMetrics(ctx, fromUnixMilli(nowMs));
  if (!metrics) return Fail(Error::Wrapped("read catalog storage metrics: " + metrics.error().Text(), metrics.error()));
  if (metrics->Generation != state.CurrentGeneration) return Fail(ErrCatalogSnapshotChanged);
  storage_ = {true, state.CurrentGeneration, nowMs + kStorageCacheMs, *metrics};
  return std::optional<CatalogStorageMetrics>(*metrics);
}

Result<CatalogOperationalStatus> CatalogStatusTracker::Status(const base::Context& ctx, MeshTime at) {
  if (auto err = ctx.Err()) return Fail(*err);
  const int64_t now = millis(at);
  const int64_t cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(options_.SyncFreshness).count();

  if (options_.RecentDiscoverySuccesses) {
    auto recent = options_.RecentDiscoverySuccesses(ctx, cutoff);
    if (!recent) return Fail(recent.error());
    std::lock_guard lock(mu_);
    for (const auto& [id, ms] : *recent) {
      if (ms > lastAntiEntropyAt_) {
        lastAntiEntropyAt_ = ms;
        started_ = true;
      }
    }
    recentSuccessfulPeerAt_ = std::move(*recent);
  }
  auto state = options_.Reader->State(ctx);
  if (!state) return Fail(Error::Wrapped("read catalog state for status: " + state.error().Text(), state.error()));
  std::optional<CatalogStorageMetrics> storage = QEL_TRY(storageMetrics(ctx, *state, now));
  std::string mode;
  {
    std::shared_lock lock(policyMu_);
    mode = catalogMode_;
  }
  std::set<std::string> tracked;
  {
    std::lock_guard lock(mu_);
    std::erase_if(recentSuccessfulPeerAt_, [&](const auto& kv) { return kv.second < cutoff; });
    for (const auto& [id, ms] : recentSuccessfulPeerAt_) tracked.insert(id);
  }
  Coverage cov = QEL_TRY(catalogCoverage(ctx, now, tracked));

  std::lock_guard lock(mu_);
  std::erase_if(recentSuccessfulPeerAt_, [&](const auto& kv) { return kv.second < cutoff; });
  std::set<std::string> recentDomains;
  for (const auto& [id, ms] : recentSuccessfulPeerAt_) {
    if (!cov.peerFailureDomains) break;
    auto it = cov.peerFailureDomains->find(id);
    if (it != cov.peerFailureDomains->end() && !it->second.empty()) recentDomains.insert(it->second);
  }
  CatalogOperationalStatus s;
  s.mode = mode;
  s.validCandidateCount = cov.candidateCount;
  s.failureDomainCount = cov.failureDomainCount;
  s.recentSyncDomainCount = static_cast<int64_t>(recentDomains.size());
  s.lastAntiEntropyAt = lastAntiEntropyAt_;
  s.lastAntiEntropyFailureAt = lastAntiEntropyFailureAt_;
  s.lastErrorCode = lastErrorCode_;
  s.storage = storage;
  s.antiEntropy = antiEntropy_;
  if (s.validCandidateCount >= options_.MinReadyRecords && s.failureDomainCount >= options_.MinReadyFailureDomains &&
      s.recentSyncDomainCount >= options_.MinRecentSyncDomains) {
    s.state = "ready";
    everReady_ = true;
  } else if (everReady_ ||
             (lastAntiEntropyAt_ < lastAntiEntropyFailureAt_ && lastErrorCode_ != "no_catalog_sync_peers")) {
    s.state = "degraded";
  } else {
    s.state = "bootstrapping";
  }
  return s;
}

}  // namespace qel::mesh::sync
