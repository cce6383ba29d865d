// Crash safety of the outbox: a worker process killed with SIGKILL while
// it holds leased rows (some of them already stored at their destination,
// some not) loses nothing. After the restart every row is claimed again
// once its lease has run out and delivered exactly once; the destination,
// which stores idempotently as real destinations do, ends with each
// envelope once.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "qel/mesh/outbox/outbox_worker.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/process_harness.hpp"
#include "support/test_env.hpp"
#include "support/wait_until.hpp"

namespace qel::mesh::outbox {
namespace {

using base::Context;
using namespace std::chrono_literals;

constexpr int kRows = 8;
constexpr const char* kChildDSN = "QEL_OUTBOX_CRASH_CHILD_DSN";
constexpr std::string_view kChildWorker = "crash-child";

std::string Hex(int n) { return fmt::format("{:064x}", n); }

// A destination that stores each envelope once and counts repeats.
base::Status StoreAtDestination(const Context& ctx, base::pg::Pool& pool, const OutboxEntry& entry) {
  auto st = pool.Exec(ctx,
                      "INSERT INTO outbox_crash_destination (envelope_id) VALUES ($1) "
                      "ON CONFLICT (envelope_id) DO UPDATE SET repeats = outbox_crash_destination.repeats + 1",
                      {entry.envelopeID});
  if (!st) return base::Fail(st.error());
  return base::Ok();
}

class StoringDeliverer final : public OutboxDeliverer {
 public:
  explicit StoringDeliverer(std::shared_ptr<base::pg::Pool> pool) : pool_(std::move(pool)) {}
  base::Status Deliver(const Context& ctx, const OutboxEntry& entry) override {
    ++calls;
    return StoreAtDestination(ctx, *pool_, entry);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<base::pg::Pool> pool_;
};

// The child's deliverer: stores the even rows, then never returns, so the
// process dies holding every lease.
class HangingDeliverer final : public OutboxDeliverer {
 public:
  explicit HangingDeliverer(std::shared_ptr<base::pg::Pool> pool) : pool_(std::move(pool)) {}
  base::Status Deliver(const Context& ctx, const OutboxEntry& entry) override {
    const int n = std::stoi(entry.envelopeID.substr(56), nullptr, 16);
    if (n % 2 == 0) {
      if (auto st = StoreAtDestination(ctx, *pool_, entry); !st) {
        std::cerr << "store failed: " << st.error().Text() << std::endl;
      }
    }
    std::unique_lock lock(mu_);
    if (++started_ == kRows) std::cerr << "READY" << std::endl;
    cv_.wait(lock, [] { return false; });
    return base::Ok();
  }

 private:
  std::shared_ptr<base::pg::Pool> pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

// Runs only as the child of the test below.
TEST(OutboxCrashChild, HoldsLeasesUntilKilled) {
  auto dsn = testsupport::EnvValue(kChildDSN);
  if (!dsn) GTEST_SKIP() << "runs only as the child process of OutboxCrashTest";
  auto pool = base::pg::Pool::Create(*dsn).value();
  auto repo = SQLOutboxRepository::Create(pool).value();
  auto worker = OutboxWorker::Create(repo, std::make_shared<HangingDeliverer>(pool),
                                     {.workerID = std::string(kChildWorker),
                                      .leaseDuration = 2s,
                                      .attemptTimeout = 2s,
                                      .claimLimit = kRows,
                                      .maxConcurrent = kRows})
                    .value();
  (void)worker->Run(Context::Background());  // never returns: the parent kills the process
}

class OutboxCrashTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    const Context ctx = Context::Background();
    ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM mesh_ingress_outbox"));
    ASSERT_TRUE(pool().Exec(ctx,
                            "CREATE TABLE IF NOT EXISTS outbox_crash_destination ("
                            "envelope_id TEXT PRIMARY KEY, repeats INT NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(pool().Exec(ctx, "DELETE FROM outbox_crash_destination"));
  }
};

TEST_F(OutboxCrashTest, KilledWorkerDeliversEachLeasedRowOnceAfterRestart) {
  const Context ctx = Context::Background();
  auto repo = SQLOutboxRepository::Create(PoolPtr()).value();
  const MeshTime now = FromUnixMilli(base::DefaultClock()->NowMillis());
  for (int i = 1; i <= kRows; ++i) {
    OutboxEnqueueRequest r{Hex(i),  Hex(i), "mailbox", Hex(0x1000 + i), {}, "{\"n\":" + std::to_string(i) + "}",
                           now + 1h};
    ASSERT_TRUE(repo->Enqueue(ctx, r));
  }

  testsupport::ProcessOptions options;
  options.binary = std::filesystem::read_symlink("/proc/self/exe").string();
  options.args = {"--gtest_filter=OutboxCrashChild.*"};
  options.env = {{kChildDSN, Dsn()}};
  auto child = testsupport::ProcessHarness::Start(options);
  ASSERT_TRUE(child) << child.error().Text();
  auto ready = (*child)->WaitForLine("READY", testsupport::DeadlineIn(60s));
  ASSERT_TRUE(ready) << ready.error().Text() << "\n" << (*child)->Tail();
  ASSERT_TRUE((*child)->Signal(SIGKILL));
  auto exit = (*child)->WaitExit(testsupport::DeadlineIn(30s));
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->signal, SIGKILL) << exit->ToString();

  // The dead process holds every row; half of them already reached the
  // destination before it died.
  base::pg::Rows holder;
  auto leased = pool().QueryRow(ctx,
                                "SELECT count(*) FROM mesh_ingress_outbox WHERE status = 'leased' AND "
                                "lease_owner = $1 AND lease_generation = 1",
                                {std::string(kChildWorker)}, holder);
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->Int(0), kRows);
  auto stored = pool().QueryRow(ctx, "SELECT count(*) FROM outbox_crash_destination", {}, holder);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Int(0), kRows / 2);

  // The restarted relay's worker.
  auto deliverer = std::make_shared<StoringDeliverer>(PoolPtr());
  auto worker = OutboxWorker::Create(repo, deliverer, {.workerID = "restarted", .pollInterval = 50ms}).value();
  worker->Start();
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto n = pool().QueryRow(ctx, "SELECT count(*) FROM mesh_ingress_outbox WHERE status = 'delivered'", {}, holder);
    return n && n->Int(0) == kRows;
  }));
  ASSERT_TRUE(worker->Close(Context::Background().WithTimeout(60s)));

  EXPECT_EQ(deliverer->calls.load(), kRows);
  base::pg::Rows rows = pool()
                            .Query(ctx,
                                   "SELECT o.envelope_id, o.lease_generation, o.attempt_count, d.repeats "
                                   "FROM mesh_ingress_outbox o JOIN outbox_crash_destination d USING (envelope_id) "
                                   "ORDER BY o.envelope_id")
                            .value();
  ASSERT_EQ(rows.Size(), kRows);
  for (int i = 0; i < rows.Size(); ++i) {
    const int n = i + 1;
    EXPECT_EQ(rows[i].Text(0), Hex(n));
    EXPECT_EQ(rows[i].Int(1), 2) << "claimed once after the restart";
    EXPECT_EQ(rows[i].Int(2), 2);
    // Stored before the kill: the repeat is answered by the destination's
    // idempotent store, never a second copy.
    EXPECT_EQ(rows[i].Int(3), n % 2 == 0 ? 1 : 0) << Hex(n);
  }
}

}  // namespace
}  // namespace qel::mesh::outbox
