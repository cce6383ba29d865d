// The server core on a real qelserver process: health, client verification
// by challenge and bearer session, bans, the owner check, CORS, body
// refusals, the persistent service key, the relay identity route, and a
// clean exit on SIGTERM.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/messaging/dm_routes.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/client/qel_client.hpp"
#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/relay_process.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using base::http::ClientHeaders;
using base::http::ClientResponse;
using namespace std::chrono_literals;

// Filled from the "capabilities" object of /healthz. Every flag starts false, so a health answer
// that failed to decode shows no capability as on. A member added here must be added to the
// QEL_JSON list below as well, since that list is what ties the members to the wire.
struct WireCapabilities {
  bool auth = false, session = false, events = false, db = false, meshIdentity = false, meshRouting = false,
       meshForwarding = false, profileProvider = false, groupV2Home = false, groupV2Inbox = false;
};
QEL_JSON(WireCapabilities, auth, session, events, db, meshIdentity, meshRouting, meshForwarding, profileProvider,
         groupV2Home, groupV2Inbox)

struct WireHealth {
  bool ok = false;
  std::string service;
  std::string serverPub;
  std::string nodeId;
  int64_t schemaVersion = 0;
  WireCapabilities capabilities;
};
// nodeId is marked OmitEmpty because a relay started without a mesh has none:
// ClientsVerifySessionsAndRefusals expects it empty there, together with meshIdentity false.
QEL_JSON(WireHealth, ok, service, serverPub, (nodeId, OmitEmpty), schemaVersion, capabilities)

std::string JsonError(std::string_view word, std::string_view message) {
  // Builds the whole body for exact comparison, closing newline included:
  // JsonError("unauthorized", "owner_pub_mismatch") stands for
  // {"error":"unauthorized","message":"owner_pub_mismatch"} and a newline. Only the message goes
  // through JSONString, so it may hold quotes, as the unknown field text does; the word is pasted
  // in as it is and must need no escaping.
  return R"({"error":")" + std::string(word) + R"(","message":)" + base::JSONString(message) + "}\n";
}

// A qelserver process and a client of it.
class Relay {
 public:
  // A failed start is recorded as a non-fatal failure and gives null, so each caller has to assert
  // on the pointer before using it. The error text is streamed only when the expectation fails,
  // which is why reading p.error() is no problem on success.
  static std::unique_ptr<Relay> Start(RelaySettings settings) {
    auto p = RelayProcess::Start(std::move(settings));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    // The constructor is private, so std::make_unique could not call it; Start is the one way to
    // get a Relay, and it hands one out only with a running process and its base URL filled in.
    std::unique_ptr<Relay> r(new Relay());
    r->process = std::move(*p);
    r->base = r->process->baseUrl();
    return r;
  }

  // A transport failure is recorded and turned into a default ClientResponse, so callers can go on
  // to compare status and body without a null check. Tests call this from several threads at once
  // on one Relay, so it must go on changing none of the Relay's members.
  ClientResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                      ClientHeaders headers = {}) const {
    // The 30 s limit has to stay above the longest wait a test asks of the server: the event poll
    // with wait=20 would otherwise be cut off by the client before the relay answers it.
    base::http::ClientRequest req{method, base + target, std::move(headers), body};
    req.maxResponseBytes = 1 << 20;
    auto resp = client.Do(base::Context::Background().WithTimeout(30s), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : ClientResponse{};
  }

  // SIGTERM, then the exit status.
  ExitStatus Stop() {
    // Ending the process this way lets a test check for a clean exit. The RelayProcess object
    // itself stays, so its captured output can still be read through Tail() after the stop.
    auto st = process->Stop();
    EXPECT_TRUE(st) << st.error().Text();
    return st ? *st : ExitStatus{};
  }

  WireHealth Health() const {
    auto resp = Send("GET", "/healthz");
    EXPECT_EQ(resp.status, 200) << resp.body;
    WireHealth h;
    EXPECT_TRUE(base::DecodeJSONStrict(resp.body, h)) << resp.body;
    return h;
  }

  // Owned here for the life of the Relay, and public because tests reach through it for the port,
  // the database DSN and the output tail.
  std::unique_ptr<RelayProcess> process;
  std::string base;
  base::http::Client client;

 private:
  Relay() = default;
};

// A caller's identity: one key pair and the header sets built from it. It keeps no token or
// challenge, so a test can freely combine one client's key with another's token, or reuse a
// challenge it already answered.
struct Client {
  std::string pub, priv;

  static Client New() {
    auto pair = unsea::GenerateRandomPair();
    EXPECT_TRUE(pair);
    return {pair->pub, pair->priv};
  }

  struct Challenge {
    std::string id, code;
  };
  // Takes a refusal and returns what is needed to answer it: the response must be a 401 whose body
  // is a challenge, and the code comes out of it only with this client's private key. On failure
  // the code is empty, with the failure already recorded.
  Challenge Open(const ClientResponse& resp) const {
    EXPECT_EQ(resp.status, 401) << resp.body;
    WireChallenge ch;
    EXPECT_TRUE(base::DecodeJSONStrict(resp.body, ch)) << resp.body;
    auto code = OpenChallengeCode(ch, priv);
    EXPECT_TRUE(code) << code.error().Text();
    return {ch.challengeId, code ? *code : ""};
  }

  ClientHeaders Headers() const { return {{"X-Qel-Pub", pub}}; }
  // An empty code argument means the right one from the challenge; tests that want a refusal pass
  // their own text. An empty code can therefore not be sent on purpose through this method.
  ClientHeaders Answer(const Challenge& ch, std::string code = "") const {
    ClientHeaders h = Headers();
    h.Set("X-Qel-Challenge-Id", ch.id);
    h.Set("X-Qel-Code", code.empty() ? ch.code : code);
    return h;
  }
  ClientHeaders Bearer(const std::string& token) const {
    ClientHeaders h = Headers();
    h.Set("Authorization", "Bearer " + token);
    return h;
  }

  // A bearer session by challenge and response.
  std::string Session(const Relay& relay) const {
    // The same route is called twice. Without an answer it refuses with 401 and a challenge, which
    // Open unlocks; with the challenge id and code in the headers it grants the token. The body is
    // empty both times, as everything travels in headers.
    Challenge ch = Open(relay.Send("POST", "/api/secure/session", "", Headers()));
    auto resp = relay.Send("POST", "/api/secure/session", "", Answer(ch));
    EXPECT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.headers.Get("Cache-Control").value_or(""), "no-store");
    WireSession s;
    EXPECT_TRUE(base::DecodeJSONStrict(resp.body, s)) << resp.body;
    EXPECT_EQ(s.type, "ok");
    return s.token;
  }
};

// Two servers started together on one empty database: one applies the
// schema, the other waits for the schema lock and finds it in place; both
// serve and share one service key.
TEST(ServerCore, TwoServersStartTogetherOnOneEmptyDatabase) {
  // Both servers get this one DSN, and the object is declared before them so that it outlives
  // both.
  ScopedTestDatabase db("e2e_core");
  auto portA = FreeTcpPort();
  auto portB = FreeTcpPort();
  ASSERT_TRUE(portA && portB);
  // The two ports are picked independently before either server listens, so the same one could
  // come back twice; that would fail the test for a reason that has nothing to do with the schema.
  ASSERT_NE(*portA, *portB);
  std::unique_ptr<Relay> a, b;
  // Threads let the two starts overlap, which is the case under test; one after the other, the
  // second server would find the schema finished. Each thread writes only its own pointer, and
  // both are joined before the pointers are read.
  std::thread ta([&] { a = Relay::Start({.port = *portA, .dsn = db.dsn()}); });
  std::thread tb([&] { b = Relay::Start({.port = *portB, .dsn = db.dsn()}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  const WireHealth ha = a->Health();
  const WireHealth hb = b->Health();
  EXPECT_EQ(ha.schemaVersion, 13);
  EXPECT_FALSE(ha.serverPub.empty());
  EXPECT_EQ(ha.serverPub, hb.serverPub);

  auto pool = base::pg::Pool::Create(db.dsn());
  ASSERT_TRUE(pool);
  auto rows = (*pool)->Query(base::Context::Background(),
                             "SELECT component, version, name FROM qelserver_schema_migrations ORDER BY component");
  ASSERT_TRUE(rows) << rows.error().Text();
  // The core row and one row per later step.
  std::vector<std::tuple<std::string, int64_t, std::string>> want{{"core", 13, "group_inbox_expiry_lookup"}};
  // The later steps are taken from the migration code itself, so a new one needs no change here. A
  // new core version does: its number and name are written out above, and the number again in the
  // schemaVersion checks.
  for (const auto& step : db::AdditionalSchemaSteps(true)) {
    want.emplace_back(std::string(step.component), step.version, std::string(step.name));
  }
  // The query returns rows by component, and tuples compare their first element first, so sorting
  // puts the expected rows in the same order for a plain vector comparison.
  std::sort(want.begin(), want.end());
  std::vector<std::tuple<std::string, int64_t, std::string>> got;
  for (int i = 0; i < rows->Size(); ++i) got.emplace_back((*rows)[i].Text(0), (*rows)[i].Int(1), (*rows)[i].Text(2));
  EXPECT_EQ(got, want);
  (*pool)->Close();

  EXPECT_TRUE(a->Stop().Success());
  EXPECT_TRUE(b->Stop().Success());
}

TEST(ServerCore, ClientsVerifySessionsAndRefusals) {
  // The threshold of 3 matches the three wrong codes sent at the end of the test. No other step
  // here may count as a failed code, or the ban would come early.
  auto relay = Relay::Start({.env = {{"QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "3"}}, .dbPrefix = "e2e_core"});
  ASSERT_TRUE(relay);

  auto health = relay->Send("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Cache-Control").value_or(""), "no-store");
  WireHealth h = relay->Health();
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.service, "qelserver");
  EXPECT_EQ(h.schemaVersion, 13);
  EXPECT_TRUE(h.nodeId.empty());
  EXPECT_TRUE(h.capabilities.auth && h.capabilities.session && h.capabilities.events && h.capabilities.db);
  EXPECT_FALSE(h.capabilities.meshIdentity);

  // Two clients, each with its own bearer session.
  Client alice = Client::New();
  Client bob = Client::New();
  const std::string aliceToken = alice.Session(*relay);
  const std::string bobToken = bob.Session(*relay);
  EXPECT_NE(aliceToken, bobToken);
  auto echo = relay->Send("POST", "/api/secure/echo", R"({"data":"from alice"})", alice.Bearer(aliceToken));
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, R"({"type":"ok","message":"verified","data":"from alice"})"
                       "\n");
  auto own = relay->Send("POST", "/api/pub/" + bob.pub + "/echo", R"({"data":"b"})", bob.Bearer(bobToken));
  EXPECT_EQ(own.status, 200) << own.body;
  // A token works only with the key it was issued to: bob's token under
  // alice's key is a fresh challenge.
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", R"({"data":"x"})", alice.Bearer(bobToken)).status, 401);

  // Writes go only into the caller's own tree.
  auto foreign = relay->Send("POST", "/api/pub/" + bob.pub + "/echo", R"({"data":"x"})", alice.Bearer(aliceToken));
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, JsonError("unauthorized", "owner_pub_mismatch"));

  // Malformed bodies, with their exact texts.
  const auto bearer = alice.Bearer(aliceToken);
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", "", bearer).body, JsonError("bad_request", "empty request body"));
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", "{} {}", bearer).body,
            JsonError("bad_request", "multiple JSON values are not allowed"));
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", R"({"data":"x","more":1})", bearer).body,
            JsonError("bad_request", R"(json: unknown field "more")"));
  // One byte past 1 MiB: 1048577 spaces. The session is valid, so this shows that the echo route
  // keeps the ordinary limit even for a verified caller.
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", std::string((1 << 20) + 1, ' '), bearer).body,
            JsonError("bad_request", "request body too large"));
  // Counterpart of the "{} {}" case: white space after the value is accepted, a second value is
  // not. It also shows that data may be left out.
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", "{}  \n", bearer).status, 200);

  // CORS preflight: answered before any verification.
  auto pre = relay->Send("OPTIONS", "/api/secure/echo", "", {{"Origin", "https://app.example"}});
  // The request carries neither a key nor a token, so an answer other than a 401 challenge shows
  // that verification was not reached.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods").value_or(""), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age").value_or(""), "600");
  EXPECT_EQ(pre.headers.Get("Access-Control-Expose-Headers").value_or(""), "Server-Timing");

  // A wrong code is refused; the third failure bans the address.
  Client::Challenge ch = alice.Open(relay->Send("POST", "/api/secure/health", "", alice.Headers()));
  // All three tries use the same challenge, and each must say invalid_code: a wrong code does not
  // use the challenge up.
  for (int i = 0; i < 3; ++i) {
    auto wrong = relay->Send("POST", "/api/secure/health", "", alice.Answer(ch, "not-the-code"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, JsonError("unauthorized", "invalid_code"));
  }
  // This time the code is the right one, so a 429 can only come from the ban, which is applied
  // before the code is accepted.
  auto banned = relay->Send("POST", "/api/secure/health", "", alice.Answer(ch));
  EXPECT_EQ(banned.status, 429);
  // rfind with position 0 matches only at the start of the body, making this a prefix test. The
  // message goes on with the end of the ban, which differs from run to run.
  EXPECT_EQ(banned.body.rfind(R"({"error":"too_many_requests","message":"auth_temporarily_banned_until_)", 0), 0u)
      << banned.body;
  // The ban covers the address, bearer sessions included.
  EXPECT_EQ(relay->Send("POST", "/api/secure/echo", R"({"data":"x"})", bob.Bearer(bobToken)).status, 429);

  // The ban holds for the test's own address, so any request that expects another answer has to
  // come before it; only the shutdown is left here.
  ExitStatus exit = relay->Stop();
  EXPECT_TRUE(exit.Success()) << exit.ToString() << "\n" << relay->process->process().Tail();
}

TEST(ServerCore, DirectMessageReachesTheRecipientsEventLog) {
  auto relay = Relay::Start({.dbPrefix = "e2e_core"});
  ASSERT_TRUE(relay);
  Client alice = Client::New();
  Client bob = Client::New();
  const std::string aliceToken = alice.Session(*relay);
  const std::string bobToken = bob.Session(*relay);

  // Bob waits on his log while Alice sends.
  ClientResponse polled;
  // A jthread joins when it is destroyed, so an ASSERT that returns early below waits for the poll
  // instead of ending the program, as a joinable std::thread would. polled is declared first and
  // so outlives the thread that writes it.
  std::jthread poll([&] {
    polled = relay->Send("GET", "/api/pub/" + bob.pub + "/events?cursor=0&wait=20", "", bob.Bearer(bobToken));
  });
  messaging::DMSendBody send;
  send.toPub = bob.pub;
  send.payload.Ciphertext = "ct";
  send.payload.IV = "iv";
  send.payload.Sender = "sender-block";
  send.payload.Timestamp = 1700000000000;
  send.payload.MessageId = "m-1";
  send.payload.SigAlg = std::string(messaging::kDMCiphertextSigAlg);
  auto signer = unsea::SigningIdentity::Create(alice.pub, alice.priv);
  ASSERT_TRUE(signer);
  // The signature binds the sender's key, the recipient's key and the payload as it stands now.
  // Set every payload field before this call; one changed afterwards would no longer match what
  // was signed.
  auto sig = signer->Sign(messaging::kDMCiphertextSignatureDomain,
                          messaging::DmCiphertextProjection(alice.pub, bob.pub, send.payload));
  ASSERT_TRUE(sig);
  send.payload.Signature = *sig;
  auto body = base::EncodeJSON(send);
  ASSERT_TRUE(body);
  // Alice posts into her own tree and names Bob in the body, since a write under Bob's key would
  // be refused with owner_pub_mismatch.
  auto sent = relay->Send("POST", "/api/pub/" + alice.pub + "/dm/messages", *body, alice.Bearer(aliceToken));
  EXPECT_EQ(sent.status, 200) << sent.body;
  // The join has to come before polled is read: it is what makes the poll thread's write complete
  // and visible here.
  poll.join();

  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_NE(polled.body.find(R"("kind":"dm")"), std::string::npos) << polled.body;
  EXPECT_NE(polled.body.find(R"("messageId":"m-1")"), std::string::npos) << polled.body;
  auto listed = relay->Send("GET", "/api/pub/" + bob.pub + "/dm/messages", "", bob.Bearer(bobToken));
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find(R"("ciphertext":"ct")"), std::string::npos) << listed.body;
  EXPECT_TRUE(relay->Stop().Success()) << relay->process->process().Tail();
}

TEST(ServerCore, RestartKeepsTheServiceKeyAndAdvancesTheAdvertisement) {
  ScopedTestDatabase db("e2e_core");
  const RelaySettings settings = {
      .env = {{"QELSERVER_MESH_PUBLIC_URL", "auto-loopback"}}, .mesh = RelayMesh::kLoopback, .dsn = db.dsn()};

  // A fatal assertion leaves only this lambda, not the test, so after a failure the caller goes on
  // with whatever ad holds. The lambda returns nothing because ASSERT macros need a void function.
  auto fetch = [](const Relay& relay, mesh::RelayAdvertisement& ad) {
    auto resp = relay.Send("GET", "/api/mesh/v1/identity");
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(resp.headers.Get("Cache-Control").value_or(""), "no-cache");
    ASSERT_TRUE(resp.body.ends_with("\n"));
    ASSERT_TRUE(unsea::DecodeStrictJSON(std::string_view(resp.body).substr(0, resp.body.size() - 1), ad)) << resp.body;
    mesh::AdvertisementValidationOptions vo;
    vo.endpointPolicy.allowHTTP = true;
    vo.endpointPolicy.allowLoopback = true;
    auto valid = mesh::ValidateRelayAdvertisement(base::Context::Background(), ad, vo);
    EXPECT_TRUE(valid) << valid.error().Text();
    // The reference narrows the advertisement to its payload part, so the hash covers that part
    // alone. The ETag is this hash in double quotes.
    const mesh::RelayAdvertisementPayload& payload = ad;
    auto hash = unsea::DomainHashHex(mesh::kRelayAdvertisementDomain, payload);
    ASSERT_TRUE(hash);
    EXPECT_EQ(resp.headers.Get("ETag").value_or(""), "\"" + *hash + "\"");
  };

  auto first = Relay::Start(settings);
  ASSERT_TRUE(first);
  const uint16_t port = first->process->port();
  WireHealth h1 = first->Health();
  mesh::RelayAdvertisement ad1;
  fetch(*first, ad1);
  EXPECT_EQ(ad1.scope, "local-development");
  EXPECT_EQ(ad1.serverPub, h1.serverPub);
  EXPECT_EQ(ad1.nodeId, h1.nodeId);
  ASSERT_EQ(ad1.endpoints.size(), 1u);
  EXPECT_EQ(ad1.endpoints[0].url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(h1.capabilities.meshIdentity);
  EXPECT_FALSE(h1.capabilities.meshRouting);
  // No routing, no peer sessions.
  auto peer = first->Send("POST", "/api/mesh/v1/session/challenge", "{}");
  EXPECT_EQ(peer.status, 404);
  EXPECT_NE(peer.body.find(R"("code":"mesh_peer_session_unavailable")"), std::string::npos) << peer.body;
  // The first relay must be gone before the second starts, because the second takes over its port
  // as well as its database.
  EXPECT_TRUE(first->Stop().Success()) << first->process->process().Tail();

  RelaySettings again = settings;
  again.port = port;
  auto second = Relay::Start(std::move(again));
  ASSERT_TRUE(second);
  WireHealth h2 = second->Health();
  EXPECT_EQ(h2.serverPub, h1.serverPub);
  EXPECT_EQ(h2.nodeId, h1.nodeId);
  mesh::RelayAdvertisement ad2;
  fetch(*second, ad2);
  EXPECT_GT(ad2.seq, ad1.seq);
  EXPECT_TRUE(second->Stop().Success()) << second->process->process().Tail();
}

TEST(ServerCore, RelayOnAPrivateNetworkIsPublicWhenPrivateEndpointsAreAllowed) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  // A fixed port will do: the relay runs in its own network namespace, whose ports are separate
  // from those of the host and of other tests.
  constexpr uint16_t kPort = 18980;
  auto relay = Relay::Start({.mesh = RelayMesh::kPrivate,
                             .host = (*ns)->Address(0),
                             .port = kPort,
                             .netns = (*ns)->Name(0),
                             .dbPrefix = "e2e_core"});
  ASSERT_TRUE(relay);
  auto resp = relay->Send("GET", "/api/mesh/v1/identity");
  ASSERT_EQ(resp.status, 200) << resp.body;
  mesh::RelayAdvertisement ad;
  ASSERT_TRUE(unsea::DecodeStrictJSON(std::string_view(resp.body).substr(0, resp.body.size() - 1), ad));
  EXPECT_EQ(ad.scope, "public");
  EXPECT_TRUE(ad.capabilities.meshRouting);
  EXPECT_TRUE(relay->Health().capabilities.meshRouting);
  // A public discovery provider keeps its own advertisement in its catalog.
  auto pool = base::pg::Pool::Create(relay->process->dsn());
  ASSERT_TRUE(pool);
  base::pg::Rows rows;
  auto self =
      (*pool)->QueryRow(base::Context::Background(),
                        "SELECT seq, sources::text FROM mesh_catalog_records WHERE node_id = $1", {ad.nodeId}, rows);
  ASSERT_TRUE(self) << self.error().Text();
  // The catalog row must hold the very advertisement that was served, not an older one. The cast
  // is there because the column is read as a signed number while seq is unsigned.
  EXPECT_EQ(static_cast<uint64_t>(self->Int(0)), ad.seq);
  EXPECT_EQ(self->Text(1), R"(["self"])");
  (*pool)->Close();

  // A routing relay has peer sessions: peer-only routes want credentials.
  auto peer = relay->Send("POST", "/api/mesh/v1/catalog/page", "{}");
  // Compare the loopback relay without routing, which answers 404 for its peer session route: here
  // the peer routes exist, and only the credentials are missing.
  EXPECT_EQ(peer.status, 401);
  EXPECT_EQ(peer.body, R"({"code":"peer_unauthorized","message":"missing mesh bearer session token"})"
                       "\n");
  EXPECT_EQ(peer.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_TRUE(relay->Stop().Success()) << relay->process->process().Tail();
}

// Raw bytes to the relay, the answer read until it closes (the HTTP client
// cannot send what a hostile client sends).
std::string RawExchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  // Five seconds without data end the read. Should the relay keep the connection open, recv then
  // returns -1 and the loop below hands back what had arrived, instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A relay behind a trusted proxy (here: the test itself on 127.0.0.1), and
// clients that write what they like into the forwarding headers.
TEST(ServerCore, ForwardedAddressesAndFoldedHeadersFromHostileClients) {
  auto relay =
      Relay::Start({.env = {{"QELSERVER_AUTH_FAIL_BAN_THRESHOLD", "3"}, {"QELSERVER_TRUSTED_PROXIES", "127.0.0.1"}},
                    .dbPrefix = "e2e_hostile"});
  ASSERT_TRUE(relay);
  const uint16_t port = relay->process->port();

  // A folded header line is refused, not joined.
  std::string folded = RawExchange(port, "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n");
  EXPECT_TRUE(folded.starts_with("HTTP/1.1 400 Bad Request\r\n")) << folded;

  // The client is the rightmost address the proxy did not write; text it
  // puts before that does not get it out of its ban.
  Client mallory = Client::New();
  auto as = [&](const std::string& xff) {
    ClientHeaders h = mallory.Headers();
    h.Set("X-Forwarded-For", xff);
    return h;
  };
  ClientHeaders first = as("198.51.100.1, 203.0.113.9");
  Client::Challenge ch = mallory.Open(relay->Send("POST", "/api/secure/health", "", first));
  for (int i = 0; i < 3; ++i) {
    ClientHeaders wrong = first;
    wrong.Set("X-Qel-Challenge-Id", ch.id);
    wrong.Set("X-Qel-Code", "not-the-code");
    EXPECT_EQ(relay->Send("POST", "/api/secure/health", "", wrong).status, 401);
  }
  for (std::string xff : {"192.0.2.50, 203.0.113.9", "127.0.0.1, 203.0.113.9", "203.0.113.9"}) {
    EXPECT_EQ(relay->Send("POST", "/api/secure/health", "", as(xff)).status, 429) << xff;
  }
  // Same key, next address: a fresh challenge shows that the ban follows the address and not the
  // key.
  EXPECT_EQ(relay->Send("POST", "/api/secure/health", "", as("203.0.113.10")).status, 401);

  // Naming loopback through the proxy does not lift the challenge bucket
  // (120 at once, then 10 a second). Challenges are asked for until more
  // have been answered than the bucket could give in the time taken, so a
  // slow machine makes the run longer, not the verdict different: the
  // bucket must then have refused some, and admitted no more than it could.
  constexpr double kBurst = 120, kPerSecond = 10;
  // Taken before the first request, so the time used to work out the allowance is never shorter
  // than the time the bucket had to refill.
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration<double>(at - started).count();
  };
  // The most the bucket can have given by a moment, rounded down: after 2 s that is 120 + 10 *
  // 2.005 = 140.05, so 140.
  auto most = [&](std::chrono::steady_clock::time_point at) {
    // A few milliseconds more: the bucket reads the wall clock in whole
    // milliseconds.
    return static_cast<int>(kBurst + kPerSecond * (seconds(at) + 0.005));
  };
  std::mutex mu;
  int admitted = 0, refused = 0, other = 0;
  bool outpaced = false, done = false;
  const auto deadline = started + 120s;
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (;;) {
        {
          std::lock_guard lk(mu);
          if (done) return;
        }
        // Sent without holding the lock; otherwise the eight threads would take turns and might
        // never outrun the refill.
        const ClientResponse r = relay->Send("POST", "/api/secure/health", "", as("127.0.0.1"));
        const bool limited = r.status == 429 && r.body.find("challenge_rate_limited") != std::string::npos;
        std::lock_guard lk(mu);
        // Exactly one counter goes up per answer. A 429 counts as refused only when it names the
        // challenge limit, so one caused by a ban lands in other and fails the test.
        ++(r.status == 401 ? admitted : limited ? refused : other);
        // Read under the lock: every answer counted came before it.
        const auto now = std::chrono::steady_clock::now();
        // Once more answers are in than the bucket could admit, at least one must be a refusal.
        // After 1 s the allowance is 130, so the 131st answer settles it. The flag stays set,
        // since the allowance keeps growing afterwards.
        outpaced = outpaced || admitted + refused > most(now);
        // The other threads see this only before their next request, so answers already under way
        // are still counted after it is set.
        done = outpaced || now > deadline;
      }
    });
  }
  for (auto& t : senders) t.join();
  // Read after the joins, so it lies after every counted answer, including those that came in
  // after done was set; the upper bound on admitted needs that.
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(outpaced) << admitted + refused << " answers in 120 s never outran the bucket";
  EXPECT_EQ(other, 0);
  EXPECT_GE(refused, 1);
  EXPECT_GE(admitted, static_cast<int>(kBurst));
  EXPECT_LE(admitted, most(ended)) << refused << " refused in " << seconds(ended) << " s";
  // The bucket was the forwarded address's own.
  EXPECT_EQ(relay->Send("POST", "/api/secure/health", "", as("203.0.113.11")).status, 401);

  EXPECT_TRUE(relay->Stop().Success()) << relay->process->process().Tail();
}

}  // namespace
}  // namespace qel::testsupport
