// Lookup rate of the DHT against a routing table offered 10,000 peers.
//
// - BM_RoutingTableNearest: the table's own question, the 20 nearest healthy
//   entries to a random key (what every peer route and every lookup seed
//   asks).
// - BM_DHTLookupFindNode: a whole iterative node lookup over that table,
//   answered by an in-memory mesh of the same 10,000 relays (each answer is
//   the requested number of relays nearest to the target, as a converged
//   mesh would give), so the figure is the lookup's own cost: rounds, one
//   task per peer request, candidate admission, merging and table updates,
//   without the network.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/context.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/routing_table.hpp"

namespace {

namespace dht = qel::mesh::dht;
using qel::base::Context;

constexpr int kPeers = 10'000;
constexpr int64_t kNow = 1'700'000'000'000;

std::string RandomHex() {
  auto bytes = qel::base::RandomBytes(*qel::base::DefaultRandom(), 32);
  if (!bytes) std::abort();
  return qel::base::HexEncode(std::span<const uint8_t>(*bytes));
}

struct Node {
  dht::NodeIDBytes id;
  dht::RoutingPeer peer;
  dht::DHTPeerCandidate candidate;
};

// The mesh every benchmark asks: 10,000 relays, and one local relay.
struct Mesh {
  std::string localID = RandomHex();
  std::vector<Node> nodes;
  std::unordered_map<std::string, const Node*> byID;

  Mesh() {
    nodes.reserve(kPeers);
    for (int i = 0; i < kPeers; ++i) {
      Node n;
      n.peer.nodeID = RandomHex();
      n.peer.recordHash = RandomHex();
      n.peer.seq = 1;
      n.peer.expiresAt = kNow + 86'400'000;
      n.peer.healthy = true;
      n.id = dht::DecodeNodeID(n.peer.nodeID).value();
      n.candidate.advertisement.nodeId = n.peer.nodeID;
      nodes.push_back(std::move(n));
    }
    for (const Node& n : nodes) byID.emplace(n.peer.nodeID, &n);
  }

  // The `limit` relays nearest to the key.
  std::vector<const Node*> Nearest(std::string_view key, size_t limit) const {
    const dht::NodeIDBytes k = dht::DecodeNodeID(key).value();
    std::vector<std::pair<dht::NodeIDBytes, const Node*>> d;
    d.reserve(nodes.size());
    for (const Node& n : nodes) d.emplace_back(dht::XorDistance(n.id, k), &n);
    limit = std::min(limit, d.size());
    std::partial_sort(d.begin(), d.begin() + static_cast<ptrdiff_t>(limit), d.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Node*> out;
    for (size_t i = 0; i < limit; ++i) out.push_back(d[i].second);
    return out;
  }

  // A routing table of this relay offered every relay of the mesh.
  std::shared_ptr<dht::RoutingTable> Table() const {
    auto table = dht::RoutingTable::Create(localID, 20).value();
    for (const Node& n : nodes) {
      if (!table->AddAt(n.peer, {})) std::abort();
    }
    return table;
  }
};

const Mesh& TheMesh() {
  static const Mesh mesh;
  return mesh;
}

// Every relay answers at once with the relays nearest to the target. The
// answers for the benchmark's keys are worked out before the timed part, so
// that the figure is the lookup's and not this stand-in mesh's.
class MeshClient final : public dht::DHTLookupClient {
 public:
  void Prepare(const std::vector<std::string>& keys, size_t limit) {
    std::unique_lock lk(mu_);
    for (const std::string& k : keys) {
      if (!answers_.contains(k)) answers_.emplace(k, TheMesh().Nearest(k, limit));
    }
  }

  qel::base::Result<dht::DHTFindNodeResponse> FindNode(const Context&, const dht::RoutingPeer&,
                                                       std::string_view targetKey, int64_t limit) override {
    dht::DHTFindNodeResponse r;
    for (const Node* n : answer(targetKey, static_cast<size_t>(limit))) r.peers.push_back(n->candidate);
    return r;
  }
  qel::base::Result<dht::DHTFindRecordResponse> FindRecord(const Context&, const dht::RoutingPeer&, std::string_view,
                                                           std::string_view recordKey, int64_t peerLimit,
                                                           int64_t) override {
    dht::DHTFindRecordResponse r;
    for (const Node* n : answer(recordKey, static_cast<size_t>(peerLimit))) r.peers.push_back(n->candidate);
    return r;
  }

 private:
  std::vector<const Node*> answer(std::string_view key, size_t limit) const {
    {
      std::shared_lock lk(mu_);
      if (auto it = answers_.find(std::string(key)); it != answers_.end() && it->second.size() == limit) {
        return it->second;
      }
    }
    return TheMesh().Nearest(key, limit);
  }

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<const Node*>> answers_;
};

// Admits a reported relay as the mesh knows it (in service the catalog
// checks and stores its advertisement first).
class MeshAdmission final : public dht::DHTCandidateAdmission {
 public:
  qel::base::Result<dht::RoutingPeer> AdmitDHTCandidate(const Context&, const dht::DHTPeerCandidate& candidate,
                                                        const dht::RoutingPeer&, qel::mesh::MeshTime) override {
    auto it = TheMesh().byID.find(candidate.advertisement.nodeId);
    if (it == TheMesh().byID.end()) return qel::base::Fail(qel::base::Error("unknown relay"));
    dht::RoutingPeer p = it->second->peer;
    p.healthy = false;
    return p;
  }
};

class NoRecords final : public dht::DHTRecordVerifier {
 public:
  qel::base::Status VerifyDHTRecord(const Context&, const dht::DHTRecord&, qel::mesh::MeshTime) const override {
    return qel::base::Fail(qel::base::Error("no records in this benchmark"));
  }
};

void BMRoutingTableNearest(benchmark::State& state) {
  static const std::shared_ptr<dht::RoutingTable> table = TheMesh().Table();
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i) keys.push_back(RandomHex());
  size_t i = 0;
  for (auto _ : state) {
    auto nearest = table->NearestAt(keys[i++ % keys.size()], 20, true, {});
    if (!nearest || nearest->size() != 20) state.SkipWithError("nearest lookup failed");
    benchmark::DoNotOptimize(nearest);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["tableEntries"] =
      benchmark::Counter(static_cast<double>(table->Count()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BMRoutingTableNearest)->UseRealTime()->Threads(1)->Threads(4);

void BMDHTLookupFindNode(benchmark::State& state) {
  static const std::shared_ptr<dht::RoutingTable> table = TheMesh().Table();
  static const std::shared_ptr<MeshClient> client = std::make_shared<MeshClient>();
  static const std::shared_ptr<dht::DHTLookup> lookup =
      dht::DHTLookup::Create(table, client, std::make_shared<MeshAdmission>(), std::make_shared<NoRecords>(), nullptr,
                             {})
          .value();
  std::vector<std::string> keys;
  for (int i = 0; i < 256; ++i) keys.push_back(RandomHex());
  client->Prepare(keys, static_cast<size_t>(lookup->config().maxResponsePeers));
  size_t i = 0;
  int64_t queries = 0;
  for (auto _ : state) {
    auto found = lookup->FindNode(Context::Background(), keys[i++ % keys.size()], qel::mesh::MeshTime{});
    if (!found || found->peers.size() != 20 || found->degraded) {
      state.SkipWithError("lookup failed or degraded");
      break;
    }
    queries += found->queriedPeers;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queriesPerLookup"] = benchmark::Counter(
      state.iterations() > 0 ? static_cast<double>(queries) / static_cast<double>(state.iterations()) : 0,
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BMDHTLookupFindNode)->MeasureProcessCPUTime()->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
