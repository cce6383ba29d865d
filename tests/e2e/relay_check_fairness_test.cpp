// One anonymous caller floods the discovery relay probe, each request with
// another Authorization and X-Qel-Pub, at a relay that never answers: every
// probe that gets through holds an outbound fetch for its whole timeout.
// The caller stays one client: beyond the relay-check places its probes are
// refused at once, another user's event calls are answered throughout, and
// the relay's threads and open descriptors stay bounded and come back
// afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/silent_listener_testing.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"
#include "support/relay_process.hpp"
#include "support/wait_until.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHostileIP = "127.0.0.2";
constexpr std::string_view kUserIP = "127.0.0.3";
constexpr int kProbesPerSecond = 25;
constexpr auto kFlood = 4s;
// Bounds over the settled relay. The fault grew one thread per probe (21 to
// 277 at this rate); the fixed relay holds the caller to its relay-check
// places and its worker share.
constexpr long kThreadSlack = 32;
constexpr long kFdSlack = 64;
constexpr long kFdsKept = 8;
// The relay-check places of one address, and how long a probe of the
// silent relay holds one (the relay's identity fetch time-out).
constexpr int kPlaces = 2;
constexpr auto kHeld = 10s;
constexpr std::string_view kBusy = "Too many relay checks are in progress; retry later.";

long OpenFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

struct Usage {
  long threads = 0;
  long fds = 0;
};

Usage UsageOf(pid_t pid) { return {ProcStatusField(pid, "Threads"), OpenFds(pid)}; }

std::string randomHex(int bytes) { return base::RandomHex(*base::DefaultRandom(), bytes).value_or(""); }

TEST(RelayCheckFairness, AnonymousProbeFloodStaysOneClient) {
  base::http::silenttest::SilentListener silent;
  ASSERT_NE(silent.port(), 0) << "no silent listener";
  auto relay = RelayProcess::Start({.mesh = RelayMesh::kLoopback, .dbPrefix = "relay_check_fairness"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const uint16_t port = (*relay)->port();
  const pid_t pid = (*relay)->pid();

  auto user = QelClient::Create({"127.0.0.1", port}, std::string(kUserIP));
  ASSERT_TRUE(user) << user.error().Text();
  ASSERT_TRUE((*user)->OpenSession());
  ASSERT_TRUE((*user)->Events(0, 0));

  // Connections are spread over the I/O threads, each of which sets up its
  // poller on its first one: touch them all before the baseline.
  const long cpus = static_cast<long>(std::thread::hardware_concurrency());
  {
    std::vector<std::unique_ptr<HttpConnection>> warm;
    for (long i = 0; i < 2 * cpus; ++i) {
      auto conn = HttpConnection::Dial("127.0.0.1", port);
      ASSERT_TRUE(conn) << conn.error().Text();
      auto resp = (*conn)->Do("GET", "/healthz", {}, "", 10000ms);
      ASSERT_TRUE(resp) << resp.error().Text();
      warm.push_back(std::move(*conn));
    }
  }

  // Settled: start-up work done, the user's connection open.
  Usage settled = UsageOf(pid);
  WaitUntil(
      [&] {
        std::this_thread::sleep_for(500ms);
        Usage now = UsageOf(pid);
        bool same = now.threads == settled.threads && now.fds == settled.fds;
        settled = now;
        return same;
      },
      20s);
  ASSERT_GT(settled.threads, 0);
  ASSERT_GT(settled.fds, 0);

  const std::string probe = R"({"version":1,"relayUrl":"http://127.0.0.1:)" + std::to_string(silent.port()) +
                            R"(","expectedNodeId":")" + randomHex(32) + R"("})";
  std::mutex mu;
  std::map<std::string, int> outcomes;  // "503 busy", "503", "429", ...
  std::atomic<bool> flooding = true;

  // The peak the relay reached while the flood and its fetches ran.
  Usage peak = settled;
  std::thread sampler([&] {
    while (flooding) {
      Usage now = UsageOf(pid);
      {
        std::lock_guard lk(mu);
        peak.threads = std::max(peak.threads, now.threads);
        peak.fds = std::max(peak.fds, now.fds);
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  // The other user: a plain read and a short long-poll, over and over.
  std::vector<Clock::duration> userCalls;
  std::thread other([&] {
    int64_t cursor = 0;
    while (flooding) {
      for (int wait : {0, 1}) {
        auto start = Clock::now();
        auto events = (*user)->Events(cursor, wait);
        auto took = Clock::now() - start;
        std::lock_guard lk(mu);
        userCalls.push_back(events ? took : Clock::duration::max());
        if (events) cursor = events->nextCursor;
      }
    }
  });

  // Each probe on its own connection from the one address, and each one
  // naming a new caller.
  std::vector<std::thread> senders;
  const int total = kProbesPerSecond * static_cast<int>(kFlood / 1s);
  const auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(t0 + i * (1000ms / kProbesPerSecond));
    senders.emplace_back([&, i] {
      std::string outcome;
      auto conn = HttpConnection::Dial("127.0.0.1", port, std::string(kHostileIP));
      if (!conn) {
        outcome = "dial: " + conn.error().Text();
      } else {
        HeaderList headers = {{"Content-Type", "application/json"},
                              {"Authorization", "Bearer " + randomHex(24)},
                              {"X-Qel-Pub", randomHex(33) + std::to_string(i)}};
        auto resp = (*conn)->Do("POST", "/status/discovery/probe.json", headers, probe, 30000ms);
        if (!resp) {
          outcome = "error: " + resp.error().Text();
        } else {
          outcome = std::to_string(resp->status);
          if (resp->status == 503 && resp->body.find(kBusy) != std::string::npos &&
              resp->Header("Retry-After") == "1") {
            outcome += " busy";
          }
        }
      }
      std::lock_guard lk(mu);
      ++outcomes[outcome];
    });
  }
  for (auto& t : senders) t.join();
  const auto floodTook = Clock::now() - t0;
  flooding = false;
  sampler.join();
  other.join();

  std::string summary;
  for (const auto& [outcome, n] : outcomes) summary += outcome + ": " + std::to_string(n) + "; ";
  RecordProperty("outcomes", summary);
  // Two places for the one address: every other probe is refused at once.
  // Each place serves one probe per fetch time-out at most, however long a
  // loaded machine stretched the flood.
  const int served = kPlaces * (1 + static_cast<int>(floodTook / kHeld));
  EXPECT_GE(outcomes["503 busy"], total - served) << summary;
  for (const auto& [outcome, n] : outcomes) {
    EXPECT_TRUE(outcome == "503 busy" || outcome == "503" || outcome == "429") << summary;
  }

  // The other user is answered throughout. How promptly is reported, not
  // asserted: the machine's load decides that; the bounds on threads and
  // descriptors below catch a relay that gives the flood its workers.
  ASSERT_FALSE(userCalls.empty());
  const auto slowest = *std::max_element(userCalls.begin(), userCalls.end());
  EXPECT_NE(slowest, Clock::duration::max()) << "an event call of the other user failed";
  RecordProperty("slowest_event_call_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

  EXPECT_LE(peak.threads, settled.threads + kThreadSlack)
      << "threads " << settled.threads << " settled, " << peak.threads << " at the peak";
  EXPECT_LE(peak.fds, settled.fds + kFdSlack) << "fds " << settled.fds << " settled, " << peak.fds << " at the peak";

  // Back where it was once idle workers have gone; the workers the pool
  // keeps once started (one per CPU) and the few database connections it
  // keeps open are no leak.
  Usage after{};
  const bool back = WaitUntil(
      [&] {
        after = UsageOf(pid);
        if (after.threads <= settled.threads + cpus && after.fds <= settled.fds + kFdsKept) return true;
        std::this_thread::sleep_for(250ms);
        return false;
      },
      60s);
  EXPECT_TRUE(back) << "threads " << after.threads << " (settled " << settled.threads << "), fds " << after.fds
                    << " (settled " << settled.fds << ")";
  std::printf(
      "relay check flood: %s threads %ld -> peak %ld -> %ld; fds %ld -> peak %ld -> %ld; slowest event call %lld ms\n",
      summary.c_str(), settled.threads, peak.threads, after.threads, settled.fds, peak.fds, after.fds,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

}  // namespace
}  // namespace qel::testsupport
