// Client verification end to end: a real HTTP server on 127.0.0.1 with the
// verification wrapper around the core's secure routes, the real database
// for challenges and sessions, and a fake clock.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/api/secure_routes.hpp"
#include "qel/auth/client_ip.hpp"
#include "qel/auth/client_verify.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/head_only_testing.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_router.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/client/qel_client.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::api {
namespace {

using namespace std::chrono_literals;
using base::http::ClientHeaders;
using base::http::ClientResponse;
using base::http::Handler;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::InternalError;
using base::http::Request;
using base::http::SplitPubPath;
using base::http::WriteJSON;
using base::http::headtest::AnswerToHeadAlone;
using testsupport::WireChallenge;
using testsupport::WireSession;

// In milliseconds. The fake clock starts here and moves only when a test advances it, so session
// expiries, ban ends and the health timestamp can be compared exactly.
constexpr int64_t kStart = 1'800'000'000'000;
// Every head sent alone here is answered before its body: the wait only
// bounds a failure, so a loaded machine never cuts an answer short.
constexpr std::chrono::seconds kHeadAnswerWait = 60s;

// What the inner test route sees of the caller.
struct WhoAmI {
  std::string pub;
  bool sessionBound = false;
  bool deviceBound = false;
  std::string deviceID;
  std::string credentialHash;
};
// The /api/pub/ test route encodes with this list and Who() decodes with it. A field left out
// would keep its default on the reading side and make a check look at nothing.
QEL_JSON(WhoAmI, pub, sessionBound, deviceBound, deviceID, credentialHash)

class FakeCredentials final : public auth::DeviceCredentials {
 public:
  // Atomic because the test thread flips these flags while the running server may read them
  // through GetCurrent.
  std::atomic<bool> replaced{false};
  std::atomic<bool> unreachable{false};  // the credential store's database is out of reach
  // Gives 64 times 'd' before the replacement and 64 times 'e' after it. A session made with the
  // first value therefore stops matching as soon as a test sets replaced.
  static std::string Hash(bool replaced) { return std::string(64, replaced ? 'e' : 'd'); }

  // The unreachable flag is looked at first and gives a pool-closed error instead of a plain
  // refusal. DeviceBoundSessions rests on that difference: an unanswered lookup must lead to 503
  // and keep the session, while a changed hash must end it.
  base::Result<auth::CurrentDeviceCredential> GetCurrent(const base::Context&, std::string_view,
                                                         std::string_view deviceID, int64_t) const override {
    if (unreachable) return base::Fail(base::Error(base::pg::ErrPoolClosed));
    if (deviceID != "phone-1") return base::Fail("device credential was not found");
    return auth::CurrentDeviceCredential{Hash(replaced.load()), "device-signing-pub"};
  }
  // A proof is valid when it names the challenge and the digest of its code.
  base::Status ValidateDeviceSessionProof(std::string_view proof, std::string_view signingPub,
                                          const auth::DeviceSessionProofPayload& p) const override {
    // The expected proof is the challenge id, a colon and the code hash: id "abc" with hash "12f"
    // needs "abc:12f". The signing key must be the one GetCurrent handed out, which shows that the
    // caller passed it on from there.
    if (signingPub != "device-signing-pub" || proof != p.challengeId + ":" + p.challengeCodeHash) {
      return base::Fail("device session proof signature is invalid");
    }
    return base::Ok();
  }
  // Stays at kStart even after a test advances clock_.
  int64_t CurrentTimeMillis() const override { return kStart; }
};

// The public half goes into X-Qel-Pub; the private half opens the challenge sealed to it, which is
// how a test proves that it holds the key.
struct Key {
  std::string pub;
  std::string priv;
};

// What a test may vary about the server. Tests fill it with designated initializers, so the order
// of these fields must match the order used there, for example threshold before trustedProxies.
struct ServerSetup {
  // Counted failures that lead to a ban. Tests set it to 1 to make a single wrongly counted
  // failure visible as a 429.
  int threshold = 10;
  // Comma-separated address ranges whose forwarding headers are believed. Empty means the headers
  // are ignored and the connection's own address counts.
  std::string trustedProxies;
  // When false, the wrapper and the session route both get a null credential store.
  bool deviceCredentials = false;
  std::shared_ptr<base::pg::Pool> storePool;  // of the challenge and session stores; null: the schema's
  auth::ChallengeIssueLimits limits;
};

// Each test runs against its own listening server. Restart replaces the server, stores and failure
// guard, while database rows, keys, the clock and the fake credentials' flags carry over; several
// tests issue something on one server and use it on the next.
class ClientVerifyTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair);
    me_ = {pair->pub, pair->priv};
    // One call yields two key pairs; the second serves as a different, equally usable caller.
    other_ = {pair->secondPub, pair->secondPriv};
    Start({});
  }
  void TearDown() override { Stop(); }

  // Builds from the inside out: stores and guard, then routes, then the verification wrapper
  // around them, and the listener last. The routes and the wrapper hold raw pointers to the stores
  // and the guard, so those must outlive the server.
  void Start(ServerSetup s) {
    // Replaces the pool of the challenge and session stores alone. The routes and Count() stay on
    // the schema's pool, so a test can take the stores' database away and leave the rest working.
    auto stores = s.storePool ? s.storePool : PoolPtr();
    // Challenges live for 60 seconds, the span ExpiredChallengeIsNotFoundAndRemoved steps just
    // past.
    challenges_ = std::make_unique<auth::ChallengeStore>(stores, 60s, auth::ChallengeStoreOptions{.clock = clock_});
    sessions_ = std::make_unique<auth::SessionStore>(stores, auth::SessionStore::kSessionTTL,
                                                     auth::SessionStoreOptions{.clock = clock_});
    // Rebuilt on each start, so bans and counted failures do not survive a Restart.
    guard_ = std::make_unique<auth::AuthFailGuard>(30min, s.threshold, 30min);
    auto trusted = auth::TrustedProxies::Parse(s.trustedProxies);
    ASSERT_TRUE(trusted);
    const auth::DeviceCredentials* creds = s.deviceCredentials ? &creds_ : nullptr;

    // A member and not a local, because the handlers below capture this and read routes_ on later
    // requests, after Start has returned.
    routes_ = SecureRoutesOptions{PoolPtr(), sessions_.get(), creds,
                                  [] {
                                    CapabilityInputs in;
                                    // Just the database is declared present, which is why the
                                    // health answer in BearerSessionObtainedAndUsed shows db as
                                    // true and the mesh and group entries as false.
                                    in.hasDatabase = true;
                                    return HealthValues{"SERVER-PUB", "", Capabilities(in)};
                                  },
                                  clock_};
    base::http::Router inner;
    inner.Handle("/api/secure/echo", Handler([](Request& r) { return HandleSecureEcho(r); }));
    inner.Handle("/api/secure/session", Handler([this](Request& r) { return HandleSecureSession(r, routes_); }));
    inner.Handle("/api/secure/health", Handler([this](Request& r) { return HandleSecureHealth(r, routes_); }));
    // Stands in for the owner routes with three answers: the real echo when the first segment is
    // "echo", the received body size for Group V2 paths, and otherwise the identity the wrapper
    // attached to the request.
    inner.Handle(
        "/api/pub/", Handler([](Request& r) -> base::http::Reply {
          auto p = SplitPubPath(r.path);
          if (p && !p->segments.empty() && p->segments[0] == "echo") return HandlePubEcho(r);
          // Group V2 routes answer their own 413 past the body limit.
          if (base::http::IsGroupV2PubPath(r.path)) {
            // A body of exactly the limit passes and one byte more gets 413. The flag covers a
            // body marked as too large by the time it reaches the route, whatever part of it is in
            // r.body.
            if (r.bodyTooLarge || r.body.size() > auth::RequestBodyLimit(r.path)) {
              return base::http::ProblemReply(413, "payload_too_large", "too large");
            }
            // Answering with the length lets a test see that the whole body arrived, not merely
            // that the request was admitted.
            return base::http::Response::Text(200, std::to_string(r.body.size()));
          }
          const Identity* id = IdentityFromContext(r);
          // No identity means the request got here without being verified. The 500 makes that fail
          // the status check in Who().
          if (!id) return InternalError();
          return WriteJSON(200, WhoAmI{id->pub, id->sessionBound, id->deviceBound, id->deviceID, id->credentialHash});
        }));

    auth::APIVerifyOptions vo;
    vo.challenges = challenges_.get();
    vo.sessions = sessions_.get();
    vo.authFails = guard_.get();
    // Captures a copy of the parsed ranges, since the local variable is gone once Start returns
    // while this function runs for as long as the server does.
    vo.clientAddress = [t = *trusted](const Request& r) { return auth::ClientAddressFromRequest(r, t); };
    vo.deviceCredentials = creds;
    vo.clock = clock_;
    vo.challengeLimits = s.limits;

    // Port "0" lets the system pick a free one, so tests running side by side do not collide. The
    // number is read back before the listener is moved into the server.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    server_ = std::make_unique<base::http::Server>(
        base::http::ServerOptions{.handler = auth::WithAPIVerify(std::move(vo), inner.AsHandler()), .ioThreads = 1});
    auto st = server_->Start(std::move(*l));
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The server goes first, because its handlers use the stores through raw pointers. The null
  // checks cover a Start that gave up halfway and a second call, which then finds nothing left to
  // do.
  void Stop() {
    if (server_) server_->Close();
    server_.reset();
    if (challenges_) {
      EXPECT_TRUE(challenges_->Close(base::Context::Background()));
    }
    if (sessions_) {
      EXPECT_TRUE(sessions_->Close(base::Context::Background()));
    }
    challenges_.reset();
    sessions_.reset();
  }

  // Bans are dropped, but challenge and session rows stay in the schema, so an id or token from
  // before remains usable as long as the new server's stores reach that database.
  void Restart(ServerSetup s) {
    Stop();
    Start(s);
  }

  // A transport failure is recorded here and an empty response returned, so the test carries on
  // and its own checks fail too instead of reading a missing value.
  ClientResponse Send(const std::string& method, const std::string& target, const std::string& body,
                      ClientHeaders headers) {
    base::http::ClientRequest req{method, "http://127.0.0.1:" + std::to_string(port_) + target, std::move(headers),
                                  body};
    auto resp = client_.Do(base::Context::Background().WithTimeout(60s), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : ClientResponse{};
  }

  struct Opened {
    std::string id;
    std::string code;
  };
  // The challenge of a 401 answer, opened with the key.
  Opened Open(const ClientResponse& resp, const Key& key) {
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(resp.status, 401) << resp.body;
    WireChallenge ch;
    auto st = base::DecodeJSONStrict(resp.body, ch);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text()) << resp.body;
    EXPECT_EQ(ch.type, "challenge");
    // The code travels encrypted to the caller's public key, so opening it takes the matching
    // private key.
    auto code = testsupport::OpenChallengeCode(ch, key.priv);
    EXPECT_TRUE(code) << (code ? "" : code.error().Text());
    return {ch.challengeId, code ? *code : ""};
  }

  // Takes the headers by value, so the caller's set can be reused without challenge headers. An
  // empty code stands for the real one, which means this helper cannot be used to send an empty
  // code.
  static ClientHeaders With(ClientHeaders h, const Opened& ch, std::string code = "") {
    h.Set("X-Qel-Challenge-Id", ch.id);
    h.Set("X-Qel-Code", code.empty() ? ch.code : code);
    return h;
  }

  // Sends, answers the challenge and returns the final answer.
  ClientResponse Verified(const std::string& method, const std::string& target, const std::string& body, const Key& key,
                          ClientHeaders extra = {}) {
    // The same method, target and body are sent twice, first without an answer to draw the
    // challenge and then with it. They must be identical because the challenge is bound to all
    // three.
    extra.Set("X-Qel-Pub", key.pub);
    Opened ch = Open(Send(method, target, body, extra), key);
    return Send(method, target, body, With(extra, ch));
  }

  // Obtains an ordinary session through a full challenge round. The plain token exists just in
  // this answer; the table holds its SHA-256 digest, which is why the row checks hash it first.
  std::string Token(const Key& key) {
    auto resp = Verified("POST", "/api/secure/session", "", key);
    EXPECT_EQ(resp.status, 200) << resp.body;
    WireSession s;
    EXPECT_TRUE(base::DecodeJSONStrict(resp.body, s)) << resp.body;
    return s.token;
  }

  ClientHeaders Bearer(const Key& key, const std::string& token, std::string scheme = "Bearer") {
    return ClientHeaders{{"X-Qel-Pub", key.pub}, {"Authorization", scheme + " " + token}};
  }

  WhoAmI Who(const ClientResponse& resp) {
    EXPECT_EQ(resp.status, 200) << resp.body;
    WhoAmI w;
    EXPECT_TRUE(base::DecodeJSONStrict(resp.body, w)) << resp.body;
    return w;
  }

  // A failed query gives -1, a value count(*) cannot have, so it is not mistaken for "no rows". It
  // reads through the schema's pool even when the stores were given another one.
  int64_t Count(std::string_view sql, const base::pg::Params& params) {
    auto r = pool().Query(base::Context::Background(), sql, params);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? (*r)[0].Int(0) : -1;
  }

  // Builds the complete refusal body, so comparisons are exact down to the final newline:
  // Err("unauthorized", "invalid_code") gives {"error":"unauthorized","message":"invalid_code"}
  // and a line break.
  static std::string Err(std::string_view word, std::string_view message) {
    return R"({"error":")" + std::string(word) + R"(","message":)" + base::JSONString(message) + "}\n";
  }

  // One clock shared by the stores, the routes and the wrapper, so a single Advance ages
  // challenges, sessions, bans and rate limits together.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
  FakeCredentials creds_;
  Key me_, other_;
  std::unique_ptr<auth::ChallengeStore> challenges_;
  std::unique_ptr<auth::SessionStore> sessions_;
  std::unique_ptr<auth::AuthFailGuard> guard_;
  SecureRoutesOptions routes_;
  std::unique_ptr<base::http::Server> server_;
  uint16_t port_ = 0;
  base::http::Client client_;
};

TEST_F(ClientVerifyTest, ChallengeIssuedAnsweredOnce) {
  const std::string body = R"({"data":"hello"})";
  // The key is sent with spaces around it. The row check below expects it trimmed, and the answer
  // sent later without the spaces has to match that row.
  auto first = Send("POST", "/api/secure/echo", body, {{"X-Qel-Pub", " " + me_.pub + " "}});
  EXPECT_EQ(first.status, 401);
  // A rfind from position 0 that returns 0 means "starts with". The key order of the JSON is
  // checked this way too, not just its content.
  EXPECT_EQ(first.body.rfind(R"({"type":"challenge","challengeId":")", 0), 0u) << first.body;
  EXPECT_NE(first.body.find(R"(","challenge":{"ciphertext":")"), std::string::npos) << first.body;
  EXPECT_EQ(first.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(first.headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(first.headers.Get("Server-Timing").value_or("").rfind("auth_challenge;dur=", 0), 0u);
  Opened ch = Open(first, me_);
  EXPECT_EQ(ch.id.size(), 24u);
  EXPECT_EQ(ch.code.size(), 32u);

  // At rest: the trimmed key, the code's digest and the bound request.
  auto row =
      pool().Query(base::Context::Background(), "SELECT pub, code, req_sig FROM challenges WHERE id = $1", {ch.id});
  // ASSERT, since the next lines index row 0 and must not run on an empty result.
  ASSERT_TRUE(row && row->Size() == 1);
  EXPECT_EQ((*row)[0].Text(0), me_.pub);
  EXPECT_EQ((*row)[0].Text(1), base::Sha256Hex(ch.code));
  // The bound request is method, path, "?", query and body digest. The question mark stands there
  // even without a query, hence the space right after it.
  EXPECT_EQ((*row)[0].Text(2), "POST /api/secure/echo? " + base::Sha256Hex(body));

  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  auto ok = Send("POST", "/api/secure/echo", body, With(h, ch));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"type":"ok","message":"verified","data":"hello"})"
                     "\n");
  // Success deletes the row, and that makes the challenge usable once; the repeat below finds
  // nothing and is refused outright instead of getting a new challenge.
  EXPECT_EQ(Count("SELECT count(*) FROM challenges WHERE id = $1", {ch.id}), 0);

  auto again = Send("POST", "/api/secure/echo", body, With(h, ch));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, Err("unauthorized", "challenge_not_found"));
}

TEST_F(ClientVerifyTest, IdenticalAnswersSentTogetherAdmitOne) {
  const std::string body = R"({"data":"once"})";
  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  Opened ch = Open(Send("POST", "/api/secure/echo", body, h), me_);
  constexpr int kCopies = 6;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<int> status(kCopies);
  {
    // The jthreads join when this block ends, so the statuses are complete before they are
    // counted.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kCopies; ++i) {
      senders.emplace_back([&, i] { status[i] = Send("POST", "/api/secure/echo", body, With(h, ch)).status; });
    }
  }
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  // Five refusals stay below the default threshold of ten, so a 429 cannot mix into the expected
  // 401 answers.
  EXPECT_EQ(std::count(status.begin(), status.end(), 401), kCopies - 1);
}

TEST_F(ClientVerifyTest, ChallengeBindsKeyAndExactRequest) {
  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  const std::string body = R"({"data":"abc"})";
  Opened ch = Open(Send("POST", "/api/secure/echo?a=1&b=2", body, h), me_);

  struct Case {
    std::string name, target, body;
    ClientHeaders headers;
    std::string code, message;
  };
  // Each case changes one thing about a correct answer. The other path lies in the caller's own
  // tree, so it is the request binding that refuses it and not the owner check. The wrong code
  // replaces the first four characters and keeps the length, so a length check alone would not
  // catch it.
  const Case cases[] = {
      {"one byte of body", "/api/secure/echo?a=1&b=2", R"({"data":"abd"})", h, ch.code, "challenge_request_mismatch"},
      {"query moved", "/api/secure/echo?b=2&a=1", body, h, ch.code, "challenge_request_mismatch"},
      {"other path", "/api/pub/" + me_.pub + "/echo?a=1&b=2", body, h, ch.code, "challenge_request_mismatch"},
      {"other key", "/api/secure/echo?a=1&b=2", body, {{"X-Qel-Pub", other_.pub}}, ch.code, "challenge_pub_mismatch"},
      {"wrong code", "/api/secure/echo?a=1&b=2", body, h, "AAAA" + ch.code.substr(4), "invalid_code"},
  };
  for (const auto& c : cases) {
    auto resp = Send("POST", c.target, c.body, With(c.headers, ch, c.code));
    EXPECT_EQ(resp.status, 401) << c.name;
    EXPECT_EQ(resp.body, Err("unauthorized", c.message)) << c.name;
  }
  // None of those used the challenge up.
  auto ok = Send("POST", "/api/secure/echo?a=1&b=2", body, With(h, ch));
  // The five refusals above are also too few for a ban at the default threshold of ten, so the
  // correct answer still gets through.
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(ClientVerifyTest, ExpiredChallengeIsNotFoundAndRemoved) {
  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  Opened ch = Open(Send("POST", "/api/secure/echo", R"({"data":"x"})", h), me_);
  // One millisecond past the 60 second lifetime. The answer itself is correct, so age is the sole
  // reason for the refusal.
  clock_->Advance(60'001);
  auto resp = Send("POST", "/api/secure/echo", R"({"data":"x"})", With(h, ch));
  EXPECT_EQ(resp.body, Err("unauthorized", "challenge_not_found"));
  EXPECT_EQ(Count("SELECT count(*) FROM challenges WHERE id = $1", {ch.id}), 0);
}

TEST_F(ClientVerifyTest, TenthFailureBansTheAddress) {
  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  Opened ch = Open(Send("POST", "/api/secure/echo", "{}", h), me_);
  // All ten attempts, the tenth included, are told "invalid_code"; the ban shows from the
  // following request on.
  for (int i = 0; i < 10; ++i) {
    auto resp = Send("POST", "/api/secure/echo", "{}", With(h, ch, "wrong"));
    ASSERT_EQ(resp.body, Err("unauthorized", "invalid_code")) << i;
  }
  // The message carries the end of the ban. The clock has not moved, so that is exactly thirty
  // minutes after kStart.
  const std::string banned = Err("too_many_requests", auth::BanMessage(kStart + 30 * 60'000));
  // The correct code does not help here: the ban is applied before the answer is looked at. The
  // next line shows that it covers the address, whatever the method and path.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", With(h, ch)).body, banned);
  EXPECT_EQ(Send("GET", "/api/pub/x/profile", "", h).status, 429);
  // The client cannot name another address for itself.
  ClientHeaders spoof{{"X-Qel-Pub", me_.pub}, {"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.10"}};
  // No proxy is trusted in this setup, so the forwarding headers are ignored and the connection's
  // address stays the banned one.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", spoof).body, banned);
  // A missing key is answered before the ban check.
  auto noPub = Send("POST", "/api/secure/echo", "{}", {});
  EXPECT_EQ(noPub.status, 400);
  EXPECT_EQ(noPub.body, Err("bad_request", "missing X-Qel-Pub"));

  // Moves exactly to the end of the ban. The success below shows that this instant is already
  // outside it.
  clock_->Advance(30 * 60'000);
  EXPECT_EQ(Verified("POST", "/api/secure/echo", "{}", me_).status, 200);
}

TEST_F(ClientVerifyTest, SuccessClearsCountedFailures) {
  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  // Nine failures are one short of a ban. Twice nine would pass ten, so the second round gets
  // through only if the success in between reset the count.
  auto fail9 = [&] {
    Opened ch = Open(Send("POST", "/api/secure/echo", "{}", h), me_);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Send("POST", "/api/secure/echo", "{}", With(h, ch, "x")).status, 401);
  };
  fail9();
  EXPECT_EQ(Verified("POST", "/api/secure/echo", "{}", me_).status, 200);
  fail9();
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", h).status, 401);  // a challenge, not a ban
}

TEST_F(ClientVerifyTest, BearerSessionObtainedAndUsed) {
  auto resp = Verified("POST", "/api/secure/session", "", me_);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.headers.Get("Cache-Control").value_or(""), "no-store");
  auto timing = resp.headers.Values("Server-Timing");
  // Two separate header values in a fixed order, the verification time first and the session store
  // time second.
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_EQ(timing[0].rfind("auth;dur=", 0), 0u);
  EXPECT_EQ(timing[1].rfind("session_store;dur=", 0), 0u);
  WireSession s;
  ASSERT_TRUE(base::DecodeJSONStrict(resp.body, s)) << resp.body;
  EXPECT_EQ(resp.body.rfind(R"({"type":"ok","token":")", 0), 0u);
  EXPECT_EQ(s.token.size(), 43u);
  // Twelve hours are 43,200,000 ms, counted from a clock that has not moved since the test began.
  EXPECT_EQ(s.expiresAt, kStart + 12 * 3600 * 1000);
  EXPECT_EQ(
      Count("SELECT count(*) FROM api_sessions WHERE token = $1 AND pub = $2", {base::Sha256Hex(s.token), me_.pub}), 1);

  // Any case of the scheme word; no challenge needed.
  auto echo = Send("POST", "/api/secure/echo", R"({"data":"b"})", Bearer(me_, s.token, "BEARER"));
  EXPECT_EQ(echo.status, 200) << echo.body;
  WhoAmI w = Who(Send("GET", "/api/pub/" + me_.pub + "/profile", "", Bearer(me_, s.token)));
  EXPECT_EQ(w.pub, me_.pub);
  EXPECT_TRUE(w.sessionBound);
  // This session was obtained without device headers, so it is bound to the key alone.
  EXPECT_FALSE(w.deviceBound);

  // The nonce is sent with surrounding spaces and comes back trimmed as "n-1".
  auto health = Send("POST", "/api/secure/health", R"({"nonce":"  n-1 "})", Bearer(me_, s.token));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Cache-Control").value_or(""), "no-store");
  // The whole body is compared, so a changed schema version, or a capability that is added or
  // reordered, has to be changed here as well.
  EXPECT_EQ(health.body, R"({"type":"ok","service":"qelserver","status":"verified","nonce":"n-1","timestamp":)" +
                             std::to_string(kStart) +
                             R"(,"serverPub":"SERVER-PUB","schemaVersion":13,"capabilities":{"auth":true,)"
                             R"("session":true,"events":true,"db":true,"meshIdentity":false,"meshRouting":false,)"
                             R"("meshForwarding":false,"profileProvider":false,"groupV2Home":false,)"
                             R"("groupV2Inbox":false}})"
                             "\n");
  auto noNonce = Send("POST", "/api/secure/health", "", Bearer(me_, s.token));
  EXPECT_EQ(noNonce.status, 200);
  EXPECT_EQ(noNonce.body.find("nonce"), std::string::npos);

  // Accepted up to twelve hours after creation, refused after.
  clock_->Advance(12 * 3600 * 1000);
  // The limit is inclusive: a request at exactly twelve hours passes and one a millisecond later
  // does not. Having just been used does not prolong the session.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", Bearer(me_, s.token)).status, 200);
  clock_->Advance(1);
  auto expired = Send("POST", "/api/secure/echo", "{}", Bearer(me_, s.token));
  EXPECT_EQ(expired.status, 401);
  // An expired token is treated like a missing one: the caller gets a fresh challenge instead of
  // an error, and the old row is gone.
  EXPECT_EQ(expired.body.rfind(R"({"type":"challenge")", 0), 0u) << expired.body;
  EXPECT_EQ(Count("SELECT count(*) FROM api_sessions WHERE token = $1", {base::Sha256Hex(s.token)}), 0);
}

TEST_F(ClientVerifyTest, UnusableTokensFallThroughWithoutCountingFailures) {
  Restart({.threshold = 1});  // any counted failure would ban at once
  std::string token = Token(me_);
  const ClientHeaders cases[] = {
      Bearer(me_, "unknown-token"),
      Bearer(other_, token),  // a session of another key
      Bearer(me_, ""),
      {{"X-Qel-Pub", me_.pub}, {"Authorization", "Basic " + token}},
  };
  for (const auto& h : cases) {
    // Sent twice because the threshold is 1: had the first attempt been counted, the second would
    // meet a ban and get 429.
    for (int i = 0; i < 2; ++i) {
      auto resp = Send("POST", "/api/secure/echo", "{}", h);
      EXPECT_EQ(resp.status, 401);
      EXPECT_EQ(resp.body.rfind(R"({"type":"challenge")", 0), 0u) << resp.body;
    }
  }
  EXPECT_TRUE(guard_->Snapshot(clock_->NowMillis()).empty());
  // Presenting the token under another key did not harm it; its real owner can go on using it.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", Bearer(me_, token)).status, 200);
}

TEST_F(ClientVerifyTest, StoresThatCannotAnswerCountNoFailure) {
  Restart({.threshold = 1});  // any counted failure would ban at once
  const ClientHeaders plain{{"X-Qel-Pub", me_.pub}};
  // Both are made while the database is reachable, so each would be accepted later if the stores
  // could look it up.
  const Opened ch = Open(Send("POST", "/api/secure/echo", "{}", plain), me_);
  const std::string token = Token(me_);

  // The same answers once the stores' database is out of reach: neither a
  // lookup that failed nor a challenge that could not be made is the
  // caller's fault.
  Restart({.threshold = 1, .storePool = testsupport::ClosedPool()});
  // Covers the lookups that can fail: a correct answer, a wrong one, a session token, and a
  // request that needs a new challenge stored. All must get the same 503, since without the row a
  // wrong code cannot be told from a right one.
  const ClientHeaders cases[] = {With(plain, ch), With(plain, ch, "wrong-code"), Bearer(me_, token), plain};
  for (const auto& h : cases) {
    auto resp = Send("POST", "/api/secure/echo", "{}", h);
    EXPECT_EQ(resp.status, 503);
    EXPECT_EQ(resp.body, Err("service_unavailable", "database unavailable"));
  }
  EXPECT_TRUE(guard_->Snapshot(clock_->NowMillis()).empty());

  // Back on its database the very answer is still good.
  Restart({.threshold = 1});
  // The clock stood still and the row was left alone in the schema, so the challenge is neither
  // expired nor used up.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", With(plain, ch)).status, 200);
}

TEST_F(ClientVerifyTest, WritesOnlyIntoTheCallersOwnTree) {
  Restart({.threshold = 1});
  const std::string foreign = "/api/pub/" + other_.pub + "/echo";
  auto resp = Verified("POST", foreign, R"({"data":"x"})", me_);
  // The challenge was answered correctly, so the key is proven; the refusal is about whose tree
  // the path names.
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, Err("unauthorized", "owner_pub_mismatch"));
  std::string token = Token(me_);  // not counted as a failure: not banned
  // The owner rule applies to a bearer session just as it did to the challenge above.
  EXPECT_EQ(Send("PUT", "/api/pub/" + other_.pub + "/profile", "{}", Bearer(me_, token)).body,
            Err("unauthorized", "owner_pub_mismatch"));
  // Reading another owner's tree passes verification.
  EXPECT_EQ(Who(Send("GET", "/api/pub/" + other_.pub + "/profile", "", Bearer(me_, token))).pub, me_.pub);
  auto own = Send("POST", "/api/pub/" + me_.pub + "/echo/more", R"({"data":"x"})", Bearer(me_, token));
  // Under /api/pub/ the echo also names the owner taken from the path, which the secure echo does
  // not.
  EXPECT_EQ(own.body, R"({"type":"ok","message":"verified","data":"x","owner":")" + me_.pub + "\"}\n");
}

TEST_F(ClientVerifyTest, PassThroughAndRequestRefusals) {
  // OPTIONS and the two retired paths pass untouched to the route table.
  EXPECT_EQ(Send("OPTIONS", "/api/secure/echo", "", {}).body, R"({"error":"method_not_allowed"})"
                                                              "\n");
  auto retired = Send("POST", "/api/secure/request", "", {});
  // Plain text 404 from the route table. No key was sent, so a verification step would have
  // answered 400 first.
  EXPECT_EQ(retired.status, 404);
  EXPECT_EQ(retired.body, "404 page not found\n");
  EXPECT_EQ(Send("POST", "/api/secure/verify", "", {}).status, 404);

  // A key text that cannot be sealed to: 400 and no challenge left behind.
  auto bad = Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", "not-a-key"}});
  EXPECT_EQ(bad.body, Err("bad_request", "public key must be in JWK format (x.y)"));
  // The refusal must not leave a row behind, or unusable keys could fill the table.
  EXPECT_EQ(Count("SELECT count(*) FROM challenges WHERE pub = $1", {"not-a-key"}), 0);

  // A challenge binds the body, so a caller without a session gets no
  // further than 1 MiB, whatever the path allows a session.
  const std::string big(1048577, 'x');
  ClientHeaders h{{"X-Qel-Pub", me_.pub}};
  EXPECT_EQ(Send("POST", "/api/secure/echo", big, h).body, Err("bad_request", "request body too large"));
  // This path allows a session a far larger body; without one the request gets the same refusal as
  // the echo above.
  auto large = Send("POST", "/api/pub/" + me_.pub + "/groups/v2/operations", big, h);
  EXPECT_EQ(large.body, Err("bad_request", "request body too large"));
  EXPECT_EQ(large.headers.Get("Cache-Control").value_or(""), "no-store");
  // Group V2 owner answers are never cached, whatever they are.
  auto noPub = Send("GET", "/api/pub/" + me_.pub + "/groups/v2/x", "", {});
  EXPECT_EQ(noPub.status, 400);
  EXPECT_EQ(noPub.headers.Get("Cache-Control").value_or(""), "no-store");
}

// 48 bodies of 24 MiB sent before any check took a relay to 1.2 GB: past
// 1 MiB only a caller whose bearer session passed from the headers is read,
// up to its route's limit, and the route's 413 applies beyond.
TEST_F(ClientVerifyTest, GroupBodiesPastOneMiBOnlyForSessions) {
  // Device credentials are switched on for the device-bound session further down.
  Restart({.deviceCredentials = true});
  const std::string token = Token(me_);
  const std::string base = "/api/pub/" + me_.pub + "/groups/v2/";
  const std::string group(43, 'g');
  struct Route {
    std::string method, path;
    size_t limit;
  };
  // Each route is tried at its own limit, one byte over it, with a head alone announcing one byte
  // over, and without a session.
  for (const Route& r : std::vector<Route>{
           {"PUT", base + group, auth::kGroupControlBodyLimit},
           {"POST", base + group + "/control", auth::kGroupControlBodyLimit},
           {"PUT", base + group + "/relay-lease", auth::kGroupControlBodyLimit},
           {"POST", base + group + "/joins", auth::kGroupJoinBodyLimit},
           {"POST", base + "operations", auth::kLargeBodyLimit},
       }) {
    auto exact = Send(r.method, r.path, std::string(r.limit, 'x'), Bearer(me_, token));
    EXPECT_EQ(exact.status, 200) << r.path << exact.body;
    // The echoed length proves that the body was read to its last byte at exactly the limit.
    EXPECT_EQ(exact.body, std::to_string(r.limit)) << r.path;
    auto over = Send(r.method, r.path, std::string(r.limit + 1, 'x'), Bearer(me_, token));
    EXPECT_EQ(over.status, 413) << r.path << over.body;
    EXPECT_NE(over.body.find("payload_too_large"), std::string::npos) << r.path;
    // A session's announced length past the limit is refused unread.
    std::string refused =
        AnswerToHeadAlone(port_,
                          fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nX-Qel-Pub: {}\r\nAuthorization: Bearer {}\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      r.method, r.path, me_.pub, token, r.limit + 1),
                          kHeadAnswerWait);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << r.path << refused;
    // Without a session: the ordinary limit.
    auto challenged = Send(r.method, r.path, std::string(auth::kGroupControlBodyLimit, 'x'), {{"X-Qel-Pub", me_.pub}});
    // The body is within what each route would take, so it is the missing session that gets it
    // refused.
    EXPECT_EQ(challenged.body, Err("bad_request", "request body too large")) << r.path;
  }

  // Callers whose session does not pass keep 1 MiB, each refused before a
  // byte of a 24 MiB body arrives: no session, another key's session, a
  // device-bound session without its device, a forged token.
  auto deviceToken = [&] {
    ClientHeaders h{{"X-Qel-Pub", me_.pub},
                    {"X-Qel-Device-Id", "phone-1"},
                    {"X-Qel-Device-Credential-Hash", FakeCredentials::Hash(false)}};
    Opened ch = Open(Send("POST", "/api/secure/session", "", h), me_);
    // The proof has the form FakeCredentials accepts. It can be computed just after the challenge
    // is opened, because it covers the id and the code's digest.
    h.Set("X-Qel-Device-Proof", ch.id + ":" + auth::DeviceSessionChallengeCodeHash(ch.code));
    WireSession s;
    EXPECT_TRUE(base::DecodeJSONStrict(Send("POST", "/api/secure/session", "", With(h, ch)).body, s));
    return s.token;
  }();
  // The device-bound session with its device passes.
  ClientHeaders withDevice = Bearer(me_, deviceToken);
  withDevice.Add("X-Qel-Device-Id", "phone-1");
  // Shows that the token itself is good, so its refusal in the list below comes from the missing
  // device header.
  EXPECT_EQ(Send("PUT", base + group, std::string(auth::kGroupControlBodyLimit, 'x'), withDevice).status, 200);
  const std::string otherToken = Token(other_);
  for (const auto& [name, auth] : std::vector<std::pair<std::string, std::string>>{
           {"none", ""},
           {"another key's session", "Authorization: Bearer " + otherToken + "\r\n"},
           {"device session without its device", "Authorization: Bearer " + deviceToken + "\r\n"},
           {"forged token", "Authorization: Bearer " + std::string(43, 'A') + "\r\n"},
       }) {
    // Sends the head with a large Content-Length and no body at all. An answer can come back only
    // if the server decides from the headers.
    std::string answer = AnswerToHeadAlone(
        port_,
        fmt::format("POST {}operations HTTP/1.1\r\nHost: t\r\nX-Qel-Pub: {}\r\n{}Content-Length: {}\r\n\r\n", base,
                    me_.pub, auth, auth::kLargeBodyLimit),
        kHeadAnswerWait);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << name << ": no answer before the body";
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << name << answer;
    // Polled, because the answer can reach the test before the server has let go of the request's
    // buffers.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server_->BufferedBodyBytes() == 0; })) << name;
  }
}

TEST_F(ClientVerifyTest, DeviceSessionsWithoutCredentialsAreRefused) {
  ClientHeaders device{{"X-Qel-Device-Id", "phone-1"},
                       {"X-Qel-Device-Credential-Hash", FakeCredentials::Hash(false)},
                       {"X-Qel-Device-Proof", "p"}};
  // The challenge itself is answered correctly. The refusal comes from the session step, which has
  // no credential store to check the device against and must not fall back to an ordinary session.
  auto resp = Verified("POST", "/api/secure/session", "", me_, device);
  EXPECT_EQ(resp.body, Err("unauthorized", "device credential verification is unavailable"));
  EXPECT_EQ(Count("SELECT count(*) FROM api_sessions WHERE pub = $1", {me_.pub}), 0);
}

TEST_F(ClientVerifyTest, DeviceBoundSessions) {
  Restart({.threshold = 1, .deviceCredentials = true});
  // Makes a device-bound session. The device headers go along with both requests, and the proof is
  // added to the second, once the code is known.
  auto deviceSession = [&] {
    ClientHeaders h{{"X-Qel-Pub", me_.pub},
                    {"X-Qel-Device-Id", "phone-1"},
                    {"X-Qel-Device-Credential-Hash", FakeCredentials::Hash(false)}};
    Opened ch = Open(Send("POST", "/api/secure/session", "", h), me_);
    h.Set("X-Qel-Device-Proof", ch.id + ":" + auth::DeviceSessionChallengeCodeHash(ch.code));
    auto resp = Send("POST", "/api/secure/session", "", With(h, ch));
    EXPECT_EQ(resp.status, 200) << resp.body;
    WireSession s;
    EXPECT_TRUE(base::DecodeJSONStrict(resp.body, s)) << resp.body;
    return s.token;
  };
  std::string token = deviceSession();
  ClientHeaders withDevice = Bearer(me_, token);
  withDevice.Add("X-Qel-Device-Id", "phone-1");
  WhoAmI w = Who(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice));
  EXPECT_TRUE(w.sessionBound);
  EXPECT_TRUE(w.deviceBound);
  EXPECT_EQ(w.deviceID, "phone-1");
  EXPECT_EQ(w.credentialHash, FakeCredentials::Hash(false));

  // Used without its device id: deleted and counted (one failure bans
  // here); once the ban is over the token leads only to a challenge.
  auto broken = Send("GET", "/api/pub/" + me_.pub + "/x", "", Bearer(me_, token));
  // The message differs from that of an unknown token, which leads to a challenge: a bound session
  // used without its device is treated as a failure.
  EXPECT_EQ(broken.body, Err("unauthorized", "device_session_binding_invalid"));
  EXPECT_EQ(Count("SELECT count(*) FROM api_sessions WHERE token = $1", {base::Sha256Hex(token)}), 0);
  // Even the right device header gets 429 now, since the ban is on the address.
  EXPECT_EQ(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice).status, 429);
  clock_->Advance(30 * 60'000);
  // With the ban over, a row still present would give 200. The challenge shows that the session is
  // really gone.
  EXPECT_EQ(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice).body.rfind(R"({"type":"challenge")", 0), 0u);

  // A credential store that cannot answer (a relay stopping, its database
  // away) is no reason to end the session or blame the caller.
  token = deviceSession();
  withDevice = Bearer(me_, token);
  withDevice.Add("X-Qel-Device-Id", "phone-1");
  creds_.unreachable = true;
  EXPECT_EQ(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice).body,
            Err("service_unavailable", "database unavailable"));
  creds_.unreachable = false;
  // The same token works at once. With a threshold of 1 this proves both that the session was kept
  // and that the 503 was not counted.
  EXPECT_EQ(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice).status, 200);

  // The device credential is replaced: the session dies with it.
  token = deviceSession();
  withDevice = Bearer(me_, token);
  withDevice.Add("X-Qel-Device-Id", "phone-1");
  // Confirms the new session works before the credential changes, so the refusal below can be put
  // down to the replacement.
  EXPECT_EQ(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice).status, 200);
  creds_.replaced = true;
  // The session stored the 'd' hash while the store now reports the 'e' hash, and the mismatch
  // ends it.
  EXPECT_EQ(Send("GET", "/api/pub/" + me_.pub + "/x", "", withDevice).body,
            Err("unauthorized", "device_session_binding_invalid"));
  // Waits out the ban that the failure above brought on.
  clock_->Advance(30 * 60'000);
  // A device session made on a bearer-verified request is refused.
  creds_.replaced = false;
  ClientHeaders upgrade = Bearer(me_, Token(me_));
  upgrade.Add("X-Qel-Device-Id", "phone-1");
  upgrade.Add("X-Qel-Device-Credential-Hash", FakeCredentials::Hash(false));
  upgrade.Add("X-Qel-Device-Proof", "p");
  // The proof "p" is not checked for its content here. A bearer request carries no challenge for a
  // proof to cover, so it is turned down with this reason.
  EXPECT_EQ(Send("POST", "/api/secure/session", "", upgrade).body,
            Err("unauthorized", "device session upgrade requires a fresh challenge response"));
}

// A 900 KB query made 345 MB of challenge rows in 2 s: the target a
// challenge binds and the challenges one address gets are bounded.
TEST_F(ClientVerifyTest, ChallengeIssuanceIsBoundedPerAddressAndTarget) {
  // Loopback is trusted as a proxy so that X-Real-IP can play different clients. One address may
  // get three challenges at once and one more per second, and a target may have 64 characters.
  Restart({.trustedProxies = "127.0.0.0/8", .limits = {.perSecond = 1, .burst = 3, .maxTarget = 64}});
  auto rows = [&] { return Count("SELECT count(*) FROM challenges WHERE pub = $1", {me_.pub}); };
  ClientHeaders a{{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "203.0.113.1"}};
  // The path with its question mark has 17 characters, so 47 times 'q' brings the target to
  // exactly 64; one more in the next request makes it 65.
  const std::string atBound = "/api/secure/echo?" + std::string(64 - 17, 'q');

  auto tooLong = Send("POST", atBound + "q", "{}", a);
  EXPECT_EQ(tooLong.status, 414);
  EXPECT_EQ(tooLong.body, Err("uri_too_long", "request target too long"));
  // Refused before anything is stored. It costs nothing from the bucket either, as the three
  // challenges that follow still fit the burst of three.
  EXPECT_EQ(rows(), 0);
  // A normal client sees nothing new: a target at the bound is challenged
  // and answered as before.
  Opened ch = Open(Send("POST", atBound, "{}", a), me_);
  EXPECT_EQ(Send("POST", atBound, "{}", With(a, ch)).status, 200);

  // The second and third challenge of the burst. The answered request above was verified and drew
  // no new one.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", a).status, 401);
  auto limited = Send("POST", "/api/secure/echo", "{}", a);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, Err("too_many_requests", "challenge_rate_limited"));
  EXPECT_EQ(limited.headers.Get("Retry-After").value_or(""), "1");
  // Three challenges were issued, one was used up by its answer, and the limited request stored
  // nothing: two rows remain.
  EXPECT_EQ(rows(), 2);
  // Other addresses are not held back, the bucket refills with time, and a
  // refusal counts no failure toward a ban.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "203.0.113.2"}}).status, 401);
  // One second at one per second refills a single challenge.
  clock_->Advance(1000);
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", a).status, 401);
  EXPECT_TRUE(guard_->Snapshot(clock_->NowMillis()).empty());
  // The machine itself (here: the test's own loopback address) has no bucket.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}}).status, 401);
  // A client naming loopback through the proxy is not the machine.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "::1"}}) {
    ClientHeaders forwarded{{"X-Qel-Pub", me_.pub}, {name, value}};
    int limitedCount = 0;
    // Adds 1 for each 429. The clock stands still, so nothing refills: of five requests three take
    // the burst and two are limited.
    for (int i = 0; i < 5; ++i) limitedCount += Send("POST", "/api/secure/echo", "{}", forwarded).status == 429;
    EXPECT_EQ(limitedCount, 2) << name;
  }
}

TEST_F(ClientVerifyTest, TrustedProxyForwardsTheClientAddress) {
  // Proxies append the address they received from: only the entries they
  // wrote, from the right, are believed.
  Restart({.threshold = 1, .trustedProxies = "127.0.0.0/8, 10.0.0.0/8"});
  ClientHeaders a{{"X-Qel-Pub", me_.pub}, {"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 10.0.0.1"}};
  Opened ch = Open(Send("POST", "/api/secure/echo", "{}", a), me_);
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", With(a, ch, "wrong")).body, Err("unauthorized", "invalid_code"));
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", a).status, 429);
  auto bans = guard_->Snapshot(clock_->NowMillis());
  ASSERT_EQ(bans.size(), 1u);
  // The guard's key confirms which entry was chosen; a 429 alone would fit the proxy's own address
  // too.
  EXPECT_EQ(bans[0].key, "203.0.113.9");
  // The banned client writing other text before what the proxies appended
  // is still itself.
  for (std::string spoof : {"192.0.2.50, 203.0.113.9, 10.0.0.1", "127.0.0.1, 203.0.113.9", "garbage, 203.0.113.9"}) {
    EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}, {"X-Forwarded-For", spoof}}).status, 429)
        << spoof;
  }
  // An IPv6 client is banned with its /64.
  Opened ch6 =
      Open(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "2001:db8:1:2::1"}}), me_);
  // One wrong code is enough for a ban at threshold 1. The answer carries the same X-Real-IP as
  // the request that drew the challenge.
  EXPECT_EQ(
      Send("POST", "/api/secure/echo", "{}", With({{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "2001:db8:1:2::1"}}, ch6, "x"))
          .status,
      401);
  // Ends in ::77 but shares the prefix 2001:db8:1:2 with the banned client, so it is refused; the
  // next request has 2001:db8:1:3 and is a different client.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "2001:db8:1:2::77"}}).status,
            429);
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "2001:db8:1:3::1"}}).status,
            401);
  // Another forwarded client and the proxy itself are not banned.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}, {"X-Real-IP", "203.0.113.10"}}).status,
            401);
  // Without forwarding headers the client is the connection's own loopback address, which must not
  // inherit bans earned by those it forwards for.
  EXPECT_EQ(Send("POST", "/api/secure/echo", "{}", {{"X-Qel-Pub", me_.pub}}).status, 401);
}

}  // namespace
}  // namespace qel::api
