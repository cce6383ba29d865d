// Load driver: what large answers cost a real qelserver in resident memory.
//
// Stores the largest typed-data listing the route allows by default (60
// values of about 1 MB in one type) and an event page of 200 large direct
// messages, then lets 1 and 10 clients fetch each at once. For every round
// it reports the server's resident memory idle before, its peak during and
// its level 2 s after, beside the bytes of the answers in flight; the ratio
// (peak - idle) / in flight is the figure to watch.
//
// Starts its own server and database on the cluster named by
// QEL_TEST_PG_DSN (skips when unset). QEL_SERVER_BINARY overrides the
// server executable. ANSWER_BENCH_SERVER_ENV adds "NAME=value" words to the
// server's environment (allocator settings, for instance);
// ANSWER_BENCH_DM_BYTES sets the ciphertext size of each message (default
// 512 KiB).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using qel::testsupport::BenchRelay;
using qel::testsupport::ProcStatusField;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("answer_memory_bench", what); }

constexpr int kDataValues = 60;
constexpr size_t kDataValueBytes = 1'048'000;
constexpr int kMessages = 200;

size_t EnvSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoll(v) > 0 ? static_cast<size_t>(std::atoll(v)) : def;
}

std::map<std::string, std::string> ServerEnv() {
  std::map<std::string, std::string> env{{"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_BYTES", "1000000000000"},
                                         {"QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", "1000000000000"},
                                         {"QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", "1000000000000"}};
  if (const char* extra = std::getenv("ANSWER_BENCH_SERVER_ENV")) {
    std::istringstream words(extra);
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq != std::string::npos) env[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  return env;
}

// The clients of one owner, each with its own session and address.
std::vector<std::unique_ptr<QelClient>> SessionsOf(const QelClient& owner, int n) {
  std::vector<std::unique_ptr<QelClient>> out;
  for (int i = 0; i < n; ++i) {
    auto c = QelClient::WithKeys(owner.relay(), owner.pub(), owner.priv(), "127.0.9." + std::to_string(i + 1));
    if (!c) Die(c.error().Text());
    if (auto st = (*c)->OpenSession(); !st) Die("session: " + st.error().Text());
    out.push_back(std::move(*c));
  }
  return out;
}

struct Round {
  long idleKiB = 0, peakKiB = 0, afterKiB = 0;
  size_t answerBytes = 0;
  int ok = 0, busy = 0, other = 0;
};

// n clients fetch target at once; the server's memory is sampled meanwhile.
Round FetchAll(pid_t pid, const std::vector<std::unique_ptr<QelClient>>& clients, int n, const std::string& target) {
  Round r;
  std::this_thread::sleep_for(500ms);
  r.idleKiB = ProcStatusField(pid, "VmRSS");
  std::atomic<bool> running{true};
  std::atomic<long> peak{r.idleKiB};
  std::thread sampler([&] {
    while (running.load()) {
      long v = ProcStatusField(pid, "VmRSS");
      if (v > peak.load()) peak.store(v);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<size_t> sizes(n, 0);
  std::vector<int> statuses(n, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      auto resp = clients[i]->Call("GET", target, {}, {}, std::chrono::seconds(120));
      if (!resp) return;
      statuses[i] = resp->status;
      sizes[i] = resp->body.size();
    });
  }
  for (auto& t : ts) t.join();
  running.store(false);
  sampler.join();
  r.peakKiB = peak.load();
  for (int i = 0; i < n; ++i) {
    if (statuses[i] == 200) {
      ++r.ok;
      r.answerBytes += sizes[i];
    } else if (statuses[i] == 503) {
      ++r.busy;
    } else {
      ++r.other;
    }
  }
  std::this_thread::sleep_for(2s);
  r.afterKiB = ProcStatusField(pid, "VmRSS");
  return r;
}

void Report(const char* what, int n, const Round& r) {
  const double inFlight = static_cast<double>(r.answerBytes) / (1 << 20);
  const double rise = static_cast<double>(r.peakKiB - r.idleKiB) / 1024;
  std::printf(
      "  %-22s %2d clients: %d ok, %d busy (503), %d other; answers %8.1f MiB; RSS idle %7.1f MiB, peak %7.1f MiB"
      " (+%7.1f), after %7.1f MiB (+%6.1f); rise/answers %.2f\n",
      what, n, r.ok, r.busy, r.other, inFlight, r.idleKiB / 1024.0, r.peakKiB / 1024.0, rise, r.afterKiB / 1024.0,
      (r.afterKiB - r.idleKiB) / 1024.0, inFlight > 0 ? rise / inFlight : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("answer_memory_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  const size_t dmBytes = EnvSize("ANSWER_BENCH_DM_BYTES", 512 * 1024);
  auto relay = BenchRelay::Start("answer_memory_bench", ServerEnv());
  const RelayAddress addr = relay->address();
  const pid_t pid = relay->Pid();

  // Typed data: one owner, one type, the values written one by one.
  auto dataOwner = QelClient::Create(addr, "127.0.8.1");
  if (!dataOwner) Die(dataOwner.error().Text());
  if (auto st = (*dataOwner)->OpenSession(); !st) Die(st.error().Text());
  const std::string value(kDataValueBytes, 'v');
  for (int i = 0; i < kDataValues; ++i) {
    auto resp = (*dataOwner)->Call("POST", (*dataOwner)->OwnerPath("data/bench"), "{\"value\":\"" + value + "\"}");
    if (!resp || resp->status != 200) Die("store a value");
  }

  // Events: 200 messages to one owner from a few senders.
  auto dmOwner = QelClient::Create(addr, "127.0.8.2");
  if (!dmOwner) Die(dmOwner.error().Text());
  std::vector<std::unique_ptr<QelClient>> senders;
  for (int s = 0; s < 8; ++s) {
    auto c = QelClient::Create(addr, "127.0.8." + std::to_string(10 + s));
    if (!c) Die(c.error().Text());
    if (auto st = (*c)->OpenSession(); !st) Die(st.error().Text());
    senders.push_back(std::move(*c));
  }
  // Ciphertext looks random: the database stores it as it is, uncompressed.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto ciphertext = [&] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(dmBytes, 'A');
    for (char& c : out) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = kAlphabet[(seed >> 58) & 63];
    }
    return out;
  };
  for (int m = 0; m < kMessages; ++m) {
    const QelClient& from = *senders[m % senders.size()];
    qel::testsupport::DMPayload p;
    p.ciphertext = ciphertext();
    p.iv = "aXYtMTItYnl0ZXM";
    p.sender = from.pub();
    p.timestamp = 1700000000000 + m;
    p.messageId = "answer-bench-" + std::to_string(m);
    if (auto st = from.SignDM((*dmOwner)->pub(), p); !st) Die(st.error().Text());
    auto resp = from.SendDM((*dmOwner)->pub(), p);
    if (!resp || resp->status != 200) {
      Die("send a message: " + (resp ? std::to_string(resp->status) + " " + resp->body : resp.error().Text()));
    }
  }

  auto dataClients = SessionsOf(**dataOwner, 10);
  auto dmClients = SessionsOf(**dmOwner, 10);
  const std::string dataTarget = (*dataOwner)->OwnerPath("data/bench");
  const std::string eventsTarget = (*dmOwner)->OwnerPath("events?cursor=0&limit=200");
  std::printf("answer_memory_bench: %d values of %zu bytes; %d messages of %zu bytes of ciphertext\n", kDataValues,
              kDataValueBytes, kMessages, dmBytes);
  for (int n : {1, 10}) {
    Report("typed-data listing", n, FetchAll(pid, dataClients, n, dataTarget));
    Report("event page", n, FetchAll(pid, dmClients, n, eventsTarget));
  }
  if (size_t hold = EnvSize("ANSWER_BENCH_HOLD_SECONDS", 0); hold > 0) {
    std::printf("  holding %zu s for inspection of server pid %d\n", hold, static_cast<int>(pid));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
  dataClients.clear();
  dmClients.clear();
  std::this_thread::sleep_for(2s);
  std::printf("  after the clients went away: RSS %.1f MiB, threads %ld\n", ProcStatusField(pid, "VmRSS") / 1024.0,
              ProcStatusField(pid, "Threads"));
  return 0;
}
