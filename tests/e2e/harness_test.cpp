// The end-to-end harness itself: child processes and network namespaces.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

// Drives the process harness, the test environment helpers and the network namespaces against real
// shells and sockets, so that a failure in the larger end-to-end tests can be told from a failure
// of their tools. Most process tests start a short shell script, wait for a line or for the exit,
// then compare the status and the captured output. Scripts report on stderr, which doubles as the
// signal that a step was reached. The socket helpers below act in the namespace of the calling
// thread, which lets the same code probe the host or the inside of a namespace.
base::Result<std::unique_ptr<ProcessHarness>> StartShell(std::string script,
                                                         std::map<std::string, std::string> env = {},
                                                         std::string netns = "") {
  return ProcessHarness::Start(
      {.binary = "/bin/sh", .args = {"-c", std::move(script)}, .env = std::move(env), .netns = std::move(netns)});
}

// A listening TCP socket on ip:port (port 0: any), made in the calling
// thread's network namespace.
int Listen(const std::string& ip, uint16_t port = 0) {
  // Close-on-exec keeps the listener out of the shells the tests start; an inherited copy would
  // keep the port listening after the test closed its own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the bound address, the way to learn the number after listening on port 0.
// The address starts zeroed, so a failed lookup yields 0.
uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// True once the TCP handshake completes. The kernel does that from the listen backlog, so the
// listener need not call accept, and one thread can play both sides.
bool Connect(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(TestEnv, PortsDirsAndVectors) {
  auto port = FreeTcpPort();
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_GT(*port, 0);
  int fd = Listen("127.0.0.1", *port);
  EXPECT_GE(fd, 0);
  ::close(fd);

  std::filesystem::path kept;
  {
    // The inner scope ends the directory's life before the last checks, so its path is copied out
    // first.
    TempDir dir("qel-env");
    kept = dir.path();
    std::ofstream(dir / "file") << "x";
    EXPECT_TRUE(std::filesystem::exists(dir / "file"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::is_directory(VectorsDir())) << VectorsDir();
}

TEST(ProcessHarness, ChildSeesOnlyPathAndTheGivenEnvironment) {
  ::setenv("QEL_HARNESS_LEAK", "leaked", 1);
  // Both env and pwd write to stderr, leaving exactly one line on stdout. As pwd runs last, the
  // last stderr line is the working directory.
  auto p = StartShell("env >&2; pwd >&2; echo out-line", {{"QELSERVER_ADDR", ":0"}});
  ::unsetenv("QEL_HARNESS_LEAK");
  ASSERT_TRUE(p) << p.error().Text();
  auto st = (*p)->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Success()) << st->ToString();

  auto lines = (*p)->StderrLines();
  std::vector<std::string> names;
  for (const auto& l : lines) {
    // Only the part before the first equals sign is kept: "QELSERVER_ADDR=:0" gives
    // "QELSERVER_ADDR". The line from pwd has none and drops out.
    if (auto eq = l.find('='); eq != std::string::npos) names.push_back(l.substr(0, eq));
  }
  std::erase_if(names, [](const std::string& n) {
    // The shell adds its own; the sanitizer options are passed on on purpose.
    return n == "PWD" || n == "SHLVL" || n == "_" || n.ends_with("SAN_OPTIONS");
  });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"PATH", "QELSERVER_ADDR"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "QELSERVER_ADDR=:0"), lines.end());
  // A fresh working directory of its own, removed with the harness.
  EXPECT_NE(lines.back().find("/qel-server-"), std::string::npos) << lines.back();
  EXPECT_EQ((*p)->StdoutLines(), std::vector<std::string>{"out-line"});
}

TEST(ProcessHarness, WaitsForLinesAndSignalsTheChild) {
  // Exit code 3 tells a handled SIGTERM from a death by signal. The shell runs its trap only after
  // the foreground command ends, so the sleeps are short.
  auto p = StartShell(
      "trap 'echo stopping >&2; exit 3' TERM; echo 'QelServer listening on :1' >&2; "
      "while :; do sleep 0.05; done");
  ASSERT_TRUE(p) << p.error().Text();
  auto line = (*p)->WaitForLine("listening on", DeadlineIn(30s));
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, "QelServer listening on :1");
  EXPECT_FALSE((*p)->Exited());

  ASSERT_TRUE((*p)->Signal(SIGTERM));
  auto st = (*p)->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  // Every line is in once the child has exited.
  EXPECT_EQ((*p)->StderrLines().back(), "stopping");

  // A line that never comes fails once the output has ended, with the tail.
  auto missing = (*p)->WaitForLine("never", DeadlineIn(30s));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("stopping"), std::string::npos) << missing.error().Text();
  // With the child gone, signalling it has to be reported as a failure.
  EXPECT_FALSE((*p)->Signal(SIGTERM));
}

TEST(ProcessHarness, WaitExitReportsADeathBySignal) {
  // The shell signals itself through its own pid; the sleep only keeps it from exiting normally
  // first.
  auto p = StartShell("kill -INT $$; sleep 30");
  ASSERT_TRUE(p) << p.error().Text();
  auto st = (*p)->WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGINT);
  EXPECT_EQ(st->ToString(), "signal 2 (Interrupt)");
}

TEST(ProcessHarness, DestructorKillsTheChildAndWhatItStarted) {
  pid_t child;
  pid_t grandchild;
  {
    // An ignored signal stays ignored across exec, so SIGTERM would end neither the shell nor its
    // sleep. The final wait keeps the shell alive as the parent.
    auto p = StartShell("trap '' TERM; sleep 300 & echo \"grandchild $!\" >&2; wait");
    ASSERT_TRUE(p) << p.error().Text();
    child = (*p)->pid();
    auto line = (*p)->WaitForLine("grandchild ", DeadlineIn(30s));
    ASSERT_TRUE(line) << line.error().Text();
    // The prefix "grandchild " is 11 characters long, so "grandchild 4321" leaves "4321".
    grandchild = std::stoi(line->substr(11));
  }
  // The child has been reaped, so its pid is gone; the grandchild went with
  // the process group (it is reaped by init, which may take a moment).
  EXPECT_NE(::kill(child, 0), 0);
  auto deadline = DeadlineIn(30s);
  // Signal 0 only tests that the pid exists, and a zombie still does, hence the look at the
  // process state as well.
  while (::kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(fmt::format("/proc/{}/stat", grandchild));
    std::string pid, comm, state;
    // The first three fields are pid, name and state. Splitting on blanks works because "(sleep)"
    // contains none.
    stat >> pid >> comm >> state;
    if (state == "Z") break;  // dead, waiting for its reaper
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", grandchild));
  std::string pid, comm, state;
  // A missing stat file means the process is already gone, which passes too.
  if (stat >> pid >> comm >> state) {
    EXPECT_EQ(state, "Z");
  }
}

TEST(ProcessHarness, WaitReadyNeedsAnHttpAnswer) {
  int lfd = Listen("127.0.0.1");
  ASSERT_GE(lfd, 0);
  uint16_t port = PortOf(lfd);
  std::jthread responder([lfd] {
    // The first connection gets no HTTP, the second one does.
    for (int i = 0; i < 2; ++i) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The request is read first because closing a socket with unread input can reset the
      // connection and lose the answer.
      char buf[1024];
      (void)!::read(c, buf, sizeof buf);
      // Even a 404 counts as ready: the wait asks for HTTP, not for success.
      std::string answer = i == 0 ? "garbage" : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  // The child serves nothing itself; it only has to stay alive while the responder thread answers
  // on the port.
  auto p = StartShell("sleep 300");
  ASSERT_TRUE(p) << p.error().Text();
  auto ready = (*p)->WaitReady("127.0.0.1", port, DeadlineIn(30s));
  EXPECT_TRUE(ready) << ready.error().Text();
  // The thread ends after two connections, so the join also depends on WaitReady having tried
  // again after the garbage.
  responder.join();
  ::close(lfd);

  // Nothing listens any more: the deadline ends the wait.
  ready = (*p)->WaitReady("127.0.0.1", port, DeadlineIn(100ms));
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().Text().find("did not answer HTTP"), std::string::npos) << ready.error().Text();
}

TEST(ProcessHarness, WaitReadyFailsWhenTheChildExits) {
  auto port = FreeTcpPort();
  ASSERT_TRUE(port);
  // The child exits at once, so the wait should end with its status and output, well before the 30
  // seconds are up.
  auto p = StartShell("echo 'listen tcp: address already in use' >&2; exit 1");
  ASSERT_TRUE(p) << p.error().Text();
  auto ready = (*p)->WaitReady("127.0.0.1", *port, DeadlineIn(30s));
  ASSERT_FALSE(ready);
  EXPECT_NE(ready.error().Text().find("ended before it answered HTTP (exit status 1)"), std::string::npos)
      << ready.error().Text();
  EXPECT_NE(ready.error().Text().find("address already in use"), std::string::npos) << ready.error().Text();
}

TEST(ProcessHarness, StartFailsForAMissingBinary) {
  auto p = ProcessHarness::Start({.binary = "/nonexistent/qelserver"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "start /nonexistent/qelserver: not an executable file");
}

TEST(NetworkNamespaces, TwoNamespacesReachEachOtherAndTheHost) {
  QEL_REQUIRE_NETNS();
  std::vector<std::string> names;
  std::string bridge_subnet;
  {
    auto ns = NetworkNamespaces::Create(2);
    ASSERT_TRUE(ns) << ns.error().Text();
    const auto& n = **ns;
    // Names and subnet are copied because the checks after the scope need them once the namespaces
    // are destroyed.
    names = {n.Name(0), n.Name(1)};
    bridge_subnet = n.Subnet();
    EXPECT_NE(n.Address(0), n.Address(1));
    EXPECT_TRUE(n.Address(0).starts_with("10."));

    auto ping = RunCommand({"ip", "netns", "exec", n.Name(0), "ping", "-c", "1", "-W", "5", n.Address(1)});
    ASSERT_TRUE(ping) << ping.error().Text();
    EXPECT_TRUE(ping->status.Success()) << ping->output;

    // A listener inside namespace 1 is reached from namespace 0 and from
    // the test process (through the bridge).
    int lfd = -1;
    // A socket belongs to the namespace it was created in, so the descriptor stays usable here
    // while it listens in namespace 1.
    ASSERT_TRUE(n.RunInside(1, [&] { lfd = Listen(n.Address(1)); }));
    ASSERT_GE(lfd, 0);
    uint16_t port = PortOf(lfd);
    bool from_ns0 = false;
    ASSERT_TRUE(n.RunInside(0, [&] { from_ns0 = Connect(n.Address(1), port); }));
    EXPECT_TRUE(from_ns0);
    EXPECT_TRUE(Connect(n.Address(1), port));
    // Inside a namespace, loopback is up and the host's own loopback is not there.
    bool own_loopback = false;
    ASSERT_TRUE(n.RunInside(0, [&] {
      int l = Listen("127.0.0.1");
      own_loopback = l >= 0 && Connect("127.0.0.1", PortOf(l));
      ::close(l);
    }));
    EXPECT_TRUE(own_loopback);
    ::close(lfd);

    // A process run inside a namespace sees its address, and is the
    // harness's own child (signals reach it, not a wrapper).
    auto p = StartShell("echo pid $$ >&2; ip -4 -o addr show dev eth0 >&2", {}, n.Name(1));
    ASSERT_TRUE(p) << p.error().Text();
    // The one-line output of ip shows the address with its prefix length, so this matches the
    // interface's own address.
    auto line = (*p)->WaitForLine(n.Address(1) + "/24", DeadlineIn(30s));
    EXPECT_TRUE(line) << line.error().Text();
    // The echo ran before ip, so the pid line is already in by now, and first.
    EXPECT_EQ((*p)->StderrLines().front(), fmt::format("pid {}", (*p)->pid()));
  }
  // Everything is gone again.
  auto list = RunCommand({"ip", "netns", "list"});
  ASSERT_TRUE(list);
  for (const auto& name : names) EXPECT_EQ(list->output.find(name), std::string::npos) << list->output;
  auto routes = RunCommand({"ip", "-4", "route", "show"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->output.find(bridge_subnet.substr(0, bridge_subnet.size() - 3)), std::string::npos)
      << routes->output;
}

}  // namespace
}  // namespace qel::testsupport
