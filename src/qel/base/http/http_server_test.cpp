#include "qel/base/http/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_router.hpp"
#include "support/wait_until.hpp"

namespace qel::base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

using testsupport::WaitUntil;

auto In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

constexpr std::chrono::milliseconds kClientLimit = 60s;

// A tiny client: raw bytes out, bytes or parsed responses in; every read
// gives up after a minute (kClientLimit) so a faulty server fails the test
// instead of hanging it, and a loaded machine never does.
class TestClient {
 public:
  explicit TestClient(uint16_t port, asio::ssl::context* tls = nullptr) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    if (tls) {
      tls_.emplace(ioc_, *tls);
      Run(beast::get_lowest_layer(*tls_), [&](auto cb) { beast::get_lowest_layer(*tls_).async_connect(ep, cb); });
      ok_ = !ec_;
      if (ok_) {
        Run(beast::get_lowest_layer(*tls_),
            [&](auto cb) { tls_->async_handshake(asio::ssl::stream_base::client, cb); });
        ok_ = !ec_;
      }
    } else {
      plain_.emplace(ioc_);
      Run(*plain_, [&](auto cb) { plain_->async_connect(ep, cb); });
      ok_ = !ec_;
    }
  }

  bool ok() const { return ok_; }

  void Send(std::string_view data) {
    std::string copy(data);
    if (tls_) {
      RunN(beast::get_lowest_layer(*tls_), [&](auto cb) { asio::async_write(*tls_, asio::buffer(copy), cb); });
    } else {
      RunN(*plain_, [&](auto cb) { asio::async_write(*plain_, asio::buffer(copy), cb); });
    }
  }

  // Reads once; false on EOF, error or time-out.
  bool ReadSome(std::chrono::milliseconds limit = kClientLimit) {
    char buf[4096];
    size_t n = 0;
    if (tls_) {
      n = RunN(
          beast::get_lowest_layer(*tls_), [&](auto cb) { tls_->async_read_some(asio::buffer(buf), cb); }, limit);
    } else {
      n = RunN(
          *plain_, [&](auto cb) { plain_->async_read_some(asio::buffer(buf), cb); }, limit);
    }
    in_.append(buf, n);
    return !ec_;
  }

  // Reads until the received bytes contain needle; consumes through it.
  bool ReadUntil(std::string_view needle, std::string* before = nullptr) {
    for (;;) {
      size_t at = in_.find(needle);
      if (at != std::string::npos) {
        if (before) *before = in_.substr(0, at);
        in_.erase(0, at + needle.size());
        return true;
      }
      if (!ReadSome()) return false;
    }
  }

  struct Resp {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string Header(const std::string& n) const {
      auto it = headers.find(n);
      return it == headers.end() ? "" : it->second;
    }
  };

  std::optional<Resp> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.eager(true);
    p.skip(head);
    p.body_limit(boost::none);
    size_t off = 0;
    for (;;) {
      if (off < in_.size()) {
        error_code ec;
        off += p.put(asio::buffer(in_.data() + off, in_.size() - off), ec);
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (p.is_done()) break;
        if (!ec) continue;
      }
      if (!ReadSome()) {
        if (ec_ != asio::error::eof) return std::nullopt;
        error_code ec;
        if (!p.got_some()) return std::nullopt;  // closed before answering
        p.put_eof(ec);
        if (ec || !p.is_done()) return std::nullopt;
        break;
      }
    }
    in_.erase(0, off);
    Resp r;
    r.status = p.get().result_int();
    for (const auto& f : p.get()) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = std::move(p.get().body());
    return r;
  }

  std::optional<Resp> Get(const std::string& target, const std::string& extra = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return Read();
  }

  // True when the server closes the connection within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = kClientLimit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadSome(limit)) return ec_ != asio::error::timed_out && ec_ != beast::error::timeout;
    }
    return false;
  }

  void Close() {
    error_code ec;
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    if (plain_) plain_->socket().close(ec);
  }

  // Closes with a reset: the client is gone, not merely done sending.
  void Reset() {
    error_code ec;
    if (plain_) plain_->socket().set_option(asio::socket_base::linger(true, 0), ec);
    Close();
  }

  // The client's end of the stream: it sends nothing more.
  void ShutdownSend() {
    error_code ec;
    if (plain_) plain_->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  std::string& pending() { return in_; }

  // True when the server has written something yet unread; never waits.
  bool HasAnswer() {
    error_code ec;
    return !in_.empty() || (plain_ && plain_->socket().available(ec) > 0);
  }

 private:
  template <class Layer, class Init>
  void Run(Layer& layer, Init init, std::chrono::milliseconds limit = kClientLimit) {
    layer.expires_after(limit);
    ec_ = {};
    init([this](error_code ec) { ec_ = ec; });
    ioc_.restart();
    ioc_.run();
  }
  template <class Layer, class Init>
  size_t RunN(Layer& layer, Init init, std::chrono::milliseconds limit = kClientLimit) {
    size_t got = 0;
    layer.expires_after(limit);
    ec_ = {};
    init([this, &got](error_code ec, size_t n) {
      ec_ = ec;
      got = n;
    });
    ioc_.restart();
    ioc_.run();
    return got;
  }

  asio::io_context ioc_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<asio::ssl::stream<beast::tcp_stream>> tls_;
  error_code ec_;
  bool ok_ = false;
  std::string in_;
};

struct Running {
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

// Timeouts a test leaves as they are wait as long as its clients do: a
// loaded machine may take seconds between a client's connect and its request.
Running StartServer(ServerOptions opts) {
  auto l = Listener::Listen("127.0.0.1", "0");
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  Running r;
  r.port = l->Port();
  if (opts.ioThreads == 0) opts.ioThreads = 2;
  const ServerOptions defaults;
  if (opts.readHeaderTimeout == defaults.readHeaderTimeout) opts.readHeaderTimeout = kClientLimit;
  if (opts.bodyGrace == defaults.bodyGrace) opts.bodyGrace = kClientLimit;
  r.server = std::make_unique<Server>(std::move(opts));
  auto st = r.server->Start(std::move(*l));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return r;
}

// How long a test's held bodies may take, far beyond any test's run.
constexpr std::chrono::milliseconds kHeld = 10min;

Handler Text(std::string body, size_t limit = kDefaultBodyLimit) {
  return Handler([body](Request&) -> Reply { return Response::Text(200, body); }, limit);
}

// ---------------------------------------------------------------------------

TEST(HttpListenerTest, ListenAndAddressErrors) {
  auto l = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  uint16_t port = l->Port();
  EXPECT_GT(port, 0);
  auto again = Listener::Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(Listener::Listen("8980").error().Text(), "listen tcp: address 8980: missing port in address");
  EXPECT_EQ(Listener::Listen("127.0.0.1", "70000").error().Text(), "listen tcp: address 70000: invalid port");

  struct Case {
    std::string in, host, port, err;
  };
  for (const auto& c : std::vector<Case>{
           {":8980", "", "8980", ""},
           {"127.0.0.1:80", "127.0.0.1", "80", ""},
           {"[::]:8443", "::", "8443", ""},
           {"localhost:", "localhost", "", ""},
           {"a:b:c", "", "", "address a:b:c: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(HttpServerTest, RoutingRedirectsAndKeepAlive) {
  std::mutex mu;
  std::set<uint16_t> ports;
  Router rt;
  rt.Handle("/a", Handler([&](Request& r) -> Reply {
              std::lock_guard lk(mu);
              ports.insert(r.remotePort);
              EXPECT_EQ(r.remoteIp, "127.0.0.1");
              EXPECT_FALSE(r.tls);
              return Response::Text(200, "a:" + r.method);
            }));
  rt.Handle("/b/", Handler([&](Request& r) -> Reply {
              std::lock_guard lk(mu);
              ports.insert(r.remotePort);
              return Response::Text(200, "b:" + r.path + "?" + r.rawQuery + "=" + r.QueryValue("q"));
            }));
  auto s = StartServer({.handler = rt.AsHandler()});
  TestClient c(s.port);
  ASSERT_TRUE(c.ok());

  auto r = c.Get("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "a:GET");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Header("content-length"), "5");
  EXPECT_FALSE(r->Header("date").empty());
  EXPECT_EQ(r->Header("connection"), "");

  r = c.Get("/b/x%20y?q=1+2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "b:/b/x y?q=1+2=1 2");

  r = c.Get("/b?keep=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("location"), "/b/?keep=1");

  r = c.Get("/b//x/../y?z");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("location"), "/b/y?z");

  r = c.Get("/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");

  c.Send("HEAD /a HTTP/1.1\r\nHost: t\r\n\r\n");
  r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("content-length"), "6");
  EXPECT_EQ(r->body, "");

  // Two pipelined requests, then one asking to close.
  c.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("connection"), "");
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a:GET");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ports.size(), 1u);  // every request came over the one connection
  }

  // HTTP/1.0 without keep-alive closes; with it stays open.
  TestClient c10(s.port);
  c10.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = c10.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("connection"), "keep-alive");
  c10.Send("GET /a HTTP/1.0\r\n\r\n");
  r = c10.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c10.WaitClosed());
}

TEST(HttpServerTest, MalformedAndOversizedHeaders) {
  auto s = StartServer({.handler = Text("x"), .maxHeaderBytes = 1024});
  {
    TestClient c(s.port);
    c.Send("GET /" + std::string(2048, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.pending(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  // One header line over 64 KiB, well under the 1 MiB header limit: the header
  // store holds no longer name or value, and its error must not escape the session.
  auto wide = StartServer({.handler = Text("x")});
  const std::string kLong(70000, 'v');
  for (std::string huge : {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + kLong + "\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: t\r\nX-" + kLong + ": v\r\n\r\n",
                           "GET /ok HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nCookie: " + kLong + "\r\n\r\n"}) {
    TestClient c(wide.port);
    c.Send(huge);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.pending().ends_with(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n431 Request Header Fields Too Large"))
        << c.pending().substr(0, 200);
  }
  {
    // A line just under the bound is served.
    TestClient c(wide.port);
    c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(65000, 'v') + "\r\nConnection: close\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // A path escape that decodes to NUL is refused like a bad escape: stores
  // would cut a type or id at it.
  for (std::string bad : {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "NOT A REQUEST\r\n\r\n", "GET * HTTP/1.1\r\n\r\n",
                          "GET /api/pub/k/data/push_route_v1%00x HTTP/1.1\r\nHost: t\r\n\r\n",
                          "GET http://t/a%00 HTTP/1.1\r\nHost: t\r\n\r\n",
                          // Folded field lines (obs-fold), which proxies join differently.
                          "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\r\n\tb\r\n\r\n", "GET / HTTP/1.1\r\n Host: t\r\n\r\n",
                          "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"}) {
    TestClient c(s.port);
    c.Send(bad);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.pending(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request")
        << bad;
  }
}

TEST(HttpServerTest, TransferEncodingOtherThanChunkedIsRefusedAndCloses) {
  // Read as "no body", the bytes after such a header would be served as a
  // second request: the one answer is 400, and the connection closes.
  auto s = StartServer({.handler = Text("x")});
  for (std::string te : {"gzip", "identity", "chunked, gzip", "gzip, chunked", "xchunked",
                         "chunked\r\nTransfer-Encoding: chunked", "gzip\r\nTransfer-Encoding: chunked"}) {
    TestClient c(s.port);
    c.Send("POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + te +
           "\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.WaitClosed()) << te;
    EXPECT_EQ(c.pending(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request")
        << te;
  }
  TestClient c(s.port);  // chunked alone, in any case, is read as a body
  c.Send("POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServerTest, HeaderAndIdleTimeouts) {
  auto s = StartServer({.handler = Text("x"), .readHeaderTimeout = 200ms});
  TestClient silent(s.port);
  TestClient partial(s.port);
  partial.Send("GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_EQ(partial.pending(), "");

  // A keep-alive connection that goes quiet after its answer closes too. Its
  // request has all the time a slow machine may take to send it.
  auto quiet = StartServer({.handler = Text("x"), .readHeaderTimeout = 60s, .idleTimeout = 300ms});
  TestClient idle(quiet.port);
  ASSERT_TRUE(idle.Get("/"));
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return quiet.server->OpenConnections() == 0; }));
}

TEST(HttpServerTest, BodyLimitChosenByRouteBeforeReading) {
  Router rt;
  auto echo = [](Request& r) -> Reply {
    if (r.bodyTooLarge) return Response::Text(413, "request body too large");
    return Response::Text(200, "got " + std::to_string(r.body.size()));
  };
  rt.Handle("/small", Handler(echo, 16));
  rt.Handle("/default", Handler(echo));
  auto s = StartServer({.handler = rt.AsHandler()});

  auto post = [&](TestClient& c, const std::string& path, const std::string& body, const std::string& extra = "") {
    c.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body);
    return c.Read();
  };
  TestClient c(s.port);
  auto r = post(c, "/small", std::string(16, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 16");
  r = post(c, "/default", std::string(kDefaultBodyLimit, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 1048576");
  r = post(c, "/small", std::string(17, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large");
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // One byte over the default, announced: refused without waiting for it.
  TestClient big(s.port);
  big.Send("POST /default HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n");
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "request body too large");

  // Chunked bodies count after decoding.
  TestClient ch(s.port);
  ch.Send(
      "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  r = ch.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 16");
  ch.Send(
      "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n");
  r = ch.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  // Expect: 100-continue gets the go-ahead only within the limit.
  TestClient ex(s.port);
  ex.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(ex.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ex.Send("abcd");
  r = ex.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 4");
  ex.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\nExpect: 100-continue\r\n\r\n");
  r = ex.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// Bodies past the ordinary limit are read only for a caller the route's head
// check vouches for, asked before any of the body is read.
TEST(HttpServerTest, LargeBodiesOnlyForCallersTheHeadCheckGrants) {
  constexpr size_t kRoute = 4 * kDefaultBodyLimit;
  std::atomic<int> checks{0};
  auto echo = [](Request& r) -> Reply {
    if (r.bodyTooLarge) return Response::Text(413, "too large");
    return Response::Text(200, "got " + std::to_string(r.body.size()));
  };
  Router rt;
  rt.Handle("/vouched", Handler(echo, kRoute).WithHeadCheck([&](const Request& head) {
    ++checks;
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(head.ctx.Done());  // the exchange's own context, for a lookup
    return head.headers.Get("X-Grant") == "yes" ? kRoute : kDefaultBodyLimit;
  }));
  rt.Handle("/unvouched", Handler(echo, kRoute));
  auto s = StartServer({.handler = rt.AsHandler()});
  auto head = [](const std::string& path, size_t n, const std::string& extra = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n{}\r\n", path, n, extra);
  };

  struct Case {
    std::string name, path, grant;
    size_t length;
    int status;
    bool sendBody;  // false: answered from the head alone
  };
  for (const Case& c : std::vector<Case>{
           {"granted, exactly the route limit", "/vouched", "yes", kRoute, 200, true},
           {"granted, one byte over", "/vouched", "yes", kRoute + 1, 413, false},
           {"not granted, over the ordinary limit", "/vouched", "no", kDefaultBodyLimit + 1, 413, false},
           {"not granted, 24 MiB", "/vouched", "no", 24 * kDefaultBodyLimit, 413, false},
           {"not granted, within the ordinary limit", "/vouched", "no", kDefaultBodyLimit, 200, true},
           {"no head check: ordinary limit", "/unvouched", "yes", kDefaultBodyLimit + 1, 413, false},
       }) {
    TestClient cl(s.port);
    cl.Send(head(c.path, c.length, "X-Grant: " + c.grant + "\r\n"));
    if (c.sendBody) cl.Send(std::string(c.length, 'x'));
    auto r = cl.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "got " + std::to_string(c.length)) << c.name;
    }
  }
  // Asked only where the body may pass the ordinary limit.
  EXPECT_EQ(checks.load(), 2);

  // Chunked: the grant decides where reading stops.
  auto chunked = [&](const std::string& grant, size_t n) {
    TestClient cl(s.port);
    cl.Send("POST /vouched HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nX-Grant: " + grant + "\r\n\r\n" +
            fmt::format("{:x}\r\n", n) + std::string(n, 'y') + "\r\n0\r\n\r\n");
    auto r = cl.Read();
    return r ? r->status : 0;
  };
  EXPECT_EQ(chunked("yes", 2 * kDefaultBodyLimit), 200);
  EXPECT_EQ(chunked("no", 2 * kDefaultBodyLimit), 413);

  // Expect: 100-continue: no go-ahead for a caller refused the large body.
  TestClient ex(s.port);
  ex.Send(head("/vouched", 2 * kDefaultBodyLimit, "X-Grant: no\r\nExpect: 100-continue\r\n"));
  auto r = ex.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
}

// A trailer field over 64 KiB went unanswered: the field store threw out of
// the read, one log line a request, and the connection and its booking were
// held until the body timeout.
TEST(HttpServerTest, OversizedTrailerIsAnswered431AtOnce) {
  testing::internal::CaptureStderr();
  auto s = StartServer({.handler = Text("ok")});
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n";
  TestClient big(s.port);
  big.Send(head + "X-Big: " + std::string(70'000, 'a') + "\r\n\r\n");
  auto r = big.Read();
  ASSERT_TRUE(r);
  // Its body runs to the close.
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
  // A small trailer is read with its body.
  TestClient small(s.port);
  small.Send(head + "X-Small: b\r\n\r\n");
  r = small.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HttpServerTest, ThrowingHandlerAnswers500AndCloses) {
  auto s = StartServer({.handler = Handler([](Request&) -> Reply { throw std::runtime_error("bad"); })});
  TestClient c(s.port);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HttpServerTest, ResponseHeadersPresetByMiddlewareApply) {
  Handler inner([](Request& r) -> Reply {
    if (r.path == "/park") {
      return Reply::Wait(
          Park{.deadline = In(1ms), .then = [](Request&, WakeReason) -> Reply { return Response::Text(200, "late"); }});
    }
    Response resp = Response::Text(200, "now");
    resp.headers.Set("X-Own", "handler");
    return resp;
  });
  Handler h = inner.Wrap([](Request& r, const Handler& next) -> Reply {
    r.responseHeaders.Set("Access-Control-Allow-Origin", "*");
    r.responseHeaders.Set("X-Own", "middleware");
    r.responseHeaders.Set("Evil", "a\r\nInjected: 1");
    return next(r);
  });
  auto s = StartServer({.handler = h});
  TestClient c(s.port);
  auto r = c.Get("/now");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r->Header("x-own"), "handler");
  EXPECT_EQ(r->Header("evil"), "a  Injected: 1");
  EXPECT_EQ(r->Header("injected"), "");
  r = c.Get("/park");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r->Header("x-own"), "middleware");
}

// ---------------------------------------------------------------------------
// Parked requests

struct Waiters {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<WakeSlot>> slots;
  std::vector<std::string> outcomes;
  std::atomic<int> continuations{0};

  std::shared_ptr<WakeSlot> Slot(const std::string& k) {
    std::lock_guard lk(mu);
    auto& s = slots[k];
    if (!s) s = std::make_shared<WakeSlot>();
    return s;
  }
  void Record(std::string what) {
    std::lock_guard lk(mu);
    outcomes.push_back(std::move(what));
  }
  std::vector<std::string> Outcomes() {
    std::lock_guard lk(mu);
    return outcomes;
  }
};

const char* Name(WakeReason r) {
  switch (r) {
    case WakeReason::kWoken: return "woken";
    case WakeReason::kTimeout: return "timeout";
    case WakeReason::kCanceled: return "canceled";
  }
  return "?";
}

// GET /poll?k=<key>&ms=<timeout>: a long-poll on the slot of key.
Handler LongPoll(Waiters& w) {
  return Handler([&w](Request& r) -> Reply {
    auto slot = w.Slot(r.QueryValue("k"));
    int ms = std::stoi(r.QueryValue("ms").empty() ? "30000" : r.QueryValue("ms"));
    std::string key = r.QueryValue("k");
    return Reply::Wait(Park{.watch = slot->Watcher(),
                            .deadline = In(std::chrono::milliseconds(ms)),
                            .then = [&w, slot, key](Request& q, WakeReason why) -> Reply {
                              if (why == WakeReason::kWoken) slot->TakePending();
                              w.Record(key + ":" + Name(why) + (q.ctx.Done() ? ":done" : ""));
                              ++w.continuations;
                              return Response::Text(200, Name(why));
                            }});
  });
}

TEST(HttpParkTest, WokenByAnotherThreadTimedOutAndPendingWake) {
  Waiters w;
  auto s = StartServer({.handler = LongPoll(w)});

  TestClient c(s.port);
  c.Send("GET /poll?k=a HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1; }));
  std::thread([&] { w.Slot("a")->Notify(); }).join();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "woken");
  EXPECT_EQ(s.server->ParkedRequests(), 0u);

  // Same connection: a short deadline.
  r = c.Get("/poll?k=b&ms=20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "timeout");

  // A wake given before the park wakes it at once.
  w.Slot("c")->Notify();
  r = c.Get("/poll?k=c&ms=30000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "woken");
  EXPECT_EQ(w.Outcomes(), (std::vector<std::string>{"a:woken", "b:timeout", "c:woken"}));
}

TEST(HttpParkTest, ClientGoingAwayCancelsContextAndRunsContinuation) {
  Waiters w;
  std::atomic<bool> running{false};
  std::atomic<bool> running_saw_cancel{false};
  Router rt;
  rt.Handle("/poll", LongPoll(w));
  rt.Handle("/block", Handler([&](Request& r) -> Reply {
              // A running handler sees its context end when the client leaves;
              // its sleep outlasts the test's wait, so only that ends it in time.
              running = true;
              r.ctx.SleepFor(300s);
              running_saw_cancel = r.ctx.Done();
              return Response::Text(200, "late");
            }));
  auto s = StartServer({.handler = rt.AsHandler()});
  {
    TestClient c(s.port);
    c.Send("GET /poll?k=gone HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1; }));
    c.Reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return w.continuations.load() == 1; }));
  EXPECT_EQ(w.Outcomes(), (std::vector<std::string>{"gone:canceled:done"}));
  EXPECT_EQ(s.server->ParkedRequests(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return s.server->OpenConnections() == 0; }));

  {
    TestClient c(s.port);
    c.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
    // The handler itself says it runs: a busy worker may still be the
    // poll's, and a reset before the request was read cancels nothing.
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    c.Reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return running_saw_cancel.load(); }));
}

// A long-poll whose client half-closed after its request was cancelled at
// once, as if the client had gone. A half-close only says the client sends
// nothing more: the poll goes on to its wake or deadline and is answered,
// then the connection closes.
TEST(HttpParkTest, HalfClosedClientIsAnsweredAtTheEndOfItsWait) {
  Waiters w;
  auto s = StartServer({.handler = LongPoll(w)});
  for (const std::string end : {"timeout", "woken"}) {
    TestClient c(s.port);
    c.Send("GET /poll?k=" + end + "&ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
    c.ShutdownSend();
    ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1; })) << end;
    if (end == "woken") w.Slot(end)->Notify();
    auto r = c.Read();
    ASSERT_TRUE(r) << end;
    EXPECT_EQ(r->body, end);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(w.Outcomes(), (std::vector<std::string>{"timeout:timeout", "woken:woken"}));
}

TEST(HttpParkTest, ManyParkedRequestsHoldNoThreads) {
  Waiters w;
  constexpr int kN = 200;
  auto s = StartServer({.handler = LongPoll(w), .pool = {.maxThreads = 2, .keepThreads = 2}});
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kN; ++i) {
    clients.push_back(std::make_unique<TestClient>(s.port));
    clients.back()->Send("GET /poll?k=k" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == kN; }));
  EXPECT_LE(s.server->Pool().Threads(), 2u);
  std::thread waker([&] {
    for (int i = 0; i < kN; ++i) w.Slot("k" + std::to_string(i))->Notify();
  });
  waker.join();
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "woken");
  }
  EXPECT_EQ(w.continuations.load(), kN);
}

// One client's requests stuck in a handler (sends queued on a lock) hold
// neither the routes that never block, which answer on the I/O thread even
// when every worker is held, nor other clients' turns on the pool.
TEST(HttpServerTest, BlockedClientsHoldNeitherInlineRoutesNorOtherClients) {
  struct Case {
    std::string name;
    size_t threads;  // the flood may hold every one of them, or all but one
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"health", 2, "GET /health HTTP/1.1\r\nHost: t\r\nX-Client: flood\r\n\r\n", "up"},
      {"404", 2, "GET /nowhere HTTP/1.1\r\nHost: t\r\nX-Client: flood\r\n\r\n", "404 page not found\n"},
      {"other client", 3, "GET /poll HTTP/1.1\r\nHost: t\r\nX-Client: other\r\n\r\n", "events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> blocked{0};
    Router rt;
    rt.Handle("/health", Handler([](Request&) -> Reply { return Response::Text(200, "up"); }).Inline());
    rt.Handle("/send", Handler([&](Request&) -> Reply {
                ++blocked;
                gate.wait();
                return Response::Text(200, "sent");
              }));
    rt.Handle("/poll", Text("events"));
    auto s = StartServer({.handler = rt.AsHandler(),
                          .pool = {.maxThreads = c.threads, .keepThreads = c.threads, .perKeyThreads = 2},
                          .clientKey = [](const Request& r) { return r.headers.Get("X-Client"); }});
    constexpr int kSends = 5;
    std::vector<std::unique_ptr<TestClient>> senders;
    for (int i = 0; i < kSends; ++i) {
      senders.push_back(std::make_unique<TestClient>(s.port));
      senders.back()->Send("POST /send HTTP/1.1\r\nHost: t\r\nX-Client: flood\r\nContent-Length: 0\r\n\r\n");
    }
    // The flood runs on two threads; its other requests wait without one.
    ASSERT_TRUE(WaitUntil([&] { return blocked.load() == 2 && s.server->Pool().Queued() == kSends - 2; }));
    {
      TestClient client(s.port);
      client.Send(c.request);
      auto r = client.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_EQ(blocked.load(), 2);
    open.set_value();
    for (auto& sender : senders) {
      auto r = sender->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "sent");
    }
  }
}

// ---------------------------------------------------------------------------
// Bounds: each answers or pauses, says so once per episode, and recovers.

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void ExpectBusy(const std::optional<TestClient::Resp>& r, std::string_view message, std::string_view retry) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("retry-after"), retry);
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, R"({"error":"service_unavailable","message":")" + std::string(message) + "\"}\n");
}

// The held clients are answered `body` once the load goes; then `over` is
// served again (`again` answers `want`), and the log names the bound once
// when reached and once when cleared.
void ExpectRecovered(std::vector<std::unique_ptr<TestClient>>& held, std::string_view body, TestClient& over,
                     const std::string& again, std::string_view want, std::string_view reached,
                     std::string_view cleared) {
  for (auto& c : held) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
  auto r = over.Get(again);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, want);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, reached), 1u) << log;
  EXPECT_EQ(Count(log, cleared), 1u) << log;
}

TEST(HttpBoundsTest, ConnectionLimitPausesAcceptingUntilOneCloses) {
  constexpr size_t kMax = 10;
  testing::internal::CaptureStderr();
  auto s = StartServer({.handler = Text("ok"), .maxConnections = kMax});
  std::vector<std::unique_ptr<TestClient>> held;
  for (size_t i = 0; i < kMax; ++i) held.push_back(std::make_unique<TestClient>(s.port));
  ASSERT_TRUE(WaitUntil([&] { return s.server->OpenConnections() == kMax; }));
  // Beyond the limit the kernel completes the handshake, but nothing reads.
  TestClient late1(s.port), late2(s.port), probe(s.port);
  ASSERT_TRUE(late1.ok() && late2.ok() && probe.ok());
  late1.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  late2.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  probe.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_FALSE(probe.ReadSome(300ms));  // its time-out closes it
  EXPECT_EQ(s.server->OpenConnections(), kMax);
  // Each close lets one more in; the episode is logged once.
  held[0]->Close();
  auto r = late1.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  held[1]->Close();
  r = late2.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  held.clear();
  late1.Close();
  late2.Close();
  ASSERT_TRUE(WaitUntil([&] { return s.server->OpenConnections() == 0; }));
  TestClient after(s.port);
  r = after.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "http: connection limit reached (10 open); accepting paused"), 1u) << log;
  EXPECT_EQ(Count(log, "http: open connections back under the limit ("), 1u) << log;
}

// 260 idle keep-alive connections from one address left another client
// timing out.
// A peer exempt from per-address bounds (loopback by default, a trusted
// proxy when the process says so) carries no address: behind a proxy every
// client would otherwise share the proxy's one share.
TEST(HttpServerTest, RequestContextCarriesThePeerAddressUnlessExempt) {
  const Handler echo([](Request& r) -> Reply { return Response::Text(200, RemoteAddressFromContext(r.ctx)); });
  struct Case {
    std::function<bool(std::string_view)> exempt;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{[](std::string_view) { return false; }, "127.0.0.1"},
                                         {nullptr, ""},
                                         {[](std::string_view ip) { return ip == "127.0.0.1"; }, ""}}) {
    auto s = StartServer({.handler = echo, .perAddressUnlimited = c.exempt});
    TestClient client(s.port);
    auto r = client.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want);
  }
  EXPECT_EQ(RemoteAddressFromContext(Context::Background()), "");
}

TEST(HttpBoundsTest, OneAddressCannotHoldEveryConnection) {
  auto s = StartServer({.handler = Text("ok"),
                        .maxConnections = 8,
                        .maxConnectionsPerAddress = 3,
                        .perAddressUnlimited = [](std::string_view) { return false; }});
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<TestClient>(s.port));
  ASSERT_TRUE(WaitUntil([&] { return s.server->OpenConnections() == 3; }));
  TestClient over(s.port);
  over.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_TRUE(over.pending().empty());
  EXPECT_EQ(s.server->OpenConnections(), 3u);
  // A closed one gives its place back.
  held[0]->Close();
  ASSERT_TRUE(WaitUntil([&] { return s.server->OpenConnections() == 2; }));
  TestClient again(s.port);
  auto r = again.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");

  // The loopback addresses have no such bound unless told otherwise.
  auto local = StartServer({.handler = Text("ok"), .maxConnections = 8, .maxConnectionsPerAddress = 1});
  TestClient a(local.port), b(local.port);
  EXPECT_EQ(b.Get("/")->body, "ok");
  EXPECT_EQ(a.Get("/")->body, "ok");
}

// 48 unauthenticated 24 MiB bodies took a relay from 40 MiB to 1.2 GB.
TEST(HttpBoundsTest, BufferedBodiesShareOneBudget) {
  testing::internal::CaptureStderr();
  auto s =
      StartServer({.handler = Text("ok"), .readBodyTimeout = kHeld, .maxBufferedBodyBytes = 1000, .bodyGrace = kHeld});
  auto post = [](size_t n) { return fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", n); };
  // A slow body holds its share while it arrives (never cut for its pace
  // here, however long the test takes).
  TestClient slow(s.port);
  slow.Send(post(800) + std::string(100, 'a'));
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 800; }));
  TestClient refused(s.port);
  refused.Send(post(300) + std::string(300, 'b'));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(refused.pending().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.pending();
  EXPECT_NE(refused.pending().find("Retry-After: 1\r\n"), std::string::npos);
  // A chunked body counts its route's limit; what fits is served.
  TestClient chunked(s.port);
  chunked.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.WaitClosed());
  EXPECT_TRUE(chunked.pending().starts_with("HTTP/1.1 503 ")) << chunked.pending();
  TestClient fits(s.port);
  fits.Send(post(200) + std::string(200, 'c'));
  auto r = fits.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Once the slow body has been served its share is back.
  slow.Send(std::string(700, 'a'));
  r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  slow.Close();
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
  TestClient again(s.port);
  again.Send(post(900) + std::string(900, 'd'));
  r = again.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "http: buffered request bodies reached the limit (1000 bytes); refusing bodies with 503"), 1u)
      << log;
  EXPECT_EQ(Count(log, "http: buffered request bodies back under the limit ("), 1u) << log;
}

// One address declaring 1 MiB bodies on 256 connections and sending a byte of
// each made every other client's body answer 503 for about 50 s. Bodies are
// booked a little ahead of what has arrived, and one caller's bodies keep
// to its share.
TEST(HttpBoundsTest, BodiesAreBookedAsTheyArriveWithinEachCallersShare) {
  constexpr size_t kK = 1024;
  // A whole of 256 KiB: 32 KiB a caller; a body with a byte of it books 4 KiB.
  // Held bodies are never cut for their pace or time while the test runs.
  auto s = StartServer({.handler = Text("ok"),
                        .readBodyTimeout = kHeld,
                        .perAddressUnlimited = [](std::string_view) { return false; },
                        .maxBufferedBodyBytes = 256 * kK,
                        .bodyGrace = kHeld,
                        .bodyCaller = [](const Request& r) { return r.headers.Get("X-Caller"); }});
  auto post = [](const std::string& caller, size_t n) {
    return fmt::format("POST / HTTP/1.1\r\nHost: t\r\nX-Caller: {}\r\nContent-Length: {}\r\n\r\n", caller, n);
  };
  // Declared megabytes that never come hold a little each: eight of one
  // caller fill its share, not the budget.
  std::vector<std::unique_ptr<TestClient>> held;
  for (size_t i = 1; i <= 8; ++i) {
    held.push_back(std::make_unique<TestClient>(s.port));
    held.back()->Send(post("a", 1024 * kK) + "x");
    ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == i * 4 * kK; })) << i;
  }
  // The same caller's next body is refused before any of it is read...
  TestClient over(s.port);
  over.Send(post("a", 100) + std::string(100, 'x'));
  EXPECT_TRUE(over.WaitClosed());
  EXPECT_TRUE(over.pending().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << over.pending();
  EXPECT_NE(over.pending().find("Retry-After: 1\r\n"), std::string::npos);
  // ...and another caller's same body is served, as is one counted under
  // no caller.
  for (const std::string caller : {"b", ""}) {
    TestClient other(s.port);
    other.Send(post(caller, 100) + std::string(100, 'x'));
    auto r = other.Read();
    ASSERT_TRUE(r) << caller;
    EXPECT_EQ(r->status, 200) << caller;
  }
  // A body that does arrive books its bytes as they come, and one that
  // meets the share on the way is cut off there.
  held.resize(6);
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 6 * 4 * kK; }));
  TestClient growing(s.port);
  growing.Send(post("a", 1024 * kK) + std::string(40 * kK, 'y'));
  EXPECT_TRUE(growing.WaitClosed());
  EXPECT_TRUE(growing.pending().starts_with("HTTP/1.1 503 ")) << growing.pending();
  held.clear();
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
  // With its share back the caller's whole body is read.
  TestClient whole(s.port);
  whole.Send(post("a", 200 * kK) + std::string(200 * kK, 'z'));
  auto r = whole.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Eight addresses trickling a byte every two seconds into declared
// megabytes held the whole body budget for as long as they went on. A body
// slower than the floor after its grace is cut with 408 and gives its
// booking back; one that keeps the pace is read however long it takes. The
// floor is low, so that each part of the paced body buys it far more time
// than a slow machine may take to send the next.
TEST(HttpBoundsTest, BodiesSlowerThanTheFloorAreCut) {
  testing::internal::CaptureStderr();
  auto s = StartServer({.handler = Text("ok"), .bodyMinBytesPerSecond = 10, .bodyGrace = 300ms});
  auto post = [](size_t n) { return fmt::format("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", n); };
  TestClient slow(s.port);
  slow.Send(post(kDefaultBodyLimit) + "x");
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 4096; }));
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(slow.pending().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << slow.pending();
  EXPECT_NE(slow.pending().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));

  // Its pace is the average since the body began: 6,000 bytes over about
  // two seconds, long past the grace, keep ahead of 10 a second (each 500
  // bytes buy it 50 s).
  TestClient paced(s.port);
  paced.Send(post(6000));
  for (int i = 0; i < 12; ++i) {
    paced.Send(std::string(500, 'p'));
    std::this_thread::sleep_for(150ms);
  }
  auto r = paced.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // No line per cut body.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Clients filling every body's room held back the mesh's peer calls and
// handshakes too. A route whose head check grants the reserve reads its body
// from the part no client can take, within one caller's share of it.
TEST(HttpBoundsTest, PeerBodiesFindTheReserveWhenClientsHoldTheRest) {
  constexpr size_t kMiB = kDefaultBodyLimit;
  Router rt;
  rt.Handle("/peer", Text("peer")
                         .WithBodyGrant([](const Request& head) {
                           const std::string peer = head.headers.Get("X-Peer");
                           return BodyGrant{kDefaultBodyLimit, peer.empty() ? "" : "peer:" + peer,
                                            peer.empty() ? BodyReserve::kNone : BodyReserve::kVouched};
                         })
                         .WithReservedBodies([](const Request&) { return true; }));
  rt.Handle("/", Text("ok"));
  // A whole of 4 MiB with 1 MiB reserved: 128 KiB a caller there. Held
  // bodies are never cut for their pace or time while the test runs.
  auto s = StartServer({.handler = rt.AsHandler(),
                        .readBodyTimeout = kHeld,
                        .maxBufferedBodyBytes = 4 * kMiB,
                        .bodyGrace = kHeld,
                        .bodyReserveBytes = kMiB});
  auto post = [](const std::string& path, const std::string& peer, size_t n) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nX-Peer: {}\r\nContent-Length: {}\r\n\r\n", path, peer, n);
  };
  // Loopback counts under no address: three nearly whole bodies fill the
  // clients' 3 MiB.
  std::vector<std::unique_ptr<TestClient>> held;
  auto hold = [&](const std::string& path, const std::string& peer, size_t sent) {
    held.push_back(std::make_unique<TestClient>(s.port));
    held.back()->Send(post(path, peer, kMiB) + std::string(sent, 'h'));
  };
  for (int i = 0; i < 3; ++i) hold("/", "", kMiB - 1);
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 3 * kMiB; }));
  auto answer = [&](const std::string& path, const std::string& peer) {
    TestClient c(s.port);
    c.Send(post(path, peer, 100) + std::string(100, 'b'));
    auto r = c.Read();
    return r ? r->status : 0;
  };
  // A client's body, and a peer route's body its head check does not
  // vouch for, find no room; a vouched peer's does.
  EXPECT_EQ(answer("/", ""), 503);
  EXPECT_EQ(answer("/peer", ""), 503);
  EXPECT_EQ(answer("/peer", "a"), 200);
  // One peer holds at most its share of the reserve: a second body of the
  // one holding 100 KiB of it meets the share, another peer's does not. The
  // answered body's booking goes when the server has finished writing, which
  // may be after the client has read the answer.
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 3 * kMiB; }));
  hold("/peer", "a", 100 * 1024);
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() > 3 * kMiB + 100 * 1024; }));
  TestClient second(s.port);
  second.Send(post("/peer", "a", kMiB) + std::string(40 * 1024, 's'));
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(second.pending().starts_with("HTTP/1.1 503 ")) << second.pending();
  EXPECT_EQ(answer("/peer", "b"), 200);
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
}

// Ten addresses holding handshake bodies, which anyone may send, took the
// whole reserve, and a peer's call over its session found no room. Bodies
// granted the reserve for anyone keep to a quarter of it, each address to an
// eighth of that.
TEST(HttpBoundsTest, HandshakesLeaveThePeersTheRestOfTheReserve) {
  constexpr size_t kMiB = kDefaultBodyLimit;
  constexpr size_t kHandshake = 4096;  // booked whole from its first byte
  Router rt;
  rt.Handle("/peer", Text("peer")
                         .WithBodyGrant([](const Request&) {
                           return BodyGrant{kDefaultBodyLimit, "peer:a", BodyReserve::kVouched};
                         })
                         .WithReservedBodies([](const Request&) { return true; }));
  rt.Handle("/handshake", Text("handshake", kHandshake)
                              .WithBodyGrant([](const Request&) {
                                return BodyGrant{kHandshake, "", BodyReserve::kAnyone};
                              })
                              .WithReservedBodies([](const Request&) { return true; }));
  rt.Handle("/", Text("ok"));
  // Clients' 1 MiB and a reserve of 256 KiB: 64 KiB for handshakes there,
  // 8 KiB (two bodies) an address; 32 KiB a caller in the whole reserve.
  // Bodies count under the address a header names, as behind a proxy, and
  // the held ones are not cut for their pace or time.
  auto s = StartServer({.handler = rt.AsHandler(),
                        .readBodyTimeout = kHeld,
                        .maxBufferedBodyBytes = kMiB + kMiB / 4,
                        .bodyGrace = kHeld,
                        .bodyReserveBytes = kMiB / 4,
                        .bodyCaller = [](const Request& r) { return std::string(r.headers.Get("X-Addr")); }});
  auto post = [](const std::string& path, const std::string& address, size_t n) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nX-Addr: {}\r\nContent-Length: {}\r\n\r\n", path, address, n);
  };
  std::vector<std::unique_ptr<TestClient>> held;
  auto hold = [&](const std::string& path, const std::string& address, size_t n) {
    held.push_back(std::make_unique<TestClient>(s.port));
    held.back()->Send(post(path, address, n) + std::string(n - 1, 'h'));
  };
  hold("/", "", kMiB);
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == kMiB; }));
  // Ten addresses, eight handshakes each: before, 320 KiB of them held all
  // of the reserve.
  for (int a = 0; a < 10; ++a) {
    for (int i = 0; i < 8; ++i) hold("/handshake", "10.1.0." + std::to_string(a), kHandshake);
  }
  // Each is held or refused.
  std::vector<bool> answered(held.size());
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 1; i < held.size(); ++i) answered[i] = answered[i] || held[i]->HasAnswer();
    const size_t holding = (s.server->BufferedBodyBytes() - kMiB) / kHandshake;
    return std::count(answered.begin(), answered.end(), true) + holding == 80;
  }));
  auto answer = [&](const std::string& path, const std::string& address, size_t n) {
    TestClient c(s.port);
    c.Send(post(path, address, n) + std::string(n, 'b'));
    auto r = c.Read();
    return r ? r->status : 0;
  };
  // The peer's call finds the rest of the reserve; a whole handshake from
  // an address that holds nothing finds the handshakes' part full, as a
  // client's body finds its own.
  EXPECT_EQ(answer("/peer", "10.2.0.1", 20 * 1024), 200);
  EXPECT_EQ(answer("/handshake", "10.2.0.2", kHandshake), 503);
  EXPECT_EQ(answer("/", "10.2.0.3", 100), 503);
  // Sixteen handshakes are held, at most two of each address; the others
  // were refused.
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == kMiB + 64 * 1024; }));
  for (int a = 0; a < 10; ++a) {
    EXPECT_LE(std::count(answered.begin() + 1 + 8 * a, answered.begin() + 9 + 8 * a, false), 2) << a;
  }
  for (size_t i = 1; i < held.size(); ++i) {
    if (!answered[i]) continue;
    EXPECT_TRUE(held[i]->WaitClosed());
    EXPECT_TRUE(held[i]->pending().starts_with("HTTP/1.1 503 ")) << held[i]->pending();
  }
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
  EXPECT_EQ(answer("/handshake", "10.2.0.2", kHandshake), 200);
}

// Bodies read past the ordinary limit count under the caller their grant
// names (a session's identity, a peer session) and together keep to half
// the budget, so that small bodies always find room.
TEST(HttpBoundsTest, GrantedBodiesKeepToTheirCallerAndTheirPart) {
  constexpr size_t kRoute = 4 * kDefaultBodyLimit;
  Router rt;
  rt.Handle("/large", Text("ok", kRoute).WithBodyGrant([](const Request& head) {
    return BodyGrant{kRoute, head.headers.Get("X-Identity")};
  }));
  rt.Handle("/", Text("ok"));
  // A whole of 16 MiB: 2 MiB a caller, 8 MiB for granted bodies.
  auto s = StartServer({.handler = rt.AsHandler(),
                        .readBodyTimeout = kHeld,
                        .maxBufferedBodyBytes = 16 * kDefaultBodyLimit,
                        .bodyGrace = kHeld});
  auto post = [](const std::string& path, const std::string& identity, size_t n) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nX-Identity: {}\r\nContent-Length: {}\r\n\r\n", path, identity,
                       n);
  };
  // Loopback counts under no address here: the identities alone bound it.
  // One identity: its first 3 MiB body is read whole; a second waits for it.
  std::vector<std::unique_ptr<TestClient>> held;
  auto hold = [&](const std::string& identity, size_t bytes) {
    held.push_back(std::make_unique<TestClient>(s.port));
    held.back()->Send(post("/large", identity, kRoute) + std::string(bytes, 'x'));
  };
  hold("id:1", 3 * kDefaultBodyLimit);
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() >= 3 * kDefaultBodyLimit; }));
  TestClient second(s.port);
  second.Send(post("/large", "id:1", kRoute) + "x");
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(second.pending().starts_with("HTTP/1.1 503 ")) << second.pending();
  // Other identities fill the granted part: 8 MiB in all.
  hold("id:2", 3 * kDefaultBodyLimit);
  ASSERT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() >= 6 * kDefaultBodyLimit; }));
  TestClient third(s.port);
  third.Send(post("/large", "id:3", kRoute) + std::string(3 * kDefaultBodyLimit, 'x'));
  EXPECT_TRUE(third.WaitClosed());
  EXPECT_TRUE(third.pending().starts_with("HTTP/1.1 503 ")) << third.pending();
  // An ordinary body is still read and served.
  TestClient small(s.port);
  small.Send(post("/", "", 1000) + std::string(1000, 's'));
  auto r = small.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return s.server->BufferedBodyBytes() == 0; }));
}

TEST(HttpBoundsTest, FullServerClosesTheLongestIdleKeepAliveFirst) {
  constexpr size_t kMax = 4;
  auto s = StartServer({.handler = Text("ok"), .maxConnections = kMax});
  std::vector<std::unique_ptr<TestClient>> idle;
  // The server marks a connection idle once its answer is written, which
  // under load can come after the client has read it: each new idle
  // connection waits for its mark, so the idle order is the request order.
  auto addIdle = [&](size_t idleAfter) {
    idle.push_back(std::make_unique<TestClient>(s.port));
    auto r = idle.back()->Get("/");
    ASSERT_TRUE(r);
    ASSERT_TRUE(WaitUntil([&] { return s.server->IdleConnections() == idleAfter; }));
    std::this_thread::sleep_for(5ms);  // distinct idle times
  };
  for (size_t i = 0; i + 1 < kMax; ++i) addIdle(i + 1);
  // One place left: a new client takes it, and the server, full, closes the
  // longest idle connection instead of pausing; the others are left alone.
  for (size_t round = 0; round < 2; ++round) {
    TestClient fresh(s.port);
    auto r = fresh.Get("/", "Connection: close\r\n");
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(idle[round]->WaitClosed()) << round;
    ASSERT_TRUE(WaitUntil([&] { return s.server->OpenConnections() == kMax - 2; })) << round;
    addIdle(kMax - 1);
  }
  auto r = idle[2]->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpBoundsTest, ParkedLimitAnswers503AfterTheContinuationRan) {
  constexpr int kMax = 10;
  Waiters w;
  testing::internal::CaptureStderr();
  auto s = StartServer({.handler = LongPoll(w), .maxParked = kMax});
  std::vector<std::unique_ptr<TestClient>> parked;
  for (int i = 0; i < kMax; ++i) {
    parked.push_back(std::make_unique<TestClient>(s.port));
    parked.back()->Send("GET /poll?k=p" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == kMax; }));
  TestClient over(s.port);
  for (int i = 0; i < 3; ++i) ExpectBusy(over.Get("/poll?k=over"), "too many parked requests", "5");
  // Each refused park still let its waiter go, told it was cancelled.
  EXPECT_EQ(w.Outcomes(), (std::vector<std::string>(3, "over:canceled:done")));
  EXPECT_EQ(s.server->ParkedRequests(), static_cast<size_t>(kMax));
  for (int i = 0; i < kMax; ++i) w.Slot("p" + std::to_string(i))->Notify();
  ExpectRecovered(parked, "woken", over, "/poll?k=again&ms=10", "timeout",
                  "http: parked request limit reached (10 parked); answering 503",
                  "http: parked requests back under the limit (");
}

TEST(HttpBoundsTest, QueueLimitAnswers503FromTheIOThread) {
  constexpr int kMax = 10;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  Router rt;
  std::atomic<int> running{0};
  rt.Handle("/send", Handler([&](Request&) -> Reply {
              ++running;
              gate.wait();
              return Response::Text(200, "sent");
            }));
  testing::internal::CaptureStderr();
  auto s = StartServer({.handler = rt.AsHandler(), .maxQueued = kMax, .pool = {.maxThreads = 1, .keepThreads = 1}});
  // One runs (and holds the only worker), the rest fill the queue.
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < kMax + 1; ++i) {
    waiting.push_back(std::make_unique<TestClient>(s.port));
    waiting.back()->Send("GET /send HTTP/1.1\r\nHost: t\r\n\r\n");
    if (i == 0) {
      ASSERT_TRUE(WaitUntil([&] { return running.load() == 1; }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server->Pool().Queued() == static_cast<size_t>(kMax); }));
  TestClient over(s.port);
  for (int i = 0; i < 3; ++i) ExpectBusy(over.Get("/send"), "too many queued requests", "1");
  open.set_value();
  ExpectRecovered(waiting, "sent", over, "/send", "sent",
                  "http: worker queue limit reached (10 waiting); answering 503",
                  "http: worker queue back under the limit (");
}

// GET /events: a stream; each wake of slot "ev" sends the next event, the
// third one ends it; cancellation ends it with "event: bye".
struct EventState {
  Waiters* w;
  std::shared_ptr<WakeSlot> slot;
  int count = 0;
};

Reply EventStep(const std::shared_ptr<EventState>& st, WakeReason why);

Park EventPark(std::shared_ptr<EventState> st) {
  auto watch = st->slot->Watcher();
  return Park{.watch = std::move(watch), .deadline = In(30s), .then = [st](Request&, WakeReason why) {
                return EventStep(st, why);
              }};
}

Reply EventStep(const std::shared_ptr<EventState>& st, WakeReason why) {
  st->w->Record(std::string("ev:") + Name(why));
  if (why == WakeReason::kCanceled) return Reply::End("event: bye\n\n");
  st->slot->TakePending();
  ++st->count;
  if (st->count == 3) return Reply::End("data: 3\n\n");
  return Reply::Chunk("data: " + std::to_string(st->count) + "\n\n", EventPark(st));
}

Handler Events(Waiters& w) {
  return Handler([&w](Request&) -> Reply {
    auto st = std::make_shared<EventState>(EventState{&w, w.Slot("ev")});
    Response head;
    head.headers.Set("Content-Type", "text/event-stream");
    head.headers.Set("Cache-Control", "no-cache");
    return Reply::Stream(std::move(head), "data: 0\n\n", EventPark(st));
  });
}

TEST(HttpParkTest, ServerSentEventsStreamChunksThenKeepsConnection) {
  Waiters w;
  Router rt;
  rt.Handle("/events", Events(w));
  rt.Handle("/after", Text("after"));
  auto s = StartServer({.handler = rt.AsHandler()});
  TestClient c(s.port);
  c.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head;
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n", &head));
  head += "\r\n";
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  ASSERT_TRUE(c.ReadUntil("9\r\ndata: 0\n\n\r\n"));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1; }));
    w.Slot("ev")->Notify();
    ASSERT_TRUE(c.ReadUntil("9\r\ndata: " + std::to_string(i) + "\n\n\r\n"));
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1; }));
  w.Slot("ev")->Notify();
  ASSERT_TRUE(c.ReadUntil("9\r\ndata: 3\n\n\r\n0\r\n\r\n"));
  EXPECT_EQ(c.pending(), "");
  auto r = c.Get("/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "after");
}

TEST(HttpParkTest, ShutdownAfterBaseCancelAnswersEveryParkedRequest) {
  Waiters w;
  Context base = Context::Background().WithCancel();
  Router rt;
  rt.Handle("/poll", LongPoll(w));
  rt.Handle("/events", Events(w));
  auto l = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(l);
  uint16_t port = l->Port();
  Server server({.handler = rt.AsHandler(), .baseContext = base, .ioThreads = 2});
  Status served;
  std::jthread serving([&] { served = server.Serve(std::move(*l)); });
  struct CloseOnExit {
    Server& s;
    ~CloseOnExit() { s.Close(); }
  } close_on_exit{server};

  std::vector<std::unique_ptr<TestClient>> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(std::make_unique<TestClient>(port));
    polls.back()->Send("GET /poll?k=s" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  TestClient stream(port);
  stream.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(stream.ReadUntil("data: 0\n\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return server.ParkedRequests() == 4; }));

  base.Cancel();
  for (auto& c : polls) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "canceled");
    // The answer goes out before the shutdown; the connection closes after it.
  }
  ASSERT_TRUE(stream.ReadUntil("c\r\nevent: bye\n\n\r\n0\r\n\r\n"));

  auto st = server.Shutdown(Context::Background().WithTimeout(60s));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  serving.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().Is(ErrServerClosed));
  EXPECT_EQ(server.OpenConnections(), 0u);
  for (auto& c : polls) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(stream.WaitClosed());
  auto outcomes = w.Outcomes();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"ev:canceled", "s0:canceled:done", "s1:canceled:done", "s2:canceled:done"}));
}

TEST(HttpParkTest, ShutdownWaitsForRunningHandlerThenCloseForcesParked) {
  Waiters w;
  std::atomic<bool> release{false};
  std::atomic<bool> slowRunning{false};
  Router rt;
  rt.Handle("/poll", LongPoll(w));
  rt.Handle("/slow", Handler([&](Request&) -> Reply {
              slowRunning = true;
              while (!release.load()) std::this_thread::sleep_for(1ms);
              return Response::Text(200, "slow done");
            }));
  auto s = StartServer({.handler = rt.AsHandler()});
  TestClient idle(s.port);
  ASSERT_TRUE(idle.Get("/poll?k=x&ms=1"));
  TestClient slow(s.port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  TestClient parked(s.port);
  parked.Send("GET /poll?k=p HTTP/1.1\r\nHost: t\r\n\r\n");
  // The pool's kept threads start with it, so a busy count does not show
  // that the slow handler runs: it says so itself.
  ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1 && slowRunning.load(); }));

  // The parked request keeps the shutdown from completing (no base cancel).
  auto st = s.server->Shutdown(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(idle.WaitClosed());  // idle keep-alive connections close at once
  TestClient late(s.port);
  EXPECT_FALSE(late.ok() && late.Get("/poll?k=z&ms=1"));  // no longer accepting

  release = true;
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->Header("connection"), "close");

  s.server->Close();
  EXPECT_TRUE(parked.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return w.continuations.load() == 2; }));
  EXPECT_EQ(w.Outcomes().back(), "p:canceled:done");
}

// ---------------------------------------------------------------------------
// TLS

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("qel-http-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A self-signed P-256 certificate for localhost, as PEM files.
void MakeSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

TEST(HttpTlsTest, ServesOverTlsWithPemFiles) {
  TempDir dir;
  std::string cert = (dir.path / "cert.pem").string();
  std::string key = (dir.path / "key.pem").string();
  MakeSelfSigned(cert, key);

  Waiters w;
  Router rt;
  rt.Handle("/hello", Handler([](Request& r) -> Reply { return Response::Text(200, r.tls ? "tls" : "plain"); }));
  rt.Handle("/poll", LongPoll(w));
  auto s = StartServer({.handler = rt.AsHandler(), .tlsCertFile = cert, .tlsKeyFile = key});

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  TestClient c(s.port, &ctx);
  ASSERT_TRUE(c.ok());
  auto r = c.Get("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls");
  // A parked request over TLS, woken, then the same connection again.
  c.Send("GET /poll?k=t HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return s.server->ParkedRequests() == 1; }));
  w.Slot("t")->Notify();
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "woken");
  r = c.Get("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls");

  // A plain client gets nowhere.
  TestClient plain(s.port);
  plain.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_EQ(plain.pending().find("tls"), std::string::npos);
}

TEST(HttpTlsTest, UnreadableFilesFailStart) {
  auto l = Listener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(l);
  Server server({.handler = Text("x"), .tlsCertFile = "/nonexistent/cert.pem", .tlsKeyFile = "/nonexistent/key.pem"});
  auto st = server.Start(std::move(*l));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open /nonexistent/cert.pem: no such file or directory");

  TempDir dir;
  std::string junk = (dir.path / "junk.pem").string();
  std::ofstream(junk) << "not a certificate\n";
  auto l2 = Listener::Listen("127.0.0.1", "0");
  Server server2({.handler = Text("x"), .tlsCertFile = junk, .tlsKeyFile = junk});
  st = server2.Start(std::move(*l2));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("tls: failed to load certificate: ", 0), 0u) << st.error().Text();
}

}  // namespace
}  // namespace qel::base::http
