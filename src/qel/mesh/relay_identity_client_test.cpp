/*
 * Runs the client against a real HTTP server on loopback whose answer each test can replace, and
 * checks both the error class and its text. The fixture builds a runtime that advertises the
 * server's own origin, so the default answer is one the client accepts, and each test then spoils
 * a single aspect. The server's handler runs apart from the test body, so the answer function and
 * the last request are shared under a mutex and the request count is atomic. Media type parsing is
 * tested on its own at the end.
 */
#include "qel/mesh/relay_identity_client.hpp"

#include <atomic>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel/base/http/http_server.hpp"
#include "qel/base/http/silent_listener_testing.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using namespace std::chrono_literals;

// Resolver whose answer may depend on how often it was asked. The first lookup is call 0, which
// lets a test give validation one address and the connection another.
class FuncResolver final : public base::http::IPResolver {
 public:
  using Fn = std::function<Result<std::vector<base::http::IPAddr>>(const std::string& host, int call)>;
  explicit FuncResolver(Fn fn) : fn_(std::move(fn)) {}
  Result<std::vector<base::http::IPAddr>> LookupIPAddr(const Context&, const std::string& host) const override {
    return fn_(host, calls_++);
  }

 private:
  Fn fn_;
  // Mutable because LookupIPAddr is const yet must count.
  mutable std::atomic<int> calls_{0};
};

base::http::IPAddr IP(std::string_view text) { return base::http::IPAddr::Parse(text).value(); }

// The charset parameter is deliberate cover: the client has to drop it before comparing the media
// type.
Response JSONAnswer(std::string body) {
  Response r;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// A relay on 127.0.0.1 serving whatever the test's answer function gives,
// with a local-development runtime for its own origin.
class IdentityServer : public ::testing::Test {
 protected:
  // The order matters: listening yields the port, the port makes the origin, and the runtime
  // advertises that origin. The answer must be in place before the server starts, as the handler
  // calls it without a check.
  void SetUp() override {
    // Port 0 lets the system pick a free port, so no fixed port can collide with another process.
    auto listener = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener.has_value());
    port_ = listener->Port();
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    keys_ = unsea::GenerateRandomPair().value();
    rt_ = MakeRuntime(origin_, keys_);
    // Encodes the advertisement at each request and reads rt_ through this, so the fixture must
    // outlive the server's work.
    answer_ = [this](const Request&) { return JSONAnswer(base::EncodeJSONBody(rt_.Advertisement()).value()); };
    base::http::ServerOptions opts;
    opts.ioThreads = 1;
    opts.handler = base::http::Handler([this](Request& r) -> Reply {
      requests_++;
      // The lock is held while answer_ runs. An answer function must therefore not call Answer or
      // Last, which take the same non-recursive mutex.
      std::lock_guard lk(mu_);
      last_ = r;
      return answer_(r);
    });
    server_ = std::make_unique<base::http::Server>(std::move(opts));
    ASSERT_TRUE(server_->Start(std::move(*listener)).has_value());

    policy_.allowHTTP = true;
    policy_.allowLoopback = true;
    client_ = RelayIdentityClient(policy_, 5s);
  }
  void TearDown() override {
    // The pointer is still null when an ASSERT in SetUp returned early. Closing here stops the
    // server before the members its handler uses are destroyed.
    if (server_) server_->Close();
  }

  // Allows HTTP and loopback like the client's policy, since the advertised URL is itself such an
  // endpoint. Passing another URL with the same keys gives a properly signed advertisement for a
  // different place.
  static Runtime MakeRuntime(const std::string& url, const unsea::RandomPair& keys) {
    config::Config c;
    c.enabled = true;
    c.publicURL = url;
    c.allowHTTP = true;
    c.allowLoopbackEndpoints = true;
    c.advertisementSeq = 1;
    return Runtime::Create(Context::Background(), keys.pub, keys.priv, {}, c).value();
  }

  // Tests often pass lambdas that capture locals by reference. That holds only while no request
  // arrives after those locals are gone, so each Discover must finish within their scope.
  void Answer(std::function<Response(const Request&)> fn) {
    std::lock_guard lk(mu_);
    answer_ = std::move(fn);
  }
  // Returns a copy, so assertions run without holding the lock.
  Request Last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  Result<RelayAdvertisement> Discover() { return client_.Discover(Context::Background(), origin_); }

  uint16_t port_ = 0;
  std::string origin_;
  unsea::RandomPair keys_;
  Runtime rt_;
  base::http::EndpointPolicy policy_;
  RelayIdentityClient client_;
  std::atomic<int> requests_{0};
  // Guards answer_ and last_, which the handler and the test body both touch.
  std::mutex mu_;
  std::function<Response(const Request&)> answer_;
  Request last_;
  // Declared last and so destroyed first, before the state that its handler reaches through this.
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(IdentityServer, DiscoverAndFetchVerifiedAdvertisement) {
  auto ad = Discover();
  ASSERT_TRUE(ad.has_value()) << ad.error().Text();
  // Equality of the whole structure shows that nothing was lost or changed between encoding,
  // transport and decoding.
  EXPECT_EQ(*ad, rt_.Advertisement());
  Request seen = Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/mesh/v1/identity");
  EXPECT_EQ(seen.headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen.headers.Get("Accept-Encoding"), "identity");

  // The expected key may come in a non-canonical form.
  auto fetched = client_.Fetch(Context::Background(), origin_ + "/", rt_.NodeID(), "  " + keys_.pub + "\n");
  // The endpoint also carried a trailing slash, so this covers normalization of the origin as well
  // as of the key.
  ASSERT_TRUE(fetched.has_value()) << fetched.error().Text();

  auto other = unsea::GenerateRandomPair().value();
  // This node id and key belong together, so the check before the request passes and the mismatch
  // can show only after the advertisement has been fetched.
  auto wrong = client_.Fetch(Context::Background(), origin_, unsea::NodeIDFromServerPub(other.pub).value(), other.pub);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrRelayIdentityRejected));
  EXPECT_EQ(wrong.error().Text(),
            "relay identity rejected: relay identity does not match the expected serverPub/nodeId");
}

TEST_F(IdentityServer, RefusalsBeforeAnyRequest) {
  auto other = unsea::GenerateRandomPair().value();
  auto badKey = client_.Fetch(Context::Background(), origin_, rt_.NodeID(), "not-a-key");
  EXPECT_TRUE(badKey.error().Is(ErrRelayIdentityRejected));
  EXPECT_TRUE(badKey.error().Text().starts_with("relay identity rejected: invalid expected serverPub: "))
      << badKey.error().Text();
  // A valid key paired with another key's node id: each is well-formed, and only their relation is
  // wrong.
  auto badNode = client_.Fetch(Context::Background(), origin_, rt_.NodeID(), other.pub);
  EXPECT_EQ(badNode.error().Text(),
            "relay identity rejected: invalid expected relay identity: nodeId does not match serverPub");

  // The endpoint must be a bare origin, because the client appends the identity path itself.
  auto withPath = client_.Discover(Context::Background(), origin_ + "/api");
  EXPECT_TRUE(withPath.error().Is(ErrRelayIdentityEndpointRejected));
  EXPECT_EQ(withPath.error().Text(),
            "relay identity endpoint rejected: validate relay endpoint: endpoint URL must be an origin without path, "
            "query, or fragment");

  // Changes one permission in a copy of the working policy, so the refusal can come only from
  // loopback.
  base::http::EndpointPolicy noLoopback = policy_;
  noLoopback.allowLoopback = false;
  auto loop = RelayIdentityClient(noLoopback, 5s).Discover(Context::Background(), origin_);
  EXPECT_TRUE(loop.error().Is(ErrRelayIdentityEndpointRejected));

  // A private answer refused at validation...
  base::http::EndpointPolicy named = policy_;
  named.resolver =
      std::make_shared<FuncResolver>([](const std::string&, int) -> Result<std::vector<base::http::IPAddr>> {
        // A private address is not loopback, so the allowLoopback permission does not let it
        // through.
        return std::vector<base::http::IPAddr>{IP("10.0.0.1")};
      });
  auto priv = RelayIdentityClient(named, 5s).Discover(Context::Background(), "http://relay.test:8080");
  EXPECT_TRUE(priv.error().Is(ErrRelayIdentityEndpointRejected));
  EXPECT_TRUE(priv.error().Text().starts_with("relay identity endpoint rejected: validate relay endpoint: "));

  // ...and when the name changes between validation and connection.
  named.resolver =
      std::make_shared<FuncResolver>([](const std::string&, int call) -> Result<std::vector<base::http::IPAddr>> {
        // Validation asks first and sees a public address; the lookup for the connection is call 1
        // and gets the private one.
        return std::vector<base::http::IPAddr>{IP(call == 0 ? "8.8.8.8" : "10.0.0.1")};
      });
  auto rebound = RelayIdentityClient(named, 5s).Discover(Context::Background(), "http://relay.test:8080");
  EXPECT_TRUE(rebound.error().Is(ErrRelayIdentityEndpointRejected)) << rebound.error().Text();
  // The "fetch" prefix, unlike "validate" above, proves that validation passed and the refusal
  // came at connect time.
  EXPECT_TRUE(rebound.error().Text().starts_with("relay identity endpoint rejected: fetch relay identity: "));

  // Counted over all the refusals above, several of which name the live server: none of them
  // reached it.
  EXPECT_EQ(requests_.load(), 0);

  auto uninit = RelayIdentityClient().Discover(Context::Background(), origin_);
  EXPECT_EQ(uninit.error().Text(), "relay identity unavailable: relay identity client is not initialized");
}

TEST_F(IdentityServer, StatusClasses) {
  struct Case {
    int status;
    const base::ErrorCode* want;
  };
  // Covers both sides of the split: 408 and 429 are the 4xx codes treated as passing, and 302
  // shows that a redirect is a bad answer.
  for (const Case& tc : {Case{302, &ErrRelayIdentityRejected}, Case{404, &ErrRelayIdentityRejected},
                         Case{400, &ErrRelayIdentityRejected}, Case{408, &ErrRelayIdentityUnavailable},
                         Case{429, &ErrRelayIdentityUnavailable}, Case{500, &ErrRelayIdentityUnavailable},
                         Case{503, &ErrRelayIdentityUnavailable}}) {
    Answer([&](const Request&) {
      // The body is a valid advertisement in every case, so the status alone can cause the
      // failure.
      Response r = JSONAnswer(base::EncodeJSONBody(rt_.Advertisement()).value());
      r.status = tc.status;
      // With a redirect target present, the expected text "HTTP 302" shows that the client judged
      // the redirect itself instead of following it.
      if (tc.status == 302) r.headers.Set("Location", origin_ + "/elsewhere");
      return r;
    });
    auto got = Discover();
    ASSERT_FALSE(got.has_value()) << tc.status;
    EXPECT_TRUE(got.error().Is(*tc.want)) << tc.status;
    EXPECT_EQ(got.error().Text(),
              fmt::format("{}: relay identity endpoint returned HTTP {}", tc.want->text, tc.status));
  }
}

TEST_F(IdentityServer, LargeErrorAnswerIsJudgedByItsStatus) {
  for (int status : {503, 404}) {
    // 1 << 20 is 1048576 bytes, 32 times the body limit and 256 times the 4096 read of an error
    // answer. Were size judged before status, the 503 would come out as rejected instead of
    // unavailable.
    Answer([&](const Request&) { return Response::Text(status, std::string(1 << 20, 'e')); });
    auto got = Discover();
    ASSERT_FALSE(got.has_value()) << status;
    const base::ErrorCode& want = status == 503 ? ErrRelayIdentityUnavailable : ErrRelayIdentityRejected;
    EXPECT_TRUE(got.error().Is(want)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), fmt::format("{}: relay identity endpoint returned HTTP {}", want.text, status));
  }
  // The connection given up after the cut leaves the client usable.
  Answer([&](const Request&) { return JSONAnswer(base::EncodeJSONBody(rt_.Advertisement()).value()); });
  auto ad = Discover();
  ASSERT_TRUE(ad.has_value()) << ad.error().Text();
}

TEST_F(IdentityServer, AnswerMustBeAPlainBoundedJSONIdentity) {
  const std::string body = base::EncodeJSONBody(rt_.Advertisement()).value();
  struct Case {
    std::string name;
    std::function<Response()> answer;
    std::string want;  // empty: accepted
  };
  // Builds an answer function; an empty content type or encoding leaves that header out. The inner
  // lambda copies its captures because the parameters are gone once with returns.
  auto with = [&](std::string contentType, std::string encoding, std::string b) {
    return [=]() {
      Response r;
      if (!contentType.empty()) r.headers.Set("Content-Type", contentType);
      if (!encoding.empty()) r.headers.Set("Content-Encoding", encoding);
      r.body = b;
      return r;
    };
  };
  // Trailing spaces are insignificant in JSON, so the size changes while the content stays valid.
  // size must not be below body.size(), or the unsigned subtraction wraps.
  auto padded = [&](size_t size) { return body + std::string(size - body.size(), ' '); };
  RelayAdvertisement tampered = rt_.Advertisement();
  // Swaps one character for a different one and keeps the length, so the answer still decodes and
  // fails only when the signature is verified.
  tampered.signature[5] = tampered.signature[5] == 'A' ? 'B' : 'A';
  const std::string rejected = "relay identity rejected: ";
  // The two oversized rows take different paths to one message: 32769 bytes fit the client's cap
  // of limit plus one and fail the later size check, while 100000 exceed the cap and fail inside
  // the HTTP client.
  std::vector<Case> cases = {
      {"charset", with("application/json; charset=utf-8", "", body), ""},
      {"identity encoding", with("Application/JSON", " Identity ", body), ""},
      {"exact limit", with("application/json", "", padded(32768)), ""},
      {"one over", with("application/json", "", padded(32769)),
       rejected + "relay identity response exceeds the protocol body limit"},
      {"far over", with("application/json", "", padded(100000)),
       rejected + "relay identity response exceeds the protocol body limit"},
      {"gzip", with("application/json", "gzip", body),
       rejected + "relay identity response must not be content-encoded"},
      {"text/json", with("text/json", "", body), rejected + "relay identity response must use application/json"},
      {"no type", with("", "", body), rejected + "relay identity response must use application/json"},
      {"unknown member", with("application/json", "", R"({"version":1,"extra":true})"),
       rejected + "decode relay identity: "},
      {"bad signature", with("application/json", "", base::EncodeJSONBody(tampered).value()),
       rejected + "verify relay identity: invalid relay advertisement signature"},
  };
  for (const Case& tc : cases) {
    Answer([&](const Request&) { return tc.answer(); });
    auto got = Discover();
    if (tc.want.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().Text();
      EXPECT_EQ(*got, rt_.Advertisement()) << tc.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_TRUE(got.error().Is(ErrRelayIdentityRejected)) << tc.name;
    // Only the prefix is compared, since decode errors go on with the decoder's own text.
    EXPECT_TRUE(got.error().Text().starts_with(tc.want)) << tc.name << ": " << got.error().Text();
  }
}

TEST_F(IdentityServer, AdvertisementMustListTheConnectedEndpoint) {
  // The same keys with the neighbouring port give an advertisement that verifies in full, leaving
  // the endpoint comparison as the only check that can refuse it.
  Runtime elsewhere = MakeRuntime(fmt::format("http://127.0.0.1:{}", port_ + 1), keys_);
  Answer([&](const Request&) { return JSONAnswer(base::EncodeJSONBody(elsewhere.Advertisement()).value()); });
  auto got = Discover();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "relay identity rejected: relay identity does not advertise the connected endpoint");
}

TEST_F(IdentityServer, TransportFailuresAndEndedContexts) {
  // With the listener gone, the connection fails at transport level and no HTTP status exists to
  // judge.
  server_->Close();
  auto refused = Discover();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrRelayIdentityUnavailable));
  EXPECT_TRUE(refused.error().Text().starts_with("relay identity unavailable: fetch relay identity: "));

  // The server is still closed, so a client that ignored the context would report unavailable; the
  // two checks below tell these outcomes apart.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto got = client_.Discover(cancelled, origin_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled));
  EXPECT_FALSE(got.error().Is(ErrRelayIdentityUnavailable));
}

TEST_F(IdentityServer, ASilentHostEndsAtTheConnectBoundNotTheContext) {
  base::http::silenttest::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  RelayIdentityClient client(policy_, 60s);
  // The three bounds lie far apart, 300 ms for the connect, 30 s for the context and 60 s for the
  // request, so the error class shows which one ended the call.
  client.SetConnectTimeout(300ms);
  auto got = client.Discover(Context::Background().WithTimeout(30s), fmt::format("http://127.0.0.1:{}", silent.port()));
  ASSERT_FALSE(got.has_value());
  // The client gave up by itself; the caller's context is still running.
  EXPECT_TRUE(got.error().Is(ErrRelayIdentityUnavailable)) << got.error().Text();
  EXPECT_FALSE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().Text();
}

TEST(ParseMediaTypeTest, Forms) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // Rows differ from an accepted form by one detail: a quoted ";" must not split a parameter, a
  // trailing ";" is allowed, "charset" without "=" is not, and "a" and "A" are the same name.
  for (const Case& tc :
       {Case{"application/json", "application/json"}, Case{" Application/JSON ; charset=UTF-8", "application/json"},
        Case{"application/json;", "application/json"}, Case{R"(application/json; a="x;y")", "application/json"},
        Case{"text/json", "text/json"}, Case{"", std::nullopt}, Case{"application/", std::nullopt},
        Case{"application/json/x", std::nullopt}, Case{"application/json; charset", std::nullopt},
        Case{"application/json; a=1; A=2", std::nullopt}, Case{"applic ation/json", std::nullopt}}) {
    EXPECT_EQ(ParseMediaType(tc.in), tc.want) << tc.in;
  }
}

}  // namespace
}  // namespace qel::mesh
