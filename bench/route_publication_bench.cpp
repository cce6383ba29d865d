// Load driver: many users publish their identity (profile and route) on one
// relay of a three-relay mesh at once, and the time until each route is
// routable from the other relays is measured.
//
// Three qelserver processes in network namespaces, seeded A -> C, B -> A,
// C -> B, converged. Then, in one run, 16 and then 64 fresh users on A PUT
// mesh/identity together (8 client addresses, one thread per user). A route
// counts as routable from another relay once B or C holds it in its record
// store (a lookup entering the mesh there is answered from that copy; with
// A's own copy that is the write quorum), and as fully replicated once both
// do. A's diagnostics give the DHT answers A received in the round: store
// calls answered 429, peer calls answered 429 (any operation), calls A's
// back-off refused without sending, and replication attempts beyond one per
// user (retries, and the second pass of a job that met its quorum first and
// put off its other copy). Between rounds the peers' budgets refill.
//
// Needs QEL_TEST_PG_DSN and root (network namespaces); skips otherwise.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/mesh/dht/user_relay_route.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/load_driver.hpp"
#include "support/mesh_users.hpp"
#include "support/seeded_mesh.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::testsupport;
using namespace qel::testsupport::delivery;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDriver = "route_publication_bench";
[[noreturn]] void Die(const std::string& what) { BenchDie(kDriver, what); }

constexpr int kAddresses = 8;
constexpr auto kRoundLimit = 300s;
constexpr auto kBudgetRefill = 25s;  // a drained peer budget (burst 40 at 2 a second) is full again

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct AnswerCounts {
  long storeRefused = 0;  // store-record answered 429
  long peerRefused = 0;   // any DHT peer call answered 429
  long backedOff = 0;     // calls A's back-off refused before sending
  long replications = 0;  // replication attempts started
};

// A's DHT diagnostics from stderr line `from` on.
AnswerCounts CountAnswers(const MeshRelay& a, size_t from) {
  AnswerCounts c;
  const auto lines = a.proc->StderrLines();
  for (size_t i = from; i < lines.size(); ++i) {
    auto d = meshe2e::DiagnosticOf(lines[i]);
    if (d.empty()) continue;
    const std::string event = meshe2e::Field(d, "event");
    const auto* f = d.if_contains("fields");
    const boost::json::object empty;
    const boost::json::object& fields = f && f->is_object() ? f->as_object() : empty;
    if (event == "dht_store_complete" && meshe2e::Field(fields, "errorCode") == "rate_limited") ++c.storeRefused;
    if (event == "dht_peer_health_result") {
      const auto* s = fields.if_contains("httpStatus");
      if (s && s->is_int64() && s->as_int64() == 429) ++c.peerRefused;
    }
    if (event == "dht_peer_backoff") ++c.backedOff;
    if (event == "dht_replication_start") ++c.replications;
  }
  return c;
}

// The route keys of `keys` that the relay holds.
std::vector<std::string> Held(const MeshRelay& r, const std::string& keyArray) {
  auto rows =
      r.pool->Query(Ctx(), "SELECT record_key FROM mesh_dht_records WHERE record_type = $1 AND record_key = ANY($2)",
                    {std::string(qel::mesh::dht::kUserRelayRouteRecordType), keyArray});
  if (!rows) Die(rows.error().Text());
  std::vector<std::string> out;
  for (int i = 0; i < rows->Size(); ++i) out.emplace_back((*rows)[i].Text(0));
  return out;
}

struct RoundResult {
  int users = 0;
  double publishP50 = 0, publishMax = 0;  // PUT mesh/identity round trips, s
  std::vector<double> remote;             // per user: first copy on B or C, s after the start
  std::vector<double> both;               // per user: copies on B and C
  AnswerCounts answers;
};

RoundResult PublishRound(MeshRelay& a, MeshRelay& b, MeshRelay& c, const std::vector<std::string>& ips, int n) {
  std::vector<LoadUser> users = LoadUsers(kDriver, a.address(), ips, n, kAddresses, false);
  std::vector<UserIdentity> ids;
  std::map<std::string, size_t> index;
  std::string keyArray = "{";
  for (int i = 0; i < n; ++i) {
    ids.push_back(SignedIdentity(*users[static_cast<size_t>(i)].client, a, "bench-" + std::to_string(i)));
    auto key = qel::mesh::dht::UserRelayRouteKey(users[static_cast<size_t>(i)].client->pub());
    if (!key) Die(key.error().Text());
    index[*key] = static_cast<size_t>(i);
    keyArray += (i ? "," : "") + *key;
  }
  keyArray += "}";

  RoundResult out;
  out.users = n;
  out.remote.assign(static_cast<size_t>(n), -1);
  out.both.assign(static_cast<size_t>(n), -1);
  std::vector<double> putSeconds(static_cast<size_t>(n), 0);
  const size_t from = a.proc->StderrLines().size();
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        const auto s = Clock::now();
        auto put = PutIdentity(*users[static_cast<size_t>(i)].client, ids[static_cast<size_t>(i)]);
        if (!put) Die("publish: " + put.error().Text());
        putSeconds[static_cast<size_t>(i)] = SecondsSince(s);
      });
    }
  }
  int remaining = n;
  std::vector<int> copies(static_cast<size_t>(n), 0);
  std::vector<std::vector<bool>> seen(2, std::vector<bool>(static_cast<size_t>(n), false));
  while (remaining > 0) {
    if (Clock::now() - t0 > kRoundLimit) {
      Die(std::to_string(remaining) + " of " + std::to_string(n) + " routes are not on both B and C after 300 s");
    }
    const double at = SecondsSince(t0);
    int r = 0;
    for (const MeshRelay* relay : {&b, &c}) {
      for (const std::string& key : Held(*relay, keyArray)) {
        const size_t i = index.at(key);
        if (seen[static_cast<size_t>(r)][i]) continue;
        seen[static_cast<size_t>(r)][i] = true;
        if (++copies[i] == 1) out.remote[i] = at;
        if (copies[i] == 2) {
          out.both[i] = at;
          --remaining;
        }
      }
      ++r;
    }
    std::this_thread::sleep_for(20ms);
  }
  out.answers = CountAnswers(a, from);
  std::sort(putSeconds.begin(), putSeconds.end());
  out.publishP50 = Percentile(putSeconds, 0.5);
  out.publishMax = putSeconds.back();
  return out;
}

int Within(const std::vector<double>& times, double seconds) {
  return static_cast<int>(std::count_if(times.begin(), times.end(), [&](double t) { return t <= seconds; }));
}

void Report(const RoundResult& r) {
  const double last = *std::max_element(r.remote.begin(), r.remote.end());
  const double lastBoth = *std::max_element(r.both.begin(), r.both.end());
  std::printf("  %2d users: PUT mesh/identity p50 %.3f s, max %.3f s\n", r.users, r.publishP50, r.publishMax);
  std::printf(
      "           routable from B or C: p50 %.2f s, p90 %.2f s, all %.2f s (%d within 10 s); on both B and C: all "
      "%.2f s\n",
      Percentile(r.remote, 0.5), Percentile(r.remote, 0.9), last, Within(r.remote, 10), lastBoth);
  std::printf(
      "           A's DHT answers: %ld store calls answered 429, %ld peer calls answered 429, %ld calls held by "
      "back-off, %ld replication attempts (%ld beyond one per user)\n",
      r.answers.storeRefused, r.answers.peerRefused, r.answers.backedOff, r.answers.replications,
      std::max<long>(0, r.answers.replications - r.users));
}

}  // namespace

int main() {
  if (!PgDSNFromEnv()) {
    std::printf("%s: skipped: QEL_TEST_PG_DSN is not set\n", kDriver.data());
    return 0;
  }
  if (!NetworkNamespaces::Available()) {
    std::printf("%s: skipped: %s\n", kDriver.data(), std::string(NetworkNamespaces::kSkipMessage).c_str());
    return 0;
  }
  auto ns = NetworkNamespaces::Create(3);
  if (!ns) Die(ns.error().Text());
  const std::vector<std::string> ips = BridgeClientAddresses(kDriver, **ns, kAddresses - 1);
  auto made = SeededRelays(**ns, "route_pub_bench", {2, 0, 1}, UnboundedMeshQuotas());
  if (!made) Die(made.error().Text());
  std::vector<std::unique_ptr<MeshRelay>> relays = std::move(*made);
  for (auto& r : relays) {
    if (auto st = r->Start(); !st) Die(r->name + ": " + st.error().Text());
  }
  if (auto st = AwaitConverged(relays, DeadlineIn(300s)); !st) Die(st.error().Text());
  MeshRelay &a = *relays[0], &b = *relays[1], &c = *relays[2];
  // The peers' start-up lookups have spent part of A's budgets; they refill.
  std::this_thread::sleep_for(kBudgetRefill);

  const RoundResult small = PublishRound(a, b, c, ips, 16);
  std::this_thread::sleep_for(kBudgetRefill);
  const RoundResult large = PublishRound(a, b, c, ips, 64);

  std::printf("%s: relays A, B, C seeded A->C, B->A, C->B; users on A publish identity and route together\n",
              kDriver.data());
  Report(small);
  Report(large);
  for (auto& r : relays) {
    if (auto st = r->Stop(); !st) Die(st.error().Text());
  }
  return 0;
}
