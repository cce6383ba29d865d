#include "qel/base/http/endpoint_policy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qel::base::http {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// A text that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default IPAddr, which is no address. ASSERT cannot be used here because it returns void.
IPAddr IP(std::string_view text) {
  auto ip = IPAddr::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IPAddr{});
}

// A resolver answering from a function, counting its lookups.
class FuncResolver final : public IPResolver {
 public:
  using Fn = std::function<Result<std::vector<IPAddr>>(const std::string& host, int call)>;
  explicit FuncResolver(Fn fn) : fn_(std::move(fn)) {}
  Result<std::vector<IPAddr>> LookupIPAddr(const Context&, const std::string& host) const override {
    // The answer function gets the number of earlier lookups, so the first call sees 0. This lets
    // a resolver change its answer between validation and connection.
    return fn_(host, calls_++);
  }
  int Calls() const { return calls_.load(); }

 private:
  Fn fn_;
  // Mutable because LookupIPAddr is const, and atomic so that lookups from several threads still
  // get distinct numbers.
  mutable std::atomic<int> calls_{0};
};

// Names used throughout: every answer is fixed.
std::shared_ptr<FuncResolver> FixedNames() {
  return std::make_shared<FuncResolver>([](const std::string& host, int) -> Result<std::vector<IPAddr>> {
    if (host == "relay.example") return std::vector<IPAddr>{IP("8.8.8.8"), IP("2606:4700::1111")};
    // One public and one private address: the host passes only if both do, so this name is refused
    // unless private networks are allowed.
    if (host == "mixed.example") return std::vector<IPAddr>{IP("8.8.8.8"), IP("10.0.0.1")};
    if (host == "loop.example") return std::vector<IPAddr>{IP("127.0.0.1"), IP("::1")};
    // Tells "all addresses are loopback" from "some address is loopback".
    if (host == "half-loop.example") return std::vector<IPAddr>{IP("127.0.0.1"), IP("8.8.8.8")};
    // A lookup that succeeds with no addresses. It has its own refusal, apart from the failed
    // lookup below.
    if (host == "empty.example") return std::vector<IPAddr>{};
    return Fail(Error(fmt::format("lookup {}: no such host", host)));
  });
}

// The switches a test row may turn on; the default is the strictest policy. Link-local is left out
// on purpose of the table format: Policy() leaves it off and a test sets it on the policy itself.
struct Flags {
  bool http = false;
  bool priv = false;
  bool loop = false;
};

// The default resolver is made anew at each call, so policies built without one do not share a
// lookup count.
EndpointPolicy Policy(Flags f, std::shared_ptr<const IPResolver> r = FixedNames()) {
  return EndpointPolicy{
      .resolver = std::move(r), .allowHTTP = f.http, .allowPrivateNetworks = f.priv, .allowLoopback = f.loop};
}

TEST(EndpointPolicy, NormalizeAndValidate) {
  struct Case {
    Flags flags;
    std::string raw;
    std::string want;  // the origin, or the error text after "!"
  };
  const Flags none{};
  const Flags http{.http = true};
  const Flags loop{.loop = true};
  const Flags priv{.priv = true};
  const std::string origin = "!endpoint URL must be an origin without path, query, or fragment";
  const std::vector<Case> cases = {
      {none, "  https://relay.example \n", "https://relay.example"},
      {none, "https://relay.example/", "https://relay.example"},
      {none, "HTTPS://Relay.EXAMPLE:443/", "https://relay.example"},
      {none, "https://relay.example/?", "https://relay.example"},
      {none, "https://relay.example#", "https://relay.example"},
      {none, "https://relay.example:", "https://relay.example"},
      {none, "https://relay.example:8443", "https://relay.example:8443"},
      {none, "https://relay.example:0443", "https://relay.example:0443"},
      {http, "http://relay.example:80/", "http://relay.example"},
      {http, "http://relay.example:8080", "http://relay.example:8080"},
      {none, "https://8.8.8.8:9000", "https://8.8.8.8:9000"},
      {none, "https://relay.example/a", origin},
      {none, "https://relay.example//", origin},
      {none, "https://relay.example?x=1", origin},
      {none, "https://relay.example#frag", origin},
      {none, "", "!endpoint URL required"},
      {none, " \t ", "!endpoint URL required"},
      {none, "https://user@relay.example", "!endpoint URL must not use opaque form or userinfo"},
      {none, "https://user:pw@relay.example", "!endpoint URL must not use opaque form or userinfo"},
      {none, "https:relay.example", "!endpoint URL must not use opaque form or userinfo"},
      {none, "ftp://relay.example", "!endpoint URL must use HTTP or HTTPS"},
      {none, "relay.example", "!endpoint URL must use HTTP or HTTPS"},
      {none, "http://relay.example", "!HTTP endpoints are disabled by policy"},
      {none, "https://", "!endpoint hostname required"},
      {none, "https://:8443", "!endpoint hostname required"},
      {none, "https://\xc3\xa9x.example", "!endpoint hostname must be ASCII"},
      {none, "https://%C3%A9x.example", "!endpoint hostname must be ASCII"},
      {none, "https://relay.example:0", "!invalid endpoint port"},
      {none, "https://relay.example:65536", "!invalid endpoint port"},
      {none, "https://relay.example:99999999999999999999", "!invalid endpoint port"},
      {none, "https://relay.example:80", "!endpoint uses a restricted system port"},
      {http, "http://relay.example:443", "!endpoint uses a restricted system port"},
      {none, "https://relay.example:22", "!endpoint uses a restricted system port"},
      {none, "https://127.0.0.1", "!loopback endpoint IP is not allowed"},
      {priv, "https://127.0.0.1", "!loopback endpoint IP is not allowed"},
      {loop, "https://127.0.0.1", "https://127.0.0.1"},
      {loop, "https://[::1]:8980", "https://[::1]:8980"},
      {none, "https://[::ffff:127.0.0.1]", "!loopback endpoint IP is not allowed"},
      {loop, "https://loop.example:8980/", "https://loop.example:8980"},
      {none, "https://10.1.2.3", "!private or reserved endpoint IP is not allowed"},
      {loop, "https://10.1.2.3", "!private or reserved endpoint IP is not allowed"},
      {priv, "https://10.1.2.3", "https://10.1.2.3"},
      {none, "https://[FD00::1]", "!private or reserved endpoint IP is not allowed"},
      {priv, "https://[FD00::1]:8443", "https://[fd00::1]:8443"},
      {none, "https://mixed.example", "!private or reserved endpoint IP is not allowed"},
      {priv, "https://mixed.example", "https://mixed.example"},
      {none, "https://empty.example", "!endpoint hostname resolved to no addresses"},
      {none, "https://unknown.example", "!resolve endpoint hostname: lookup unknown.example: no such host"},
  };
  for (const auto& c : cases) {
    auto got = Policy(c.flags).NormalizeAndValidate(Context::Background(), c.raw);
    if (c.want.starts_with("!")) {
      // The streamed text is evaluated only when the assertion fails, that is when a value exists,
      // so reading *got here is valid. The same holds for error() in the other branch.
      ASSERT_FALSE(got.has_value()) << c.raw << " -> " << *got;
      // substr(1) takes off the "!" mark; the whole error text must match, not just a part of it.
      EXPECT_EQ(got.error().Text(), c.want.substr(1)) << c.raw;
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

// Each of these URLs breaks a rule that can be judged from its text alone, so no name may be
// looked up for it. The resolver is held here as well as in the policy so that its count can be
// read afterwards.
TEST(EndpointPolicy, RulesBeforeResolutionNeverResolve) {
  auto resolver = FixedNames();
  EndpointPolicy p = Policy({}, resolver);
  for (std::string raw : {"http://relay.example", "https://relay.example/x", "https://relay.example:22",
                          "ftp://relay.example", "https://user@relay.example"}) {
    EXPECT_FALSE(p.NormalizeAndValidate(Context::Background(), raw).has_value()) << raw;
  }
  EXPECT_EQ(resolver->Calls(), 0);
}

TEST(EndpointPolicy, ParseFailureIsWrapped) {
  auto got = Policy({}).NormalizeAndValidate(Context::Background(), "https://exa mple.com");
  ASSERT_FALSE(got.has_value());
  // Only the prefix is fixed by the policy; what follows comes from the URL parser.
  EXPECT_TRUE(got.error().Text().starts_with("parse endpoint URL: ")) << got.error().Text();
}

TEST(EndpointPolicy, ClassifiesAddresses) {
  for (std::string_view ip :
       {"10.1.2.3",   "172.16.0.1",     "172.31.255.255",  "192.168.1.1",     "100.64.0.1",        "169.254.1.1",
        "0.1.2.3",    "0.0.0.0",        "255.255.255.255", "240.0.0.1",       "192.0.0.8",         "192.0.2.7",
        "198.18.0.1", "198.19.255.255", "198.51.100.1",    "203.0.113.9",     "224.0.0.1",         "239.1.2.3",
        "::",         "fd00::1",        "fc00::1",         "fe80::1",         "febf::1",           "fec0::1",
        "ff02::1",    "ff05::2",        "2001:db8::1",     "::ffff:10.0.0.1", "::ffff:192.168.0.1"}) {
    EXPECT_TRUE(IsPrivateOrReservedIP(IP(ip))) << ip;
  }
  for (std::string_view ip :
       {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "198.20.0.1", "192.0.3.1", "223.255.255.255",
        "2606:4700::1111", "2001:db9::1", "fbff::1", "::ffff:8.8.8.8", "127.0.0.1", "::1"}) {
    EXPECT_FALSE(IsPrivateOrReservedIP(IP(ip))) << ip;
  }
}

TEST(EndpointPolicy, ValidateIP) {
  const Flags strict{};
  const Flags loop{.loop = true};
  const Flags priv{.priv = true};
  const std::string loopback = "loopback endpoint IP is not allowed";
  const std::string linkLocal = "link-local endpoint IP is not allowed";
  struct Case {
    Flags flags;
    // Given beside the flags because Flags has no such switch.
    bool linkLocal;
    std::string ip;
    std::string refusal;  // empty: admitted
  };
  // The row order of the flags matters when reading: {priv, false, ...} allows private networks
  // with link-local shut, and {strict, true, ...} the reverse. fec0::1 is the contrast to febf::1:
  // it lies past fe80::/10, so the private switch admits it and the link-local switch does not.
  const std::vector<Case> cases = {
      {strict, false, "127.9.9.9", loopback},
      {strict, false, "::1", loopback},
      {strict, false, "8.8.8.8", ""},
      // Loopback is never judged as private.
      {loop, false, "127.0.0.1", ""},
      {loop, false, "::ffff:127.0.0.1", ""},
      {loop, false, "10.0.0.1", "private or reserved endpoint IP is not allowed"},
      // The unspecified addresses connect to this host: loopback, whatever
      // private networks may do.
      {priv, false, "0.0.0.0", loopback},
      {priv, false, "::", loopback},
      {priv, false, "::ffff:0.0.0.0", loopback},
      {loop, false, "0.0.0.0", ""},
      {loop, false, "::", ""},
      {priv, false, "0.1.2.3", ""},
      // Link-local has its own switch; private networks do not open it.
      {strict, false, "169.254.1.1", linkLocal},
      {priv, false, "169.254.169.254", linkLocal},
      {priv, false, "fe80::1", linkLocal},
      {priv, false, "febf::1", linkLocal},
      {priv, false, "::ffff:169.254.0.1", linkLocal},
      {strict, true, "169.254.169.254", ""},
      {strict, true, "fe80::1", ""},
      {priv, false, "fec0::1", ""},
      {strict, true, "fec0::1", "private or reserved endpoint IP is not allowed"},
  };
  for (const auto& c : cases) {
    EndpointPolicy policy = Policy(c.flags);
    // Set after construction, on this row's own policy, so no other row is affected.
    policy.allowLinkLocal = c.linkLocal;
    Status got = policy.ValidateIP(IP(c.ip));
    EXPECT_EQ(got.has_value() ? "" : got.error().Text(), c.refusal) << c.ip;
  }
  // A default IPAddr has the same sixteen zero bytes as "::"; only `valid` tells them apart. This
  // text, and not the loopback one, shows that the flag is judged before the ranges.
  EXPECT_EQ(Policy(strict).ValidateIP(IPAddr{}).error().Text(), "invalid endpoint IP");
}

TEST(EndpointPolicy, IsLoopbackEndpoint) {
  auto ctx = Context::Background();
  EndpointPolicy loop = Policy({.http = true, .loop = true});
  // The result is compared with a plain bool, so an error fails the comparison just as the wrong
  // answer does.
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "http://loop.example:8980"), true);
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "https://[::1]:8980"), true);
  // One of its two addresses is public, so the answer is false, although the policy admits both.
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "https://half-loop.example"), false);
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "https://relay.example"), false);
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "https://").error().Text(), "endpoint hostname required");
  // No trimming here: the blank makes the text unparsable.
  auto blank = loop.IsLoopbackEndpoint(ctx, " https://loop.example");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().Text().starts_with("parse endpoint URL: ")) << blank.error().Text();

  // Without loopback a loopback host is an error, not false.
  EndpointPolicy strict = Policy({});
  EXPECT_EQ(strict.IsLoopbackEndpoint(ctx, "https://127.0.0.1").error().Text(), "loopback endpoint IP is not allowed");
  EXPECT_EQ(strict.IsLoopbackEndpoint(ctx, "https://loop.example").error().Text(),
            "loopback endpoint IP is not allowed");
  // Refusing loopback does not turn the question into an error for a host that has none: the
  // public addresses are admitted and the answer is false.
  EXPECT_EQ(strict.IsLoopbackEndpoint(ctx, "https://relay.example"), false);
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "https://0.0.0.0:8980"), true);
  EXPECT_EQ(loop.IsLoopbackEndpoint(ctx, "https://[::]:8980"), true);
  EXPECT_EQ(Policy({.priv = true}).IsLoopbackEndpoint(ctx, "https://[::]:8980").error().Text(),
            "loopback endpoint IP is not allowed");
}

TEST(EndpointPolicy, SystemResolverIsTheDefault) {
  // "localhost" resolves through the system to loopback addresses only.
  EndpointPolicy p{.allowLoopback = true};
  // The policy has no resolver set, so this lookup can only be answered by the default one.
  EXPECT_EQ(p.IsLoopbackEndpoint(Context::Background(), "https://localhost:8443"), true);
  EndpointPolicy strict{};
  EXPECT_EQ(strict.NormalizeAndValidate(Context::Background(), "https://localhost").error().Text(),
            "loopback endpoint IP is not allowed");
  // The context has ended before the lookup begins. The caller must get the cancellation even
  // though the name itself would resolve.
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto r = SystemIPResolver()->LookupIPAddr(cancelled, "localhost");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

// Every lookup used to start a thread of its own: a burst of names grew
// threads without limit. The pool runs a fixed number, queues a bounded
// number, and drops the lookups of callers that gave up before they started.
TEST(PooledIPResolver, BoundsRunningAndWaitingLookups) {
  // Guards release, running, peak and looked. The one condition variable serves both directions:
  // lookups report that they have started, and the test tells them to finish.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, peak = 0;
  std::vector<std::string> looked;
  auto resolver = NewPooledIPResolver(
      [&](const std::string& host) -> Result<std::vector<IPAddr>> {
        std::unique_lock lk(mu);
        // Noted when a lookup starts on a pool thread, so a lookup dropped while waiting never
        // appears in this list.
        looked.push_back(host);
        peak = std::max(peak, ++running);
        cv.notify_all();
        // Keeps the pool thread occupied until the test lets go, which holds the pool full for as
        // long as the burst is being checked.
        cv.wait(lk, [&] { return release; });
        --running;
        return std::vector<IPAddr>{IP("8.8.8.8")};
      },
      2, 2);
  // Waits until `done` holds and returns false if that takes more than 10 seconds. The predicate
  // runs with mu held, so it may read the guarded counters.
  auto waitFor = [&](auto done) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, done);
  };

  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  auto lookup = [&](std::string host, Context ctx) {
    // host and ctx are copied because they are parameters of this lambda and end when it returns,
    // while the thread runs on.
    callers.emplace_back([&, host, ctx] {
      if (resolver->LookupIPAddr(ctx, host).has_value()) answered++;
    });
  };
  lookup("run0", Context::Background());
  lookup("run1", Context::Background());
  // Both must be running before the burst starts. Were one still queued, it would take one of the
  // two waiting places and the number of refusals below would change.
  ASSERT_TRUE(waitFor([&] { return running == 2; }));

  // A burst while both threads are busy: two wait, the rest fail at once
  // instead of waiting or starting threads of their own.
  auto burst = Context::Background().WithCancel();
  std::atomic<int> refused{0}, gaveUp{0};
  std::vector<std::thread> bursting;
  for (int i = 0; i < 10; ++i) {
    bursting.emplace_back([&, i] {
      auto r = resolver->LookupIPAddr(burst, "burst" + std::to_string(i));
      ASSERT_FALSE(r.has_value());
      if (r.error().Text() == "lookup burst" + std::to_string(i) + ": too many name lookups in progress") {
        refused++;
      } else if (base::Is(r.error(), base::ErrCanceled)) {
        gaveUp++;
      }
      // The counters are raised without mu. Taking it before notifying means that a waiter has
      // either seen the new count or is already asleep and gets woken, so no wake-up is lost.
      std::lock_guard lk(mu);
      cv.notify_all();
    });
  }
  // Ten callers less two waiting places leaves eight refusals. Cancelling before all eight are in
  // could turn a refusal into a cancellation and spoil both counts.
  ASSERT_TRUE(waitFor([&] { return refused.load() == 8; }));
  // The two waiting callers give up: their lookups are dropped unstarted
  // and their places freed.
  burst.Cancel();
  for (auto& t : bursting) t.join();
  EXPECT_EQ(gaveUp.load(), 2);
  // The pool threads are still blocked, so this lookup needs a waiting place. It is refused if the
  // cancelled lookups still hold theirs and it arrives before the release.
  lookup("late", Context::Background());

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  // run0, run1 and late; none of the burst is counted here.
  EXPECT_EQ(answered.load(), 3);
  std::lock_guard lk(mu);
  EXPECT_EQ(peak, 2);
  // The order in which lookups start depends on thread scheduling, so only the set of names is
  // compared. That no burst name is in it shows the two cancelled lookups were never run.
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"late", "run0", "run1"}));
}

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 answering every
// request with the same raw response and closing the connection.
class LoopbackServer {
 public:
  // Port 0 is left in the address, so the kernel picks a free one, which getsockname reads back.
  // The socket is listening before the constructor returns, so a client may connect at once, even
  // before the thread has reached its first poll.
  explicit LoopbackServer(std::string response) : response_(std::move(response)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    // Started last: Loop uses the sockets, the pipe and the mutex, and all of them are ready by
    // now.
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackServer() {
    // One byte in the pipe wakes whichever poll the thread is in. The descriptors are closed only
    // after the join, since until then Loop may still be using them.
    char c = 'x';
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, because the server thread may be adding to the list.
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // An interrupted poll leaves revents unusable, so it is simply tried again.
      if (::poll(fds, 2, -1) < 0) continue;
      // Looked at before the listener, so a stop wins over a connection that is ready at the same
      // time.
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the headers. A body is not waited for, though its
      // first bytes may be in the same read and then stay in the recorded text.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd in[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop pipe is watched here too; otherwise a client that connects and sends nothing
        // would keep the destructor waiting in join.
        if (::poll(in, 2, -1) < 0 || in[1].revents) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        // Recorded before the response is written, so a client that has its answer will find its
        // request in Heads(). A connection that closes without sending anything is recorded too,
        // as an empty text.
        heads_.push_back(head);
      }
      (void)!::write(fd, response_.data(), response_.size());
      ::close(fd);
    }
  }

  std::string response_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// The target is another port than the server's, so a client that followed it would not get this
// 302 back as its result.
const std::string kRedirect =
    "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Gives the first lookup the first list, the second the second, and repeats the last one from then
// on: with two lists, calls 0, 1 and 5 use indexes 0, 1 and 1. There must be at least one list,
// since size() - 1 would wrap round for none. An empty inner list is a lookup that finds no
// addresses.
std::shared_ptr<FuncResolver> Answers(std::vector<std::vector<std::string>> per_call) {
  return std::make_shared<FuncResolver>([per_call](const std::string&, int call) -> Result<std::vector<IPAddr>> {
    const auto& texts = per_call[std::min<size_t>(static_cast<size_t>(call), per_call.size() - 1)];
    std::vector<IPAddr> out;
    for (const auto& t : texts) out.push_back(IP(t));
    return out;
  });
}

TEST(PolicyHTTPClient, RedirectIsHandedBackAsTheResponse) {
  LoopbackServer server(kRedirect);
  auto policy = Policy({.http = true, .loop = true}, Answers({{"127.0.0.1"}}));
  auto client = policy.NewHTTPClient(5s);
  std::string url = fmt::format("http://relay.test:{}/api/mesh/v1/identity", server.port());
  auto resp = client.Do(Context::Background(), {.url = url});
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "http://127.0.0.1:9/elsewhere");
  auto heads = server.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/mesh/v1/identity HTTP/1.1\r\n")) << heads[0];
  // The Host header carries the name and port from the URL, not the address that the name was
  // resolved to.
  EXPECT_NE(heads[0].find(fmt::format("Host: relay.test:{}\r\n", server.port())), std::string::npos) << heads[0];
}

TEST(PolicyHTTPClient, NameRebindingToLoopbackIsRefusedAtConnectTime) {
  LoopbackServer server(kRedirect);
  // Public when validated, loopback when the request connects.
  auto resolver = Answers({{"8.8.8.8"}, {"127.0.0.1"}});
  auto policy = Policy({.http = true}, resolver);
  std::string origin = fmt::format("http://relay.test:{}", server.port());
  ASSERT_EQ(policy.NormalizeAndValidate(Context::Background(), origin), origin);

  auto resp = policy.NewHTTPClient(5s).Do(Context::Background(), {.url = origin + "/x"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), ErrEndpointAddressRejected));
  EXPECT_EQ(resp.error().Text(), fmt::format("Get \"{}/x\": endpoint address rejected by policy: loopback endpoint "
                                             "IP is not allowed",
                                             origin));
  // One lookup for validation and one for the connection: the client does not rely on what was
  // found earlier.
  EXPECT_EQ(resolver->Calls(), 2);
  // The URL's port is the listener's, so a connection to the second answer would have shown up
  // here.
  EXPECT_TRUE(server.Heads().empty());
}

TEST(PolicyHTTPClient, RefusedAddressesNeverConnect) {
  LoopbackServer server(kRedirect);
  struct Case {
    std::string host;
    std::shared_ptr<FuncResolver> resolver;
    std::string refusal;
    bool priv = false;
  };
  const std::vector<Case> cases = {
      // An IP literal is checked by the connect hook on the dialled address.
      {"127.0.0.1", Answers({{"8.8.8.8"}}), "loopback endpoint IP is not allowed"},
      {"relay.test", Answers({{"127.0.0.1", "8.8.8.8"}}), "loopback endpoint IP is not allowed"},
      {"relay.test", Answers({{"10.0.0.7"}}), "private or reserved endpoint IP is not allowed"},
      {"relay.test", Answers({{}}), "endpoint hostname resolved to no addresses"},
      // Private networks are allowed below, yet these reach the listener on
      // 127.0.0.1 all the same.
      {"0.0.0.0", Answers({{"8.8.8.8"}}), "loopback endpoint IP is not allowed", true},
      {"relay.test", Answers({{"0.0.0.0"}}), "loopback endpoint IP is not allowed", true},
      {"relay.test", Answers({{"::"}}), "loopback endpoint IP is not allowed", true},
      {"relay.test", Answers({{"169.254.169.254"}}), "link-local endpoint IP is not allowed", true},
      {"unknown.test", FixedNames(), "resolve endpoint hostname: lookup unknown.test: no such host"},
  };
  for (const auto& c : cases) {
    auto client = Policy({.http = true, .priv = c.priv}, c.resolver).NewHTTPClient(5s);
    std::string url = fmt::format("http://{}:{}/", c.host, server.port());
    auto resp = client.Do(Context::Background(), {.method = "POST", .url = url, .body = "{}"});
    ASSERT_FALSE(resp.has_value()) << c.host;
    // The code is expected on the last two kinds of failure as well, a name without addresses and
    // a failed lookup, not only on a forbidden address.
    EXPECT_TRUE(base::Is(resp.error(), ErrEndpointAddressRejected)) << c.host;
    EXPECT_EQ(resp.error().Text(), fmt::format("Post \"{}\": endpoint address rejected by policy: {}", url, c.refusal));
  }
  EXPECT_TRUE(server.Heads().empty());
}

TEST(PolicyHTTPClient, TimeoutDefaultsToTenSeconds) {
  EndpointPolicy p = Policy({});
  EXPECT_EQ(p.NewHTTPClient(0ms).Timeout(), 10s);
  EXPECT_EQ(p.NewHTTPClient(-5ms).Timeout(), 10s);
  EXPECT_EQ(p.NewHTTPClient(2500ms).Timeout(), 2500ms);
  // No request is sent, so the null transport is never called.
  EXPECT_EQ(p.NewHTTPClientForTest(0ms, nullptr).Timeout(), 10s);
}

TEST(PolicyHTTPClient, TestTransportSeesOnlyAdmittedRequests) {
  std::vector<std::string> seen;
  // Stands in for the network: it notes the URL and answers 204, a status that can only have come
  // from here.
  auto client = Policy({}).NewHTTPClientForTest(1s, [&](const Context&, const base::http::ClientRequest& req) {
    seen.push_back(req.url);
    return Result<base::http::ClientResponse>(base::http::ClientResponse{.status = 204});
  });
  auto ok = client.Do(Context::Background(), {.url = "https://relay.example/api/mesh/v1/identity"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, 204);

  auto refused = client.Do(Context::Background(), {.url = "https://mixed.example/x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrEndpointAddressRejected));
  EXPECT_EQ(refused.error().Text(),
            "Get \"https://mixed.example/x\": endpoint address rejected by policy: private or reserved endpoint IP "
            "is not allowed");
  // The refused URL is missing, which shows that the check comes before the transport and not
  // after it.
  EXPECT_EQ(seen, std::vector<std::string>{"https://relay.example/api/mesh/v1/identity"});
}

}  // namespace
}  // namespace qel::base::http
