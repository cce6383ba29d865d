/*
 * Calls the HTTP handlers of MeshIdentityServer directly, with no socket, and checks the status,
 * headers and JSON of their answers. A fixture wires the server to in-memory stores, a scripted
 * replicator and a fake clock. A test usually puts the stored state in place first, then sends
 * requests and compares the fields it reads back. Alice is the default caller and the owner the
 * requests name, so a refusal for a foreign caller needs another identity passed in. Peer routes
 * instead carry an authenticated peer in the request context.
 */
#include "qel/mesh/identity/identity_server.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "qel/base/http/caller.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/identity/identity_testing.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::identity {
namespace {

using namespace idtest;
using base::http::Request;
using base::http::Response;

// A body that fails to parse or is not an object turns into an empty object. A test that then asks
// for a field with at() gets an exception, which gtest reports as a failure.
boost::json::object Body(const Response& w) {
  boost::system::error_code ec;
  auto v = boost::json::parse(w.body, ec);
  return ec || !v.is_object() ? boost::json::object{} : v.as_object();
}
// An absent code reads as "", so a comparison with the expected code fails with a readable message
// instead of throwing.
std::string Code(const Response& w) {
  auto o = Body(w);
  return o.contains("code") ? std::string(o.at("code").as_string()) : "";
}
// The header may occur several times, so its values are joined. Durations vary from run to run,
// and callers therefore search only for a stage name such as "route_store;dur=".
std::string Timing(const Response& w) {
  std::string all;
  for (const auto& v : w.headers.Values("Server-Timing")) all += v + ",";
  return all;
}
std::string Message(const Response& w) {
  auto o = Body(w);
  return o.contains("message") ? std::string(o.at("message").as_string()) : "";
}

// gtest builds a new fixture for each test, so stored routes, spent limiter tokens and a moved
// clock do not carry over to the next one.
class IdentityServerTest : public ::testing::Test {
 protected:
  // The order matters: the mesh runtime must exist before its advertised URL, node ID and
  // advertisement can go into the dependencies, and those must be complete before they are moved
  // into the identity runtime.
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair().value();
    // The signing identity and the mesh runtime come from the same key pair. Self() relies on this
    // when it combines the node ID of one with the server key of the other.
    self_ = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
    config::Config c;
    c.enabled = true;
    c.publicURL = "https://self.example.com";
    c.advertisementSeq = 1;
    mesh_ = Runtime::Create(base::Context::Background(), pair.pub, pair.priv, At(kNow), c,
                            std::make_shared<PublicResolver>())
                .value();
    // Read back from the advertisement rather than repeated from the config, so that test
    // mailboxes carry exactly the URL this relay announces.
    selfURL_ = mesh_.Advertisement().endpoints.at(0).url;

    MeshIdentityRuntimeDeps d;
    d.profiles = profiles_;
    // One object is both the reader and the writer of routes, so a route published through a
    // handler is visible to the next read.
    d.records = routes_;
    d.routes = routes_;
    d.replicator = replicator_;
    d.replicationQueue = std::make_shared<RecordingQueue>();
    d.endpointPolicy = TestPolicy();
    d.localNodeID = mesh_.NodeID();
    d.localServerPub = self_.ServerPub();
    // The capture is a copy of the mesh runtime, so the callback does not depend on the fixture
    // member.
    d.localAdvert = [m = mesh_] { return m.Advertisement(); };
    d.clock = clock_;
    s_.mesh = mesh_;
    s_.runtime = std::make_shared<MeshIdentityRuntime>(std::move(d));
    // A raw pointer: the fixture keeps ownership. limiter_ is declared before s_ and is therefore
    // destroyed after it.
    s_.identityLimit = limiter_.get();
    s_.clock = clock_;
    // Session creation always succeeds here, with a fixed token that the publication test looks
    // for in the answer.
    s_.createSession = [](const base::Context&, std::string_view) -> base::Result<std::pair<std::string, int64_t>> {
      return std::pair<std::string, int64_t>{"token", kNow + kHour};
    };
  }

  // Puts the caller's identity straight into the request context, where the handlers expect it
  // after authentication. Without a caller argument it is alice, and only a non-empty body gets a
  // content type.
  Request Req(std::string method, std::string query = "", std::string body = "",
              const unsea::SigningIdentity* caller = nullptr, bool session = false) {
    Request r;
    r.method = std::move(method);
    r.rawQuery = std::move(query);
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.Set("Content-Type", "application/json");
    const unsea::SigningIdentity& who = caller ? *caller : alice_;
    base::http::Identity id;
    id.pub = who.ServerPub();
    // Marks a caller who already holds a bearer session. The publication test uses it to show that
    // no second session is handed out.
    id.sessionBound = session;
    r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey, id);
    return r;
  }
  // A mailbox entry that names this relay by its own node ID, key and advertised URL. The values
  // are positional, so they must follow the field order of the struct.
  dht::UserRelayMailbox Self(int64_t validUntil = kNow + kDay) {
    return {mesh_.NodeID(), self_.ServerPub(), selfURL_, 10, validUntil};
  }
  std::string Encode(const auto& v) { return base::EncodeJSON(v).value(); }
  // Sends the document and the route as one version 1 body. The owner is alice, so both should be
  // signed by her unless the test wants a refusal.
  Response PutIdentity(const ProfileDocument& p, const dht::UserRelayRouteRecord& route, std::string query = "",
                       bool session = false) {
    Request r = Req("PUT", query, Encode(meshIdentityPublishRequestV1{1, p, route}), nullptr, session);
    return s_.HandleMeshIdentityPublish(r, alice_.ServerPub());
  }
  Response Materialize(std::string query) {
    Request r = Req("GET", std::move(query));
    return s_.HandleMeshIdentityMaterialization(r, alice_.ServerPub());
  }

  // Starts at kNow, the base for the default times of documents and routes, so these are current
  // until a test moves the clock.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  unsea::SigningIdentity self_;
  unsea::SigningIdentity alice_ = NewIdentity();
  Runtime mesh_;
  std::string selfURL_;
  std::shared_ptr<MemoryProfiles> profiles_ = std::make_shared<MemoryProfiles>();
  std::shared_ptr<MemoryRoutes> routes_ = std::make_shared<MemoryRoutes>();
  std::shared_ptr<ScriptedReplicator> replicator_ = std::make_shared<ScriptedReplicator>();
  // The 20 is the number of resolutions one caller and target pair may make at once. The
  // resolution test counts on it, so changing it changes the expected refusals there.
  std::unique_ptr<base::KeyedLimiter> limiter_ =
      std::make_unique<base::KeyedLimiter>(2, 20, 100000, std::chrono::minutes(10));
  MeshIdentityServer s_;
};

// Each request has one thing wrong, so the answer shows which check refused it: first the method,
// then the caller, then an absent runtime.
TEST_F(IdentityServerTest, OpeningRefusalsKeepPrivateNoStore) {
  Request post = Req("POST");
  Response w = s_.HandleMeshRoutePublish(post, alice_.ServerPub());
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.Get("Cache-Control"), "private, no-store");

  // Bob calls while the owner argument is still alice. The mismatch is refused for reading as well
  // as for publishing.
  const unsea::SigningIdentity bob = NewIdentity();
  Request read = Req("GET", "", "", &bob);
  w = s_.HandleMeshRoutePublish(read, alice_.ServerPub());
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(Body(w).at("message").as_string(), "owner_pub_mismatch");
  Request check = Req("GET", "", "", &bob);
  EXPECT_EQ(s_.HandleMeshIdentityMaterialization(check, alice_.ServerPub()).status, 401);

  // Resetting the pointer in a copy leaves the fixture's server with its runtime.
  MeshIdentityServer bare = s_;
  bare.runtime.reset();
  // "{}" is no valid publication, yet the answer is about the missing runtime, so that check comes
  // before the body is judged.
  Request put = Req("PUT", "", "{}");
  w = bare.HandleMeshIdentityPublish(put, alice_.ServerPub());
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Code(w), "mesh_identity_unavailable");
}

TEST_F(IdentityServerTest, IdentityPublicationAnswers) {
  const ProfileDocument doc = Profile(alice_);
  const auto route = SignedRoute(alice_, 2, {Self()}, CID(doc));
  // The flag is matched by case: "TRUE" is an error and is not read as false. Nothing is stored,
  // since the same pair is still new further down.
  Response w = PutIdentity(doc, route, "createSession=TRUE");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Code(w), "invalid_create_session");

  // The route is properly signed but names a CID of 64 'a' instead of that of the document, so the
  // pair is refused as a whole.
  w = PutIdentity(doc, SignedRoute(alice_, 2, {Self()}, std::string(64, 'a')));
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(Code(w), "invalid_identity_publication");

  w = PutIdentity(doc, route, "createSession=true");
  ASSERT_EQ(w.status, 201) << w.body;
  auto body = Body(w);
  // One durable copy with no quorum required is enough for 201, but not for calling the route
  // globally routable.
  EXPECT_EQ(body.at("route").at("durableReplicas").as_int64(), 1);
  EXPECT_EQ(body.at("route").at("requiredReplicas").as_int64(), 0);
  EXPECT_FALSE(body.at("route").at("globallyRoutable").as_bool());
  EXPECT_EQ(body.at("session").at("token").as_string(), "token");
  const std::string timing = Timing(w);
  for (auto stage : {"identity_validate;dur=", "profile_store;dur=", "route_store;dur=", "session_store;dur="}) {
    EXPECT_NE(timing.find(stage), std::string::npos) << timing;
  }
  // Both unchanged: 200; a bearer-session caller gets no new session.
  w = PutIdentity(doc, route, "createSession=true", true);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Body(w).at("profile").at("result").as_string(), "unchanged");
  EXPECT_FALSE(Body(w).contains("session"));
  // The body must not end with a newline.
  EXPECT_NE(w.body.back(), '\n');
}

// Route epochs rise from 3 to 5 through this test, so each publication is newer than the record
// stored before it and is not taken for a duplicate or a stale write.
TEST_F(IdentityServerTest, RoutePublicationAndItsBodyLimits) {
  auto route = SignedRoute(alice_, 3, {Self()});
  Request local = Req("PUT", "localOnly=true", Encode(route));
  Response w = s_.HandleMeshRoutePublish(local, alice_.ServerPub());
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_FALSE(Body(w).at("globallyRoutable").as_bool());
  EXPECT_EQ(Body(w).at("durableReplicas").as_int64(), 1);

  // Replicated at once but short of the quorum: accepted with 202.
  replicator_->outcome.result.acknowledged = 1;
  // One acknowledgement out of two, together with the quorum error, makes up the scripted
  // shortfall. The script stays in force for the rest of the test.
  replicator_->outcome.result.writeQuorum = 2;
  replicator_->outcome.err = base::Error(dht::ErrDHTWriteQuorum);
  Request replicated = Req("PUT", "", Encode(SignedRoute(alice_, 4, {Self()})));
  w = s_.HandleMeshRoutePublish(replicated, alice_.ServerPub());
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.headers.Get("Retry-After"), "1");
  EXPECT_EQ(Body(w).at("requiredReplicas").as_int64(), 2);
  EXPECT_FALSE(Body(w).at("recordHash").as_string().empty());

  // The route names a profile this relay does not hold.
  Request missing = Req("PUT", "localOnly=true", Encode(SignedRoute(alice_, 5, {Self()}, std::string(64, 'b'))));
  // Nothing was stored under a CID of 64 'b'. The route is refused with a conflict, so no route is
  // accepted that points to an absent document.
  w = s_.HandleMeshRoutePublish(missing, alice_.ServerPub());
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(Code(w), "profile_not_durable");

  // Exactly the limit is read; one byte more is too large, declared or not.
  ProfileDocument doc = Profile(alice_);
  std::string body = Encode(doc);
  // Spaces after a JSON value are legal, so the padded body still parses at exactly 16384 bytes.
  // The encoded document must be shorter than that, or the unsigned subtraction would wrap around.
  body.append(16384 - body.size(), ' ');
  Request exact = Req("PUT", "", body);
  EXPECT_EQ(s_.HandleMeshProfilePublish(exact, alice_.ServerPub()).status, 201);
  Request over = Req("PUT", "", body + " ");
  EXPECT_EQ(Code(s_.HandleMeshProfilePublish(over, alice_.ServerPub())), "payload_too_large");
  Request declared = Req("PUT", "", body);
  // The body itself is within the limit here. Only the declared length is one byte over, and that
  // alone gives 413.
  declared.headers.Set("Content-Length", "16385");
  EXPECT_EQ(s_.HandleMeshProfilePublish(declared, alice_.ServerPub()).status, 413);
  Request latin = Req("PUT", "", body);
  // The media type is still JSON, so the charset alone causes the refusal.
  latin.headers.Set("Content-Type", "application/json; charset=latin1");
  EXPECT_EQ(Code(s_.HandleMeshProfilePublish(latin, alice_.ServerPub())), "invalid_content_type");
}

TEST_F(IdentityServerTest, MaterializationStates) {
  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  // 9007199254740992 is 2^53, one more than the largest integer up to which a double holds every
  // integer exactly. Its hash is well formed, so only the epoch is at fault. The other two lack
  // the hash that must go with an epoch, or give a CID that is too short and in upper case.
  for (const auto& c : std::vector<Case>{
           {"routeEpoch=9007199254740992&routeRecordHash=" + std::string(64, 'a'), 400, "invalid_route_epoch"},
           {"routeEpoch=3", 400, "incomplete_route_expectation"},
           {"profileCid=ABC", 400, "invalid_profile_cid"}}) {
    Response w = Materialize(c.query);
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(Code(w), c.code) << c.query;
  }

  Response w = Materialize("");
  EXPECT_EQ(Body(w).at("route").at("state").as_string(), "missing");

  // Prepared and stored without the handler, so that the test has the record's valueHash at hand
  // for the queries below.
  const auto stored = SignedRoute(alice_, 5, {Self()});
  const auto record = dht::PrepareUserRelayRoute(base::Context::Background(), stored, RouteOptions()).value();
  routes_->Put(record);
  w = Materialize("");
  auto body = Body(w);
  EXPECT_EQ(body.at("route").at("state").as_string(), "present");
  EXPECT_EQ(body.at("profile").at("state").as_string(), "not_requested");
  EXPECT_EQ(body.at("mailbox").at("state").as_string(), "exact");
  EXPECT_TRUE(body.at("mailbox").at("authorized").as_bool());

  // The stored epoch is 5 and the hash stays the same. Expecting 5 is exact, expecting 4 finds a
  // newer record, and expecting 6 finds one that is behind.
  const std::string h = "&routeRecordHash=" + record.valueHash;
  EXPECT_EQ(Body(Materialize("routeEpoch=5" + h)).at("route").at("state").as_string(), "exact");
  EXPECT_EQ(Body(Materialize("routeEpoch=4" + h)).at("route").at("state").as_string(), "higher_remote");
  EXPECT_EQ(Body(Materialize("routeEpoch=6" + h)).at("route").at("state").as_string(), "stale");
  // The same epoch with another hash means two different records claim one version. The mailbox is
  // then reported as missing, although the stored route names this relay.
  body = Body(Materialize("routeEpoch=5&routeRecordHash=" + std::string(64, 'a')));
  EXPECT_EQ(body.at("route").at("state").as_string(), "conflict");
  EXPECT_EQ(body.at("mailbox").at("state").as_string(), "missing");

  // The check reports whether the route names this relay: an entry whose
  // validUntil has passed, at a base URL this relay does not advertise,
  // still does.
  clock_->Set(kNow + kDay / 2);
  // Removes the epoch 5 record, so the answers below can only come from the new route.
  routes_->sets.clear();
  // The mailbox ran out an hour after kNow and the clock now stands half a day after it. The route
  // itself lasts a full day, so the store still returns it.
  dht::UserRelayMailbox lapsed = Self(kNow + kHour);
  lapsed.baseUrl = "https://elsewhere.example.com";
  routes_->Put(dht::PrepareUserRelayRoute(base::Context::Background(), SignedRoute(alice_, 6, {lapsed}), RouteOptions())
                   .value());
  body = Body(Materialize(""));
  EXPECT_EQ(body.at("route").at("state").as_string(), "present");
  EXPECT_EQ(body.at("mailbox").at("state").as_string(), "exact");
  EXPECT_TRUE(body.at("mailbox").at("authorized").as_bool());

  // A profile row past its retention is missing.
  const ProfileDocument doc = Profile(alice_);
  // Retention ends exactly at the current clock time. The store counts a row as gone once
  // retainUntil is not later than now, so this checks the boundary.
  profiles_->Store(CID(doc), doc, kNow + kDay / 2);
  EXPECT_EQ(Body(Materialize("profileCid=" + CID(doc))).at("profile").at("state").as_string(), "missing");

  // Unlike publication, the check still answers with an object of states when there is no runtime,
  // and it tells the route part from the profile part.
  MeshIdentityServer noRuntime = s_;
  noRuntime.runtime.reset();
  Request r = Req("GET", "profileCid=" + CID(doc));
  body = Body(noRuntime.HandleMeshIdentityMaterialization(r, alice_.ServerPub()));
  EXPECT_EQ(body.at("route").at("state").as_string(), "temporarily_unavailable");
  EXPECT_EQ(body.at("profile").at("state").as_string(), "unsupported");
}

// Carol has a route and the profile it names, while dave's route names no profile. Asking for both
// in single and batch form shows how the two handlers report the same gap.
TEST_F(IdentityServerTest, ResolutionRoutesClassifyFailuresTheirOwnWay) {
  const unsea::SigningIdentity carol = NewIdentity(), dave = NewIdentity();
  const ProfileDocument doc = Profile(carol);
  routes_->Put(
      dht::PrepareUserRelayRoute(base::Context::Background(), SignedRoute(carol, 1, {Self()}, CID(doc)), RouteOptions())
          .value());
  profiles_->Store(CID(doc), doc);
  routes_->Put(
      dht::PrepareUserRelayRoute(base::Context::Background(), SignedRoute(dave, 1, {Self()}), RouteOptions()).value());

  Request get = Req("GET");
  // For a single resolution dave is simply not found. The batch further down reports the same user
  // as mesh_profile_unavailable.
  Response w = s_.HandleMeshUserResolve(get, alice_.ServerPub(), dave.ServerPub());
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(Code(w), "mesh_user_not_found");
  EXPECT_NE(Timing(w).find("profile_resolve;dur="), std::string::npos);

  const unsea::SigningIdentity bob = NewIdentity();
  Request foreign = Req("GET", "", "", &bob);
  EXPECT_EQ(s_.HandleMeshUserResolve(foreign, alice_.ServerPub(), carol.ServerPub()).status, 401);
  Request bad = Req("GET");
  EXPECT_EQ(Code(s_.HandleMeshUserResolve(bad, alice_.ServerPub(), "not-a-key")), "invalid_identity");

  auto batch = [&](std::vector<std::string> keys, int64_t version = 1) {
    Request r = Req("POST", "", Encode(meshUserBatchRequest{version, std::move(keys)}));
    return s_.HandleMeshUserBatch(r, alice_.ServerPub());
  };
  std::vector<std::string> many;
  // 21 different valid keys, one over the limit of 20, so the count is the only fault.
  for (int i = 0; i < 21; ++i) many.push_back(NewIdentity().ServerPub());
  // Too many keys, no keys and an unsupported version all end in the same message.
  for (const Response& refused : {batch(many), batch({}), batch({carol.ServerPub()}, 2)}) {
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Message(refused), "Provide 1-20 exact identities.");
  }
  // Duplicates are refused outright and not merged into one lookup.
  EXPECT_EQ(Message(batch({carol.ServerPub(), carol.ServerPub()})), "Identities must be canonical and unique.");
  // The 4097 spaces are no valid JSON either. An answer of 413 shows that size is checked before
  // content.
  Request huge = Req("POST", "", std::string(4097, ' '));
  EXPECT_EQ(s_.HandleMeshUserBatch(huge, alice_.ServerPub()).status, 413);

  const std::string nobody = NewIdentity().ServerPub();
  // Items come back in the order of the request, and a user who cannot be resolved fills only
  // their own item: the batch as a whole is still 200.
  w = batch({nobody, carol.ServerPub(), dave.ServerPub()});
  ASSERT_EQ(w.status, 200) << w.body;
  auto items = Body(w).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("ownerPub").as_string(), nobody);
  EXPECT_EQ(items[0].at("code").as_string(), "mesh_profile_unavailable");
  EXPECT_TRUE(items[0].at("retryable").as_bool());
  // A resolved item leaves both failure fields out entirely instead of sending them empty or
  // false.
  EXPECT_FALSE(items[1].as_object().contains("code"));
  EXPECT_FALSE(items[1].as_object().contains("retryable"));
  EXPECT_EQ(items[1].at("resolution").at("profileCid").as_string(), CID(doc));
  EXPECT_EQ(items[2].at("code").as_string(), "mesh_profile_unavailable");

  // One budget for single and batch resolutions of a pair: 20 at once.
  int refused = 0;
  // With one token gone, 19 of these 20 calls pass and the last gets 429. The batches refused
  // earlier, some of which named carol, took no token.
  for (int i = 0; i < 20; ++i) {
    Request r = Req("GET");
    if (s_.HandleMeshUserResolve(r, alice_.ServerPub(), carol.ServerPub()).status == 429) ++refused;
  }
  EXPECT_EQ(refused, 1);  // the batch above took one token
  // The pair's budget is now spent, and the batch reports that on the item.
  items = Body(batch({carol.ServerPub()})).at("items").as_array();
  EXPECT_EQ(items[0].at("code").as_string(), "rate_limited");
}

TEST_F(IdentityServerTest, PeerProfileRoutesCheckPathAndQuery) {
  AuthenticatedMeshPeer peer;
  const unsea::SigningIdentity origin = NewIdentity();
  peer.nodeID = origin.NodeID();
  Request get;
  get.method = "GET";
  // The right length in the wrong case: an upper-case CID is malformed. The lower-case one below
  // is well formed and merely unknown.
  get.path = std::string(kProfileByCIDRoute) + std::string(64, 'A');
  get.ctx = get.ctx.WithValue(kMeshPeerContextKey, peer);
  Response w = s_.HandleMeshProfileByCID(get);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Code(w), "invalid_profile_cid");
  // Peer answers carry plain "no-store", while the owner routes answer "private, no-store".
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  get.path = std::string(kProfileByCIDRoute) + std::string(64, 'a');
  EXPECT_EQ(Code(s_.HandleMeshProfileByCID(get)), "mesh_profile_not_found");

  s_.transit = outbox::MeshTransitGuard::Create({}, clock_);
  const unsea::SigningIdentity target = NewIdentity();
  // Builds a query signed by the origin, walks it through the given nodes and delivers it as if
  // peerNode had sent it.
  auto post = [&](std::vector<std::string> visited, int64_t hops, const std::string& peerNode) {
    ProfileQuery q = NewProfileQuery(origin, alice_.ServerPub(), hops, {target.NodeID(), target.ServerPub(), "", 0, 0},
                                     std::string(64, 'c'), At(kNow))
                         .value();
    // Advancing keeps visited and remainingHops in step, which validation demands: a limit of 4
    // and three visited nodes leave 1 hop. The signature still holds, because it does not cover
    // these two fields.
    for (const auto& v : visited) q = AdvanceProfileQuery(v, q).value();
    Request r;
    r.method = "POST";
    r.body = Encode(q);
    r.headers.Set("Content-Type", "application/json");
    AuthenticatedMeshPeer last;
    last.nodeID = peerNode;
    r.ctx = r.ctx.WithValue(kMeshPeerContextKey, last);
    return s_.HandleMeshProfileQuery(r);
  };
  const unsea::SigningIdentity hop = NewIdentity();
  // The path ends with the origin but another node delivers it. The last visited node must be the
  // authenticated sender.
  w = post({origin.NodeID()}, 4, hop.NodeID());
  EXPECT_EQ(Code(w), "invalid_transit_path");
  // The sender now matches the end of the path, so what remains wrong is that this relay is
  // already on it.
  w = post({origin.NodeID(), mesh_.NodeID(), hop.NodeID()}, 4, hop.NodeID());
  EXPECT_EQ(Code(w), "routing_loop_detected");
  // Passing on needs forwarding, which this relay does not offer.
  w = post({origin.NodeID()}, 4, origin.NodeID());
  // Path and sender agree and the target is another node, so the query passes the path checks and
  // stops only at the forwarding step.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(Message(w), "Profile forwarding is unavailable.");
}

}  // namespace
}  // namespace qel::mesh::identity
