/*
 * Runs the HTTP client over real loopback sockets and checks both what it returns and what reached
 * the other end. Many tests start a LoopbackServer whose handler turns a parsed SeenRequest into
 * raw response bytes, often built with Reply, so a test can send malformed, oversized or missing
 * answers at will. The server gives every connection its own thread and records requests and
 * connection counts under one mutex; tests read those counts afterwards to prove that a connection
 * was reused, refused or never opened. Destroying the server wakes and joins its threads, so
 * whatever a handler refers to must be declared before the server.
 */
#include "qel/base/http/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "qel/base/http/silent_listener_testing.hpp"

namespace qel::base::http {
namespace {

using namespace std::chrono_literals;

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives a copy of the first field whose name matches without regard to case. An absent field is
  // nullopt, which differs from a field sent with an empty value.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// Derives Content-Length from the body, so the declared length always matches what follows.
// Entries of extra are whole field lines without their line end: {"Location: /x"} adds "Location:
// /x" and CRLF before the blank line.
std::string Reply(int status, std::string_view body, std::vector<std::string> extra = {}) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& h : extra) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// A small HTTP/1.1 server on 127.0.0.1 with keep-alive. The handler returns
// the raw response; an empty one holds the connection open without answering
// until the server stops.
class LoopbackServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // With `tls`, every connection is a TLS server connection.
  explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the kernel picks a free one, and getsockname below reads back
    // which. Servers can therefore exist side by side without agreeing on ports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 64), 0);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Closing or shutting down sockets would not wake a thread sitting in poll on something else,
    // so stopping is signalled through this pipe.
    EXPECT_EQ(::pipe2(stopPipe_, O_CLOEXEC), 0);
    // Started last, because the loop uses the listening socket and the pipe at once.
    acceptor_ = std::jthread([this] { AcceptLoop(); });
  }

  ~LoopbackServer() {
    {
      // Setting the flag and shutting the sockets down under one lock leaves no gap: a connection
      // is either already in openFds_ and shut down here, or AcceptLoop sees stopping_ and drops
      // it. The sockets are only shut down, not closed, since each Serve thread still uses its own
      // and closes it itself.
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Nobody reads this byte, so the pipe stays readable and the one write wakes the acceptor and
    // every connection being held without an answer.
    char c = 'x';
    (void)!::write(stopPipe_[1], &c, 1);
    // The acceptor must end first, as it appends to conns_; clearing that vector while it still
    // ran would race. The descriptors are closed only once no thread can use them.
    acceptor_.join();
    conns_.clear();  // joins
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Counts connections accepted since the start, including closed ones and those whose TLS
  // handshake failed. A count that stays put between requests shows reuse.
  int Connections() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // The highest number of connections open at one moment, not the number open now.
  int MaxConcurrent() {
    std::lock_guard lk(mu_);
    return maxOpen_;
  }
  std::vector<SeenRequest> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Blocks until at least n requests have been recorded, and returns false if that takes more than
  // 30 seconds, so a test does not hang on a request that never comes.
  bool WaitForRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return seen_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      // Waits without a time limit on both the listener and the stop pipe. The pipe is looked at
      // first, so a stop wins over a connection that is waiting at the same time.
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // The descriptor is listed before its thread starts, so Close in that thread finds it there
      // to remove, and the destructor can reach it.
      ++accepted_;
      openFds_.push_back(fd);
      maxOpen_ = std::max(maxOpen_, static_cast<int>(openFds_.size()));
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    // Stays null on a plain connection; fill and send below pick between SSL and the bare socket
    // by that. SSL_set_fd does not hand over ownership of the descriptor, so Close still has to
    // close it.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    if (tls_) {
      ssl.reset(SSL_new(tls_));
      SSL_set_fd(ssl.get(), fd);
      // A client that rejects the certificate ends up here, so its connection is counted but no
      // request is recorded.
      if (SSL_accept(ssl.get()) != 1) return Close(fd);
    }
    std::string buf;
    char chunk[65536];
    // Appends whatever one read delivers, which may be part of a head or more than one request.
    // End of stream, an error and the destructor's shutdown all give false, and the callers then
    // close the connection.
    auto fill = [&]() {
      ssize_t n = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk) : ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    auto send = [&](const char* p, size_t len) -> ssize_t {
      return ssl ? SSL_write(ssl.get(), p, static_cast<int>(len)) : ::write(fd, p, len);
    };
    for (;;) {
      size_t end;
      // Looks in the buffer before reading, because bytes left over from the previous request may
      // already hold the next head.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return Close(fd);
      }
      SeenRequest req;
      // A view into buf, so everything kept from the head is copied into strings before buf is
      // erased below.
      std::string_view head(buf.data(), end);
      size_t line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      size_t sp1 = first.find(' ');
      // Searching from the right finds the space before the version. For "GET /a HTTP/1.1" the
      // spaces are at 3 and 6, and the target is the 2 characters from position 4.
      size_t sp2 = first.rfind(' ');
      req.method = std::string(first.substr(0, sp1));
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      size_t length = 0;
      // Here line_end stands on the CRLF that ends the previous line, so each field begins 2
      // characters further on. The head excludes its closing blank line, so the last field finds
      // no further CRLF, takes the rest of the head, and the npos ends the loop. A request without
      // fields skips the loop.
      while (line_end != std::string_view::npos && line_end < head.size()) {
        size_t next = head.find("\r\n", line_end + 2);
        std::string_view line =
            head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
        size_t colon = line.find(':');
        std::string name(line.substr(0, colon));
        std::string value(line.substr(colon + 1));
        // Strips the spaces after the colon. A value of nothing but spaces gives npos here, which
        // erases it to an empty string.
        value.erase(0, value.find_first_not_of(' '));
        // Must come before the next line, which moves the value away.
        if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
        line_end = next;
      }
      buf.erase(0, end + 4);
      // Reads on only while the body is short of its declared length; without a Content-Length the
      // length is 0 and the body is empty. Surplus bytes stay in buf for the next round.
      while (buf.size() < length) {
        if (!fill()) return Close(fd);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      // Runs on this connection's thread and without the lock, so a handler can run on several
      // threads at once and must guard any state it changes.
      std::string response = handler_(req);
      {
        // Recorded before the response is written, so a test that has its answer is certain to
        // find the request in Requests().
        std::lock_guard lk(mu_);
        seen_.push_back(req);
      }
      cv_.notify_all();
      if (response.empty()) {
        // Holds the connection open and silent until the destructor writes to the pipe. The socket
        // itself is not watched, so a client that gives up earlier does not end the wait.
        pollfd p = {stopPipe_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
        return Close(fd);
      }
      size_t off = 0;
      // A write may take only part of the response, so the rest is sent from where it stopped.
      while (off < response.size()) {
        ssize_t n = send(response.data() + off, response.size() - off);
        if (n <= 0) return Close(fd);
        off += static_cast<size_t>(n);
      }
      // Keep-alive is the default; a handler ends the connection by including exactly this field
      // line, in this spelling.
      if (response.find("\r\nConnection: close\r\n") != std::string::npos) return Close(fd);
    }
  }

  // Unlisting and closing happen under one lock. Otherwise the destructor could shut down a
  // descriptor number that was already closed and given to something else.
  void Close(int fd) {
    std::lock_guard lk(mu_);
    std::erase(openFds_, fd);
    ::close(fd);
  }

  Handler handler_;
  // Borrowed, not owned: the context must outlive the server. Null means plain HTTP.
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int accepted_ = 0;
  int maxOpen_ = 0;
  std::vector<int> openFds_;
  std::vector<SeenRequest> seen_;
  // Threads of finished connections stay here until the destructor joins them.
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

// Puts a limit on tests that are not about time, so a client that hangs fails the test instead of
// stalling the run.
Context Bounded() { return Context::Background().WithTimeout(30s); }

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
  LoopbackServer server([](const SeenRequest&) {
    // The same name in two spellings, to show that both values are kept in order and found under a
    // third spelling.
    return Reply(201, "hello", {"X-Multi: a", "x-multi: b", "Content-Type: text/plain"});
  });
  Client client;
  // The escaped slash and the dot segment would both change if the client decoded or normalised
  // the path.
  ClientRequest req{.url = server.Url("/p/a%2Fb/../c?q=1"), .headers = {{"X-Trace", "t1"}}};
  auto res = client.Do(Bounded(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->headers.Values("X-MULTI"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(res->headers.Get("content-type"), "text/plain");
  EXPECT_FALSE(res->headers.Has("X-Absent"));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/p/a%2Fb/../c?q=1");  // sent exactly as given
  EXPECT_EQ(seen[0].Header("X-Trace"), "t1");
  EXPECT_EQ(seen[0].Header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  // Identity only, and none of curl's defaults.
  EXPECT_FALSE(seen[0].Header("Accept-Encoding"));
  EXPECT_FALSE(seen[0].Header("Accept"));
  EXPECT_FALSE(seen[0].Header("User-Agent"));
}

TEST(HttpClient, BodiesAndMethodsTravelAsGiven) {
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "ok"); });
  Client client;
  std::string big(2 << 20, 'x');
  // One odd byte in 2 MiB of equal ones, so that a body with blocks lost, repeated or out of order
  // does not compare equal.
  big[12345] = 'y';

  ASSERT_TRUE(client.Do(Bounded(), {.method = "POST", .url = server.Url("/post"), .body = big}));
  ASSERT_TRUE(client.Do(
      Bounded(),
      {.method = "PUT", .url = server.Url("/put"), .headers = {{"Content-Type", "application/json"}}, .body = "{}"}));
  ASSERT_TRUE(client.Do(Bounded(), {.method = "POST", .url = server.Url("/empty")}));
  ASSERT_TRUE(client.Do(Bounded(), {.method = "DELETE", .url = server.Url("/delete")}));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, big);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(seen[0].Header("Content-Type"));
  // The server sends no interim "100 Continue", so an Expect field the caller did not ask for
  // would only cost a wait on large bodies.
  EXPECT_FALSE(seen[0].Header("Expect"));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  // A POST without a body still has to declare its length as zero.
  EXPECT_EQ(seen[2].Header("Content-Length"), "0");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].body, "");
}

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
  LoopbackServer server([](const SeenRequest&) { return Reply(302, "", {"Location: /elsewhere"}); });
  Client client;
  auto res = client.Do(Bounded(), {.url = server.Url("/start")});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
  // The status alone would not rule out a second request; the server's count does.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, ResponseSizeLimits) {
  std::string chunked_over =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n78901\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string response;
    size_t limit;
    bool tooLarge;
  };
  // The limit is inclusive: 10 bytes pass a limit of 10 and 11 fail. The chunked body is 6 + 5 =
  // 11 bytes and declares no total, so its excess shows only while reading.
  std::vector<Case> cases = {
      {"exactly the limit", Reply(200, "1234567890"), 10, false},
      {"declared length over", Reply(200, "12345678901"), 10, true},
      {"chunked over", chunked_over, 10, true},
      {"chunked within", chunked_over, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const SeenRequest&) { return c.response; });
    Client client(ClientOptions{.maxResponseBytes = c.limit});
    auto res = client.Do(Bounded(), {.url = server.Url("/")});
    if (c.tooLarge) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(Is(res.error(), ErrResponseTooLarge)) << res.error().Text();
      // The text has the method as "Get" and ends in the cause, without naming the limit or the
      // size.
      EXPECT_EQ(res.error().Text(), fmt::format("Get \"{}\": http response body too large", server.Url("/")));
    } else {
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->body.size(), c.limit);
    }
  }

  // The per-request limit replaces the client's.
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "12345"); });
  Client client;
  // Five bytes against a request limit of 4, while the client's default of 8 MiB would let them
  // through.
  auto res = client.Do(Bounded(), {.url = server.Url("/"), .maxResponseBytes = 4});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrResponseTooLarge));
}

TEST(HttpClient, ReadAtMostCutsTheBodyAndKeepsTheStatus) {
  std::string big(1 << 20, 'x');
  // A recognisable start shows that a cut keeps the beginning of the body: the first 4 bytes must
  // read "firs".
  big.replace(0, 5, "first");
  std::string chunked_over =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n78901\r\n0\r\n\r\n";
  LoopbackServer server([&](const SeenRequest& r) {
    if (r.target == "/big") return Reply(503, big);
    if (r.target == "/chunked") return chunked_over;
    return Reply(200, "1234567890");
  });
  // The client's hard limit is far below what the cut reads.
  Client client(ClientOptions{.maxResponseBytes = 8});
  // Builds a function that allows n bytes whatever the status.
  auto at_most = [](size_t n) { return [n](int) -> std::optional<size_t> { return n; }; };

  struct Case {
    std::string path;
    size_t cut;
    int status;
    std::string body;
    bool truncated;
  };
  // Ten of the chunked body's 11 bytes is a cut, while ten of ten is a whole body and not marked
  // as truncated. A cut of 0 still returns the status and headers. The order matters for the
  // connection count after the loop.
  std::vector<Case> cases = {
      {"/big", 4096, 503, big.substr(0, 4096), true},
      {"/chunked", 10, 200, "1234567890", true},
      {"/exact", 10, 200, "1234567890", false},
      {"/big", 0, 503, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.cut));
    auto res = client.Do(Bounded(), {.url = server.Url(c.path), .readAtMost = at_most(c.cut)});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->bodyTruncated, c.truncated);
    // The server's Content-Length is handed on as sent, even when the body returned is shorter
    // than it says.
    EXPECT_EQ(res->headers.Get("Content-Length").has_value(), c.path != "/chunked");
  }
  // A cut closes its connection; a body read whole leaves it for the next
  // request: /big, /chunked and /exact each opened one, the last /big reused.
  EXPECT_EQ(server.Connections(), 3);

  // Statuses for which the function gives nothing keep the hard limit, a
  // declared length and a chunked body alike.
  auto unless_ok = [](int status) -> std::optional<size_t> {
    // Reads 4 bytes of any answer but a 200, which is left to the hard limit.
    if (status == 200) return std::nullopt;
    return 4;
  };
  // Both answer 200 with 10 and 11 bytes, over the client's limit of 8, so they fail although a
  // function is set.
  for (std::string path : {"/exact", "/chunked"}) {
    auto res = client.Do(Bounded(), {.url = server.Url(path), .readAtMost = unless_ok});
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(Is(res.error(), ErrResponseTooLarge)) << res.error().Text();
  }
  // The request's own limit of 10 takes the place of the client's 8, so the same 10 bytes now
  // arrive whole.
  auto res = client.Do(Bounded(), {.url = server.Url("/exact"), .maxResponseBytes = 10, .readAtMost = unless_ok});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "1234567890");
  EXPECT_FALSE(res->bodyTruncated);
  // For the 503 the function gives 4, which replaces the hard limit: the 1 MiB body is cut rather
  // than refused.
  res = client.Do(Bounded(), {.url = server.Url("/big"), .readAtMost = unless_ok});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "firs");
  EXPECT_TRUE(res->bodyTruncated);

  // An exception from the caller's function must come back as an error of the request and not
  // escape from Do.
  res = client.Do(Bounded(), {.url = server.Url("/exact"),
                              .readAtMost = [](int) -> std::optional<size_t> { throw std::runtime_error("boom"); }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), fmt::format("Get \"{}\": internal error: boom", server.Url("/exact")));
}

TEST(HttpClient, ReasonPhraseAsSent) {
  struct Case {
    std::string head;
    int status;
    std::string reason;
  };
  // Inner spaces are kept and trailing ones dropped, a missing phrase gives an empty string, and
  // the phrase of an interim 100 must not stick to the final 200.
  std::vector<Case> cases = {
      {"HTTP/1.1 502 Bad Gateway\r\n", 502, "Bad Gateway"},
      {"HTTP/1.1 503 Slow  Down \r\n", 503, "Slow  Down"},
      {"HTTP/1.1 204\r\n", 204, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Fine\r\n", 200, "Fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // Each head ends in CRLF, so the length line appended here belongs to the last status line in
    // it.
    LoopbackServer server([&](const SeenRequest&) { return c.head + "Content-Length: 0\r\n\r\n"; });
    auto res = Client().Do(Bounded(), {.url = server.Url("/")});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
  }
}

TEST(HttpClient, OversizedResponseHeadIsRefused) {
  // One field of 70000 bytes exceeds the default of 65536 for the whole head, while the body is a
  // single byte.
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "x", {"X-Big: " + std::string(70000, 'b')}); });
  Client client;
  auto res = client.Do(Bounded(), {.url = server.Url("/")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrResponseHeadersTooLarge)) << res.error().Text();
}

TEST(HttpClient, ContextDeadlineAndClientTimeoutEndARequest) {
  LoopbackServer server([](const SeenRequest&) { return std::string(); });  // never answers
  std::string url = server.Url("/hold");

  // Only the context has a limit here, as the client's timeout is zero by default. The next
  // request turns this round, with a client timeout and a context without a deadline, so each
  // error can have only one source.
  auto res = Client().Do(Context::Background().WithTimeout(100ms), {.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrDeadlineExceeded)) << res.error().Text();
  EXPECT_EQ(res.error().Text(), fmt::format("Get \"{}\": context deadline exceeded", url));

  res = Client(ClientOptions{.timeout = 100ms}).Do(Context::Background(), {.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrClientTimeout)) << res.error().Text();
  EXPECT_FALSE(Is(res.error(), ErrDeadlineExceeded));

  // A context that has already ended sends nothing.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  res = Client().Do(done, {.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  // The two requests that timed out did reach the server; the cancelled one adds nothing.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(HttpClient, AConnectThatGetsNoAnswerEndsAtTheRequestsConnectBound) {
  silenttest::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  std::string url = fmt::format("http://127.0.0.1:{}/", silent.port());

  // The context ends long before the request's own bound: only the connect
  // bound can end it with the client's time-out.
  auto res = Client(ClientOptions{.timeout = 120s})
                 .Do(Context::Background().WithTimeout(60s), {.url = url, .connectTimeout = 300ms});
  ASSERT_FALSE(res);
  // An ending by the context would have given ErrDeadlineExceeded instead, so the error tells
  // which limit struck.
  EXPECT_TRUE(Is(res.error(), ErrClientTimeout)) << res.error().Text();
}

TEST(HttpClient, CancellationEndsARequestInFlight) {
  LoopbackServer server([](const SeenRequest&) { return std::string(); });
  Context ctx = Context::Background().WithCancel();
  // Cancels only once the server has recorded the request, so the client is certain to be waiting
  // for an answer by then.
  std::jthread canceller([&] {
    if (server.WaitForRequests(1)) ctx.Cancel();
  });
  auto res = Client().Do(ctx, {.url = server.Url("/hold")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().Text();
}

// A code of the tests' own, so that finding it in an error proves the hook's or resolver's error
// was kept as the cause.
inline constexpr ErrorCode kTestRefused{"test refusal"};

TEST(HttpClient, ConnectHookRefusesAnAddress) {
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "ok"); });
  std::mutex mu;
  std::vector<ConnectAttempt> attempts;
  auto hook = [&](const ConnectAttempt& a) -> Status {
    std::lock_guard lk(mu);
    attempts.push_back(a);
    // Refuses the address only when the URL names it directly. The same address reached through
    // relay.test is admitted, which lets one hook show both outcomes.
    if (a.address == "127.0.0.1" && a.host == "127.0.0.1") {
      return Fail(Error::Coded(kTestRefused, "test refusal: loopback endpoint IP is not allowed"));
    }
    return Ok();
  };
  // The fixed entry ties relay.test at this port to loopback, so no real name lookup is needed.
  Client client(ClientOptions{.connectHook = hook, .resolve = {fmt::format("relay.test:{}:127.0.0.1", server.port())}});

  auto res = client.Do(Bounded(), {.url = server.Url("/")});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrConnectRejected)) << res.error().Text();
  EXPECT_TRUE(Is(res.error(), kTestRefused));
  // The text shows the hook's own message; the rejection code is found through Is but adds no
  // words.
  EXPECT_EQ(res.error().Text(),
            fmt::format("Get \"{}\": test refusal: loopback endpoint IP is not allowed", server.Url("/")));
  // The hook is asked before dialling, so a refused attempt does not even open a connection.
  EXPECT_EQ(server.Connections(), 0);

  // Through a name, the hook sees the name and the address actually dialled.
  res = client.Do(Bounded(), {.url = fmt::format("http://Relay.Test:{}/", server.port())});
  ASSERT_TRUE(res) << res.error().Text();
  std::lock_guard lk(mu);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].host, "127.0.0.1");
  // The URL says Relay.Test; the hook gets the host in lower case.
  EXPECT_EQ(attempts[1].host, "relay.test");
  EXPECT_EQ(attempts[1].address, "127.0.0.1");
  EXPECT_EQ(attempts[1].port, server.port());
}

TEST(HttpClient, ResolverAnswerIsCheckedAgainAtEachConnection) {
  // Closing after each answer forces the second request to open a new connection, and with it a
  // new lookup. A kept connection would be reused and the moved name would go unnoticed.
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "ok", {"Connection: close"}); });
  std::atomic<int> lookups = 0;
  ClientOptions options;
  options.resolver = [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    EXPECT_EQ(host, "relay.test");
    // The name moves to another address after the first lookup.
    if (lookups++ == 0) return std::vector<std::string>{"127.0.0.1"};
    return std::vector<std::string>{"127.0.0.2"};
  };
  options.connectHook = [](const ConnectAttempt& a) -> Status {
    if (a.address != "127.0.0.1") return Fail(Error::Coded(kTestRefused, "test refusal: " + a.address));
    return Ok();
  };
  Client client(options);
  std::string url = fmt::format("http://relay.test:{}/", server.port());
  auto first = client.Do(Bounded(), {.url = url});
  ASSERT_TRUE(first) << first.error().Text();
  auto second = client.Do(Bounded(), {.url = url});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrConnectRejected)) << second.error().Text();
  EXPECT_EQ(second.error().Text(), fmt::format("Get \"{}\": test refusal: 127.0.0.2", url));

  // When the lookup itself fails, the resolver's error is the cause and its message ends the text.
  options.resolver = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail(Error::Coded(kTestRefused, "no such host"));
  };
  auto res = Client(options).Do(Bounded(), {.url = url});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kTestRefused));
  EXPECT_EQ(res.error().Text(), fmt::format("Get \"{}\": no such host", url));

  // Answers that name no address to dial are refused before any connection.
  for (const auto& [answer, text] :
       {std::pair{std::vector<std::string>{}, std::string("relay.test resolved to no addresses")},
        std::pair{std::vector<std::string>{"127.0.0.1", "relay.test"},
                  std::string("resolver returned an invalid address \"relay.test\"")}}) {
    options.resolver = [&](const Context&, const std::string&) -> Result<std::vector<std::string>> { return answer; };
    res = Client(options).Do(Bounded(), {.url = url});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), fmt::format("Get \"{}\": {}", url, text));
  }
  // Only the very first request got through to the server.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClient, KeepsConnectionsAliveAndBoundsThemPerHost) {
  // Echoes the path, so an answer delivered to the wrong thread shows up as a different body.
  LoopbackServer server([](const SeenRequest& r) { return Reply(200, r.target); });
  Client client(ClientOptions{.maxConnsPerHost = 2});
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(Bounded(), {.url = server.Url("/seq")});
    ASSERT_TRUE(res) << res.error().Text();
  }
  EXPECT_EQ(server.Connections(), 1);

  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::string path = fmt::format("/t{}/{}", t, i);
          auto res = client.Do(Bounded(), {.url = server.Url(path)});
          if (!res || res->body != path) ++failures;
        }
      });
    }
  }
  // The block above has joined all the threads, so the 30 requests, 6 threads with 5 each, are
  // finished when the counts are read.
  EXPECT_EQ(failures, 0);
  // This is the total ever accepted, not only those open together, so it also shows that
  // connections were kept between requests and not reopened.
  EXPECT_LE(server.Connections(), 2);
  EXPECT_LE(server.MaxConcurrent(), 2);

  int before = server.Connections();
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(Bounded(), {.url = server.Url("/fresh")}));
  // With the idle connections dropped, the next request has to open exactly one new one.
  EXPECT_EQ(server.Connections(), before + 1);
}

TEST(HttpClient, ProxyEnvironmentIsIgnored) {
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "direct"); });
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  // The variables point to a port other than the server's, so the body "direct" shows that the
  // request did not go through them. The client is built only after they are set.
  for (const char* n : names) setenv(n, "http://127.0.0.1:9", 1);
  auto res = Client().Do(Bounded(), {.url = server.Url("/")});
  // Cleared before the first ASSERT, which would leave the test on failure and let the variables
  // reach later tests in the same process.
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "direct");
}

TEST(HttpClient, RefusesBadRequestsBeforeSending) {
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "ok"); });
  struct Case {
    ClientRequest req;
    std::string text;
  };
  std::string url = server.Url("/");
  // A line break in a value would let a caller smuggle in a further field, and a space breaks a
  // name or a method. The third text shows how the method is written in errors: first letter
  // upper, the rest lower, so "GE T" becomes "Ge t".
  std::vector<Case> cases = {
      {{.url = url, .headers = {{"X-Bad", "a\r\nX-Injected: 1"}}},
       fmt::format("Get \"{}\": invalid header field value for \"X-Bad\"", url)},
      {{.url = url, .headers = {{"Bad Name", "v"}}},
       fmt::format("Get \"{}\": invalid header field name \"Bad Name\"", url)},
      {{.method = "GE T", .url = url}, fmt::format("Ge t \"{}\": invalid method \"GE T\"", url)},
      {{.url = "ftp://127.0.0.1/x"}, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto res = Client().Do(Bounded(), c.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), c.text);
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HttpClient, ConnectionFailureIsATransportError) {
  uint16_t port;
  {
    // Lives just long enough to obtain a port number; after the block nothing of this test listens
    // there.
    LoopbackServer closed([](const SeenRequest&) { return std::string(); });
    port = closed.port();
  }
  std::string url = fmt::format("http://127.0.0.1:{}/", port);
  auto res = Client().Do(Bounded(), {.url = url});
  ASSERT_FALSE(res);
  // Only the prefix is compared, as the rest of the text comes from the transport.
  EXPECT_TRUE(res.error().Text().starts_with(fmt::format("Get \"{}\": ", url))) << res.error().Text();
  EXPECT_FALSE(Is(res.error(), ErrConnectRejected));
  EXPECT_FALSE(Is(res.error(), ErrDeadlineExceeded));
}

// A self-signed certificate for one DNS name, usable as its own authority.
struct TestAuthority {
  // Takes its own references to the certificate and key, which is why the constructor can free
  // both at its end.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverCtx{nullptr, &SSL_CTX_free};
  std::string caPem;

  explicit TestAuthority(const std::string& dns_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so it is never stored, only made afresh for each
    // run.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                               -1, 0);
    // Using the subject as issuer, and signing with the certificate's own key below, makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The alternative name is what the host is checked against; CA:TRUE lets the same certificate
    // serve as the trusted authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:" + dns_name},
                              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is in place, since the signature covers them
    // all.
    X509_sign(cert, key, EVP_sha256());

    serverCtx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(serverCtx.get(), cert);
    SSL_CTX_use_PrivateKey(serverCtx.get(), key);

    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(pem, &data);
    // The pointer refers to memory inside the BIO, so the text is copied before the BIO is freed.
    caPem.assign(data, static_cast<size_t>(len));
    BIO_free(pem);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(HttpClient, TlsIsVerifiedAgainstTheUrlsHost) {
  TestAuthority authority("relay.test");
  // The server only borrows the TLS context; the authority is declared first and so is destroyed
  // after it.
  LoopbackServer server([](const SeenRequest&) { return Reply(200, "secure"); }, authority.serverCtx.get());
  std::string resolve = fmt::format("relay.test:{}:127.0.0.1", server.port());
  std::string url = fmt::format("https://relay.test:{}/", server.port());

  Client trusting(ClientOptions{.resolve = {resolve}, .caPem = authority.caPem});
  auto res = trusting.Do(Bounded(), {.url = url});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "secure");

  // The same server under a name its certificate does not carry.
  res = trusting.Do(Bounded(), {.url = fmt::format("https://127.0.0.1:{}/", server.port())});
  EXPECT_FALSE(res);
  // An authority the client does not know.
  res = Client(ClientOptions{.resolve = {resolve}}).Do(Bounded(), {.url = url});
  EXPECT_FALSE(res);
  // Both refused connections failed during the handshake, before any request was sent, so only the
  // first request was recorded.
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace qel::base::http
