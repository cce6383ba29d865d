// Catalog anti-entropy between two relays whose catalogs of 10,000 relays
// differ in 1% of records (100 newer on the remote), against copying the
// whole catalog through the page route into an empty catalog. Both go
// through the real route handlers and stores in process; the counters give
// the bytes of requests and answers and the calls made.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own databases (it is skipped when unset).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/db/bootstrap.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/sync/anti_entropy.hpp"
#include "qel/mesh/sync/catalog_routes.hpp"
#include "qel/mesh/sync/sync_testing.hpp"
#include "support/pg_fixture.hpp"

namespace {

using namespace qel::mesh;
using namespace qel::mesh::sync;

constexpr int kRecords = 10000;
// 100 records, the 1% that differs.
constexpr int kDiffering = kRecords / 100;

// One relay's side of the exchange. The database handle is kept so that main can drop the database
// at the end.
struct Catalog {
  qel::testsupport::TestDatabase db;
  std::shared_ptr<CatalogStore> store;
  std::shared_ptr<CatalogPeerRoutes> routes;
};

// Shared by the stores, the routes and the coordinator, so that they agree on the time; nothing in
// this program moves it forward.
std::shared_ptr<qel::base::FakeClock> gClock = std::make_shared<qel::base::FakeClock>(synctest::kNow);
std::vector<Catalog> gCatalogs;

bool MakeCatalog(Catalog& c, const char* prefix) {
  auto db = qel::testsupport::CreateTestDatabase(prefix);
  if (!db) return false;
  // Stored before the steps that can still fail, so that main finds the name and drops the
  // database even when the setup stops halfway.
  c.db = *db;
  auto pool = qel::db::Open(c.db.dsn);
  if (!pool || !qel::db::EnsureSchemaWithOptions(*pool, false)) return false;
  auto store = CatalogStore::Create(*pool, gClock);
  if (!store) return false;
  c.store = *store;
  CatalogPeerRoutesOptions o;
  o.store = c.store;
  // Made on the first call and shared by the three catalogs. Being static, it can be returned by
  // the lambda without a capture and outlives this call.
  static const RelayAdvertisement local = synctest::Ad(synctest::NewIdentity(), 1);
  o.localAdvertisement = [] { return local; };
  o.endpointPolicy = synctest::Validation().endpointPolicy;
  o.clock = gClock;
  c.routes = std::make_shared<CatalogPeerRoutes>(o);
  return true;
}

// True means that the store reported no error; it does not say whether the record replaced an
// older one.
bool Merge(CatalogStore& store, const RelayAdvertisement& ad) {
  auto r = store.UpsertAdvertisement(qel::base::Context::Background(), ad, "seed", synctest::Validation(), {});
  return r.has_value();
}

// Local (0) and remote (1) share 10,000 relays; 100 are newer on the
// remote. A third catalog (2) starts empty for the full copy.
bool Setup() {
  // Both benchmarks call this, and the catalogs are seeded for the first of them. 20,000 merges
  // are too slow to repeat.
  if (!gCatalogs.empty()) return true;
  gCatalogs.resize(3);
  if (!MakeCatalog(gCatalogs[0], "sync_bench_local") || !MakeCatalog(gCatalogs[1], "sync_bench_remote") ||
      !MakeCatalog(gCatalogs[2], "sync_bench_copy")) {
    return false;
  }
  for (int i = 0; i < kRecords; ++i) {
    auto id = synctest::NewIdentity();
    auto ad = synctest::Ad(id, 1);
    if (!Merge(*gCatalogs[0].store, ad)) return false;
    // For i from 0 to 99 the remote gets a second advertisement of the same identity, made with 2
    // in place of 1. From 100 on both sides store the same one.
    if (!Merge(*gCatalogs[1].store, i < kDiffering ? synctest::Ad(id, 2) : ad)) return false;
  }
  return true;
}

void BMAntiEntropyOnePercent(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("catalog setup failed");
    return;
  }
  // Hands requests straight to the remote's routes and counts bytes and calls on the way, so no
  // network time is in the result.
  synctest::LoopbackPoster poster{gCatalogs[1].routes, std::string(64, 'c')};
  transport::ForwardTarget target;
  target.advertisement = synctest::Ad(synctest::NewIdentity(), 1);
  auto peer = CatalogPeer::CreateWithPoster(poster, target).value();
  CatalogAntiEntropyOptions o;
  o.endpointPolicy = synctest::Validation().endpointPolicy;
  o.validation = synctest::Validation();
  // Built on the local store and given the remote as its peer, so it is catalog 0 that catches up.
  auto coordinator = CatalogAntiEntropyCoordinator::Create(gCatalogs[0].store, o, gClock).value();
  // Declared outside the loop because the counters below report the last pass.
  CatalogAntiEntropyResult result;
  for (auto _ : state) {
    auto pass = coordinator->Sync(qel::base::Context::Background(), *peer, {});
    if (pass.err) {
      state.SkipWithError(pass.err->Text().c_str());
      return;
    }
    result = pass.result;
  }
  state.counters["bytes"] = static_cast<double>(poster.bytes->load());
  state.counters["calls"] = static_cast<double>(poster.calls->load());
  state.counters["prefixes"] = static_cast<double>(result.comparedPrefixes);
  state.counters["leaves"] = static_cast<double>(result.comparedInventories);
  state.counters["updated"] = static_cast<double>(result.updated);
}
// One iteration, because a pass changes the local catalog: a second one would no longer start from
// the 1% difference.
BENCHMARK(BMAntiEntropyOnePercent)->Iterations(1)->Unit(benchmark::kMillisecond);

void BMFullCopyThroughPages(benchmark::State& state) {
  if (!Setup()) {
    state.SkipWithError("catalog setup failed");
    return;
  }
  synctest::LoopbackPoster poster{gCatalogs[1].routes, std::string(64, 'd')};
  int64_t copied = 0;
  for (auto _ : state) {
    // The first request names no snapshot and no position, so the copy starts at the beginning.
    CatalogPageRequest request{1, std::nullopt, 0, 0, ""};
    while (true) {
      auto out = poster(qel::base::Context::Background(), kCatalogPagePath, qel::base::EncodeJSON(request).value());
      CatalogPageResponse page;
      if (out.err || !qel::base::DecodeJSONStrict(out.result.body, page)) {
        state.SkipWithError("page read failed");
        return;
      }
      for (const auto& ad : page.items) {
        if (!Merge(*gCatalogs[2].store, ad)) {
          state.SkipWithError("merge failed");
          return;
        }
        ++copied;
      }
      if (!page.hasMore) break;
      // Sends back the snapshot and time from the answer along with the next position, so the
      // following page continues the same listing.
      request = CatalogPageRequest{1, page.snapshot, page.snapshotAt, 0, page.nextAfter};
    }
  }
  state.counters["bytes"] = static_cast<double>(poster.bytes->load());
  state.counters["calls"] = static_cast<double>(poster.calls->load());
  // Counts the items merged over all pages, which shows whether the copy was complete.
  state.counters["records"] = static_cast<double>(copied);
}
// One iteration again: the target catalog is empty just for the first.
BENCHMARK(BMFullCopyThroughPages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Returns 0, so a machine without PostgreSQL counts as skipped and not as failed.
  if (std::getenv("QEL_TEST_PG_DSN") == nullptr) {
    std::fprintf(stderr, "sync_anti_entropy_bench: QEL_TEST_PG_DSN is unset; skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& c : gCatalogs) {
    // An empty name means that no database was created for this entry. A failed drop is ignored,
    // as the figures are already out.
    if (!c.db.name.empty()) (void)qel::testsupport::DropTestDatabase(c.db);
  }
  return 0;
}
