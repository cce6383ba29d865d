/*
 * Keeps peers in buckets by XOR distance from the local id and answers nearest-peer queries over
 * them. A hex id is decoded first, then BucketIndex picks the bucket, and a change works on that
 * bucket's two vectors: the live entries and the standbys that can take a freed slot. List order
 * carries the age, so a touch is an erase followed by a push at the tail. AddAt fills the standby
 * list when a bucket is full; SetHealthAt and Remove draw from it. The private list helpers take
 * no lock, so their callers must already hold it exclusively.
 */
#include "qel/mesh/dht/routing_table.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <set>
#include <unordered_map>

#include "qel/unsea/signing.hpp"

namespace qel::mesh::dht {

using base::Fail;
using base::Result;

namespace {

// Uppercase digits give -1 like other characters, so an id has one accepted spelling and can be
// compared as text elsewhere.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether a is nearer to the target than b (distances precomputed).
struct ByDistance {
  bool operator()(const std::pair<NodeIDBytes, const void*>& a, const std::pair<NodeIDBytes, const void*>& b) const {
    return a.first < b.first;
  }
};

}  // namespace

Result<NodeIDBytes> DecodeNodeID(std::string_view text) {
  NodeIDBytes out{};
  // Checked before the loop, which reads text up to index 63.
  if (text.size() != 64) return Fail(ErrNodeIDInvalid);
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexNibble(text[2 * i]);
    int lo = HexNibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(ErrNodeIDInvalid);
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

NodeIDBytes XorDistance(const NodeIDBytes& a, const NodeIDBytes& b) {
  NodeIDBytes d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

Result<std::shared_ptr<RoutingTable>> RoutingTable::Create(std::string_view localNodeID, int k) {
  NodeIDBytes local = QEL_TRY(DecodeNodeID(localNodeID));
  if (k < 1 || k > 256) return Fail(ErrRoutingBucketSize);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<RoutingTable>(new RoutingTable(std::string(localNodeID), local, k));
}

// Finds the highest bit in which the ids differ. If byte 0 matches and byte 1 differs by 0x10, the
// result is 30 * 8 + (7 - 3) = 244, that is, 11 shared bits. A difference in the very first bit
// gives 255.
int RoutingTable::BucketIndex(const NodeIDBytes& id) const {
  for (int i = 0; i < 32; ++i) {
    uint8_t x = id[i] ^ localID_[i];
    if (x != 0) return (31 - i) * 8 + (7 - std::countl_zero(x));
  }
  return -1;
}

void RoutingTable::DropReplacement(RoutingBucket& b, std::string_view nodeID) {
  std::erase_if(b.replacements, [&](const Entry& e) { return e.peer.nodeID == nodeID; });
}

// Dropping the id first keeps one standby per id and makes the new one the youngest. Past k
// entries, the cut falls at the head, on the oldest.
void RoutingTable::PutReplacement(RoutingBucket& b, Entry e) {
  DropReplacement(b, e.peer.nodeID);
  b.replacements.push_back(std::move(e));
  if (b.replacements.size() > static_cast<size_t>(k_)) {
    b.replacements.erase(b.replacements.begin(), b.replacements.end() - k_);
  }
}

void RoutingTable::Displace(RoutingBucket& b, size_t slot, Entry e) {
  Entry old = std::move(b.peers[slot]);
  b.peers.erase(b.peers.begin() + static_cast<ptrdiff_t>(slot));
  // Copied because e is moved from on the next line, while the id is still needed to take it off
  // the standby list.
  std::string newID = e.peer.nodeID;
  b.peers.push_back(std::move(e));
  PutReplacement(b, std::move(old));
  DropReplacement(b, newID);
}

bool RoutingTable::PopHealthyReplacement(RoutingBucket& b, Entry& out) {
  // Searches from the tail, so the most recently stored healthy standby wins. Unhealthy ones
  // passed over are lost for good, and a false result means the list is now empty.
  while (!b.replacements.empty()) {
    Entry e = std::move(b.replacements.back());
    b.replacements.pop_back();
    if (e.peer.healthy) {
      out = std::move(e);
      return true;
    }
  }
  return false;
}

Result<bool> RoutingTable::AddAt(const RoutingPeer& peer, MeshTime) {
  NodeIDBytes id = QEL_TRY(DecodeNodeID(peer.nodeID));
  // BucketIndex would give -1 for the local id, which must not reach buckets_.
  if (id == localID_) return Fail(ErrRoutingAddLocal);
  if (!DecodeNodeID(peer.recordHash)) return Fail(ErrRoutingPeerRecordHash);
  if (peer.seq == 0 || peer.seq > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) return Fail(ErrRoutingPeerSeq);
  if (peer.expiresAt < 1 || peer.expiresAt > unsea::kMaxSafeJSONInteger) return Fail(ErrRoutingPeerExpiry);
  const int index = BucketIndex(id);

  std::unique_lock lk(mu_);
  RoutingBucket& b = buckets_[index];
  for (size_t i = 0; i < b.peers.size(); ++i) {
    RoutingPeer& cur = b.peers[i].peer;
    if (cur.nodeID != peer.nodeID) continue;
    if (peer.seq < cur.seq) return Fail(ErrRoutingPeerStale);
    // With a higher seq the new record replaces the old one whole, its health and lastSeenAt
    // included; only an equal seq merges them.
    RoutingPeer next = peer;
    if (peer.seq == cur.seq) {
      if (peer.recordHash != cur.recordHash) return Fail(ErrRoutingPeerConflict);
      // The same advertisement seen again: a sighting never makes it less
      // healthy or older.
      next.healthy = cur.healthy || peer.healthy;
      next.lastSeenAt = std::max(cur.lastSeenAt, peer.lastSeenAt);
    }
    // Moves the entry to the tail as most recently touched. The erase invalidates cur, so next has
    // to be complete before it.
    b.peers.erase(b.peers.begin() + static_cast<ptrdiff_t>(i));
    b.peers.push_back(Entry{std::move(next), id});
    return false;
  }

  if (b.peers.size() < static_cast<size_t>(k_)) {
    b.peers.push_back(Entry{peer, id});
    DropReplacement(b, peer.nodeID);
    return true;
  }
  // Scans from the head, so among unhealthy entries the least recently touched gives way. The
  // newcomer gets the slot even if it is unhealthy itself.
  for (size_t i = 0; i < b.peers.size(); ++i) {
    if (!b.peers[i].peer.healthy) {
      Displace(b, i, Entry{peer, id});
      return true;
    }
  }
  // A full bucket of healthy entries still makes room for a new failure
  // domain when one domain holds more than half of it.
  if (!peer.failureDomain.empty()) {
    // The keys are views into the live entries' strings, so the map must not be used once Displace
    // has moved them; the code returns right after it.
    std::unordered_map<std::string_view, int> counts;
    bool present = false;
    for (const Entry& e : b.peers) {
      if (e.peer.failureDomain.empty()) continue;
      if (e.peer.failureDomain == peer.failureDomain) present = true;
      ++counts[e.peer.failureDomain];
    }
    if (!present) {
      // Half of k, rounded up: k = 20 gives 10, so a domain must hold at least 11 entries to lose
      // one; k = 5 gives 3, so it needs 4.
      const int threshold = (k_ + 1) / 2;
      for (size_t i = 0; i < b.peers.size(); ++i) {
        const std::string& domain = b.peers[i].peer.failureDomain;
        if (!domain.empty() && counts[domain] > threshold) {
          Displace(b, i, Entry{peer, id});
          return true;
        }
      }
    }
  }
  PutReplacement(b, Entry{peer, id});
  return false;
}

bool RoutingTable::SetHealthAt(std::string_view nodeID, bool healthy, int64_t lastSeenAtMs, MeshTime now) {
  auto id = DecodeNodeID(nodeID);
  if (!id || *id == localID_) return false;
  const int index = BucketIndex(*id);
  const int64_t nowMs = UnixMilli(MeshNowOr(now));

  std::unique_lock lk(mu_);
  RoutingBucket& b = buckets_[index];
  auto it = std::find_if(b.peers.begin(), b.peers.end(), [&](const Entry& e) { return e.peer.nodeID == nodeID; });
  if (it == b.peers.end()) return false;
  // A failure report never overrides a sighting newer than the report.
  if (!healthy && it->peer.lastSeenAt > nowMs) return false;
  it->peer.healthy = healthy;
  // Applies to failure reports too, and never moves the time backwards.
  it->peer.lastSeenAt = std::max(it->peer.lastSeenAt, lastSeenAtMs);
  if (healthy) {
    Entry e = std::move(*it);
    b.peers.erase(it);
    b.peers.push_back(std::move(e));
    return true;
  }
  // A failed peer is erased outright, not kept as a standby, but only if a healthy standby can
  // take over. Otherwise it stays in place marked unhealthy, where AddAt can displace it later.
  // The iterator survives the pop because that changes only the other vector.
  Entry replacement;
  if (PopHealthyReplacement(b, replacement)) {
    b.peers.erase(it);
    b.peers.push_back(std::move(replacement));
  }
  return true;
}

Result<std::vector<RoutingPeer>> RoutingTable::NearestAt(std::string_view key, int limit, bool healthyOnly,
                                                         MeshTime) const {
  // Decoded before the limit is looked at, so a malformed key is an error even with limit 0.
  NodeIDBytes target = QEL_TRY(DecodeNodeID(key));
  std::vector<RoutingPeer> out;
  if (limit <= 0) return out;

  std::vector<std::pair<NodeIDBytes, const void*>> candidates;
  candidates.reserve(static_cast<size_t>(8 * k_));
  std::shared_lock lk(mu_);
  for (const RoutingBucket& b : buckets_) {
    for (const Entry& e : b.peers) {
      if (healthyOnly && !e.peer.healthy) continue;
      // The pointers lead into the buckets, so the shared lock must be held until the chosen peers
      // are copied out below.
      candidates.emplace_back(XorDistance(e.id, target), &e);
    }
  }
  // Ids are unique, so distances never tie.
  const size_t n = std::min(candidates.size(), static_cast<size_t>(limit));
  // Only the first n places need to be in order; the rest stay unsorted.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n), candidates.end(), ByDistance{});
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<const Entry*>(candidates[i].second)->peer);
  return out;
}

Result<std::vector<RoutingPeer>> RoutingTable::CloserHealthyAt(std::string_view currentNodeID,
                                                               std::string_view targetKey, int limit,
                                                               const std::vector<std::string>& excluded,
                                                               MeshTime) const {
  auto current = DecodeNodeID(currentNodeID);
  if (!current) return Fail(ErrRoutingCurrentNodeID);
  NodeIDBytes target = QEL_TRY(DecodeNodeID(targetKey));
  std::vector<RoutingPeer> out;
  if (limit <= 0) return out;
  // Holds views of the caller's strings, which outlive this call, so no id is copied.
  std::set<std::string_view> skip{currentNodeID};
  for (const std::string& id : excluded) {
    // One malformed excluded id fails the whole query instead of being ignored.
    if (!DecodeNodeID(id)) return Fail(ErrRoutingExcludedNodeID);
    skip.insert(id);
  }
  const NodeIDBytes currentDistance = XorDistance(*current, target);

  std::vector<std::pair<NodeIDBytes, const void*>> candidates;
  std::shared_lock lk(mu_);
  for (const RoutingBucket& b : buckets_) {
    for (const Entry& e : b.peers) {
      if (!e.peer.healthy || skip.contains(e.peer.nodeID)) continue;
      NodeIDBytes d = XorDistance(e.id, target);
      // Strictly less, so a hop to a returned peer always shortens the distance: from distance 6,
      // a peer at 5 qualifies and one at 6 or 9 does not.
      if (d < currentDistance) candidates.emplace_back(d, &e);
    }
  }
  const size_t n = std::min(candidates.size(), static_cast<size_t>(limit));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n), candidates.end(), ByDistance{});
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<const Entry*>(candidates[i].second)->peer);
  return out;
}

bool RoutingTable::Remove(std::string_view nodeID, MeshTime) {
  auto id = DecodeNodeID(nodeID);
  if (!id || *id == localID_) return false;
  const int index = BucketIndex(*id);
  std::unique_lock lk(mu_);
  RoutingBucket& b = buckets_[index];
  auto it = std::find_if(b.peers.begin(), b.peers.end(), [&](const Entry& e) { return e.peer.nodeID == nodeID; });
  if (it == b.peers.end()) {
    // Without this, a removed id could come back later when a slot is refilled from the standbys.
    DropReplacement(b, nodeID);
    return false;
  }
  b.peers.erase(it);
  Entry replacement;
  // With no healthy standby the bucket is left one short, and AddAt can then append a new peer
  // directly.
  if (PopHealthyReplacement(b, replacement)) b.peers.push_back(std::move(replacement));
  return true;
}

size_t RoutingTable::Count() const {
  std::shared_lock lk(mu_);
  size_t n = 0;
  for (const RoutingBucket& b : buckets_) n += b.peers.size();
  return n;
}

std::vector<RoutingPeer> RoutingTable::BucketPeers(int bucket) const {
  std::vector<RoutingPeer> out;
  // Checked here because BucketIndex can yield -1 and std::array indexing does no bounds check.
  if (bucket < 0 || bucket >= kDHTBucketCount) return out;
  std::shared_lock lk(mu_);
  for (const Entry& e : buckets_[bucket].peers) out.push_back(e.peer);
  return out;
}

std::vector<RoutingPeer> RoutingTable::BucketReplacements(int bucket) const {
  std::vector<RoutingPeer> out;
  if (bucket < 0 || bucket >= kDHTBucketCount) return out;
  std::shared_lock lk(mu_);
  for (const Entry& e : buckets_[bucket].replacements) out.push_back(e.peer);
  return out;
}

}  // namespace qel::mesh::dht
