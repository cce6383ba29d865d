// Load driver: direct-message sends against one qelserver process, beside
// the plain PostgreSQL single-row insert rate on the same database.
//
// 8 client threads send signed direct messages (each thread rotates over 32
// senders, each on its own keep-alive connection from its own loopback
// address, so that the relay's per-sender and per-address abuse budgets do
// not become the measured limit). Then 8 threads run single-row INSERTs
// through libpq (autocommit, one connection each) for the same time. Both
// rates and their ratio are printed.
//
// Starts its own server and database on the cluster named by
// QEL_TEST_PG_DSN (skips when unset). QEL_SERVER_BINARY overrides the
// server executable (default: ../src/qelserver beside this program).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "support/qel_client.hpp"

namespace {

using namespace std::chrono_literals;
using qel::testsupport::HttpConnection;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dm_throughput_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- database and server process ----

std::string pgExec(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    return e;
  }
  PGresult* r = PQexec(c, sql.c_str());
  std::string e = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return e;
}

struct BenchDatabase {
  std::string cluster, name, dsn;
  BenchDatabase(std::string clusterDSN, std::string prefix) : cluster(std::move(clusterDSN)) {
    name = prefix + "_" + std::to_string(::getpid());
    (void)pgExec(cluster, "DROP DATABASE IF EXISTS " + name);
    if (auto e = pgExec(cluster, "CREATE DATABASE " + name); !e.empty()) die("create database: " + e);
    // key=value form: a later dbname wins.
    dsn = cluster + " dbname=" + name;
  }
  ~BenchDatabase() { (void)pgExec(cluster, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
};

std::string serverBinary() {
  if (const char* b = std::getenv("QEL_SERVER_BINARY"); b && *b) return b;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "src" / "qelserver").string();
}

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class RelayProcess {
 public:
  RelayProcess(const std::string& dsn, std::map<std::string, std::string> env) {
    port_ = freePort();
    env["QELSERVER_DB_DSN"] = dsn;
    env["QELSERVER_ADDR"] = "127.0.0.1:" + std::to_string(port_);
    env["QELSERVER_SERVICE_KEY_SECRET"] = "bench-service-key-secret";
    env.emplace("QELSERVER_MESH_ENABLED", "0");
    env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    const std::string bin = serverBinary();
    const std::string dir = std::filesystem::temp_directory_path() / ("qel-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(126);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      _exit(127);
    }
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) die("server exited during start (" + bin + ")");
      auto c = HttpConnection::Dial("127.0.0.1", port_);
      if (c) {
        auto r = (*c)->Do("GET", "/healthz", {}, {}, 5s);
        if (r && r->status == 200) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    die("server not ready");
  }
  ~RelayProcess() { Stop(); }
  int Stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  pid_t pid() const { return pid_; }
  RelayAddress address() const { return {"127.0.0.1", port_}; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

constexpr int kThreads = 8;
constexpr int kSendersPerThread = 32;
constexpr int kPerSender = 150;
constexpr auto kRunFor = 8s;

struct Run {
  long ok = 0, refused = 0;
  double seconds = 0;
  std::vector<double> lat;
};

void report(const char* what, const Run& r) {
  std::printf("  %-28s %8ld ok %6ld refused in %.2f s = %9.1f /s; latency p50 %.3f ms, p99 %.3f ms\n", what, r.ok,
              r.refused, r.seconds, static_cast<double>(r.ok) / r.seconds, pct(r.lat, 0.5), pct(r.lat, 0.99));
}

}  // namespace

int main() {
  const char* cluster = std::getenv("QEL_TEST_PG_DSN");
  if (cluster == nullptr || *cluster == '\0') {
    std::printf("dm_throughput_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  BenchDatabase db(cluster, "qel_dm_throughput_bench");
  // Quotas out of the way: the mailbox is not what is measured.
  RelayProcess relay(db.dsn, {{"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_ENTRIES", "100000000"},
                              {"QELSERVER_MESH_MAILBOX_MAX_OWNER_ENTRIES", "100000000"},
                              {"QELSERVER_MESH_MAILBOX_MAX_SENDER_ENTRIES", "100000000"},
                              {"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_BYTES", "1000000000000"},
                              {"QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", "1000000000000"},
                              {"QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", "1000000000000"}});
  const RelayAddress addr = relay.address();

  // Senders, recipients, sessions and signed bodies, made before timing.
  constexpr int kRecipients = 64;
  std::vector<std::string> recipients;
  for (int i = 0; i < kRecipients; ++i) {
    auto c = QelClient::Create(addr);
    if (!c) die(c.error().Text());
    recipients.push_back((*c)->pub());
  }
  struct Sender {
    std::unique_ptr<QelClient> client;
    std::unique_ptr<HttpConnection> conn;
    std::vector<std::string> bodies;
    size_t next = 0;
  };
  std::vector<std::vector<Sender>> senders(kThreads);
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int s = 0; s < kSendersPerThread; ++s) {
          const int n = t * kSendersPerThread + s;
          const std::string ip = "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
          Sender snd;
          auto c = QelClient::Create(addr, ip);
          if (!c) die(c.error().Text());
          if (auto st = (*c)->OpenSession(); !st) die("session: " + st.error().Text());
          snd.client = std::move(*c);
          auto conn = HttpConnection::Dial(addr.ip, addr.port, ip);
          if (!conn) die(conn.error().Text());
          snd.conn = std::move(*conn);
          for (int m = 0; m < kPerSender; ++m) {
            const std::string& to = recipients[(n + m) % kRecipients];
            qel::testsupport::DMPayload p;
            p.ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2UtdGhhdC1pcy1hLWJpdC1sb25nZXI";
            p.iv = "aXYtMTItYnl0ZXM";
            p.sender = snd.client->pub();
            p.timestamp = 1700000000000 + m;
            p.messageId = "tp-" + std::to_string(n) + "-" + std::to_string(m);
            if (auto st = snd.client->SignDM(to, p); !st) die(st.error().Text());
            snd.bodies.push_back(QelClient::DMBody(to, p));
          }
          senders[t].push_back(std::move(snd));
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  // ---- relay sends ----
  std::vector<Run> runs(kThreads);
  const auto t0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        Run& run = runs[t];
        auto& mine = senders[t];
        for (size_t k = 0; Clock::now() - t0 < kRunFor; ++k) {
          Sender& s = mine[k % mine.size()];
          if (s.next >= s.bodies.size()) break;
          const auto a = Clock::now();
          auto r = s.conn->Do("POST", s.client->OwnerPath("dm/messages"), s.client->AuthHeaders(),
                              s.bodies[s.next++], 30s);
          if (!r) die("send: " + r.error().Text());
          run.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          if (r->status == 200) {
            ++run.ok;
          } else {
            ++run.refused;
            if (run.refused < 3) std::fprintf(stderr, "send refused: %d %s", r->status, r->body.c_str());
          }
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  Run relayRun;
  relayRun.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& r : runs) {
    relayRun.ok += r.ok;
    relayRun.refused += r.refused;
    relayRun.lat.insert(relayRun.lat.end(), r.lat.begin(), r.lat.end());
  }

  // ---- plain PostgreSQL inserts, same database, same threads ----
  if (auto e = pgExec(db.dsn, "CREATE TABLE bench_single_row (id BIGSERIAL PRIMARY KEY, owner_pub TEXT NOT NULL, "
                              "payload JSONB NOT NULL, created_at BIGINT NOT NULL)");
      !e.empty()) {
    die("create table: " + e);
  }
  const auto pgFor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(relayRun.seconds));
  std::vector<Run> pgRuns(kThreads);
  const auto p0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        PGconn* c = PQconnectdb(db.dsn.c_str());
        if (PQstatus(c) != CONNECTION_OK) die(PQerrorMessage(c));
        const std::string body = senders[t][0].bodies[0];
        const std::string owner = recipients[t];
        Run& run = pgRuns[t];
        for (long i = 0; Clock::now() - p0 < pgFor; ++i) {
          const std::string created = std::to_string(1700000000000 + i);
          const char* params[] = {owner.c_str(), body.c_str(), created.c_str()};
          const auto a = Clock::now();
          PGresult* r = PQexecParams(
              c, "INSERT INTO bench_single_row (owner_pub, payload, created_at) VALUES ($1, $2::jsonb, $3::bigint)", 3,
              nullptr, params, nullptr, nullptr, 0);
          run.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          if (PQresultStatus(r) == PGRES_COMMAND_OK) {
            ++run.ok;
          } else {
            ++run.refused;
          }
          PQclear(r);
        }
        PQfinish(c);
      });
    }
    for (auto& t : ts) t.join();
  }
  Run pgRun;
  pgRun.seconds = std::chrono::duration<double>(Clock::now() - p0).count();
  for (auto& r : pgRuns) {
    pgRun.ok += r.ok;
    pgRun.refused += r.refused;
    pgRun.lat.insert(pgRun.lat.end(), r.lat.begin(), r.lat.end());
  }

  std::printf("dm_throughput_bench: %d client threads, one server, one database\n", kThreads);
  report("relay direct-message sends", relayRun);
  report("PostgreSQL single-row INSERT", pgRun);
  const double ratio = (static_cast<double>(relayRun.ok) / relayRun.seconds) /
                       (static_cast<double>(pgRun.ok) / pgRun.seconds);
  std::printf("  ratio relay sends / plain inserts: %.3f\n", ratio);
  const int st = relay.Stop();
  std::printf("dm_throughput_bench: server exit status %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
  return 0;
}
