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
// The owners share one address; healthz_bench runs the same phases with an
// address per owner beside the bare server. Starts its own server and
// database on the cluster named by QEL_TEST_PG_DSN (skips when unset).
// QEL_SERVER_BINARY overrides the server executable (default:
// ../src/qelserver beside this program).

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "serving_load.hpp"
#include "support/test_env.hpp"

int main() {
  using namespace qel::benchload;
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
  if (rl.rlim_cur < kParked + 1000)
    BenchDie("longpoll_bench", "open-file limit too low: " + std::to_string(rl.rlim_cur));

  auto relay = qel::testsupport::BenchRelay::Start("longpoll_bench", {});
  const RelayAddress addr = relay->address();
  auto owners = OpenOwners("longpoll_bench", addr, kOwners, false);
  PrintParked("longpoll_bench", ParkPolls("longpoll_bench", relay->Pid(), addr, owners, kParked));
  PrintWakes("longpoll_bench", MeasureWakes("longpoll_bench", relay->Pid(), addr, owners, kWakes));
  std::printf("longpoll_bench: server exit status %d\n", relay->Stop());
  return 0;
}
