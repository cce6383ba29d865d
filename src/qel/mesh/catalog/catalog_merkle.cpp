/*
 * Hashes catalog digests into a complete binary tree over the leading node-id bits and answers
 * prefix queries on it. The exported functions validate and sort their input before passing it to
 * the file-local digest helpers, which check nothing themselves. Create sorts entries into leaf
 * buckets, hashes those and folds the summaries upward to the root. Apply copies the state,
 * rebuilds only the buckets that change and recomputes their ancestors, so it must hash exactly as
 * Create does or equal catalogs would get different roots. Queries turn a prefix into a level and
 * a value, which together locate a summary or a range of buckets.
 */
#include "qel/mesh/catalog/catalog_merkle.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "qel/base/base64.hpp"

namespace qel::mesh {

namespace {

// Uppercase digits give -1 and are refused, so each id has a single spelling and comparing strings
// is the same as comparing ids.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly 64 characters of 0-9 and a-f into 32 bytes.
bool DecodeLowerHex32(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // On failure out may already hold the bytes decoded so far; callers must not use it.
    if (hi < 0 || lo < 0) return false;
    // For example "a3" gives (10 << 4) | 3 = 163.
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

// Big-endian: the lowest byte is written last, so 258 ends in the bytes 1, 2.
void PutU64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

void HashU64(base::Sha256Hasher& h, uint64_t v) {
  uint8_t buf[8];
  PutU64(buf, v);
  h.Update(std::span<const uint8_t>(buf, 8));
}

std::string HexOf(const base::Sha256Digest& d) { return base::HexEncode(std::span<const uint8_t>(d)); }

// Leaf hash of a digest whose node id and record hash are known to be valid.
base::Sha256Digest LeafDigest(base::Sha256Hasher& hasher, const CatalogInventoryEntry& e) {
  static constexpr size_t kDomain = kCatalogMerkleLeafDomain.size();
  // The offsets below are fixed numbers that rely on this length. The layout is 31 domain bytes, a
  // zero, 32 of node id, 8 of seq, 32 of record hash and 8 of expiry, 112 in all.
  static_assert(kDomain == 31);
  std::array<uint8_t, 112> buf{};
  std::memcpy(buf.data(), kCatalogMerkleLeafDomain.data(), kDomain);
  buf[31] = 0;
  std::array<uint8_t, 32> bytes{};
  // The result is ignored because callers have validated the entry; bad text would be hashed as
  // leftover bytes instead of being reported.
  DecodeLowerHex32(e.nodeId, bytes);
  std::memcpy(buf.data() + 32, bytes.data(), 32);
  PutU64(buf.data() + 64, e.seq);
  DecodeLowerHex32(e.recordHash, bytes);
  std::memcpy(buf.data() + 72, bytes.data(), 32);
  PutU64(buf.data() + 104, static_cast<uint64_t>(e.expiresAt));
  // BucketDigest passes the same hasher for leaf after leaf, so Finish has to leave it ready for a
  // new message.
  return hasher.Update(std::span<const uint8_t>(buf)).Finish();
}

base::Sha256Digest LeafDigest(const CatalogInventoryEntry& e) {
  base::Sha256Hasher hasher;
  return LeafDigest(hasher, e);
}

// Bucket hash of a sorted list of valid digests.
base::Sha256Digest BucketDigest(std::string_view prefix, const std::vector<CatalogInventoryEntry>& entries) {
  base::Sha256Hasher h;
  WriteCatalogHashHeader(h, kCatalogMerkleBucketDomain, prefix);
  // The count goes in ahead of the leaves, so an empty bucket also has a definite hash, made of
  // its header and a zero. Leaf order affects the result, hence the need for a sorted list.
  HashU64(h, entries.size());
  base::Sha256Hasher leaves;  // one context for every leaf of the bucket
  for (const auto& e : entries) {
    auto leaf = LeafDigest(leaves, e);
    h.Update(std::span<const uint8_t>(leaf));
  }
  return h.Finish();
}

// The hashes are not interchangeable: h0 belongs to the child ending in "0" and goes in first.
base::Sha256Digest BranchDigest(std::string_view parent, uint64_t count, const base::Sha256Digest& h0,
                                const base::Sha256Digest& h1) {
  base::Sha256Hasher h;
  WriteCatalogHashHeader(h, kCatalogMerkleBranchDomain, parent);
  HashU64(h, count);
  h.Update(std::span<const uint8_t>(h0));
  h.Update(std::span<const uint8_t>(h1));
  return h.Finish();
}

// The prefix of length k and value v, most significant bit first.
std::string PrefixText(size_t k, uint64_t v) {
  // Leading zeros are kept: k = 3 and v = 1 give "001", while k = 0 gives the empty root prefix.
  std::string out(k, '0');
  for (size_t i = 0; i < k; ++i) {
    if ((v >> (k - 1 - i)) & 1) out[i] = '1';
  }
  return out;
}

// Levels lie one after another from the root. The node with k = 2, v = 1 is at 3 + 1 = 4, and its
// children with k = 3, v = 2 and 3 are at 9 and 10.
size_t HeapIndex(size_t k, uint64_t v) { return (size_t{1} << k) - 1 + v; }

// The first `bits` (1..12) bits of a valid node id.
uint64_t LeafIndexOf(std::string_view nodeID, int bits) {
  // Four hex digits hold 16 bits, enough for the 12-bit maximum. An id starting "a3f0" with bits =
  // 5 gives 0xa3f0 >> 11 = 20, the prefix "10100".
  uint64_t first16 = static_cast<uint64_t>((HexValue(nodeID[0]) << 12) | (HexValue(nodeID[1]) << 8) |
                                           (HexValue(nodeID[2]) << 4) | HexValue(nodeID[3]));
  return first16 >> (16 - bits);
}

// Reads both children from the same state, so they must already be current; callers therefore work
// from the deepest level up. k must be below the leaf level.
void RecomputeBranch(CatalogMerkleTree::State& s, size_t k, uint64_t v) {
  const auto& c0 = s.summaries[HeapIndex(k + 1, 2 * v)];
  const auto& c1 = s.summaries[HeapIndex(k + 1, 2 * v + 1)];
  uint64_t count = static_cast<uint64_t>(c0.count) + static_cast<uint64_t>(c1.count);
  s.summaries[HeapIndex(k, v)] = {static_cast<int64_t>(count), BranchDigest(PrefixText(k, v), count, c0.hash, c1.hash)};
}

}  // namespace

// ---- record helpers ----

base::Result<std::array<uint8_t, 32>> DecodeNodeID(std::string_view text) {
  std::array<uint8_t, 32> out{};
  if (!DecodeLowerHex32(text, out)) return base::Fail(ErrCatalogNodeIDInvalid);
  return out;
}

base::Result<base::Sha256Digest> DecodeCatalogHash(std::string_view text) {
  base::Sha256Digest out{};
  if (!DecodeLowerHex32(text, out)) return base::Fail(ErrCatalogHashInvalid);
  return out;
}

base::Status ValidateCatalogInventoryEntry(std::string_view nodeID, uint64_t seq, std::string_view recordHash,
                                           int64_t expiresAt) {
  QEL_CHECK(DecodeNodeID(nodeID));
  // Wrapped so that the text names the field while the original error stays attached.
  if (auto h = DecodeCatalogHash(recordHash); !h) {
    return base::Fail(base::Error::Wrapped("invalid recordHash: " + h.error().Text(), h.error()));
  }
  // Zero is refused for seq but allowed for expiry. The limit is cast to unsigned so that a seq
  // above the signed range still compares as too large.
  if (seq == 0 || seq > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) return base::Fail(ErrCatalogInventorySeq);
  if (expiresAt < 0 || expiresAt > unsea::kMaxSafeJSONInteger) return base::Fail(ErrCatalogInventoryExpiry);
  return base::Ok();
}

base::Result<CatalogInventoryEntry> CatalogInventoryEntryFromAdvertisement(const RelayAdvertisement& advertisement) {
  // Viewed as the payload type, so what RelayAdvertisement adds on top of it stays out of the
  // record hash.
  const RelayAdvertisementPayload& payload = advertisement;
  CatalogInventoryEntry entry;
  entry.nodeId = advertisement.nodeId;
  entry.seq = advertisement.seq;
  entry.expiresAt = advertisement.expiresAt;
  entry.recordHash = QEL_TRY(unsea::DomainHashHex(kRelayAdvertisementDomain, payload));
  QEL_CHECK(ValidateCatalogInventoryEntry(entry));
  return entry;
}

base::Result<std::string> CatalogMerkleLeafHash(std::string_view nodeID, uint64_t seq, std::string_view recordHash,
                                                int64_t expiresAt) {
  QEL_CHECK(ValidateCatalogInventoryEntry(nodeID, seq, recordHash, expiresAt));
  CatalogInventoryEntry e{std::string(nodeID), seq, std::string(recordHash), expiresAt};
  return HexOf(LeafDigest(e));
}

base::Result<std::vector<CatalogInventoryEntry>> NormalizeCatalogInventory(
    const std::vector<CatalogInventoryEntry>& entries) {
  // Done before sorting, so the error reported belongs to the first bad entry in the caller's
  // order.
  for (const auto& e : entries) QEL_CHECK(ValidateCatalogInventoryEntry(e));
  std::vector<CatalogInventoryEntry> out = entries;
  std::sort(out.begin(), out.end(),
            [](const CatalogInventoryEntry& a, const CatalogInventoryEntry& b) { return a.nodeId < b.nodeId; });
  // Sorting puts equal ids side by side, so comparing neighbours finds every repeat. Two fully
  // identical entries are refused as well.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].nodeId == out[i - 1].nodeId) return base::Failf("catalog inventory repeats nodeId {}", out[i].nodeId);
  }
  return out;
}

base::Status ValidateCatalogPrefix(std::string_view prefix, int maxBits) {
  // Without the clamp a negative maxBits would turn into a huge size_t and let any length through;
  // with it, only the empty prefix passes.
  if (prefix.size() > static_cast<size_t>(std::max(maxBits, 0))) {
    return base::Failf("catalog prefix exceeds {} bits", maxBits);
  }
  for (char c : prefix) {
    if (c != '0' && c != '1') return base::Fail(ErrCatalogPrefixNotBinary);
  }
  return base::Ok();
}

base::Result<std::string> CatalogNodePrefix(std::string_view nodeID, int n) {
  auto bytes = QEL_TRY(DecodeNodeID(nodeID));
  if (n < 0 || n > 256) return base::Failf("catalog prefix exceeds {} bits", 256);
  std::string out(static_cast<size_t>(n), '0');
  for (int i = 0; i < n; ++i) {
    // Bits are counted from the top of each byte: i = 9 reads byte 1 shifted right by 6, its
    // second-highest bit.
    if ((bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1) out[static_cast<size_t>(i)] = '1';
  }
  return out;
}

base::Result<bool> CatalogNodeMatchesPrefix(std::string_view nodeID, std::string_view prefix) {
  // Capping the length at 256 first keeps the cast to int and the range check in CatalogNodePrefix
  // satisfied. An empty prefix matches any valid id.
  QEL_CHECK(ValidateCatalogPrefix(prefix, 256));
  std::string head = QEL_TRY(CatalogNodePrefix(nodeID, static_cast<int>(prefix.size())));
  return head == prefix;
}

// ---- hash helpers ----

void WriteCatalogHashHeader(base::Sha256Hasher& hasher, std::string_view domain, std::string_view prefix) {
  hasher.Update(domain);
  const uint8_t zero = 0;
  hasher.Update(std::span<const uint8_t>(&zero, 1));
  // The length marks where the prefix ends and the following data begins. The prefix "101" adds
  // the bytes 0, 3 and then its three characters, not packed bits.
  const uint8_t len[2] = {static_cast<uint8_t>((prefix.size() >> 8) & 0xff),
                          static_cast<uint8_t>(prefix.size() & 0xff)};
  hasher.Update(std::span<const uint8_t>(len, 2));
  hasher.Update(prefix);
}

base::Result<std::string> CatalogMerkleBucketHash(std::string_view prefix,
                                                  const std::vector<CatalogInventoryEntry>& entries) {
  QEL_CHECK(ValidateCatalogPrefix(prefix, kCatalogMerkleMaxPrefixBits));
  // Sorted here, so the caller may pass the entries in any order and get the same hash.
  auto sorted = QEL_TRY(NormalizeCatalogInventory(entries));
  for (const auto& e : sorted) {
    bool match = QEL_TRY(CatalogNodeMatchesPrefix(e.nodeId, prefix));
    if (!match) return base::Fail(ErrCatalogEntryPrefixMismatch);
  }
  return HexOf(BucketDigest(prefix, sorted));
}

base::Result<std::string> CatalogMerkleBranchHash(std::string_view parentPrefix, const CatalogPrefixSummary& child0,
                                                  const CatalogPrefixSummary& child1) {
  std::string want0 = std::string(parentPrefix) + "0";
  std::string want1 = std::string(parentPrefix) + "1";
  // Ties the children to their parent and to their sides: under "10" they must be "100" and "101",
  // and swapping them is an error.
  if (child0.prefix != want0 || child1.prefix != want1) return base::Fail(ErrCatalogBranchChildren);
  auto h0 = QEL_TRY(DecodeCatalogHash(child0.hash));
  auto h1 = QEL_TRY(DecodeCatalogHash(child1.hash));
  if (child0.count < 0 || child1.count < 0) return base::Fail(ErrCatalogSummaryCountNegative);
  // Neither count is negative at this point, so each is at most 2^63 - 1 and the unsigned sum
  // cannot wrap.
  uint64_t count = static_cast<uint64_t>(child0.count) + static_cast<uint64_t>(child1.count);
  return HexOf(BranchDigest(parentPrefix, count, h0, h1));
}

// ---- the tree ----

base::Result<CatalogMerkleTree> CatalogMerkleTree::Create(const std::vector<CatalogInventoryEntry>& entries,
                                                          int prefixBits) {
  if (prefixBits < 1 || prefixBits > kCatalogMerkleMaxPrefixBits) {
    return base::Failf("catalog Merkle prefix bits must be between 1 and {}", kCatalogMerkleMaxPrefixBits);
  }
  auto sorted = QEL_TRY(NormalizeCatalogInventory(entries));

  const size_t leaves = size_t{1} << prefixBits;
  std::vector<Bucket> lists(leaves);
  // Entries are appended in sorted order, so each bucket comes out sorted without another pass.
  for (auto& e : sorted) {
    uint64_t leaf = LeafIndexOf(e.nodeId, prefixBits);
    lists[leaf].push_back(std::move(e));
  }

  auto state = std::make_shared<State>();
  state->prefixBits = prefixBits;
  state->buckets.reserve(leaves);
  // Room for all nodes of the complete tree: 3 bits need 8 leaves and 7 inner nodes, 15 in total.
  state->summaries.resize((size_t{1} << (prefixBits + 1)) - 1);
  const size_t k = static_cast<size_t>(prefixBits);
  for (uint64_t v = 0; v < leaves; ++v) {
    // Empty leaves get a bucket and a hash too, so lookups and branch hashing need no special
    // case.
    auto bucket = std::make_shared<const Bucket>(std::move(lists[v]));
    state->summaries[HeapIndex(k, v)] = {static_cast<int64_t>(bucket->size()), BucketDigest(PrefixText(k, v), *bucket)};
    state->buckets.push_back(std::move(bucket));
  }
  // The decrement in the condition runs level from k - 1 down to 0 without the unsigned counter
  // wrapping inside the body. Going upward means each branch finds its children finished.
  for (size_t level = k; level-- > 0;) {
    for (uint64_t v = 0; v < (uint64_t{1} << level); ++v) RecomputeBranch(*state, level, v);
  }
  return CatalogMerkleTree(std::move(state));
}

int CatalogMerkleTree::PrefixBits() const { return state_ ? state_->prefixBits : 0; }

// Does no checks: state_ must be set and the node must exist, which Root and CheckedPrefix see to.
CatalogPrefixSummary CatalogMerkleTree::SummaryAt(size_t length, uint64_t value) const {
  const auto& s = state_->summaries[HeapIndex(length, value)];
  return CatalogPrefixSummary{PrefixText(length, value), s.count, HexOf(s.hash)};
}

CatalogPrefixSummary CatalogMerkleTree::Root() const {
  if (!state_) return {};
  return SummaryAt(0, 0);
}

namespace {
// "0" and "00" both give 0, so the value identifies a node only together with the prefix length.
uint64_t PrefixValue(std::string_view prefix) {
  uint64_t v = 0;
  for (char c : prefix) v = (v << 1) | (c == '1' ? 1u : 0u);
  return v;
}
}  // namespace

// The common gate of the prefix queries: it refuses an absent tree before state_ is read and
// returns the prefix length, which is the level in the tree.
base::Result<size_t> CatalogMerkleTree::CheckedPrefix(std::string_view prefix) const {
  if (!state_) return base::Fail(ErrCatalogMerkleTreeNil);
  QEL_CHECK(ValidateCatalogPrefix(prefix, state_->prefixBits));
  return prefix.size();
}

base::Result<CatalogPrefixSummary> CatalogMerkleTree::Summary(std::string_view prefix) const {
  size_t k = QEL_TRY(CheckedPrefix(prefix));
  return SummaryAt(k, PrefixValue(prefix));
}

base::Result<std::vector<CatalogPrefixSummary>> CatalogMerkleTree::Children(std::string_view prefix) const {
  size_t k = QEL_TRY(CheckedPrefix(prefix));
  std::vector<CatalogPrefixSummary> out;
  if (k == static_cast<size_t>(state_->prefixBits)) return out;
  uint64_t v = PrefixValue(prefix);
  // Appending a bit doubles the value: "10" is 2, so its children are 4 and 5, that is "100" and
  // "101".
  out.push_back(SummaryAt(k + 1, 2 * v));
  out.push_back(SummaryAt(k + 1, 2 * v + 1));
  return out;
}

base::Result<std::vector<CatalogInventoryEntry>> CatalogMerkleTree::Inventory(std::string_view prefix) const {
  size_t k = QEL_TRY(CheckedPrefix(prefix));
  const size_t shift = static_cast<size_t>(state_->prefixBits) - k;
  const uint64_t v = PrefixValue(prefix);
  std::vector<CatalogInventoryEntry> out;
  // A prefix covers a contiguous run of leaves. With 3 prefix bits, "10" has shift 1 and covers
  // leaves 4 and 5. Joining sorted buckets in leaf order keeps the whole result in id order.
  for (uint64_t leaf = v << shift; leaf < ((v + 1) << shift); ++leaf) {
    const auto& b = *state_->buckets[leaf];
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

base::Result<CatalogMerkleTree> CatalogMerkleTree::Apply(const std::vector<CatalogInventoryEntry>& upserts,
                                                         const std::vector<std::string>& removals) const {
  if (!state_) return base::Fail(ErrCatalogMerkleTreeNil);
  auto sorted = QEL_TRY(NormalizeCatalogInventory(upserts));
  // Holds views into the strings of removals, which outlive this call, so the ids are not copied.
  std::unordered_set<std::string_view> removed;
  for (const auto& id : removals) {
    QEL_CHECK(DecodeNodeID(id));
    if (!removed.insert(id).second) return base::Failf("catalog removal repeats nodeId {}", id);
  }
  // An id on both lists has no defined outcome, so the whole change is refused before any state is
  // copied.
  for (const auto& e : sorted) {
    if (removed.contains(e.nodeId)) return base::Failf("catalog change both upserts and removes nodeId {}", e.nodeId);
  }

  const int bits = state_->prefixBits;
  // Copies the bucket pointers and all summaries. The receiver's State is const and may be in use
  // by other readers, so changes go into this copy.
  auto next = std::make_shared<State>(*state_);  // shares every bucket list

  // Changes grouped by leaf: nullopt deletes, a digest sets.
  std::map<uint64_t, std::map<std::string, std::optional<CatalogInventoryEntry>>> touched;
  for (const auto& id : removals) touched[LeafIndexOf(id, bits)][id] = std::nullopt;
  // std::move is only a cast here, so both keys are read from e before the assignment empties it.
  for (auto& e : sorted) touched[LeafIndexOf(e.nodeId, bits)][e.nodeId] = std::move(e);

  const size_t k = static_cast<size_t>(bits);
  std::set<uint64_t> parents;
  for (auto& [leaf, changes] : touched) {
    // Ordered by id, which gives the rebuilt bucket the sorted order BucketDigest needs.
    std::map<std::string, CatalogInventoryEntry> byID;
    // Entries are copied, not moved, because the old bucket may be shared with other trees.
    for (const auto& e : *state_->buckets[leaf]) byID.emplace(e.nodeId, e);
    for (auto& [id, change] : changes) {
      if (change) {
        byID.insert_or_assign(id, std::move(*change));
      } else {
        // Removing an id the tree does not hold is no error; the bucket is rebuilt with the same
        // content and hash.
        byID.erase(id);
      }
    }
    Bucket list;
    list.reserve(byID.size());
    for (auto& [id, e] : byID) list.push_back(std::move(e));
    auto bucket = std::make_shared<const Bucket>(std::move(list));
    next->summaries[HeapIndex(k, leaf)] = {static_cast<int64_t>(bucket->size()),
                                           BucketDigest(PrefixText(k, leaf), *bucket)};
    next->buckets[leaf] = std::move(bucket);
    // Halving a leaf's value gives its parent's. Leaves 4 and 5 both give 2, and the set makes
    // sure that branch is recomputed once.
    if (k > 0) parents.insert(leaf >> 1);
  }
  // Climbs one level per round, recomputing only the ancestors of touched leaves. With 3 prefix
  // bits a change in leaf 5 updates value 2 at level 2, value 1 at level 1 and then the root.
  for (size_t level = k; level-- > 0;) {
    std::set<uint64_t> up;
    for (uint64_t v : parents) {
      RecomputeBranch(*next, level, v);
      if (level > 0) up.insert(v >> 1);
    }
    parents = std::move(up);
  }
  return CatalogMerkleTree(std::move(next));
}

bool CatalogMerkleTree::operator==(const CatalogMerkleTree& other) const {
  // Also makes two absent trees equal, while an absent and a built tree differ.
  if (state_ == other.state_) return true;
  if (!state_ || !other.state_) return false;
  if (state_->prefixBits != other.state_->prefixBits || state_->summaries != other.state_->summaries) return false;
  for (size_t i = 0; i < state_->buckets.size(); ++i) {
    // Trees related through Apply share their untouched buckets, so the pointer test skips most of
    // the entry-by-entry comparison.
    if (state_->buckets[i] != other.state_->buckets[i] && *state_->buckets[i] != *other.state_->buckets[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace qel::mesh
