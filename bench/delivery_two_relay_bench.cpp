// Load driver: envelopes from client ingress on relay A to a durable receipt
// from relay B, two qelserver processes on this machine (each in its own
// network namespace, each on its own database), beside the direct-message
// rate of one relay measured in the same run.
//
// 64 recipients have routes naming B (stored on both relays, as a
// publication leaves them); 64 senders on A post kEnvelopes signed
// envelopes from 8 threads over 8 client addresses. An envelope counts once
// A's outbox row for B is "delivered", which A only records after checking
// B's signed receipt. Then the same threads send kEnvelopes direct messages
// to B from 64 senders of B.
//
// Every social budget of the relays (one token per request per sender, per
// recipient, per calling relay and per client address: 100 at once, then
// 20 a second) applies as configured; A reaches B from one address as one
// peer, so past the first 100 envelopes the relay-to-relay rate is bounded
// by those budgets (the "all" line); the "burst" line stays within them and
// is bounded by A's two outbox workers, each with at most two deliveries
// in flight.
//
// Needs QEL_TEST_PG_DSN and root (network namespaces); skips otherwise.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/client/bench_relay.hpp"
#include "support/client/load_driver.hpp"
#include "support/delivery_relays.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::testsupport;
using namespace qel::testsupport::delivery;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDriver = "delivery_two_relay_bench";
[[noreturn]] void Die(const std::string& what) { BenchDie(kDriver, what); }

constexpr int kThreads = 8;
constexpr int kUsers = 64;
constexpr int kEnvelopes = 400;
constexpr int kBurst = 90;  // within every budget's first 100

int64_t WallMillis() { return qel::base::DefaultClock()->NowMillis(); }

}  // namespace

int main() {
  if (!PgDSNFromEnv()) {
    std::printf("delivery_two_relay_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  if (!NetworkNamespaces::Available()) {
    std::printf("delivery_two_relay_bench: skipped: %s\n", std::string(NetworkNamespaces::kSkipMessage).c_str());
    return 0;
  }
  auto ns = NetworkNamespaces::Create(2);
  if (!ns) Die(ns.error().Text());
  const std::vector<std::string> ips = BridgeClientAddresses(kDriver, **ns, 7);
  // Quotas out of the way: the mailboxes and the outbox are not measured.
  std::map<std::string, std::string> env = UnboundedMeshQuotas();
  env["QELSERVER_MESH_DIAGNOSTICS"] = "0";
  auto relays = StartMeshRelays(**ns, "delivery_bench", {env, env});
  if (!relays) Die(relays.error().Text());
  MeshRelay &a = *(*relays)[0], &b = *(*relays)[1];

  // Recipients on B with their routes; senders on A and on B.
  std::vector<LoadUser> recipients = LoadUsers(kDriver, b.address(), ips, kUsers, kThreads, false);
  for (const LoadUser& r : recipients) {
    auto route = MailboxRoute(IdentityOf(*r.client).value(), {&b});
    if (!route) Die(route.error().Text());
    for (const MeshRelay* at : {&a, &b}) {
      if (auto st = at->Store(*route); !st) Die(st.error().Text());
    }
  }
  std::vector<LoadUser> sendersA = LoadUsers(kDriver, a.address(), ips, kUsers, kThreads, true),
                        sendersB = LoadUsers(kDriver, b.address(), ips, kUsers, kThreads, true);

  std::vector<LoadRequest> envelopes, dms;
  std::vector<std::string> envelopeIDs;
  for (int i = 0; i < kEnvelopes; ++i) {
    const size_t s = static_cast<size_t>(i % kUsers);
    const std::string& to = recipients[static_cast<size_t>((i * 7 + i / kUsers) % kUsers)].client->pub();
    auto e = SealedEnvelope(*sendersA[s].client, to, "bench envelope", "env-" + std::to_string(i));
    if (!e) Die(e.error().Text());
    envelopeIDs.push_back(e->envelopeId);
    envelopes.push_back({s, sendersA[s].client->OwnerPath("mesh/envelopes"), qel::base::EncodeJSON(*e).value()});
    auto p = sendersB[s].client->SealDM(to, "bench message", "dm-" + std::to_string(i));
    if (!p) Die(p.error().Text());
    dms.push_back({s, sendersB[s].client->OwnerPath("dm/messages"), QelClient::DMBody(to, *p)});
  }

  // ---- envelopes, A -> B ----
  const std::string delivered =
      "SELECT count(*), coalesce(max(delivered_at), 0) FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND "
      "status = 'delivered'";
  const int64_t t0 = WallMillis();
  const auto c0 = Clock::now();
  std::atomic<bool> posted{false};
  LoadRun ingress;
  std::thread poster([&] {
    ingress = SendLoad(kDriver, sendersA, envelopes, 202, kThreads);
    posted = true;
  });
  double burstSeconds = 0, allSeconds = 0;
  int64_t done = 0;
  while (Clock::now() - c0 < 300s) {
    qel::base::pg::Rows rows;
    auto row = a.pool->QueryRow(Ctx(), delivered, {}, rows);
    if (!row) Die(row.error().Text());
    done = row->Int(0);
    if (burstSeconds == 0 && done >= kBurst) burstSeconds = std::chrono::duration<double>(Clock::now() - c0).count();
    if (done >= kEnvelopes) {
      allSeconds = static_cast<double>(row->Int(1) - t0) / 1000.0;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  poster.join();
  if (done < kEnvelopes) Die("only " + std::to_string(done) + " envelopes became durable");
  // Ingress to durable receipt, per envelope.
  std::vector<double> durableLat;
  {
    auto rows = a.pool->Query(Ctx(),
                              "SELECT envelope_id, delivered_at FROM mesh_ingress_outbox WHERE target_type = "
                              "'mailbox' AND status = 'delivered'");
    if (!rows) Die(rows.error().Text());
    std::map<std::string, int64_t> at;
    for (int i = 0; i < rows->Size(); ++i) at[std::string((*rows)[i].Text(0))] = (*rows)[i].Int(1);
    for (size_t i = 0; i < envelopeIDs.size(); ++i) {
      durableLat.push_back(static_cast<double>(at[envelopeIDs[i]] - ingress.startedAt[i]));
    }
  }
  const auto mailbox = b.Count("SELECT count(*) FROM dm_messages");
  if (!mailbox || *mailbox != kEnvelopes) Die("B's mailbox does not hold every envelope once");

  // ---- direct messages on one relay (B) ----
  LoadRun direct = SendLoad(kDriver, sendersB, dms, 200, kThreads);

  std::printf("delivery_two_relay_bench: %d client threads, %d senders, %d recipients, relays A and B\n", kThreads,
              kUsers, kUsers);
  std::printf(
      "  envelope ingress on A          %6d in %.2f s = %8.1f /s accepted; p50 %.2f ms, p99 %.2f ms, %ld refused\n",
      kEnvelopes, ingress.seconds, kEnvelopes / ingress.seconds, Percentile(ingress.lat, 0.5),
      Percentile(ingress.lat, 0.99), ingress.refused);
  std::printf("  durable receipts from B, burst %6d in %.2f s = %8.1f /s\n", kBurst, burstSeconds,
              kBurst / burstSeconds);
  std::printf("  durable receipts from B, all   %6d in %.2f s = %8.1f /s; ingress->receipt p50 %.0f ms, p99 %.0f ms\n",
              kEnvelopes, allSeconds, kEnvelopes / allSeconds, Percentile(durableLat, 0.5),
              Percentile(durableLat, 0.99));
  std::printf("  direct messages on B alone     %6d in %.2f s = %8.1f /s; p50 %.2f ms, p99 %.2f ms, %ld refused\n",
              kEnvelopes, direct.seconds, kEnvelopes / direct.seconds, Percentile(direct.lat, 0.5),
              Percentile(direct.lat, 0.99), direct.refused);
  for (auto& r : *relays) {
    if (auto st = r->Stop(); !st) Die(st.error().Text());
  }
  return 0;
}
