/*
 * Builds in-memory views of the catalog at one generation and answers the peer sync queries from
 * them: summary, prefix summaries, inventory pages and advertisements. The adapter reads the store
 * page by page, checks each record and puts the valid ones in a map and a Merkle tree; a later
 * generation is reached by applying a delta to the latest view where possible. The cache keeps
 * that latest view and the fixed views that peers page through. Builds run one at a time behind a
 * gate with its own lock, while the cache's mu guards views and statistics and is not held during
 * store reads.
 */
#include "qel/mesh/catalog/catalog_snapshot.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/caller.hpp"

namespace qel::mesh {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Returned by reference from views without a map or set, so they must live as long as the program
// and not inside a function call.
const CatalogSnapshotView::RecordMap kNoRecords;
const CatalogSnapshotView::NodeSet kNoNodes;

// The limits under which a stored advertisement is checked at the view's time. A record that fails
// the check is left out of the view and does not fail the build.
constexpr std::chrono::minutes kStoredRecordSkew{5};
constexpr std::chrono::hours kStoredRecordMaxTTL{48};

// Puts the detail after the code's own text and keeps the code, so callers can match the error by
// code whatever the detail says.
Error AdvertisementRequestInvalid(std::string_view detail) {
  return Error::Coded(ErrCatalogAdvertisementRequestInvalid,
                      std::string(ErrCatalogAdvertisementRequestInvalid.text) + ": " + std::string(detail));
}

// Releases the build gate on every way out.
class BuildGateHold {
 public:
  // Takes over a gate that LockBuild has already granted. Constructed after a failed LockBuild, it
  // would open the gate another build is holding.
  explicit BuildGateHold(CatalogSnapshotCache& cache) : cache_(cache) {}
  ~BuildGateHold() { cache_.UnlockBuild(); }
  BuildGateHold(const BuildGateHold&) = delete;
  BuildGateHold& operator=(const BuildGateHold&) = delete;

 private:
  CatalogSnapshotCache& cache_;
};

}  // namespace

// ---- records of the peer protocol ----

Status ValidateCatalogSnapshotRef(std::string_view instanceID, int64_t generation) {
  // Both ends of the generation range are inclusive, and 0 is valid: it is the catalog before its
  // first change.
  if (!unsea::IsCatalogInstanceID(instanceID)) return Fail(ErrCatalogSnapshotInstanceID);
  if (generation < 0 || generation > unsea::kMaxSafeJSONInteger) return Fail(ErrCatalogGenerationRange);
  return base::Ok();
}

// Count and hash are both taken from the tree's root, so they describe the same set. Nodes left
// out of a view are not in the tree and therefore not in this count, which can be lower than the
// store's own.
Result<CatalogSyncSummary> NewCatalogSyncSummary(std::string_view instanceID, int64_t generation,
                                                 const CatalogMerkleTree& tree) {
  QEL_CHECK(ValidateCatalogSnapshotRef(instanceID, generation));
  if (!tree.valid()) return Fail(ErrCatalogMerkleTreeNil);
  CatalogPrefixSummary root = tree.Root();
  return CatalogSyncSummary{{std::string(instanceID), generation}, tree.PrefixBits(), root.count, root.hash};
}

// Gives one level of the tree: the summary at the prefix and those of its children. Comparing
// child hashes lets a peer go down only where the two catalogs differ.
Result<CatalogPrefixSummarySet> NewCatalogPrefixSummarySet(std::string_view instanceID, int64_t generation,
                                                           const CatalogMerkleTree& tree,
                                                           std::string_view parentPrefix) {
  QEL_CHECK(ValidateCatalogSnapshotRef(instanceID, generation));
  if (!tree.valid()) return Fail(ErrCatalogMerkleTreeNil);
  CatalogPrefixSummarySet set;
  set.snapshot = {std::string(instanceID), generation};
  set.parent = QEL_TRY(tree.Summary(parentPrefix));
  set.children = QEL_TRY(tree.Children(parentPrefix));
  return set;
}

// ---- stored-record check ----

Result<CatalogInventoryEntry> ValidateStoredCatalogSnapshotRecord(const base::Context& ctx, const CatalogRecord& record,
                                                                  MeshTime viewTime,
                                                                  const base::http::EndpointPolicy& policy) {
  // A failure here concerns one record, and both builders turn it into a skipped node. The digest
  // returned is computed from the advertisement itself, never copied from the stored hash.
  const RelayAdvertisement& ad = record.advertisement;
  if (ad.scope != "public") return Fail(Error("catalog snapshot contains a non-public relay advertisement"));
  AdvertisementValidationOptions options;
  // Validity is judged at the view's time and not at the moment of building, so the time limits
  // refer to the snapshot asked for.
  options.now = viewTime;
  options.clockSkew = kStoredRecordSkew;
  options.maxTTL = kStoredRecordMaxTTL;
  options.endpointPolicy = policy;
  if (auto st = ValidateRelayAdvertisement(ctx, ad, options); !st) {
    return Fail(
        Error::Wrapped("catalog snapshot contains an invalid relay advertisement: " + st.error().Text(), st.error()));
  }
  CatalogInventoryEntry digest = QEL_TRY(CatalogInventoryEntryFromAdvertisement(ad));
  // The two hashes fail differently: an unreadable stored hash gets a message of its own, while a
  // computed hash that does not decode passes its error on.
  auto stored = DecodeCatalogHash(record.recordHash);
  if (!stored) return Fail(Error("catalog snapshot contains an invalid stored recordHash"));
  auto computed = QEL_TRY(DecodeCatalogHash(digest.recordHash));
  // Compares decoded bytes, so this catches an advertisement that was altered after its hash was
  // stored, or the reverse.
  if (!base::ConstantTimeEqual(std::span<const uint8_t>(*stored), std::span<const uint8_t>(computed))) {
    return Fail(Error("catalog snapshot recordHash does not match the advertisement"));
  }
  return digest;
}

// ---- views ----

CatalogSnapshotView::CatalogSnapshotView(int64_t snapshotAt, CatalogSyncSummary summary, CatalogMerkleTree tree,
                                         std::shared_ptr<const RecordMap> records,
                                         std::shared_ptr<const NodeSet> skipped)
    : snapshotAt_(snapshotAt),
      summary_(std::move(summary)),
      tree_(std::move(tree)),
      records_(std::move(records)),
      skipped_(std::move(skipped)) {}

// A view may be built without a record map or skipped set; readers then see an empty one and need
// no null check.
const CatalogSnapshotView::RecordMap& CatalogSnapshotView::Records() const { return records_ ? *records_ : kNoRecords; }
const CatalogSnapshotView::NodeSet& CatalogSnapshotView::Skipped() const { return skipped_ ? *skipped_ : kNoNodes; }

// Makes a view of the same contents under another time. Record map and skipped set are shared,
// which is sound because views hold them as const. Summary and root hash stay the same, since the
// time is not part of them.
std::shared_ptr<const CatalogSnapshotView> CatalogSnapshotView::At(int64_t snapshotAt) const {
  return std::make_shared<const CatalogSnapshotView>(snapshotAt, summary_, tree_, records_, skipped_);
}

// An ended context is reported before an uninitialized tree. Every query starts here, so none of
// them touches an invalid tree.
Status CatalogSnapshotView::Ready(const base::Context& ctx) const {
  if (auto err = ctx.Err()) return Fail(*err);
  if (!tree_.valid()) return Fail(ErrCatalogSnapshotViewNotInitialized);
  return base::Ok();
}

// Instance and generation must match, not the time. A peer that pages through one generation must
// not get pieces of another, whose hashes would not fit together.
Status CatalogSnapshotView::RequireSnapshot(const CatalogSnapshotRef& expected) const {
  if (expected != summary_.snapshot) return Fail(ErrCatalogSnapshotChanged);
  return base::Ok();
}

// The one query that takes no expected reference: the reference in its result is what the other
// three demand.
Result<CatalogSyncSummary> CatalogSnapshotView::CatalogSummary(const base::Context& ctx) const {
  QEL_CHECK(Ready(ctx));
  return summary_;
}

Result<CatalogPrefixSummarySet> CatalogSnapshotView::CatalogPrefixSummaries(const base::Context& ctx,
                                                                            const CatalogSnapshotRef& expected,
                                                                            std::string_view parentPrefix) const {
  QEL_CHECK(Ready(ctx));
  QEL_CHECK(RequireSnapshot(expected));
  return NewCatalogPrefixSummarySet(summary_.snapshot.instanceId, summary_.snapshot.generation, tree_, parentPrefix);
}

Result<CatalogSyncInventoryPage> CatalogSnapshotView::CatalogInventory(const base::Context& ctx,
                                                                       const CatalogSnapshotRef& expected,
                                                                       std::string_view prefix,
                                                                       std::string_view afterNodeID, int limit) const {
  QEL_CHECK(Ready(ctx));
  QEL_CHECK(RequireSnapshot(expected));
  // A prefix has one character per bit, so a leaf prefix is exactly as long as the tree is deep:
  // with 8 prefix bits, 8 characters. A shorter one would cover several buckets.
  if (prefix.size() != static_cast<size_t>(tree_.PrefixBits())) {
    return Fail(Error("catalog inventory requires a leaf prefix"));
  }
  if (limit < 1 || limit > kCatalogPageLimit) {
    return base::Failf("catalog inventory page size must be between 1 and {}", kCatalogPageLimit);
  }
  // The cursor must lie in the bucket asked for; one from another bucket would skip entries or
  // start over without notice. It need not name an entry that exists.
  if (!afterNodeID.empty()) {
    QEL_CHECK(DecodeNodeID(afterNodeID));
    bool inBucket = QEL_TRY(CatalogNodeMatchesPrefix(afterNodeID, prefix));
    if (!inBucket) return Fail(Error("catalog inventory cursor does not match the requested prefix"));
  }
  std::vector<CatalogInventoryEntry> bucket = QEL_TRY(tree_.Inventory(prefix));
  // Finds the first entry strictly after the cursor, which relies on the bucket being sorted by
  // node id. An empty cursor sorts before every id, so the first page starts at 0.
  auto first = std::upper_bound(bucket.begin(), bucket.end(), afterNodeID,
                                [](std::string_view id, const CatalogInventoryEntry& e) { return id < e.nodeId; });
  const size_t start = static_cast<size_t>(first - bucket.begin());
  // For a bucket of 120 entries and a limit of 50, a cursor on the 50th entry gives start 50 and
  // take 50, with more to come (100 < 120). The next page has start 100, takes 20 and is the last.
  const size_t take = std::min(bucket.size() - start, static_cast<size_t>(limit));
  CatalogSyncInventoryPage page;
  page.snapshot = summary_.snapshot;
  // The summary is of the whole bucket, not of this page, so a peer can check its count and hash
  // once it has all the pages.
  page.summary = QEL_TRY(tree_.Summary(prefix));
  page.entries.assign(std::make_move_iterator(bucket.begin() + static_cast<ptrdiff_t>(start)),
                      std::make_move_iterator(bucket.begin() + static_cast<ptrdiff_t>(start + take)));
  page.hasMore = start + take < bucket.size();
  // More entries remain and the limit is at least 1, so the page is not empty and back() is valid.
  if (page.hasMore) page.nextAfterNodeId = page.entries.back().nodeId;
  return page;
}

Result<CatalogSyncAdvertisementBatch> CatalogSnapshotView::CatalogAdvertisements(
    const base::Context& ctx, const CatalogSnapshotRef& expected,
    const std::vector<CatalogRecordRequest>& requests) const {
  QEL_CHECK(Ready(ctx));
  QEL_CHECK(RequireSnapshot(expected));
  // The batch is all or nothing: an empty or oversized batch, or one bad request in it, fails the
  // call and no partial result is returned.
  if (requests.empty() || requests.size() > static_cast<size_t>(kCatalogMaxAdvertisementRequests)) {
    return Fail(AdvertisementRequestInvalid("batch must contain 1-" + std::to_string(kCatalogMaxAdvertisementRequests) +
                                            " requests"));
  }
  CatalogSyncAdvertisementBatch batch;
  batch.snapshot = summary_.snapshot;
  // Holds views into the node ids of requests, which outlives this set.
  std::unordered_set<std::string_view> asked;
  for (const auto& request : requests) {
    const CatalogInventoryEntry& want = request.digest;
    if (auto st = ValidateCatalogInventoryEntry(want); !st) {
      return Fail(AdvertisementRequestInvalid(st.error().Text()));
    }
    if (!asked.insert(want.nodeId).second) return Fail(AdvertisementRequestInvalid("batch repeats a nodeId"));
    // Nodes that were left out of the view are not in the map, so asking for one gives the same
    // answer as asking for an unknown node.
    auto it = Records().find(want.nodeId);
    if (it == Records().end()) {
      return Fail(AdvertisementRequestInvalid("requested record is not present in the snapshot"));
    }
    // The digest is computed again from the advertisement held and must match in full. A peer that
    // took its digest from another version is refused and not handed a record it did not ask for.
    CatalogInventoryEntry have = QEL_TRY(CatalogInventoryEntryFromAdvertisement(*it->second));
    if (have != want) return Fail(AdvertisementRequestInvalid("requested digest does not match the fixed snapshot"));
    // Records come in the order of the requests.
    batch.records.push_back(*it->second);
  }
  return batch;
}

// ---- the cache ----

Status CatalogSnapshotCache::LockBuild(const base::Context& ctx) {
  // Registered before the lock is taken: an ended context runs the callback
  // at once, and the callback takes the lock.
  auto wake = ctx.OnCancel([this] {
    // Taking the lock before notifying closes a gap: otherwise the signal could fall between a
    // waiter's look at the context and its wait, and be lost.
    std::lock_guard lock(gateMu_);
    gateCv_.notify_all();
  });
  std::unique_lock lock(gateMu_);
  ++waiters_;
  // The loop checks both conditions again after every wake-up, so spurious ones and timeouts do no
  // harm. A context with a deadline limits the wait by the time it has left.
  while (building_ && !ctx.Done()) {
    if (auto left = ctx.Remaining()) {
      gateCv_.wait_for(lock, *left);
    } else {
      gateCv_.wait(lock);
    }
  }
  --waiters_;
  // A context that ended during the wait fails the call even if the gate has just opened, and the
  // flag is left alone. Only a caller that got Ok owns the gate and owes one UnlockBuild.
  if (auto err = ctx.Err()) return Fail(*err);
  building_ = true;
  return base::Ok();
}

// Counts the callers queued in LockBuild; the one that holds the gate is not among them.
size_t CatalogSnapshotCache::BuildWaiters() const {
  std::lock_guard lock(gateMu_);
  return waiters_;
}

void CatalogSnapshotCache::UnlockBuild() {
  {
    // The flag changes under the lock, so a waiter cannot miss it between its check and its wait.
    // The signal follows after the lock is released, so the woken thread does not run straight
    // into it.
    std::lock_guard lock(gateMu_);
    building_ = false;
  }
  gateCv_.notify_one();
}

// Takes mu itself, so it must not be called with mu held; code that holds it raises the counter
// directly.
void CatalogSnapshotCache::RecordFailure() {
  std::lock_guard lock(mu);
  stats.Failures++;
}

// The caller holds mu. Records a fixed view so that its peer can page through it later. Older
// views of the same peer, then of the same address, make room first; the bounds on all views
// together refuse instead of evicting. Evictions made before such a refusal stand. The view is
// passed by reference because it may be replaced by one that shares existing data.
Status CatalogSnapshotCache::RememberFixedLocked(CatalogSnapshotViewPtr& view, const std::string& peerNodeID,
                                                 int64_t nowMs, int maxPerPeer, const std::string& address) {
  if (!view || !view->Tree().valid()) return Fail(Error("catalog fixed snapshot is not initialized"));
  const CatalogSnapshotRef& ref = view->Summary().snapshot;
  // Time and peer are part of the key, so one peer opening the same generation at two times holds
  // two entries.
  CatalogFixedSnapshotKey key{view->SnapshotAt(), ref.instanceId, ref.generation, peerNodeID};
  // An existing key stays as it is: reopening does not extend its life.
  if (fixed.contains(key)) return base::Ok();
  // Opens without a peer id, or with no positive maxPerPeer, skip this limit.
  if (maxPerPeer > 0 && !peerNodeID.empty()) {
    std::vector<std::pair<int64_t, CatalogFixedSnapshotKey>> live;
    for (const auto& [k, f] : fixed) {
      if (k.peerNodeID == peerNodeID && nowMs - f.openedAt < kCatalogFixedViewLifetimeMs)
        live.emplace_back(f.openedAt, k);
    }
    // One place is kept free for the view about to be added. With maxPerPeer 2 and three live
    // views, keep is 1, the two oldest are erased, and the new one makes two again.
    const size_t keep = static_cast<size_t>(maxPerPeer - 1);
    if (live.size() > keep) {
      // Sorts by opening time, oldest first, with the key deciding ties. The list holds copies of
      // the keys, so erasing from the map does not disturb it.
      std::sort(live.begin(), live.end());
      for (size_t i = 0; i + keep < live.size(); ++i) fixed.erase(live[i].second);
    }
  }
  // Only opens by a named peer are charged to an address; others are stored with an empty owner
  // and do not count here.
  const std::string owner = peerNodeID.empty() ? std::string() : address;
  if (!owner.empty()) {
    std::vector<std::pair<int64_t, CatalogFixedSnapshotKey>> mine;
    for (const auto& [k, f] : fixed) {
      if (f.address == owner) mine.emplace_back(f.openedAt, k);
    }
    // The bound is on the address, whichever peers are behind it, so one peer's open can push out
    // the oldest view of another at the same address. At exactly the bound one view goes, which
    // leaves room for the new one.
    if (mine.size() >= kCatalogMaxFixedViewsPerAddress) {
      std::sort(mine.begin(), mine.end());
      for (size_t i = 0; i + kCatalogMaxFixedViewsPerAddress <= mine.size(); ++i) fixed.erase(mine[i].second);
    }
  }
  // This bound counts opens, even those that share one generation's data.
  if (fixed.size() >= kCatalogMaxFixedViewOpens) return Fail(ErrCatalogFixedSnapshotCapacity);
  // Opens at one generation share its picture: the generation counts once
  // against the bounds, however many peers hold it.
  CatalogSnapshotViewPtr sharing;  // a view already held at this generation
  for (const auto& [k, f] : fixed) {
    if (k.instanceID == key.instanceID && k.generation == key.generation) {
      sharing = f.view;
      break;
    }
  }
  // Replacing view here also changes it for the caller, which then caches and returns the view
  // with the shared data. The size bounds below are skipped, because a shared generation adds no
  // records.
  if (sharing) {
    // A rebuild at the same generation holds the same records: keep one copy.
    if (sharing->Tree().identity() != view->Tree().identity()) view = sharing->At(view->SnapshotAt());
  } else {
    // The keys view strings inside fixed, which is not changed while this map exists.
    std::map<std::pair<std::string_view, int64_t>, int64_t> generations;  // records by (instance, generation)
    // The first entry of a generation wins and later ones are ignored, so ten opens of a
    // generation with 300 records add 300 and not 3000.
    for (const auto& [k, f] : fixed) generations.try_emplace({k.instanceID, k.generation}, f.view->Tree().Root().count);
    if (generations.size() >= kCatalogMaxFixedViews) return Fail(ErrCatalogFixedSnapshotCapacity);
    // Starts with the new view's records: with generations of 300 and 200 held and 100 in the new
    // one, 600 is compared with the bound.
    int64_t held = view->Tree().Root().count;
    for (const auto& [g, records] : generations) held += records;
    if (held > kCatalogMaxFixedRecords) return Fail(ErrCatalogFixedSnapshotCapacity);
  }
  // The lifetime runs from nowMs, the time of opening, and not from the snapshot time in the key.
  fixed.emplace(std::move(key), CatalogFixedSnapshot{view, nowMs, owner});
  return base::Ok();
}

// The caller holds mu. Drops views of another instance, of purged generations, of generations
// above the current one, and those that have reached the lifetime; an age exactly equal to it
// counts as expired, as in RememberFixedLocked. A caller still holding such a view can finish with
// it, as the pointer is shared.
void CatalogSnapshotCache::PruneFixedLocked(const CatalogState& state, int64_t nowMs) {
  std::erase_if(fixed, [&](const auto& item) {
    const auto& [key, f] = item;
    return key.instanceID != state.instanceID || key.generation < state.retainedFromGeneration ||
           key.generation > state.currentGeneration || nowMs - f.openedAt >= kCatalogFixedViewLifetimeMs;
  });
}

// The caller holds mu and has pruned first, since age is not checked here. A null result means
// both a key outside the catalog's range and a view that is no longer held.
CatalogSnapshotViewPtr CatalogSnapshotCache::FixedSnapshotLocked(const CatalogState& state,
                                                                 const CatalogFixedSnapshotKey& key) {
  if (key.instanceID != state.instanceID || key.generation < state.retainedFromGeneration ||
      key.generation > state.currentGeneration) {
    return nullptr;
  }
  auto it = fixed.find(key);
  return it == fixed.end() ? nullptr : it->second.view;
}

// FixedViews is a current size, taken from the map on each call; the other figures are running
// counts.
CatalogSnapshotCacheStats CatalogSnapshotCache::StatsLocked() const {
  CatalogSnapshotCacheStats out = stats;
  out.FixedViews = static_cast<int64_t>(fixed.size());
  return out;
}

// Adapters with different settings have caches of their own on one store, and this adds them up.
// Without a store all figures are zero.
CatalogSnapshotCacheStats CatalogSnapshotCacheStatsOf(const CatalogStore* store) {
  CatalogSnapshotCacheStats sum;
  if (!store) return sum;
  // Collected under the store's lock, read each under its own.
  for (const auto& cache : store->SnapshotCacheList()) {
    // One cache is locked at a time, so the sum is not a picture of a single moment.
    std::lock_guard lock(cache->mu);
    auto s = cache->StatsLocked();
    sum.Hits += s.Hits;
    sum.FullBuilds += s.FullBuilds;
    sum.IncrementalBuilds += s.IncrementalBuilds;
    sum.ExpiryAdvances += s.ExpiryAdvances;
    sum.Failures += s.Failures;
    sum.FixedViews += s.FixedViews;
    sum.skippedRecords += s.skippedRecords;
  }
  return sum;
}

// ---- the adapter ----

Result<CatalogStoreSnapshotAdapter> CatalogStoreSnapshotAdapter::Create(
    std::shared_ptr<CatalogSnapshotReader> reader, const CatalogStoreSnapshotAdapterOptions& options,
    std::shared_ptr<const base::Clock> clock) {
  if (!reader) return Fail(Error("catalog snapshot reader is nil"));
  CatalogStoreSnapshotAdapter a;
  // Zero or negative options take the default, while values above a maximum are refused and not
  // lowered.
  a.prefixBits_ = options.prefixBits <= 0 ? kCatalogSyncDefaultPrefixBits : options.prefixBits;
  if (a.prefixBits_ > kCatalogMerkleMaxPrefixBits) {
    return base::Failf("catalog sync prefix bits cannot exceed {}", kCatalogMerkleMaxPrefixBits);
  }
  a.pageSize_ = options.pageSize <= 0 ? kCatalogSyncMaxPageSize : options.pageSize;
  if (a.pageSize_ > kCatalogSyncMaxPageSize) {
    return base::Failf("catalog sync store page size cannot exceed {}", kCatalogSyncMaxPageSize);
  }
  a.maxRecords_ = options.maxRecords <= 0 ? unsea::kMaxSafeJSONInteger : options.maxRecords;
  // Stored host names are never resolved while views are built.
  a.endpointPolicy_.resolver = std::make_shared<IdentityEndpointResolver>();
  // The flags are copied one by one so that the resolver set above stays; assigning the caller's
  // whole policy would replace it.
  a.endpointPolicy_.allowHTTP = options.endpointPolicy.allowHTTP;
  a.endpointPolicy_.allowPrivateNetworks = options.endpointPolicy.allowPrivateNetworks;
  a.endpointPolicy_.allowLoopback = options.endpointPolicy.allowLoopback;
  a.endpointPolicy_.allowLinkLocal = options.endpointPolicy.allowLinkLocal;
  a.clock_ = clock ? std::move(clock) : base::DefaultClock();

  // Adapters over one store with equal settings get the same cache, and with it the same views and
  // build gate. The settings in the key include those that decide which records enter a view and
  // how the tree is cut. The page size is not among them, as it does not change the result.
  if (auto* store = dynamic_cast<CatalogStore*>(reader.get())) {
    CatalogSnapshotCacheConfig config{a.prefixBits_,
                                      a.maxRecords_,
                                      a.endpointPolicy_.allowHTTP,
                                      a.endpointPolicy_.allowPrivateNetworks,
                                      a.endpointPolicy_.allowLoopback,
                                      a.endpointPolicy_.allowLinkLocal};
    a.cache_ = store->SnapshotCacheFor(config, [] { return std::make_shared<CatalogSnapshotCache>(); });
  } else {
    a.cache_ = std::make_shared<CatalogSnapshotCache>();
  }
  // Null when the reader offers no deltas; each new generation then needs a full build.
  a.delta_ = std::dynamic_pointer_cast<CatalogSnapshotDeltaReader>(reader);
  // Moved last, because the cast and the cache lookup above still need it.
  a.reader_ = std::move(reader);
  return a;
}

int64_t CatalogStoreSnapshotAdapter::NowMs() const { return clock_->NowMillis(); }

// The view returned is not remembered as a fixed one, so FixedSnapshot will not find it unless an
// open has stored the same key.
Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::Build(const base::Context& ctx, MeshTime at) {
  return build(ctx, at, false, "");
}

// Stored under an empty peer id, where FixedSnapshot looks for it.
Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::OpenFixed(const base::Context& ctx, MeshTime at) {
  return build(ctx, at, true, "");
}

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::OpenFixedForPeer(const base::Context& ctx, MeshTime at,
                                                                             std::string_view peerNodeID,
                                                                             int maxPerPeer) {
  // Checked before the build, so a malformed id neither waits at the gate nor reads the store.
  if (auto st = DecodeNodeID(peerNodeID); !st) {
    return Fail(Error::Wrapped("invalid catalog snapshot peer nodeId: " + st.error().Text(), st.error()));
  }
  return build(ctx, at, true, std::string(peerNodeID), maxPerPeer);
}

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::FixedSnapshot(const base::Context& ctx, MeshTime at,
                                                                          const CatalogSnapshotRef& expected) {
  return FixedSnapshotForPeer(ctx, at, expected, "");
}

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::FixedSnapshotForPeer(const base::Context& ctx, MeshTime at,
                                                                                 const CatalogSnapshotRef& expected,
                                                                                 std::string_view peerNodeID) {
  // Finds a view opened earlier and never builds one, so it does not wait at the build gate. A
  // peer whose view is gone has to open a new one.
  if (!reader_ || !cache_) return Fail(ErrCatalogSnapshotAdapterNotInitialized);
  if (auto err = ctx.Err()) return Fail(*err);
  // The opening time is part of the key. Without it no view can be meant, so the answer is the
  // same as for one that is gone.
  if (at == MeshTime{}) return Fail(ErrCatalogSnapshotChanged);
  QEL_CHECK(ValidateCatalogSnapshotRef(expected.instanceId, expected.generation));
  if (!peerNodeID.empty()) {
    if (auto st = DecodeNodeID(peerNodeID); !st) {
      return Fail(Error::Wrapped("invalid catalog snapshot peer nodeId: " + st.error().Text(), st.error()));
    }
  }
  const int64_t atMs = UnixMilli(at);
  // The state is read before mu is taken, so a slow store does not block other users of the cache.
  // RecordFailure fits here for the same reason: mu is still free.
  auto state = reader_->State(ctx);
  if (!state) {
    cache_->RecordFailure();
    return Fail(state.error().Wrap("read catalog state"));
  }
  std::lock_guard lock(cache_->mu);
  cache_->PruneFixedLocked(*state, NowMs());
  // Time to the millisecond, instance, generation and peer must all match, so a view opened for
  // one peer is not found under another's id.
  auto view =
      cache_->FixedSnapshotLocked(*state, {atMs, expected.instanceId, expected.generation, std::string(peerNodeID)});
  if (!view) {
    // Counted directly, because RecordFailure would lock mu a second time.
    cache_->stats.Failures++;
    return Fail(ErrCatalogSnapshotChanged);
  }
  cache_->stats.Hits++;
  return view;
}

CatalogSnapshotCacheStats CatalogStoreSnapshotAdapter::CacheStats() const {
  if (!cache_) return {};
  std::lock_guard lock(cache_->mu);
  return cache_->StatsLocked();
}

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::build(const base::Context& ctx, MeshTime at, bool fixed,
                                                                  const std::string& peerNodeID, int maxPerPeer) {
  // Failures up to the gate are not counted in the statistics; from the gate on, every failed
  // build is.
  if (!reader_ || !cache_) return Fail(ErrCatalogSnapshotAdapterNotInitialized);
  if (auto err = ctx.Err()) return Fail(*err);
  // An empty time becomes the current one before the wait, so time spent queueing does not move
  // the view's time.
  const int64_t atMs = at == MeshTime{} ? NowMs() : UnixMilli(at);
  if (auto st = cache_->LockBuild(ctx); !st) {
    cache_->RecordFailure();
    return Fail(st.error());
  }
  // Declared only once the gate is held, and it stays held through the failure count below.
  BuildGateHold hold(*cache_);
  auto view = BuildLocked(ctx, atMs, fixed, peerNodeID, maxPerPeer);
  // BuildLocked has released mu by now, so RecordFailure can take it.
  if (!view) cache_->RecordFailure();
  return view;
}

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::BuildLocked(const base::Context& ctx, int64_t at,
                                                                        bool fixed, const std::string& peerNodeID,
                                                                        int maxPerPeer) {
  // Runs with the build gate held, not with mu, which is taken only for short steps on the cache.
  // A view comes from one of four places: a fixed view already open, the latest view under a new
  // time, the latest view advanced by a delta, or a full build.
  CatalogState state = QEL_TRY(reader_->State(ctx), "read catalog state");
  QEL_CHECK(ValidateCatalogSnapshotRef(state.instanceID, state.currentGeneration), "invalid catalog state");
  // Two times are in play: at is the snapshot time the caller asked for, openedAt is the clock's
  // time from which a fixed view ages.
  const int64_t openedAt = NowMs();
  const std::string caller = base::http::RemoteAddressFromContext(ctx);
  const std::string& instance = state.instanceID;
  const int64_t generation = state.currentGeneration;

  CatalogSnapshotViewPtr latest;
  {
    std::lock_guard lock(cache_->mu);
    // Pruning comes first, so an expired view is not found by the lookup below and its place is
    // free for the new one.
    cache_->PruneFixedLocked(state, openedAt);
    if (fixed) {
      if (auto found = cache_->FixedSnapshotLocked(state, {at, instance, generation, peerNodeID})) {
        cache_->stats.Hits++;
        return found;
      }
    }
    // Generations of two instances cannot be compared, so a view of another instance must not
    // become the base of a delta.
    if (cache_->latest && cache_->latest->Summary().snapshot.instanceId != instance) cache_->latest.reset();
    // The copied pointer keeps the base alive while the delta is read without mu.
    latest = cache_->latest;
  }

  uint64_t skippedNow = 0;
  // The latest view can only be carried forward. If the request is for an earlier time, or the
  // catalog's generation is below the view's, a full build is needed.
  if (latest && latest->Summary().snapshot.generation <= generation && latest->SnapshotAt() <= at) {
    const int64_t latestGeneration = latest->Summary().snapshot.generation;
    CatalogSnapshotViewPtr view;
    bool reuse = false;
    if (latestGeneration == generation) {
      view = latest->At(at);
      reuse = true;
    } else if (delta_ && latestGeneration >= state.retainedFromGeneration) {
      // Reached only if the history since the base is still retained; otherwise a delta would lack
      // changes.
      auto advanced = BuildIncremental(ctx, *latest, generation, at, skippedNow);
      if (advanced) {
        view = std::move(*advanced);
      } else if (!base::Is(advanced.error(), ErrCatalogSnapshotResetRequired)) {
        // A required reset is not an error here: history may have been purged after the state was
        // read. The view then stays empty and the full build below takes over. Any other error
        // ends the build.
        return Fail(advanced.error());
      }
    }
    if (view) {
      std::lock_guard lock(cache_->mu);
      // Comes before the cache update for two reasons: a refusal leaves the latest view as it was,
      // and the view may be exchanged here for one that shares data, which is the one to keep.
      if (fixed) QEL_CHECK(cache_->RememberFixedLocked(view, peerNodeID, openedAt, maxPerPeer, caller));
      cache_->latest = view;
      if (reuse) {
        cache_->stats.Hits++;
      } else {
        cache_->stats.IncrementalBuilds++;
        // Adds only the nodes this advance newly left out, not those the base had skipped already.
        cache_->stats.skippedRecords += skippedNow;
      }
      return view;
    }
  }

  // A delta that failed halfway may have counted some nodes; the full build starts its own count.
  skippedNow = 0;
  CatalogSnapshotViewPtr view = QEL_TRY(BuildFull(ctx, instance, generation, at, skippedNow));
  std::lock_guard lock(cache_->mu);
  if (fixed) QEL_CHECK(cache_->RememberFixedLocked(view, peerNodeID, openedAt, maxPerPeer, caller));
  cache_->stats.FullBuilds++;
  cache_->stats.skippedRecords += skippedNow;
  // A full build for an earlier time must not push out a newer view. With the latest at generation
  // 7 and time 2000, a build of generation 7 for time 1000 is returned to its caller but not kept
  // as the latest.
  const auto& cur = cache_->latest;
  if (!cur || cur->Summary().snapshot.instanceId != instance || cur->Summary().snapshot.generation < generation ||
      (cur->Summary().snapshot.generation == generation && cur->SnapshotAt() <= at)) {
    cache_->latest = view;
  }
  return view;
}

namespace {

// One entry of a page in node-id order: a record (index) or a node id the
// reader could not read back (nullopt).
struct PageEntry {
  // Views a string of the page, so entries must not outlive it.
  std::string_view nodeID;
  std::optional<size_t> record;
};

// Records and unreadable node ids of a page merged in node-id order; each
// list must itself be strictly ascending.
std::optional<std::vector<PageEntry>> MergePage(const std::vector<CatalogRecord>& records,
                                                const std::vector<std::string>& skipped) {
  // Returns nullopt if one of the lists is out of order or repeats an id. Records a and c with
  // skipped b give a (0), b (none), c (1). An id in both lists is not caught here; the two entries
  // end up side by side and fail the strict order check in BuildFull.
  std::vector<PageEntry> out;
  out.reserve(records.size() + skipped.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0 && !(records[i - 1].advertisement.nodeId < records[i].advertisement.nodeId)) return std::nullopt;
    out.push_back({records[i].advertisement.nodeId, i});
  }
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (i > 0 && !(skipped[i - 1] < skipped[i])) return std::nullopt;
    out.push_back({skipped[i], std::nullopt});
  }
  std::stable_sort(out.begin(), out.end(), [](const PageEntry& a, const PageEntry& b) { return a.nodeID < b.nodeID; });
  return out;
}

}  // namespace

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::BuildFull(const base::Context& ctx,
                                                                      const std::string& instanceID, int64_t generation,
                                                                      int64_t at, uint64_t& skippedNow) {
  // Reads every page of one generation and builds the view from nothing. A bad record costs only
  // that node, whereas pages that contradict each other or the request fail the build, because the
  // result would not be one consistent snapshot.
  auto records = std::make_shared<CatalogSnapshotView::RecordMap>();
  auto skipped = std::make_shared<CatalogSnapshotView::NodeSet>();
  std::vector<CatalogInventoryEntry> digests;
  std::optional<int64_t> expected;
  std::string cursor;
  const MeshTime viewTime = FromUnixMilli(at);
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto page = reader_->ListSnapshot(ctx, instanceID, generation, viewTime, cursor, pageSize_);
    if (!page) {
      // The generation went out of reach during the build. To the caller that means the snapshot
      // changed, and a new build starts from the current state.
      if (base::Is(page.error(), ErrCatalogSnapshotResetRequired)) return Fail(ErrCatalogSnapshotChanged);
      return Fail(page.error().Wrap("read catalog snapshot page"));
    }
    if (page->snapshotGeneration != generation || page->snapshotAt != at) return Fail(ErrCatalogSnapshotChanged);
    if (page->estimatedLocalCount < 0) return Fail(ErrCatalogInventoryExceeds);
    // The first page fixes the count that all later ones must repeat. An oversized catalog is
    // refused here, before its records are checked or any further page is read.
    if (!expected) {
      if (page->estimatedLocalCount > kCatalogFullBuildMaxRecords) return Fail(ErrCatalogInventoryExceeds);
      expected = page->estimatedLocalCount;
    } else if (page->estimatedLocalCount != *expected) {
      return Fail(ErrCatalogSnapshotChanged);
    }

    auto entries = MergePage(page->records, page->skippedNodeIDs);
    if (!entries) return Fail(Error("catalog snapshot page is not strictly ordered"));
    // Starting from the cursor makes the order strict across pages too: the first entry must lie
    // after the last one of the page before.
    std::string_view previous = cursor;
    for (const auto& entry : *entries) {
      if (!(entry.nodeID > previous)) return Fail(Error("catalog snapshot page is not strictly ordered"));
      previous = entry.nodeID;
      if (records->contains(entry.nodeID) || skipped->contains(entry.nodeID)) {
        return Fail(Error("catalog snapshot repeats a nodeId"));
      }
      if (!entry.record) {
        skipped->emplace(entry.nodeID);
        continue;
      }
      const CatalogRecord& record = page->records[*entry.record];
      // Unlike an invalid advertisement this fails the whole build: a version from outside the
      // generation means that the page does not show the snapshot asked for.
      if (record.generation < 0 || record.generation > generation) {
        return Fail(Error("catalog snapshot record generation is outside the fixed snapshot"));
      }
      auto digest = ValidateStoredCatalogSnapshotRecord(ctx, record, viewTime, endpointPolicy_);
      if (!digest) {
        // Left out and counted; the rest of the catalog is still served.
        skipped->emplace(entry.nodeID);
        continue;
      }
      digests.push_back(std::move(*digest));
      // The page ends with this pass of the loop, so the advertisement is copied; later views then
      // share the copy.
      records->emplace(std::string(entry.nodeID), std::make_shared<const RelayAdvertisement>(record.advertisement));
    }

    if (page->hasMore) {
      // The cursor must be the last entry, readable or not, and must move forward. Otherwise the
      // loop could skip nodes or never end.
      if (entries->empty() || page->nextAfterNodeID != entries->back().nodeID || !(page->nextAfterNodeID > cursor)) {
        return Fail(Error("catalog snapshot page has an invalid continuation cursor"));
      }
      cursor = page->nextAfterNodeID;
      continue;
    }
    if (!page->nextAfterNodeID.empty()) return Fail(Error("final catalog snapshot page must not carry a cursor"));
    // Skipped nodes belong to the store's count: for 51 rows with one left out, 50 digests and 1
    // skipped node make 51.
    if (static_cast<int64_t>(digests.size() + skipped->size()) != *expected) {
      return Fail(Error("catalog snapshot count does not match the fixed snapshot"));
    }
    break;
  }

  // Only valid records enter the tree, so the hashes sent to peers cover just what this view can
  // deliver.
  CatalogMerkleTree tree = QEL_TRY(CatalogMerkleTree::Create(digests, prefixBits_), "build catalog Merkle tree");
  CatalogSyncSummary summary = QEL_TRY(NewCatalogSyncSummary(instanceID, generation, tree));
  skippedNow = skipped->size();
  return std::make_shared<const CatalogSnapshotView>(at, std::move(summary), std::move(tree), std::move(records),
                                                     std::move(skipped));
}

Result<CatalogSnapshotViewPtr> CatalogStoreSnapshotAdapter::BuildIncremental(const base::Context& ctx,
                                                                             const CatalogSnapshotView& base,
                                                                             int64_t generation, int64_t at,
                                                                             uint64_t& skippedNow) {
  // Applies the changes after the base's generation, up to the new one, to copies of the base's
  // contents. Reader errors pass through unwrapped, so BuildLocked can recognize a required reset
  // and fall back to a full build.
  const std::string& instanceID = base.Summary().snapshot.instanceId;
  const int64_t baseGeneration = base.Summary().snapshot.generation;
  // The base may be in use by other callers and must not change. Copying the map copies pointers
  // only; the advertisements stay shared.
  auto records = std::make_shared<CatalogSnapshotView::RecordMap>(base.Records());
  auto skipped = std::make_shared<CatalogSnapshotView::NodeSet>(base.Skipped());
  // A node id is in at most one of removed and upserted, so the tree is never told both things
  // about one node.
  std::set<std::string, std::less<>> removed;
  std::map<std::string, CatalogInventoryEntry, std::less<>> upserted;
  std::set<std::string, std::less<>> seen;
  std::optional<int64_t> expected;
  std::string cursor;
  const MeshTime viewTime = FromUnixMilli(at);

  // A node whose current record cannot enter the view: whatever the base
  // held for it is no longer current.
  auto leaveOut = [&](const std::string& id) {
    // Marking the node as removed takes its old digest out of the tree. Only a node that was not
    // skipped before adds to the count.
    records->erase(id);
    upserted.erase(id);
    removed.insert(id);
    if (skipped->insert(id).second) skippedNow++;
  };

  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    CatalogDeltaPage page =
        QEL_TRY(delta_->ListDelta(ctx, instanceID, baseGeneration, generation, viewTime, cursor, pageSize_));
    if (page.snapshotGeneration != generation || page.snapshotAt != at) return Fail(ErrCatalogSnapshotChanged);
    if (page.estimatedLocalCount < 0) return Fail(ErrCatalogInventoryExceeds);
    if (!expected) {
      expected = page.estimatedLocalCount;
    } else if (page.estimatedLocalCount != *expected) {
      return Fail(ErrCatalogSnapshotChanged);
    }

    // The set spans all pages and all three lists, so a node cannot be both changed and removed,
    // in whatever order the pages bring it.
    auto markSeen = [&](const std::string& id) -> Status {
      if (!seen.insert(id).second) return Fail(Error("catalog delta repeats a nodeId"));
      return base::Ok();
    };
    for (const auto& record : page.records) {
      const std::string& id = record.advertisement.nodeId;
      auto digest = ValidateStoredCatalogSnapshotRecord(ctx, record, viewTime, endpointPolicy_);
      // From base 4 to generation 8, versions 5 to 8 are accepted. This is checked before the
      // digest is looked at, so a record outside the interval fails the build even if it is
      // invalid too.
      if (record.generation <= baseGeneration || record.generation > generation) {
        return Fail(Error("catalog delta record generation is outside the requested interval"));
      }
      QEL_CHECK(markSeen(id));
      if (!digest) {
        leaveOut(id);
        continue;
      }
      (*records)[id] = std::make_shared<const RelayAdvertisement>(record.advertisement);
      upserted.insert_or_assign(id, std::move(*digest));
      removed.erase(id);
      // A node that the base had to skip and that now has a valid version is no longer skipped.
      skipped->erase(id);
    }
    for (const auto& id : page.removedNodeIDs) {
      QEL_CHECK(DecodeNodeID(id));
      QEL_CHECK(markSeen(id));
      // The base need not know the node: one that came and went since then is listed as removed
      // all the same, and the erase calls then do nothing.
      records->erase(id);
      upserted.erase(id);
      removed.insert(id);
      skipped->erase(id);
    }
    for (const auto& id : page.skippedNodeIDs) {
      QEL_CHECK(DecodeNodeID(id));
      QEL_CHECK(markSeen(id));
      leaveOut(id);
    }

    // The three lists come separately, so the page's first and last ids are known only after
    // sorting them together.
    std::vector<std::string_view> ids;
    for (const auto& r : page.records) ids.push_back(r.advertisement.nodeId);
    for (const auto& id : page.removedNodeIDs) ids.push_back(id);
    for (const auto& id : page.skippedNodeIDs) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    // Everything on the page must lie after the cursor; anything earlier belongs to a page already
    // applied.
    if (!ids.empty() && !(ids.front() > std::string_view(cursor))) {
      return Fail(Error("catalog delta page is not strictly ordered"));
    }
    if (page.hasMore) {
      // The cursor may come from any of the three lists. As in the full build, it must be the
      // page's last id and move forward.
      if (ids.empty() || page.nextAfterNodeID != ids.back() || !(page.nextAfterNodeID > cursor)) {
        return Fail(Error("catalog delta page has an invalid continuation cursor"));
      }
      cursor = page.nextAfterNodeID;
      continue;
    }
    if (!page.nextAfterNodeID.empty()) return Fail(Error("final catalog delta page must not carry a cursor"));
    // From 10 base records, 2 added, 1 removed and 1 turned unreadable leave 10 records and 1
    // skipped node. That makes 11, the count the store must report for the new generation.
    if (static_cast<int64_t>(records->size() + skipped->size()) != *expected) {
      return Fail(Error("catalog delta count does not match the fixed snapshot"));
    }
    break;
  }

  std::vector<CatalogInventoryEntry> upserts;
  upserts.reserve(upserted.size());
  // Walking the sorted maps gives upserts and removals in node-id order, whatever order the lists
  // came in.
  for (auto& [id, digest] : upserted) upserts.push_back(std::move(digest));
  std::vector<std::string> removals(removed.begin(), removed.end());
  CatalogMerkleTree tree = QEL_TRY(base.Tree().Apply(upserts, removals));
  // Map and tree were updated separately, so their sizes are compared before the view is handed
  // out; a difference would mean a summary that does not fit the records served.
  if (tree.Root().count != static_cast<int64_t>(records->size())) {
    return Fail(Error("incremental catalog Merkle count does not match the fixed snapshot"));
  }
  CatalogSyncSummary summary = QEL_TRY(NewCatalogSyncSummary(instanceID, generation, tree));
  return std::make_shared<const CatalogSnapshotView>(at, std::move(summary), std::move(tree), std::move(records),
                                                     std::move(skipped));
}

}  // namespace qel::mesh
