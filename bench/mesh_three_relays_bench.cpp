// Load driver: a mesh of three qelserver processes on this machine (each in
// its own network namespace, each on its own database), formed as an
// operator forms it: each relay is told one other by a seed URL (A -> C,
// B -> A, C -> B), discovery on, nothing written into any database.
//
// Measured in one run:
// - formation, three times on fresh databases: from the first relay's
//   start to the mesh converged (every catalog holds all three, every DHT
//   routing table reports the others healthy, every /status.json counts
//   the other two);
// - envelopes: 8 senders on A, each on its own client thread and address,
//   write to 8 recipients on B whose identities were published through B;
//   an envelope counts once A's outbox row for B is "delivered", which A
//   records only after checking B's signed receipt. The "burst" stays
//   within every social budget (100 at once, then 20 a second per sender,
//   recipient, calling relay and client address); past it, A reaches B as
//   one peer and the budgets bound the rate ("sustained");
// - beside it, the direct-message rate of one relay: 8 senders on B write
//   the same number of messages to the same recipients.
//
// Needs QEL_TEST_PG_DSN and root (network namespaces); skips otherwise.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/client/bench_relay.hpp"
#include "support/client/load_driver.hpp"
#include "support/mesh_users.hpp"
#include "support/seeded_mesh.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::testsupport;
using namespace qel::testsupport::delivery;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDriver = "mesh_three_relays_bench";
[[noreturn]] void Die(const std::string& what) { BenchDie(kDriver, what); }

constexpr int kFormations = 3;
constexpr int kSenders = 8;
constexpr int kBurst = 88;       // 11 per sender, within every budget's first 100
constexpr int kSustained = 320;  // 40 per sender

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Envelopes from sender i to recipient i, `perSender` each, tagged.
std::vector<LoadRequest> Envelopes(const std::vector<LoadUser>& senders, const std::vector<LoadUser>& recipients,
                                   int perSender, const std::string& tag, std::vector<std::string>& ids) {
  std::vector<LoadRequest> out;
  for (int n = 0; n < perSender; ++n) {
    for (size_t i = 0; i < senders.size(); ++i) {
      auto e = SealedEnvelope(*senders[i].client, recipients[i].client->pub(), "bench envelope",
                              tag + "-" + std::to_string(i) + "-" + std::to_string(n));
      if (!e) Die(e.error().Text());
      ids.push_back(e->envelopeId);
      out.push_back({i, senders[i].client->OwnerPath("mesh/envelopes"), qel::base::EncodeJSON(*e).value()});
    }
  }
  return out;
}

// Sends the envelopes and waits until A holds a verified receipt for each;
// the seconds from the first send to the last receipt.
double Deliver(MeshRelay& a, std::vector<LoadUser>& senders, const std::vector<LoadRequest>& requests,
               const std::vector<std::string>& ids, LoadRun& ingress) {
  const int64_t t0 = qel::base::DefaultClock()->NowMillis();
  std::thread poster([&] { ingress = SendLoad(kDriver, senders, requests, 202, kSenders); });
  const std::string sql =
      "SELECT count(*), coalesce(max(delivered_at), 0) FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND "
      "status = 'delivered' AND envelope_id = ANY($1::text[])";
  std::string array = "{";
  for (size_t i = 0; i < ids.size(); ++i) array += (i ? "," : "") + ids[i];
  array += "}";
  const auto c0 = Clock::now();
  int64_t done = 0, last = 0;
  while (Clock::now() - c0 < 300s) {
    qel::base::pg::Rows rows;
    auto row = a.pool->QueryRow(Ctx(), sql, {array}, rows);
    if (!row) Die(row.error().Text());
    done = row->Int(0);
    last = row->Int(1);
    if (done >= static_cast<int64_t>(ids.size())) break;
    std::this_thread::sleep_for(2ms);
  }
  poster.join();
  if (done < static_cast<int64_t>(ids.size())) {
    Die("only " + std::to_string(done) + " of " + std::to_string(ids.size()) + " envelopes became durable");
  }
  return static_cast<double>(last - t0) / 1000.0;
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
  const std::vector<std::string> ips = BridgeClientAddresses(kDriver, **ns, kSenders - 1);
  // Quotas out of the way: the mailboxes and the outbox are not measured.
  std::map<std::string, std::string> env = UnboundedMeshQuotas();

  // ---- formation, kFormations times on fresh databases; the last mesh stays ----
  std::vector<std::unique_ptr<MeshRelay>> relays;
  std::vector<double> answering, formed;
  for (int round = 0; round < kFormations; ++round) {
    for (auto& r : relays) {
      if (auto st = r->Stop(); !st) Die(st.error().Text());
    }
    relays.clear();
    auto made = SeededRelays(**ns, "mesh3_bench_" + std::to_string(round), {2, 0, 1}, env);
    if (!made) Die(made.error().Text());
    relays = std::move(*made);
    const auto f0 = Clock::now();
    for (auto& r : relays) {
      if (auto st = r->Start(); !st) Die(r->name + ": " + st.error().Text());
    }
    answering.push_back(SecondsSince(f0));
    if (auto st = AwaitConverged(relays, DeadlineIn(300s)); !st) Die(st.error().Text());
    formed.push_back(SecondsSince(f0));
  }
  MeshRelay &a = *relays[0], &b = *relays[1];

  // ---- users: recipients on B publish their identity; senders on A and B ----
  std::vector<LoadUser> recipients = LoadUsers(kDriver, b.address(), ips, kSenders, kSenders, false);
  for (const LoadUser& r : recipients) {
    const UserIdentity id = SignedIdentity(*r.client, b, "bench");
    if (auto put = PutIdentity(*r.client, id); !put) Die("publish: " + put.error().Text());
    if (!RepublishRoute(*r.client, id, DeadlineIn(90s)).globallyRoutable) Die("a route missed its quorum");
  }
  std::vector<LoadUser> sendersA = LoadUsers(kDriver, a.address(), ips, kSenders, kSenders, true),
                        sendersB = LoadUsers(kDriver, b.address(), ips, kSenders, kSenders, true);

  // ---- envelopes A -> B ----
  std::vector<std::string> burstIDs, sustainedIDs;
  const auto burst = Envelopes(sendersA, recipients, kBurst / kSenders, "burst", burstIDs);
  LoadRun burstIngress;
  const double burstSeconds = Deliver(a, sendersA, burst, burstIDs, burstIngress);
  const auto sustained = Envelopes(sendersA, recipients, kSustained / kSenders, "sustained", sustainedIDs);
  LoadRun sustainedIngress;
  const double sustainedSeconds = Deliver(a, sendersA, sustained, sustainedIDs, sustainedIngress);
  const auto mailbox = b.Count("SELECT count(*) FROM dm_messages");
  if (!mailbox || *mailbox != kBurst + kSustained) Die("B's mailbox does not hold every envelope once");

  // ---- direct messages on B alone, as many as the burst and to the same recipients ----
  std::vector<LoadRequest> dms;
  for (int n = 0; n < kBurst / kSenders; ++n) {
    for (size_t i = 0; i < sendersB.size(); ++i) {
      const std::string& to = recipients[i].client->pub();
      auto p = sendersB[i].client->SealDM(to, "bench message", "dm-" + std::to_string(i) + "-" + std::to_string(n));
      if (!p) Die(p.error().Text());
      dms.push_back({i, sendersB[i].client->OwnerPath("dm/messages"), QelClient::DMBody(to, *p)});
    }
  }
  LoadRun direct = SendLoad(kDriver, sendersB, dms, 200, kSenders);

  std::printf(
      "%s: relays A, B, C seeded A->C, B->A, C->B; %d senders on A (one thread and address each), %d "
      "recipients on B\n",
      kDriver.data(), kSenders, kSenders);
  for (int round = 0; round < kFormations; ++round) {
    std::printf("  formation %d: all three answering %.2f s after the first start, converged %.2f s after it\n",
                round + 1, answering[static_cast<size_t>(round)], formed[static_cast<size_t>(round)]);
  }
  std::printf("  receipts from B, burst     %4d in %6.2f s = %8.1f /s; ingress p50 %.2f ms, p99 %.2f ms, %ld refused\n",
              kBurst, burstSeconds, kBurst / burstSeconds, Percentile(burstIngress.lat, 0.5),
              Percentile(burstIngress.lat, 0.99), burstIngress.refused);
  std::printf("  receipts from B, sustained %4d in %6.2f s = %8.1f /s; ingress p50 %.2f ms, p99 %.2f ms, %ld refused\n",
              kSustained, sustainedSeconds, kSustained / sustainedSeconds, Percentile(sustainedIngress.lat, 0.5),
              Percentile(sustainedIngress.lat, 0.99), sustainedIngress.refused);
  std::printf("  direct messages on B alone %4d in %6.2f s = %8.1f /s; p50 %.2f ms, p99 %.2f ms, %ld refused\n", kBurst,
              direct.seconds, kBurst / direct.seconds, Percentile(direct.lat, 0.5), Percentile(direct.lat, 0.99),
              direct.refused);
  for (auto& r : relays) {
    if (auto st = r->Stop(); !st) Die(st.error().Text());
  }
  return 0;
}
