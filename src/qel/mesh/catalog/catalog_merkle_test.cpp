/*
 * Checks the catalog Merkle tree from the bytes up: leaf, empty bucket and branch hashes first,
 * then whole trees, then error texts. The helpers derive node ids and record hashes from small
 * seeds, so the tests need no stored data and share no mutable state. Trees are compared through
 * their summaries at each prefix length, which is how a tree built in another order, or updated
 * with Apply, is held to the same result as a fresh Create. Exact error strings are asserted, so
 * rewording a message in the implementation breaks these tests.
 */
#include "qel/mesh/catalog/catalog_merkle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::mesh {
namespace {

// The same seed gives the same 64-digit lowercase id on each run. The default lead is the NUL
// character, not the digit '0', and leaves the hash alone; any other lead replaces the first hex
// digit and so fixes the top four bits, which choose the bucket.
std::string Hex64(uint64_t seed, char lead = 0) {
  // Deterministic, spread over the whole id space.
  auto d = base::Sha256("node-" + std::to_string(seed));
  std::string h = base::HexEncode(std::span<const uint8_t>(d));
  if (lead) h[0] = lead;
  return h;
}

// Record hashes use seeds shifted by 1,000,000, so they differ from the node ids of the small
// seeds used here. The expiry also varies with i.
CatalogInventoryEntry entry(uint64_t i, uint64_t seq = 1, char lead = 0) {
  return {Hex64(i, lead), seq, Hex64(i + 1'000'000), static_cast<int64_t>(1'700'000'000'000 + i)};
}

std::vector<CatalogInventoryEntry> Entries(uint64_t n) {
  std::vector<CatalogInventoryEntry> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(entry(i));
  return out;
}

// Both trees must have the same depth before the loops start, because prefixes are generated from
// a's depth and looked up in b. A failed ASSERT leaves only this helper, not the calling test.
void ExpectSameSummaries(const CatalogMerkleTree& a, const CatalogMerkleTree& b) {
  ASSERT_EQ(a.PrefixBits(), b.PrefixBits());
  EXPECT_EQ(a.Root(), b.Root());
  // Every prefix of every length.
  for (int k = 0; k <= a.PrefixBits(); ++k) {
    for (uint64_t v = 0; v < (uint64_t{1} << k); ++v) {
      std::string p(static_cast<size_t>(k), '0');
      for (int i = 0; i < k; ++i) {
        // Writes v as k binary digits, highest bit first: k = 3 and v = 5 give "101". For k = 0
        // the middle loop runs once with the empty prefix, which is the root.
        if ((v >> (k - 1 - i)) & 1) p[static_cast<size_t>(i)] = '1';
      }
      ASSERT_EQ(*a.Summary(p), *b.Summary(p)) << p;
    }
  }
  EXPECT_TRUE(a == b);
}

TEST(CatalogMerkleTest, LeafHashLayout) {
  // SHA-256 over domain, 0x00, node id, seq, record hash, expiry: built by hand.
  auto e = entry(7, 0x0102030405060708ULL & 0xFFFFFFFFFFFF, 0);
  // The separator is added as a counted string, since appending a "\0" literal as a C string would
  // add nothing.
  std::string buf = std::string(kCatalogMerkleLeafDomain) + std::string(1, '\0');
  auto node = *base::HexDecode(e.nodeId);
  buf.append(node.begin(), node.end());
  // Integers go in as eight big-endian bytes. The masked seq is 0x030405060708, so the bytes are
  // 00 00 03 04 05 06 07 08, and a wrong byte order would change the hash.
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<char>((e.seq >> (8 * i)) & 0xff));
  auto rh = *base::HexDecode(e.recordHash);
  buf.append(rh.begin(), rh.end());
  for (int i = 7; i >= 0; --i) buf.push_back(static_cast<char>((static_cast<uint64_t>(e.expiresAt) >> (8 * i)) & 0xff));
  // The parts after the domain take 1 + 32 + 8 + 32 + 8 = 81 bytes, so this also pins the leaf
  // domain at 31 bytes.
  ASSERT_EQ(buf.size(), 112u);
  auto want = base::Sha256(buf);
  EXPECT_EQ(*CatalogMerkleLeafHash(e.nodeId, e.seq, e.recordHash, e.expiresAt),
            base::HexEncode(std::span<const uint8_t>(want)));
}

TEST(CatalogMerkleTest, EmptyTreeBucketsHashHeaderAndZeroCount) {
  auto tree = *CatalogMerkleTree::Create({}, 2);
  EXPECT_EQ(tree.Root().count, 0);
  EXPECT_EQ(tree.Root().prefix, "");
  for (std::string p : {"00", "01", "10", "11"}) {
    // The explicit length 2 keeps the leading zero byte of the literal. The prefix follows as text
    // digits, not packed bits, and eight zero bytes stand for the count.
    std::string buf = std::string(kCatalogMerkleBucketDomain) + std::string(1, '\0') + std::string("\x00\x02", 2) + p +
                      std::string(8, '\0');
    auto want = base::Sha256(buf);
    auto s = *tree.Summary(p);
    EXPECT_EQ(s.hash, base::HexEncode(std::span<const uint8_t>(want))) << p;
    EXPECT_EQ(s.count, 0);
  }
  // The root branch over "0" and "1" with the empty prefix header.
  auto c = *tree.Children("");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(*CatalogMerkleBranchHash("", c[0], c[1]), tree.Root().hash);
}

TEST(CatalogMerkleTest, EqualSetsGiveEqualSummariesInAnyOrder) {
  auto list = Entries(500);
  auto a = *CatalogMerkleTree::Create(list, 6);
  // A fixed seed repeats the same order on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(42);
  std::shuffle(list.begin(), list.end(), rng);
  auto b = *CatalogMerkleTree::Create(list, 6);
  ExpectSameSummaries(a, b);
  EXPECT_EQ(a.Root().count, 500);
}

TEST(CatalogMerkleTest, OneDifferentRecordChangesRootAndOnlyItsPath) {
  auto list = Entries(300);
  auto base = *CatalogMerkleTree::Create(list, 4);
  struct Change {
    const char* name;
    void (*apply)(CatalogInventoryEntry&);
  };
  const Change changes[] = {
      {"seq", [](CatalogInventoryEntry& e) { e.seq += 1; }},
      {"recordHash", [](CatalogInventoryEntry& e) { e.recordHash[63] = e.recordHash[63] == '0' ? '1' : '0'; }},
      {"expiresAt", [](CatalogInventoryEntry& e) { e.expiresAt += 1; }},
  };
  // No change touches the node id, so the entry stays in its bucket: counts remain equal while the
  // hashes must differ. The recordHash change swaps one hex digit, which keeps the entry valid for
  // Create.
  for (const auto& c : changes) {
    auto other = list;
    c.apply(other[17]);
    auto tree = *CatalogMerkleTree::Create(other, 4);
    EXPECT_NE(tree.Root().hash, base.Root().hash) << c.name;
    EXPECT_EQ(tree.Root().count, base.Root().count);
    std::string leaf = *CatalogNodePrefix(other[17].nodeId, 4);
    // Walks from the root (k = 0) to the bucket (k = 4), as each summary on that path covers the
    // changed record.
    for (int k = 0; k <= 4; ++k) {
      std::string p = leaf.substr(0, static_cast<size_t>(k));
      EXPECT_NE(tree.Summary(p)->hash, base.Summary(p)->hash) << c.name << " " << p;
    }
    // A sibling bucket is untouched.
    std::string sibling = leaf;
    // Index 3 is the last bit at depth 4, so "1010" becomes "1011": same parent, different bucket.
    sibling[3] = sibling[3] == '0' ? '1' : '0';
    EXPECT_EQ(*tree.Summary(sibling), *base.Summary(sibling)) << c.name;
  }
  // One record fewer also differs.
  auto fewer = list;
  fewer.pop_back();
  EXPECT_NE(CatalogMerkleTree::Create(fewer, 4)->Root().hash, base.Root().hash);
}

TEST(CatalogMerkleTest, ApplyMatchesFullBuild) {
  auto list = Entries(400);
  // Start from a subset, apply the rest as upserts plus a replacement and
  // removals of entries that are gone from the target.
  std::vector<CatalogInventoryEntry> start(list.begin(), list.begin() + 250);
  // Seeds 9001 and 9002 lie outside the 0 to 399 of the list, so these two nodes must be removed
  // to reach the target. They bring the starting count to 252.
  start.push_back(entry(9001));
  start.push_back(entry(9002));
  auto tree = *CatalogMerkleTree::Create(start, 5);
  auto before = tree.Root();

  std::vector<CatalogInventoryEntry> upserts(list.begin() + 250, list.end());
  auto replaced = list[3];
  replaced.seq = 1;  // a lower seq still replaces
  upserts.push_back(replaced);
  std::vector<CatalogInventoryEntry> target = list;
  target[3] = replaced;
  // The last removal names a node the tree does not hold, which Apply must accept without error.
  auto next = *tree.Apply(upserts, {entry(9001).nodeId, entry(9002).nodeId, Hex64(424242)});
  auto full = *CatalogMerkleTree::Create(target, 5);
  ExpectSameSummaries(next, full);
  // Compares the entries themselves, in order, in addition to the hashes and counts.
  EXPECT_EQ(*next.Inventory(""), *full.Inventory(""));
  // The receiver is unchanged.
  EXPECT_EQ(tree.Root(), before);
  EXPECT_EQ(tree.Root().count, 252);

  // Nothing applied: equal tree; removing an absent node changes no hash.
  ExpectSameSummaries(*tree.Apply({}, {}), tree);
  ExpectSameSummaries(*tree.Apply({}, {Hex64(777777)}), tree);
}

TEST(CatalogMerkleTest, SummaryChildrenInventory) {
  // With three prefix bits the leading digits land as follows: 'a' and 'b' in 101, '1' in 000 and
  // 'f' in 111. That gives three entries under "1" and one under "0".
  std::vector<CatalogInventoryEntry> list = {entry(1, 1, 'a'), entry(2, 1, 'b'), entry(3, 1, '1'), entry(4, 1, 'f')};
  auto tree = *CatalogMerkleTree::Create(list, 3);
  // 'a' = 1010, 'b' = 1011: both in leaf 101.
  auto bucket = *tree.Inventory("101");
  ASSERT_EQ(bucket.size(), 2u);
  EXPECT_LT(bucket[0].nodeId, bucket[1].nodeId);
  EXPECT_EQ(tree.Summary("101")->count, 2);
  EXPECT_EQ(tree.Summary("1")->count, 3);
  EXPECT_EQ(tree.Summary("0")->count, 1);
  EXPECT_EQ(*tree.Summary("101"), CatalogPrefixSummary({"101", 2, *CatalogMerkleBucketHash("101", bucket)}));

  auto all = *tree.Inventory("");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.nodeId < b.nodeId; }));

  auto kids = *tree.Children("10");
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].prefix, "100");
  EXPECT_EQ(kids[1].prefix, "101");
  EXPECT_EQ(*CatalogMerkleBranchHash("10", kids[0], kids[1]), tree.Summary("10")->hash);
  // A full-length prefix is a bucket with nothing below it: Children succeeds with an empty list
  // instead of failing.
  EXPECT_TRUE(tree.Children("101")->empty());

  // Summary, Children and Inventory must refuse bad prefixes with the same texts. "1010" is one
  // digit too long for depth 3, while "12" has a valid length and fails on its digit.
  for (auto op : {0, 1, 2}) {
    auto check = [&](std::string_view p) -> base::Error {
      if (op == 0) return tree.Summary(p).error();
      if (op == 1) return tree.Children(p).error();
      return tree.Inventory(p).error();
    };
    EXPECT_EQ(check("1010").Text(), "catalog prefix exceeds 3 bits");
    EXPECT_EQ(check("12").Text(), "catalog prefix must contain binary digits only");
  }
}

TEST(CatalogMerkleTest, EntryValidation) {
  auto good = entry(1);
  struct Case {
    const char* name;
    CatalogInventoryEntry e;
    const char* want;
  };
  // Each case is a copy of the good entry with one field altered, so the expected message can come
  // from that field alone.
  auto with = [&](auto fn) {
    auto e = good;
    fn(e);
    return e;
  };
  const Case cases[] = {
      {"upper node", with([](auto& e) { e.nodeId[0] = 'A'; }),
       "nodeId must contain 64 lowercase hexadecimal characters"},
      {"short node", with([](auto& e) { e.nodeId.pop_back(); }),
       "nodeId must contain 64 lowercase hexadecimal characters"},
      {"upper hash", with([](auto& e) { e.recordHash[5] = 'F'; }),
       "invalid recordHash: hash must contain 64 lowercase hexadecimal characters"},
      {"seq 0", with([](auto& e) { e.seq = 0; }), "catalog inventory seq must be a positive JSON-safe integer"},
      {"seq 2^53", with([](auto& e) { e.seq = 9007199254740992ULL; }),
       "catalog inventory seq must be a positive JSON-safe integer"},
      {"expiry -1", with([](auto& e) { e.expiresAt = -1; }),
       "catalog inventory expiry exceeds the JSON safe integer range"},
  };
  // Create is given a good entry first, to show that one invalid entry fails the whole build.
  for (const auto& c : cases) {
    auto st = ValidateCatalogInventoryEntry(c.e);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_FALSE(CatalogMerkleTree::Create({good, c.e}, 4)) << c.name;
  }
  // The accepted limits: expiry may be 0 although seq may not, and both may reach 2^53 - 1, one
  // below the rejected seq above.
  EXPECT_TRUE(ValidateCatalogInventoryEntry(with([](auto& e) { e.expiresAt = 0; })));
  EXPECT_TRUE(ValidateCatalogInventoryEntry(with([](auto& e) { e.expiresAt = 9007199254740991; })));
  EXPECT_TRUE(ValidateCatalogInventoryEntry(with([](auto& e) { e.seq = 9007199254740991; })));
  // The message carries an "invalid recordHash" prefix, yet the error must still match
  // ErrCatalogHashInvalid.
  EXPECT_TRUE(base::Is(ValidateCatalogInventoryEntry(with([](auto& e) { e.recordHash = "x"; })).error(),
                       ErrCatalogHashInvalid));

  // A repeated node id is refused even when both entries are identical.
  auto dup = CatalogMerkleTree::Create({good, entry(2), good}, 4);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "catalog inventory repeats nodeId " + good.nodeId);
  auto tree = *CatalogMerkleTree::Create({good}, 4);
  EXPECT_EQ(tree.Apply({entry(2), entry(2)}, {}).error().Text(), "catalog inventory repeats nodeId " + entry(2).nodeId);
  EXPECT_EQ(tree.Apply({}, {good.nodeId, good.nodeId}).error().Text(), "catalog removal repeats nodeId " + good.nodeId);
  // A node in both lists is refused, so the result never depends on whether upserts or removals go
  // first.
  EXPECT_EQ(tree.Apply({good}, {good.nodeId}).error().Text(),
            "catalog change both upserts and removes nodeId " + good.nodeId);
  EXPECT_EQ(tree.Apply({}, {"ABC"}).error().Text(), "nodeId must contain 64 lowercase hexadecimal characters");

  // 0 and 13 are the nearest values outside the allowed depth of 1 to 12.
  for (int bits : {0, 13}) {
    EXPECT_EQ(CatalogMerkleTree::Create({}, bits).error().Text(),
              "catalog Merkle prefix bits must be between 1 and 12");
  }
  EXPECT_TRUE(CatalogMerkleTree::Create({}, 12));
}

TEST(CatalogMerkleTest, HashHelpersCheckTheirInput) {
  auto e = entry(5, 1, 'c');  // 1100...
  EXPECT_TRUE(CatalogMerkleBucketHash("1100", {e}));
  // The id starts with 'c', binary 1100, so it does not belong under "0".
  EXPECT_EQ(CatalogMerkleBucketHash("0", {e}).error().Text(),
            "catalog inventory entry does not match its Merkle prefix");
  EXPECT_EQ(CatalogMerkleBucketHash("1100000000000", {}).error().Text(), "catalog prefix exceeds 12 bits");

  CatalogPrefixSummary c0{"10", 1, Hex64(1)}, c1{"11", 2, Hex64(2)};
  EXPECT_TRUE(CatalogMerkleBranchHash("1", c0, c1));
  EXPECT_EQ(CatalogMerkleBranchHash("0", c0, c1).error().Text(),
            "catalog Merkle branch children do not match the parent prefix");
  // Child order matters: the "0" side must come first, so swapped children fail even though both
  // belong to the parent.
  EXPECT_EQ(CatalogMerkleBranchHash("1", c1, c0).error().Text(),
            "catalog Merkle branch children do not match the parent prefix");
  auto bad = c0;
  bad.count = -1;
  EXPECT_EQ(CatalogMerkleBranchHash("1", bad, c1).error().Text(), "catalog Merkle summary count cannot be negative");
  bad = c0;
  bad.hash = "zz";
  EXPECT_EQ(CatalogMerkleBranchHash("1", bad, c1).error().Text(),
            "hash must contain 64 lowercase hexadecimal characters");

  // 'a' is 1010, and its first three bits are 101.
  EXPECT_EQ(*CatalogNodePrefix(std::string(1, 'a') + std::string(63, '0'), 3), "101");
  EXPECT_TRUE(*CatalogNodeMatchesPrefix(e.nodeId, "1100"));
  EXPECT_FALSE(*CatalogNodeMatchesPrefix(e.nodeId, "1101"));
  EXPECT_EQ(CatalogNodeMatchesPrefix(e.nodeId, "2").error().Text(), "catalog prefix must contain binary digits only");
  EXPECT_EQ(CatalogNodeMatchesPrefix("nope", "1").error().Text(),
            "nodeId must contain 64 lowercase hexadecimal characters");
  EXPECT_TRUE(ValidateCatalogPrefix("", 0));
}

// A default-constructed tree still answers PrefixBits and Root with empty values, while the calls
// that return a result report an error, even Apply with nothing to apply.
TEST(CatalogMerkleTest, AbsentTree) {
  CatalogMerkleTree tree;
  EXPECT_EQ(tree.PrefixBits(), 0);
  EXPECT_EQ(tree.Root(), CatalogPrefixSummary{});
  EXPECT_EQ(tree.Summary("").error().Text(), "catalog Merkle tree is nil");
  EXPECT_EQ(tree.Children("").error().Text(), "catalog Merkle tree is nil");
  EXPECT_EQ(tree.Inventory("").error().Text(), "catalog Merkle tree is nil");
  EXPECT_EQ(tree.Apply({}, {}).error().Text(), "catalog Merkle tree is nil");
}

}  // namespace
}  // namespace qel::mesh
