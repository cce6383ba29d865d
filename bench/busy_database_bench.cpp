// Load driver: requests waiting on the database must not starve others.
//
// Many senders flood one recipient with direct messages (every send takes
// the recipient's mailbox quota lock, so they queue on it), while two probes
// run: GET /healthz (touches no database) and an unrelated user's bearer
// GET events. Reports each probe's latency without load (the baseline, same
// run) and under the flood, p50 / p99 / max, and the server's thread count.
// Goal: both probes still answer promptly under the flood.
//
// Starts its own relay and database on the cluster named by QEL_TEST_PG_DSN.
// QEL_BENCH_SENDERS (default 40) senders, each on its own loopback address
// with QEL_BENCH_SENDER_CONNS (default 4) connections, send up to 50
// messages each (within the relay's per-sender burst).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("busy_database_bench", what); }

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

struct Probes {
  std::vector<double> health, events;
  int failures = 0;
};

// Runs both probes, one after the other with a short pause, until stop.
void Probe(const RelayAddress& addr, const QelClient& user, std::atomic<bool>& stop, Probes& out) {
  auto conn = HttpConnection::Dial(addr.ip, addr.port);
  if (!conn) Die(conn.error().Text());
  while (!stop.load()) {
    auto t0 = Clock::now();
    auto h = (*conn)->Do("GET", "/healthz", {}, "", 30s);
    auto t1 = Clock::now();
    if (!h || h->status != 200) {
      ++out.failures;
    } else {
      out.health.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    auto e = user.EventsRaw(0, 0);
    auto t2 = Clock::now();
    if (!e || e->status != 200) {
      ++out.failures;
    } else {
      out.events.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::this_thread::sleep_for(5ms);
  }
}

void Report(const char* what, const Probes& p) {
  std::printf(
      "  %s: /healthz p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu); bearer GET events p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms (%zu); failed %d\n",
      what, Percentile(p.health, 0.5), Percentile(p.health, 0.99), Percentile(p.health, 1.0), p.health.size(),
      Percentile(p.events, 0.5), Percentile(p.events, 0.99), Percentile(p.events, 1.0), p.events.size(), p.failures);
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("busy_database_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  const int nSenders = EnvInt("QEL_BENCH_SENDERS", 40);
  const int connsPerSender = EnvInt("QEL_BENCH_SENDER_CONNS", 4);
  constexpr int kPerSender = 50;

  auto relay = BenchRelay::Start("busy_database_bench", {});
  const RelayAddress addr = relay->address();

  auto recipient = QelClient::Create(addr);
  if (!recipient) Die(recipient.error().Text());
  if (auto st = (*recipient)->OpenSession(); !st) Die(st.error().Text());
  auto user = QelClient::Create(addr, "127.0.8.1");
  if (!user) Die(user.error().Text());
  if (auto st = (*user)->OpenSession(); !st) Die(st.error().Text());

  std::vector<std::unique_ptr<QelClient>> senders;
  std::vector<std::vector<std::string>> bodies(nSenders);
  for (int s = 0; s < nSenders; ++s) {
    auto c = QelClient::Create(addr, "127.0.9." + std::to_string(s + 1));
    if (!c) Die(c.error().Text());
    if (auto st = (*c)->OpenSession(); !st) Die("sender session: " + st.error().Text());
    for (int i = 0; i < kPerSender; ++i) {
      qel::testsupport::DMPayload p;
      p.ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2U";
      p.iv = "aXYtMTItYnl0ZXM";
      p.sender = (*c)->pub();
      p.timestamp = 1700000000000 + i;
      p.messageId = "flood-" + std::to_string(s) + "-" + std::to_string(i);
      if (auto st = (*c)->SignDM((*recipient)->pub(), p); !st) Die(st.error().Text());
      bodies[s].push_back(QelClient::DMBody((*recipient)->pub(), p));
    }
    senders.push_back(std::move(*c));
  }

  std::printf("busy_database_bench: %d senders x %d connections, %d messages each, to one recipient\n", nSenders,
              connsPerSender, kPerSender);
  const long threads0 = qel::testsupport::ProcStatusField(relay->Pid(), "Threads");
  Probes idle;
  {
    std::atomic<bool> stop{false};
    std::thread t([&] { Probe(addr, **user, stop, idle); });
    std::this_thread::sleep_for(2s);
    stop = true;
    t.join();
  }

  Probes busy;
  std::atomic<int> ok{0}, refused{0}, failed{0};
  std::atomic<long> maxThreads{threads0};
  {
    std::atomic<bool> stop{false};
    std::thread t([&] { Probe(addr, **user, stop, busy); });
    std::thread watch([&] {
      while (!stop.load()) {
        long n = qel::testsupport::ProcStatusField(relay->Pid(), "Threads");
        if (n > maxThreads.load()) maxThreads = n;
        std::this_thread::sleep_for(10ms);
      }
    });
    const auto t0 = Clock::now();
    std::vector<std::thread> flood;
    for (int s = 0; s < nSenders; ++s) {
      for (int k = 0; k < connsPerSender; ++k) {
        flood.emplace_back([&, s, k] {
          const QelClient& from = *senders[s];
          auto conn = HttpConnection::Dial(addr.ip, addr.port, from.SourceIp());
          if (!conn) Die(conn.error().Text());
          for (int i = k; i < kPerSender; i += connsPerSender) {
            auto r = (*conn)->Do("POST", from.OwnerPath("dm/messages"), from.AuthHeaders(), bodies[s][i], 60s);
            if (!r) {
              ++failed;
              auto again = HttpConnection::Dial(addr.ip, addr.port, from.SourceIp());
              if (!again) Die(again.error().Text());
              conn = std::move(again);
            } else if (r->status == 200) {
              ++ok;
            } else {
              ++refused;
            }
          }
        });
      }
    }
    for (auto& f : flood) f.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    t.join();
    watch.join();
    std::printf("  flood: %d sent, %d refused, %d failed in %.2f s (%.0f sends/s)\n", ok.load(), refused.load(),
                failed.load(), secs, ok.load() / secs);
  }
  Report("without load", idle);
  Report("under the flood", busy);
  std::printf("  server threads: before %ld, at most %ld during the flood\n", threads0, maxThreads.load());
  std::printf("busy_database_bench: server exit status %d\n", relay->Stop());
  return 0;
}
