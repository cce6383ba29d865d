// Load driver: event long-polls parked on one qelserver process.
//
// 1. Parks 10,000 long-polls (1,000 owners, 10 each) and reports the
//    server's thread count and resident memory before and after, and the
//    memory per parked request (goals: threads change by a handful at
//    most, at most 4 KiB each).
// 2. Parks one long-poll for each of 1,000 owners, then sends direct
//    messages one at a time and reports, p50 and p99, the wake latency
//    from the event's commit (the send's answer) to the long-poll's answer,
//    and from the send's start (which adds the send's own round trip); goal
//    for the wake: p99 at most 2 ms.
//
// Starts its own server and database on the cluster named by
// QEL_TEST_PG_DSN (skips when unset). QEL_SERVER_BINARY overrides the
// server executable (default: ../src/qelserver beside this program).

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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
using qel::testsupport::DialTCP;
using qel::testsupport::FormatRequest;
using qel::testsupport::HttpConnection;
using qel::testsupport::Percentile;
using qel::testsupport::ProcCpuTicks;
using qel::testsupport::ProcStatusField;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using qel::testsupport::ResponseParser;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("longpoll_bench", what); }

// Waits until the server has used no CPU for 300 ms (at most `limit`).
void WaitIdle(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  long last = ProcCpuTicks(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    long now = ProcCpuTicks(pid);
    if (now == last) return;
    last = now;
  }
}

// ---- many long-polls on one epoll loop ----

struct PollConn {
  int fd = -1;
  int owner = -1;
  std::string out;
  size_t off = 0;
  ResponseParser parser;
  bool answered = false;
  int status = 0;
  Clock::time_point answeredAt;
};

class PollLoop {
 public:
  PollLoop() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PollLoop() {
    stop_ = true;
    thread_.join();
    CloseAll();
    ::close(ep_);
  }

  // Connects and sends; returns the connection's index.
  size_t Add(const RelayAddress& relay, int owner, std::string request) {
    auto fd = DialTCP(relay.ip, relay.port, "", true);
    if (!fd) Die("dial: " + fd.error().Text());
    auto c = std::make_unique<PollConn>();
    c->fd = *fd;
    c->owner = owner;
    c->out = std::move(request);
    std::lock_guard lock(mu_);
    size_t idx = conns_.size();
    conns_.push_back(std::move(c));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = idx;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, *fd, &ev);
    return idx;
  }

  size_t Written() const { return written_.load(); }
  size_t Answered() const { return answered_.load(); }
  bool IsAnswered(size_t idx) {
    std::lock_guard lock(mu_);
    return conns_[idx]->answered;
  }
  Clock::time_point AnsweredAt(size_t idx) {
    std::lock_guard lock(mu_);
    return conns_[idx]->answeredAt;
  }
  int Status(size_t idx) {
    std::lock_guard lock(mu_);
    return conns_[idx]->status;
  }

  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        ::close(c->fd);
        c->fd = -1;
      }
    }
  }

 private:
  void run() {
    epoll_event evs[256];
    char buf[8192];
    while (!stop_) {
      int n = ::epoll_wait(ep_, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        std::lock_guard lock(mu_);
        PollConn& c = *conns_[evs[i].data.u64];
        if (c.fd < 0) continue;
        if ((evs[i].events & EPOLLOUT) && c.off < c.out.size()) {
          ssize_t w = ::send(c.fd, c.out.data() + c.off, c.out.size() - c.off, MSG_NOSIGNAL);
          if (w > 0) c.off += static_cast<size_t>(w);
          if (c.off == c.out.size()) {
            ++written_;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = evs[i].data.u64;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r > 0 && !c.answered) {
            if (c.parser.Feed(std::string_view(buf, static_cast<size_t>(r))) == ResponseParser::State::kDone) {
              c.answered = true;
              c.answeredAt = Clock::now();
              c.status = c.parser.response().status;
              ++answered_;
            }
          } else if (r == 0 || (r < 0 && errno != EAGAIN)) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            if (!c.answered) {
              c.answered = true;
              c.answeredAt = Clock::now();
              c.status = -1;
              ++answered_;
            }
          }
        }
      }
    }
  }

  int ep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PollConn>> conns_;
  std::atomic<size_t> written_{0}, answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string PollRequest(const QelClient& c, const RelayAddress& relay, int64_t cursor) {
  return FormatRequest("GET", c.OwnerPath("events") + "?cursor=" + std::to_string(cursor) + "&wait=30",
                       relay.ip + ":" + std::to_string(relay.port), c.AuthHeaders(), {});
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("longpoll_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  // Each parked request holds one socket here and one in the server (which
  // inherits this limit).
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  constexpr int kOwners = 1000;
  constexpr int kParked = 10000;
  constexpr int kWakes = 500;
  if (rl.rlim_cur < kParked + 1000) Die("open-file limit too low: " + std::to_string(rl.rlim_cur));

  auto relay = BenchRelay::Start("longpoll_bench", {});
  const RelayAddress addr = relay->address();

  // Owners with bearer sessions.
  std::vector<std::unique_ptr<QelClient>> owners(kOwners);
  {
    std::vector<std::thread> ts;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&] {
        for (int i = next++; i < kOwners; i = next++) {
          auto c = QelClient::Create(addr);
          if (!c) Die(c.error().Text());
          if (auto st = (*c)->OpenSession(); !st) Die("session: " + st.error().Text());
          owners[i] = std::move(*c);
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  // ---- 1. 10,000 parked long-polls ----
  WaitIdle(relay->Pid(), 10s);
  const long threads0 = ProcStatusField(relay->Pid(), "Threads");
  const long workers0 = qel::testsupport::ProcThreadsNamed(relay->Pid(), "qel-worker");
  const long rss0 = ProcStatusField(relay->Pid(), "VmRSS");
  {
    PollLoop loop;
    const auto t0 = Clock::now();
    for (int i = 0; i < kParked; ++i) {
      loop.Add(addr, i % kOwners, PollRequest(*owners[i % kOwners], addr, 0));
      // Keep the listen backlog from overflowing.
      if (i % 500 == 499) {
        while (loop.Written() < static_cast<size_t>(i + 1) && Clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
      }
    }
    while (loop.Written() < kParked && Clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
    const double sendSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    WaitIdle(relay->Pid(), 15s);
    const long threads1 = ProcStatusField(relay->Pid(), "Threads");
    const long workers1 = qel::testsupport::ProcThreadsNamed(relay->Pid(), "qel-worker");
    const long rss1 = ProcStatusField(relay->Pid(), "VmRSS");
    const size_t early = loop.Answered();
    std::printf("longpoll_bench: parked long-polls: %d (written in %.2f s; answered before measuring: %zu)\n", kParked,
                sendSecs, early);
    std::printf(
        "  server threads: before %ld, with %d parked %ld (goal: a handful more at most); of them workers %ld "
        "and %ld\n",
        threads0, kParked, threads1, workers0, workers1);
    std::printf("  server VmRSS:   before %ld KiB, with %d parked %ld KiB\n", rss0, kParked, rss1);
    std::printf("  memory per parked request: %.2f KiB (goal: at most 4 KiB)\n",
                static_cast<double>(rss1 - rss0) / kParked);
    loop.CloseAll();
  }
  // The server notices the closed connections and drops their waiters.
  WaitIdle(relay->Pid(), 15s);
  std::printf("  after the clients went away: threads %ld, VmRSS %ld KiB\n", ProcStatusField(relay->Pid(), "Threads"),
              ProcStatusField(relay->Pid(), "VmRSS"));

  // ---- 2. wake latency with 1,000 waiters ----
  {
    // Senders: 50 messages each (inside the per-sender and per-address
    // burst of the social guard), each on its own loopback address.
    constexpr int kPerSender = 50;
    const int nSenders = kWakes / kPerSender;
    std::vector<std::unique_ptr<QelClient>> senders;
    for (int s = 0; s < nSenders; ++s) {
      auto c = QelClient::Create(addr, "127.0.9." + std::to_string(s + 1));
      if (!c) Die(c.error().Text());
      if (auto st = (*c)->OpenSession(); !st) Die("sender session: " + st.error().Text());
      senders.push_back(std::move(*c));
    }
    // Bodies signed ahead; content is opaque to the relay.
    std::vector<std::string> bodies(kWakes);
    for (int i = 0; i < kWakes; ++i) {
      const QelClient& from = *senders[i / kPerSender];
      qel::testsupport::DMPayload p;
      p.ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2U";
      p.iv = "aXYtMTItYnl0ZXM";
      p.sender = from.pub();
      p.timestamp = 1700000000000 + i;
      p.messageId = "wake-" + std::to_string(i);
      if (auto st = from.SignDM(owners[i]->pub(), p); !st) Die(st.error().Text());
      bodies[i] = QelClient::DMBody(owners[i]->pub(), p);
    }
    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (auto& s : senders) {
      auto c = HttpConnection::Dial(addr.ip, addr.port, s->SourceIp());
      if (!c) Die(c.error().Text());
      conns.push_back(std::move(*c));
    }

    PollLoop loop;
    std::vector<size_t> idx(kOwners);
    for (int i = 0; i < kOwners; ++i) idx[i] = loop.Add(addr, i, PollRequest(*owners[i], addr, 0));
    const auto parkedAt = Clock::now();
    while (loop.Written() < kOwners && Clock::now() - parkedAt < 10s) std::this_thread::sleep_for(1ms);
    WaitIdle(relay->Pid(), 10s);
    std::vector<double> wake, rtt, afterReply;
    int wakeFirst = 0;  // answered before the send's answer was read
    int failures = 0;
    for (int i = 0; i < kWakes && Clock::now() - parkedAt < 25s; ++i) {
      const QelClient& from = *senders[i / kPerSender];
      const auto t0 = Clock::now();
      auto r = conns[i / kPerSender]->Do("POST", from.OwnerPath("dm/messages"), from.AuthHeaders(), bodies[i], 10s);
      const auto t1 = Clock::now();
      if (!r || r->status != 200) {
        ++failures;
        if (failures < 3) std::fprintf(stderr, "send failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
        continue;
      }
      while (!loop.IsAnswered(idx[i]) && Clock::now() - t0 < 5s) std::this_thread::yield();
      if (!loop.IsAnswered(idx[i]) || loop.Status(idx[i]) != 200) {
        ++failures;
        continue;
      }
      const auto ta = loop.AnsweredAt(idx[i]);
      wake.push_back(std::chrono::duration<double, std::milli>(ta - t0).count());
      rtt.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      // The commit comes before the send's answer is written: a wake read
      // first took no time after it.
      if (ta < t1) ++wakeFirst;
      afterReply.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(ta - t1).count()));
    }
    std::printf("longpoll_bench: wake latency with %d waiters, %zu messages (%d failed)\n", kOwners, wake.size(),
                failures);
    std::printf(
        "  wake, commit (send answered) -> long-poll answered: p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 at "
        "most 2 ms; %d of the wakes came first, counted as 0)\n",
        Percentile(afterReply, 0.5), Percentile(afterReply, 0.99), Percentile(afterReply, 1.0), wakeFirst);
    std::printf("  send start -> long-poll answered: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", Percentile(wake, 0.5),
                Percentile(wake, 0.99), Percentile(wake, 1.0));
    std::printf("  send round trip (commit included): p50 %.3f ms, p99 %.3f ms\n", Percentile(rtt, 0.5),
                Percentile(rtt, 0.99));
  }
  std::printf("longpoll_bench: server exit status %d\n", relay->Stop());
  return 0;
}
