// The HTTP front of a real qelserver against what a hostile probe and a
// half-closing client did: bodies trickled from many addresses, a trailer
// too large to store, a long-poll whose client half-closed after asking.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/client/qel_client.hpp"
#include "support/relay_process.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

// Reads fd until the peer closes it or the wait ends.
std::string ReadAll(int fd, std::chrono::seconds wait) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// GET events with a wait, then shutdown(SHUT_WR): the relay answered at once
// 503 "database unavailable", as if the client had gone. A half-close only
// says the client sends nothing more: the poll runs to its end and answers
// no items and the cursor asked for.
TEST(HttpFront, HalfClosedLongPollIsAnsweredAtItsEnd) {
  auto relay = RelayProcess::Start({.dbPrefix = "e2e_halfclose"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const RelayAddress addr{"127.0.0.1", (*relay)->port()};
  auto me = QelClient::Create(addr);
  ASSERT_TRUE(me) << me.error().Text();
  ASSERT_TRUE((*me)->OpenSession());

  auto fd = DialTCP(addr.ip, addr.port);
  ASSERT_TRUE(fd) << fd.error().Text();
  const std::string get =
      FormatRequest("GET", (*me)->OwnerPath("events") + "?cursor=0&wait=2", "relay", (*me)->AuthHeaders(), "");
  ASSERT_EQ(::send(*fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  ASSERT_EQ(::shutdown(*fd, SHUT_WR), 0);
  const auto asked = std::chrono::steady_clock::now();
  const std::string answer = ReadAll(*fd, 30s);
  ::close(*fd);
  EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(Body(answer), "{\"type\":\"ok\",\"items\":[],\"nextCursor\":0}\n");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);
}

// Eight addresses (behind a trusted proxy, as the relay counts them) trickle
// a byte every half second into declared megabytes: once their grace is
// over they are answered 408 and their bookings go back, while another
// client's body is read and answered throughout.
TEST(HttpFront, TricklingBodiesAreCutWhileOthersAreServed) {
  auto relay = RelayProcess::Start({.env = {{"QELSERVER_TRUSTED_PROXIES", "127.0.0.1"},
                                            {"QELSERVER_BODY_GRACE_SECONDS", "2"},
                                            {"QELSERVER_BODY_MIN_BYTES_PER_SECOND", "1024"}},
                                    .dbPrefix = "e2e_trickle"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const RelayAddress addr{"127.0.0.1", (*relay)->port()};
  auto other = QelClient::Create(addr, "127.0.9.1");
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE((*other)->OpenSession());

  std::vector<int> trickling;
  for (int a = 1; a <= 8; ++a) {
    for (int i = 0; i < 32; ++i) {
      auto fd = DialTCP(addr.ip, addr.port, "127.0.0.1");
      ASSERT_TRUE(fd) << fd.error().Text();
      const std::string head = fmt::format(
          "POST /api/pub/{}/dm HTTP/1.1\r\nHost: relay\r\nX-Forwarded-For: 198.51.100.{}\r\nContent-Length: "
          "{}\r\n\r\nx",
          (*other)->pub(), a, 1 << 20);
      ASSERT_GT(::send(*fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
      trickling.push_back(*fd);
    }
  }
  std::map<std::string, int> cut;
  int served = 0;
  const std::string echo = R"({"data":")" + std::string(1000, 'e') + R"("})";
  // Until every trickling body is answered (two minutes at most, for a
  // loaded machine; a few seconds here): a byte on each every half second,
  // the trickle's own pace, and the other client's body in between.
  for (const auto end = DeadlineIn(120s); !trickling.empty() && std::chrono::steady_clock::now() < end;) {
    const auto round = std::chrono::steady_clock::now();
    auto r = (*other)->Raw("POST", (*other)->OwnerPath("echo"), echo, {}, 60s);
    if (r && r->status == 200) ++served;
    std::vector<int> open;
    for (int fd : trickling) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        ++cut[Status(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0))];
        ::close(fd);
        continue;
      }
      (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      open.push_back(fd);
    }
    trickling = std::move(open);
    std::this_thread::sleep_until(round + 500ms);
  }
  for (int fd : trickling) ::close(fd);
  EXPECT_EQ(cut, (std::map<std::string, int>{{"HTTP/1.1 408 Request Timeout", 256}}));
  EXPECT_GT(served, 0);
  auto r = (*other)->Raw("POST", (*other)->OwnerPath("echo"), echo, {}, 60s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200) << r->body;
}

// A chunked body whose trailer holds a 70 KB field went unanswered for 30 to
// 60 s while its booking was held, and the relay logged a line each time.
TEST(HttpFront, OversizedTrailerIsRefusedAtOnceWithoutALineEach) {
  auto relay = RelayProcess::Start({.dbPrefix = "e2e_trailer"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const RelayAddress addr{"127.0.0.1", (*relay)->port()};
  const std::string request =
      "POST /api/pub/" + std::string(43, 'p') +
      "/dm HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: " +
      std::string(70'000, 'a') + "\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    auto fd = DialTCP(addr.ip, addr.port);
    ASSERT_TRUE(fd) << fd.error().Text();
    (void)::send(*fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = ReadAll(*fd, 60s);
    ::close(*fd);
    EXPECT_EQ(Status(answer), "HTTP/1.1 431 Request Header Fields Too Large") << i;
  }
  auto stopped = (*relay)->Stop();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  for (const std::string& line : (*relay)->process().StderrLines()) {
    EXPECT_EQ(line.find("I/O thread"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qel::testsupport
