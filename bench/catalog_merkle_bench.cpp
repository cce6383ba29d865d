// Catalog Merkle summaries: what a full snapshot build pays to turn a large
// catalog's digests into its tree (time, and the memory the tree keeps), and
// what one change costs once a tree exists.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"

namespace {

using qel::mesh::CatalogInventoryEntry;
using qel::mesh::CatalogMerkleTree;

constexpr int kRecords = 100'000;
constexpr int kPrefixBits = 8;  // what every server-side adapter uses

std::string HexOf(const std::string& seed) {
  auto d = qel::base::Sha256(seed);
  return qel::base::HexEncode(std::span<const uint8_t>(d));
}

std::vector<CatalogInventoryEntry> MakeEntries(int n) {
  std::vector<CatalogInventoryEntry> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back({HexOf("node-" + std::to_string(i)), static_cast<uint64_t>(1 + i % 7),
                   HexOf("record-" + std::to_string(i)), 1'700'000'000'000 + i});
  }
  return out;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

const std::vector<CatalogInventoryEntry>& Entries() {
  static const auto kEntries = MakeEntries(kRecords);
  return kEntries;
}

void BMFullSummary(benchmark::State& state) {
  const auto& input = Entries();
  size_t kept = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto tree = CatalogMerkleTree::Create(input, kPrefixBits);
    if (!tree) {
      state.SkipWithError(tree.error().Text().c_str());
      break;
    }
    kept = HeapInUse() - before;
    benchmark::DoNotOptimize(tree->Root().hash);
  }
  state.counters["records"] = kRecords;
  state.counters["tree_MiB"] = static_cast<double>(kept) / (1 << 20);
  state.counters["records/s"] = benchmark::Counter(kRecords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BMFullSummary)->Unit(benchmark::kMillisecond);

// One update and one removal against the 100,000-record tree: the
// incremental advance of a view by a short change log.
void BMApplyOneChange(benchmark::State& state) {
  const auto& input = Entries();
  auto tree = CatalogMerkleTree::Create(input, kPrefixBits).value();
  auto updated = input[123];
  updated.seq++;
  const std::vector<std::string> removals = {input[456].nodeId};
  size_t kept = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto next = tree.Apply({updated}, removals);
    if (!next) {
      state.SkipWithError(next.error().Text().c_str());
      break;
    }
    kept = HeapInUse() - before;
    benchmark::DoNotOptimize(next->Root().hash);
  }
  state.counters["successor_KiB"] = static_cast<double>(kept) / 1024;
}
BENCHMARK(BMApplyOneChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
