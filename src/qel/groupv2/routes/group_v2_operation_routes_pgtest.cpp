// Client operations on a relay composed over the real schema, served over
// HTTP: the caller's session comes from the test header "X-Test-Pub" and
// the calling relay of the peer route from "X-Test-Peer", in place of
// client verification and the mesh-peer wrapper.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/diagnostics.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"
#include "qel/groupv2/routes/group_v2_operation.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/groupv2/runtime/runtime_testing.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

using base::http::ClientHeaders;
using base::http::ClientResponse;
using base::http::Identity;
using base::http::Request;
using base::http::Response;
using namespace membershiptest;
using namespace std::chrono_literals;

// FixedHome's key pair: the relay under test is ingress and target.
constexpr std::string_view kHomePub =
    "UadYCDOJjqGxg8vXNQpAmQeMbvHB4Y6XDNdoMDXyXn0.ARBSJxKwtafP8IFoVIaYSpTmgx7axG5zYPqdg0p6gaE";
constexpr std::string_view kHomePriv = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM";
// FixedAdmin's private key: another relay acting as ingress.
constexpr std::string_view kIngressPriv = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI";

// Gives the exact wire form of a problem answer: the encoded problem and a newline. Tests compare
// whole bodies with it, so a changed code, message, retry hint or line end makes them fail.
std::string Problem(std::string_view code, std::string_view message, int64_t retryAfterMs = 0) {
  return base::EncodeJSON(base::http::problemResponse{std::string(code), std::string(message), retryAfterMs}).value() +
         "\n";
}

// Reports each replication as satisfied without contacting a relay and counts the calls, so a test
// can show that an operation caused no replication at all.
class CountingReplicator final : public mesh::dht::DHTReplicationExecutor {
 public:
  mesh::dht::DHTReplicationOutcome Replicate(const base::Context&, const mesh::dht::DHTRecord&, bool,
                                             mesh::MeshTime) override {
    ++calls;
    mesh::dht::DHTReplicationResult r;
    // One replica wanted, one needed and one acknowledged: the smallest result whose figures agree
    // with a met quorum.
    r.replicationFactor = r.writeQuorum = r.acknowledged = 1;
    r.quorumMet = true;
    r.status = mesh::dht::DHTReplicationStatus::kSatisfied;
    return {r, std::nullopt};
  }
  // Atomic because the server's handlers run off the test thread, which reads the count.
  std::atomic<int> calls = 0;
};

// Puts the composed routes behind a real loopback server and holds the clock at kNow, so signed
// times are judged against a fixed moment. Tests build an operation with Op, bind it to a device
// if needed, and send it with Post or, for the peer route, with Send.
class GroupV2OperationTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    routes_ = Compose(true, features_);
    // The handler looks up routes_ on each request, so a test can assign a new composition and the
    // running server serves it. Nothing locks the pointer, so swap it only between requests.
    base::http::Handler handler(
        [this](Request& r) -> base::http::Reply {
          if (r.path == kGroupOperationsPath) {
            if (auto peer = r.headers.Find("X-Test-Peer")) {
              // Only the last field follows the header; the other two are fixed fillers. Without
              // the header no peer is set and the route has to refuse the call itself.
              r.ctx = r.ctx.WithValue(mesh::kMeshPeerContextKey, mesh::AuthenticatedMeshPeer{"s", "n", *peer});
            }
            return routes_->HandleGroupV2OperationTarget(r);
          }
          // The path must hold at least "groups" and "v2" after the owner. For
          // /api/pub/OWNER/groups/v2/operations the route receives OWNER and the single remaining
          // segment "operations".
          auto path = base::http::SplitPubPath(r.path);
          if (!path || path->segments.size() < 2 || path->segments[0] != "groups" || path->segments[1] != "v2") {
            return Response::NotFound();
          }
          // A request without the header goes on with no identity rather than being turned away
          // here, so the 401 a test sees is the route's own.
          if (auto pub = r.headers.Find("X-Test-Pub")) {
            r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey, Identity{*pub, true, false, "", ""});
          }
          const std::vector<std::string> rest(path->segments.begin() + 2, path->segments.end());
          return routes_->HandleGroupV2PubRoute(r, path->owner, rest);
        },
        32 * kMiB);
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    // Read before the listener is moved into Start, since it cannot be asked afterwards.
    port_ = l->Port();
    server_ = std::make_unique<base::http::Server>(base::http::ServerOptions{.handler = handler, .ioThreads = 2});
    ASSERT_TRUE(server_->Start(std::move(*l)));
  }
  void TearDown() override {
    // Closed while the routes and runtimes behind the handler still exist. The pointer is null
    // when SetUp stopped at a failed listen, because TearDown runs then too.
    if (server_) server_->Close();
  }

  // wired: a relay taking part in mesh delivery. What client operations
  // need is less: a mesh runtime, and a direct client for the ingress.
  enum class Mesh { kNone, kUnrouted, kDirectOnly };
  // Builds a new runtime and limiter, which the fixture keeps, and routes that point at them.
  // `wired` alone turns on everything; otherwise kNone leaves out the mesh runtime, kUnrouted
  // gives the runtime without delivery wiring, and kDirectOnly gives both while the relay still
  // counts as not wired.
  std::unique_ptr<GroupV2Routes> Compose(bool wired, std::map<std::string, bool> features, double burst = 100,
                                         Mesh mesh = Mesh::kNone) {
    GroupV2Runtime::Options o;
    o.db = PoolPtr();
    o.features = features;
    o.serverPub = std::string(kHomePub);
    o.serverPriv = std::string(kHomePriv);
    o.endpointPolicy = mesh::dht::dhttest::TestPolicy();
    o.authority = std::make_shared<AuthorityStore>(PoolPtr());
    o.meshWired = wired;
    o.meshRuntime = wired || mesh != Mesh::kNone;
    o.groupHome = o.groupInbox = true;
    o.replicator = replicator_;
    o.clock = clock_;
    // kUnrouted is left out on purpose: it is the relay that can run another ingress's operation
    // but has no client to forward its own.
    if (wired || mesh == Mesh::kDirectOnly) runtimetest::WireDelivery(o, PoolPtr(), o.endpointPolicy);
    auto rt = GroupV2Runtime::Create(std::move(o));
    EXPECT_TRUE(rt) << rt.error().Text();
    runtimes_.push_back(std::move(*rt));
    // Each composition has its own limiter, so calls spent on earlier routes do not count against
    // the new ones.
    limiters_.push_back(std::make_unique<base::KeyedLimiter>(0.0001, burst, 1000, std::chrono::minutes(10)));
    // The runtime took its copy of the features above, so the map can be moved here. The raw
    // pointers stay valid when the vectors grow, because the objects live on the heap.
    return std::make_unique<GroupV2Routes>(
        GroupV2Routes::Options{runtimes_.back().get(), std::move(features), limiters_.back().get(), clock_});
  }
  // The runtime composed in SetUp, even after a test has put other routes in place. Rows stay
  // visible across compositions because they share one database pool.
  GroupV2Runtime& Runtime() { return *runtimes_.front(); }

  // Sends a JSON request to the fixture's server. A transport failure is recorded and yields a
  // default response, so the caller's later checks fail normally instead of reading a missing
  // value.
  ClientResponse Send(const std::string& target, const std::string& body, ClientHeaders headers,
                      std::string method = "POST") {
    headers.Set("Content-Type", "application/json");
    base::http::ClientRequest req{std::move(method), "http://127.0.0.1:" + std::to_string(port_) + target,
                                  std::move(headers), body};
    auto resp = client_.Do(base::Context::Background().WithTimeout(60s), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : ClientResponse{};
  }
  // Uses `owner` both in the path and as the session, so the two agree and whatever is refused
  // must lie in the operation. Passing an operation of somebody else tests the mismatch.
  ClientResponse Post(const std::string& owner, const ClientOperation& op, std::string route = "operations") {
    return Send("/api/pub/" + owner + "/groups/v2/" + route, base::EncodeJSON(op).value(), {{"X-Test-Pub", owner}});
  }
  // Unwraps the nested answer. The outer 200 says only that the operation was carried out; the
  // status and body of the group route are inside. On a failed outer answer the result is not
  // meaningful, but the failure has been recorded.
  static ClientOperationResponse Inner(const ClientResponse& outer) {
    ClientOperationResponse inner;
    EXPECT_EQ(outer.status, 200) << outer.body;
    EXPECT_TRUE(base::DecodeJSONStrict(outer.body, inner)) << outer.body;
    return inner;
  }

  // A signed operation of `owner` run here, ingress and target alike.
  ClientOperation Op(const SigningIdentity& owner, std::string method, std::string path, std::string body = "") {
    ClientOperation op;
    ClientOperationPayload& p = op.payload;
    p.version = 1;
    p.ownerPub = owner.ServerPub();
    p.ingressServerPub = home_.ServerPub();
    p.target = mesh::dht::RelayLocation{home_.NodeID(), home_.ServerPub(), "https://relay.example.com"};
    // The counter keeps two otherwise equal operations apart. A test that wants a repeat has to
    // post the same object twice, not call Op twice.
    p.requestId = "op-" + std::to_string(++ops_);
    p.method = std::move(method);
    p.path = std::move(path);
    p.body = std::move(body);
    // The times hang on kNow, where the fake clock stands, so the operation is current however
    // slowly the test runs. Its 60,000 ms lifetime is well below the 120,001 ms that the ingress
    // test expects to be refused.
    p.issuedAt = kNow;
    p.expiresAt = kNow + 60'000;
    // Signed last because the signature covers the payload. Whoever changes a payload field
    // afterwards must sign again, as BindDevice and several tests do.
    op.signature = owner.Sign(kClientOperationDomain, p).value();
    return op;
  }
  // Binds the operation to a device with a proof by `deviceKey` over
  // `challenge` (empty: the request hash).
  static void BindDevice(ClientOperation& op, const SigningIdentity& owner, const SigningIdentity& deviceKey,
                         const std::string& credentialHash, std::string challenge = "") {
    // The order matters: the device fields go into the payload first, then the owner signs it,
    // then the request hash is taken from the finished payload. The proof lies outside the
    // payload, so adding it at the end leaves signature and hash intact.
    op.payload.deviceId = "d1";
    op.payload.credentialHash = credentialHash;
    op.signature = owner.Sign(kClientOperationDomain, op.payload).value();
    if (challenge.empty()) challenge = ClientOperationRequestHash(op.payload).value();
    // The code hash is derived from whichever challenge is used, so a proof over a foreign
    // challenge is consistent in itself and can fail only because it does not belong to this
    // request.
    const DeviceSessionProofPayload proof{
        1, owner.ServerPub(), "d1", credentialHash, challenge, DeviceSessionChallengeCodeHash(challenge)};
    op.deviceProof = deviceKey.Sign(kDeviceSessionProofDomain, proof).value();
  }

  // The owner's device d1 with a stored credential; gives its hash.
  std::string StoreDevice(const SigningIdentity& owner, const SigningIdentity& deviceKey, uint64_t epoch = 1) {
    // The epoch lets a test store a later credential for the same device. The binding test stores
    // epochs 1 and 2 and expects the hash of the first to be refused from then on.
    const DeviceCredentialRecord cred = Credential(owner, "d1", epoch, deviceKey);
    EXPECT_TRUE(Runtime().credentialStore()->Put(ctx_, cred, At(kNow)));
    return CredentialHash(cred);
  }
  std::string CreationBody(const SigningIdentity& owner, const std::string& groupId) {
    groupCreateRequestV1 req;
    req.version = 1;
    req.descriptor = Genesis(groupId, owner, home_.NodeID());
    req.relaySet = mesh::dht::dhttest::RelaySet(owner, groupId, 1, home_);
    // The head hash is set after the relay set was built, so the set must be signed below, once
    // its contents are final.
    req.relaySet.previousStateHeadHash = kGenesis;
    mesh::dht::dhttest::SignSet(req.relaySet, owner);
    // Must name the device that StoreDevice and BindDevice use, since the creation is sent as an
    // operation bound to it.
    req.ownerDeviceId = "d1";
    return base::EncodeJSON(req).value();
  }

  // Counts the kept answers for one request hash. A failed query gives -1, which cannot pass for
  // the 0 that tests expect when nothing was stored.
  int64_t StoredResults(const std::string& requestHash) {
    auto rows =
        pool().Query(ctx_, "SELECT count(*) FROM group_v2_operation_results WHERE request_hash = $1", {requestHash});
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? (*rows)[0].Int(0) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  std::map<std::string, bool> features_ = {{std::string(config::FlagGroupV2Enabled), true},
                                           {std::string(config::FlagGroupV2DeliveryEnabled), true}};
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<CountingReplicator> replicator_ = std::make_shared<CountingReplicator>();
  // Op names this identity as ingress and target, while Compose hands the runtime kHomePub and
  // kHomePriv. They have to stay the same pair, or sealing refuses the operation.
  const SigningIdentity home_ = FixedHome();
  // Holds each runtime composed during a test, since the routes only point at them. Members are
  // destroyed in reverse order, so routes_, declared further down, goes before the limiters and
  // runtimes it uses.
  std::vector<std::unique_ptr<GroupV2Runtime>> runtimes_;
  std::vector<std::unique_ptr<base::KeyedLimiter>> limiters_;
  std::unique_ptr<GroupV2Routes> routes_;
  int ops_ = 0;
  uint16_t port_ = 0;
  base::http::Client client_;
  std::unique_ptr<base::http::Server> server_;
};

// Takes operations the whole way with one relay as ingress and target, and follows what each
// leaves behind: the stored answer, its expiry, and the caller's recorded Home for the group.
// Outer status and inner status are checked apart throughout.
TEST_F(GroupV2OperationTest, LocalOperationsRunOnceThroughTheSwitch) {
  const auto owner = NewIdentity(), deviceKey = NewIdentity();
  const std::string pub = owner.ServerPub();
  const std::string credentialHash = StoreDevice(owner, deviceKey);
  const std::string groupId = mesh::dht::dhttest::RandomGroupID();

  // A device-bound write: group creation.
  ClientOperation create = Op(owner, "PUT", groupId, CreationBody(owner, groupId));
  BindDevice(create, owner, deviceKey, credentialHash);
  const ClientResponse created = Post(pub, create);
  const ClientOperationResponse inner = Inner(created);
  EXPECT_EQ(inner.status, 201) << inner.body;
  EXPECT_NE(inner.body.find(R"("disposition":"created")"), std::string::npos) << inner.body;
  EXPECT_EQ(created.headers.Get("Cache-Control").value_or(""), "no-store");
  // A carried answer ends without a newline, unlike the problem bodies that Problem builds.
  EXPECT_FALSE(created.body.ends_with("\n"));
  EXPECT_EQ(replicator_->calls, 0);  // the relay set stays at its Home

  // The same operation again gets the first answer byte for byte; the
  // creation did not run again (it would answer 200 "duplicate").
  const ClientResponse again = Post(pub, create);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, created.body);
  const std::string hash = ClientOperationRequestHash(create.payload).value();
  EXPECT_EQ(StoredResults(hash), 1);
  // Kept until the operation expires.
  EXPECT_EQ(Runtime().operationResults()->PurgeExpired(ctx_, create.payload.expiresAt - 1, 100).value(), 0);
  // The bound is inclusive: one millisecond before expiresAt the row stays, and at expiresAt
  // itself it is removed.
  EXPECT_EQ(Runtime().operationResults()->PurgeExpired(ctx_, create.payload.expiresAt, 100).value(), 1);
  EXPECT_EQ(StoredResults(hash), 0);

  // A read as the owner's session.
  const ClientOperationResponse state = Inner(Post(pub, Op(owner, "GET", groupId + "/state")));
  EXPECT_EQ(state.status, 200) << state.body;
  EXPECT_NE(state.body.find(groupId), std::string::npos) << state.body;

  // The inner route decides: a stranger's read and an unbound creation
  // are refused inside a 200 answer.
  const auto stranger = NewIdentity();
  // The stranger signs for and posts under their own key, so the ingress has nothing to object to.
  // The 403 can therefore come only from the group route, which knows who may read this state.
  const ClientOperationResponse refused = Inner(Post(stranger.ServerPub(), Op(stranger, "GET", groupId + "/state")));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("group_state_unauthorized"), std::string::npos) << refused.body;
  // A group route its target answered names the caller's Home of the
  // group here; a refused one names nothing.
  auto bound = Runtime().memberHomes()->Get(ctx_, groupId, pub);
  // Two levels are checked: an error means the lookup failed, while an empty value means that no
  // Home was recorded.
  ASSERT_TRUE(bound && *bound) << (bound ? "none" : bound.error().Text());
  EXPECT_EQ((*bound)->home.nodeId, home_.NodeID());
  EXPECT_EQ((*bound)->source, GroupMemberHomeSource::kMember);
  // Here the lookup itself must succeed, since value() is called on it; only the record inside is
  // expected to be absent.
  EXPECT_FALSE(Runtime().memberHomes()->Get(ctx_, groupId, stranger.ServerPub()).value());
  // A fresh group id keeps this creation from being answered as a duplicate of the first one, so
  // the missing device binding is what decides.
  const std::string other = mesh::dht::dhttest::RandomGroupID();
  const ClientOperationResponse unbound = Inner(Post(pub, Op(owner, "PUT", other, CreationBody(owner, other))));
  EXPECT_EQ(unbound.status, 401);
  EXPECT_NE(unbound.body.find("device_session_required"), std::string::npos) << unbound.body;
}

TEST_F(GroupV2OperationTest, IngressRefusesOperationsThatDoNotValidate) {
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  const std::string g = mesh::dht::dhttest::RandomGroupID();
  // Takes the operation by value, so `base` stays unchanged for the next case. Signing again after
  // the change means a refusal is due to the altered field and not to a signature that no longer
  // fits.
  auto resigned = [&](ClientOperation op, auto change) {
    change(op.payload);
    op.signature = owner.Sign(kClientOperationDomain, op.payload).value();
    return op;
  };
  const ClientOperation base = Op(owner, "GET", g + "/state");
  using P = ClientOperationPayload;
  struct Case {
    std::string name;
    ClientOperation op;
  };
  // The proof is not part of the signed payload, so this copy still carries a valid signature and
  // only the lone proof is wrong.
  ClientOperation proofWithoutDevice = base;
  proofWithoutDevice.deviceProof = "proof";
  ClientOperation otherSigner = base;
  // A genuine signature over the right payload, but by a key other than the owner's.
  otherSigner.signature = NewIdentity().Sign(kClientOperationDomain, base.payload).value();
  // The time cases sit right at their edges. An operation whose expiresAt equals the clock's kNow
  // is already expired. The one issued 30,001 ms ahead lives only 90,000 - 30,001 = 59,999 ms, so
  // its lifetime is not what gets it refused. The lifetime case is issued at kNow and fails on its
  // 120,001 ms alone.
  const std::vector<Case> cases = {
      {"version", resigned(base, [](P& p) { p.version = 2; })},
      {"request id", resigned(base, [](P& p) { p.requestId = "op 1"; })},
      {"expired", resigned(base, [](P& p) { p.issuedAt = kNow - 60'000, p.expiresAt = kNow; })},
      {"issued too far ahead", resigned(base, [](P& p) { p.issuedAt = kNow + 30'001, p.expiresAt = kNow + 90'000; })},
      {"lifetime", resigned(base, [](P& p) { p.expiresAt = p.issuedAt + 120'001; })},
      {"body not JSON", resigned(base, [&](P& p) { p.method = "PUT", p.path = g, p.body = "{"; })},
      {"target node", resigned(base, [](P& p) { p.target.nodeId = NewIdentity().NodeID(); })},
      {"ingress key", resigned(base, [](P& p) { p.ingressServerPub = "key"; })},
      {"path", resigned(base, [&](P& p) { p.path = g + "/../state"; })},
      {"group id", resigned(base, [](P& p) { p.path = "not-a-group/state"; })},
      {"message submission", resigned(base, [&](P& p) { p.method = "POST", p.path = g + "/messages", p.body = "{}"; })},
      {"delivery route", resigned(base, [](P& p) { p.method = "PUT", p.path = "delivery-route"; })},
      {"operations", resigned(base, [](P& p) { p.method = "POST", p.path = "operations"; })},
      {"revocation", resigned(base, [](P& p) { p.method = "POST", p.path = "device-credentials/d1/revocations"; })},
      {"GET with a body", resigned(base, [](P& p) { p.body = "{}"; })},
      {"device without proof",
       resigned(base, [](P& p) { p.deviceId = "d1", p.credentialHash = std::string(64, 'a'); })},
      {"proof without device", proofWithoutDevice},
      {"signature", otherSigner},
      {"owner other than the path", Op(NewIdentity(), "GET", g + "/state")},
  };
  // The cases share one answer, so the body does not tell which rule was broken. The case name in
  // the failure message is the only way to tell them apart.
  const std::string refused =
      Problem("invalid_group_operation", "The operation must be signed by the authenticated user.");
  for (const auto& c : cases) {
    const ClientResponse w = Post(pub, c.op);
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, refused) << c.name;
  }

  // Valid, but naming another relay as ingress: sealing refuses it.
  const ClientResponse elsewhere =
      Post(pub, resigned(base, [](P& p) { p.ingressServerPub = NewIdentity().ServerPub(); }));
  EXPECT_EQ(elsewhere.status, 500);
  EXPECT_EQ(elsewhere.body, "{\"error\":\"internal_error\"}\n");

  // The operation is valid and only the session is missing, so the 401 comes from the session
  // check.
  EXPECT_EQ(Send("/api/pub/" + pub + "/groups/v2/operations", base::EncodeJSON(base).value(), {}).status, 401);
  // A wrong method on either route: 405 without an Allow header.
  for (const char* route : {"operations", "home-identity"}) {
    // The session is present, which leaves the method as the only thing wrong.
    const ClientResponse get = Send("/api/pub/" + pub + "/groups/v2/" + route, "", {{"X-Test-Pub", pub}}, "GET");
    EXPECT_EQ(get.status, 405) << route;
    EXPECT_EQ(get.body, "{\"error\":\"method_not_allowed\"}\n") << route;
    EXPECT_FALSE(get.headers.Get("Allow")) << route;
  }
}

TEST_F(GroupV2OperationTest, DeviceBindingNeedsTheCurrentCredentialAndAProofOfThisRequest) {
  const auto owner = NewIdentity(), deviceKey = NewIdentity();
  const std::string pub = owner.ServerPub();
  // The order of these two calls is the point: after the second one the device's current
  // credential is that of epoch 2, and the first hash, though once stored, no longer counts.
  const std::string stale = StoreDevice(owner, deviceKey, 1);
  const std::string current = StoreDevice(owner, deviceKey, 2);
  const std::string groupId = mesh::dht::dhttest::RandomGroupID();
  const std::string body = CreationBody(owner, groupId);

  struct Case {
    std::string name;
    // A reference, so the identities must outlive the cases; both are locals declared before the
    // vector.
    const SigningIdentity& key;
    std::string credentialHash;
    std::string challenge;
  };
  const auto otherKey = NewIdentity();
  // Each row spoils one part and keeps the others right: the signing key, the credential hash or
  // the challenge. An empty challenge makes BindDevice use the request hash.
  const std::vector<Case> cases = {
      {"forged proof", otherKey, current, ""},
      {"stale credential", deviceKey, stale, ""},
      {"unknown credential", deviceKey, std::string(64, 'a'), ""},
      {"proof of another challenge", deviceKey, current, std::string(64, 'b')},
  };
  // These operations are well formed, so they pass the ingress checks that answer 400. A binding
  // that fails later comes back as an unavailable operation with a retry hint of 1000 ms.
  const std::string unavailable =
      Problem("group_operation_unavailable", "The Group Home operation could not complete through this relay.", 1000);
  for (const auto& c : cases) {
    ClientOperation op = Op(owner, "PUT", groupId, body);
    BindDevice(op, owner, c.key, c.credentialHash, c.challenge);
    const ClientResponse w = Post(pub, op);
    EXPECT_EQ(w.status, 503) << c.name << ": " << w.body;
    EXPECT_EQ(w.body, unavailable) << c.name;
    // Refused before it ran: nothing is kept against its request hash.
    EXPECT_EQ(StoredResults(ClientOperationRequestHash(op.payload).value()), 0) << c.name;
  }
  EXPECT_EQ(replicator_->calls, 0);

  // The same group and body now succeed with 201. Had one of the refused attempts created the
  // group, the answer would be 200 for a duplicate.
  ClientOperation op = Op(owner, "PUT", groupId, body);
  BindDevice(op, owner, deviceKey, current);
  EXPECT_EQ(Inner(Post(pub, op)).status, 201);
}

// Plays the other relay by hand: operations are sealed as FixedAdmin and put straight to the
// target's route, so the checks of the target are seen without an ingress in front of them.
TEST_F(GroupV2OperationTest, PeerRouteAndTransitRunOnlyForTheirOwnIngress) {
  const auto owner = NewIdentity();
  const SigningIdentity ingress = FixedAdmin();
  const auto other = NewIdentity();
  const std::string groupId = mesh::dht::dhttest::RandomGroupID();
  // Ingress and target are both part of the payload, so the owner's signature is made again after
  // they change. Only then is the operation sealed in the name of the ingress.
  auto sealedFor = [&](const SigningIdentity& target) {
    ClientOperation op = Op(owner, "GET", groupId + "/state");
    op.payload.ingressServerPub = ingress.ServerPub();
    op.payload.target = mesh::dht::RelayLocation{target.NodeID(), target.ServerPub(), "https://t.example.com"};
    op.signature = owner.Sign(kClientOperationDomain, op.payload).value();
    return SealClientOperation(ingress.ServerPub(), op).value();
  };
  // An empty `peer` leaves the header out, which stands for a call without a peer session.
  auto post = [&](const SealedClientOperation& sealed, std::optional<std::string> peer) {
    ClientHeaders h;
    if (peer) h.Set("X-Test-Peer", *peer);
    return Send(std::string(kGroupOperationsPath), base::EncodeJSON(sealed).value(), h);
  };

  const SealedClientOperation sealed = sealedFor(home_);
  const ClientResponse ok = post(sealed, ingress.ServerPub());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers.Get("Cache-Control").value_or(""), "no-store");
  ClientOperationResult result;
  ASSERT_TRUE(base::DecodeJSONStrict(ok.body, result)) << ok.body;
  // The result is checked against the sealed request it answers, then opened with the private key
  // of the ingress, because the target seals its answer for that relay.
  EXPECT_TRUE(ValidateClientOperationResult(result, sealed, At(kNow)));
  const ClientOperationResponse inner = OpenClientOperationResult(result, kIngressPriv).value();
  EXPECT_EQ(inner.status, 404);  // no such group: the inner route's own answer
  EXPECT_NE(inner.body.find("group_data_missing"), std::string::npos) << inner.body;

  // Only the hash on the outside is changed. The sealed contents are still those of the first
  // operation, so the target must notice that the two do not belong together.
  SealedClientOperation rebound = sealed;
  rebound.requestHash = std::string(64, 'c');
  const std::string invalid = Problem("invalid_group_operation", "The operation authorization or target is invalid.");
  struct Case {
    std::string name;
    ClientResponse w;
    int status;
    std::string body;
  };
  // The requests are sent while this list is built; the loop below only compares the answers.
  const std::vector<Case> cases = {
      {"another relay's reply key", post(sealed, other.ServerPub()), 400,
       Problem("invalid_group_operation", "The reply identity must match the ingress.")},
      {"another target", post(sealedFor(other), ingress.ServerPub()), 400, invalid},
      {"request hash not the operation's", post(rebound, ingress.ServerPub()), 400, invalid},
      {"no peer", post(sealed, std::nullopt), 401, Problem("peer_unauthorized", "A peer session is required.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.status, c.status) << c.name;
    EXPECT_EQ(c.w.body, c.body) << c.name;
  }

  // Carried by transit, the envelope's origin stands for the calling peer.
  GroupTransitEnvelope envelope;
  envelope.kind = "client_operation";
  envelope.originServerPub = ingress.ServerPub();
  envelope.payload.clientOperation = sealed;
  Request r;
  // Called directly with an empty request, so no peer session exists and the origin in the
  // envelope is the only identity the route can go by.
  Response carried = routes_->HandleGroupV2TransitClientOperation(r, envelope);
  EXPECT_EQ(carried.status, 200) << carried.body;
  EXPECT_EQ(carried.body, ok.body);  // the stored answer of the same operation
  // The sealed operation already has a stored answer, yet a foreign origin is refused rather than
  // given that answer.
  envelope.originServerPub = other.ServerPub();
  Response foreign = routes_->HandleGroupV2TransitClientOperation(r, envelope);
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, Problem("invalid_group_operation", "The forwarded operation is invalid."));
}

TEST_F(GroupV2OperationTest, HomeIdentityIsLimitedPerOwner) {
  // With a burst of two, the third check by the same owner is the first to be limited.
  routes_ = Compose(true, features_, /*burst=*/2);
  const auto owner = NewIdentity(), other = NewIdentity();
  auto check = [&](const SigningIdentity& who) {
    return Send("/api/pub/" + who.ServerPub() + "/groups/v2/home-identity", R"({"baseUrl":"http://127.0.0.1:1"})",
                {{"X-Test-Pub", who.ServerPub()}});
  };
  // The endpoint policy refuses the URL before any fetch.
  const std::string unverified =
      Problem("group_home_unavailable", "The selected Group Home identity could not be verified.", 1000);
  EXPECT_EQ(check(owner).body, unverified);
  EXPECT_EQ(check(owner).body, unverified);
  const ClientResponse limited = check(owner);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, Problem("rate_limited", "Retry the Group Home identity check later.", 1000));
  // The wait is told only in the body's retry field, not in a header.
  EXPECT_FALSE(limited.headers.Get("Retry-After"));
  // Another owner still reaches the endpoint policy and gets its 503, which shows that the budget
  // is counted per owner and not for the relay as a whole.
  EXPECT_EQ(check(other).status, 503);
}

// A target known to the catalog must hold a Group role, or nothing is
// sent; an unknown target that cannot be looked up goes to multi-hop
// transit at once (none on this relay).
TEST_F(GroupV2OperationTest, ForwardingStopsAtTheTargetBinding) {
  const auto owner = NewIdentity();
  const auto plain = NewIdentity(), unknown = NewIdentity();
  mesh::AdvertisementValidationOptions v;
  v.now = At(kNow);
  v.endpointPolicy = mesh::dht::dhttest::TestPolicy();
  // Only `plain` enters the catalog. `unknown` stays out of it, and that difference alone sends
  // the two targets down different paths.
  ASSERT_TRUE(Runtime().catalog()->UpsertAdvertisement(ctx_, mesh::dht::dhttest::SignedAd(plain, "plain.example.com"),
                                                       "test", v, At(kNow)));
  auto forward = [&](const SigningIdentity& target) {
    ClientOperation op = Op(owner, "GET", mesh::dht::dhttest::RandomGroupID() + "/state");
    // The policy refuses this address before any fetch.
    op.payload.target = mesh::dht::RelayLocation{target.NodeID(), target.ServerPub(), "http://127.0.0.1:1"};
    op.signature = owner.Sign(kClientOperationDomain, op.payload).value();
    const SealedClientOperation sealed = SealClientOperation(home_.ServerPub(), op).value();
    ::testing::internal::CaptureStderr();
    // Diagnostics are on just for the forward, so the captured text holds the events of this one
    // call and the stage at which it stopped can be read from it.
    base::SetDiagnosticsEnabled(true);
    auto result = ForwardGroupV2Operation(*routes_, ctx_, At(kNow), op, sealed);
    base::SetDiagnosticsEnabled(false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result);
    // Gives the error text with the log. An unexpected success has been flagged above and yields
    // an empty text here.
    return std::pair{result ? std::string() : result.error().Text(), log};
  };
  const auto [bound, boundLog] = forward(plain);
  EXPECT_EQ(bound, "Group operation target identity or role mismatch");
  EXPECT_NE(boundLog.find(R"("event":"group_operation_failed")"), std::string::npos) << boundLog;
  EXPECT_NE(boundLog.find(R"("stage":"target_binding")"), std::string::npos) << boundLog;
  const auto [lost, lostLog] = forward(unknown);
  EXPECT_EQ(lost, "Group operation route unavailable");
  EXPECT_NE(lostLog.find(R"("stage":"multihop")"), std::string::npos) << lostLog;
}

// Client operations need a mesh runtime (and, at the ingress, a direct
// client), not a relay whose own advertisement is public.
TEST_F(GroupV2OperationTest, OperationsRunOnARelayWhoseMeshIsNotPublic) {
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  const std::string groupId = mesh::dht::dhttest::RandomGroupID();

  // Ingress and target at once, with the direct client of its delivery
  // runtime.
  routes_ = Compose(false, features_, 100, Mesh::kDirectOnly);
  const ClientOperationResponse local = Inner(Post(pub, Op(owner, "GET", groupId + "/state")));
  EXPECT_EQ(local.status, 404);  // the inner route's own answer
  EXPECT_NE(local.body.find("group_data_missing"), std::string::npos) << local.body;

  // The target of another relay's operation, without a delivery runtime.
  routes_ = Compose(false, features_, 100, Mesh::kUnrouted);
  const SigningIdentity ingress = FixedAdmin();
  ClientOperation op = Op(owner, "GET", groupId + "/state");
  op.payload.ingressServerPub = ingress.ServerPub();
  op.signature = owner.Sign(kClientOperationDomain, op.payload).value();
  const SealedClientOperation sealed = SealClientOperation(ingress.ServerPub(), op).value();
  // Sent to the peer route in the name of the ingress, as that relay would do after sealing.
  const ClientResponse ran =
      Send(std::string(kGroupOperationsPath), base::EncodeJSON(sealed).value(), {{"X-Test-Peer", ingress.ServerPub()}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  ClientOperationResult result;
  ASSERT_TRUE(base::DecodeJSONStrict(ran.body, result)) << ran.body;
  EXPECT_TRUE(ValidateClientOperationResult(result, sealed, At(kNow)));
  EXPECT_EQ(OpenClientOperationResult(result, kIngressPriv).value().status, 404);
  // Its own ingress forwards nothing without a direct client.
  EXPECT_EQ(Post(pub, Op(owner, "GET", groupId + "/state")).body,
            Problem("group_ingress_unavailable", "Group operation forwarding is unavailable.", 1000));
}

// Without a mesh runtime nothing is forwarded or run; without Group V2 no
// Home is checked.
TEST_F(GroupV2OperationTest, Gates) {
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  const Identity session{pub, true, false, "", ""};
  // Calls the routes without the server, so different compositions can be tried side by side. The
  // identity is placed in the context here because the header handling of the fixture is bypassed.
  auto serve = [&](const GroupV2Routes& routes, std::string segment, std::string body) {
    Request r;
    r.method = "POST";
    r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey, session);
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return routes.HandleGroupV2PubRoute(r, pub, std::vector<std::string>{std::move(segment)});
  };
  const std::string op = base::EncodeJSON(Op(owner, "GET", mesh::dht::dhttest::RandomGroupID() + "/state")).value();
  // The temporary routes live until the end of this statement; their runtime and limiter stay with
  // the fixture.
  EXPECT_EQ(serve(*Compose(false, features_), "operations", op).body,
            Problem("group_ingress_unavailable", "Group operation forwarding is unavailable.", 1000));

  std::map<std::string, bool> off = features_;
  off[std::string(config::FlagGroupV2Enabled)] = false;
  // The mesh is wired here, so the switched-off flag is the only reason left for a refusal.
  const auto disabled = Compose(true, off);
  EXPECT_EQ(serve(*disabled, "home-identity", R"({"baseUrl":"https://h.example"})").body,
            Problem("group_unavailable", "Group V2 is disabled."));
  EXPECT_EQ(serve(*disabled, "operations", op).status, 503);
}

}  // namespace
}  // namespace qel::groupv2
