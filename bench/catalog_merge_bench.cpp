// Merge rate of the relay catalog: what every relay pays for each new
// advertisement it learns (a new relay, a new seq of a known one) and for
// the common repeat of one it already holds.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/unsea.hpp"

namespace {

using qel::base::Context;
using qel::mesh::AdvertisementValidationOptions;
using qel::mesh::CatalogMergeDisposition;
using qel::mesh::CatalogStore;
using qel::mesh::RelayAdvertisement;
using qel::unsea::SigningIdentity;

// The one time used for signing, validating and merging. Since issuedAt equals it, an
// advertisement is no older at the end of a long run than at its start, and none expires midway.
constexpr int64_t kNow = 1'700'000'000'000;

std::shared_ptr<CatalogStore> gStore;

// The cluster DSN with its database replaced (URL or key=value form).
std::string WithDatabase(const std::string& dsn, const std::string& name) {
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (dsn.rfind(scheme, 0) != 0) continue;
    size_t hostStart = scheme.size();
    size_t path = dsn.find('/', hostStart);
    size_t query = dsn.find('?', hostStart);
    std::string rest = query == std::string::npos ? "" : dsn.substr(query);
    size_t hostEnd = path != std::string::npos && (query == std::string::npos || path < query) ? path
                     : query != std::string::npos                                              ? query
                                                                                               : dsn.size();
    return dsn.substr(0, hostEnd) + "/" + name + rest;
  }
  return dsn + " dbname=" + name;  // the last keyword wins
}

SigningIdentity NewIdentity() {
  auto pair = qel::unsea::GenerateRandomPair();
  if (!pair) std::abort();
  return *SigningIdentity::Create(pair->pub, pair->priv);
}

// Only the identity and seq vary between payloads. The host names carry the first 12 characters of
// the node ID, which gives different relays different endpoints.
RelayAdvertisement Sign(const SigningIdentity& id, uint64_t seq) {
  qel::mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://relay-" + id.NodeID().substr(0, 12) + ".example.com", "", 10},
                 {"https://backup-" + id.NodeID().substr(0, 12) + ".example.net", "", 5}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.discoveryProvider = true;
  p.capabilities.protocols = {"qel-mesh/1"};
  p.seq = seq;
  p.issuedAt = kNow;
  p.expiresAt = kNow + 24 * 3'600'000;
  auto ad = qel::mesh::NewRelayAdvertisement(id, p);
  if (!ad) std::abort();
  return *ad;
}

AdvertisementValidationOptions Options() {
  AdvertisementValidationOptions o;
  o.now = qel::mesh::FromUnixMilli(kNow);
  o.endpointPolicy.resolver = std::make_shared<qel::mesh::IdentityEndpointResolver>();
  return o;
}

// Checks the disposition as well as the call, so a merge that took another path than the one being
// timed is reported as an error. Options() is built in here, so its cost counts in the timings.
void Merge(benchmark::State& state, const RelayAdvertisement& ad, CatalogMergeDisposition want) {
  auto r = gStore->UpsertAdvertisement(Context::Background(), ad, "bench", Options(), qel::mesh::FromUnixMilli(kNow));
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
  } else if (r->disposition != want) {
    state.SkipWithError("unexpected merge disposition");
  }
}

// A relay the catalog has never seen: record, watermark, version, change.
void BMCatalogMergeNewRelay(benchmark::State& state) {
  for (auto _ : state) {
    // Key generation and signing happen with the clock stopped.
    state.PauseTiming();
    RelayAdvertisement ad = Sign(NewIdentity(), 1);
    state.ResumeTiming();
    Merge(state, ad, CatalogMergeDisposition::kInserted);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because a merge also waits for the database server, which the CPU time of this
// process would miss. Four threads stay within the pool's 8 connections.
BENCHMARK(BMCatalogMergeNewRelay)->UseRealTime()->Threads(1)->Threads(4);

// A new seq of a known relay: also closes the previous version.
void BMCatalogMergeNewSeq(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts. A fresh
  // identity each time lets seq start again at 1: the first merge inserts, seq 2 and later update.
  SigningIdentity id = NewIdentity();
  uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RelayAdvertisement ad = Sign(id, ++seq);
    state.ResumeTiming();
    Merge(state, ad, seq == 1 ? CatalogMergeDisposition::kInserted : CatalogMergeDisposition::kUpdated);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMCatalogMergeNewSeq)->UseRealTime();

// The same advertisement again (gossip and sync repeat it often).
void BMCatalogMergeDuplicate(benchmark::State& state) {
  RelayAdvertisement ad = Sign(NewIdentity(), 1);
  // Stores the advertisement before the timed loop, so that each merge inside it finds a copy
  // already held.
  Merge(state, ad, CatalogMergeDisposition::kInserted);
  for (auto _ : state) Merge(state, ad, CatalogMergeDisposition::kDuplicate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMCatalogMergeDuplicate)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* cluster = std::getenv("QEL_TEST_PG_DSN");
  if (cluster == nullptr || std::string(cluster).empty()) {
    std::fprintf(stderr,
                 "catalog_merge_bench: skipped: QEL_TEST_PG_DSN is not set (a PostgreSQL cluster where this program "
                 "may create and drop a database as a superuser)\n");
    return 0;
  }
  const Context ctx = Context::Background();
  // The process ID keeps apart programs running at once on one machine. The name has only
  // lowercase letters, digits and underscores, so it needs no quoting in SQL and no escaping in a
  // DSN.
  const std::string name = fmt::format("qel_bench_catalog_{}", ::getpid());
  auto admin = qel::base::pg::Pool::Create(cluster);
  if (!admin || !(*admin)->Exec(ctx, "CREATE DATABASE " + name)) {
    std::fprintf(stderr, "catalog_merge_bench: cannot create database %s\n", name.c_str());
    return 1;
  }
  int rc = 0;
  {
    auto pool = qel::base::pg::Pool::Create(WithDatabase(cluster, name), {.maxConns = 8, .maxIdle = 8});
    // Each step runs only if the one before it worked and otherwise passes its error on, so the
    // single check of store reports the first failure.
    auto schema =
        pool ? qel::db::EnsureSchemaWithOptions(*pool, false) : qel::base::Status(std::unexpected(pool.error()));
    auto store = schema ? CatalogStore::Create(*pool) : std::unexpected(schema.error());
    if (!store) {
      std::fprintf(stderr, "catalog_merge_bench: %s\n", store.error().Text().c_str());
      rc = 1;
    } else {
      gStore = *store;
      benchmark::RunSpecifiedBenchmarks();
      // Lets go of the store before its pool is closed; the global would otherwise hold it until
      // after main returns.
      gStore.reset();
    }
    if (pool) (*pool)->Close();
  }
  // Runs after a failed setup too. It goes through admin because PostgreSQL refuses to drop the
  // database a session is connected to; FORCE ends other sessions still using it, which would make
  // the drop fail.
  auto dropped = (*admin)->Exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  if (!dropped) {
    std::fprintf(stderr, "catalog_merge_bench: drop database %s: %s\n", name.c_str(), dropped.error().Text().c_str());
    rc = 1;
  }
  (*admin)->Close();
  benchmark::Shutdown();
  return rc;
}
