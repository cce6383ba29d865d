// Write rate of the DHT record store on the real database: what a relay
// pays for every record it stores, its own or one replicated to it.
//
// - BM_DHTStoreNewKey: a record under a key the store has never seen.
// - BM_DHTStoreNewVersion: a newer version of one key (replaces the current
//   record and moves the key's watermark).
// - BM_DHTStoreDuplicate: the same record again (replication and repair
//   resend it often).
//
// Records are signed user relay routes, built before the timed part.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_env.hpp"

namespace {

namespace dht = qel::mesh::dht;
using qel::base::Context;
using qel::unsea::SigningIdentity;
using Disposition = dht::DHTRecordWriteDisposition;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;

std::shared_ptr<dht::RecordStore> gStore;

SigningIdentity NewIdentity() {
  auto pair = qel::unsea::GenerateRandomPair();
  if (!pair) std::abort();
  return *SigningIdentity::Create(pair->pub, pair->priv);
}

const SigningIdentity& MailboxRelay() {
  static const SigningIdentity relay = NewIdentity();
  return relay;
}

// The owner's signed route at `epoch`, as its DHT record.
dht::DHTRecord Route(const SigningIdentity& owner, uint64_t epoch) {
  dht::UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = epoch;
  r.mailboxes = std::vector<dht::UserRelayMailbox>{
      {MailboxRelay().NodeID(), MailboxRelay().ServerPub(), "https://mailbox.example.com", 10, kNow + kDay}};
  r.issuedAt = kNow;
  r.expiresAt = kNow + kDay;
  auto sig = owner.Sign(dht::kUserRelayRouteDomain, static_cast<const dht::UserRelayRoutePayload&>(r));
  if (!sig) std::abort();
  r.signature = *sig;
  dht::RouteValidationOptions o;
  o.now = qel::mesh::FromUnixMilli(kNow);
  o.endpointPolicy.resolver = std::make_shared<qel::mesh::IdentityEndpointResolver>();
  auto record = dht::PrepareUserRelayRoute(Context::Background(), r, o);
  if (!record) std::abort();
  return *record;
}

// False (and the benchmark skipped) unless the write had the wanted outcome.
bool Put(benchmark::State& state, const dht::DHTRecord& record, Disposition want) {
  auto r = gStore->PutVerifiedDHTRecord(Context::Background(), record, qel::mesh::FromUnixMilli(kNow));
  if (!r) {
    state.SkipWithError(r.error().Text().c_str());
    return false;
  }
  if (r->disposition != want) {
    state.SkipWithError(
        fmt::format("unexpected write disposition {}", dht::DhtRecordWriteDispositionToWire(r->disposition)).c_str());
    return false;
  }
  return true;
}

void BMDHTStoreNewKey(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    dht::DHTRecord record = Route(NewIdentity(), 1);
    state.ResumeTiming();
    if (!Put(state, record, Disposition::kInserted)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMDHTStoreNewKey)->UseRealTime()->Threads(1)->Threads(4);

void BMDHTStoreNewVersion(benchmark::State& state) {
  const SigningIdentity owner = NewIdentity();
  uint64_t epoch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dht::DHTRecord record = Route(owner, ++epoch);
    state.ResumeTiming();
    if (!Put(state, record, epoch == 1 ? Disposition::kInserted : Disposition::kUpdated)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMDHTStoreNewVersion)->UseRealTime();

void BMDHTStoreDuplicate(benchmark::State& state) {
  const dht::DHTRecord record = Route(NewIdentity(), 1);
  if (!Put(state, record, Disposition::kInserted)) return;
  for (auto _ : state) {
    if (!Put(state, record, Disposition::kDuplicate)) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMDHTStoreDuplicate)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::fprintf(stderr,
                 "dht_record_store_bench: skipped: QEL_TEST_PG_DSN is not set (a PostgreSQL cluster where this "
                 "program may create and drop a database as a superuser)\n");
    return 0;
  }
  auto db = qel::testsupport::CreateTestDatabase("qel_bench_dht");
  if (!db) {
    std::fprintf(stderr, "dht_record_store_bench: %s\n", db.error().Text().c_str());
    return 1;
  }
  int rc = 0;
  {
    auto pool = qel::base::pg::Pool::Create(db->dsn, {.maxConns = 8, .maxIdle = 8});
    auto schema =
        pool ? qel::db::EnsureSchemaWithOptions(*pool, false) : qel::base::Status(std::unexpected(pool.error()));
    if (!schema) {
      std::fprintf(stderr, "dht_record_store_bench: %s\n", schema.error().Text().c_str());
      rc = 1;
    } else {
      gStore = std::make_shared<dht::RecordStore>(*pool);
      benchmark::RunSpecifiedBenchmarks();
      gStore.reset();
    }
    if (pool) (*pool)->Close();
  }
  if (auto dropped = qel::testsupport::DropTestDatabase(*db); !dropped) {
    std::fprintf(stderr, "dht_record_store_bench: drop database %s: %s\n", db->name.c_str(),
                 dropped.error().Text().c_str());
    rc = 1;
  }
  benchmark::Shutdown();
  return rc;
}
