// Request bodies on a real qelserver: past 1 MiB a body is read only for a
// caller whose bearer session passed from the headers. 48 unauthenticated
// 24 MiB bodies once took a relay from 40 MiB to 1.2 GB.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qel/base/http/head_only_testing.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/client/qel_client.hpp"
#include "support/process_harness.hpp"
#include "support/relay_process.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using base::http::ClientHeaders;
using base::http::ClientResponse;
using base::http::headtest::AnswerToHeadAlone;
using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

// Resident memory of a process, in bytes (0 when unreadable).
size_t ResidentBytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(RequestBodies, LargeBodiesOnlyForCallersWithASession) {
  auto relay = RelayProcess::Start({.dbPrefix = "e2e_bodies"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const uint16_t port = (*relay)->port();
  ProcessHarness& proc = (*relay)->process();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::http::Client client;
  auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                  ClientHeaders headers) {
    base::http::ClientRequest req{method, base + target, std::move(headers), body};
    auto resp = client.Do(base::Context::Background().WithTimeout(60s), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : ClientResponse{};
  };
  auto pair = unsea::GenerateRandomPair();
  ASSERT_TRUE(pair);
  const std::string pub = pair->pub;
  auto first = send("POST", "/api/secure/session", "", {{"X-Qel-Pub", pub}});
  WireChallenge ch;
  ASSERT_TRUE(base::DecodeJSONStrict(first.body, ch)) << first.body;
  auto code = OpenChallengeCode(ch, pair->priv);
  ASSERT_TRUE(code);
  auto granted = send("POST", "/api/secure/session", "",
                      {{"X-Qel-Pub", pub}, {"X-Qel-Challenge-Id", ch.challengeId}, {"X-Qel-Code", *code}});
  WireSession session;
  ASSERT_TRUE(base::DecodeJSONStrict(granted.body, session)) << granted.body;
  const ClientHeaders bearer{{"X-Qel-Pub", pub}, {"Authorization", "Bearer " + session.token}};
  const std::string groups = "/api/pub/" + pub + "/groups/v2/";
  const std::string control = groups + std::string(43, 'g') + "/control";
  const std::string tooLarge = R"({"error":"bad_request","message":"request body too large"})"
                               "\n";

  // A session's 2 MiB control submission reaches the Group V2 route, which
  // answers in its own problem form; client verification used to refuse it.
  auto reached = send("POST", control, std::string(2 * kMiB, ' '), bearer);
  EXPECT_NE(reached.body, tooLarge);
  EXPECT_TRUE(reached.body.starts_with(R"({"code":")")) << reached.status << " " << reached.body;
  // Without a session the ordinary limit holds.
  EXPECT_EQ(send("POST", control, std::string(kMiB + 1, ' '), {{"X-Qel-Pub", pub}}).body, tooLarge);

  // Heads announcing 24 MiB without a session that passes are answered
  // before any of the body: 48 at once leave the relay's memory as it was.
  const size_t before = ResidentBytes(proc.pid());
  std::vector<std::string> answers(48);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      const std::string auth = i % 2 == 0 ? "" : "Authorization: Bearer " + std::string(43, 'A') + "\r\n";
      answers[i] = AnswerToHeadAlone(
          port,
          fmt::format("POST {}operations HTTP/1.1\r\nHost: t\r\nX-Qel-Pub: {}\r\n{}Content-Length: {}\r\n\r\n", groups,
                      pub, auth, 24 * kMiB),
          60s);  // answered before the body: the wait only bounds a failure
    });
  }
  for (auto& t : callers) t.join();
  for (const std::string& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request\r\n")) << a;
    EXPECT_TRUE(a.ends_with(tooLarge)) << a;
  }
  const size_t after = ResidentBytes(proc.pid());
  EXPECT_LT(after, before + 64 * kMiB) << "resident " << before << " -> " << after;

  ASSERT_TRUE(proc.Signal(SIGTERM));
  auto exit = proc.WaitExit(DeadlineIn(60s));
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_TRUE(exit->Success()) << exit->ToString() << "\n" << proc.Tail();
}

// What each connection was answered within the wait (its head; "" when
// nothing came); the wait ends early once every one has answered or
// `enough` holds.
std::vector<std::string> AnswersWithin(const std::vector<int>& fds, std::chrono::seconds wait,
                                       const std::function<bool(const std::vector<std::string>&)>& enough = {}) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size());
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end && !(enough && enough(got))) {
    std::vector<pollfd> polled;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) polled.push_back({fds[i], POLLIN, 0});
    }
    if (polled.empty()) break;
    if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
      const size_t i = std::find(fds.begin(), fds.end(), p.fd) - fds.begin();
      char buf[4096];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got[i].append(buf, static_cast<size_t>(n));
      if (n <= 0 || got[i].find("\r\n\r\n") != std::string::npos) done[i] = true;
    }
  }
  return got;
}

// One address declaring 1 MiB bodies on 256 connections and sending one byte
// of each took the whole body budget: every other client's body was answered
// 503 until the read timeout closed them. Now a declared length costs only
// what arrives, and one client's bodies keep to its share (clients told apart
// behind a trusted proxy, as the relay sees them).
TEST(RequestBodies, OneClientHoldsOnlyItsShareOfDeclaredBodies) {
  auto relay = RelayProcess::Start({.env = {{"QELSERVER_TRUSTED_PROXIES", "127.0.0.1"}}, .dbPrefix = "e2e_bodyshare"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const uint16_t port = (*relay)->port();
  auto pair = unsea::GenerateRandomPair();
  ASSERT_TRUE(pair);
  const std::string target = "/api/pub/" + pair->pub + "/dm";
  auto head = [&](const std::string& client, size_t length) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nX-Qel-Pub: {}\r\nX-Forwarded-For: {}\r\nContent-Length: {}\r\n\r\n", target,
        pair->pub, client, length);
  };
  std::vector<int> held;
  // A refused body's send may fail part way: the relay closes its connection.
  auto open = [&](const std::string& bytes) {
    auto fd = DialTCP("127.0.0.1", port);
    EXPECT_TRUE(fd) << fd.error().Text();
    if (!fd) return -1;
    (void)::send(*fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    held.push_back(*fd);
    return *fd;
  };
  const std::string attacker = "198.51.100.7";
  const std::string other = "203.0.113.9";
  for (int i = 0; i < 256; ++i) open(head(attacker, kMiB) + "x");

  // Another client's small bodies, one after another while the relay takes
  // in the attacker's heads, are read and answered (with a challenge).
  const std::string small = R"({"to":"x"})";
  for (int i = 0; i < 20; ++i) {
    auto answer = AnswersWithin({open(head(other, small.size()) + small)}, 60s);
    EXPECT_TRUE(answer[0].starts_with("HTTP/1.1 401 ")) << i << ": " << answer[0];
  }

  // Bodies that do arrive fill the attacker's share (32 MiB, of which its
  // byte-long bodies hold 4 KiB each); the rest of its bodies are refused,
  // while the other client's same body is read.
  const std::string nearly(kMiB - 1, 'y');
  std::vector<int> full;
  for (int i = 0; i < 60; ++i) full.push_back(open(head(attacker, kMiB) + nearly));
  // Answers are taken until twenty refusals are in (a loaded machine may
  // take its time), or a minute has passed.
  auto refusals = [](const std::vector<std::string>& answers) {
    return std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
      return a.starts_with("HTTP/1.1 503 Service Unavailable\r\n") && a.find("\r\n\r\n") != std::string::npos;
    });
  };
  const auto refused = refusals(AnswersWithin(full, 60s, [&](const auto& got) { return refusals(got) >= 20; }));
  EXPECT_GE(refused, 20);
  auto answer = AnswersWithin({open(head(other, kMiB) + nearly + "y")}, 60s);
  EXPECT_TRUE(answer[0].starts_with("HTTP/1.1 401 ")) << answer[0];

  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace qel::testsupport
