#include "qel/mesh/dht/maintenance_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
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
  o.Target = [] { return base::Result<std::string>(std::string(64, 'A')); };
  o.OnError = [&](const base::Error& e) { errors.push_back(e.Text()); };
  DHTMaintenanceWorker worker(refresh, finder, o);

  EXPECT_EQ(worker.round(kBG, At(kNow)).error().Text(),
            "invalid DHT maintenance target: DHT key must contain 64 lowercase hexadecimal characters");
  refresh->fail = true;
  EXPECT_EQ(worker.round(kBG, At(kNow)).error().Text(), "refresh DHT routing table from catalog: catalog offline");
  EXPECT_TRUE(finder->keys.empty());  // no lookup after a failed refresh

  DHTMaintenanceWorkerOptions random;
  DHTMaintenanceWorker plain(refresh, finder, random);
  refresh->fail = false;
  ASSERT_TRUE(plain.round(kBG, At(kNow)));
  ASSERT_EQ(finder->keys.size(), 1u);
  EXPECT_TRUE(isLowerHex64(finder->keys[0]));

  // A zero initial delay runs the first round at once; errors reach OnError
  // and the worker carries on until cancelled.
  auto ctx = kBG.WithCancel();
  DHTMaintenanceWorkerOptions fast = o;
  fast.Interval = 1ms;
  DHTMaintenanceWorker looping(refresh, finder, fast);
  const int before = refresh->calls;
  auto run = std::async(std::launch::async, [&] { return looping.Run(ctx); });
  while (refresh->calls < before + 4) std::this_thread::yield();  // three rounds done
  ctx.Cancel();
  EXPECT_TRUE(run.get().error().Is(base::ErrCanceled));
  EXPECT_GE(errors.size(), 3u);
  EXPECT_EQ(errors[0], "invalid DHT maintenance target: DHT key must contain 64 lowercase hexadecimal characters");
}

TEST(DHTMaintenanceWorker, CancelledDuringTheInitialDelay) {
  auto refresh = std::make_shared<CountingRefresh>();
  DHTMaintenanceWorkerOptions o;
  o.InitialDelay = 1h;
  DHTMaintenanceWorker worker(refresh, std::make_shared<CountingFinder>(), o);
  auto ctx = kBG.WithCancel();
  auto run = std::async(std::launch::async, [&] { return worker.Run(ctx); });
  ctx.Cancel();
  EXPECT_TRUE(run.get().error().Is(base::ErrCanceled));
  EXPECT_EQ(refresh->calls, 0);
  EXPECT_EQ(DHTMaintenanceWorker(nullptr, nullptr, {}).Run(kBG).error().Text(),
            "DHT maintenance worker is not initialized");
}

// ---- the coordinator and the refreshing lookup ----

class GatedRefresh final : public DHTRoutingRefresh {
 public:
  base::Result<CatalogRoutingRefreshResult> Refresh(const base::Context&, MeshTime) override {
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

TEST(CatalogRoutingCoordinator, OneRefreshAtATimeAndPerInterval) {
  auto refresh = std::make_shared<GatedRefresh>();
  CatalogRoutingCoordinator coordinator(refresh, 1s);
  refresh->open = false;
  refresh->fail = true;
  auto first = std::async(std::launch::async, [&] { return coordinator.EnsureFresh(kBG, At(kNow)); });
  while (refresh->calls < 1) std::this_thread::yield();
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
  EXPECT_TRUE(coordinator.EnsureFresh(kBG, At(kNow + 1000)));
  EXPECT_EQ(refresh->calls, 2);

  // The refreshing lookup looks up whatever the refresh said.
  auto finder = std::make_shared<CountingFinder>();
  class Both final : public DHTLookupOps {
   public:
    explicit Both(std::shared_ptr<CountingFinder> f) : f_(std::move(f)) {}
    base::Result<DHTLookupResult> FindNode(const base::Context& c, std::string_view k, MeshTime t) override {
      return f_->FindNode(c, k, t);
    }
    base::Result<DHTLookupResult> FindRecord(const base::Context& c, std::string_view, std::string_view k,
                                             MeshTime t) override {
      return f_->FindNode(c, k, t);
    }
    std::shared_ptr<CountingFinder> f_;
  };
  refresh->fail = true;
  CatalogRefreshingDHTLookup lookup(std::make_shared<Both>(finder),
                                    std::make_shared<CatalogRoutingCoordinator>(refresh, 1s));
  EXPECT_TRUE(lookup.FindNode(kBG, std::string(64, 'a'), At(kNow)));
  EXPECT_EQ(finder->keys.size(), 1u);
  EXPECT_EQ(CatalogRefreshingDHTLookup(nullptr, nullptr).FindNode(kBG, "", {}).error().Text(),
            "catalog-refreshing DHT lookup is not initialized");
}

}  // namespace
}  // namespace qel::mesh::dht
