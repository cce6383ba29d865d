// Load driver: relay A offered twice the budget that relay B grants one
// calling relay (20 envelopes a second, burst 100) for 60 s, two qelserver
// processes in network namespaces on databases of their own.
//
// 64 senders on A post 40 signed envelopes a second, spread over 64
// recipients on B, from one thread. Reported from A's outbox and B's
// mailbox once every envelope is durable:
//  - delivered rate while offered, against the budget;
//  - attempts per envelope (the outbox's attempt counts), which stay near 1
//    when A paces itself to B instead of retrying into 429s;
//  - ingress-to-receipt latency (p50, p99) against the time the backlog
//    left at the end of the offer takes to drain at the budget;
//  - that B holds every envelope exactly once;
//  - the route jobs A queued beside the mailbox rows (an envelope whose
//    recipient's route A had not looked up lately gets one) and their
//    attempts, which are A's own and never reach B.
//
// Needs QEL_TEST_PG_DSN and root (network namespaces); skips otherwise.

#include <chrono>
#include <cstdio>
#include <map>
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

constexpr std::string_view kDriver = "delivery_paced_bench";
[[noreturn]] void Die(const std::string& what) { BenchDie(kDriver, what); }

constexpr int kUsers = 64;
constexpr double kBudget = 20;  // a second, per calling relay
constexpr double kOffered = 2 * kBudget;
constexpr int kOfferSeconds = 60;
constexpr int kEnvelopes = static_cast<int>(kOffered) * kOfferSeconds;

int64_t count(const MeshRelay& r, const std::string& sql) {
  auto n = r.Count(sql);
  if (!n) Die(n.error().Text());
  return *n;
}

}  // namespace

int main() {
  if (!PgDSNFromEnv()) {
    std::printf("delivery_paced_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  if (!NetworkNamespaces::Available()) {
    std::printf("delivery_paced_bench: skipped: %s\n", std::string(NetworkNamespaces::kSkipMessage).c_str());
    return 0;
  }
  auto ns = NetworkNamespaces::Create(2);
  if (!ns) Die(ns.error().Text());
  const std::vector<std::string> ips = BridgeClientAddresses(kDriver, **ns, 7);
  std::map<std::string, std::string> env = UnboundedMeshQuotas();
  env["QELSERVER_MESH_DIAGNOSTICS"] = "0";
  auto relays = StartMeshRelays(**ns, "delivery_paced_bench", {env, env});
  if (!relays) Die(relays.error().Text());
  MeshRelay &a = *(*relays)[0], &b = *(*relays)[1];

  std::vector<LoadUser> recipients = LoadUsers(kDriver, b.address(), ips, kUsers, 1, false);
  for (const LoadUser& r : recipients) {
    auto route = MailboxRoute(IdentityOf(*r.client).value(), {&b});
    if (!route) Die(route.error().Text());
    for (const MeshRelay* at : {&a, &b}) {
      if (auto st = at->Store(*route); !st) Die(st.error().Text());
    }
  }
  std::vector<LoadUser> senders = LoadUsers(kDriver, a.address(), ips, kUsers, 1, true);
  std::vector<qel::mesh::MeshEnvelopeContent> envelopes;
  for (int i = 0; i < kEnvelopes; ++i) {
    const auto s = static_cast<size_t>(i % kUsers);
    const std::string& to = recipients[static_cast<size_t>((i * 7 + i / kUsers) % kUsers)].client->pub();
    auto e = SealedEnvelope(*senders[s].client, to, "paced envelope", "paced-" + std::to_string(i));
    if (!e) Die(e.error().Text());
    envelopes.push_back(std::move(*e));
  }

  // The offer: one envelope every 1/kOffered s, on schedule.
  const int64_t offerStart = qel::base::DefaultClock()->NowMillis();
  const auto c0 = Clock::now();
  for (int i = 0; i < kEnvelopes; ++i) {
    std::this_thread::sleep_until(c0 + std::chrono::duration_cast<Clock::duration>(i * 1s / kOffered));
    auto resp = PostEnvelope(*senders[static_cast<size_t>(i % kUsers)].client, envelopes[static_cast<size_t>(i)]);
    if (!resp || resp->status != 202) Die("envelope " + std::to_string(i) + " was not queued");
  }
  const int64_t offerEnd = qel::base::DefaultClock()->NowMillis();
  const std::string deliveredRows =
      "SELECT count(*) FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND status = 'delivered'";
  const int64_t deliveredInOffer = count(a, deliveredRows);

  while (count(a, deliveredRows) < kEnvelopes) {
    if (Clock::now() - c0 > 600s) Die("not every envelope became durable within 10 minutes");
    std::this_thread::sleep_for(100ms);
  }

  std::vector<double> latency;
  int64_t attempts = 0, most = 0;
  {
    auto rows = a.pool->Query(Ctx(),
                              "SELECT delivered_at - created_at, attempt_count FROM mesh_ingress_outbox WHERE "
                              "target_type = 'mailbox' AND status = 'delivered'");
    if (!rows) Die(rows.error().Text());
    for (int i = 0; i < rows->Size(); ++i) {
      latency.push_back(static_cast<double>((*rows)[i].Int(0)));
      attempts += (*rows)[i].Int(1);
      most = std::max(most, (*rows)[i].Int(1));
    }
  }
  const std::string routeJobs = "FROM mesh_ingress_outbox WHERE target_type = 'mailbox_route'";
  const int64_t jobs = count(a, "SELECT count(*) " + routeJobs);
  const int64_t jobsOpen = count(a, "SELECT count(*) " + routeJobs + " AND status IN ('pending', 'leased')");
  const int64_t jobAttempts = count(a, "SELECT coalesce(sum(attempt_count), 0) " + routeJobs);
  const int64_t jobMost = count(a, "SELECT coalesce(max(attempt_count), 0) " + routeJobs);
  if (count(b, "SELECT count(*) FROM dm_messages") != kEnvelopes ||
      count(b, "SELECT count(DISTINCT message_id) FROM dm_messages") != kEnvelopes) {
    Die("B's mailbox does not hold every envelope exactly once");
  }

  const double offerSeconds = static_cast<double>(offerEnd - offerStart) / 1000.0;
  const double drainSeconds = static_cast<double>(kEnvelopes - deliveredInOffer) / kBudget;
  std::printf("delivery_paced_bench: %d envelopes offered at %.0f/s for %.1f s to a budget of %.0f/s\n", kEnvelopes,
              kOffered, offerSeconds, kBudget);
  std::printf("  delivered while offered        %6ld = %6.1f /s (%.2f x the budget)\n", deliveredInOffer,
              static_cast<double>(deliveredInOffer) / offerSeconds,
              static_cast<double>(deliveredInOffer) / offerSeconds / kBudget);
  std::printf("  attempts per envelope          %6.2f (most for one: %ld)\n",
              static_cast<double>(attempts) / kEnvelopes, most);
  std::printf("  ingress->receipt               p50 %.1f s, p99 %.1f s; backlog drain at the budget %.1f s\n",
              Percentile(latency, 0.5) / 1000.0, Percentile(latency, 0.99) / 1000.0, drainSeconds);
  std::printf("  B's mailbox                    %d envelopes, each once\n", kEnvelopes);
  std::printf("  route jobs                     %6ld (%ld still open), %.2f attempts each (most for one: %ld)\n", jobs,
              jobsOpen, jobs > 0 ? static_cast<double>(jobAttempts) / static_cast<double>(jobs) : 0.0, jobMost);
  for (auto& r : *relays) {
    if (auto st = r->Stop(); !st) Die(st.error().Text());
  }
  return 0;
}
