/*
 * Feeds the routing table from the catalog and shares that work among concurrent lookups. A lookup
 * first asks the coordinator, which joins a running refresh, replays the last outcome or calls the
 * refresher itself. The refresher pages through one generation at one fixed instant, filters each
 * record and hands the survivors to the table. The coordinator's mutex guards the last attempt,
 * its error and the current flight, while each flight has its own mutex for its done flag. The
 * outcome is stored before a flight is marked done, so joiners find it when they wake.
 */
#include "qel/mesh/dht/catalog_routing_refresh.hpp"

#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Carries only the completion signal, with done guarded by mu. The outcome itself stays in the
// coordinator's lastErr_. Joiners hold it by shared_ptr, so it outlives the reset of inFlight_.
struct CatalogRoutingCoordinator::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Result<std::shared_ptr<CatalogRoutingRefresher>> CatalogRoutingRefresher::Create(
    std::shared_ptr<CatalogSnapshotReader> reader, std::shared_ptr<RoutingTable> table, std::string localNodeID,
    AdvertisementValidationOptions validation, int pageSize, int64_t maxRecords) {
  if (!reader) return Fail(Error("catalog routing refresher requires a snapshot reader"));
  if (!table) return Fail(Error("catalog routing refresher requires a routing table"));
  if (!IsLowerHex64(localNodeID)) return Fail(Error("catalog routing refresher requires a valid local nodeId"));
  // The default is applied before the upper bound is tested: 0 and -5 both become 50, 50 passes
  // and 51 is an error.
  if (pageSize <= 0) pageSize = kCatalogRoutingRefreshPageSize;
  if (pageSize > kCatalogRoutingRefreshPageSize) {
    return Fail(
        Error(fmt::format("catalog routing refresh page size cannot exceed {}", kCatalogRoutingRefreshPageSize)));
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<CatalogRoutingRefresher> r(new CatalogRoutingRefresher());
  r->reader_ = std::move(reader);
  r->table_ = std::move(table);
  r->localNodeID_ = std::move(localNodeID);
  r->validation_ = std::move(validation);
  r->pageSize_ = pageSize;
  r->maxRecords_ = maxRecords > 0 ? maxRecords : unsea::kMaxSafeJSONInteger;
  return r;
}

std::optional<RoutingPeer> CatalogRoutingRefresher::routingPeer(const Context& ctx, const CatalogRecord& record,
                                                                MeshTime now) const {
  const RelayAdvertisement& ad = record.advertisement;
  // These comparisons on plain fields come first, so the hashing and full validation below are
  // spent only on public mesh-routing relays other than this one.
  if (ad.nodeId == localNodeID_ || ad.scope != kScopePublic || !ad.capabilities.meshRouting) return std::nullopt;
  const auto& protocols = ad.capabilities.protocols;
  if (std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) return std::nullopt;
  // The hash is recomputed from the advertisement, and a record whose stored hash differs is
  // dropped, so the peer carries a hash that matches its content.
  auto hash = CatalogRecordHash(ad);
  if (!hash || *hash != record.recordHash) return std::nullopt;
  // The catalog keeps expired advertisements; the table takes none of them,
  // as readiness counts none: a relay that stopped renewing is no peer to
  // route through.
  if (ad.expiresAt <= UnixMilli(now)) return std::nullopt;
  // A copy takes the refresh time, which leaves the shared validation_ untouched and this method
  // const.
  AdvertisementValidationOptions options = validation_;
  options.now = now;
  if (!ValidateRelayAdvertisement(ctx, ad, options)) return std::nullopt;
  RoutingPeer peer;
  peer.nodeID = ad.nodeId;
  peer.recordHash = *hash;
  peer.seq = ad.seq;
  peer.expiresAt = ad.expiresAt;
  peer.failureDomain = CatalogPeerFailureDomain(ad);
  return peer;
}

Result<CatalogRoutingRefreshResult> CatalogRoutingRefresher::Refresh(const Context& ctx, MeshTime at) {
  if (!reader_ || !table_) return Fail(Error("catalog routing refresher is not initialized"));
  if (auto err = ctx.Err()) return Fail(*err);
  // Resolved once, so the page requests, expiry checks and table inserts of one refresh all use
  // the same instant.
  const MeshTime now = MeshNowOr(at);
  CatalogRoutingRefreshResult counts;
  // Captures counts by reference, so the error detail shows the totals at the moment of failure.
  auto failWith = [&](Error err) { return Fail(err.WithDetail(counts)); };
  auto state = reader_->State(ctx);
  if (!state) return failWith(state.error().Wrap("read catalog state for DHT routing refresh"));
  std::string after;
  while (true) {
    auto page = reader_->ListSnapshot(ctx, state->instanceID, state->currentGeneration, now, after, pageSize_);
    if (!page) return failWith(page.error().Wrap("read catalog for DHT routing refresh"));
    // Pages from different generations or instants must not be mixed. A mismatch ends the refresh,
    // but peers added from earlier pages stay in the table.
    if (page->snapshotGeneration != state->currentGeneration || page->snapshotAt != UnixMilli(now)) {
      return failWith(Error(ErrCatalogSnapshotChanged));
    }
    counts.scanned += static_cast<int64_t>(page->records.size());
    for (const CatalogRecord& record : page->records) {
      auto peer = routingPeer(ctx, record, now);
      if (!peer) {
        ++counts.rejected;
        continue;
      }
      ++counts.eligible;
      // A refused peer counts as both eligible and rejected, so those two can sum to more than
      // scanned. For 10 records with 7 qualifying and 2 of those refused, eligible is 7 and
      // rejected is 5. A false result raises neither added nor rejected.
      auto added = table_->AddAt(*peer, now);
      if (!added) {
        ++counts.rejected;
      } else if (*added) {
        ++counts.added;
      }
    }
    if (!page->hasMore) return counts;
    // The cursor must grow strictly from page to page, otherwise this loop could read the same
    // page forever.
    if (page->records.empty() || page->nextAfterNodeID <= after) {
      return failWith(Error("catalog routing refresh has an invalid continuation cursor"));
    }
    after = page->nextAfterNodeID;
  }
}

Status CatalogRoutingCoordinator::EnsureFresh(const Context& ctx, MeshTime at) {
  if (!refresh_) return Fail(Error("catalog routing coordinator is not initialized"));
  if (auto err = ctx.Err()) return Fail(*err);
  const MeshTime now = MeshNowOr(at);
  std::unique_lock lk(mu_);
  if (std::shared_ptr<Flight> running = inFlight_) {
    // Released before waiting, because the running caller needs mu_ to store its outcome before it
    // sets done.
    lk.unlock();
    {
      // Registered before the flight's lock is taken: a context that is
      // already cancelled runs the callback at once, on this thread.
      auto wake = ctx.OnCancel([running] {
        std::lock_guard g(running->mu);
        running->cv.notify_all();
      });
      std::unique_lock fl(running->mu);
      auto stop = [&] { return running->done || ctx.Done(); };
      if (auto deadline = ctx.Deadline()) {
        running->cv.wait_until(fl, *deadline, stop);
      } else {
        running->cv.wait(fl, stop);
      }
      // A finished flight wins over a cancelled context. The fallback error covers a wait that
      // reached the deadline before the context reports an error of its own.
      if (!running->done) return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
    }
    lk.lock();
    if (lastErr_) return Fail(*lastErr_);
    return base::Ok();
  }
  // A default lastAttempt_ means no attempt yet. The interval runs from the start of the last
  // attempt, failed ones included: with 60 s and an attempt at 100 s, a call at 130 s gets the
  // stored outcome and one at 160 s refreshes.
  if (lastAttempt_ != MeshTime{} && now - lastAttempt_ < minInterval_) {
    if (lastErr_) return Fail(*lastErr_);
    return base::Ok();
  }
  auto mine = std::make_shared<Flight>();
  inFlight_ = mine;
  lk.unlock();

  auto refreshed = refresh_->Refresh(ctx, now);

  lk.lock();
  // The outcome is written and inFlight_ cleared before done is set, all under mu_, so a new
  // caller sees either the running flight or its complete result.
  lastAttempt_ = now;
  lastErr_ = refreshed ? std::nullopt : std::optional<Error>(refreshed.error());
  inFlight_.reset();
  {
    std::lock_guard g(mine->mu);
    mine->done = true;
  }
  mine->cv.notify_all();
  if (!refreshed) return Fail(refreshed.error());
  return base::Ok();
}

// Refresh and lookup share the caller's context, so time spent waiting for a refresh comes out of
// the time left for the lookup.
Result<DHTLookupResult> CatalogRefreshingDHTLookup::FindNode(const Context& ctx, std::string_view targetKey,
                                                             MeshTime now) {
  if (!backend_ || !coordinator_) return Fail(Error("catalog-refreshing DHT lookup is not initialized"));
  (void)coordinator_->EnsureFresh(ctx, now);  // the lookup goes on with whatever the table holds
  return backend_->FindNode(ctx, targetKey, now);
}

Result<DHTLookupResult> CatalogRefreshingDHTLookup::FindRecord(const Context& ctx, std::string_view recordType,
                                                               std::string_view key, MeshTime now) {
  if (!backend_ || !coordinator_) return Fail(Error("catalog-refreshing DHT lookup is not initialized"));
  (void)coordinator_->EnsureFresh(ctx, now);
  return backend_->FindRecord(ctx, recordType, key, now);
}

}  // namespace qel::mesh::dht
