// The serving benchmark: one relay as a new user runs it (mesh on, reachable
// from this machine, discovery running: what scripts/run starts), measured
// in one run beside a bare keep-alive server on the same HTTP library
// (Beast, one fixed JSON answer) under the same load.
//
// 1. GET /healthz. Both servers are pinned to the same CPUs
//    (QEL_BENCH_SERVER_CPUS, default 0-5) and size their I/O threads by them;
//    the load generator runs on others (QEL_BENCH_CLIENT_CPUS, default 6-7)
//    with QEL_BENCH_CONNS keep-alive connections (default 64, one request in
//    flight each). Each server gets QEL_BENCH_ROUNDS rounds (default 5) of
//    QEL_BENCH_SECONDS (default 5), alternating. Reported per round: requests
//    per second, and requests per second per server core, i.e. per second of
//    CPU the server used (so that a load generator short of saturating six
//    cores still compares the cost of a request), and the relay's ratio to
//    the bare server in that round; then the spread of the ratios and the
//    ratio of the best rounds. Goal: qelserver at least 0.85x the bare
//    server per core.
// 2. 10,000 long-polls parked (1,000 owners with bearer sessions, each from
//    a loopback address of its own as clients of a real relay are, 10 polls
//    each): the relay's thread count before and with them (goal: at most 4
//    more) and its resident memory per parked poll (goal: at most 4 KiB).
// 3. Wake latency with 1,000 waiters (goal: p99 at most 2 ms from the
//    event's commit).
//
// Starts its own relay and database on the cluster named by QEL_TEST_PG_DSN.
// `healthz_bench --bare <port-file>` runs only the bare server.

#include <sched.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>

#include <algorithm>

#include "qel/base/worker/worker_cpus.hpp"
#include "serving_load.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("healthz_bench", what); }

std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// "0-5", "6,7", "0-2,4".
cpu_set_t ParseCpus(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto dash = part.find('-');
    int lo = std::atoi(part.substr(0, dash).c_str());
    int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return set;
}

void PinProcess(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) Die("sched_setaffinity failed");
}

// ---- the bare server: Beast, one io_context per thread, one fixed answer ----

class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(tcp::socket sock) : sock_(std::move(sock)) { sock_.set_option(tcp::no_delay(true)); }

  void Read() {
    req_ = {};
    bhttp::async_read(sock_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->Answer();
    });
  }

 private:
  void Answer() {
    res_ = {};
    res_.result(bhttp::status::ok);
    res_.version(11);
    res_.set(bhttp::field::content_type, "application/json");
    res_.body() = "{\"status\":\"ok\"}\n";
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    bhttp::async_write(sock_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->res_.keep_alive()) self->Read();
    });
  }

  tcp::socket sock_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::empty_body> req_;
  bhttp::response<bhttp::string_body> res_;
};

int RunBare(const std::string& port_file) {
  size_t n = qel::base::UsableCpus();
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (size_t i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acc(*ios[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  {
    std::ofstream out(port_file + ".tmp");
    out << acc.local_endpoint().port();
  }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  size_t next = 0;
  std::function<void()> accept = [&] {
    auto& io = *ios[next++ % ios.size()];
    acc.async_accept(io, [&](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto session = std::make_shared<BareSession>(std::move(s));
      session->Read();
      accept();
    });
  };
  accept();
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  for (size_t i = 0; i < n; ++i) threads.emplace_back([io = ios[i].get()] { io->run(); });
  for (auto& t : threads) t.join();
  return 0;
}

// ---- the load generator ----

struct Conn {
  int fd = -1;
  std::string in;
  bool sent = false;
};

// Complete responses at the front of `in`, consumed.
size_t TakeResponses(std::string& in) {
  size_t done = 0;
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return done;
    size_t cl = 0;
    for (size_t at = 0; at < end;) {
      size_t eol = in.find("\r\n", at);
      if (eol == std::string::npos || eol > end) break;
      if (eol - at > 15 && strncasecmp(in.data() + at, "content-length:", 15) == 0) {
        cl = std::strtoul(in.c_str() + at + 15, nullptr, 10);
      }
      at = eol + 2;
    }
    if (in.size() < end + 4 + cl) return done;
    if (in.compare(0, 12, "HTTP/1.1 200") != 0) Die("unexpected answer: " + in.substr(0, end));
    in.erase(0, end + 4 + cl);
    ++done;
  }
}

struct RoundResult {
  double rps = 0;
  double cpuSeconds = 0;
};

RoundResult LoadRound(uint16_t port, pid_t server, int conns, int threads, std::chrono::seconds length,
                      const cpu_set_t& client_cpus) {
  static const std::string kRequest = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      pthread_setaffinity_np(pthread_self(), sizeof client_cpus, &client_cpus);
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Conn> cs;
      for (int i = t; i < conns; i += threads) {
        auto fd = qel::testsupport::DialTCP("127.0.0.1", port);
        if (!fd) Die("dial: " + fd.error().Text());
        cs.push_back(Conn{*fd, {}, false});
      }
      for (size_t i = 0; i < cs.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
        if (::send(cs[i].fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) Die("send failed");
      }
      uint64_t count = 0;
      char buf[16384];
      epoll_event evs[128];
      while (!stop.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, evs, 128, 20);
        for (int i = 0; i < n; ++i) {
          Conn& c = cs[evs[i].data.u64];
          ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r <= 0) Die("connection closed by the server");
          c.in.append(buf, static_cast<size_t>(r));
          size_t got = TakeResponses(c.in);
          count += got;
          for (size_t k = 0; k < got; ++k) {
            if (::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) Die("send failed");
          }
        }
      }
      total += count;
      for (auto& c : cs) ::close(c.fd);
      ::close(ep);
    });
  }
  long ticks0 = qel::testsupport::ProcCpuTicks(server);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(length);
  stop = true;
  auto t1 = Clock::now();
  long ticks1 = qel::testsupport::ProcCpuTicks(server);
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  return RoundResult{static_cast<double>(total.load()) / secs,
                     static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

pid_t StartBare(const std::string& self) {
  std::string port_file = "/tmp/healthz_bench_bare." + std::to_string(::getpid());
  std::remove(port_file.c_str());
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--bare", port_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

uint16_t BarePort(pid_t pid) {
  std::string port_file = "/tmp/healthz_bench_bare." + std::to_string(::getpid());
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      std::remove(port_file.c_str());
      return static_cast<uint16_t>(port);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) Die("bare server ended");
    std::this_thread::sleep_for(10ms);
  }
  Die("bare server did not start");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return RunBare(argv[2]);
  if (std::getenv("QEL_TEST_PG_DSN") == nullptr) {
    std::printf("healthz_bench: QEL_TEST_PG_DSN not set; skipped\n");
    return 0;
  }
  const std::string server_cpus_text = EnvOr("QEL_BENCH_SERVER_CPUS", "0-5");
  const std::string client_cpus_text = EnvOr("QEL_BENCH_CLIENT_CPUS", "6-7");
  const cpu_set_t server_cpus = ParseCpus(server_cpus_text);
  const cpu_set_t client_cpus = ParseCpus(client_cpus_text);
  const int conns = std::atoi(EnvOr("QEL_BENCH_CONNS", "64").c_str());
  const int rounds = std::atoi(EnvOr("QEL_BENCH_ROUNDS", "5").c_str());
  const auto length = std::chrono::seconds(std::atoi(EnvOr("QEL_BENCH_SECONDS", "5").c_str()));
  const int client_threads = std::max(1, CPU_COUNT(&client_cpus));
  // Each parked poll holds one socket here and one in the relay (which
  // inherits this limit).
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  constexpr int kOwners = 1000;
  constexpr int kParked = 10000;
  constexpr int kWakes = 500;
  if (rl.rlim_cur < kParked + 1000) Die("open-file limit too low: " + std::to_string(rl.rlim_cur));

  // Children inherit the server CPUs; this process moves to the client's.
  cpu_set_t original;
  sched_getaffinity(0, sizeof original, &original);
  PinProcess(server_cpus);
  pid_t bare = StartBare("/proc/self/exe");
  // As scripts/run starts a relay when no public URL is set.
  auto relay = qel::testsupport::BenchRelay::Start("healthz_bench", {{"QELSERVER_MESH_ENABLED", "1"},
                                                                     {"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"},
                                                                     {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"}});
  PinProcess(original);
  uint16_t bare_port = BarePort(bare);

  std::printf("servers on CPUs %s (%d), load on CPUs %s: %d connections, %d threads, %d x %llds rounds\n",
              server_cpus_text.c_str(), CPU_COUNT(&server_cpus), client_cpus_text.c_str(), conns, client_threads,
              rounds, static_cast<long long>(length.count()));
  RoundResult best_bare, best_relay;
  std::vector<double> ratios;
  auto per_core = [](const RoundResult& r) { return r.cpuSeconds > 0 ? r.rps / (r.cpuSeconds) : 0; };
  for (int i = 0; i < rounds; ++i) {
    auto b = LoadRound(bare_port, bare, conns, client_threads, length, client_cpus);
    auto q = LoadRound(relay->address().port, relay->Pid(), conns, client_threads, length, client_cpus);
    b.cpuSeconds /= static_cast<double>(length.count());
    q.cpuSeconds /= static_cast<double>(length.count());
    const double ratio = per_core(b) > 0 ? per_core(q) / per_core(b) : 0;
    ratios.push_back(ratio);
    std::printf(
        "round %d: bare %.0f req/s on %.2f cores (%.0f per core); qelserver %.0f req/s on %.2f cores "
        "(%.0f per core): %.2fx\n",
        i + 1, b.rps, b.cpuSeconds, per_core(b), q.rps, q.cpuSeconds, per_core(q), ratio);
    if (per_core(b) > per_core(best_bare)) best_bare = b;
    if (per_core(q) > per_core(best_relay)) best_relay = q;
  }
  ::kill(bare, SIGTERM);
  ::waitpid(bare, nullptr, 0);
  double ratio = per_core(best_bare) > 0 ? per_core(best_relay) / per_core(best_bare) : 0;
  std::printf("rounds: ratio min %.2fx, median %.2fx, max %.2fx\n", qel::testsupport::Percentile(ratios, 0),
              qel::testsupport::Percentile(ratios, 0.5), qel::testsupport::Percentile(ratios, 1));
  std::printf("best: bare %.0f req/s per core, qelserver %.0f req/s per core: %.2fx (goal >= 0.85x)\n",
              per_core(best_bare), per_core(best_relay), ratio);
  std::fflush(stdout);

  const qel::testsupport::RelayAddress addr = relay->address();
  auto owners = qel::benchload::OpenOwners("healthz_bench", addr, kOwners, true);
  qel::benchload::PrintParked("healthz_bench",
                              qel::benchload::ParkPolls("healthz_bench", relay->Pid(), addr, owners, kParked));
  qel::benchload::PrintWakes("healthz_bench",
                             qel::benchload::MeasureWakes("healthz_bench", relay->Pid(), addr, owners, kWakes));
  std::printf("healthz_bench: relay exit status %d\n", relay->Stop());
  return 0;
}
