// Rates of the durable envelope outbox on a real PostgreSQL: enqueues per
// second (admission under the one outbox lock with the quota sums), and
// rows claimed and settled per second by several workers at once, beside a
// plain single-row INSERT measured in the same run as the yardstick of the
// machine and cluster.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_env.hpp"

namespace {

using qel::base::Context;
using qel::mesh::outbox::OutboxEnqueueRequest;
using qel::mesh::outbox::OutboxEntry;
using qel::mesh::outbox::SQLOutboxRepository;
using namespace std::chrono_literals;

std::shared_ptr<qel::base::pg::Pool> gPool;
std::shared_ptr<SQLOutboxRepository> gRepo;
std::atomic<int64_t> gNext{0};

constexpr int kPayloadBytes = 1024;
const std::string kPayload = "{\"ciphertext\":\"" + std::string(kPayloadBytes - 17, 'x') + "\"}";

std::string Hex(int64_t n) { return fmt::format("{:064x}", n); }

void Reset(const benchmark::State&) {
  const Context ctx = Context::Background();
  auto r = gPool->Exec(ctx, "TRUNCATE mesh_ingress_outbox, mesh_ingress_outbox_conflicts, outbox_bench_plain");
  if (!r) {
    std::fprintf(stderr, "outbox_bench: reset: %s\n", r.error().Text().c_str());
    std::abort();
  }
}

// The yardstick: one row with the same payload, no lock, no checks.
void BMPlainSingleRowInsert(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = gPool->Exec(ctx, "INSERT INTO outbox_bench_plain (id, payload) VALUES ($1, $2)",
                         {Hex(++gNext), qel::base::pg::Param::Bytes(kPayload)});
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMPlainSingleRowInsert)->Setup(Reset)->UseRealTime()->Threads(1)->Threads(4);

// A client's envelope for one mailbox relay, with a full quota scope.
void BMOutboxEnqueue(benchmark::State& state) {
  const Context ctx = Context::Background();
  const qel::mesh::outbox::OutboxQuotaScope scope{Hex(0xa1 + state.thread_index()), Hex(0xb2), Hex(0xc3)};
  for (auto _ : state) {
    const std::string id = Hex(++gNext);
    OutboxEnqueueRequest r{id,
                           id,
                           "mailbox",
                           Hex(0x1000),
                           scope,
                           kPayload,
                           qel::mesh::FromUnixMilli(qel::base::DefaultClock()->NowMillis()) + 1h};
    auto res = gRepo->Enqueue(ctx, r);
    if (!res) state.SkipWithError(res.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMOutboxEnqueue)->Setup(Reset)->UseRealTime()->Threads(1)->Threads(4);

constexpr int kClaimBatch = 4;  // a worker's default concurrency
constexpr int kClaimIterations = 1500;

// Ready rows for every claim the run will make, written in one statement.
void Prefill(const benchmark::State& state) {
  Reset(state);
  const int64_t rows = int64_t{kClaimBatch} * kClaimIterations * state.threads() + 100;
  const int64_t now = qel::base::DefaultClock()->NowMillis();
  auto r = gPool->Exec(Context::Background(),
                       "INSERT INTO mesh_ingress_outbox (envelope_id, payload_hash, wire_hash, target_type, "
                       "target_node_id, payload, payload_bytes, status, next_attempt_at, created_at, expires_at, "
                       "updated_at) "
                       "SELECT lpad(to_hex(g), 64, '0'), lpad(to_hex(g), 64, '0'), encode(sha256($1::bytea), 'hex'), "
                       "'mailbox', $2, $1::bytea, octet_length($1::bytea), 'pending', $3::bigint, $3::bigint, "
                       "$3::bigint + 3600000, $3::bigint FROM generate_series(1, $4::bigint) AS g",
                       {qel::base::pg::Param::Bytes(kPayload), Hex(0x1000), now - 1000, rows});
  if (!r) {
    std::fprintf(stderr, "outbox_bench: prefill: %s\n", r.error().Text().c_str());
    std::abort();
  }
}

// Each thread is one worker: claim a batch under a lease, settle each row
// delivered, fenced by its lease.
void BMOutboxClaimAndSettle(benchmark::State& state) {
  const Context ctx = Context::Background();
  const std::string worker = fmt::format("bench-{}", state.thread_index());
  int64_t settled = 0;
  for (auto _ : state) {
    auto rows = gRepo->Claim(ctx, worker, 30s, kClaimBatch);
    if (!rows || rows->empty()) {
      state.SkipWithError(rows ? "outbox ran dry" : rows.error().Text().c_str());
      break;
    }
    for (const OutboxEntry& e : *rows) {
      auto done = gRepo->MarkDelivered(ctx, e.Lease().value());
      if (!done) state.SkipWithError(done.error().Text().c_str());
      ++settled;
    }
  }
  state.SetItemsProcessed(settled);
}
BENCHMARK(BMOutboxClaimAndSettle)->Setup(Prefill)->Iterations(kClaimIterations)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!qel::testsupport::EnvValue("QEL_TEST_PG_DSN")) {
    std::fprintf(stderr,
                 "outbox_bench: skipped: QEL_TEST_PG_DSN is not set (a PostgreSQL cluster where this program may "
                 "create and drop a database as a superuser)\n");
    return 0;
  }
  auto db = qel::testsupport::CreateTestDatabase("qel_bench_outbox");
  if (!db) {
    std::fprintf(stderr, "outbox_bench: %s\n", db.error().Text().c_str());
    return 1;
  }
  int rc = 0;
  {
    auto pool = qel::base::pg::Pool::Create(db->dsn, {.maxConns = 16, .maxIdle = 16});
    auto schema =
        pool ? qel::db::EnsureSchemaWithOptions(*pool, false) : qel::base::Status(std::unexpected(pool.error()));
    if (schema) {
      auto made = (*pool)->Exec(Context::Background(),
                                "CREATE TABLE outbox_bench_plain (id TEXT PRIMARY KEY, payload BYTEA NOT NULL)");
      if (!made) schema = std::unexpected(made.error());
    }
    auto repo = schema ? SQLOutboxRepository::Create(*pool) : std::unexpected(schema.error());
    if (!repo) {
      std::fprintf(stderr, "outbox_bench: %s\n", repo.error().Text().c_str());
      rc = 1;
    } else {
      gPool = *pool;
      gRepo = *repo;
      benchmark::RunSpecifiedBenchmarks();
      gRepo.reset();
      gPool.reset();
    }
    if (pool) (*pool)->Close();
  }
  if (auto dropped = qel::testsupport::DropTestDatabase(*db); !dropped) {
    std::fprintf(stderr, "outbox_bench: drop database: %s\n", dropped.error().Text().c_str());
    rc = 1;
  }
  benchmark::Shutdown();
  return rc;
}
