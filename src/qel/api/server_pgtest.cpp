// The hub on the real schema: composition with the mesh off and on, the
// route table served over HTTP, the gates and defaults of composition, and
// the close steps.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/api/server.hpp"
#include "qel/auth/challenge_store.hpp"
#include "qel/auth/client_verify.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/config/scoped_env.hpp"
#include "qel/core/client_ip_stats.hpp"
#include "qel/core/retention_janitor.hpp"
#include "qel/groupv2/delivery/inbox_route_check.hpp"
#include "qel/groupv2/membership/device_credential_revocation_store.hpp"
#include "qel/groupv2/membership/device_credential_store.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"
#include "qel/groupv2/runtime/group_v2_runtime.hpp"
#include "qel/mesh/catalog/catalog_component.hpp"
#include "qel/mesh/delivery/delivery_component.hpp"
#include "qel/mesh/dht/dht_component.hpp"
#include "qel/mesh/discovery_status/discovery_component.hpp"
#include "qel/mesh/mesh_component.hpp"
#include "qel/mesh/outbox/outbox_worker.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/renewal.hpp"
#include "qel/mesh/sync/sync_component.hpp"
#include "qel/mesh/transport/relay_call.hpp"
#include "qel/messaging/messaging_component.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/client/qel_client.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::api {
namespace {

using base::http::ClientHeaders;
using base::http::ClientResponse;
using namespace std::chrono_literals;
using testsupport::OpenChallengeCode;
using testsupport::WireChallenge;

// The mesh configuration and flags as the process entry makes them from
// the environment (every QELSERVER_ variable cleared first).
struct Settings {
  config::Config cfg;
  std::map<std::string, bool> flags;
};
// Goes through the same flag parsing as the process, so a test names only the variables it changes
// and gets the defaults for the rest. The results are copied into Settings before env goes out of
// scope; a hub composed later does not read the variables through it, and a test may still edit
// the fields, as GatesAndDefaults does.
Settings SettingsFrom(const std::map<std::string, std::string>& vars) {
  config::ScopedEnv env;
  for (const auto& [k, v] : vars) env.Set(k, v);
  auto flags = config::FeatureFlagsFromEnv();
  EXPECT_TRUE(flags) << flags.error().Text();
  Settings s;
  auto st = config::MeshConfigFromFeatureFlags(*flags, s.cfg);
  EXPECT_TRUE(st) << st.error().Text();
  s.flags = flags->Public();
  return s;
}

// Switches off the mesh alone. Group V2 keeps its default, which is on:
// GroupV2ClientRoutesOverHTTP needs its runtime under these very settings, and tests that want it
// gone set QELSERVER_GROUP_V2_ENABLED as well.
const std::map<std::string, std::string> kMeshOff = {{"QELSERVER_MESH_ENABLED", "0"}};

class ServerTest : public testsupport::SchemaTest {
 protected:
  // The HTTP server goes first, because the handler it runs holds pointers into the hub. hub_ is
  // null when a test composed hubs of its own or reset the member after closing it.
  void TearDown() override {
    StopServing();
    if (hub_) {
      EXPECT_TRUE(hub_->Close());
    }
  }

  // A hub on its own pool: Close closes the pool.
  base::Result<std::unique_ptr<Server>> Compose(const Settings& s, std::chrono::nanoseconds challengeTTL = 60s,
                                                int64_t threshold = 10,
                                                std::string serviceKeySecret = "server-test-secret",
                                                std::string transportKEKSecret = "") {
    // A pool that cannot be made is returned as the failure of composition, so a caller has one
    // result to check and prints one error text.
    auto pool = base::pg::Pool::Create(Dsn());
    if (!pool) return base::Fail(pool.error());
    ServerOptions opts;
    opts.meshConfig = s.cfg;
    opts.featureFlags = s.flags;
    opts.serviceKeySecret = std::move(serviceKeySecret);
    opts.groupTransportKEKSecret = std::move(transportKEKSecret);
    return Server::Create(*pool, 720h, challengeTTL, 30min, 30min, threshold, std::move(opts));
  }

  // Composes the hub, then serves it on a loopback port. The hub is moved into hub_ before
  // Handler() is called, because the route closures keep a pointer to the Server object; moving
  // the unique_ptr does not move that object. Routes are registered inside Handler(), so settings
  // must be complete by then.
  void Serve(const std::map<std::string, std::string>& vars) {
    auto hub = Compose(SettingsFrom(vars));
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
    // Port "0" lets the system choose a free port. The number is read from the listener before
    // Start takes it over, and Send builds its URLs from it.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    http_ = std::make_unique<base::http::Server>(base::http::ServerOptions{.handler = hub_->Handler(), .ioThreads = 1});
    ASSERT_TRUE(http_->Start(std::move(*l)));
  }
  // May be called again when nothing is served, as TearDown does after a test that stopped the
  // server itself. A test that closes or replaces hub_ calls this first, so that no request runs
  // on a closing hub.
  void StopServing() {
    if (http_) http_->Close();
    http_.reset();
  }

  // A transport failure is recorded as a non-fatal error and gives a default response, so the
  // caller's own checks on status and body still run and show which request it was. HTTP errors
  // such as 401 or 404 are ordinary results here.
  ClientResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                      ClientHeaders headers = {}) {
    base::http::ClientRequest req{method, "http://127.0.0.1:" + std::to_string(port_) + target, std::move(headers),
                                  body};
    auto resp = client_.Do(base::Context::Background().WithTimeout(60s), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : ClientResponse{};
  }

  // The request sent twice: the challenge, then its answer.
  ClientResponse Verified(const std::string& method, const std::string& target, const std::string& body = "") {
    // The first request carries the public key only and is answered 401 with a challenge in the
    // body. The private key opens the challenge to a code, and the second request adds the
    // challenge id and that code. Method, target and body stay the same in both. The owner named
    // in the target may differ from key_, which is how the foreign-owner case is made.
    ClientHeaders h{{"X-Qel-Pub", key_.pub}};
    ClientResponse first = Send(method, target, body, h);
    EXPECT_EQ(first.status, 401) << first.body;
    WireChallenge ch;
    EXPECT_TRUE(base::DecodeJSONStrict(first.body, ch)) << first.body;
    auto code = OpenChallengeCode(ch, key_.priv);
    EXPECT_TRUE(code);
    h.Set("X-Qel-Challenge-Id", ch.challengeId);
    h.Set("X-Qel-Code", code ? *code : "");
    return Send(method, target, body, h);
  }

  // An absent header reads as the empty string, so a comparison with "" cannot tell a missing
  // field from an empty one.
  static std::string Header(const ClientResponse& r, std::string_view name) {
    return std::string(r.headers.Get(name).value_or(""));
  }

  // The hub's mesh parts, reached through its components.
  const mesh::Runtime& MeshRuntime() const { return hub_->component<mesh::MeshComponent>()->runtime(); }
  // Null when the hub has no catalog component, as with the mesh off. The accessors below follow
  // the same pattern, so a test can ask for a part without knowing whether its component was
  // composed. MeshRuntime() has no such check, because the mesh component is in the list with the
  // mesh off too.
  std::shared_ptr<mesh::CatalogStore> catalog() const {
    auto* c = hub_->component<mesh::CatalogComponent>();
    return c ? c->store() : nullptr;
  }
  const mesh::CatalogCursorCodec& CatalogCursor() const {
    // A reference is returned, so the stand-by for an absent catalog has to outlive the call. It
    // is a default-made codec, whose valid() the tests expect to be false.
    static const mesh::CatalogCursorCodec kNone;
    auto* c = hub_->component<mesh::CatalogComponent>();
    return c ? c->cursor() : kNone;
  }
  const mesh::RelayHintImporter* RelayHints() const {
    auto* c = hub_->component<mesh::CatalogComponent>();
    return c ? c->RelayHints() : nullptr;
  }
  const mesh::RelayIdentityClient* RelayHintIdentity() const {
    auto* c = hub_->component<mesh::CatalogComponent>();
    return c ? c->RelayHintIdentity() : nullptr;
  }
  mesh::dht::MeshDHTRuntime* MeshDHT() const {
    auto* c = hub_->component<mesh::dht::DHTComponent>();
    return c ? c->runtime() : nullptr;
  }

  // Members are destroyed in reverse order, so http_ goes before the hub its handler points into.
  // Keep hub_ declared first.
  std::unique_ptr<Server> hub_;
  std::unique_ptr<base::http::Server> http_;
  uint16_t port_ = 0;
  base::http::Client client_;
  // Made anew for each test, since the framework builds a fixture object per test. The first key
  // pair becomes key_, the caller; the second serves as another owner or as a device key. key_ is
  // initialised from pair_, so pair_ must stay above it.
  unsea::RandomPair pair_ = *unsea::GenerateRandomPair();
  struct {
    std::string pub, priv;
  } key_{pair_.pub, pair_.priv};
};

TEST_F(ServerTest, WithoutTheMeshEveryMeshPartIsAbsent) {
  Serve(kMeshOff);
  // The runtime object exists but converts to false, which is how the rest of the hub asks whether
  // a mesh runs. The service identity further down is there regardless of the mesh.
  EXPECT_FALSE(MeshRuntime());
  EXPECT_EQ(hub_->component<mesh::RenewalController>(), nullptr);
  EXPECT_EQ(hub_->context().peerAuth.get(), nullptr);
  EXPECT_EQ(hub_->context().peerHealth.get(), nullptr);
  EXPECT_EQ(catalog(), nullptr);
  EXPECT_FALSE(CatalogCursor().valid());
  EXPECT_EQ(RelayHints(), nullptr);
  EXPECT_FALSE(hub_->context().identity.pub.empty());

  auto health = Send("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Header(health, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(health, "Access-Control-Allow-Origin"), "*");
  // The whole document is compared, so field order, the schema version and the final newline are
  // fixed too. A new capability or a schema step has to be entered here.
  EXPECT_EQ(health.body, R"({"ok":true,"service":"qelserver","serverPub":")" + hub_->context().identity.pub +
                             R"(","schemaVersion":13,"capabilities":{"auth":true,"session":true,"events":true,)"
                             R"("db":true,"meshIdentity":false,"meshRouting":false,"meshForwarding":false,)"
                             R"("profileProvider":false,"groupV2Home":false,"groupV2Inbox":false}})"
                             "\n");
  // Any method but GET passes by the kept health answer and goes to HandlePublicHealth with empty
  // values, which refuses the method.
  EXPECT_EQ(Send("POST", "/healthz").status, 405);

  auto identity = Send("GET", "/api/mesh/v1/identity");
  // The identity route is registered even with the mesh off and explains itself with a code of its
  // own. Were it absent, the path would fall to "/api/" and be answered 400 for the missing key
  // header, like the DHT path in RouteTable.
  EXPECT_EQ(identity.status, 404);
  EXPECT_NE(identity.body.find(R"("code":"mesh_disabled")"), std::string::npos) << identity.body;
}

TEST_F(ServerTest, RouteTable) {
  Serve(kMeshOff);
  // One text for all peer routes: with a null authenticator the peer wrapper answers before the
  // handler behind it is reached, so it does not matter whether a component or FillPeerOnlyRoutes
  // registered the route.
  const std::string unavailable =
      R"({"code":"mesh_peer_session_unavailable","message":"Mesh peer sessions are not enabled on this server."})"
      "\n";

  // Preflight on any path, also a peer-only one, runs nothing behind CORS.
  auto pre = Send("OPTIONS", "/api/mesh/v1/catalog/page");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(Header(pre, "Access-Control-Max-Age"), "600");
  EXPECT_EQ(Header(pre, "Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(Send("OPTIONS", "/no/such/path").status, 204);

  // Peer-only routes without peer sessions, with no credentials at all.
  for (const char* path : {"/api/mesh/v1/envelopes/forward", "/api/mesh/v1/profiles/abc",
                           "/api/mesh/v1/groups/inbox-transport-key", "/api/mesh/v1/catalog/advertisements"}) {
    // "/api/mesh/v1/profiles/abc" is matched by the pattern "/api/mesh/v1/profiles/", whose
    // closing slash makes it cover the paths below it. Without FillPeerOnlyRoutes, a path no
    // component registered would be taken by "/api/" and meet client verification instead of this
    // answer.
    auto r = Send("POST", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, unavailable) << path;
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store") << path;
    EXPECT_EQ(Header(r, "Content-Type"), "application/problem+json; charset=utf-8");
  }
  // The handshake routes check their method first.
  EXPECT_EQ(Send("GET", "/api/mesh/v1/session/challenge").body, R"({"error":"method_not_allowed"})"
                                                                "\n");
  EXPECT_EQ(Send("POST", "/api/mesh/v1/session").body, unavailable);

  // Without a DHT runtime its routes are client routes like any other.
  auto dht = Send("POST", "/api/mesh/v1/dht/find-node");
  // No DHT pattern is in the outer table, so "/api/" takes the request and client verification
  // stops it at the first thing it needs, the public key header. The same path on a routing relay
  // answers 401 from the peer wrapper.
  EXPECT_EQ(dht.status, 400);
  EXPECT_EQ(dht.body, R"({"error":"bad_request","message":"missing X-Qel-Pub"})"
                      "\n");

  auto top = Send("GET", "/no/such/path");
  EXPECT_EQ(top.status, 404);
  // Plain text comes from the router itself when no pattern matches. JSON bodies such as
  // {"error":"not_found"} come from a handler that was reached, so the form of a 404 tells which
  // layer gave it.
  EXPECT_EQ(top.body, "404 page not found\n");
  // Unclean paths are redirected; CORS still applies.
  auto unclean = Send("GET", "/api/pub//echo");
  // The redirect needs no key header, which shows that the outer table cleans the path before
  // client verification runs.
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(Header(unclean, "Location"), "/api/pub/echo");
  EXPECT_EQ(Header(unclean, "Access-Control-Allow-Origin"), "*");
}

TEST_F(ServerTest, OwnerDispatcherBehindVerification) {
  Serve(kMeshOff);
  const std::string notFound = R"({"error":"not_found"})"
                               "\n";
  const std::string me = "/api/pub/" + key_.pub;

  // Nothing follows the owner here, so the dispatcher has no segment to look up and answers not
  // found before it searches the owner table.
  EXPECT_EQ(Verified("GET", me).body, notFound);
  EXPECT_EQ(Verified("GET", me + "/").body, notFound);
  EXPECT_EQ(Verified("GET", me + "/mesh/identity/").body, notFound);
  EXPECT_EQ(Verified("GET", me + "/groups/v3/groups").body, notFound);

  // The dispatcher tries the longest run first: "echo/anything" is not registered, so it falls
  // back to "echo", and the handler gets the remaining segment "anything", which it ignores.
  auto echo = Verified("POST", me + "/echo/anything", R"({"data":"hi"})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, R"({"type":"ok","message":"verified","data":"hi","owner":")" + key_.pub + "\"}\n");

  auto data = Verified("GET", me + "/data/types");
  EXPECT_EQ(data.status, 200) << data.body;

  // Another owner's tree is read-only to this caller.
  auto foreign = Verified("POST", "/api/pub/" + pair_.secondPub + "/echo", R"({"data":"x"})");
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(foreign.body, R"({"error":"unauthorized","message":"owner_pub_mismatch"})"
                          "\n");

  // The path matches "/api/" in the outer table, so it has to pass verification first; only then
  // does the inner table find no pattern and answer in plain text.
  auto inner404 = Verified("POST", "/api/secure/nothing");
  EXPECT_EQ(inner404.status, 404);
  EXPECT_EQ(inner404.body, "404 page not found\n");

  // Every verified request passed the IP statistics.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hub_->component<core::PersistentIPUserTracker>()->Count() >= 1; }));
}

TEST_F(ServerTest, GroupV2ClientRoutesOverHTTP) {
  Serve(kMeshOff);
  ASSERT_NE(hub_->component<groupv2::GroupV2Runtime>(), nullptr);
  const std::string base = "/api/pub/" + key_.pub + "/groups/v2";
  // The session is made straight in the hub's store, without the challenge exchange over HTTP. The
  // Bearer token then stands in for challenge headers on every request below.
  auto grant = hub_->component<auth::SessionStore>()->CreateBound(base::Context::Background(), key_.pub, "", "");
  ASSERT_TRUE(grant) << grant.error().Text();
  const ClientHeaders session{
      {"X-Qel-Pub", key_.pub}, {"Authorization", "Bearer " + grant->token}, {"Content-Type", "application/json"}};
  const std::string notFound = R"({"code":"not_found","message":"The Group V2 route was not found."})"
                               "\n";
  // Below "groups/v2" the Group V2 handler answers unknown paths itself, with its own code and
  // message. The previous test asks for "groups/v3", which no handler owns, and gets the
  // dispatcher's general not-found body.
  for (const char* path : {"", "/g/welcomes/ref/nack"}) {
    auto r = Send("POST", base + path, "{}", session);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, notFound) << path;
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store") << path;
  }
  // Without the mesh no client operation is forwarded or run.
  auto operation = Send("POST", base + "/operations", "{}", session);
  // The route exists and the session is accepted; what is lacking is an ingress to hand the
  // operation to. It is therefore a 503 with a retry time and not a 404.
  EXPECT_EQ(operation.status, 503);
  EXPECT_EQ(
      operation.body,
      R"({"code":"group_ingress_unavailable","message":"Group operation forwarding is unavailable.","retryAfterMs":1000})"
      "\n");

  // A device credential by the owner's bearer session.
  const auto owner = unsea::SigningIdentity::Create(key_.pub, key_.priv).value();
  // The credential's validity is set around the hub's own clock, from one minute before to one
  // hour after, so that it is current by the time the hub checks it.
  const int64_t now = hub_->context().clock->NowMillis();
  const auto cred = groupv2::membershiptest::Credential(
      owner, "d1", 1, unsea::SigningIdentity::Create(pair_.secondPub, pair_.secondPriv).value(), now - 60000,
      now + 3600000);
  auto put = Send("PUT", base + "/device-credentials/d1", base::EncodeJSON(cred).value(), session);
  EXPECT_EQ(put.status, 200) << put.body;
  // Only the start of the body is compared, up to the epoch. Unlike the other JSON answers checked
  // here, this one ends without a newline.
  EXPECT_TRUE(put.body.starts_with(R"({"version":1,"disposition":"inserted","currentEpoch":1,)")) << put.body;
  EXPECT_FALSE(put.body.ends_with("\n"));

  // Body bounds (32 KiB): exactly the limit is read, one byte more is not.
  std::string padded = base::EncodeJSON(cred).value();
  // Spaces after a JSON value mean nothing, so the padded text is the same credential at exactly
  // 32768 bytes, and the hub calls it a duplicate. The encoded credential must be shorter than the
  // limit, because the subtraction is unsigned. One more space makes 32769 bytes and is refused
  // with 413.
  padded.append(32768 - padded.size(), ' ');
  auto exact = Send("PUT", base + "/device-credentials/d1", padded, session);
  EXPECT_EQ(exact.status, 200) << exact.body;
  EXPECT_NE(exact.body.find(R"("disposition":"duplicate")"), std::string::npos) << exact.body;
  auto over = Send("PUT", base + "/device-credentials/d1", padded + " ", session);
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(over.body,
            R"({"code":"payload_too_large","message":"The Group V2 request exceeds the operation body limit."})"
            "\n");
  // Without the mesh there is no Group delivery.
  auto route = Send("PUT", base + "/delivery-route", "{}", session);
  EXPECT_EQ(route.status, 404) << route.body;
  EXPECT_NE(route.body.find("group_delivery_route_unavailable"), std::string::npos);

  // Control needs a bearer session: the owner by challenge is refused.
  auto byChallenge = Verified("POST", base + "/g/control", "{}");
  EXPECT_EQ(byChallenge.status, 401);
  EXPECT_EQ(byChallenge.body,
            R"({"code":"user_session_required","message":"A bearer session bound to ownerPub is required."})"
            "\n");
}

// A session's body past 1 MiB counts under its identity in the body budget,
// whatever address or session it comes with.
TEST_F(ServerTest, LargeBodiesCountUnderTheSessionsIdentity) {
  Serve(kMeshOff);
  auto grant = hub_->component<auth::SessionStore>()->CreateBound(base::Context::Background(), key_.pub, "", "");
  ASSERT_TRUE(grant) << grant.error().Text();
  const base::http::Handler h = hub_->Handler();
  // Nothing is sent: the grant is decided from the request head, before any body is read, so a
  // head made by hand is enough to ask the handler chain for it. The request must pass through
  // CORS and the statistics wrapper unchanged for the grant of the "/api/" route to show here.
  base::http::Request head;
  head.method = "POST";
  head.path = head.rawPath = "/api/pub/" + key_.pub + "/groups/v2/operations";
  head.headers.Set("X-Qel-Pub", key_.pub);
  head.headers.Set("Authorization", "Bearer " + grant->token);
  base::http::BodyGrant granted = h.GrantBody(head);
  EXPECT_EQ(granted.limit, auth::kLargeBodyLimit);
  EXPECT_EQ(granted.caller, "identity:" + key_.pub);
  // A token that belongs to no session, with the same public key header. The limit falls to the
  // ordinary one, and the caller stays empty because the identity is filled in only for a grant
  // above that limit. Naming a key is thus not enough to use up its owner's share.
  head.headers.Set("Authorization", "Bearer " + std::string(43, 'A'));
  granted = h.GrantBody(head);
  EXPECT_EQ(granted.limit, base::http::kDefaultBodyLimit);
  EXPECT_EQ(granted.caller, "");
}

TEST_F(ServerTest, SocialBudgetsOfTheHub) {
  auto hub = Compose(SettingsFrom(kMeshOff));
  ASSERT_TRUE(hub) << hub.error().Text();
  hub_ = std::move(*hub);
  // The call returns nothing when the request is admitted and the refusal when it is not, so the
  // false case is the good one. A hundred requests of this kind pass for owner:A and the next is
  // answered 429.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(hub_->context().AdmitSocialRequest(nullptr, "legacy-dm", 10, {"owner:A"}));
  auto refused = hub_->context().AdmitSocialRequest(nullptr, "legacy-dm", 10, {"owner:A"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  // The same owner is still admitted under another kind, so each kind is counted for itself.
  EXPECT_FALSE(hub_->context().AdmitSocialRequest(nullptr, "legacy-friend", 10, {"owner:A"}));
}

TEST_F(ServerTest, LoopbackMeshServesALocalDevelopmentAdvertisement) {
  const std::map<std::string, std::string> vars = {{"QELSERVER_MESH_PUBLIC_URL", "http://127.0.0.1:18980"},
                                                   {"QELSERVER_MESH_ALLOW_HTTP", "1"},
                                                   {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"}};
  // A service identity of its own: a routing relay of an earlier test (or
  // repeat) on the stored one has put that one in the catalog.
  ASSERT_TRUE(pool().Exec(base::Context::Background(), "DELETE FROM qelserver_service_identity", {}));
  Serve(vars);
  ASSERT_TRUE(MeshRuntime());
  EXPECT_NE(hub_->component<mesh::RenewalController>(), nullptr);
  EXPECT_NE(hub_->context().peerHealth.get(), nullptr);
  // Discovery is on: a catalog with its cursor codec, but a local relay
  // neither routes (no peer sessions) nor enters its own catalog.
  ASSERT_NE(catalog(), nullptr);
  EXPECT_TRUE(CatalogCursor().valid());
  EXPECT_NE(RelayHints(), nullptr);
  // The mesh runtime is up here, yet there is no peer authenticator. A running mesh and a routing
  // mesh are separate conditions, and code must check the one it needs.
  EXPECT_EQ(hub_->context().peerAuth.get(), nullptr);
  EXPECT_EQ(MeshDHT(), nullptr);  // a local relay keeps no DHT
  auto self = catalog()->GetValid(base::Context::Background(), MeshRuntime().NodeID(), mesh::FromUnixMilli(0));
  // Two results in one: the lookup itself worked, and it found no advertisement. A failed query
  // would stop the test here and not pass for an absent entry.
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_FALSE(*self);
  const ServiceCapabilities caps = hub_->Capabilities();
  EXPECT_TRUE(caps.MeshIdentity);
  EXPECT_FALSE(caps.MeshRouting);
  EXPECT_TRUE(caps.Profile);
  EXPECT_EQ(hub_->healthValues().nodeId, MeshRuntime().NodeID());

  auto resp = Send("GET", "/api/mesh/v1/identity");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Header(resp, "Cache-Control"), "no-cache");
  mesh::RelayAdvertisement ad;
  // The last byte, which ends the line, is cut off so that the strict decoder sees the document
  // alone.
  ASSERT_TRUE(unsea::DecodeStrictJSON(resp.body.substr(0, resp.body.size() - 1), ad)) << resp.body;
  EXPECT_EQ(ad.scope, "local-development");
  EXPECT_EQ(ad.serverPub, hub_->context().identity.pub);
  mesh::AdvertisementValidationOptions vo;
  // The check uses the hub's own endpoint policy, which the two ALLOW variables opened for a plain
  // HTTP loopback endpoint. CompositionFailures shows the same endpoint refused when loopback is
  // not allowed.
  vo.endpointPolicy = hub_->context().endpointPolicy;
  EXPECT_TRUE(mesh::ValidateRelayAdvertisement(base::Context::Background(), ad, vo));
  // Binding to the base type leaves out what the full advertisement adds to its payload, so the
  // hash behind the ETag covers the payload fields only. The domain passed to the hash has to be
  // the advertisement's own, or the values differ.
  const mesh::RelayAdvertisementPayload& payload = ad;
  EXPECT_EQ(Header(resp, "ETag"), "\"" + *unsea::DomainHashHex(mesh::kRelayAdvertisementDomain, payload) + "\"");

  // The next composition signs with a larger, persisted sequence.
  const uint64_t first = ad.seq;
  // A restart in small: the server stops, the hub closes with its pool, and a new hub is composed
  // on the same schema. What carries over can only come from the database, so a greater sequence
  // shows that the last one was stored.
  StopServing();
  ASSERT_TRUE(hub_->Close());
  hub_.reset();
  auto again = Compose(SettingsFrom(vars));
  ASSERT_TRUE(again) << again.error().Text();
  hub_ = std::move(*again);
  EXPECT_GT(MeshRuntime().Advertisement().seq, first);
}

TEST_F(ServerTest, RoutingRelayRunsTheDHTBehindPeerAuthentication) {
  Serve({{"QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34"}});
  // A public endpoint makes the relay route, and that is what brings up the DHT; the loopback
  // relay in the test above has a mesh runtime but no DHT.
  ASSERT_NE(MeshDHT(), nullptr);
  EXPECT_NE(MeshDHT()->handler(), nullptr);
  EXPECT_EQ(MeshDHT()->routing()->LocalNodeID(), MeshRuntime().NodeID());
  for (const char* path :
       {"/api/mesh/v1/dht/find-node", "/api/mesh/v1/dht/find-record", "/api/mesh/v1/dht/store-record"}) {
    auto r = Send("POST", path, "{}");
    // With the runtime present its routes are registered behind the peer wrapper, so a request
    // without peer credentials is turned away there. The longer patterns win over "/api/", and
    // client verification is not involved.
    EXPECT_EQ(r.status, 401) << path << ": " << r.body;
    EXPECT_NE(r.body.find("\"code\":\"peer_unauthorized\""), std::string::npos) << r.body;
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
  }
}

// The components in the system's start order, which is also the order of
// route registration and, reversed, of destruction.
TEST_F(ServerTest, ComponentsInTheSystemsStartOrder) {
  const auto names = [](const Server& hub) {
    std::vector<std::string> out;
    for (const auto& c : hub.components()) out.emplace_back(c->Name());
    return out;
  };
  auto routing = Compose(SettingsFrom({{"QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34"}}));
  ASSERT_TRUE(routing) << routing.error().Text();
  // Order and names are both part of the check: Close uses such names to say which step failed. A
  // new component has to be entered at its place in the start order, since components registered
  // earlier are destroyed later.
  EXPECT_EQ(names(**routing),
            (std::vector<std::string>{
                "stop IP statistics", "mesh runtime", "mesh catalog", "mesh peer sessions", "close challenge store",
                "close session store", "stop mesh catalog gossip", "stop mesh catalog anti-entropy",
                "stop mesh advertisement renewal", "close mesh direct client", "stop mesh DHT maintenance",
                "close retention janitor", "stop push outbox", "stop mesh delivery runtime",
                "stop mesh identity runtime", "stop Group V2 runtime", "Group V2 routes", "stop relay discovery"}));
  // The first hub is closed before the second is composed on the same schema.
  EXPECT_TRUE((*routing)->Close());

  auto off = Compose(SettingsFrom({{"QELSERVER_MESH_ENABLED", "0"}, {"QELSERVER_GROUP_V2_ENABLED", "0"}}));
  ASSERT_TRUE(off) << off.error().Text();
  // Three entries of the routing list are gone: the catalog, the advertisement renewal and the
  // Group V2 runtime. Others, such as gossip, stay in the list and merely hold no runtime, so
  // finding a component does not mean that its work is running.
  EXPECT_EQ(names(**off), (std::vector<std::string>{
                              "stop IP statistics", "mesh runtime", "mesh peer sessions", "close challenge store",
                              "close session store", "stop mesh catalog gossip", "stop mesh catalog anti-entropy",
                              "close mesh direct client", "stop mesh DHT maintenance", "close retention janitor",
                              "stop push outbox", "stop mesh delivery runtime", "stop mesh identity runtime",
                              "Group V2 routes", "stop relay discovery"}));
  EXPECT_TRUE((*off)->Close());
}

// Group V2 on a public relay that routes and forwards: every member of the
// runtime, the dispatchers running, Group outbox rows handed to the ingress,
// the janitor holding the three Group stores. Without the mesh the stores
// alone.
TEST_F(ServerTest, GroupV2RuntimeMembersFollowTheMeshWiring) {
  const std::map<std::string, std::string> publicRelay = {{"QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34"}};
  for (const bool wired : {true, false}) {
    SCOPED_TRACE(wired ? "mesh routing" : "mesh off");
    auto hub = Compose(SettingsFrom(wired ? publicRelay : kMeshOff));
    ASSERT_TRUE(hub) << hub.error().Text();
    const auto* rt = (*hub)->component<groupv2::GroupV2Runtime>();
    ASSERT_NE(rt, nullptr);
    // These exist in both rounds, because they need only the database. The members compared with
    // wired below need a routing mesh and have to be checked for null before use.
    EXPECT_TRUE(rt->controls() && rt->memberships() && rt->keyPackages() && rt->welcomeStore() &&
                rt->credentialStore() && rt->revocations() && rt->relaySets() && rt->inbox() && rt->deliveryRoutes() &&
                rt->applications() && rt->homeDeliveries() && rt->settlements() && rt->transportKeys() &&
                rt->availability());
    EXPECT_EQ(rt->homeWritesEnabled(), wired);
    EXPECT_EQ(rt->keyPublicationEnabled(), wired);
    EXPECT_EQ(rt->ingress() != nullptr, wired);
    EXPECT_EQ(rt->homeDispatcher() != nullptr, wired);
    EXPECT_EQ(rt->settlementDispatcher() != nullptr, wired);
    EXPECT_EQ(rt->groupTransit() != nullptr, wired);
    EXPECT_EQ(rt->relayLeaseManager() != nullptr, wired);
    EXPECT_EQ(rt->routeReplicator() != nullptr, wired);
    if (wired) {
      auto* delivery = (*hub)->component<mesh::delivery::DeliveryComponent>();
      ASSERT_TRUE(delivery && delivery->runtime());
      // The Inbox reads one route at a time through the server's reader.
      const auto* routes = dynamic_cast<const groupv2::GroupInboxRouteReader*>(rt->deliveryRoutes().get());
      ASSERT_NE(routes, nullptr);
      // Compared as pointers: the Inbox must use the very reader the delivery runtime has, not a
      // second one of the same kind.
      EXPECT_EQ(routes->routes(), delivery->runtime()->routing()->routeReader());
      EXPECT_EQ(rt->groupTransit()->maxHops(), groupv2::kMaxGroupTransitHops);
      // A Group outbox row reaches the ingress, which refuses this one for good.
      mesh::outbox::OutboxEntry row;
      // The payload is valid JSON but no usable operation, so the ingress has to refuse it. The
      // refusal is the proof of the wiring: its code differs from "group_ingress_unavailable",
      // which is what comes back when there is no ingress. It is marked permanent, as sending the
      // same row again cannot help.
      row.targetType = "group_home_route";
      row.payload = "{}";
      auto st = delivery->runtime()->dispatcher()->Deliver(base::Context::Background().WithTimeout(60s), row);
      ASSERT_FALSE(st);
      const auto* coded = st.error().As<mesh::transport::OutboxDeliveryError>();
      ASSERT_NE(coded, nullptr) << st.error().Text();
      EXPECT_NE(coded->code, "group_ingress_unavailable");
      EXPECT_TRUE(coded->permanent) << st.error().Text();
    }
    const auto* janitor = (*hub)->component<core::RetentionJanitor>();
    ASSERT_NE(janitor, nullptr);
    EXPECT_TRUE(janitor->stores().groupHome && janitor->stores().groupInbox && janitor->stores().groupJoin);
    // A deadline of its own, because in the wired round the dispatchers are running and closing
    // has to wait for them.
    EXPECT_TRUE((*hub)->Close(base::Context::Background().WithTimeout(60s)));
  }

  // With Group V2 off there is no runtime and the janitor gets no Group store.
  auto off = Compose(SettingsFrom({{"QELSERVER_MESH_ENABLED", "0"}, {"QELSERVER_GROUP_V2_ENABLED", "0"}}));
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ((*off)->component<groupv2::GroupV2Runtime>(), nullptr);
  EXPECT_FALSE((*off)->component<core::RetentionJanitor>()->HasGroupStores());
  EXPECT_TRUE((*off)->Close());
}

// The Inbox seals its transport keys under a key from the settings: the
// dedicated secret or the service key secret. With neither the relay takes
// no Inbox role, says so in one start-up line, and its key store mints
// nothing.
TEST_F(ServerTest, InboxRoleNeedsATransportKeyEncryptionKey) {
  // A service key stored in the clear, so that a hub may start without the
  // secret; a later hub with the secret encrypts it again.
  ASSERT_TRUE(pool().Exec(base::Context::Background(), "DELETE FROM qelserver_service_identity", {}));
  const std::string line = "Group Inbox role is off";
  struct Case {
    std::string name, serviceSecret, kekSecret;
    bool inbox;
  };
  // The order of the cases matters. The first hub finds no stored identity and has no secret, so
  // it stores a key in the clear, which the second can also read without the secret. The case with
  // the service key secret comes last, because it encrypts the stored key.
  for (const Case& c : {Case{"no secret", "", "", false}, Case{"transport secret", "", "kek-secret", true},
                        Case{"service key secret", "server-test-secret", "", true}}) {
    SCOPED_TRACE(c.name);
    // The capture covers composition only and ends before the first assertion, so that a failing
    // check cannot leave stderr captured for the tests after it.
    testing::internal::CaptureStderr();
    auto hub = Compose(SettingsFrom({{"QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34"}}), 60s, 10, c.serviceSecret,
                       c.kekSecret);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hub) << hub.error().Text();
    const auto* rt = (*hub)->component<groupv2::GroupV2Runtime>();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ((*hub)->component<mesh::MeshComponent>()->runtime().Advertisement().capabilities.groupInbox, c.inbox);
    // The Home role does not depend on the transport key: it is advertised in all three cases,
    // while the Inbox role follows c.inbox.
    EXPECT_TRUE((*hub)->component<mesh::MeshComponent>()->runtime().Advertisement().capabilities.groupHome);
    EXPECT_EQ(rt->keyPublicationEnabled(), c.inbox);
    size_t lines = 0;
    // Counts the occurrences, continuing one character past each hit. Exactly one line is wanted,
    // so a message logged once by each of several components would fail as well.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, c.inbox ? 0u : 1u) << log;
    // Asking for the current key is what would mint one. Without a key to seal it under, the store
    // returns ErrGroupTransportKEKMissing and so stores no unsealed key.
    auto key = rt->transportKeys()->Current(base::Context::Background(), mesh::MeshTime{});
    EXPECT_EQ(static_cast<bool>(key), c.inbox) << (key ? "" : key.error().Text());
    if (!c.inbox) {
      EXPECT_TRUE(base::Is(key.error(), groupv2::ErrGroupTransportKEKMissing)) << key.error().Text();
    }
    EXPECT_TRUE((*hub)->Close());
  }
}

// A public discovery provider builds both sync runtimes but starts neither
// loop; the catalog routes exist everywhere, the gossip routes only with
// their runtime.
TEST_F(ServerTest, CatalogSyncIsBuiltNotRun) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool runtimes;
  };
  const std::vector<Case> cases = {
      {"discovery provider", {{"QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34"}}, true},
      {"routing without discovery",
       {{"QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34"}, {"QELSERVER_MESH_DISCOVERY_ENABLED", "0"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.vars);
    auto* catalogSync = hub_->component<mesh::sync::CatalogSyncComponent>();
    auto* gossip = hub_->component<mesh::sync::GossipComponent>();
    // Both components are there in either case; only the runtime inside them depends on discovery.
    // That is why the checks ask for the component first and for its runtime after.
    ASSERT_NE(catalogSync, nullptr);
    ASSERT_NE(gossip, nullptr);
    EXPECT_EQ(catalogSync->runtime() != nullptr, c.runtimes);
    EXPECT_EQ(gossip->runtime() != nullptr, c.runtimes);
    if (auto* rt = catalogSync->runtime()) {
      // Built but idle: there is no worker and nothing has started, yet the status can still be
      // read, since it is worked out when asked for.
      EXPECT_EQ(rt->worker, nullptr);
      EXPECT_FALSE(rt->Started());
      EXPECT_FALSE(rt->catalogStatus()->Started());
      auto status =
          rt->OperationalStatus(base::Context::Background(), mesh::FromUnixMilli(hub_->context().clock->NowMillis()));
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(status->mode, "full");
      EXPECT_TRUE(status->merkleCache.has_value());
      // The status page shows the runtime's readiness report.
      auto page = Send("GET", "/status.json");
      EXPECT_NE(page.body.find(R"("catalog":{"mode":"full")"), std::string::npos) << page.body;
    }
    for (const char* path :
         {"/api/mesh/v1/catalog/summary", "/api/mesh/v1/catalog/page", "/api/mesh/v1/catalog/prefixes",
          "/api/mesh/v1/catalog/inventory", "/api/mesh/v1/catalog/advertisements"}) {
      // The answer is the same with and without discovery, because these paths are peer-only on
      // every relay and peer sessions exist in both cases. Only the gossip paths below change
      // their layer.
      auto r = Send("POST", path, "{}");
      EXPECT_EQ(r.status, 401) << path << ": " << r.body;
      EXPECT_NE(r.body.find("\"code\":\"peer_unauthorized\""), std::string::npos) << r.body;
    }
    for (const char* path : {"/api/mesh/v1/gossip/exchange", "/api/mesh/v1/gossip/advertisements"}) {
      auto r = Send("POST", path, "{}");
      // Without the runtime the path is an ordinary client route.
      EXPECT_EQ(r.status, c.runtimes ? 401 : 400) << path << ": " << r.body;
    }
    // The next round's Serve puts a new hub into hub_, which destroys the old one. The server has
    // to be stopped before that, as its handler still points into the old hub.
    StopServing();
    EXPECT_TRUE(hub_->Close());
    hub_.reset();
  }
}

TEST_F(ServerTest, LocalRelayWithoutDiscoveryHasNoCatalog) {
  auto hub = Compose(SettingsFrom({{"QELSERVER_MESH_PUBLIC_URL", "http://127.0.0.1:18980"},
                                   {"QELSERVER_MESH_ALLOW_HTTP", "1"},
                                   {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"},
                                   {"QELSERVER_MESH_DISCOVERY_ENABLED", "0"}}));
  ASSERT_TRUE(hub) << hub.error().Text();
  hub_ = std::move(*hub);
  // The mesh runs, which separates this from the hub with the mesh off. The only change from the
  // loopback test above is the discovery switch, and with it go the catalog, its cursor and the
  // relay hints.
  ASSERT_TRUE(MeshRuntime());
  EXPECT_EQ(catalog(), nullptr);
  EXPECT_FALSE(CatalogCursor().valid());
  EXPECT_EQ(RelayHints(), nullptr);
  EXPECT_EQ(RelayHintIdentity(), nullptr);
}

TEST_F(ServerTest, CompositionFailures) {
  auto noPool = Server::Create(nullptr, 720h, 60s, 30min, 30min, 10, {});
  ASSERT_FALSE(noPool);
  EXPECT_EQ(noPool.error().Text(), "db not initialized");

  // Plain HTTP is allowed but loopback is not, so the scheme passes and the endpoint rule is what
  // fails. The error names the step of composition before the cause.
  auto loopback = Compose(
      SettingsFrom({{"QELSERVER_MESH_PUBLIC_URL", "http://127.0.0.1:18980"}, {"QELSERVER_MESH_ALLOW_HTTP", "1"}}));
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().Text(), "initialize mesh runtime: loopback endpoint IP is not allowed");
}

TEST_F(ServerTest, GatesAndDefaults) {
  Settings s = SettingsFrom({{"QELSERVER_MESH_PUBLIC_URL", "http://127.0.0.1:18980"},
                             {"QELSERVER_MESH_ALLOW_HTTP", "1"},
                             {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"},
                             {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "0"}});
  // Makes sure that Group V2 as a whole is on; otherwise the roles would be off for that reason
  // and the delivery switch would not be tested.
  ASSERT_TRUE(s.flags.at("group_v2_enabled"));
  // Both roles are set by hand after parsing, so that the hub itself has to clear them while it is
  // composed.
  s.cfg.groupHomeEnabled = s.cfg.groupInboxEnabled = true;
  // Zero stands for "not set": the challenge lifetime becomes 60 s and the threshold 10. They have
  // to be passed explicitly, since Compose would otherwise fill in the same values itself and hide
  // the hub's defaults.
  auto hub = Compose(s, 0s, 0);
  ASSERT_TRUE(hub) << hub.error().Text();
  hub_ = std::move(*hub);
  EXPECT_FALSE(hub_->context().meshConfig.groupHomeEnabled);
  EXPECT_FALSE(hub_->context().meshConfig.groupInboxEnabled);
  EXPECT_FALSE(hub_->Capabilities().GroupV2Home);
  EXPECT_EQ(hub_->component<auth::ChallengeStore>()->ttl(), 60s);
  EXPECT_EQ(hub_->context().authFails->threshold(), 10);
  EXPECT_EQ(hub_->context().authFails->window(), 30min);
  EXPECT_EQ(hub_->context().authFails->banDuration(), 30min);
}

// The answer budget, the listing bound and the relay-check gate come from
// the hub's options, each unset value keeping its default; the event and
// data routes share the hub's one budget.
TEST_F(ServerTest, SettingsReachTheirComponents) {
  struct Case {
    std::string name;
    base::http::AnswerBudgetOptions budget;
    config::RelayCheckSettings relayChecks;
    std::optional<size_t> listMax;
    size_t wantListMax;
    mesh::discovery::OutboundFetchLimits wantGate;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, std::nullopt, size_t{64} << 20, {.total = 16, .perAddress = 2}},
      {"set", {.capacity = 1000, .wait = 250ms}, {.total = 3}, 4096, 4096, {.total = 3, .perAddress = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = SettingsFrom(kMeshOff);
    auto pool = base::pg::Pool::Create(Dsn());
    ASSERT_TRUE(pool) << pool.error().Text();
    // The options are filled in here and not through Compose, which has no parameters for the
    // budget, the relay checks and the listing bound.
    ServerOptions opts;
    opts.meshConfig = s.cfg;
    opts.featureFlags = s.flags;
    opts.serviceKeySecret = "server-test-secret";
    opts.answerBudget = c.budget;
    opts.relayChecks = c.relayChecks;
    opts.userDataListMaxBytes = c.listMax;
    auto hub = Server::Create(*pool, 720h, 60s, 30min, 30min, 10, std::move(opts));
    ASSERT_TRUE(hub) << hub.error().Text();

    const auto& budget = (*hub)->context().answerBudget;
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(budget->options().capacity, c.budget.capacity);
    EXPECT_EQ(budget->options().wait, c.budget.wait);
    const auto* messaging = (*hub)->component<messaging::MessagingComponent>();
    ASSERT_NE(messaging, nullptr);
    EXPECT_EQ(messaging->userDataList().maxAnswerBytes, c.wantListMax);
    // Compared as pointers: equal settings would not do, because two budgets of the same size
    // would together allow twice the bytes.
    EXPECT_EQ(messaging->userDataList().budget, budget);
    const auto* discovery = (*hub)->component<mesh::discovery::DiscoveryComponent>();
    ASSERT_NE(discovery, nullptr);
    EXPECT_EQ(discovery->routes().outboundFetches->limits().total, c.wantGate.total);
    EXPECT_EQ(discovery->routes().outboundFetches->limits().perAddress, c.wantGate.perAddress);
    EXPECT_TRUE((*hub)->Close());
  }
}

// A device-bound session lives exactly as long as its device credential:
// made over HTTP against the stored credential, refused once it is revoked,
// and never made without Group V2.
TEST_F(ServerTest, DeviceSessionEndsWhenItsCredentialIsRevoked) {
  Serve(kMeshOff);
  ASSERT_NE(hub_->context().deviceCredentials.get(), nullptr);
  const auto owner = unsea::SigningIdentity::Create(key_.pub, key_.priv).value();
  const auto device = groupv2::controltest::FixedAdmin();
  const int64_t now = hub_->context().clock->NowMillis();
  const auto credential =
      groupv2::membershiptest::Credential(owner, "phone-1", 1, device, now - 60'000, now + 86'400'000);
  const std::string hash = groupv2::membershiptest::CredentialHash(credential);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(groupv2::DeviceCredentialStore(hub_->context().db).Put(ctx, credential, {}));

  // Every call takes a challenge of its own. The proof is signed by the device key over the
  // challenge id and a hash of the opened code, together with the owner, the device and the
  // credential hash. It therefore fits one challenge only and cannot be made before the challenge
  // is opened.
  auto deviceSession = [&](const std::string& credentialHash) {
    ClientHeaders h{{"X-Qel-Pub", key_.pub}};
    auto first = Send("POST", "/api/secure/session", "", h);
    WireChallenge ch;
    EXPECT_TRUE(base::DecodeJSONStrict(first.body, ch)) << first.body;
    const std::string code = OpenChallengeCode(ch, key_.priv).value_or("");
    groupv2::DeviceSessionProofPayload proof{
        1, key_.pub, "phone-1", credentialHash, ch.challengeId, groupv2::DeviceSessionChallengeCodeHash(code)};
    h.Set("X-Qel-Challenge-Id", ch.challengeId);
    h.Set("X-Qel-Code", code);
    h.Set("X-Qel-Device-Id", "phone-1");
    h.Set("X-Qel-Device-Credential-Hash", credentialHash);
    h.Set("X-Qel-Device-Proof", device.Sign(groupv2::kDeviceSessionProofDomain, proof).value());
    return Send("POST", "/api/secure/session", "", h);
  };
  // A hash of the right length that names no stored credential. The proof is properly signed, so
  // the credential lookup is what refuses it.
  EXPECT_EQ(deviceSession(std::string(64, 'a')).body,
            R"({"error":"unauthorized","message":"device credential is not current"})"
            "\n");
  auto made = deviceSession(hash);
  ASSERT_EQ(made.status, 200) << made.body;
  testsupport::WireSession session;
  ASSERT_TRUE(base::DecodeJSONStrict(made.body, session)) << made.body;
  // The device id goes with the token, because the session is bound to that device.
  ClientHeaders bearer{
      {"X-Qel-Pub", key_.pub}, {"Authorization", "Bearer " + session.token}, {"X-Qel-Device-Id", "phone-1"}};
  EXPECT_EQ(Send("POST", "/api/secure/health", "", bearer).status, 200);

  ASSERT_TRUE(groupv2::DeviceCredentialRevocationStore(hub_->context().db)
                  .Put(ctx, groupv2::membershiptest::Revocation(owner, credential, now), {}));
  // The session itself was neither closed nor changed. The same token that was accepted a moment
  // ago is refused, so the credential is looked at on each use and not only when the session is
  // made.
  auto refused = Send("POST", "/api/secure/health", "", bearer);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"unauthorized","message":"device_session_binding_invalid"})"
                          "\n");
  EXPECT_EQ(deviceSession(hash).body, R"({"error":"unauthorized","message":"device credential is not current"})"
                                      "\n");
}

TEST_F(ServerTest, GroupV2OffMakesNoDeviceSession) {
  Serve({{"QELSERVER_MESH_ENABLED", "0"}, {"QELSERVER_GROUP_V2_ENABLED", "0"}});
  // The composition then hands null to both the session route and client verification, so both
  // have to accept a hub without a credential checker.
  EXPECT_EQ(hub_->context().deviceCredentials.get(), nullptr);
}

TEST_F(ServerTest, CloseWithAnEndedContextStillClosesEverything) {
  auto hub = Compose(SettingsFrom({{"QELSERVER_MESH_PUBLIC_URL", "http://127.0.0.1:18980"},
                                   {"QELSERVER_MESH_ALLOW_HTTP", "1"},
                                   {"QELSERVER_MESH_ALLOW_LOOPBACK_ENDPOINTS", "1"}}));
  ASSERT_TRUE(hub) << hub.error().Text();
  base::Context ended = base::Context::Background().WithCancel();
  // Cancelled before Close is called, so each step that would wait finds its context already
  // ended.
  ended.Cancel();
  auto st = (*hub)->Close(ended);
  // Success is accepted as well: a step whose work is already done has nothing to wait for and
  // reports nothing, and which steps those are depends on timing. The test therefore checks that
  // each reported step is one of the known ones, not that all of them appear.
  if (!st) {
    // Only steps that had to wait report, each as "<step>: context canceled".
    const std::set<std::string> steps = {
        "stop IP statistics",    "stop push outbox",    "stop mesh advertisement renewal",
        "close challenge store", "close session store", "close retention janitor"};
    // The joined error has one line for each step. Each is split at its first ": ", and the cause
    // begins two characters after the colon's position.
    std::istringstream lines(st.error().Text());
    for (std::string line; std::getline(lines, line);) {
      auto colon = line.find(": ");
      ASSERT_NE(colon, std::string::npos) << line;
      EXPECT_TRUE(steps.contains(line.substr(0, colon))) << line;
      EXPECT_EQ(line.substr(colon + 2), "context canceled");
    }
  }
  // The pool is closed whatever the steps reported.
  EXPECT_FALSE((*hub)->context().db->Ping(base::Context::Background()));
  EXPECT_TRUE((*hub)->Close());  // once only
}

}  // namespace
}  // namespace qel::api
