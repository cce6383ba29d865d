/*
 * Puts load on a running relay from the client side and reads the cost from two places: the server
 * process's own thread, memory and CPU figures, and time stamps taken here. OpenOwners supplies
 * the sessions, PollRequest turns a session into request bytes, and PollLoop writes those bytes
 * and notes the answers on a thread of its own, so a phase can park thousands of requests and go
 * on with other work. Both phases wait for the server to go idle before they take readings. Errors
 * while setting up end in BenchDie, while a failed wake is counted and skipped.
 */
#pragma once

// What the serving load drivers share: owners with bearer sessions, many
// long-polls parked on one epoll loop, and the two long-poll phases (10,000
// parked, then wake latency with 1,000 waiters) measured on a running relay.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"

namespace qel::benchload {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::BenchDie;
using testsupport::DialTCP;
using testsupport::FormatRequest;
using testsupport::HttpConnection;
using testsupport::Percentile;
using testsupport::ProcCpuTicks;
using testsupport::ProcStatusField;
using testsupport::QelClient;
using testsupport::RelayAddress;
using testsupport::ResponseParser;

// Waits until the server has used no CPU for 300 ms (at most `limit`).
inline void WaitIdle(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // Idle means two tick counts 300 ms apart are equal, so work smaller than a tick goes unnoticed.
  // The deadline is checked before each sleep, so a call can overrun the limit by about 300 ms,
  // and the caller is not told whether the server settled or time ran out.
  long last = ProcCpuTicks(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    long now = ProcCpuTicks(pid);
    if (now == last) return;
    last = now;
  }
}

// The loopback address of owner i when owners come from addresses of their
// own ("127.0.1.1" on), as clients of a real relay do; empty otherwise.
inline std::string OwnerSource(int i, bool spread) {
  if (!spread) return {};
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// n owners, each with a bearer session.
inline std::vector<std::unique_ptr<QelClient>> OpenOwners(std::string_view driver, const RelayAddress& addr, int n,
                                                          bool spread) {
  // Sized before the threads start, so it does not reallocate and each thread can write its own
  // slots without a lock.
  std::vector<std::unique_ptr<QelClient>> owners(static_cast<size_t>(n));
  std::vector<std::thread> ts;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      // The atomic counter hands out each index once. Each thread stops at the first number it
      // draws that is not below n.
      for (int i = next++; i < n; i = next++) {
        auto c = QelClient::Create(addr, OwnerSource(i, spread));
        if (!c) BenchDie(driver, c.error().Text());
        if (auto st = (*c)->OpenSession(); !st) BenchDie(driver, "session: " + st.error().Text());
        owners[static_cast<size_t>(i)] = std::move(*c);
      }
    });
  }
  for (auto& t : ts) t.join();
  return owners;
}

// ---- many long-polls on one epoll loop ----

struct PollConn {
  // Becomes -1 when CloseAll closes the socket; Run skips such entries.
  int fd = -1;
  std::string out;
  // Bytes of `out` sent so far; the request is fully written once this equals out.size().
  size_t off = 0;
  ResponseParser parser;
  // Also set when the connection ends without a complete answer; status is then -1.
  bool answered = false;
  int status = 0;
  Clock::time_point answeredAt;
};

// Run is the one thread that reads and writes the sockets; callers add connections and ask about
// them from outside. mu_ guards conns_ and the fields of its entries, while the counters are
// atomics so that a waiting caller can poll them without the lock. Entries are not erased, so an
// index from Add stays good for the life of the loop, even after CloseAll.
class PollLoop {
 public:
  explicit PollLoop(std::string driver) : driver_(std::move(driver)), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Started in the body, once every member has been initialised, because Run uses them at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~PollLoop() {
    // Run sees the flag within about 50 ms, the timeout of its epoll_wait. The join has to come
    // before ep_ is closed, since Run still waits on it.
    stop_ = true;
    thread_.join();
    CloseAll();
    ::close(ep_);
  }

  // Connects from `source` (empty: any) and sends; returns the connection's
  // index.
  size_t Add(const RelayAddress& relay, const std::string& source, std::string request) {
    // Dialled before the lock is taken, so a slow connect does not hold up the other connections.
    auto fd = DialTCP(relay.ip, relay.port, source, true);
    if (!fd) BenchDie(driver_, "dial: " + fd.error().Text());
    auto c = std::make_unique<PollConn>();
    c->fd = *fd;
    c->out = std::move(request);
    std::lock_guard lock(mu_);
    size_t idx = conns_.size();
    conns_.push_back(std::move(c));
    // The event carries the index, so the entry must be in conns_ before the socket is registered.
    // EPOLLOUT is what starts the sending: Run writes the request when the socket reports itself
    // writable.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = idx;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, *fd, &ev);
    return idx;
  }

  // Counts requests handed to the kernel in full, which does not yet mean that the server has read
  // them.
  size_t Written() const { return written_.load(); }
  size_t Answered() const { return answered_.load(); }
  bool IsAnswered(size_t idx) {
    std::lock_guard lock(mu_);
    return conns_[idx]->answered;
  }
  // Meaningful once IsAnswered is true; until then it is the clock's epoch. The same goes for
  // Status, which is 0 until then.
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
        // Run may already hold an event for this connection in the batch it fetched; the -1 makes
        // it skip that event. It also lets CloseAll run twice, as happens when the destructor
        // follows an explicit call.
        c->fd = -1;
      }
    }
  }

 private:
  void Run() {
    epoll_event evs[256];
    char buf[8192];
    while (!stop_) {
      // On an error or a timeout n is not positive, the inner loop does nothing, and stop_ is
      // checked again.
      int n = ::epoll_wait(ep_, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        // Locked per event and not per batch, so that Add and the queries get their turn between
        // events.
        std::lock_guard lock(mu_);
        PollConn& c = *conns_[evs[i].data.u64];
        if (c.fd < 0) continue;
        if ((evs[i].events & EPOLLOUT) && c.off < c.out.size()) {
          ssize_t w = ::send(c.fd, c.out.data() + c.off, c.out.size() - c.off, MSG_NOSIGNAL);
          // A short write moves `off` forward and a failed one leaves it; either way the next
          // EPOLLOUT carries on from there.
          if (w > 0) c.off += static_cast<size_t>(w);
          if (c.off == c.out.size()) {
            ++written_;
            // EPOLLOUT is dropped once the request is out. Epoll is level-triggered here, so an
            // idle writable socket would otherwise wake the loop without end.
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = evs[i].data.u64;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          // One read per event is enough: bytes left in the socket raise the event again. Bytes
          // that arrive after the answer is complete are read and dropped.
          ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r > 0 && !c.answered) {
            if (c.parser.Feed(std::string_view(buf, static_cast<size_t>(r))) == ResponseParser::State::kDone) {
              c.answered = true;
              // Stamped on the loop's thread when the last part of the answer is parsed, so it
              // does not depend on when a caller gets round to asking.
              c.answeredAt = Clock::now();
              c.status = c.parser.response().status;
              ++answered_;
            }
          } else if (r == 0 || (r < 0 && errno != EAGAIN)) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            // A connection lost before its answer counts as answered, so that callers stop waiting
            // for it. The status of -1 tells it from a real answer. The descriptor stays open
            // until CloseAll.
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

  std::string driver_;
  int ep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PollConn>> conns_;
  std::atomic<size_t> written_{0}, answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline std::string PollRequest(const QelClient& c, const RelayAddress& relay, int64_t cursor) {
  return FormatRequest("GET", c.OwnerPath("events") + "?cursor=" + std::to_string(cursor) + "&wait=30",
                       relay.ip + ":" + std::to_string(relay.port), c.AuthHeaders(), {});
}

// ---- the phases ----

struct ParkedFigures {
  int parked = 0;
  double sendSeconds = 0;
  // Polls that had ended, by an answer or a lost connection, when the figures were read.
  size_t answeredEarly = 0;
  // In these names 0 is the reading before the load, 1 the one with the polls parked, and After
  // the one once they are closed.
  long threads0 = 0, threads1 = 0, threadsAfter = 0;
  long workers0 = 0, workers1 = 0;
  long rss0 = 0, rss1 = 0, rssAfter = 0;  // KiB
  // Growth from 50,000 to 80,000 KiB with 10,000 parked gives 3 KiB. Whatever the process gained
  // in between is included, not just the waiters. `parked` must not be 0.
  double KiBPerParked() const { return static_cast<double>(rss1 - rss0) / parked; }
};

// Parks `parked` long-polls spread over the owners, measures the server with
// them parked, then closes them and measures again once it is idle.
inline ParkedFigures ParkPolls(std::string_view driver, pid_t pid, const RelayAddress& addr,
                               const std::vector<std::unique_ptr<QelClient>>& owners, int parked) {
  ParkedFigures f;
  f.parked = parked;
  WaitIdle(pid, 10s);
  f.threads0 = ProcStatusField(pid, "Threads");
  f.workers0 = testsupport::ProcThreadsNamed(pid, "qel-worker");
  f.rss0 = ProcStatusField(pid, "VmRSS");
  {
    PollLoop loop{std::string(driver)};
    const auto t0 = Clock::now();
    const size_t n = owners.size();
    for (int i = 0; i < parked; ++i) {
      // Round robin: 10,000 polls over 1,000 owners give each owner ten. There must be at least
      // one owner, as n is the divisor.
      const QelClient& owner = *owners[static_cast<size_t>(i) % n];
      loop.Add(addr, owner.SourceIp(), PollRequest(owner, addr, 0));
      // Keep the listen backlog from overflowing.
      if (i % 500 == 499) {
        while (loop.Written() < static_cast<size_t>(i + 1) && Clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
      }
    }
    while (loop.Written() < static_cast<size_t>(parked) && Clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
    // Covers dialling as well as writing. The waits stop 20 s after t0, so a figure near 20 can
    // mean that some requests were not written.
    f.sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The bytes may still be on their way to the server; the wait lets it read and park them
    // before it is measured.
    WaitIdle(pid, 15s);
    f.threads1 = ProcStatusField(pid, "Threads");
    f.workers1 = testsupport::ProcThreadsNamed(pid, "qel-worker");
    f.rss1 = ProcStatusField(pid, "VmRSS");
    f.answeredEarly = loop.Answered();
    loop.CloseAll();
  }
  // The server notices the closed connections and drops their waiters.
  WaitIdle(pid, 15s);
  f.threadsAfter = ProcStatusField(pid, "Threads");
  f.rssAfter = ProcStatusField(pid, "VmRSS");
  return f;
}

// The three vectors grow together, one entry for each successful wake, so failures do not touch
// the percentiles. measured plus failures falls short of the wakes asked for when time runs out.
struct WakeFigures {
  int waiters = 0;
  size_t measured = 0;
  int failures = 0;
  int wakeFirst = 0;                                   // answered before the send's answer was read
  std::vector<double> afterCommit, fromSend, sendRtt;  // ms
};

// One long-poll parked for each of the owners, then direct messages sent to
// them one at a time: how long each poll takes to answer after the event's
// commit (the send's answer) and after the send's start.
inline WakeFigures MeasureWakes(std::string_view driver, pid_t pid, const RelayAddress& addr,
                                const std::vector<std::unique_ptr<QelClient>>& owners, int wakes) {
  // Message i goes to owner i and is matched with that owner's single poll, so `wakes` must not
  // exceed owners.size().
  WakeFigures f;
  f.waiters = static_cast<int>(owners.size());
  // Senders: 50 messages each (inside the per-sender and per-address burst
  // of the social guard), each on its own loopback address.
  constexpr int kPerSender = 50;
  // Rounds up: 120 wakes give 169 / 50 = 3 senders, of which the last sends 20.
  const int nSenders = (wakes + kPerSender - 1) / kPerSender;
  std::vector<std::unique_ptr<QelClient>> senders;
  for (int s = 0; s < nSenders; ++s) {
    auto c = QelClient::Create(addr, "127.0.9." + std::to_string(s + 1));
    if (!c) BenchDie(driver, c.error().Text());
    if (auto st = (*c)->OpenSession(); !st) BenchDie(driver, "sender session: " + st.error().Text());
    senders.push_back(std::move(*c));
  }
  // Bodies signed ahead; content is opaque to the relay.
  std::vector<std::string> bodies(static_cast<size_t>(wakes));
  for (int i = 0; i < wakes; ++i) {
    const QelClient& from = *senders[static_cast<size_t>(i / kPerSender)];
    testsupport::DMPayload p;
    p.ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2U";
    p.iv = "aXYtMTItYnl0ZXM";
    p.sender = from.pub();
    p.timestamp = 1700000000000 + i;
    p.messageId = "wake-" + std::to_string(i);
    if (auto st = from.SignDM(owners[static_cast<size_t>(i)]->pub(), p); !st) BenchDie(driver, st.error().Text());
    bodies[static_cast<size_t>(i)] = QelClient::DMBody(owners[static_cast<size_t>(i)]->pub(), p);
  }
  // One connection per sender, dialled ahead so that the connect is not part of the timed sends.
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (auto& s : senders) {
    auto c = HttpConnection::Dial(addr.ip, addr.port, s->SourceIp());
    if (!c) BenchDie(driver, c.error().Text());
    conns.push_back(std::move(*c));
  }

  PollLoop loop{std::string(driver)};
  std::vector<size_t> idx(owners.size());
  for (size_t i = 0; i < owners.size(); ++i)
    idx[i] = loop.Add(addr, owners[i]->SourceIp(), PollRequest(*owners[i], addr, 0));
  const auto parkedAt = Clock::now();
  while (loop.Written() < owners.size() && Clock::now() - parkedAt < 10s) std::this_thread::sleep_for(1ms);
  WaitIdle(pid, 10s);
  // The 25 s run from parkedAt and so include the idle wait above. Sending stops there, while the
  // polls, which asked for wait=30, should still be parked.
  for (int i = 0; i < wakes && Clock::now() - parkedAt < 25s; ++i) {
    const QelClient& from = *senders[static_cast<size_t>(i / kPerSender)];
    const auto t0 = Clock::now();
    auto r = conns[static_cast<size_t>(i / kPerSender)]->Do("POST", from.OwnerPath("dm/messages"), from.AuthHeaders(),
                                                            bodies[static_cast<size_t>(i)], 10s);
    // Stands in for the commit: the send's answer has been read by now, so the commit lies at or
    // before this moment.
    const auto t1 = Clock::now();
    if (!r || r->status != 200) {
      ++f.failures;
      if (f.failures < 3) std::fprintf(stderr, "send failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
      continue;
    }
    const size_t at = idx[static_cast<size_t>(i)];
    while (!loop.IsAnswered(at) && Clock::now() - t0 < 5s) std::this_thread::yield();
    if (!loop.IsAnswered(at) || loop.Status(at) != 200) {
      ++f.failures;
      continue;
    }
    const auto ta = loop.AnsweredAt(at);
    f.fromSend.push_back(std::chrono::duration<double, std::milli>(ta - t0).count());
    f.sendRtt.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // The commit comes before the send's answer is written: a wake read
    // first took no time after it.
    if (ta < t1) ++f.wakeFirst;
    // With the send answered at 1.2 ms, a poll answered at 1.5 ms gives 0.3 here, and one answered
    // at 1.0 ms gives 0 and adds to wakeFirst. fromSend keeps the uncut 1.5 or 1.0.
    f.afterCommit.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(ta - t1).count()));
  }
  f.measured = f.afterCommit.size();
  return f;
}

// The goals are printed beside the figures for the reader; nothing is compared with them here.
inline void PrintParked(const char* driver, const ParkedFigures& f) {
  std::printf("%s: parked long-polls: %d (written in %.2f s; answered before measuring: %zu)\n", driver, f.parked,
              f.sendSeconds, f.answeredEarly);
  std::printf(
      "  server threads: before %ld, with %d parked %ld (%+ld; goal: at most +4); of them workers %ld and %ld\n",
      f.threads0, f.parked, f.threads1, f.threads1 - f.threads0, f.workers0, f.workers1);
  std::printf("  server VmRSS:   before %ld KiB, with %d parked %ld KiB\n", f.rss0, f.parked, f.rss1);
  std::printf("  memory per parked request: %.2f KiB (goal: at most 4 KiB)\n", f.KiBPerParked());
  std::printf("  after the clients went away: threads %ld, VmRSS %ld KiB\n", f.threadsAfter, f.rssAfter);
}

// The maximum is taken as the percentile at 1.0.
inline void PrintWakes(const char* driver, const WakeFigures& f) {
  std::printf("%s: wake latency with %d waiters, %zu messages (%d failed)\n", driver, f.waiters, f.measured,
              f.failures);
  std::printf(
      "  wake, commit (send answered) -> long-poll answered: p50 %.3f ms, p99 %.3f ms, max %.3f ms (goal: p99 at "
      "most 2 ms; %d of the wakes came first, counted as 0)\n",
      Percentile(f.afterCommit, 0.5), Percentile(f.afterCommit, 0.99), Percentile(f.afterCommit, 1.0), f.wakeFirst);
  std::printf("  send start -> long-poll answered: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              Percentile(f.fromSend, 0.5), Percentile(f.fromSend, 0.99), Percentile(f.fromSend, 1.0));
  std::printf("  send round trip (commit included): p50 %.3f ms, p99 %.3f ms\n", Percentile(f.sendRtt, 0.5),
              Percentile(f.sendRtt, 0.99));
}

}  // namespace qel::benchload
