#pragma once

// The Merkle tree relays compare their catalogs with. Every record is
// reduced to a fixed-size digest (node id, seq, record hash, expiry) and the
// digests of one snapshot are arranged in a complete binary tree over the
// leading bits of the node ids: a leaf (bucket) holds the digests of one bit
// prefix, an inner node covers its two one-bit-longer prefixes. Equal root
// hashes mean equal digest sets; where hashes differ a peer descends only
// into the differing prefixes and finally compares single buckets.
//
// The hash layouts are part of the wire protocol: peers re-hash the prefix
// summaries and bucket pages they receive with the same helpers.
//
// A tree is immutable once built; Apply returns a successor that shares the
// untouched buckets. Any number of threads may read one tree.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr int kCatalogMerkleMaxPrefixBits = 12;
inline constexpr std::string_view kCatalogMerkleLeafDomain = "qel:mesh:catalog-merkle-leaf:v1";
inline constexpr std::string_view kCatalogMerkleBucketDomain = "qel:mesh:catalog-merkle-bucket:v1";
inline constexpr std::string_view kCatalogMerkleBranchDomain = "qel:mesh:catalog-merkle-branch:v1";

inline constexpr base::ErrorCode ErrCatalogMerkleTreeNil{"catalog Merkle tree is nil"};
inline constexpr base::ErrorCode ErrCatalogPrefixNotBinary{"catalog prefix must contain binary digits only"};
inline constexpr base::ErrorCode ErrCatalogHashInvalid{"hash must contain 64 lowercase hexadecimal characters"};
inline constexpr base::ErrorCode ErrCatalogInventorySeq{"catalog inventory seq must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrCatalogInventoryExpiry{
    "catalog inventory expiry exceeds the JSON safe integer range"};
inline constexpr base::ErrorCode ErrCatalogEntryPrefixMismatch{
    "catalog inventory entry does not match its Merkle prefix"};
inline constexpr base::ErrorCode ErrCatalogBranchChildren{
    "catalog Merkle branch children do not match the parent prefix"};
inline constexpr base::ErrorCode ErrCatalogSummaryCountNegative{"catalog Merkle summary count cannot be negative"};

// The digest of one catalog record.
struct CatalogInventoryEntry {
  std::string nodeId;      // 64 lowercase hex
  uint64_t seq = 0;        // 1 .. 2^53-1
  std::string recordHash;  // 64 lowercase hex
  int64_t expiresAt = 0;   // Unix ms, 0 .. 2^53-1
  bool operator==(const CatalogInventoryEntry&) const = default;
};
QEL_JSON(CatalogInventoryEntry, nodeId, seq, recordHash, expiresAt)

// The summary of one tree node: its bit prefix ("0"/"1", most significant
// bit first; empty at the root), the digests under it and its hash.
struct CatalogPrefixSummary {
  std::string prefix;
  int64_t count = 0;
  std::string hash;  // 64 lowercase hex
  bool operator==(const CatalogPrefixSummary&) const = default;
};
QEL_JSON(CatalogPrefixSummary, prefix, count, hash)

// ---- record helpers ----

// The 32 bytes of a node id or DHT key written as exactly 64 characters of
// 0-9 and a-f; ErrCatalogNodeIDInvalid otherwise.
base::Result<std::array<uint8_t, 32>> DecodeNodeID(std::string_view text);

// The digest of an advertisement; the record hash covers every member but
// the signature.
base::Result<CatalogInventoryEntry> CatalogInventoryEntryFromAdvertisement(const RelayAdvertisement& advertisement);

base::Status ValidateCatalogInventoryEntry(std::string_view nodeID, uint64_t seq, std::string_view recordHash,
                                           int64_t expiresAt);
inline base::Status ValidateCatalogInventoryEntry(const CatalogInventoryEntry& e) {
  return ValidateCatalogInventoryEntry(e.nodeId, e.seq, e.recordHash, e.expiresAt);
}

// SHA-256 over the leaf domain, 0x00, node id bytes, seq, record hash bytes
// and expiry (big-endian), as 64 lowercase hex.
base::Result<std::string> CatalogMerkleLeafHash(std::string_view nodeID, uint64_t seq, std::string_view recordHash,
                                                int64_t expiresAt);

// A sorted copy, every entry checked in input order; a node id given twice
// is refused.
base::Result<std::vector<CatalogInventoryEntry>> NormalizeCatalogInventory(
    const std::vector<CatalogInventoryEntry>& entries);

base::Result<base::Sha256Digest> DecodeCatalogHash(std::string_view text);

// Only "0" and "1", at most maxBits of them ("catalog prefix exceeds <maxBits>
// bits" beyond).
base::Status ValidateCatalogPrefix(std::string_view prefix, int maxBits);

// The first n (0..256) bits of the node id as "0"/"1".
base::Result<std::string> CatalogNodePrefix(std::string_view nodeID, int n);

base::Result<bool> CatalogNodeMatchesPrefix(std::string_view nodeID, std::string_view prefix);

// ---- hash helpers (also used to check trees received from peers) ----

// Domain bytes, 0x00, the prefix length as uint16 and the prefix characters.
void WriteCatalogHashHeader(base::Sha256Hasher& hasher, std::string_view domain, std::string_view prefix);

base::Result<std::string> CatalogMerkleBucketHash(std::string_view prefix,
                                                  const std::vector<CatalogInventoryEntry>& entries);

base::Result<std::string> CatalogMerkleBranchHash(std::string_view parentPrefix, const CatalogPrefixSummary& child0,
                                                  const CatalogPrefixSummary& child1);

// ---- the tree ----

// A cheap handle on an immutable tree. A default-constructed tree is absent:
// its methods fail with ErrCatalogMerkleTreeNil (PrefixBits and Root answer
// 0 and an empty summary).
class CatalogMerkleTree {
 public:
  CatalogMerkleTree() = default;

  // Prefix bits 1..12; the digests are normalised.
  static base::Result<CatalogMerkleTree> Create(const std::vector<CatalogInventoryEntry>& entries, int prefixBits);

  bool valid() const { return state_ != nullptr; }
  // Trees sharing one identity are one tree (copies of a handle).
  const void* identity() const { return state_.get(); }
  int PrefixBits() const;
  CatalogPrefixSummary Root() const;
  base::Result<CatalogPrefixSummary> Summary(std::string_view prefix) const;
  // Two summaries (prefix+"0", prefix+"1"), none at a leaf prefix.
  base::Result<std::vector<CatalogPrefixSummary>> Children(std::string_view prefix) const;
  // Every digest under the prefix, in node-id order; the caller owns it.
  base::Result<std::vector<CatalogInventoryEntry>> Inventory(std::string_view prefix) const;
  // A successor with the upserts set (whatever their seq) and the removals
  // deleted; the receiver is unchanged.
  base::Result<CatalogMerkleTree> Apply(const std::vector<CatalogInventoryEntry>& upserts,
                                        const std::vector<std::string>& removals) const;

  // Same prefix bits, digests and summaries.
  bool operator==(const CatalogMerkleTree& other) const;

  using Bucket = std::vector<CatalogInventoryEntry>;
  struct NodeSummary {
    int64_t count = 0;
    base::Sha256Digest hash{};
    bool operator==(const NodeSummary&) const = default;
  };
  struct State {
    int prefixBits = 0;
    // Indexed by the leaf prefix's value; lists are shared between trees.
    std::vector<std::shared_ptr<const Bucket>> buckets;
    // Heap order: the prefix of length k and value v sits at 2^k - 1 + v.
    std::vector<NodeSummary> summaries;
  };

 private:
  explicit CatalogMerkleTree(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  base::Result<size_t> CheckedPrefix(std::string_view prefix) const;
  CatalogPrefixSummary SummaryAt(size_t length, uint64_t value) const;

  std::shared_ptr<const State> state_;
};

}  // namespace qel::mesh
