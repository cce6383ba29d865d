/*
 * Prepares and runs a load from many users at once. BridgeClientAddresses yields source addresses,
 * LoadUsers makes the clients that send from them, and SendLoad lets worker threads draw requests
 * from one shared counter and send them over the users' connections. Workers write their results
 * to slots fixed by index or under a mutex. A failure in a worker ends the whole process, so no
 * error has to be carried back through join.
 */
#include "support/client/load_driver.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "qel/base/clock.hpp"
#include "support/process_harness.hpp"

namespace qel::testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An address that is already on the bridge makes "ip addr add" fail, so a second call for the same
// bridge ends the driver.
std::vector<std::string> BridgeClientAddresses(std::string_view driver, const NetworkNamespaces& ns, int extra) {
  auto shown = RunCommand({"ip", "-o", "-4", "addr", "show"});
  if (!shown || !shown->status.Success()) BenchDie(driver, "ip addr show failed");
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
  if (bridge.empty()) BenchDie(driver, "bridge of " + ns.HostAddress() + " not found");
  const std::string prefix = ns.Subnet().substr(0, ns.Subnet().rfind('.') + 1);
  std::vector<std::string> out{ns.HostAddress()};
  // With extra = 3 this adds .2, .3 and .4; above 253 the last octet would leave the host range of
  // a /24.
  for (int host = 2; host < 2 + extra; ++host) {
    const std::string ip = prefix + std::to_string(host);
    auto added = RunCommand({"ip", "addr", "add", ip + "/24", "dev", bridge});
    if (!added || !added->status.Success()) {
      BenchDie(driver, "add " + ip + ": " + (added ? added->output : added.error().Text()));
    }
    out.push_back(ip);
  }
  return out;
}

// The values are environment settings and therefore decimal text: 10^8 for entry counts and 10^12
// for byte totals.
std::map<std::string, std::string> UnboundedMeshQuotas() {
  std::map<std::string, std::string> env;
  for (const char* k :
       {"MAILBOX_MAX_ACTIVE_ENTRIES", "MAILBOX_MAX_OWNER_ENTRIES", "MAILBOX_MAX_SENDER_ENTRIES",
        "OUTBOX_MAX_ACTIVE_ENTRIES", "OUTBOX_MAX_SENDER_ENTRIES", "OUTBOX_MAX_TARGET_ENTRIES",
        "OUTBOX_MAX_SOURCE_IP_ENTRIES", "GROUP_INBOX_MAX_ACTIVE_ENTRIES", "GROUP_INBOX_MAX_SOURCE_IP_ENTRIES",
        "GROUP_INBOX_MAX_GROUP_ENTRIES", "GROUP_INBOX_MAX_SOURCE_MEMBER_ENTRIES", "GROUP_INBOX_MAX_MEMBER_ENTRIES"}) {
    env[std::string("QELSERVER_MESH_") + k] = "100000000";
  }
  for (const char* k :
       {"MAILBOX_MAX_ACTIVE_BYTES", "MAILBOX_MAX_OWNER_BYTES", "MAILBOX_MAX_SENDER_BYTES", "OUTBOX_MAX_ACTIVE_BYTES",
        "OUTBOX_MAX_SENDER_BYTES", "OUTBOX_MAX_TARGET_BYTES", "OUTBOX_MAX_SOURCE_IP_BYTES",
        "GROUP_INBOX_MAX_ACTIVE_BYTES", "GROUP_INBOX_MAX_SOURCE_IP_BYTES", "GROUP_INBOX_MAX_GROUP_BYTES"}) {
    env[std::string("QELSERVER_MESH_") + k] = "1000000000000";
  }
  return env;
}

// Needs at least one address, because the index is taken modulo ips.size(), and at least one
// thread, or the users come back without clients.
std::vector<LoadUser> LoadUsers(std::string_view driver, RelayAddress at, const std::vector<std::string>& ips,
                                int count, int threads, bool session) {
  // Sized before the threads start, so that the vector never reallocates while they write to it.
  std::vector<LoadUser> out(static_cast<size_t>(count));
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it while the thread starts.
    ts.emplace_back([&, t] {
      // Threads stride through the indexes: with count 10 and 4 threads, thread 1 makes users 1, 5
      // and 9. No slot is shared, so no lock is needed.
      for (int i = t; i < count; i += threads) {
        const std::string& ip = ips[static_cast<size_t>(i) % ips.size()];
        auto c = QelClient::Create(at, ip);
        if (!c) BenchDie(driver, c.error().Text());
        if (session) {
          if (auto st = (*c)->OpenSession(); !st) BenchDie(driver, "session: " + st.error().Text());
        }
        out[static_cast<size_t>(i)].relay = at;
        out[static_cast<size_t>(i)].client = std::move(*c);
      }
    });
  }
  for (auto& t : ts) t.join();
  return out;
}

// Sends each request directly on the connection, so a challenge is not answered here: a 401 counts
// as refused unless it is the wanted status. Each r.user must be a valid index into from.
LoadRun SendLoad(std::string_view driver, std::vector<LoadUser>& from, const std::vector<LoadRequest>& requests,
                 int want, int threads) {
  LoadRun s;
  s.startedAt.resize(requests.size());
  std::mutex mu;
  // One mutex per user: a connection carries one request at a time, and u.conn may be replaced
  // during a send.
  std::vector<std::mutex> conns(from.size());
  std::atomic<size_t> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread, so a slow request holds up
      // its own thread while the others take the rest.
      for (size_t k = next++; k < requests.size(); k = next++) {
        const LoadRequest& r = requests[k];
        LoadUser& u = from[r.user];
        // Taken before the clocks are read, so the wait for a busy user counts neither in
        // startedAt nor in the latency.
        std::lock_guard hold(conns[r.user]);
        s.startedAt[k] = base::DefaultClock()->NowMillis();
        const auto a = Clock::now();
        auto headers = u.client->AuthHeaders();
        headers.emplace_back("Content-Type", "application/json");
        // An idle keep-alive connection may have been closed by the relay:
        // one fresh connection is tried then.
        base::Result<HttpResponse> resp = base::Fail(base::Error("not sent"));
        // The second attempt always dials. Both attempts, and any dialling, fall within the one
        // measured latency.
        for (int attempt = 0; attempt < 2 && !resp; ++attempt) {
          if (!u.conn || !u.conn->reusable() || attempt > 0) {
            auto conn = HttpConnection::Dial(u.relay.ip, u.relay.port, u.client->SourceIp());
            if (!conn) BenchDie(driver, conn.error().Text());
            u.conn = std::move(*conn);
          }
          resp = u.conn->Do("POST", r.target, headers, r.body, 30s);
        }
        if (!resp) BenchDie(driver, "send: " + resp.error().Text());
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
        std::lock_guard lock(mu);
        // Latencies are stored in order of completion, refused answers included, so lat[k] does
        // not belong to request k as startedAt[k] does.
        s.lat.push_back(ms);
        if (resp->status != want) {
          // Only the first two refusals are printed; the later ones are just counted.
          if (++s.refused < 3) std::fprintf(stderr, "refused: %d %s", resp->status, resp->body.c_str());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

}  // namespace qel::testsupport
