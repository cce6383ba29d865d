/*
 * Picks the relays to sync with by scanning one fixed catalog snapshot page by page and ranking
 * what passes the filter. Create checks the settings and fills in defaults once; Select then only
 * reads them and keeps its cursor and candidates in local variables. Each record goes through
 * Eligible and then InsertStableCandidate, which maintains a short sorted list, and two passes
 * over that list build the answer. A snapshot that moves or does not add up ends Select with an
 * error rather than a partial choice.
 */
#include "qel/mesh/sync/peer_selector.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "qel/base/crypto/crypto.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The local id is hashed along with the peer's, so different relays rank the same peers in
// different orders and their choices spread out. The zero bytes keep the fields apart: without
// them "ab" + "c" and "a" + "bc" would hash alike.
std::array<uint8_t, 32> SelectionScore(std::string_view localNodeID, std::string_view nodeID) {
  base::Sha256Hasher h;
  h.Update(kCatalogPeerSelectionDomain);
  h.Update(std::string_view("\0", 1));
  h.Update(localNodeID);
  h.Update(std::string_view("\0", 1));
  h.Update(nodeID);
  auto digest = h.Finish();
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace

int CompareScoredCatalogPeers(const ScoredCatalogPeer& a, const ScoredCatalogPeer& b) {
  if (a.failures != b.failures) return a.failures < b.failures ? -1 : 1;
  if (int c = std::memcmp(a.score.data(), b.score.data(), a.score.size()); c != 0) return c < 0 ? -1 : 1;
  // The node id settles equal scores, so two relays with different ids never compare as 0 and
  // their order does not depend on arrival.
  int c = a.advertisement.nodeId.compare(b.advertisement.nodeId);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::shared_ptr<CatalogPeerSelector>> CatalogPeerSelector::Create(
    std::shared_ptr<CatalogSnapshotReader> reader, std::string localNodeID, int64_t maxPeers, int64_t syncPeers,
    std::string protocol, int pageSize, int64_t maxRecords, CatalogFailureDomainFn failureDomain,
    std::shared_ptr<transport::MeshPeerBackoffTracker> health, std::shared_ptr<const base::Clock> clock) {
  if (!reader) return Fail(Error("catalog peer selector requires a snapshot reader"));
  if (auto id = DecodeNodeID(localNodeID); !id) {
    return Fail(
        Error::Wrapped("catalog peer selector requires a valid local nodeId: " + id.error().Text(), id.error()));
  }
  if (maxPeers <= 0) maxPeers = 32;
  if (maxPeers > 256) return Fail(Error("catalog peer selector max peers cannot exceed 256"));
  // With maxPeers 2 and syncPeers 0 this gives 2; with both 0, maxPeers has already become 32 and
  // this gives 4.
  if (syncPeers <= 0) syncPeers = std::min<int64_t>(maxPeers, 4);
  if (syncPeers > maxPeers) return Fail(Error("catalog sync peer count cannot exceed the max peer budget"));
  if (protocol.empty()) protocol = std::string(kMeshProtocolV1);
  if (!unsea::IsRelayProtocolID(protocol))
    return Fail(Error("catalog peer selector requires a valid protocol identifier"));
  if (pageSize <= 0) pageSize = 50;
  if (pageSize > 50) return Fail(Error("catalog peer selector page size cannot exceed 50"));
  if (maxRecords <= 0) maxRecords = unsea::kMaxSafeJSONInteger;
  std::shared_ptr<CatalogPeerSelector> s(new CatalogPeerSelector());
  s->reader_ = std::move(reader);
  s->localNodeID_ = std::move(localNodeID);
  s->selectionLimit_ = syncPeers;
  // Four candidates per wanted peer leave room to choose between domains: syncPeers 4 gives 16. A
  // maxRecords of 10 lowers that to 10, but a maxRecords of 2 still gives 4, since the list must
  // be able to hold a full selection.
  s->candidateLimit_ = std::max(syncPeers, std::min(maxRecords, 4 * syncPeers));
  s->requiredProtocol_ = std::move(protocol);
  s->pageSize_ = pageSize;
  s->maxRecords_ = maxRecords;
  s->failureDomain_ = failureDomain ? std::move(failureDomain) : CatalogFailureDomainFn(CatalogPeerFailureDomain);
  s->health_ = std::move(health);
  s->clock_ = clock ? std::move(clock) : base::DefaultClock();
  return s;
}

bool CatalogPeerSelector::Eligible(const CatalogRecord& record, MeshTime at) const {
  const RelayAdvertisement& ad = record.advertisement;
  if (ad.nodeId == localNodeID_ || ad.scope != "public") return false;
  if (!ad.capabilities.discoveryProvider || !ad.capabilities.meshRouting) return false;
  const auto& protocols = ad.capabilities.protocols;
  if (std::find(protocols.begin(), protocols.end(), requiredProtocol_) == protocols.end()) return false;
  if (!unsea::ValidateNodeID(ad.nodeId, ad.serverPub)) return false;
  if (health_ && !health_->Allow(ad.nodeId, ad.seq, at).allowed) return false;
  // The hash is computed anew from the advertisement, so a record whose stored hash does not
  // belong to its content is left out, as is one that cannot be hashed.
  auto digest = CatalogInventoryEntryFromAdvertisement(ad);
  return digest && digest->recordHash == record.recordHash;
}

// The list must be sorted best first and hold at most candidateLimit_ entries on entry, and is
// left that way: the binary search and the use of back() as the worst entry rely on it.
void CatalogPeerSelector::InsertStableCandidate(std::vector<ScoredCatalogPeer>& list,
                                                const RelayAdvertisement& ad) const {
  ScoredCatalogPeer c;
  c.score = SelectionScore(localNodeID_, ad.nodeId);
  std::string domain(config::TrimSpace(failureDomain_(ad)));
  // Relays without a known domain each get one of their own; a shared empty domain would make them
  // compete for a single place.
  c.failureDomain = domain.empty() ? "node:" + ad.nodeId : domain;
  c.failures = health_ ? health_->FailureCount(ad.nodeId, ad.seq) : 0;
  c.advertisement = ad;

  const auto before = [](const ScoredCatalogPeer& a, const ScoredCatalogPeer& b) {
    return CompareScoredCatalogPeers(a, b) < 0;
  };
  const size_t limit = static_cast<size_t>(candidateLimit_);
  if (list.size() >= limit) {
    int sameDomain = 0;
    std::optional<size_t> worst;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].failureDomain != c.failureDomain) continue;
      ++sameDomain;
      if (!worst || before(list[*worst], list[i])) worst = i;
    }
    // In a full list, a newcomer from a domain already present can only replace that domain's
    // worst entry, so one crowded domain cannot push out the others. The sort is needed because
    // the replacement may rank higher than the slot it took.
    if (sameDomain > 0) {
      if (before(c, list[*worst])) {
        list[*worst] = std::move(c);
        std::sort(list.begin(), list.end(), before);
      }
      return;
    }
    // A new domain displaces the lowest-ranked entry whose domain occurs more than once, even if
    // the newcomer ranks below it. With domains A, A, B, A and a limit of 4, a newcomer from C
    // removes the last A. If each domain occurs once, the newcomer has to beat the last entry.
    std::optional<size_t> drop;
    for (size_t i = list.size(); i-- > 0;) {
      const std::string& d = list[i].failureDomain;
      if (std::count_if(list.begin(), list.end(), [&](const auto& x) { return x.failureDomain == d; }) > 1) {
        drop = i;
        break;
      }
    }
    if (drop) {
      list.erase(list.begin() + static_cast<ptrdiff_t>(*drop));
    } else if (before(c, list.back())) {
      list.pop_back();
    } else {
      return;
    }
  }
  auto pos = std::lower_bound(list.begin(), list.end(), c, before);
  if (static_cast<size_t>(pos - list.begin()) < limit) {
    list.insert(pos, std::move(c));
    if (list.size() > limit) list.resize(limit);
  }
}

Result<std::vector<RelayAdvertisement>> CatalogPeerSelector::Select(const base::Context& ctx, MeshTime at) const {
  if (!reader_) return Fail(Error("catalog peer selector is not initialized"));
  if (auto err = ctx.Err()) return Fail(*err);
  const int64_t nowMs = at == MeshTime{} ? clock_->NowMillis() : UnixMilli(at);
  const MeshTime now = FromUnixMilli(nowMs);
  auto state = reader_->State(ctx);
  if (!state)
    return Fail(Error::Wrapped("read catalog state for peer selection: " + state.error().Text(), state.error()));
  if (auto st = mesh::ValidateCatalogSnapshotRef(state->instanceID, state->currentGeneration); !st) {
    return Fail(Error::Wrapped("invalid catalog state for peer selection: " + st.error().Text(), st.error()));
  }
  std::vector<ScoredCatalogPeer> candidates;
  std::string after;
  std::optional<int64_t> expected;
  int64_t read = 0;
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto page = reader_->ListSnapshot(ctx, state->instanceID, state->currentGeneration, now, after, pageSize_);
    if (!page) {
      if (page.error().Is(ErrCatalogSnapshotResetRequired)) return Fail(ErrCatalogSnapshotChanged);
      return Fail(Error::Wrapped("read catalog peers: " + page.error().Text(), page.error()));
    }
    if (page->snapshotGeneration != state->currentGeneration || page->snapshotAt != nowMs) {
      return Fail(ErrCatalogSnapshotChanged);
    }
    if (page->estimatedLocalCount < 0) return Fail(ErrCatalogInventoryExceeds);
    if (!expected) {
      expected = page->estimatedLocalCount;
    } else if (*expected != page->estimatedLocalCount) {
      return Fail(ErrCatalogSnapshotChanged);
    }
    // Starting from the cursor extends the order check across page borders, so a relay repeated on
    // the next page is an error instead of a second candidate.
    std::string previous = after;
    for (const auto& record : page->records) {
      if (!previous.empty() && record.advertisement.nodeId <= previous) {
        return Fail(Error("catalog peer snapshot is not strictly ordered"));
      }
      previous = record.advertisement.nodeId;
      if (Eligible(record, now)) InsertStableCandidate(candidates, record.advertisement);
    }
    // Rows the store could not read back still count toward the total.
    read += static_cast<int64_t>(page->records.size() + page->skippedNodeIDs.size());
    if (page->hasMore) {
      // The cursor has to move forward, or the loop might never end. A page holding nothing but
      // skipped ids is still valid.
      if ((page->records.empty() && page->skippedNodeIDs.empty()) || page->nextAfterNodeID <= after) {
        return Fail(Error("catalog peer snapshot has an invalid continuation cursor"));
      }
      after = page->nextAfterNodeID;
      continue;
    }
    if (!page->nextAfterNodeID.empty()) return Fail(Error("final catalog peer page must not carry a cursor"));
    if (read != *expected) return Fail(Error("catalog peer snapshot count does not match the fixed snapshot"));
    break;
  }
  // The first pass takes the best relay of each domain, the second fills what is left by rank.
  // Candidates A1, A2, B1, A3 with a limit of 3 give A1, B1, then A2.
  std::vector<RelayAdvertisement> picked;
  std::set<std::string> domains, nodes;
  for (const auto& c : candidates) {
    if (static_cast<int64_t>(picked.size()) >= selectionLimit_) break;
    if (domains.insert(c.failureDomain).second) {
      nodes.insert(c.advertisement.nodeId);
      picked.push_back(c.advertisement);
    }
  }
  for (const auto& c : candidates) {
    if (static_cast<int64_t>(picked.size()) >= selectionLimit_) break;
    if (nodes.insert(c.advertisement.nodeId).second) picked.push_back(c.advertisement);
  }
  return picked;
}

}  // namespace qel::mesh::sync
