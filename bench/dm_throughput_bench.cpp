// Load driver: direct-message sends against one qelserver process, beside
// the plain PostgreSQL single-row insert rate on the same database.
//
// 8 client threads send signed direct messages (each thread rotates over 32
// senders, each on its own keep-alive connection from its own loopback
// address, so that the relay's per-sender and per-address abuse budgets do
// not become the measured limit). Then 8 threads run single-row INSERTs
// through libpq (autocommit, one connection each) for the same time. Both
// rates and their ratio are printed.
//
// Starts its own server and database on the cluster named by
// QEL_TEST_PG_DSN (skips when unset). QEL_SERVER_BINARY overrides the
// server executable (default: ../src/qelserver beside this program).

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using qel::testsupport::BenchRelay;
using qel::testsupport::HttpConnection;
using qel::testsupport::Percentile;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { qel::testsupport::BenchDie("dm_throughput_bench", what); }

constexpr int kThreads = 8;
constexpr int kSendersPerThread = 32;
constexpr int kPerSender = 150;
constexpr auto kRunFor = 8s;

struct Run {
  long ok = 0, refused = 0;
  double seconds = 0;
  std::vector<double> lat;
};

void report(const char* what, const Run& r) {
  std::printf("  %-28s %8ld ok %6ld refused in %.2f s = %9.1f /s; latency p50 %.3f ms, p99 %.3f ms\n", what, r.ok,
              r.refused, r.seconds, static_cast<double>(r.ok) / r.seconds, Percentile(r.lat, 0.5),
              Percentile(r.lat, 0.99));
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("dm_throughput_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  // Quotas out of the way: the mailbox is not what is measured.
  auto relay = BenchRelay::Start("dm_throughput_bench", {{"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_ENTRIES", "100000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_OWNER_ENTRIES", "100000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_SENDER_ENTRIES", "100000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_BYTES", "1000000000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", "1000000000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", "1000000000000"}});
  const RelayAddress addr = relay->address();

  // Senders, recipients, sessions and signed bodies, made before timing.
  constexpr int kRecipients = 64;
  std::vector<std::string> recipients;
  for (int i = 0; i < kRecipients; ++i) {
    auto c = QelClient::Create(addr);
    if (!c) die(c.error().Text());
    recipients.push_back((*c)->pub());
  }
  struct Sender {
    std::unique_ptr<QelClient> client;
    std::unique_ptr<HttpConnection> conn;
    std::vector<std::string> bodies;
    size_t next = 0;
  };
  std::vector<std::vector<Sender>> senders(kThreads);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int s = 0; s < kSendersPerThread; ++s) {
          const int n = t * kSendersPerThread + s;
          const std::string ip = "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
          Sender snd;
          auto c = QelClient::Create(addr, ip);
          if (!c) die(c.error().Text());
          if (auto st = (*c)->OpenSession(); !st) die("session: " + st.error().Text());
          snd.client = std::move(*c);
          auto conn = HttpConnection::Dial(addr.ip, addr.port, ip);
          if (!conn) die(conn.error().Text());
          snd.conn = std::move(*conn);
          for (int m = 0; m < kPerSender; ++m) {
            const std::string& to = recipients[(n + m) % kRecipients];
            qel::testsupport::DMPayload p;
            p.ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2UtdGhhdC1pcy1hLWJpdC1sb25nZXI";
            p.iv = "aXYtMTItYnl0ZXM";
            p.sender = snd.client->pub();
            p.timestamp = 1700000000000 + m;
            p.messageId = "tp-" + std::to_string(n) + "-" + std::to_string(m);
            if (auto st = snd.client->SignDM(to, p); !st) die(st.error().Text());
            snd.bodies.push_back(QelClient::DMBody(to, p));
          }
          senders[t].push_back(std::move(snd));
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  // ---- relay sends ----
  std::vector<Run> runs(kThreads);
  const auto t0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        Run& run = runs[t];
        auto& mine = senders[t];
        for (size_t k = 0; Clock::now() - t0 < kRunFor; ++k) {
          Sender& s = mine[k % mine.size()];
          if (s.next >= s.bodies.size()) break;
          const auto a = Clock::now();
          auto r =
              s.conn->Do("POST", s.client->OwnerPath("dm/messages"), s.client->AuthHeaders(), s.bodies[s.next++], 30s);
          if (!r) die("send: " + r.error().Text());
          run.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          if (r->status == 200) {
            ++run.ok;
          } else {
            ++run.refused;
            if (run.refused < 3) std::fprintf(stderr, "send refused: %d %s", r->status, r->body.c_str());
          }
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  Run relayRun;
  relayRun.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& r : runs) {
    relayRun.ok += r.ok;
    relayRun.refused += r.refused;
    relayRun.lat.insert(relayRun.lat.end(), r.lat.begin(), r.lat.end());
  }

  // ---- plain PostgreSQL inserts, same database, same threads ----
  {
    auto pool = qel::base::pg::Pool::Create(relay->dsn(), {.max_conns = 1, .max_idle = 0});
    if (!pool) die("database: " + pool.error().Text());
    auto st = (*pool)->Exec(qel::base::Context::Background().WithTimeout(60s),
                            "CREATE TABLE bench_single_row (id BIGSERIAL PRIMARY KEY, owner_pub TEXT NOT NULL, "
                            "payload JSONB NOT NULL, created_at BIGINT NOT NULL)");
    if (!st) die("create table: " + st.error().Text());
  }
  const auto pgFor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(relayRun.seconds));
  std::vector<Run> pgRuns(kThreads);
  const auto p0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        PGconn* c = PQconnectdb(relay->dsn().c_str());
        if (PQstatus(c) != CONNECTION_OK) die(PQerrorMessage(c));
        const std::string body = senders[t][0].bodies[0];
        const std::string owner = recipients[t];
        Run& run = pgRuns[t];
        for (long i = 0; Clock::now() - p0 < pgFor; ++i) {
          const std::string created = std::to_string(1700000000000 + i);
          const char* params[] = {owner.c_str(), body.c_str(), created.c_str()};
          const auto a = Clock::now();
          PGresult* r = PQexecParams(
              c, "INSERT INTO bench_single_row (owner_pub, payload, created_at) VALUES ($1, $2::jsonb, $3::bigint)", 3,
              nullptr, params, nullptr, nullptr, 0);
          run.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          if (PQresultStatus(r) == PGRES_COMMAND_OK) {
            ++run.ok;
          } else {
            ++run.refused;
          }
          PQclear(r);
        }
        PQfinish(c);
      });
    }
    for (auto& t : ts) t.join();
  }
  Run pgRun;
  pgRun.seconds = std::chrono::duration<double>(Clock::now() - p0).count();
  for (auto& r : pgRuns) {
    pgRun.ok += r.ok;
    pgRun.refused += r.refused;
    pgRun.lat.insert(pgRun.lat.end(), r.lat.begin(), r.lat.end());
  }

  std::printf("dm_throughput_bench: %d client threads, one server, one database\n", kThreads);
  report("relay direct-message sends", relayRun);
  report("PostgreSQL single-row INSERT", pgRun);
  const double ratio =
      (static_cast<double>(relayRun.ok) / relayRun.seconds) / (static_cast<double>(pgRun.ok) / pgRun.seconds);
  std::printf("  ratio relay sends / plain inserts: %.3f\n", ratio);
  std::printf("dm_throughput_bench: server exit status %d\n", relay->Stop());
  return 0;
}
