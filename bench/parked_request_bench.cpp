// What a parked request costs the HTTP server alone: 8,000 requests park
// on one in-process server (a handler that waits on a wake slot, with the
// header fields of a real long-poll, behind the relay's CORS middleware),
// and the resident memory and thread count are read before and after. The
// relay's figure (longpoll_bench) adds what the events route keeps.
// Goal: well under the relay's 4 KiB per parked long-poll.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/api/server_handler.hpp"
#include "qel/base/http/http_server.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::base::http;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("parked_request_bench", what); }

constexpr int kParked = 8000;  // both ends of each connection are in this process

}  // namespace

int main() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2 * kParked + 100) Die("open-file limit too low");

  auto slot = std::make_shared<WakeSlot>();
  // The relay's CORS middleware presets its fields on every request.
  Handler poll = qel::api::WithCORS(Handler([slot](Request&) -> Reply {
    return Reply::Wait(Park{slot->Watcher(), Clock::now() + 60s,
                            [](Request&, WakeReason) -> Reply { return Response::Text(200, "{}"); }});
  }));
  auto listener = Listener::Listen("127.0.0.1", "0");
  if (!listener) Die(listener.error().Text());
  uint16_t port = listener->Port();
  Server server(ServerOptions{.handler = poll});
  if (auto st = server.Start(std::move(*listener)); !st) Die(st.error().Text());

  const std::string pub(44, 'P');
  const std::string token(43, 'T');
  const std::string request = "GET /api/pub/" + pub +
                              "/events?cursor=0&wait=30 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Qel-Pub: " + pub + "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // Warm up: threads and caches as under way.
  std::vector<int> fds;
  auto park = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto fd = qel::testsupport::DialTCP("127.0.0.1", port);
      if (!fd) Die(fd.error().Text());
      if (::send(*fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        Die("send failed");
      }
      fds.push_back(*fd);
    }
    auto deadline = Clock::now() + 30s;
    while (server.ParkedRequests() < fds.size() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (server.ParkedRequests() < fds.size()) Die("requests did not park");
  };
  park(500);
  const pid_t self = ::getpid();
  const long rss0 = qel::testsupport::ProcStatusField(self, "VmRSS");
  const long threads0 = qel::testsupport::ProcStatusField(self, "Threads");
  const size_t heap0 = ::mallinfo2().uordblks;
  park(kParked);
  const long rss1 = qel::testsupport::ProcStatusField(self, "VmRSS");
  const long threads1 = qel::testsupport::ProcStatusField(self, "Threads");
  const size_t heap1 = ::mallinfo2().uordblks;
  std::printf("parked_request_bench: %d more parked requests on the HTTP server alone\n", kParked);
  std::printf("  threads: %ld -> %ld; VmRSS %ld KiB -> %ld KiB: %.2f KiB per parked request\n", threads0, threads1,
              rss0, rss1, static_cast<double>(rss1 - rss0) / kParked);
  // Live heap blocks only (the main arena's and the threads' arenas): what
  // the requests hold, without what the allocator keeps.
  std::printf("  heap in use: %.0f bytes per parked request\n",
              static_cast<double>(heap1) - static_cast<double>(heap0) > 0
                  ? (static_cast<double>(heap1) - static_cast<double>(heap0)) / kParked
                  : 0.0);
  slot->Notify();
  for (int fd : fds) ::close(fd);
  server.Close();
  return 0;
}
