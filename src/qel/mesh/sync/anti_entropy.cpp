/*
 * Brings the local relay catalog up to date from one peer while fetching only records that differ.
 * The coordinator compares a local snapshot with the peer's summary, follows differing prefixes
 * down to the leaves, compares inventories there, fetches the wanted advertisements and merges
 * them into the store. The planner does the comparing without I/O, and CatalogPeer answers the
 * coordinator's questions through authenticated requests. A pass is bound to one snapshot on each
 * side: if a change is noticed, it fails with ErrCatalogSnapshotChanged instead of mixing
 * generations.
 */
#include "qel/mesh/sync/anti_entropy.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "qel/base/json/json.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Turns two codes in a peer's answer into the error values that local checks also use, so a caller
// can test for a changed snapshot or an oversized inventory in one way. Other errors pass through
// unchanged.
Error MapCatalogPeerError(const Error& err) {
  if (const auto* fe = err.As<transport::ForwardError>()) {
    if (fe->code == "catalog_snapshot_changed") {
      return Error::Coded(ErrCatalogSnapshotChanged, std::string(ErrCatalogSnapshotChanged.text) + ": " + err.Text(),
                          err);
    }
    if (fe->code == "catalog_inventory_too_large") {
      return Error::Coded(ErrCatalogInventoryExceeds, std::string(ErrCatalogInventoryExceeds.text) + ": " + err.Text(),
                          err);
    }
  }
  return err;
}

// ---- CatalogPeer ----

Result<std::shared_ptr<CatalogPeer>> CatalogPeer::Create(std::shared_ptr<transport::DirectClient> client,
                                                         transport::ForwardTarget target) {
  if (!client) return Fail(Error("catalog peer requires a direct client"));
  // Must come before the lambda, which captures its own copy of the target: both that copy and the
  // one stored in the peer then go without the endpoint.
  target.endpoint.clear();
  // Holding the client by shared_ptr keeps it alive for as long as the poster exists.
  auto poster = [client, target](const base::Context& ctx, std::string_view path, std::string_view body) {
    return client->AuthenticatedJSON(ctx, "POST", path, static_cast<int64_t>(kCatalogPeerAnswerLimit), target, body);
  };
  return CreateWithPoster(std::move(poster), std::move(target));
}

Result<std::shared_ptr<CatalogPeer>> CatalogPeer::CreateWithPoster(CatalogPeerPoster poster,
                                                                   transport::ForwardTarget target) {
  if (!poster) return Fail(Error("catalog peer requires a direct client"));
  if (target.advertisement.nodeId.empty() || target.advertisement.serverPub.empty()) {
    return Fail(Error("catalog peer requires a target advertisement"));
  }
  return std::shared_ptr<CatalogPeer>(new CatalogPeer(std::move(poster), std::move(target)));
}

// The common path of the catalog calls: encode, send, wait out rate limits, map the error, decode
// strictly. Whether the decoded answer fits the request is for each caller to check.
template <class Req, class Resp>
Status CatalogPeer::Post(const base::Context& ctx, std::string_view path, const Req& request, Resp& response) const {
  if (!poster_) return Fail(Error("catalog peer is not initialized"));
  std::string body = QEL_TRY(base::EncodeJSON(request));
  transport::AuthenticatedJSONOutcome outcome = poster_(ctx, path, body);
  // A pass costs more requests than the answering relay's per-peer burst
  // once catalogs differ in more than a couple of relays, and a failed
  // pass starts over from the summary: refused passes would never finish.
  // So the pass keeps its pace: a refusal for the request budget is waited
  // out (its Retry-After, 1 s when it names none) and the call sent again.
  for (int waited = 0; outcome.err && waited < kCatalogPeerRateLimitRetries; ++waited) {
    const auto* fe = outcome.err->As<transport::ForwardError>();
    // Other failures, including errors that are not a ForwardError, end the loop at once and are
    // reported below.
    if (fe == nullptr || fe->code != "rate_limited") break;
    auto delay = fe->retryAfter > std::chrono::nanoseconds::zero() ? fe->retryAfter : std::chrono::seconds(1);
    // If the context ends during the wait, the caller gets the context's error and not the refusal
    // being waited out.
    if (!ctx.SleepFor(std::chrono::duration_cast<base::Context::Duration>(delay))) return Fail(*ctx.Err());
    outcome = poster_(ctx, path, body);
  }
  // An error is still set here after a break or when the retries are used up. The first send is
  // not counted as a retry, so a call is sent at most kCatalogPeerRateLimitRetries + 1 times.
  if (outcome.err) return Fail(MapCatalogPeerError(*outcome.err));
  return base::DecodeJSONStrict(outcome.result.body, response);
}

// Returns the remembered time and summary, provided they belong to the snapshot the caller is
// working on. A zero time means that no summary has been fetched, so CatalogSummary has to succeed
// before the other catalog calls can.
Result<std::pair<int64_t, CatalogSyncSummary>> CatalogPeer::Snapshot(const CatalogSnapshotRef& expected) const {
  std::shared_lock lock(mu_);
  if (snapshotAt_ == 0 || summary_.snapshot != expected) return Fail(ErrCatalogSnapshotChanged);
  return std::make_pair(snapshotAt_, summary_);
}

// Opens a pass. The later calls send the remembered snapshot time back to the peer, and a summary
// of a different snapshot makes calls that still use the old reference fail in Snapshot.
Result<CatalogSyncSummary> CatalogPeer::CatalogSummary(const base::Context& ctx) const {
  CatalogSummaryResponseV1 response;
  QEL_CHECK(Post(ctx, kCatalogSummaryPath, CatalogSummaryRequestV1{1}, response));
  QEL_CHECK(ValidateCatalogSummaryResponseV1(response));
  // Locked only after the request and the validation, so a slow peer does not hold up readers and
  // a bad answer does not replace the remembered summary.
  std::unique_lock lock(mu_);
  snapshotAt_ = response.snapshotAt;
  summary_ = response.summary;
  return response.summary;
}

Result<CatalogPrefixSummarySet> CatalogPeer::CatalogPrefixSummaries(const base::Context& ctx,
                                                                    const CatalogSnapshotRef& expected,
                                                                    std::string_view parentPrefix) const {
  auto [at, summary] = QEL_TRY(Snapshot(expected));
  CatalogPrefixesResponseV1 response;
  QEL_CHECK(
      Post(ctx, kCatalogPrefixesPath, CatalogPrefixesRequestV1{1, at, expected, std::string(parentPrefix)}, response));
  // The set is checked against the remembered summary, so it has to fit the tree this pass began
  // with.
  QEL_CHECK(ValidateCatalogPrefixesResponseV1(response, summary));
  return response.set;
}

Result<CatalogSyncInventoryPage> CatalogPeer::CatalogInventory(const base::Context& ctx,
                                                               const CatalogSnapshotRef& expected,
                                                               std::string_view prefix, std::string_view afterNodeID,
                                                               int limit) const {
  auto [at, summary] = QEL_TRY(Snapshot(expected));
  CatalogInventoryResponseV1 response;
  QEL_CHECK(Post(ctx, kCatalogInventoryPath,
                 CatalogInventoryRequestV1{1, at, expected, std::string(prefix), std::string(afterNodeID), limit},
                 response));
  // These checks cover the envelope only. Order, limits and cursor are checked in
  // ReadRemoteInventory, which sees the pages together.
  if (response.version != kCatalogPeerProtocolVersion) return Fail(ErrCatalogProtocolVersion);
  if (response.type != "catalog_inventory") return Fail(Error("catalog inventory response type is invalid"));
  if (response.page.snapshot != expected) return Fail(ErrCatalogSnapshotChanged);
  return InventoryPageFromWire(std::move(response.page));
}

Result<CatalogSyncAdvertisementBatch> CatalogPeer::CatalogAdvertisements(
    const base::Context& ctx, const CatalogSnapshotRef& expected,
    const std::vector<CatalogRecordRequest>& requests) const {
  auto [at, summary] = QEL_TRY(Snapshot(expected));
  CatalogAdvertisementsResponseV1 response;
  QEL_CHECK(Post(ctx, kCatalogAdvertisementsPath, CatalogAdvertisementsRequestV1{1, at, expected, requests}, response));
  if (response.version != kCatalogPeerProtocolVersion) return Fail(ErrCatalogProtocolVersion);
  if (response.type != "catalog_advertisements") return Fail(Error("catalog advertisements response type is invalid"));
  // Matching the records to the requests is left to ReadRemoteAdvertisements.
  if (response.batch.snapshot != expected) return Fail(ErrCatalogSnapshotChanged);
  return response.batch;
}

// ---- planner ----

namespace {

// Both trees need the same depth: otherwise a prefix that is a leaf on one side would be an inner
// node on the other, and their hashes could not be compared.
Status ValidatePair(const CatalogSyncSummary& local, const CatalogSyncSummary& remote) {
  if (auto st = ValidateCatalogSyncSummary(local); !st) return Fail(CatalogSideError("local", st.error()));
  if (auto st = ValidateCatalogSyncSummary(remote); !st) return Fail(CatalogSideError("remote", st.error()));
  if (local.prefixBits != remote.prefixBits) {
    return Fail(Error("catalog peers negotiated incompatible Merkle prefix depths"));
  }
  return base::Ok();
}

// Shows that a list of entries is the one its summary describes. The count would not reveal an
// altered entry, so the bucket hash is recomputed from the entries and compared as well.
Status ValidateCatalogInventorySet(const CatalogInventorySet& set, const CatalogSyncSummary& summary, int maxEntries) {
  QEL_CHECK(ValidateCatalogSnapshotRef(set.snapshot));
  if (static_cast<int64_t>(set.summary.prefix.size()) != summary.prefixBits) {
    return Fail(Error("catalog inventory is not bound to a negotiated leaf prefix"));
  }
  // Comes before normalizing and hashing, which bounds the work spent on an oversized set.
  if (set.entries.size() > static_cast<size_t>(maxEntries)) return Fail(ErrCatalogInventoryExceeds);
  auto entries = QEL_TRY(NormalizeCatalogInventory(set.entries));
  if (static_cast<int64_t>(entries.size()) != set.summary.count) {
    return Fail(Error("catalog inventory count does not match its prefix summary"));
  }
  std::string hash = QEL_TRY(CatalogMerkleBucketHash(set.summary.prefix, entries));
  if (hash != set.summary.hash) return Fail(Error("catalog inventory does not match its prefix summary"));
  return base::Ok();
}

// Leaves the prefixes out, so callers must pair summaries of the same position in the tree.
bool SameSummary(const CatalogPrefixSummary& a, const CatalogPrefixSummary& b) {
  return a.hash == b.hash && a.count == b.count;
}

}  // namespace

Result<CatalogSummaryPlan> AntiEntropyPlanner::CompareSummaries(const CatalogSyncSummary& local,
                                                                const CatalogSyncSummary& remote) const {
  QEL_CHECK(ValidatePair(local, remote));
  // The empty prefix stands for the root, where the walk down begins.
  if (local.rootHash != remote.rootHash) return CatalogSummaryPlan{false, {""}};
  // Equal hashes should cover equal records, so a differing count is an inconsistency and not a
  // difference to synchronize.
  if (local.recordCount != remote.recordCount) {
    return Fail(Error("equal catalog roots report different record counts"));
  }
  return CatalogSummaryPlan{true, {}};
}

// Plans one step of the walk. A child that is equal on both sides is dropped together with the
// subtree below it. A differing child goes to inventory comparison at leaf depth and to another
// prefix round above it: with prefixBits 8, a prefix of length 8 is a leaf and one of length 7 is
// split further.
Result<CatalogPrefixPlan> AntiEntropyPlanner::ComparePrefixSummaries(const CatalogSyncSummary& local,
                                                                     const CatalogSyncSummary& remote,
                                                                     const CatalogPrefixSummarySet& localSet,
                                                                     const CatalogPrefixSummarySet& remoteSet) const {
  QEL_CHECK(ValidatePair(local, remote));
  if (localSet.snapshot != local.snapshot || remoteSet.snapshot != remote.snapshot) {
    return Fail(ErrCatalogSnapshotChanged);
  }
  if (auto st = ValidateCatalogPrefixSummarySet(localSet, local); !st) {
    return Fail(CatalogSideError("local", st.error()));
  }
  if (auto st = ValidateCatalogPrefixSummarySet(remoteSet, remote); !st) {
    return Fail(CatalogSideError("remote", st.error()));
  }
  if (localSet.parent.prefix != remoteSet.parent.prefix) {
    return Fail(Error("catalog prefix summary parents do not match"));
  }
  CatalogPrefixPlan plan;
  if (SameSummary(localSet.parent, remoteSet.parent)) return plan;
  for (size_t i = 0; i < 2; ++i) {
    const auto& l = localSet.children[i];
    if (SameSummary(l, remoteSet.children[i])) continue;
    if (static_cast<int64_t>(l.prefix.size()) == local.prefixBits) {
      plan.compareInventories.push_back(l.prefix);
    } else {
      plan.comparePrefixes.push_back(l.prefix);
    }
  }
  return plan;
}

// Lines up two inventories of the same leaf by node id and decides which side should ask for which
// record. Entries that agree in sequence, hash and expiry add nothing to the plan.
Result<CatalogInventoryPlan> AntiEntropyPlanner::CompareInventories(const CatalogSyncSummary& local,
                                                                    const CatalogSyncSummary& remote,
                                                                    const CatalogInventorySet& localSet,
                                                                    const CatalogInventorySet& remoteSet) const {
  QEL_CHECK(ValidatePair(local, remote));
  if (localSet.snapshot != local.snapshot || remoteSet.snapshot != remote.snapshot) {
    return Fail(ErrCatalogSnapshotChanged);
  }
  if (auto st = ValidateCatalogInventorySet(localSet, local, maxInventoryEntries_); !st) {
    return Fail(CatalogSideError("local", st.error()));
  }
  if (auto st = ValidateCatalogInventorySet(remoteSet, remote, maxInventoryEntries_); !st) {
    return Fail(CatalogSideError("remote", st.error()));
  }
  if (localSet.summary.prefix != remoteSet.summary.prefix) {
    return Fail(Error("catalog inventory prefixes do not match"));
  }
  // Holds pointers into the two sets, which outlive the map; a null pointer means that side lacks
  // the node. The ordered map makes the plan come out by node id.
  std::map<std::string, std::pair<const CatalogInventoryEntry*, const CatalogInventoryEntry*>> nodes;
  for (const auto& e : localSet.entries) nodes[e.nodeId].first = &e;
  for (const auto& e : remoteSet.entries) nodes[e.nodeId].second = &e;
  CatalogInventoryPlan plan;
  for (const auto& [nodeID, pair] : nodes) {
    const auto* l = pair.first;
    const auto* r = pair.second;
    // Reads both entries, so it may be called only where neither pointer is null. With no newer
    // side to prefer, each side is asked for its record.
    auto conflict = [&] {
      plan.requestFromRemote.push_back({*r, "conflict"});
      plan.requestFromLocal.push_back({*l, "conflict"});
      plan.conflicts.push_back({nodeID, *l, *r});
    };
    if (!l) {
      plan.requestFromRemote.push_back({*r, "missing"});
    } else if (!r) {
      plan.requestFromLocal.push_back({*l, "missing"});
    } else if (l->seq == r->seq && l->recordHash == r->recordHash && l->expiresAt != r->expiresAt) {
      // The same sequence and record hash with different expiry times: the digests contradict each
      // other, and the sequence cannot settle it.
      conflict();
    } else if (r->seq < l->seq) {
      // For example local 9 against remote 7: the peer is the one that is behind.
      plan.requestFromLocal.push_back({*l, "newer"});
    } else if (r->seq > l->seq) {
      plan.requestFromRemote.push_back({*r, "newer"});
    } else if (l->recordHash != r->recordHash) {
      // The sequences are equal here, so different hashes mean two different records under one
      // number.
      conflict();
    }
  }
  return plan;
}

// ---- coordinator ----

Result<std::shared_ptr<CatalogAntiEntropyCoordinator>> CatalogAntiEntropyCoordinator::Create(
    std::shared_ptr<CatalogSyncStore> store, CatalogAntiEntropyOptions options,
    std::shared_ptr<const base::Clock> clock) {
  if (!store) return Fail(Error("catalog sync store is nil"));
  std::shared_ptr<CatalogAntiEntropyCoordinator> c(new CatalogAntiEntropyCoordinator());
  c->clock_ = clock ? clock : base::DefaultClock();
  CatalogStoreSnapshotAdapterOptions ao{options.prefixBits, options.pageSize, options.maxRecords,
                                        options.endpointPolicy};
  // The adapter gets a copy of the pointer because the store is still needed below, where it is
  // moved into the coordinator.
  c->adapter_ = QEL_TRY(CatalogStoreSnapshotAdapter::Create(store, ao, c->clock_));
  // Zero or less selects the default, and the upper limit is checked afterwards. Page size and
  // batch size follow the same pattern.
  if (options.maxInventoryEntries <= 0) options.maxInventoryEntries = kCatalogDefaultInventoryLimit;
  if (options.maxInventoryEntries > kCatalogMaxInventoryLimit) {
    return Fail(Error("anti-entropy inventory limit cannot exceed 4096"));
  }
  if (options.inventoryPageSize <= 0) options.inventoryPageSize = kCatalogMaxInventoryPage;
  if (options.inventoryPageSize > kCatalogMaxInventoryPage) {
    return base::Failf("catalog inventory page size cannot exceed {}", kCatalogMaxInventoryPage);
  }
  if (options.advertisementBatchSize <= 0) options.advertisementBatchSize = kCatalogMaxRecordRequests;
  if (options.advertisementBatchSize > kCatalogMaxRecordRequests) {
    return base::Failf("catalog advertisement batch size cannot exceed {}", kCatalogMaxRecordRequests);
  }
  std::string source = options.source.empty() ? std::string(kAntiEntropySource) : options.source;
  // Passed to the store with each merged record. Normalizing it here makes a bad name fail
  // creation and not a later merge.
  c->source_ = QEL_TRY(NormalizeCatalogSource(source));
  c->store_ = std::move(store);
  c->planner_ = AntiEntropyPlanner(options.maxInventoryEntries);
  c->maxInventoryEntries_ = options.maxInventoryEntries;
  c->inventoryPageSize_ = options.inventoryPageSize;
  c->advertisementBatchSize_ = options.advertisementBatchSize;
  c->validation_ = options.validation;
  return c;
}

// The counters are filled in as the pass goes along and are returned even on failure, so a caller
// can see how far it got.
CatalogAntiEntropyOutcome CatalogAntiEntropyCoordinator::Sync(const base::Context& ctx,
                                                              const CatalogAntiEntropyPeer& peer, MeshTime at) {
  CatalogAntiEntropyOutcome out;
  if (auto st = sync(ctx, peer, at, out.result); !st) out.err = st.error();
  return out;
}

// Runs one pass. Remote data is read and validated in full before the first merge, so a failure up
// to that point stores none of the peer's records. A failure during merging does not take back the
// records merged before it.
Status CatalogAntiEntropyCoordinator::sync(const base::Context& ctx, const CatalogAntiEntropyPeer& peer, MeshTime at,
                                           CatalogAntiEntropyResult& result) {
  if (!store_) return Fail(Error("catalog anti-entropy coordinator is not initialized"));
  if (auto err = ctx.Err()) return Fail(*err);
  // One time in whole milliseconds serves the snapshot, the validation and the merge, so a record
  // cannot expire between two steps. A default-constructed time means the clock is read.
  const int64_t passMs = at == MeshTime{} ? clock_->NowMillis() : UnixMilli(at);
  const MeshTime passTime = FromUnixMilli(passMs);

  CatalogSnapshotViewPtr view = QEL_TRY(adapter_.Build(ctx, passTime));
  const CatalogSyncSummary local = QEL_TRY(view->CatalogSummary(ctx));
  result.localSnapshot = local.snapshot;
  const CatalogSyncSummary remote = QEL_TRY(peer.CatalogSummary(ctx));
  result.remoteSnapshot = remote.snapshot;

  CatalogSummaryPlan top = QEL_TRY(planner_.CompareSummaries(local, remote));
  if (top.inSync) return base::Ok();

  // The walk is breadth-first: differing children join the end of the queue, and differing leaves
  // are set aside for the inventory round.
  std::deque<std::string> queue(top.comparePrefixes.begin(), top.comparePrefixes.end());
  std::set<std::string> taken;
  std::vector<std::string> leaves;
  while (!queue.empty()) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::string prefix = std::move(queue.front());
    queue.pop_front();
    // A walk down a tree meets each prefix once. A repeat means it is no longer getting deeper,
    // and failing here keeps the loop from running on.
    if (!taken.insert(prefix).second) return Fail(Error("anti-entropy prefix planner repeated a prefix"));
    CatalogPrefixSummarySet localSet = QEL_TRY(view->CatalogPrefixSummaries(ctx, local.snapshot, prefix));
    CatalogPrefixSummarySet remoteSet = QEL_TRY(peer.CatalogPrefixSummaries(ctx, remote.snapshot, prefix));
    if (remoteSet.snapshot != remote.snapshot) return Fail(ErrCatalogSnapshotChanged);
    CatalogPrefixPlan plan = QEL_TRY(planner_.ComparePrefixSummaries(local, remote, localSet, remoteSet));
    result.comparedPrefixes++;
    for (auto& p : plan.comparePrefixes) queue.push_back(std::move(p));
    for (auto& p : plan.compareInventories) leaves.push_back(std::move(p));
  }

  std::sort(leaves.begin(), leaves.end());
  std::vector<CatalogRecordRequest> wanted;
  for (const auto& leaf : leaves) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Taken from the tree of the view and not from the live store, so it belongs to the snapshot
    // whose hashes were compared above.
    CatalogInventorySet localSet = QEL_TRY(NewCatalogInventorySet(local.snapshot.instanceId, local.snapshot.generation,
                                                                  view->Tree(), leaf, maxInventoryEntries_));
    CatalogInventorySet remoteSet = QEL_TRY(ReadRemoteInventory(ctx, peer, remote.snapshot, leaf));
    CatalogInventoryPlan plan = QEL_TRY(planner_.CompareInventories(local, remote, localSet, remoteSet));
    result.comparedInventories++;
    // Only records the peer can supply are collected; what the local side holds newer or alone is
    // not sent.
    for (auto& r : plan.requestFromRemote) wanted.push_back(std::move(r));
  }

  std::vector<CatalogRecordRequest> requests = QEL_TRY(NormalizeCatalogRecordRequests(wanted));
  result.requestedRecords = static_cast<int64_t>(requests.size());
  // The roots can differ with nothing to fetch, namely when the local side is ahead in each
  // difference.
  if (requests.empty()) return base::Ok();

  std::vector<RelayAdvertisement> fetched =
      QEL_TRY(ReadRemoteAdvertisements(ctx, peer, remote.snapshot, requests, passTime));

  // The store may have moved on while the peer was being read. The plan was made against the
  // earlier generation, so the pass ends here and the next one starts from a new snapshot.
  CatalogState state = QEL_TRY(store_->State(ctx));
  if (state.instanceID != local.snapshot.instanceId || state.currentGeneration != local.snapshot.generation) {
    return Fail(ErrCatalogSnapshotChanged);
  }

  AdvertisementValidationOptions options = validation_;
  options.now = passTime;
  for (const auto& ad : fetched) {
    if (auto err = ctx.Err()) return Fail(*err);
    // The store makes its own decision on each record, so one may still turn out to be a
    // duplicate, stale or in conflict. These outcomes are counted and do not fail the pass.
    CatalogMergeResult merged = QEL_TRY(store_->UpsertAdvertisement(ctx, ad, source_, options, passTime));
    switch (merged.disposition) {
      case CatalogMergeDisposition::kInserted: result.inserted++; break;
      case CatalogMergeDisposition::kUpdated: result.updated++; break;
      case CatalogMergeDisposition::kDuplicate: result.duplicates++; break;
      case CatalogMergeDisposition::kStale: result.stale++; break;
      case CatalogMergeDisposition::kConflict: result.conflicts++; break;
      default: return Fail(Error("catalog store returned an unsupported merge disposition"));
    }
  }
  return base::Ok();
}

// Gathers the inventory of one leaf page by page. Each page must repeat the same summary, node ids
// must rise strictly across pages, and the total must equal the summary's count. The hash is
// checked afterwards by CompareInventories.
Result<CatalogInventorySet> CatalogAntiEntropyCoordinator::ReadRemoteInventory(const base::Context& ctx,
                                                                               const CatalogAntiEntropyPeer& peer,
                                                                               const CatalogSnapshotRef& ref,
                                                                               const std::string& leaf) const {
  CatalogInventorySet set;
  set.snapshot = ref;
  std::string cursor;
  std::optional<CatalogPrefixSummary> first;
  const Error invalidPage("remote catalog inventory page is invalid or unsorted");
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    CatalogSyncInventoryPage page = QEL_TRY(peer.CatalogInventory(ctx, ref, leaf, cursor, inventoryPageSize_));
    if (page.snapshot != ref) return Fail(ErrCatalogSnapshotChanged);
    if (!first) {
      first = page.summary;
    } else if (page.summary != *first) {
      return Fail(ErrCatalogSnapshotChanged);
    }
    // Checked before the page's entries are kept. With a limit of 4096 and 4000 entries held, a
    // page of 100 is refused because 4100 is too many.
    if (page.summary.prefix != leaf || page.summary.count < 0 || page.summary.count > maxInventoryEntries_ ||
        page.entries.size() > static_cast<size_t>(inventoryPageSize_) ||
        set.entries.size() + page.entries.size() > static_cast<size_t>(maxInventoryEntries_)) {
      return Fail(ErrCatalogInventoryExceeds);
    }
    for (auto& entry : page.entries) {
      QEL_CHECK(ValidateCatalogInventoryEntry(entry));
      bool under = QEL_TRY(CatalogNodeMatchesPrefix(entry.nodeId, leaf));
      // Comparing with the last entry kept also catches a repeat across a page boundary, such as a
      // second page that begins with the node that ended the first.
      if (!under || (!set.entries.empty() && entry.nodeId <= set.entries.back().nodeId)) return Fail(invalidPage);
      set.entries.push_back(std::move(entry));
    }
    if (!page.hasMore) {
      if (!page.nextAfterNodeId.empty()) return Fail(Error("final remote inventory page must not carry a cursor"));
      if (static_cast<int64_t>(set.entries.size()) != first->count) {
        return Fail(Error("remote inventory count does not match its prefix summary"));
      }
      set.summary = *first;
      return set;
    }
    // Makes sure that each further request advances: a page that promises more must hold entries,
    // and its cursor must be the last of them. Since every round then adds an entry, the entry
    // limit ends the loop. The emptiness test comes first so that back() has an element to return.
    if (page.entries.empty() || page.nextAfterNodeId != set.entries.back().nodeId) {
      return Fail(Error("remote inventory page has an invalid continuation cursor"));
    }
    cursor = page.nextAfterNodeId;
  }
}

// Fetches the records in batches and returns them only when each batch has passed, so a fault in
// the last one discards the earlier ones too.
Result<std::vector<RelayAdvertisement>> CatalogAntiEntropyCoordinator::ReadRemoteAdvertisements(
    const base::Context& ctx, const CatalogAntiEntropyPeer& peer, const CatalogSnapshotRef& ref,
    const std::vector<CatalogRecordRequest>& requests, MeshTime passTime) const {
  AdvertisementValidationOptions options = validation_;
  options.now = passTime;
  std::vector<RelayAdvertisement> accepted;
  for (size_t start = 0; start < requests.size(); start += static_cast<size_t>(advertisementBatchSize_)) {
    if (auto err = ctx.Err()) return Fail(*err);
    // The last batch may be shorter: 250 requests in batches of 100 end with 200 to 250.
    const size_t end = std::min(requests.size(), start + static_cast<size_t>(advertisementBatchSize_));
    std::vector<CatalogRecordRequest> batch(requests.begin() + static_cast<ptrdiff_t>(start),
                                            requests.begin() + static_cast<ptrdiff_t>(end));
    CatalogSyncAdvertisementBatch answer = QEL_TRY(peer.CatalogAdvertisements(ctx, ref, batch));
    if (answer.snapshot != ref) return Fail(ErrCatalogSnapshotChanged);
    // With equal counts, and with unknown and repeated nodes refused below, each request has
    // exactly one answer.
    if (answer.records.size() != batch.size()) return Fail(Error("remote catalog advertisement batch is incomplete"));
    std::map<std::string, const CatalogInventoryEntry*> byNode;
    // Points into batch, which lives until the end of this round.
    for (const auto& r : batch) byNode[r.digest.nodeId] = &r.digest;
    std::set<std::string> seen;
    for (auto& ad : answer.records) {
      auto it = byNode.find(ad.nodeId);
      if (it == byNode.end()) return Fail(Error("remote returned an unrequested relay advertisement"));
      if (!seen.insert(ad.nodeId).second) return Fail(Error("remote repeated a relay advertisement"));
      if (auto st = ValidateRelayAdvertisement(ctx, ad, options); !st) {
        return Fail(Error::Wrapped("validate remote relay advertisement: " + st.error().Text(), st.error()));
      }
      if (ad.scope != "public") return Fail(Error("remote anti-entropy returned a non-public relay advertisement"));
      auto digest = CatalogInventoryEntryFromAdvertisement(ad);
      // The digest is computed anew from the advertisement received. A validly signed record of
      // another sequence would pass the checks above, but it is not the one the plan asked for.
      if (!digest || *digest != *it->second) {
        return Fail(Error("remote relay advertisement does not match the requested digest"));
      }
      accepted.push_back(std::move(ad));
    }
  }
  return accepted;
}

}  // namespace qel::mesh::sync
