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
#include "support/delivery_relays.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::testsupport;
using namespace qel::testsupport::delivery;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { BenchDie("delivery_two_relay_bench", what); }

constexpr int kThreads = 8;
constexpr int kUsers = 64;
constexpr int kEnvelopes = 400;
constexpr int kBurst = 90;  // within every budget's first 100

int64_t wallMillis() { return qel::base::DefaultClock()->NowMillis(); }

// Adds the bridge addresses .2 to .9 of the namespaces' subnet to this
// process's side, for clients to send from; they go with the bridge.
std::vector<std::string> clientAddresses(const NetworkNamespaces& ns) {
  auto shown = RunCommand({"ip", "-o", "-4", "addr", "show"});
  if (!shown || !shown->status.Success()) die("ip addr show failed");
  std::string bridge;
  const std::string needle = "inet " + ns.HostAddress() + "/";
  for (size_t at = 0; at < shown->output.size();) {
    size_t end = shown->output.find('\n', at);
    if (end == std::string::npos) end = shown->output.size();
    const std::string line = shown->output.substr(at, end - at);
    if (line.find(needle) != std::string::npos) {
      const size_t a = line.find(": ") + 2;
      bridge = line.substr(a, line.find(' ', a) - a);
    }
    at = end + 1;
  }
  if (bridge.empty()) die("bridge of " + ns.HostAddress() + " not found");
  const std::string prefix = ns.Subnet().substr(0, ns.Subnet().rfind('.') + 1);
  std::vector<std::string> out{ns.HostAddress()};
  for (int host = 2; host <= 8; ++host) {
    const std::string ip = prefix + std::to_string(host);
    auto added = RunCommand({"ip", "addr", "add", ip + "/24", "dev", bridge});
    if (!added || !added->status.Success()) die("add " + ip + ": " + (added ? added->output : added.error().Text()));
    out.push_back(ip);
  }
  return out;
}

struct User {
  std::unique_ptr<QelClient> client;
  std::unique_ptr<HttpConnection> conn;  // dialled on first use
  RelayAddress relay;
};

std::vector<User> users(const MeshRelay& at, const std::vector<std::string>& ips, bool session) {
  std::vector<User> out(kUsers);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < kUsers; i += kThreads) {
        const std::string& ip = ips[static_cast<size_t>(i) % ips.size()];
        auto c = QelClient::Create(at.address(), ip);
        if (!c) die(c.error().Text());
        if (session) {
          if (auto st = (*c)->OpenSession(); !st) die("session: " + st.error().Text());
        }
        out[static_cast<size_t>(i)].relay = at.address();
        out[static_cast<size_t>(i)].client = std::move(*c);
      }
    });
  }
  for (auto& t : ts) t.join();
  return out;
}

struct Request {
  size_t user;
  std::string target;
  std::string body;
};

struct Sent {
  std::vector<double> lat;  // request round trips, ms
  std::vector<int64_t> startedAt;
  long refused = 0;
  double seconds = 0;
};

// kThreads threads, each sending its share of the requests on the users'
// keep-alive connections; `want` is the accepted status.
Sent send(std::vector<User>& from, const std::vector<Request>& requests, int want) {
  Sent s;
  s.startedAt.resize(requests.size());
  std::mutex mu;
  std::vector<std::mutex> conns(from.size());
  std::atomic<size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (size_t k = next++; k < requests.size(); k = next++) {
        const Request& r = requests[k];
        User& u = from[r.user];
        std::lock_guard hold(conns[r.user]);
        s.startedAt[k] = wallMillis();
        const auto a = Clock::now();
        auto headers = u.client->AuthHeaders();
        headers.emplace_back("Content-Type", "application/json");
        // An idle keep-alive connection may have been closed by the relay:
        // one fresh connection is tried then.
        qel::base::Result<HttpResponse> resp = qel::base::Fail(qel::base::Error("not sent"));
        for (int attempt = 0; attempt < 2 && !resp; ++attempt) {
          if (!u.conn || !u.conn->reusable() || attempt > 0) {
            auto conn = HttpConnection::Dial(u.relay.ip, u.relay.port, u.client->source_ip());
            if (!conn) die(conn.error().Text());
            u.conn = std::move(*conn);
          }
          resp = u.conn->Do("POST", r.target, headers, r.body, 30s);
        }
        if (!resp) die("send: " + resp.error().Text());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        std::lock_guard lock(mu);
        s.lat.push_back(ms);
        if (resp->status != want) {
          if (++s.refused < 3) std::fprintf(stderr, "refused: %d %s", resp->status, resp->body.c_str());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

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
  if (!ns) die(ns.error().Text());
  const std::vector<std::string> ips = clientAddresses(**ns);
  // Quotas out of the way: the mailboxes and the outbox are not measured.
  std::map<std::string, std::string> env;
  for (const char* k : {"MAILBOX_MAX_ACTIVE_ENTRIES", "MAILBOX_MAX_OWNER_ENTRIES", "MAILBOX_MAX_SENDER_ENTRIES",
                        "OUTBOX_MAX_ACTIVE_ENTRIES", "OUTBOX_MAX_SENDER_ENTRIES", "OUTBOX_MAX_TARGET_ENTRIES",
                        "OUTBOX_MAX_SOURCE_IP_ENTRIES"}) {
    env[std::string("QELSERVER_MESH_") + k] = "100000000";
  }
  for (const char* k :
       {"MAILBOX_MAX_ACTIVE_BYTES", "MAILBOX_MAX_OWNER_BYTES", "MAILBOX_MAX_SENDER_BYTES", "OUTBOX_MAX_ACTIVE_BYTES",
        "OUTBOX_MAX_SENDER_BYTES", "OUTBOX_MAX_TARGET_BYTES", "OUTBOX_MAX_SOURCE_IP_BYTES"}) {
    env[std::string("QELSERVER_MESH_") + k] = "1000000000000";
  }
  env["QELSERVER_MESH_DIAGNOSTICS"] = "0";
  auto relays = StartMeshRelays(**ns, "delivery_bench", {env, env});
  if (!relays) die(relays.error().Text());
  MeshRelay &a = *(*relays)[0], &b = *(*relays)[1];

  // Recipients on B with their routes; senders on A and on B.
  std::vector<User> recipients = users(b, ips, false);
  for (const User& r : recipients) {
    auto route = MailboxRoute(IdentityOf(*r.client).value(), {&b});
    if (!route) die(route.error().Text());
    for (const MeshRelay* at : {&a, &b}) {
      if (auto st = at->Store(*route); !st) die(st.error().Text());
    }
  }
  std::vector<User> sendersA = users(a, ips, true), sendersB = users(b, ips, true);

  std::vector<Request> envelopes, dms;
  std::vector<std::string> envelopeIDs;
  for (int i = 0; i < kEnvelopes; ++i) {
    const size_t s = static_cast<size_t>(i % kUsers);
    const std::string& to = recipients[static_cast<size_t>((i * 7 + i / kUsers) % kUsers)].client->pub();
    auto e = SealedEnvelope(*sendersA[s].client, to, "bench envelope", "env-" + std::to_string(i));
    if (!e) die(e.error().Text());
    envelopeIDs.push_back(e->envelopeId);
    envelopes.push_back({s, sendersA[s].client->OwnerPath("mesh/envelopes"), qel::base::EncodeJSON(*e).value()});
    auto p = sendersB[s].client->SealDM(to, "bench message", "dm-" + std::to_string(i));
    if (!p) die(p.error().Text());
    dms.push_back({s, sendersB[s].client->OwnerPath("dm/messages"), QelClient::DMBody(to, *p)});
  }

  // ---- envelopes, A -> B ----
  const std::string delivered =
      "SELECT count(*), coalesce(max(delivered_at), 0) FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND "
      "status = 'delivered'";
  const int64_t t0 = wallMillis();
  const auto c0 = Clock::now();
  std::atomic<bool> posted{false};
  Sent ingress;
  std::thread poster([&] {
    ingress = send(sendersA, envelopes, 202);
    posted = true;
  });
  double burstSeconds = 0, allSeconds = 0;
  int64_t done = 0;
  while (Clock::now() - c0 < 300s) {
    qel::base::pg::Rows rows;
    auto row = a.pool->QueryRow(Ctx(), delivered, {}, rows);
    if (!row) die(row.error().Text());
    done = row->Int(0);
    if (burstSeconds == 0 && done >= kBurst) burstSeconds = std::chrono::duration<double>(Clock::now() - c0).count();
    if (done >= kEnvelopes) {
      allSeconds = static_cast<double>(row->Int(1) - t0) / 1000.0;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  poster.join();
  if (done < kEnvelopes) die("only " + std::to_string(done) + " envelopes became durable");
  // Ingress to durable receipt, per envelope.
  std::vector<double> durableLat;
  {
    auto rows = a.pool->Query(Ctx(),
                              "SELECT envelope_id, delivered_at FROM mesh_ingress_outbox WHERE target_type = "
                              "'mailbox' AND status = 'delivered'");
    if (!rows) die(rows.error().Text());
    std::map<std::string, int64_t> at;
    for (int i = 0; i < rows->Size(); ++i) at[std::string((*rows)[i].Text(0))] = (*rows)[i].Int(1);
    for (size_t i = 0; i < envelopeIDs.size(); ++i) {
      durableLat.push_back(static_cast<double>(at[envelopeIDs[i]] - ingress.startedAt[i]));
    }
  }
  const auto mailbox = b.Count("SELECT count(*) FROM dm_messages");
  if (!mailbox || *mailbox != kEnvelopes) die("B's mailbox does not hold every envelope once");

  // ---- direct messages on one relay (B) ----
  Sent direct = send(sendersB, dms, 200);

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
    if (auto st = r->Stop(); !st) die(st.error().Text());
  }
  return 0;
}
