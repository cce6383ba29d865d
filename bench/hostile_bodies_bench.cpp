// Load driver: what hostile request bodies cost a real qelserver.
//
// Rounds against one relay, each beside its idle level in the same run:
//   unauthenticated: 48 clients at once each send a 24 MiB body to the
//     Group V2 operations route without a session (a body past 1 MiB is
//     refused from its headers);
//   sessions: 8 clients with bearer sessions each send 24 MiB to the same
//     route (read, within the process-wide body budget);
//   idle keep-alive: 260 connections from one address opened and left idle
//     (a loopback address: exempt from the per-address cap, so this shows
//     what idle connections cost, not the cap).
// For each it reports the server's resident memory and threads idle, at
// their peak and after, and the p99 of another client's GET events during
// the round.
//
// Starts its own server and database on the cluster named by
// QEL_TEST_PG_DSN (skips when unset). QEL_SERVER_BINARY overrides the
// server executable.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
using qel::testsupport::Percentile;
using qel::testsupport::ProcStatusField;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { qel::testsupport::BenchDie("hostile_bodies_bench", what); }

constexpr size_t kMiB = size_t{1} << 20;

struct Sample {
  long rssKiB = 0;
  long threads = 0;
};
Sample sample(pid_t pid) { return {ProcStatusField(pid, "VmRSS"), ProcStatusField(pid, "Threads")}; }

struct Round {
  Sample idle, peak, after;
  double eventsP99Ms = 0;
  int ok = 0, refused = 0;
};

// Runs attack while sampling the server and timing another client's GET
// events.
Round measure(pid_t pid, const QelClient& bystander, const std::function<void(Round&)>& attack) {
  Round r;
  std::this_thread::sleep_for(1s);
  r.idle = r.peak = sample(pid);
  std::atomic<bool> running{true};
  std::vector<double> latencies;
  std::thread sampler([&] {
    while (running.load()) {
      Sample s = sample(pid);
      r.peak.rssKiB = std::max(r.peak.rssKiB, s.rssKiB);
      r.peak.threads = std::max(r.peak.threads, s.threads);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread events([&] {
    while (running.load()) {
      auto t0 = Clock::now();
      auto resp = bystander.EventsRaw(0, 0);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!resp || resp->status != 200) latencies.back() = 1e9;  // a failure counts as never answered
      std::this_thread::sleep_for(10ms);
    }
  });
  attack(r);
  running.store(false);
  sampler.join();
  events.join();
  r.eventsP99Ms = Percentile(latencies, 0.99);
  std::this_thread::sleep_for(2s);
  r.after = sample(pid);
  return r;
}

void report(const char* what, const Round& r) {
  std::printf(
      "  %-16s %3d ok, %3d refused; RSS idle %7.1f MiB, peak %7.1f MiB (x%.2f), after %7.1f MiB; threads idle %ld,"
      " peak %ld (x%.2f); other client's GET events p99 %.1f ms\n",
      what, r.ok, r.refused, r.idle.rssKiB / 1024.0, r.peak.rssKiB / 1024.0,
      r.idle.rssKiB > 0 ? static_cast<double>(r.peak.rssKiB) / static_cast<double>(r.idle.rssKiB) : 0.0,
      r.after.rssKiB / 1024.0, r.idle.threads, r.peak.threads,
      r.idle.threads > 0 ? static_cast<double>(r.peak.threads) / static_cast<double>(r.idle.threads) : 0.0,
      r.eventsP99Ms);
  std::fflush(stdout);
}

// n clients at once each POST a 24 MiB body to their operations route.
void sendBodies(const std::vector<std::unique_ptr<QelClient>>& clients, Round& r) {
  const std::string body(24 * kMiB, ' ');
  std::vector<int> statuses(clients.size(), 0);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < clients.size(); ++i) {
    ts.emplace_back([&, i] {
      auto resp = clients[i]->Raw("POST", clients[i]->OwnerPath("groups/v2/operations"), body, {}, 120s);
      statuses[i] = resp ? resp->status : -1;  // -1: closed while sending
    });
  }
  for (auto& t : ts) t.join();
  for (int s : statuses) {
    if (s == 400 || s == 413 || s == 503 || s == -1) {
      ++r.refused;
    } else {
      ++r.ok;
    }
  }
}

// A connection from source to the relay.
int dial(const RelayAddress& addr, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  ::inet_pton(AF_INET, addr.ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("hostile_bodies_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  auto relay = BenchRelay::Start("hostile_bodies_bench", {});
  const RelayAddress addr = relay->address();
  const pid_t pid = relay->pid();

  auto bystander = QelClient::Create(addr, "127.0.7.1");
  if (!bystander) die(bystander.error().Text());
  if (auto st = (*bystander)->OpenSession(); !st) die(st.error().Text());

  std::printf("hostile_bodies_bench: one relay, each round against its idle level\n");

  std::vector<std::unique_ptr<QelClient>> anonymous;
  for (int i = 0; i < 48; ++i) {
    auto c = QelClient::Create(addr, "127.0.10." + std::to_string(i + 1));
    if (!c) die(c.error().Text());
    anonymous.push_back(std::move(*c));
  }
  report("unauthenticated", measure(pid, **bystander, [&](Round& r) { sendBodies(anonymous, r); }));

  std::vector<std::unique_ptr<QelClient>> sessions;
  for (int i = 0; i < 8; ++i) {
    auto c = QelClient::Create(addr, "127.0.11." + std::to_string(i + 1));
    if (!c) die(c.error().Text());
    if (auto st = (*c)->OpenSession(); !st) die(st.error().Text());
    sessions.push_back(std::move(*c));
  }
  report("sessions", measure(pid, **bystander, [&](Round& r) { sendBodies(sessions, r); }));

  report("idle keep-alive", measure(pid, **bystander, [&](Round& r) {
           std::vector<int> fds;
           const std::string get = "GET /healthz HTTP/1.1\r\nHost: b\r\n\r\n";
           for (int i = 0; i < 260; ++i) {
             int fd = dial(addr, "127.0.12.1");
             if (fd < 0 || ::send(fd, get.data(), get.size(), 0) != static_cast<ssize_t>(get.size())) {
               ++r.refused;
               if (fd >= 0) ::close(fd);
               continue;
             }
             char buf[1024];
             timeval tv{2, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
             if (::recv(fd, buf, sizeof buf, 0) > 0) {
               ++r.ok;
             } else {
               ++r.refused;
             }
             fds.push_back(fd);
           }
           std::this_thread::sleep_for(3s);
           for (int fd : fds) ::close(fd);
         }));

  const int code = relay->Stop();
  if (code != 0) die("server exit " + std::to_string(code));
  return 0;
}
