/*
 * Tests the wait, slot count, lease token and seed URL rules directly, and the supervisor with
 * real /bin/sh processes. A supervisor case runs SuperviseDiscovery on a second thread, polls
 * until the expected starts have been seen, then cancels the context and joins before the final
 * checks. What onStart records is guarded by a mutex, since the test thread polls it meanwhile.
 */
#include "qel/mesh/discovery_worker/worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/wait_until.hpp"

namespace qel::mesh::discovery {
namespace {

using namespace std::chrono_literals;
using base::Context;

using testsupport::WaitUntil;

TEST(DiscoveryWorkerTest, WaitEndsOnWakeTimeoutOrContext) {
  DiscoveryWake wake;
  Context ctx = Context::Background().WithCancel();
  // Runs a wait far longer than the test waits for it, so only what the
  // case names can end it in time; nullopt when it did not end.
  auto endsSoon = [&](uint64_t generation) -> std::optional<bool> {
    auto waited = std::async(std::launch::async, [&] { return WaitDiscovery(ctx, wake, generation, 1h); });
    if (!WaitUntil([&] { return waited.wait_for(0s) == std::future_status::ready; })) {
      // The future from std::async blocks in its destructor until the task ends, so without this a
      // failing case would hang for the full hour.
      ctx.Cancel();  // lets it end
      return std::nullopt;
    }
    return waited.get();
  };
  // Read before the waker starts, so its wake counts whether it comes before or during the wait.
  const uint64_t gen = wake.Current();
  std::jthread waker([&] {
    std::this_thread::sleep_for(20ms);  // most likely while the wait runs; before it counts too
    wake.Wake();
  });
  EXPECT_EQ(endsSoon(gen), true);
  // A wake before the wait began is not lost: the generation moved on.
  EXPECT_EQ(endsSoon(gen), true);
  EXPECT_TRUE(WaitDiscovery(ctx, wake, wake.Current(), 10ms));  // the duration passed

  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // The fresh generation rules out the earlier wake, which leaves the cancellation as the one
  // thing that can end this wait.
  EXPECT_EQ(endsSoon(wake.Current()), false);
}

TEST(DiscoveryWorkerTest, SlotCountsAndRestartDelays) {
  // 0 stands for values below the range and 32 for those above; both give 3 slots.
  for (auto [setting, slots] : std::vector<std::pair<int64_t, int>>{{0, 3}, {1, 1}, {2, 2}, {3, 3}, {32, 3}}) {
    EXPECT_EQ(DiscoverySlotCount(setting), slots) << setting;
  }
  DiscoverySupervisorOptions o;
  // A previous delay of 0 gives the first delay. Doubling 32000 would give 64000, so the 60000 cap
  // applies. A run of 60 s just reaches stableRun and resets the delay to 1000.
  struct Case {
    std::chrono::milliseconds previous;
    std::chrono::steady_clock::duration ran;
    std::chrono::milliseconds next;
  } cases[] = {
      {0ms, 0s, 1000ms},      {1000ms, 0s, 2000ms},   {2000ms, 5s, 4000ms},
      {32000ms, 1s, 60000ms}, {60000ms, 1s, 60000ms}, {60000ms, 60s, 1000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(NextDiscoveryRestartDelay(o, c.previous, c.ran), c.next);

  const std::string token = DiscoveryLeaseToken(2);
  // Only the prefix is compared, because the rest is the current time.
  EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + "-2-")) << token;
}

TEST(DiscoveryWorkerTest, OnlyConfiguredSeedURLsAreContacted) {
  config::Config cfg;
  cfg.seedURLs = {"https://seed1.qelserver.example"};
  EXPECT_TRUE(ConfiguredSeedURLs(cfg, false).empty());
  EXPECT_EQ(ConfiguredSeedURLs(cfg, true), cfg.seedURLs);
}

// Supervisor tests run /bin/sh scripts as the worker.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("qel-supervisor-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  DiscoverySupervisorOptions Script(const std::string& body) {
    DiscoverySupervisorOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", body};
    o.restartDelay = 50ms;
    o.maxRestartDelay = 200ms;
    // The callback captures the fixture, so each test must join its supervisor before it returns.
    o.onStart = [this](pid_t pid) {
      std::lock_guard lock(mu_);
      pids_.push_back(pid);
    };
    return o;
  }
  std::vector<pid_t> Pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }
  std::string Read(const std::string& name) {
    // A file that does not exist yet reads as an empty string, which lets a test poll before the
    // first write.
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<pid_t> pids_;
};

TEST_F(SupervisorTest, StartsWithTheWorkerEnvironmentAndRestartsAnExitedWorker) {
  const std::string env = (dir_ / "env").string();
  auto o = Script(
      "echo \"$QELSERVER_DISCOVERY_WORKER $QELSERVER_DISCOVERY_PARENT_PID $QELSERVER_DISCOVERY_RESOLVED_DB_DSN\" >> " +
      env + "; exit 0");
  // The settings the server resolved replace what its environment holds.
  o.environment = {{"QELSERVER_DISCOVERY_RESOLVED_DB_DSN", "postgres://h/app_dev_8981"}};
  ::setenv("QELSERVER_DISCOVERY_WORKER", "stale", 1);
  ::setenv("QELSERVER_DISCOVERY_RESOLVED_DB_DSN", "stale", 1);
  Context ctx = Context::Background().WithCancel();
  std::jthread supervisor([&] { SuperviseDiscovery(ctx, o); });
  // A third start means the first two scripts have exited, so their lines are complete.
  EXPECT_TRUE(WaitUntil([&] { return Pids().size() >= 3 && Read("env").size() >= 4; }));
  ctx.Cancel();
  // Joined before the variables are removed, so the environment does not change under a running
  // supervisor.
  supervisor.join();
  ::unsetenv("QELSERVER_DISCOVERY_WORKER");
  ::unsetenv("QELSERVER_DISCOVERY_RESOLVED_DB_DSN");
  // "1" and the DSN show that both "stale" values were replaced; the parent is this test process.
  const std::string line = "1 " + std::to_string(::getpid()) + " postgres://h/app_dev_8981\n";
  // Later output is ignored, since the number of further restarts before the cancel varies.
  EXPECT_EQ(Read("env").substr(0, 2 * line.size()), line + line);
}

TEST_F(SupervisorTest, StopsTheWorkerWithSigtermOrKillsItAfterTheGrace) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds grace;
  } cases[] = {
      // A grace longer than the test waits for the stop: only SIGTERM ends
      // this one in time.
      {"polite", "while :; do sleep 0.05; done", 120s},
      {"stubborn", "trap '' TERM; while :; do sleep 0.05; done", 300ms},
  };
  for (const auto& c : cases) {
    // No lock is needed here: the previous round's supervisor has been joined.
    pids_.clear();
    auto o = Script(c.script);
    o.stopGrace = c.grace;
    Context ctx = Context::Background().WithCancel();
    std::atomic<bool> stopped{false};
    std::jthread supervisor([&] {
      SuperviseDiscovery(ctx, o);
      stopped = true;
    });
    // Without a running worker, the cancel would have nothing to stop.
    ASSERT_TRUE(WaitUntil([&] { return !Pids().empty(); })) << c.name;
    ctx.Cancel();
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); })) << c.name;
    supervisor.join();
    EXPECT_EQ(Pids().size(), 1u) << c.name;        // no restart after the stop
    // Signal 0 only asks whether the process exists. An unreaped zombie would still be found, so
    // the failure shows it was collected.
    EXPECT_NE(::kill(Pids()[0], 0), 0) << c.name;  // reaped
  }
}

TEST_F(SupervisorTest, AQuicklyFailingWorkerIsRestartedWithGrowingDelays) {
  auto o = Script("exit 1");
  o.restartDelay = 40ms;
  o.maxRestartDelay = 320ms;
  Context ctx = Context::Background().WithCancel();
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::mutex m;
  // Replaces the callback from Script, so pids_ stays empty in this test.
  o.onStart = [&](pid_t) {
    std::lock_guard lock(m);
    starts.push_back(std::chrono::steady_clock::now());
  };
  std::jthread supervisor([&] { SuperviseDiscovery(ctx, o); });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m);
    return starts.size() >= 5;
  }));
  ctx.Cancel();
  supervisor.join();
  std::lock_guard lock(m);
  // 40, 80, 160, 320 ms between starts, give or take the process start.
  EXPECT_GE(starts[4] - starts[3], 300ms);
  // Five starts have four gaps, at least 600 ms in total. There is no upper bound, as a busy
  // machine can stretch the gaps.
  EXPECT_GE(starts[4] - starts[0], 40ms + 80ms + 160ms + 320ms);
}

}  // namespace
}  // namespace qel::mesh::discovery
