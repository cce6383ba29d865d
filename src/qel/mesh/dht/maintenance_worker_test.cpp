/*
 * Tests the maintenance worker, then the coordinator and the refreshing lookup that share its
 * refresh interface. Fakes replace the catalog refresh, the node finder and the peer client, and
 * record their calls so that a test can check what ran and what was skipped. Tests with a second
 * thread wait on a call counter or a gate instead of sleeping for a fixed time.
 */
#include "qel/mesh/dht/maintenance_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using namespace std::chrono_literals;

const base::Context kBG = base::Context::Background();

class CountingRefresh final : public DHTRoutingRefresh {
 public:
  // Counts the attempt before deciding its outcome, so failed refreshes show up in calls too.
  base::Result<CatalogRoutingRefreshResult> Refresh(const base::Context&, MeshTime) override {
    ++calls;
    if (fail) return base::Fail(base::Error("catalog offline"));
    return CatalogRoutingRefreshResult{};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
};

class CountingFinder final : public DHTNodeFinder {
 public:
  // Only keeps the key, under a lock because Run calls it from another thread; the empty result
  // counts as a successful lookup.
  base::Result<DHTLookupResult> FindNode(const base::Context&, std::string_view key, MeshTime) override {
    std::lock_guard lk(mu);
    keys.emplace_back(key);
    return DHTLookupResult{};
  }
  std::mutex mu;
  std::vector<std::string> keys;
};

TEST(DHTMaintenanceWorker, RoundsAndTheirFailures) {
  auto refresh = std::make_shared<CountingRefresh>();
  auto finder = std::make_shared<CountingFinder>();
  std::vector<std::string> errors;
  DHTMaintenanceWorkerOptions o;
  // The right length but in upper case, so the round gets past the refresh and fails at key
  // validation.
  o.target = [] { return base::Result<std::string>(std::string(64, 'A')); };
  o.onError = [&](const base::Error& e) { errors.push_back(e.Text()); };
  DHTMaintenanceWorker worker(refresh, finder, o);

  EXPECT_EQ(worker.round(kBG, At(kNow)).error().Text(),
            "invalid DHT maintenance target: DHT key must contain 64 lowercase hexadecimal characters");
  refresh->fail = true;
  EXPECT_EQ(worker.round(kBG, At(kNow)).error().Text(), "refresh DHT routing table from catalog: catalog offline");
  EXPECT_TRUE(finder->keys.empty());  // no lookup after a failed refresh

  DHTMaintenanceWorkerOptions random;
  // Default options: the target comes from the random source and, without a table or client, no
  // probes are sent.
  DHTMaintenanceWorker plain(refresh, finder, random);
  refresh->fail = false;
  ASSERT_TRUE(plain.round(kBG, At(kNow)));
  ASSERT_EQ(finder->keys.size(), 1u);
  EXPECT_TRUE(IsLowerHex64(finder->keys[0]));

  // A zero initial delay runs the first round at once; errors reach OnError
  // and the worker carries on until cancelled.
  auto ctx = kBG.WithCancel();
  DHTMaintenanceWorkerOptions fast = o;
  fast.interval = 1ms;
  DHTMaintenanceWorker looping(refresh, finder, fast);
  // The refresh is the first step of a round, so when the fourth new call is seen the three rounds
  // before it have ended and reported their errors.
  const int before = refresh->calls;
  auto run = std::async(std::launch::async, [&] { return looping.Run(ctx); });
  while (refresh->calls < before + 4) std::this_thread::yield();  // three rounds done
  ctx.Cancel();
  EXPECT_TRUE(run.get().error().Is(base::ErrCanceled));
  // The vector has no lock: the worker thread alone writes it, and it is read here only after
  // get() has waited for that thread. The direct calls of round above added nothing, since errors
  // are reported by Run.
  EXPECT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], "invalid DHT maintenance target: DHT key must contain 64 lowercase hexadecimal characters");
}

TEST(DHTMaintenanceWorker, CancelledDuringTheInitialDelay) {
  auto refresh = std::make_shared<CountingRefresh>();
  DHTMaintenanceWorkerOptions o;
  o.initialDelay = 1h;
  DHTMaintenanceWorker worker(refresh, std::make_shared<CountingFinder>(), o);
  auto ctx = kBG.WithCancel();
  auto run = std::async(std::launch::async, [&] { return worker.Run(ctx); });
  // The cancel may land before or during the one hour sleep; in both cases Run must return without
  // a single refresh.
  ctx.Cancel();
  EXPECT_TRUE(run.get().error().Is(base::ErrCanceled));
  EXPECT_EQ(refresh->calls, 0);
  // This context is not cancelled, so Run can return here only because it checks its parts before
  // the loop.
  EXPECT_EQ(DHTMaintenanceWorker(nullptr, nullptr, {}).Run(kBG).error().Text(),
            "DHT maintenance worker is not initialized");
}

// Answers FindNode for the peers in `up`, fails for the others.
class ProbedPeers final : public DHTLookupClient {
 public:
  base::Result<DHTFindNodeResponse> FindNode(const base::Context&, const RoutingPeer& peer, std::string_view key,
                                             int64_t limit) override {
    // Probes call this from several threads at once, hence the lock around the recorded values.
    std::lock_guard lk(mu);
    calls.push_back(peer.nodeID);
    lastKey = std::string(key);
    lastLimit = limit;
    if (!up.contains(peer.nodeID)) return base::Fail(base::Error("connection refused"));
    return DHTFindNodeResponse{};
  }
  base::Result<DHTFindRecordResponse> FindRecord(const base::Context&, const RoutingPeer&, std::string_view,
                                                 std::string_view, int64_t, int64_t) override {
    return base::Fail(base::Error("not used"));
  }
  // Returns the peers called since the last time and forgets them. The list is sorted because
  // parallel probes arrive in no fixed order.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    std::vector<std::string> out = calls;
    std::sort(out.begin(), out.end());
    calls.clear();
    return out;
  }
  std::mutex mu;
  std::set<std::string> up;
  std::vector<std::string> calls;
  std::string lastKey;
  int64_t lastLimit = 0;
};

// The nearest healthy entry to an id is that id itself only if the table holds it as healthy.
bool HealthyIn(const RoutingTable& table, const std::string& id) {
  const auto nearest = table.Nearest(id, 1, true);
  return nearest && !nearest->empty() && nearest->front().nodeID == id;
}

TEST(DHTMaintenanceWorker, UnhealthyPeersThatAnswerAreHealthyAgain) {
  const std::string self = HexID("f", 0), healthy = HexID("a", 1), back = HexID("b", 2), down = HexID("c", 3),
                    gone = HexID("d", 4);
  auto table = RoutingTable::Create(self, 20).value();
  ASSERT_TRUE(table->Add(Peer(healthy, 1, true)));
  for (const auto& id : {back, down, gone}) ASSERT_TRUE(table->Add(Peer(id, 1, false)));
  auto client = std::make_shared<ProbedPeers>();
  client->up = {healthy, back};
  auto finder = std::make_shared<CountingFinder>();

  // Every unhealthy peer is called, the healthy one is not; the one that
  // answers is healthy before the round's lookup runs.
  DHTMaintenanceWorkerOptions o;
  o.routing = table;
  o.probeClient = client;
  DHTMaintenanceWorker worker(std::make_shared<CountingRefresh>(), finder, o);
  ASSERT_TRUE(worker.round(kBG, At(kNow)));
  // The default of 8 probes covers all three unhealthy peers in one round.
  EXPECT_EQ(client->Calls(), (std::vector<std::string>{back, down, gone}));
  EXPECT_EQ(client->lastKey, self);
  EXPECT_EQ(client->lastLimit, 1);
  EXPECT_TRUE(HealthyIn(*table, back));
  EXPECT_FALSE(HealthyIn(*table, down));
  EXPECT_FALSE(HealthyIn(*table, gone));
  EXPECT_EQ(finder->keys.size(), 1u);

  // One probe a round: the peers still down take turns.
  DHTMaintenanceWorkerOptions one = o;
  one.maxProbes = 1;
  // A new worker starts with its own cursor at 0. Two peers are still unhealthy, so the first
  // round takes index 0 and the second index 1, whatever order the table lists them in.
  DHTMaintenanceWorker turns(std::make_shared<CountingRefresh>(), finder, one);
  std::set<std::string> probed;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(turns.round(kBG, At(kNow)));
    auto calls = client->Calls();
    ASSERT_EQ(calls.size(), 1u);
    probed.insert(calls[0]);
  }
  EXPECT_EQ(probed, (std::set<std::string>{down, gone}));

  // Without a table or client nothing is probed.
  DHTMaintenanceWorker none(std::make_shared<CountingRefresh>(), finder, {});
  ASSERT_TRUE(none.round(kBG, At(kNow)));
  EXPECT_TRUE(client->Calls().empty());
}

// ---- the coordinator and the refreshing lookup ----

class GatedRefresh final : public DHTRoutingRefresh {
 public:
  base::Result<CatalogRoutingRefreshResult> Refresh(const base::Context&, MeshTime) override {
    // Counted before the wait at the gate, so a test can see that a refresh has begun while it is
    // still held.
    ++calls;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    if (fail) return base::Fail(base::Error("catalog offline"));
    return CatalogRoutingRefreshResult{};
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  bool fail = false;
};

// Holds one refresh at the gate while a second caller arrives, then moves the given time to the
// edge of the interval to see when a new attempt is made.
TEST(CatalogRoutingCoordinator, OneRefreshAtATimeAndPerInterval) {
  auto refresh = std::make_shared<GatedRefresh>();
  CatalogRoutingCoordinator coordinator(refresh, 1s);
  refresh->open = false;
  refresh->fail = true;
  auto first = std::async(std::launch::async, [&] { return coordinator.EnsureFresh(kBG, At(kNow)); });
  while (refresh->calls < 1) std::this_thread::yield();
  // This caller may reach the coordinator before or after the gate opens. It must get the first
  // attempt's error either way, so the test does not depend on timing.
  auto second = std::async(std::launch::async, [&] { return coordinator.EnsureFresh(kBG, At(kNow)); });
  {
    std::lock_guard lk(refresh->mu);
    refresh->open = true;
  }
  refresh->cv.notify_all();
  EXPECT_EQ(first.get().error().Text(), "catalog offline");
  EXPECT_EQ(second.get().error().Text(), "catalog offline");  // joined or within the interval
  EXPECT_EQ(refresh->calls, 1);
  // Within a second the last attempt's error answers.
  EXPECT_EQ(coordinator.EnsureFresh(kBG, At(kNow + 999)).error().Text(), "catalog offline");
  EXPECT_EQ(refresh->calls, 1);
  refresh->fail = false;
  // Exactly 1000 ms after the attempt at kNow the 1 s interval is over, while 999 ms was still
  // inside it.
  EXPECT_TRUE(coordinator.EnsureFresh(kBG, At(kNow + 1000)));
  EXPECT_EQ(refresh->calls, 2);

  // The refreshing lookup looks up whatever the refresh said.
  auto finder = std::make_shared<CountingFinder>();
  // Sends both kinds of lookup to one finder, so its list of keys shows each lookup that got
  // through.
  class Both final : public DHTLookupOps {
   public:
    explicit Both(std::shared_ptr<CountingFinder> f) : f(std::move(f)) {}
    base::Result<DHTLookupResult> FindNode(const base::Context& c, std::string_view k, MeshTime t) override {
      return f->FindNode(c, k, t);
    }
    base::Result<DHTLookupResult> FindRecord(const base::Context& c, std::string_view, std::string_view k,
                                             MeshTime t) override {
      return f->FindNode(c, k, t);
    }
    std::shared_ptr<CountingFinder> f;
  };
  refresh->fail = true;
  CatalogRefreshingDHTLookup lookup(std::make_shared<Both>(finder),
                                    std::make_shared<CatalogRoutingCoordinator>(refresh, 1s));
  // The coordinator is new, so it has no earlier success to answer from; the lookup must succeed
  // although the refresh fails.
  EXPECT_TRUE(lookup.FindNode(kBG, std::string(64, 'a'), At(kNow)));
  EXPECT_EQ(finder->keys.size(), 1u);
  // With neither a lookup nor a coordinator the call must return an error instead of using a null
  // pointer.
  EXPECT_EQ(CatalogRefreshingDHTLookup(nullptr, nullptr).FindNode(kBG, "", {}).error().Text(),
            "catalog-refreshing DHT lookup is not initialized");
}

}  // namespace
}  // namespace qel::mesh::dht
