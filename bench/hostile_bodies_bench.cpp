// Load driver: what hostile clients cost a real qelserver.
//
// One relay, an idle phase first, then one phase per attack, each reported
// beside the idle phase of the same run:
//   unread listings: 100 connections each ask for a typed-data listing of
//     1.9 MB stored ("<" throughout, written as 6-byte escapes: about 11 MB
//     an answer) and never read the answer (answer budget 256 MiB);
//   unauthenticated: 48 clients at once each send a 24 MiB body to the
//     Group V2 operations route without a session (a body past 1 MiB is
//     refused from its headers; buffered bodies budget 256 MiB);
//   sessions: 8 clients with bearer sessions each send 24 MiB to the same
//     route (read, within the process-wide body budget);
//   discovery probes: anonymous POST /status/discovery/probe.json at 25 a
//     second for 10 s, each with a new Authorization and X-Qel-Pub, at a
//     listener that never answers (16 outbound checks at once in all);
//   idle keep-alive: 260 connections opened and left idle (a quarter of
//     the relay's 1,024 connections per address);
//   declared bodies, one address: as many connections as the address may
//     hold (256) each declare a 1 MiB direct message; 40 send all of it but
//     the last byte, the others one byte; held for 8 s (the body budget
//     books what arrives, and one address holds at most an eighth of its
//     256 MiB);
//   declared bodies, 16 sessions: 16 throwaway identities with bearer
//     sessions (from loopback addresses, which have no address share) each
//     declare a 16 MiB Group V2 operation and send all of it but the last
//     byte, held for 8 s (one identity holds at most an eighth, bodies past
//     1 MiB half the budget together).
// Then, on a second relay in a network namespace of its own (a relay on
// loopback advertises no mesh routing, which a peer's call needs), behind
// this driver's bridge address as a trusted proxy, so that eight client
// addresses come from this one machine as X-Forwarded-For (needs root;
// skipped otherwise):
//   trickle, 8 addresses: each of eight addresses, with four throwaway
//     sessions, opens 512 connections declaring 1 MiB Group V2 operations and
//     trickles a byte every two seconds for 20 s (a body is booked a little
//     ahead of what came, and one under the floor after its grace is cut
//     with 408); meanwhile another client's 1 KB echo and 1.5 MiB operation
//     and a peer relay's signed call (over its session, and over a new
//     handshake) are made once a second, and each must be served;
//   paid fill, 8 addresses: each address sends 40 nearly whole 1 MiB bodies
//     and holds them for 8 s, filling every body's room but the peer
//     reserve; the peer's calls must still be served (the other client's
//     bodies may be refused: the attacker paid for the room with its
//     bandwidth);
//   handshake fill, 8 + 10 addresses: the paid fill's eight addresses hold
//     every body's room, and ten more each hold 64 peer handshake bodies
//     (65,536 bytes declared, 33,000 sent; anyone may send one); the peer's
//     signed calls of 256 KiB over its session must be served in 19 of 20
//     probes, and what whole handshake bodies from unused addresses and the
//     peer's new handshakes get is reported, with the relay's log lines on
//     the reserve.
// During the two body phases another client makes small body requests
// (POST echo with its session) one after another; every one must be
// answered 200.
// For each it reports the server's resident memory, threads and open file
// descriptors at their peak and after, and another client's GET events
// p50/p99 meanwhile; a phase over its budget or with that p99 at 100 ms or
// more is marked and makes the driver exit 1 once all phases ran.
//
// The attacks come from one address of this machine that is not loopback
// (HOSTILE_BENCH_SOURCE overrides it), since loopback is exempt from the
// per-address bounds; without one they come from loopback and the run says
// so. The other client and the 48 unauthenticated senders use loopback.
//
// Starts its own servers and databases on the cluster named by
// QEL_TEST_PG_DSN (skips when unset). QEL_SERVER_BINARY overrides the
// server executable.

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/http/silent_listener_testing.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"
#include "support/netns.hpp"
#include "support/relay_process.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using qel::testsupport::BenchRelay;
using qel::testsupport::DialTCP;
using qel::testsupport::HeaderList;
using qel::testsupport::Percentile;
using qel::testsupport::ProcStatusField;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("hostile_bodies_bench", what); }

constexpr size_t kMiB = size_t{1} << 20;
constexpr long kBudgetKiB = 256 * 1024;  // the answer and the buffered body budgets
// The most the server reads into a connection's buffer at once (a body's
// booking ahead, or a refused body's drain), which the buffer then keeps.
constexpr long kReadBufferKiB = 64;

// What a relay may hold beyond its idle level while `connections` read
// bodies: the bodies the README promises it holds at most, 256 MiB in all
// (the clients' 224 MiB and the peer reserve's 32 MiB), and beside them each
// connection's read buffer, which keeps the size of the largest read made
// into it: a body is read at most 64 KiB ahead of what came, and a refused
// one is drained 64 KiB at a time before its connection closes.
constexpr long BodiesAndReadBuffersKiB(long connections) { return kBudgetKiB + connections * kReadBufferKiB; }
constexpr double kEventsP99LimitMs = 100;
constexpr int kMaxConnections = 1024;

long OpenFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Sample {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
};
Sample sample(pid_t pid) { return {ProcStatusField(pid, "VmRSS"), ProcStatusField(pid, "Threads"), OpenFds(pid)}; }

struct Phase {
  Sample peak, after;
  double eventsP50Ms = 0, eventsP99Ms = 0;
  std::map<int, int> statuses;         // answers by status; 0: none (closed or timed out)
  std::map<std::string, int> answers;  // by status and, but for 200, the start of the body
  double seconds = 0;
  void count(int status, std::string_view body) {
    ++statuses[status];
    std::string key = status == 0 ? "none" : std::to_string(status);
    if (status != 200 && !body.empty()) key += " " + std::string(body.substr(0, 90));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    ++answers[key];
  }
};
using Answer = std::pair<int, std::string>;  // status (0: none) and body

// Runs attack while sampling the server and timing another client's GET
// events.
Phase Measure(pid_t pid, const QelClient& bystander, const std::function<void(Phase&)>& attack) {
  Phase r;
  std::this_thread::sleep_for(1s);
  r.peak = sample(pid);
  std::atomic<bool> running{true};
  std::vector<double> latencies;
  std::thread sampler([&] {
    while (running.load()) {
      Sample s = sample(pid);
      r.peak.rssKiB = std::max(r.peak.rssKiB, s.rssKiB);
      r.peak.threads = std::max(r.peak.threads, s.threads);
      r.peak.fds = std::max(r.peak.fds, s.fds);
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
  const auto t0 = Clock::now();
  attack(r);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  running.store(false);
  sampler.join();
  events.join();
  r.eventsP50Ms = Percentile(latencies, 0.50);
  r.eventsP99Ms = Percentile(latencies, 0.99);
  std::this_thread::sleep_for(2s);
  r.after = sample(pid);
  return r;
}

double Ratio(long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

// Prints the phase beside idle; false when it broke its budget or the
// other client's p99 limit.
bool Report(const char* what, const Phase& r, const Sample& idle, const std::function<bool(const Phase&)>& budget,
            const char* budgetText) {
  std::string answers;
  for (const auto& [kind, n] : r.answers) answers += (answers.empty() ? "" : "; ") + std::to_string(n) + "x " + kind;
  const bool within = budget(r);
  const bool fast = r.eventsP99Ms < kEventsP99LimitMs;
  std::printf(
      "  %-17s %5.1f s; RSS peak %7.1f MiB (+%6.1f, x%.2f), after %7.1f MiB; threads peak %4ld (+%ld), after %ld;"
      " fds peak %4ld (+%ld), after %ld; GET events p50 %.1f ms, p99 %.1f ms%s; %s %s; answers: %s\n",
      what, r.seconds, r.peak.rssKiB / 1024.0, (r.peak.rssKiB - idle.rssKiB) / 1024.0,
      Ratio(r.peak.rssKiB, idle.rssKiB), r.after.rssKiB / 1024.0, r.peak.threads, r.peak.threads - idle.threads,
      r.after.threads, r.peak.fds, r.peak.fds - idle.fds, r.after.fds, r.eventsP50Ms, r.eventsP99Ms,
      fast ? "" : " (OVER 100 ms)", budgetText, within ? "within" : "EXCEEDED",
      answers.empty() ? "-" : answers.c_str());
  std::fflush(stdout);
  return within && fast;
}

// n clients at once each POST a 24 MiB body to their operations route.
void SendBodies(const std::vector<std::unique_ptr<QelClient>>& clients, Phase& r) {
  const std::string body(24 * kMiB, ' ');
  std::vector<Answer> answers(clients.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < clients.size(); ++i) {
    ts.emplace_back([&, i] {
      auto resp = clients[i]->Raw("POST", clients[i]->OwnerPath("groups/v2/operations"), body, {}, 120s);
      if (resp) answers[i] = {resp->status, resp->body};  // otherwise closed while sending
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& [status, text] : answers) r.count(status, text);
}

std::string RequestText(std::string_view method, std::string_view target, const HeaderList& headers,
                        std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: relay\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// The start of the first answer on fd within wait.
Answer ReadAnswer(int fd, std::chrono::milliseconds wait) {
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  const std::string_view got(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return {0, ""};
  const size_t end = got.find("\r\n\r\n");
  return {std::atoi(std::string(got.substr(9, 3)).c_str()),
          end == std::string_view::npos ? "" : std::string(got.substr(end + 4))};
}

// A local IPv4 address that is not loopback, or "" when there is none.
std::string HostileSource() {
  if (const char* v = std::getenv("HOSTILE_BENCH_SOURCE"); v != nullptr && *v != '\0') return v;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// 100 connections ask for the listing and read nothing; held for a while.
void UnreadListings(const RelayAddress& addr, const std::string& source, const QelClient& owner,
                    const std::string& target, Phase& r) {
  const std::string get = RequestText("GET", target, owner.AuthHeaders(), {});
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    auto fd = DialTCP(addr.ip, addr.port, source);
    if (!fd) {
      r.count(0, {});
      continue;
    }
    int small = 4096;
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::send(*fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) r.count(0, {});
    fds.push_back(*fd);
  }
  std::this_thread::sleep_for(8s);
  // What each connection got so far: the start of its answer.
  for (int fd : fds) {
    auto [status, body] = ReadAnswer(fd, 100ms);
    r.count(status, body);
    ::close(fd);
  }
}

// Anonymous probes at 25 a second for 10 s, each on its own connection
// with credentials no one issued, at a target that never answers.
void ProbeFlood(const RelayAddress& addr, const std::string& source, uint16_t silentPort, Phase& r) {
  const std::string body = R"({"version":1,"relayUrl":"http://127.0.0.1:)" + std::to_string(silentPort) +
                           R"(","expectedNodeId":")" + std::string(64, 'a') + R"("})";
  std::vector<std::thread> ts;
  std::vector<Answer> answers(250);
  const auto start = Clock::now();
  for (int i = 0; i < 250; ++i) {
    std::this_thread::sleep_until(start + i * 40ms);
    ts.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      const HeaderList headers{{"Content-Type", "application/json"},
                               {"Authorization", "Bearer forged-" + n},
                               {"X-Qel-Pub", "pub-" + n + std::string(60, 'x')}};
      auto fd = DialTCP(addr.ip, addr.port, source);
      if (!fd) return;
      const std::string text = RequestText("POST", "/status/discovery/probe.json", headers, body);
      if (::send(*fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        answers[i] = ReadAnswer(*fd, 30s);
      }
      ::close(*fd);
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& [status, text] : answers) r.count(status, text);
}

// Connections that each send a head declaring a body and `sent` bytes of it
// (a thread each: a refused body's send ends when the relay closes), held
// for 8 s while the bystander makes small body requests one after another.
// Counts what the held connections were answered meanwhile ("none" for a
// body still being read) and the bystander's answers under "small".
struct Declared {
  std::string source;  // "": loopback
  std::string head;
  size_t sent = 0;
};
void HoldDeclaredBodies(const RelayAddress& addr, const std::vector<Declared>& bodies, const QelClient& bystander,
                        Phase& r, std::map<std::string, int>& small) {
  std::vector<int> fds(bodies.size(), -1);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < bodies.size(); ++i) {
    senders.emplace_back([&, i] {
      auto fd = DialTCP(addr.ip, addr.port, bodies[i].source);
      if (!fd) return;
      fds[i] = *fd;
      std::string bytes = bodies[i].head + std::string(bodies[i].sent, 'x');
      (void)::send(*fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  }
  for (auto& t : senders) t.join();
  const auto until = Clock::now() + 8s;
  while (Clock::now() < until) {
    auto resp = bystander.Raw("POST", bystander.OwnerPath("echo"), R"({"data":"small"})", {}, 10s);
    ++small[resp ? std::to_string(resp->status) : "none"];
    std::this_thread::sleep_for(20ms);
  }
  for (int fd : fds) {
    if (fd < 0) {
      r.count(0, {});
      continue;
    }
    auto [status, body] = ReadAnswer(fd, 10ms);
    r.count(status, body);
    ::close(fd);
  }
}

// 260 connections each make one request and then stay idle for 3 s.
void IdleKeepAlive(const RelayAddress& addr, const std::string& source, Phase& r) {
  std::vector<int> fds;
  const std::string get = RequestText("GET", "/healthz", {}, {});
  for (int i = 0; i < 260; ++i) {
    auto fd = DialTCP(addr.ip, addr.port, source);
    if (!fd) {
      r.count(0, {});
      continue;
    }
    if (::send(*fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
      r.count(0, {});
    } else {
      auto [status, body] = ReadAnswer(*fd, 2s);
      r.count(status, body);
    }
    fds.push_back(*fd);
  }
  std::this_thread::sleep_for(3s);
  for (int fd : fds) ::close(fd);
}

// A relay calling the one measured: this driver's own key and signed
// advertisement, through DirectClient as another relay would.
class BenchPeer {
 public:
  static BenchPeer Make(const RelayAddress& addr, const std::string& host) {
    BenchPeer p;
    auto pair = qel::unsea::GenerateRandomPair();
    if (!pair) Die("peer key");
    p.id_ = *qel::unsea::SigningIdentity::Create(pair->pub, pair->priv);
    qel::mesh::RelayAdvertisementPayload a;
    a.scope = "public";
    a.endpoints = {{"http://" + host + ":9099", "http", 10}};
    a.capabilities.catalogMode = "full";
    a.capabilities.meshRouting = true;
    a.capabilities.protocols = {std::string(qel::mesh::kMeshProtocolV1)};
    a.seq = 1;
    a.issuedAt = qel::base::DefaultClock()->NowMillis() - 60'000;
    a.expiresAt = a.issuedAt + 24 * 3600 * 1000;
    auto ad = qel::mesh::NewRelayAdvertisement(p.id_, a);
    if (!ad) Die("peer advertisement: " + ad.error().Text());
    p.ad_ = *ad;
    qel::base::http::Client http;
    auto identity =
        http.Do(qel::base::Context::Background().WithTimeout(30s),
                {"GET", "http://" + addr.ip + ":" + std::to_string(addr.port) + "/api/mesh/v1/identity", {}, ""});
    if (!identity || identity->status != 200) Die("relay identity");
    std::string_view body = identity->body;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!qel::unsea::DecodeStrictJSON(body, p.target_)) Die("relay identity: " + identity->body);
    p.session_ = p.NewClient();
    return p;
  }

  // One signed call to the forward route, over the kept session or over a
  // new client that shakes hands first: the status the relay answered (0:
  // none). The body is no envelope: an answer past the peer wrapper (400)
  // is a call served.
  int Call(bool handshake, std::string_view payload = "{}") const {
    auto client = handshake ? NewClient() : session_;
    auto out = client->Forward(qel::base::Context::Background().WithTimeout(30s), {target_, ""}, payload);
    if (!out.err) return 200;
    const auto* fe = out.err->As<qel::mesh::transport::ForwardError>();
    return fe == nullptr ? 0 : fe->httpStatus;
  }

 private:
  std::shared_ptr<qel::mesh::transport::DirectClient> NewClient() const {
    qel::mesh::transport::DirectClientOptions o;
    o.endpointPolicy.allowHTTP = true;
    o.endpointPolicy.allowPrivateNetworks = true;
    o.localAdvertisement = [ad = ad_] { return ad; };
    auto c = qel::mesh::transport::DirectClient::Create(id_, o);
    if (!c) Die("direct client: " + c.error().Text());
    return *c;
  }

  qel::unsea::SigningIdentity id_;
  qel::mesh::RelayAdvertisement ad_;
  qel::mesh::RelayAdvertisement target_;
  std::shared_ptr<qel::mesh::transport::DirectClient> session_;
};

// The status of a client's answer; -503 for a body refused for want of room
// (the server's own plain answer, not a route's).
int ClientStatus(const qel::base::Result<qel::testsupport::HttpResponse>& r) {
  if (!r) return 0;
  return r->status == 503 && r->body.starts_with("503 Service Unavailable") ? -503 : r->status;
}

// While `attack` runs, once a second: the other client's 1 KB echo and
// 1.5 MiB Group V2 operation, and the peer's calls over its session and over
// a new handshake. Counted by status under "echo", "operation", "peer" and
// "handshake".
void ServedMeanwhile(const QelClient& bystander, const BenchPeer& peer, const std::function<void()>& attack,
                     std::map<std::string, std::map<int, int>>& seen) {
  std::atomic<bool> running{true};
  std::mutex mu;
  std::thread others([&] {
    const std::string echo = R"({"data":")" + std::string(1000, 'e') + R"("})";
    const std::string operation(1536 * 1024, ' ');
    while (running.load()) {
      const auto t0 = Clock::now();
      auto e = bystander.Raw("POST", bystander.OwnerPath("echo"), echo, {}, 30s);
      auto o = bystander.Raw("POST", bystander.OwnerPath("groups/v2/operations"), operation, {}, 30s);
      const int p = peer.Call(false), h = peer.Call(true);
      {
        std::lock_guard lk(mu);
        ++seen["echo"][ClientStatus(e)];
        ++seen["operation"][ClientStatus(o)];
        ++seen["peer"][p];
        ++seen["handshake"][h];
      }
      std::this_thread::sleep_until(t0 + 1s);
    }
  });
  attack();
  running.store(false);
  others.join();
}

std::string Counts(const std::map<int, int>& by) {
  std::string out;
  for (const auto& [status, n] : by) {
    out += " " + std::to_string(n) + "x " + (status == -503 ? std::string("503 (no room)") : std::to_string(status));
  }
  return out;
}

// Served: every call answered, and none refused for room (a client's body,
// or a peer's call or handshake answered 503 by the server).
bool AllServed(const std::map<int, int>& by) { return !by.empty() && !by.contains(0) && !by.contains(-503); }
bool PeerServed(const std::map<int, int>& by) { return !by.empty() && !by.contains(0) && !by.contains(503); }

// Connections from the trusted proxy, each declaring a body for one of the
// addresses behind it.
struct Forwarded {
  std::vector<int> fds;
  std::map<int, int> answers;  // by status of the first answer; 0: closed without one

  void Open(const RelayAddress& addr, const std::string& head, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto fd = DialTCP(addr.ip, addr.port);
      if (!fd) {
        ++answers[-1];
        continue;
      }
      (void)::send(*fd, head.data(), head.size(), MSG_NOSIGNAL);
      fds.push_back(*fd);
    }
  }
  // Sends `bytes` on every connection still open and takes in what was
  // answered meanwhile.
  void Round(std::string_view bytes) {
    Collect();
    for (int fd : fds) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void Collect() {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
    std::vector<int> open;
    for (const pollfd& p : polled) {
      if (p.revents == 0) {
        open.push_back(p.fd);
        continue;
      }
      char buf[512];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      const std::string_view got(buf, n > 0 ? static_cast<size_t>(n) : 0);
      ++answers[got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::atoi(std::string(got.substr(9, 3)).c_str())
                                                                 : 0];
      ::close(p.fd);
    }
    fds = std::move(open);
  }
  // Takes in answers until none has come for half a second.
  void Settle() {
    const auto until = Clock::now() + 30s;
    auto quiet = Clock::now();
    size_t open = fds.size();
    while (Clock::now() < until && Clock::now() - quiet < 500ms) {
      std::this_thread::sleep_for(50ms);
      Collect();
      if (fds.size() != open) quiet = Clock::now();
      open = fds.size();
    }
  }
  void Close() {
    Collect();
    answers[-2] += static_cast<int>(fds.size());  // still being read at the end
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

std::string Answers(const std::map<int, int>& by) {
  std::string out;
  for (const auto& [status, n] : by) {
    out += " " + std::to_string(n) + "x " +
           (status == -2   ? std::string("still held")
            : status == -1 ? "not connected"
                           : std::to_string(status));
  }
  return out;
}

// The main part held as in the paid fill, then ten more addresses each
// holding 64 handshake bodies (65,536 bytes declared, 33,000 sent), which
// anyone may send; meanwhile the established peer's signed calls of 256 KiB
// over its session (20 probes, each must be served), whole handshake bodies
// from addresses that hold nothing (16 probes), and new handshakes of the
// peer's own (4). Handshakes keep to their part of the peer reserve, so the
// peer's session keeps the rest; the last two may be refused once that part
// is full, and are reported.
bool HandshakeFill(pid_t pid, const QelClient& bystander, const BenchPeer& peer,
                   const qel::testsupport::RelayProcess& relay, const RelayAddress& addr, const Sample& base,
                   const std::string& dm) {
  const std::string call(256 * 1024, 'c');
  (void)peer.Call(false, call);  // the session stands before the fill
  const std::string hello =
      "POST /api/mesh/v1/session/challenge HTTP/1.1\r\nHost: relay\r\n"
      "Content-Type: application/json\r\nContent-Length: 65536\r\nX-Forwarded-For: ";
  Forwarded paid, handshakes;
  std::map<int, int> calls, whole, fresh;
  std::vector<std::string> logged;
  const Phase r = Measure(pid, bystander, [&](Phase& p) {
    const size_t from = relay.process().StderrLineCount();
    const auto within = qel::testsupport::DeadlineIn(30s);
    for (int a = 0; a < 8; ++a) {
      paid.Open(addr,
                dm + "X-Forwarded-For: 198.51.100." + std::to_string(a + 1) +
                    "\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" + std::string(kMiB - 1, 'p'),
                40);
    }
    if (!relay.process().WaitForLine("buffered request bodies reached the limit", within, from)) Die("main part");
    paid.Settle();
    for (int a = 0; a < 10; ++a) {
      handshakes.Open(addr, hello + "198.51.101." + std::to_string(a + 1) + "\r\n\r\n" + std::string(33'000, 'h'), 64);
    }
    if (!relay.process().WaitForLine("reached their part of the peer reserve", within, from)) Die("handshakes");
    handshakes.Settle();
    // A handshake body is cut after its grace and pace (about 13 s): the
    // probes are made well within that, a quarter second apart.
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      ++calls[peer.Call(false, call)];
      if (i < 16) {
        auto fd = DialTCP(addr.ip, addr.port);
        if (!fd) Die("dial");
        const std::string text = hello + "198.51.102." + std::to_string(i + 1) + "\r\n\r\n" + std::string(65'536, 'w');
        (void)::send(*fd, text.data(), text.size(), MSG_NOSIGNAL);
        ++whole[ReadAnswer(*fd, 10s).first];
        ::close(*fd);
      }
      if (i % 5 == 0) ++fresh[peer.Call(true)];
      std::this_thread::sleep_until(t0 + 250ms);
    }
    handshakes.Close();
    paid.Close();
    for (const auto& [status, n] : paid.answers) p.statuses[status] += n;
    for (const auto& [status, n] : handshakes.answers) p.statuses[status] += n;
    const auto lines = relay.process().StderrLines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("reserve") != std::string::npos) logged.push_back(lines[i]);
    }
  });
  // The paying connections fill the clients' 224 MiB, the handshakes their
  // quarter of the peer reserve and the peer's calls some of the rest. The
  // phase opens 8 x 40 paying connections, 10 x 64 handshake ones and 16
  // whole handshakes, the peer and the other client one each: 256 MiB and
  // 978 read buffers of 64 KiB, about 317 MiB.
  constexpr long kMarkKiB = BodiesAndReadBuffersKiB(8 * 40 + 10 * 64 + 16 + 2);
  const bool within = Report(
      "handshake fill", r, base,
      [&](const Phase& p) {
        int served = 0;
        for (const auto& [status, n] : calls) served += status == 0 || status == 503 ? 0 : n;
        return p.peak.rssKiB - base.rssKiB <= kMarkKiB && served >= 19;
      },
      "RSS rise <= 256 MiB of bodies + 64 KiB a connection (317 MiB), peer calls served >= 19 of 20:");
  std::printf(
      "    paying connections:%s\n    handshake connections:%s\n    meanwhile: 256 KiB peer call over its session%s;"
      " whole handshake body from an unused address%s; new handshake of the peer%s\n",
      Answers(paid.answers).c_str(), Answers(handshakes.answers).c_str(), Counts(calls).c_str(), Counts(whole).c_str(),
      Counts(fresh).c_str());
  for (const std::string& line : logged) std::printf("    relay: %s\n", line.c_str());
  return within;
}

// The second relay's phases; false when one broke its budget.
bool FloorAndReserve() {
  using qel::testsupport::NetworkNamespaces;
  if (!NetworkNamespaces::Available()) {
    std::printf("  the peer reserve phases skipped: %s\n", NetworkNamespaces::UnavailableReason().c_str());
    return true;
  }
  auto ns = NetworkNamespaces::Create(1);
  if (!ns) Die(ns.error().Text());
  const std::string proxy = (*ns)->HostAddress();
  qel::testsupport::RelaySettings settings{
      .env = {{"QELSERVER_MESH_DISCOVERY_ENABLED", "0"}, {"QELSERVER_TRUSTED_PROXIES", proxy}},
      .mesh = qel::testsupport::RelayMesh::kPrivate,
      .host = (*ns)->Address(0),
      .port = 18990,
      .netns = (*ns)->Name(0),
      .dbPrefix = "hostile_bodies_bench"};
  if (const char* v = std::getenv("QEL_SERVER_BINARY"); v != nullptr && *v != '\0') settings.binary = v;
  auto relay = qel::testsupport::RelayProcess::Start(std::move(settings));
  if (!relay) Die(relay.error().Text());
  const RelayAddress addr{(*relay)->host(), (*relay)->port()};
  const pid_t pid = (*relay)->pid();
  auto bystander = QelClient::Create(addr);
  if (!bystander) Die(bystander.error().Text());
  if (auto st = (*bystander)->OpenSession(); !st) Die(st.error().Text());
  const BenchPeer peer = BenchPeer::Make(addr, proxy);
  // Eight addresses behind the proxy, four throwaway sessions each.
  std::vector<std::vector<std::unique_ptr<QelClient>>> sessions(8);
  for (int a = 0; a < 8; ++a) {
    for (int i = 0; i < 4; ++i) {
      auto c = QelClient::Create(addr);
      if (!c) Die(c.error().Text());
      if (auto st = (*c)->OpenSession(); !st) Die(st.error().Text());
      sessions[a].push_back(std::move(*c));
    }
  }
  auto operationHead = [](const QelClient& c, int address) {
    std::string head = "POST " + c.OwnerPath("groups/v2/operations") + " HTTP/1.1\r\nHost: relay\r\n";
    for (const auto& [name, value] : c.AuthHeaders()) head += name + ": " + value + "\r\n";
    return head + "X-Forwarded-For: 198.51.100." + std::to_string(address + 1) +
           "\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n";
  };

  std::printf(
      "  then a relay in a network namespace behind a trusted proxy, eight client addresses as X-Forwarded-For:\n");
  bool ok = true;
  const Phase idle = Measure(pid, **bystander, [](Phase&) { std::this_thread::sleep_for(3s); });
  const Sample base = idle.after;
  ok &= Report(
      "idle", idle, base, [](const Phase&) { return true; }, "no budget:");

  // One phase: the attack on its connections while the other client and the
  // peer call once a second, reported with what each was answered.
  auto phase = [&](const char* name, const char* held, Forwarded& conns, bool clientsServed, long markKiB,
                   const char* markText, const std::function<void()>& attack) {
    std::map<std::string, std::map<int, int>> seen;
    const bool within = Report(
        name,
        Measure(pid, **bystander,
                [&](Phase& r) {
                  ServedMeanwhile(**bystander, peer, attack, seen);
                  for (const auto& [status, n] : conns.answers) r.statuses[status] += n;
                }),
        base,
        [&](const Phase& p) {
          return p.peak.rssKiB - base.rssKiB <= markKiB && PeerServed(seen["peer"]) && PeerServed(seen["handshake"]) &&
                 (!clientsServed || (AllServed(seen["echo"]) && AllServed(seen["operation"])));
        },
        (std::string(markText) +
         (clientsServed ? ", the other client and the peer all served:" : ", the peer all served:"))
            .c_str());
    std::printf("    %s connections:%s\n    meanwhile: echo%s; 1.5 MiB operation%s; peer call%s; new handshake%s\n",
                held, Answers(conns.answers).c_str(), Counts(seen["echo"]).c_str(), Counts(seen["operation"]).c_str(),
                Counts(seen["peer"]).c_str(), Counts(seen["handshake"]).c_str());
    return within;
  };

  Forwarded trickle;
  // Trickling bodies are read 4 KiB at a time: the bodies' budget is the mark.
  ok &= phase("trickle, 8 addr", "trickling", trickle, true, kBudgetKiB, "RSS rise <= 256 MiB", [&] {
    for (int a = 0; a < 8; ++a) {
      for (int i = 0; i < 4; ++i) trickle.Open(addr, operationHead(*sessions[a][i], a) + "x", 128);
    }
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(2s);
      trickle.Round("x");
    }
    trickle.Close();
  });

  Forwarded paid;
  const std::string dm = "POST " + (*bystander)->OwnerPath("dm") +
                         " HTTP/1.1\r\nHost: relay\r\nX-Qel-Pub: " + (*bystander)->pub() + "\r\n";
  // The paying connections fill the clients' 224 MiB: 256 MiB and 8 x 40
  // read buffers of 64 KiB (the peer and the other client one each), about
  // 276 MiB.
  ok &= phase("paid fill, 8 addr", "paying", paid, false, BodiesAndReadBuffersKiB(8 * 40 + 2),
              "RSS rise <= 256 MiB of bodies + 64 KiB a connection (276 MiB)", [&] {
                for (int a = 0; a < 8; ++a) {
                  paid.Open(addr,
                            dm + "X-Forwarded-For: 198.51.100." + std::to_string(a + 1) +
                                "\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" + std::string(kMiB - 1, 'p'),
                            40);
                }
                const auto until = Clock::now() + 8s;
                while (Clock::now() < until) {
                  std::this_thread::sleep_for(500ms);
                  paid.Collect();
                }
                paid.Close();
              });

  ok &= HandshakeFill(pid, **bystander, peer, **relay, addr, base, dm);
  std::fflush(stdout);
  auto exit = (*relay)->Stop();
  if (!exit || !exit->Success()) Die("server exit: " + (exit ? exit->ToString() : exit.error().Text()));
  return ok;
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("hostile_bodies_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  // The probe phase needs the discovery routes and a loopback target. The
  // connection limit is fixed, whatever this shell's open-file limit is:
  // one address may hold 256 connections, as the attack on the body budget
  // used.
  auto relay =
      BenchRelay::Start("hostile_bodies_bench", {{"QELSERVER_MESH_ENABLED", "1"},
                                                 {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
                                                 {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"},
                                                 {"QELSERVER_MESH_ALLOW_HTTP", "1"},
                                                 {"QELSERVER_MAX_CONNECTIONS", std::to_string(kMaxConnections)}});
  const RelayAddress addr = relay->address();
  const pid_t pid = relay->Pid();
  std::string source = HostileSource();
  const bool loopbackOnly = source.empty();
  if (loopbackOnly) source = "127.0.13.1";

  auto bystander = QelClient::Create(addr, "127.0.7.1");
  if (!bystander) Die(bystander.error().Text());
  if (auto st = (*bystander)->OpenSession(); !st) Die(st.error().Text());

  // 1.9 MB stored in one listing, as two values.
  auto dataOwner = QelClient::Create(addr, "127.0.8.1");
  if (!dataOwner) Die(dataOwner.error().Text());
  if (auto st = (*dataOwner)->OpenSession(); !st) Die(st.error().Text());
  const std::string value(950'000, '<');
  for (int i = 0; i < 2; ++i) {
    auto resp = (*dataOwner)->Call("POST", (*dataOwner)->OwnerPath("data/bench"), "{\"value\":\"" + value + "\"}");
    if (!resp || resp->status != 200) {
      Die("store a value: " + (resp ? std::to_string(resp->status) + " " + resp->body : resp.error().Text()));
    }
  }

  std::printf("hostile_bodies_bench: one relay; attacks from %s%s; each phase beside the idle phase\n", source.c_str(),
              loopbackOnly ? " (no other address: loopback, exempt from the per-address bounds)" : "");
  bool ok = true;
  const Phase idle = Measure(pid, **bystander, [](Phase&) { std::this_thread::sleep_for(5s); });
  // Its settled level: the peak can still hold what setting up left.
  const Sample base = idle.after;
  auto riseWithin = [&](long budgetKiB) {
    return [&base, budgetKiB](const Phase& p) { return p.peak.rssKiB - base.rssKiB <= budgetKiB; };
  };
  ok &= Report(
      "idle", idle, base, [](const Phase&) { return true; }, "no budget:");

  ok &= Report(
      "unread listings",
      Measure(pid, **bystander,
              [&](Phase& r) { UnreadListings(addr, source, **dataOwner, (*dataOwner)->OwnerPath("data/bench"), r); }),
      base, riseWithin(kBudgetKiB), "RSS rise <= 256 MiB:");

  std::vector<std::unique_ptr<QelClient>> anonymous;
  for (int i = 0; i < 48; ++i) {
    auto c = QelClient::Create(addr, "127.0.10." + std::to_string(i + 1));
    if (!c) Die(c.error().Text());
    anonymous.push_back(std::move(*c));
  }
  ok &= Report("unauthenticated", Measure(pid, **bystander, [&](Phase& r) { SendBodies(anonymous, r); }), base,
               riseWithin(kBudgetKiB), "RSS rise <= 256 MiB:");

  std::vector<std::unique_ptr<QelClient>> sessions;
  for (int i = 0; i < 8; ++i) {
    auto c = QelClient::Create(addr, "127.0.11." + std::to_string(i + 1));
    if (!c) Die(c.error().Text());
    if (auto st = (*c)->OpenSession(); !st) Die(st.error().Text());
    sessions.push_back(std::move(*c));
  }
  ok &= Report("sessions", Measure(pid, **bystander, [&](Phase& r) { SendBodies(sessions, r); }), base,
               riseWithin(kBudgetKiB), "RSS rise <= 256 MiB:");

  qel::base::http::silenttest::SilentListener silent;
  if (silent.port() == 0) Die("silent listener");
  ok &= Report(
      "discovery probes", Measure(pid, **bystander, [&](Phase& r) { ProbeFlood(addr, source, silent.port(), r); }),
      base, [&](const Phase& p) { return p.peak.threads - base.threads <= 16; }, "threads rise <= 16:");

  ok &= Report(
      "idle keep-alive", Measure(pid, **bystander, [&](Phase& r) { IdleKeepAlive(addr, source, r); }), base,
      [&](const Phase& p) {
        auto served = p.statuses.find(200);
        return served == p.statuses.end() || served->second <= kMaxConnections / 4;
      },
      "served <= a quarter:");

  // Declared bodies from one address: all but a byte on 40 connections, a
  // byte on the others.
  {
    std::map<std::string, int> small;
    const std::string target = (*bystander)->OwnerPath("dm");
    std::vector<Declared> bodies;
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: relay\r\nX-Qel-Pub: " + (*bystander)->pub() +
                             "\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n";
    for (int i = 0; i < kMaxConnections / 4; ++i) bodies.push_back({source, head, i < 40 ? kMiB - 1 : size_t{1}});
    ok &= Report(
        "bodies, address",
        Measure(pid, **bystander, [&](Phase& r) { HoldDeclaredBodies(addr, bodies, **bystander, r, small); }), base,
        [&](const Phase& p) { return riseWithin(kBudgetKiB)(p) && small.size() == 1 && small.contains("200"); },
        "RSS rise <= 256 MiB, small bodies all 200:");
    std::printf("    small bodies meanwhile:");
    for (const auto& [status, n] : small) std::printf(" %dx %s", n, status.c_str());
    std::printf("\n");
  }
  // Declared bodies of 16 throwaway sessions: 16 MiB Group V2 operations,
  // all but a byte each.
  {
    std::map<std::string, int> small;
    std::vector<Declared> bodies;
    for (int i = 0; i < 16; ++i) {
      auto c = QelClient::Create(addr, "127.0.12." + std::to_string(i + 1));
      if (!c) Die(c.error().Text());
      if (auto st = (*c)->OpenSession(); !st) Die(st.error().Text());
      std::string head = "POST " + (*c)->OwnerPath("groups/v2/operations") + " HTTP/1.1\r\nHost: relay\r\n";
      for (const auto& [name, value] : (*c)->AuthHeaders()) head += name + ": " + value + "\r\n";
      head += "Content-Length: " + std::to_string(16 * kMiB) + "\r\n\r\n";
      bodies.push_back({(*c)->SourceIp(), std::move(head), 16 * kMiB - 1});
    }
    ok &= Report(
        "bodies, sessions",
        Measure(pid, **bystander, [&](Phase& r) { HoldDeclaredBodies(addr, bodies, **bystander, r, small); }), base,
        [&](const Phase& p) { return riseWithin(kBudgetKiB)(p) && small.size() == 1 && small.contains("200"); },
        "RSS rise <= 256 MiB, small bodies all 200:");
    std::printf("    small bodies meanwhile:");
    for (const auto& [status, n] : small) std::printf(" %dx %s", n, status.c_str());
    std::printf("\n");
  }

  const int code = relay->Stop();
  if (code != 0) Die("server exit " + std::to_string(code));
  ok &= FloorAndReserve();
  return ok ? 0 : 1;
}
