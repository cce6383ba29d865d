// Load driver: the direct-message store path with and without prepared
// statements, in one run on one database.
//
// 8 threads each send direct messages through DMStore::send with what the
// send route adds in the same transaction (the "dm" event and the push
// candidate), exactly as the relay does, but in process: no HTTP, so the
// difference is the database layer's. Two pools on the same database, one
// preparing each statement once per connection, one parsing and planning
// every call, take turns in short rounds so that both see the same machine
// load and the same table sizes. Rates, latencies and the database
// settings that decide commit cost are printed.
//
// For figures with durable commits, point QEL_TEST_PG_DSN at a cluster with
// fsync and synchronous_commit on. Starts its own server (for the schema)
// and database there; skips when the variable is unset.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "support/client/bench_relay.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using qel::testsupport::BenchRelay;
using qel::testsupport::Percentile;
using Clock = std::chrono::steady_clock;
namespace pg = qel::base::pg;
namespace msg = qel::messaging;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("dm_store_bench", what); }

constexpr int kThreads = 8;
constexpr int kRecipients = 64;
constexpr int kRounds = 3;
constexpr auto kRoundFor = 4s;

struct Tally {
  long ok = 0;
  double seconds = 0;
  std::vector<double> lat;
};

// One pool's path: its store, events and outbox.
struct Path {
  const char* name;
  std::shared_ptr<pg::Pool> pool;
  std::unique_ptr<msg::DMStore> dms;
  std::unique_ptr<msg::EventStore> events;
  std::unique_ptr<msg::PushOutbox> push;
  Tally total;
};

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("dm_store_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  auto relay = BenchRelay::Start("dm_store_bench", {});
  const qel::config::DestinationMailboxQuota quota{100'000'000,       1'000'000'000'000, 100'000'000,
                                                   1'000'000'000'000, 100'000'000,       1'000'000'000'000};
  auto makePath = [&](const char* name, int cache) {
    Path p{name, nullptr, nullptr, nullptr, nullptr, {}};
    auto pool = pg::Pool::Create(relay->dsn(), {.maxConns = kThreads, .maxIdle = kThreads, .statementCache = cache});
    if (!pool) Die(pool.error().Text());
    p.pool = *pool;
    p.dms = std::make_unique<msg::DMStore>(p.pool, quota);
    p.events = std::make_unique<msg::EventStore>(p.pool);
    p.push = std::make_unique<msg::PushOutbox>(p.pool, "bench-relay-service-pub");
    return p;
  };
  std::vector<Path> paths;
  paths.push_back(makePath("prepared", 128));
  paths.push_back(makePath("unprepared", 0));

  std::vector<std::string> recipients, senders;
  for (int i = 0; i < kRecipients; ++i) recipients.push_back("bench-recipient-" + std::to_string(i));
  for (int i = 0; i < kThreads * 32; ++i) senders.push_back("bench-sender-" + std::to_string(i));

  std::atomic<long> seq{0};
  auto round = [&](Path& path) {
    std::vector<Tally> tallies(kThreads);
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        const auto ctx = qel::base::Context::Background();
        Tally& tally = tallies[t];
        for (long k = 0; Clock::now() - t0 < kRoundFor; ++k) {
          const long n = seq.fetch_add(1);
          const std::string& from = senders[t * 32 + k % 32];
          const std::string& to = recipients[n % kRecipients];
          msg::DMPayload p;
          p.Ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2UtdGhhdC1pcy1hLWJpdC1sb25nZXI";
          p.IV = "aXYtMTItYnl0ZXM";
          p.Sender = from;
          p.Timestamp = 1700000000000 + n;
          p.MessageId = "st-" + std::to_string(n);
          p.Signature = "c2lnbmF0dXJl";
          p.SigAlg = "bench";
          msg::DMSendOptions send;
          send.afterInsert = [&](pg::Tx& tx, const msg::DMMessage& m) -> qel::base::Status {
            QEL_CHECK(path.events->PublishRelayEvent(ctx, tx, m.ToPub, "dm", m.FromPub, m.CreatedAt, "{}"));
            msg::PushNotifyCandidate c;
            c.OwnerPub = m.ToPub;
            c.FromPub = m.FromPub;
            c.EventType = "dm_message";
            c.DedupeKey = "dm_message:" + m.ToPub + ":" + m.FromPub + ":" + m.MessageID;
            QEL_CHECK(path.push->EnqueueAuthorizedAndWakeTx(ctx, tx, m.CreatedAt + 60'000, c));
            return qel::base::Ok();
          };
          const auto a = Clock::now();
          auto r = path.dms->send(ctx, from, to, p, send);
          if (!r) Die(std::string("send: ") + r.error().Text());
          tally.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          ++tally.ok;
        }
      });
    }
    for (auto& th : ts) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    path.total.seconds += seconds;
    for (const auto& tally : tallies) {
      path.total.ok += tally.ok;
      path.total.lat.insert(path.total.lat.end(), tally.lat.begin(), tally.lat.end());
    }
  };
  // A short warm-up for each, then alternating rounds.
  for (int r = 0; r < kRounds; ++r) {
    for (auto& path : paths) round(path);
  }

  const auto ctx = qel::base::Context::Background().WithTimeout(60s);
  std::string settings;
  for (const char* name : {"server_version", "fsync", "synchronous_commit", "full_page_writes", "wal_sync_method",
                           "shared_buffers", "plan_cache_mode"}) {
    auto rows = paths[0].pool->Query(ctx, std::string("SHOW ") + name);
    if (!rows) Die("settings: " + rows.error().Text());
    settings += std::string(settings.empty() ? "" : ", ") + name + "=" + std::string((*rows)[0].Text(0));
  }
  std::printf(
      "dm_store_bench: %d threads, DMStore::send with event and push candidate, %d alternating rounds of %.0f s\n",
      kThreads, kRounds, std::chrono::duration<double>(kRoundFor).count());
  std::printf("  database settings: %s\n", settings.c_str());
  for (const auto& path : paths) {
    std::printf("  %-11s %8ld sends in %.2f s = %8.1f /s; latency p50 %.3f ms, p99 %.3f ms\n", path.name, path.total.ok,
                path.total.seconds, static_cast<double>(path.total.ok) / path.total.seconds,
                Percentile(path.total.lat, 0.5), Percentile(path.total.lat, 0.99));
  }
  const double gain = (static_cast<double>(paths[0].total.ok) / paths[0].total.seconds) /
                      (static_cast<double>(paths[1].total.ok) / paths[1].total.seconds);
  std::printf("  ratio prepared / unprepared: %.3f\n", gain);
  for (auto& path : paths) path.pool->Close();
  std::printf("dm_store_bench: server exit status %d\n", relay->Stop());
  return 0;
}
