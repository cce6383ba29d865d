/*
 * Turns recorded sync outcomes and a scan of the catalog into one operational status. The Record
 * methods update counters and peer times under mu_, while Status combines them with coverage and
 * storage figures, which are cached because reading them is costly. Coverage, storage, policy and
 * sync state each have their own mutex, and no two are held at once; keep it so, or a lock order
 * has to be defined. Since mu_ is released while the catalog is read, Status prunes the peer times
 * again before it uses them.
 */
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

// Storage figures are reused for up to 30 s, and only while the catalog generation stays the same.
constexpr int64_t kStorageCacheMs = 30'000;

// An unknown mode and "routing-only" give the same error, so callers cannot tell them apart.
Result<std::string> TrackerMode(std::string_view mode) {
  auto normalized = config::NormalizeCatalogMode(mode, true);
  if (!normalized || *normalized == "routing-only") {
    return Fail(Error("catalog status tracker requires full or adaptive catalog mode"));
  }
  return *normalized;
}

bool ValidNodeID(std::string_view id) { return ValidateCatalogNodeID(id).has_value(); }

}  // namespace

Result<std::shared_ptr<CatalogStatusTracker>> CatalogStatusTracker::Create(CatalogStatusTrackerOptions o) {
  if (!o.reader) return Fail(Error("catalog status tracker requires a snapshot reader"));
  if (!ValidNodeID(o.localNodeID)) return Fail(Error("catalog status tracker requires a valid local nodeId"));
  std::string mode = QEL_TRY(TrackerMode(o.catalogMode));
  if (o.minReadyRecords <= 0) o.minReadyRecords = 64;
  if (o.minReadyFailureDomains <= 0) o.minReadyFailureDomains = 4;
  if (o.minRecentSyncDomains <= 0) o.minRecentSyncDomains = 2;
  // Compared after the defaults are in place: asking for 1 ready domain and leaving the recent
  // requirement at 0 fails, because the latter has become 2.
  if (o.minRecentSyncDomains > o.minReadyFailureDomains) {
    return Fail(Error("recent sync domain requirement cannot exceed the ready failure-domain requirement"));
  }
  if (o.syncFreshness <= std::chrono::nanoseconds::zero()) o.syncFreshness = std::chrono::minutes(35);
  if (o.pageSize <= 0) o.pageSize = 50;
  if (o.pageSize > 50) return Fail(Error("catalog status page size cannot exceed 50"));
  if (o.maxRecords <= 0) o.maxRecords = unsea::kMaxSafeJSONInteger;
  if (!o.clock) o.clock = base::DefaultClock();
  std::shared_ptr<CatalogStatusTracker> t(new CatalogStatusTracker());
  t->catalogMode_ = mode;
  // Has to be copied before the options are moved on the next line.
  t->maxRecords_ = o.maxRecords;
  t->options_ = std::move(o);
  return t;
}

// A default-constructed time means "now" by the configured clock.
int64_t CatalogStatusTracker::Millis(MeshTime at) const {
  return at == MeshTime{} ? options_.clock->NowMillis() : UnixMilli(at);
}

void CatalogStatusTracker::MarkStarted() {
  std::lock_guard lock(mu_);
  started_ = true;
}

bool CatalogStatusTracker::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// The mode is checked before any lock is taken, so a bad one changes nothing. Dropping the cached
// coverage makes the next Status scan the catalog again.
base::Status CatalogStatusTracker::SetCatalogMode(std::string_view mode, int64_t maxRecords) {
  std::string normalized = QEL_TRY(TrackerMode(mode));
  {
    std::unique_lock lock(policyMu_);
    catalogMode_ = std::move(normalized);
    maxRecords_ = maxRecords <= 0 ? unsea::kMaxSafeJSONInteger : maxRecords;
  }
  std::lock_guard lock(coverageMu_);
  coverage_ = {};
  return base::Ok();
}

// An invalid peer id is ignored entirely and does not even mark the tracker as started. The last
// fields describe only the newest run, while peerSuccessCount adds up.
void CatalogStatusTracker::RecordAntiEntropyResult(std::string_view peerNodeID, const CatalogAntiEntropyResult& r,
                                                   MeshTime at) {
  if (!ValidNodeID(peerNodeID)) return;
  const int64_t ms = Millis(at);
  {
    std::lock_guard lock(mu_);
    started_ = true;
    recentSuccessfulPeerAt_[std::string(peerNodeID)] = ms;
    // Results may be recorded out of order, so an older time must not move this one back.
    lastAntiEntropyAt_ = std::max(lastAntiEntropyAt_, ms);
    antiEntropy_.peerSuccessCount++;
    antiEntropy_.lastComparedPrefixes = r.comparedPrefixes;
    antiEntropy_.lastComparedInventories = r.comparedInventories;
    antiEntropy_.lastRequestedRecords = r.requestedRecords;
    antiEntropy_.lastInsertedRecords = r.inserted;
    antiEntropy_.lastUpdatedRecords = r.updated;
    antiEntropy_.lastDuplicateRecords = r.duplicates;
    antiEntropy_.lastStaleRecords = r.stale;
    antiEntropy_.lastConflictRecords = r.conflicts;
    // A success clears the error code, but the time of the last failure stays and is still
    // reported.
    lastErrorCode_.clear();
  }
  std::lock_guard lock(coverageMu_);
  coverage_ = {};
}

void CatalogStatusTracker::RecordAntiEntropySuccess(std::string_view peerNodeID, MeshTime at) {
  RecordAntiEntropyResult(peerNodeID, {}, at);
}

// Peer times and coverage are left alone, so a tracker that meets its thresholds still reports
// "ready" after a failure. Failures of a whole round and of a single peer are counted apart.
void CatalogStatusTracker::RecordFailure(std::string_view code, MeshTime at, bool round) {
  const int64_t ms = Millis(at);
  std::lock_guard lock(mu_);
  started_ = true;
  lastAntiEntropyFailureAt_ = ms;
  lastErrorCode_ = code.empty() ? "catalog_sync_failed" : std::string(code);
  (round ? antiEntropy_.roundFailureCount : antiEntropy_.peerFailureCount)++;
}

void CatalogStatusTracker::RecordAntiEntropyFailure(std::string_view code, MeshTime at) {
  RecordFailure(code, at, true);
}
void CatalogStatusTracker::RecordAntiEntropyPeerFailure(std::string_view code, MeshTime at) {
  RecordFailure(code, at, false);
}

// Decides which relays count towards readiness. Unlike the sync peer filter it asks for a client
// mailbox instead of discovery service, and it does not look at backoff.
bool CatalogStatusTracker::FallbackCandidate(const CatalogRecord& record, int64_t nowMs) const {
  const RelayAdvertisement& ad = record.advertisement;
  if (ad.nodeId == options_.localNodeID || ad.scope != "public") return false;
  if (!ad.capabilities.clientMailbox || !ad.capabilities.meshRouting) return false;
  const auto& protocols = ad.capabilities.protocols;
  if (std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) return false;
  // An advertisement that expires exactly at nowMs is already out.
  if (ad.expiresAt <= nowMs) return false;
  auto digest = CatalogInventoryEntryFromAdvertisement(ad);
  // A stored hash that does not match the one computed from the advertisement disqualifies the
  // record.
  return digest && digest->recordHash == record.recordHash;
}

// Counts candidates and their domains over a full scan, or returns the cached result. coverageMu_
// is held during the scan, so concurrent callers wait and can then reuse it instead of scanning as
// well.
Result<CatalogStatusTracker::Coverage> CatalogStatusTracker::CatalogCoverage(const base::Context& ctx, int64_t nowMs,
                                                                             const std::set<std::string>& tracked) {
  auto state = options_.reader->State(ctx);
  if (!state) return Fail(Error::Wrapped("read catalog state for status: " + state.error().Text(), state.error()));
  std::lock_guard lock(coverageMu_);
  // The cached peer domains cover only the peers tracked at the time of the scan. A result built
  // for peers a and b can serve a alone, but a and c need a new scan.
  if (coverage_.initialized && coverage_.instanceID == state->instanceID &&
      coverage_.generation == state->currentGeneration && nowMs < coverage_.validUntil &&
      std::includes(coverage_.trackedPeerIDs.begin(), coverage_.trackedPeerIDs.end(), tracked.begin(), tracked.end())) {
    return coverage_;
  }
  std::set<std::string> candidates, domains;
  // The counts hold until the first candidate expires: with expiry times 500 and 800 the cache
  // ends at 500. Without candidates, time alone does not end it.
  int64_t validUntil = std::numeric_limits<int64_t>::max();
  auto peerDomains = std::make_shared<std::map<std::string, std::string>>();
  std::string after;
  while (true) {
    auto page = options_.reader->ListSnapshot(ctx, state->instanceID, state->currentGeneration, FromUnixMilli(nowMs),
                                              after, options_.pageSize);
    if (!page) return Fail(Error::Wrapped("read catalog snapshot for status: " + page.error().Text(), page.error()));
    // Pages from another generation or instant must not be mixed into the same counts.
    if (page->snapshotGeneration != state->currentGeneration || page->snapshotAt != nowMs) {
      return Fail(ErrCatalogSnapshotChanged);
    }
    for (const auto& record : page->records) {
      if (!FallbackCandidate(record, nowMs)) continue;
      const std::string& id = record.advertisement.nodeId;
      candidates.insert(id);
      validUntil = std::min(validUntil, record.advertisement.expiresAt);
      std::string domain = CatalogPeerFailureDomain(record.advertisement);
      // A candidate without a domain counts as a candidate but adds nothing to the number of
      // domains.
      if (!domain.empty()) domains.insert(domain);
      if (tracked.contains(id)) (*peerDomains)[id] = domain;
    }
    if (!page->hasMore) break;
    // A cursor that stands still would make the loop run forever. A page with only skipped ids is
    // accepted.
    if ((page->records.empty() && page->skippedNodeIDs.empty()) || page->nextAfterNodeID <= after) {
      return Fail(Error("catalog status snapshot has an invalid continuation cursor"));
    }
    after = page->nextAfterNodeID;
  }
  coverage_ = Coverage{true,
                       state->instanceID,
                       state->currentGeneration,
                       static_cast<int64_t>(candidates.size()),
                       static_cast<int64_t>(domains.size()),
                       validUntil,
                       tracked,
                       std::move(peerDomains)};
  return coverage_;
}

// Storage figures are optional: a reader that does not implement the metrics interface gives an
// empty value, not an error.
Result<std::optional<CatalogStorageMetrics>> CatalogStatusTracker::StorageMetrics(const base::Context& ctx,
                                                                                  const CatalogState& state,
                                                                                  int64_t nowMs) {
  auto* reader = dynamic_cast<CatalogStorageMetricsReader*>(options_.reader.get());
  if (!reader) return std::optional<CatalogStorageMetrics>();
  std::lock_guard lock(storageMu_);
  if (storage_.initialized && storage_.generation == state.currentGeneration && nowMs < storage_.validUntil) {
    return std::optional<CatalogStorageMetrics>(storage_.metrics);
  }
  auto metrics = reader->CatalogStorageMetrics(ctx, FromUnixMilli(nowMs));
  if (!metrics) return Fail(Error::Wrapped("read catalog storage metrics: " + metrics.error().Text(), metrics.error()));
  // The catalog may have moved on since the caller read its state; failing here keeps figures of
  // two generations out of one status.
  if (metrics->Generation != state.currentGeneration) return Fail(ErrCatalogSnapshotChanged);
  storage_ = {true, state.currentGeneration, nowMs + kStorageCacheMs, *metrics};
  return std::optional<CatalogStorageMetrics>(*metrics);
}

// The steps run from the recent peers to the coverage scan, because the scan has to know for which
// peers to note domains. An error while reading discovery successes, state, storage or coverage
// ends the call without a status.
Result<CatalogOperationalStatus> CatalogStatusTracker::Status(const base::Context& ctx, MeshTime at) {
  if (auto err = ctx.Err()) return Fail(*err);
  const int64_t now = Millis(at);
  // With the default freshness of 35 minutes the cutoff lies 2,100,000 ms back. A success exactly
  // at the cutoff still counts.
  const int64_t cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(options_.syncFreshness).count();

  // Called before mu_ is taken, so a slow lookup does not hold up the Record methods.
  if (options_.recentDiscoverySuccesses) {
    auto recent = options_.recentDiscoverySuccesses(ctx, cutoff);
    if (!recent) return Fail(recent.error());
    std::lock_guard lock(mu_);
    for (const auto& [id, ms] : *recent) {
      if (ms > lastAntiEntropyAt_) {
        lastAntiEntropyAt_ = ms;
        started_ = true;
      }
    }
    // The reported map replaces the recorded one, so a peer noted by RecordAntiEntropyResult stays
    // only if the callback reports it too.
    recentSuccessfulPeerAt_ = std::move(*recent);
  }
  auto state = options_.reader->State(ctx);
  if (!state) return Fail(Error::Wrapped("read catalog state for status: " + state.error().Text(), state.error()));
  std::optional<CatalogStorageMetrics> storage = QEL_TRY(StorageMetrics(ctx, *state, now));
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
  Coverage cov = QEL_TRY(CatalogCoverage(ctx, now, tracked));

  std::lock_guard lock(mu_);
  // Other threads may have changed the map during the scan. A peer added since then has no domain
  // in the coverage and is passed over below.
  std::erase_if(recentSuccessfulPeerAt_, [&](const auto& kv) { return kv.second < cutoff; });
  std::set<std::string> recentDomains;
  for (const auto& [id, ms] : recentSuccessfulPeerAt_) {
    if (!cov.peerFailureDomains) break;
    auto it = cov.peerFailureDomains->find(id);
    // Several peers in one domain count once, so three recent peers in two domains give a
    // recentSyncDomainCount of 2.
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
  if (s.validCandidateCount >= options_.minReadyRecords && s.failureDomainCount >= options_.minReadyFailureDomains &&
      s.recentSyncDomainCount >= options_.minRecentSyncDomains) {
    s.state = "ready";
    // Never reset: once ready, a tracker that falls below a threshold is "degraded" and does not
    // return to "bootstrapping".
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
