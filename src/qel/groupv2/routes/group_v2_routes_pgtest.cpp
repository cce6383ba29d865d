// The Group V2 client routes on the real schema: the runtime composed over
// the test database with a scripted DHT replication, requests handed to the
// route switch with the caller client verification would have set.

#include "qel/groupv2/routes/group_v2_routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_testing.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/groupv2/runtime/runtime_testing.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

using base::http::Identity;
using base::http::Request;
using base::http::Response;
using mesh::dht::DHTRecord;
using mesh::dht::DHTReplicationResult;
using mesh::dht::GroupDeliveryRouteRecord;
using mesh::dht::dhttest::Mailbox;
using mesh::dht::dhttest::TestPolicy;
using namespace membershiptest;

// The Home relay's key pair (FixedHome).
constexpr std::string_view kHomePub =
    "UadYCDOJjqGxg8vXNQpAmQeMbvHB4Y6XDNdoMDXyXn0.ARBSJxKwtafP8IFoVIaYSpTmgx7axG5zYPqdg0p6gaE";
constexpr std::string_view kHomePriv = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM";

// Pulls the first "code" value out of the raw body by text search, so it works on any answer
// without decoding it. The marker `"code":"` is 8 characters long, hence at + 8: for
// {"code":"not_found",...} the result is not_found. A body without the marker gives an empty
// string, which the tables below use for successes and for plain 405 answers. Nothing is
// unescaped.
std::string Code(const Response& w) {
  auto at = w.body.find("\"code\":\"");
  return at == std::string::npos ? "" : w.body.substr(at + 8, w.body.find('"', at + 8) - at - 8);
}

// An answer and the status and problem code it should have.
struct Answer {
  std::string name;
  // The finished answer, not a request. A braced list of cases is evaluated in the order written,
  // so all its requests have run, one after the other, before ExpectAnswers looks at the first.
  Response w;
  int status;
  std::string code;  // empty: no problem code
};
// Checks with EXPECT, so one wrong case does not hide the rest. The code is compared even when
// empty, which means a case expected to succeed also fails if its body carries a problem code.
void ExpectAnswers(const std::vector<Answer>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.status, c.status) << c.name << ": " << c.w.body;
    EXPECT_EQ(Code(c.w), c.code) << c.name;
  }
}

// Replication whose outcome is fixed by the quorum flag, and which keeps what it was offered.
// Tests use the flag to drive the routes' success and failure paths, and the list to prove whether
// replication was attempted at all.
class ScriptedReplicator final : public mesh::dht::DHTReplicationExecutor {
 public:
  mesh::dht::DHTReplicationOutcome Replicate(const base::Context&, const DHTRecord& record, bool,
                                             mesh::MeshTime) override {
    // Recorded before the outcome is decided, so a failed attempt counts as well. An empty list
    // therefore means that Replicate was not called, which the relay set test relies on.
    replicated.push_back(record);
    DHTReplicationResult r;
    r.replicationFactor = 3;
    r.writeQuorum = 2;
    // Two acknowledgements meet the write quorum of 2 out of 3 copies; a single one falls short.
    // The counts, quorumMet and status have to tell the same story, because callers may look at
    // any of them.
    r.acknowledged = quorum ? 2 : 1;
    r.quorumMet = quorum;
    r.status = quorum ? mesh::dht::DHTReplicationStatus::kSatisfied : mesh::dht::DHTReplicationStatus::kFailed;
    if (quorum) return {r, std::nullopt};
    // A missed quorum is reported twice, in the result and as an error beside it. The successful
    // path returns no error.
    return {r, base::Error(mesh::dht::ErrDHTWriteQuorum)};
  }
  // Compose overwrites this flag on the instance the whole test shares, so composing a second
  // relay also changes the outcome for the first.
  bool quorum = true;
  std::vector<DHTRecord> replicated;
};

// Fixture that composes relays over the test database and calls the route switch directly. All
// relays of one test share the database pool, the clock and the replicator, while each gets its
// own runtime, limiter and routes.
class GroupV2RoutesTest : public testsupport::SchemaTest {
 protected:
  // The routes hold plain pointers to the runtime and the limiter. Members are destroyed in
  // reverse order, so routes goes first and neither pointer dangles. Moving a Relay keeps the
  // pointers good, because the objects stay where they are on the heap.
  struct Relay {
    std::unique_ptr<GroupV2Runtime> runtime;
    std::unique_ptr<base::KeyedLimiter> limiter;
    std::unique_ptr<GroupV2Routes> routes;
  };

  // wired: a relay taking part in mesh delivery as a Group Home.
  Relay Compose(bool wired, bool quorum = true, double burst = 100) {
    Relay relay;
    GroupV2Runtime::Options o;
    o.db = PoolPtr();
    // The flags are copied here and again into the routes' options. A test that changes features_
    // has to do so before composing; a relay that already exists keeps the flags it was built
    // with.
    o.features = features_;
    o.serverPub = std::string(kHomePub);
    o.serverPriv = std::string(kHomePriv);
    o.endpointPolicy = TestPolicy();
    o.authority = std::make_shared<AuthorityStore>(PoolPtr());
    o.meshWired = wired;
    // Home and Inbox roles are set even when wired is false. An unwired relay thus differs by its
    // missing delivery wiring alone, and that is what its "group_unavailable" answers show.
    o.groupHome = o.groupInbox = true;
    replicator_->quorum = quorum;
    o.replicator = replicator_;
    // This relay's own copy meets a quorum of one.
    o.localDurable = mesh::dht::DHTReplicationResult{.status = mesh::dht::DHTReplicationStatus::kSatisfied,
                                                     .replicationFactor = 1,
                                                     .writeQuorum = 1,
                                                     .acknowledged = 1,
                                                     .quorumMet = true,
                                                     .localDurable = true};
    // The fake clock lets tests compare times exactly, for example durableAt with kNow. The
    // runtime and the routes get the same instance, so they agree on the time.
    o.clock = clock_;
    // Has to happen before the options are moved into Create, which takes them over.
    if (wired) runtimetest::WireDelivery(o, PoolPtr(), TestPolicy());
    auto rt = GroupV2Runtime::Create(std::move(o));
    // The message after << is evaluated only when the check fails, so error() is not touched on a
    // runtime that was created.
    EXPECT_TRUE(rt) << rt.error().Text();
    relay.runtime = std::move(*rt);
    // burst is the number of requests one owner gets before it is refused. The default of 100 is
    // out of the way of ordinary tests; the rate limit test passes 2 and sees its third request
    // answered 429.
    relay.limiter = std::make_unique<base::KeyedLimiter>(0.0001, burst, 1000, std::chrono::minutes(10));
    relay.routes = std::make_unique<GroupV2Routes>(
        GroupV2Routes::Options{relay.runtime.get(), features_, relay.limiter.get(), clock_});
    return relay;
  }

  // Builds a request as the switch would receive it after client verification. Without a caller
  // the context carries no identity at all, which is how the tests show an unverified client.
  static Request Call(std::string method, std::optional<Identity> caller, std::string body = "") {
    Request r;
    r.method = std::move(method);
    if (caller) {
      r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey, *caller);
      // Only a device-bound caller names its device in a header, and the header repeats the device
      // of the identity, so the two cannot disagree in these tests.
      if (caller->deviceBound) r.headers.Set("X-Qel-Device-Id", caller->deviceID);
    }
    // An empty body gets no content headers. That is why a POST to messages without a body is
    // refused with "invalid_content_type" in the table of route shapes.
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/json");
      // The length is read before the body is moved into the request below; after the move it
      // could no longer be relied on.
      r.headers.Set("Content-Length", std::to_string(body.size()));
    }
    r.body = std::move(body);
    return r;
  }
  template <class T>
  static std::string JSON(const T& v) {
    return base::EncodeJSON(v).value();
  }

  // Takes the request by value because the switch wants a mutable reference, so callers can pass
  // temporaries. The segments are handed over as they are, without any URL parsing, which lets
  // tests send empty ones.
  Response Serve(const Relay& relay, Request r, std::string_view owner, std::vector<std::string> segments) {
    return relay.routes->HandleGroupV2PubRoute(r, owner, segments);
  }

  // A user session without a device. Three kinds of caller appear in this file: a session (true,
  // false), a device session (true, true) and one by challenge (false, false). The routes tell
  // them apart: a session is refused with "device_session_required" where a device is needed, a
  // challenge caller with "user_session_required" where a session is.
  static Identity Session(const unsea::SigningIdentity& user) {
    return Identity{user.ServerPub(), true, false, "", ""};
  }
  // The hash names the credential the session was opened with. Group creation compares it with the
  // device's current credential, so a hash from before a newer credential was stored is refused.
  static Identity Device(const unsea::SigningIdentity& user, std::string device, std::string hash) {
    return Identity{user.ServerPub(), true, true, std::move(device), std::move(hash)};
  }

  static GroupDeliveryRouteRecord DeliveryRoute(const unsea::SigningIdentity& owner, uint64_t epoch,
                                                std::string host = "inbox.example.com") {
    // The route points at FixedHome. Changing only the host keeps owner and epoch but alters the
    // content, which is how the conflict case of the publication test is made.
    return runtimetest::DeliveryRoute(owner, epoch, FixedHome(), std::move(host));
  }

  // A creation request for a fresh group of `owner` at this Home, with
  // the owner's device credential stored.
  struct Creation {
    groupCreateRequestV1 request;
    std::string groupId;
    std::string credentialHash;
  };
  // Builds a request whose parts all agree: descriptor, relay set, owner device and this Home.
  // Refusal tests copy it and change one point, so the change explains the refusal.
  Creation NewCreation(const Relay& relay, const unsea::SigningIdentity& owner) {
    Creation c;
    c.groupId = mesh::dht::dhttest::RandomGroupID();
    // Each creation of an owner stores a newer credential of its device.
    const DeviceCredentialRecord cred = Credential(owner, "d1", ++epoch_, NewIdentity());
    // Put into the store directly, not through the credential route, because creation expects the
    // owner's device to have a current credential already.
    EXPECT_TRUE(relay.runtime->credentialStore()->Put(ctx_, cred, At(kNow)));
    // Calling this again for the same owner makes the earlier hash outdated. GroupCreation depends
    // on that to show a session with an old credential being refused.
    c.credentialHash = CredentialHash(cred);
    c.request.version = 1;
    // The descriptor and the relay set both name FixedHome. Creation answers
    // "invalid_group_creation" when the two, or this relay's own identity, differ.
    c.request.descriptor = Genesis(c.groupId, owner, FixedHome().NodeID());
    c.request.relaySet = mesh::dht::dhttest::RelaySet(owner, c.groupId, 1, FixedHome());
    c.request.relaySet.previousStateHeadHash = kGenesis;
    // Signed after the head hash was filled in. A signature made before that change would not
    // cover the final content.
    mesh::dht::dhttest::SignSet(c.request.relaySet, owner);
    c.request.ownerDeviceId = "d1";
    return c;
  }

  base::Context ctx_ = base::Context::Background();
  // Incremented before use, so the first credential has epoch 1. The counter is shared by all
  // owners of a test, so an owner's epochs can have gaps but still rise.
  uint64_t epoch_ = 0;
  // Both flags start on. Tests that need one off change the map and then build a new relay or a
  // new GroupV2Routes.
  std::map<std::string, bool> features_ = {{std::string(config::FlagGroupV2Enabled), true},
                                           {std::string(config::FlagGroupV2DeliveryEnabled), true}};
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<ScriptedReplicator> replicator_ = std::make_shared<ScriptedReplicator>();
};

// Every shape the switch knows, on both of its roads (the server's, where
// a submission may wait, and a client operation's at the Home): which
// handler a shape reaches shows in the answer its steps give first to a
// bound device of the owner, mostly a wrong method's 405 with its Allow.
TEST_F(GroupV2RoutesTest, RouteSwitchShapes) {
  // No group is created in this test. A handler that looks up the group before it looks at the
  // method therefore gives itself away with "group_object_not_found" instead of a 405.
  Relay relay = Compose(true);
  const auto owner = NewIdentity();
  // Well formed but unknown to the store. It gets a message submission past the group id check, so
  // that the next check, on the content type, is the one that answers.
  const std::string g = mesh::dht::dhttest::RandomGroupID();
  struct Shape {
    std::string method;
    std::vector<std::string> path;
    int status;
    std::string code;   // empty: no problem code
    std::string allow;  // empty: no Allow header
  };
  // A method the handler does not take brings out its Allow header, and that identifies the
  // handler: "GET, POST" for key-packages, "PUT, POST" for leave. The single empty segment reaches
  // group creation, since its Allow is PUT. The operations and home-identity routes give a 405
  // without Allow, so these rows cannot tell those two apart.
  const std::vector<Shape> shapes = {
      {"POST", {}, 404, "not_found", ""},
      {"DELETE", {"operations"}, 405, "", ""},
      {"DELETE", {"home-identity"}, 405, "", ""},
      {"DELETE", {"delivery-route"}, 405, "", "PUT"},
      {"POST", {"operations", "x"}, 404, "not_found", ""},
      {"POST", {"delivery-route", "x"}, 404, "not_found", ""},
      // Everything after "device-credentials" is that handler's, whatever
      // a group's route of the same shape would be.
      {"POST", {"device-credentials"}, 405, "", "PUT"},
      {"DELETE", {"device-credentials", "d1"}, 405, "", "PUT"},
      {"GET", {"device-credentials", "d1", "revocations"}, 405, "", "POST"},
      {"PUT", {"device-credentials", "d1", "revocations"}, 405, "", "POST"},
      {"POST", {"device-credentials", "d1", "revocations", "x"}, 405, "", "PUT"},
      {"POST", {"device-credentials", "d1", ""}, 405, "", "PUT"},
      {"POST", {"device-credentials", "messages"}, 405, "", "PUT"},
      {"GET", {"device-credentials", "messages"}, 405, "", "PUT"},
      {"GET", {"device-credentials", "sync"}, 405, "", "PUT"},
      {"POST", {"device-credentials", "acks"}, 405, "", "PUT"},
      {"POST", {"device-credentials", "control"}, 405, "", "PUT"},
      {"GET", {"device-credentials", "state"}, 405, "", "PUT"},
      {"POST", {"device-credentials", "d1", "messages"}, 405, "", "PUT"},
      {"DELETE", {g}, 405, "", "PUT"},
      {"POST", {""}, 405, "", "PUT"},
      {"DELETE", {g, "control"}, 405, "", "POST"},
      // The owner and the group's head come before the method here.
      {"DELETE", {g, "relay-lease"}, 404, "group_object_not_found", ""},
      {"DELETE", {g, "joins"}, 405, "", "POST"},
      {"DELETE", {g, "key-packages"}, 405, "", "GET, POST"},
      {"DELETE", {g, "welcomes", "ref"}, 405, "", "GET"},
      {"DELETE", {g, "welcomes", "ref", "ack"}, 405, "", "POST"},
      {"DELETE", {g, "leave"}, 405, "", "PUT, POST"},
      {"DELETE", {g, "state"}, 405, "", "GET"},
      {"DELETE", {g, "members"}, 405, "", "GET"},
      {"DELETE", {g, "health"}, 405, "", "GET"},
      {"DELETE", {g, "messages"}, 405, "", "GET, POST"},
      {"DELETE", {g, "sync"}, 405, "", "GET"},
      {"DELETE", {g, "acks"}, 405, "", "POST"},
      // A submission's own checks, in order: the group id, then the body.
      {"POST", {"g", "messages"}, 400, "invalid_group_id", ""},
      {"POST", {g, "messages"}, 400, "invalid_content_type", ""},
      {"POST", {g, "state", "x"}, 404, "not_found", ""},
      {"POST", {g, "members", ""}, 404, "not_found", ""},
      {"POST", {g, "welcomes"}, 404, "not_found", ""},
      {"POST", {g, "welcomes", "ref", "nack"}, 404, "not_found", ""},
      {"POST", {g, "Control"}, 404, "not_found", ""},
      {"POST", {g, "control", ""}, 404, "not_found", ""},
  };
  // No credential is stored in this test, so the hash matches nothing. The expected answers all
  // come before a handler would compare it.
  const Identity caller = Device(owner, "d1", std::string(64, 'a'));
  for (const Shape& shape : shapes) {
    for (bool server : {true, false}) {
      SCOPED_TRACE(shape.method + " " + testing::PrintToString(shape.path) + (server ? " (server)" : " (operation)"));
      // A new request for each road, because the handlers take it by mutable reference and may
      // change it.
      Request r = Call(shape.method, caller);
      Response w;
      if (server) {
        base::http::Reply reply = relay.routes->ServeGroupV2PubRoute(r, owner.ServerPub(), shape.path);
        // A Reply may also stand for a parked submission, which has no response to take yet.
        // ASSERT stops here in that case, before response() is called.
        ASSERT_EQ(reply.kind(), base::http::Reply::Kind::kResponse);
        w = std::move(reply.response());
      } else {
        w = relay.routes->HandleGroupV2PubRoute(r, owner.ServerPub(), shape.path);
      }
      EXPECT_EQ(w.status, shape.status) << w.body;
      EXPECT_EQ(Code(w), shape.code);
      EXPECT_EQ(w.headers.Get("Allow"), shape.allow);
      // Holds for each row, the refusals included, so no intermediary may keep an answer of these
      // routes.
      EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
      if (shape.status == 405) {
        // The 405 body uses the member "error" and has no "code". That is why the rows with status
        // 405 expect an empty code.
        EXPECT_EQ(w.body, R"({"error":"method_not_allowed"})"
                          "\n");
      }
      // The fixed text belongs to the switch's own refusal. A handler's "group_object_not_found"
      // is also a 404 but is left out of this comparison.
      if (shape.code == "not_found") {
        EXPECT_EQ(w.body, R"({"code":"not_found","message":"The Group V2 route was not found."})"
                          "\n");
      }
    }
  }
}

TEST_F(GroupV2RoutesTest, DeliveryRoutePublication) {
  Relay relay = Compose(true);
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  // Publishes on the path of the owner whatever the route says, so a route signed by someone else
  // can be sent to the wrong path.
  auto put = [&](const auto& route, std::optional<Identity> caller) {
    return Serve(relay, Call("PUT", caller, JSON(route)), pub, {"delivery-route"});
  };
  // Starts at epoch 2 so that the refusals below can still offer an older epoch.
  Response stored = put(DeliveryRoute(owner, 2), Session(owner));
  ASSERT_EQ(stored.status, 201) << stored.body;
  groupDeliveryRoutePublishResultV1 body;
  ASSERT_TRUE(base::DecodeJSONStrict(stored.body, body)) << stored.body;
  EXPECT_EQ(body.result, "stored");
  EXPECT_EQ(body.ownerPub, pub);
  EXPECT_EQ(body.routeKey, mesh::dht::GroupDeliveryRouteKey(pub).value());
  EXPECT_EQ(body.routeEpoch, 2u);
  // These figures come from ScriptedReplicator: 2 acknowledgements against a write quorum of 2.
  // The relay's own copy, which counts as 1 of 1, would have shown different numbers.
  EXPECT_EQ(body.durableReplicas, 2);
  EXPECT_EQ(body.requiredReplicas, 2);
  EXPECT_EQ(body.durableAt, kNow);
  // Successful answers end without a newline, while problem bodies end with one. Clients and tests
  // that compare whole bodies depend on the difference.
  EXPECT_FALSE(stored.body.ends_with("\n"));
  ASSERT_EQ(replicator_->replicated.size(), 1u);
  // The hash reported to the client is the hash of the record that was offered to other relays, so
  // the client can identify it there.
  EXPECT_EQ(replicator_->replicated[0].valueHash, body.recordHash);

  // Republishing is "unchanged" and replicates again.
  Response again = put(DeliveryRoute(owner, 2), Session(owner));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(R"("result":"unchanged")"), std::string::npos) << again.body;
  // The count shows that "unchanged" does not skip replication. An owner whose first attempt
  // missed the quorum can send the same route again.
  EXPECT_EQ(replicator_->replicated.size(), 2u);

  GroupDeliveryRouteRecord otherOwner = DeliveryRoute(NewIdentity(), 3);
  GroupDeliveryRouteRecord badSignature = DeliveryRoute(owner, 3);
  // A genuine signature of the same owner, but over epoch 4 instead of 3. The refusal therefore
  // shows that the signature is checked against this content, not only for its form or its signer.
  badSignature.signature = DeliveryRoute(owner, 4).signature;
  // The order matters. The cases at epochs 1 and 2 need epoch 2 to be the stored one, and the
  // refusals in between leave it so. The last case stores epoch 3, after which a route of epoch 2
  // would be stale and no longer a conflict.
  const std::vector<Answer> cases = {
      {"older epoch", put(DeliveryRoute(owner, 1), Session(owner)), 409, "group_delivery_route_stale"},
      {"same epoch, other content", put(DeliveryRoute(owner, 2, "other.example.com"), Session(owner)), 409,
       "group_delivery_route_conflict"},
      {"route of another owner", put(otherOwner, Session(owner)), 401, "owner_identity_mismatch"},
      {"bad signature", put(badSignature, Session(owner)), 422, "invalid_group_delivery_route"},
      {"another caller", put(DeliveryRoute(owner, 3), Session(NewIdentity())), 401, "user_auth_required"},
      {"no caller", put(DeliveryRoute(owner, 3), std::nullopt), 401, "user_auth_required"},
      // The owner by challenge and response may publish.
      {"challenge caller", put(DeliveryRoute(owner, 3), Identity{pub, false, false, "", ""}), 201, ""},
  };
  ExpectAnswers(cases);
  Response get = Serve(relay, Call("GET", Session(owner)), pub, {"delivery-route"});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "PUT");
}

TEST_F(GroupV2RoutesTest, DeliveryRouteStaysDurableWhenReplicationFails) {
  // Run with and without mesh wiring: the client gets the same answer either way, and the local
  // copy survives in both.
  for (bool wired : {false, true}) {
    Relay relay = Compose(wired, /*quorum=*/false);
    const auto owner = NewIdentity();
    Response w =
        Serve(relay, Call("PUT", Session(owner), JSON(DeliveryRoute(owner, 1))), owner.ServerPub(), {"delivery-route"});
    EXPECT_EQ(w.status, 503) << w.body;
    EXPECT_EQ(
        w.body,
        R"({"code":"group_delivery_route_replication_unavailable","message":"The locally durable route could not be scheduled for continued DHT replication.","retryAfterMs":1000})"
        "\n");
    // The same delay as retryAfterMs in the body, in whole seconds: 1000 ms becomes 1.
    EXPECT_EQ(w.headers.Get("Retry-After"), "1");
    auto stored = relay.runtime->records()->Get(ctx_, mesh::dht::kGroupDeliveryRouteRecordType,
                                                mesh::dht::GroupDeliveryRouteKey(owner.ServerPub()).value(), At(kNow));
    // Read straight from the record store, since the route has no GET. A write that was undone on
    // the failed quorum would show up here as not found.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->found) << "wired " << wired;
  }
}

TEST_F(GroupV2RoutesTest, DeliveryRouteBodyLimitAndRateLimit) {
  Relay relay = Compose(true, true, /*burst=*/2);
  const auto owner = NewIdentity(), other = NewIdentity();
  std::string body = JSON(DeliveryRoute(owner, 1));
  // Spaces after a JSON value do not change it, so the body stays a valid route while its size is
  // set to exactly 262144 bytes. One more space makes 262145 and is refused, which pins the limit
  // to the byte.
  body.append(262144 - body.size(), ' ');
  Response exact = Serve(relay, Call("PUT", Session(owner), body), owner.ServerPub(), {"delivery-route"});
  EXPECT_EQ(exact.status, 201) << exact.body;
  Response over = Serve(relay, Call("PUT", Session(owner), body + " "), owner.ServerPub(), {"delivery-route"});
  // The oversized request also spends a token. With a burst of 2, the accepted one and this one
  // use up the allowance, so the limiter is charged before the size decides the answer.
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(Code(over), "payload_too_large");
  // The two tokens of the owner are spent; another owner goes on.
  Response limited = Serve(relay, Call("PUT", Session(owner), body), owner.ServerPub(), {"delivery-route"});
  // The body is the one that was accepted at first; only the spent allowance makes the difference.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Code(limited), "rate_limited");
  EXPECT_EQ(limited.headers.Get("Retry-After"), "1");
  Response others =
      Serve(relay, Call("PUT", Session(other), JSON(DeliveryRoute(other, 1))), other.ServerPub(), {"delivery-route"});
  // The limiter counts by owner, so one owner's exhausted allowance does not block another's
  // publication.
  EXPECT_EQ(others.status, 201) << others.body;

  // Set before Compose, which copies the map. The new relay also starts with a fresh limiter, so
  // the spent tokens above cannot turn the expected 404 into a 429.
  features_[std::string(config::FlagGroupV2DeliveryEnabled)] = false;
  Relay off = Compose(true);
  Response disabled = Serve(off, Call("PUT", Session(owner), body), owner.ServerPub(), {"delivery-route"});
  EXPECT_EQ(disabled.status, 404);
  // A route that is switched off has its own code, so a client can tell it from a path the switch
  // does not know.
  EXPECT_EQ(Code(disabled), "group_delivery_route_unavailable");
}

TEST_F(GroupV2RoutesTest, DeviceCredentialsAndRevocations) {
  // Without mesh wiring on purpose: device credentials and their revocations work on a relay that
  // cannot act as a Group Home.
  Relay relay = Compose(false);
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  const DeviceCredentialRecord cred = Credential(owner, "d1", 1, NewIdentity());
  // Adds the leading segment, so a case lists only what follows it. An empty list means the bare
  // "device-credentials" path.
  auto send = [&](std::string method, std::vector<std::string> path, std::string body, std::optional<Identity> caller) {
    path.insert(path.begin(), "device-credentials");
    return Serve(relay, Call(std::move(method), caller, std::move(body)), pub, path);
  };
  Response first = send("PUT", {"d1"}, JSON(cred), Identity{pub, false, false, "", ""});
  ASSERT_EQ(first.status, 200) << first.body;
  // The whole body is compared, so the order of its members and the missing final newline are part
  // of what is fixed here. The caller identified by challenge alone is enough to store a
  // credential.
  EXPECT_EQ(first.body, R"({"version":1,"disposition":"inserted","currentEpoch":1,"recordHash":")" +
                            CredentialHash(cred) + R"("})");
  // Sending the identical record again is a duplicate, not a conflict; the conflict case below
  // keeps the epoch but changes the content.
  EXPECT_NE(send("PUT", {"d1"}, JSON(cred), Session(owner)).body.find(R"("disposition":"duplicate")"),
            std::string::npos);

  // Same device and epoch 1, but a new device identity. Two different records cannot share an
  // epoch, so the second one is answered 409 and the first stays.
  const DeviceCredentialRecord sameEpoch = Credential(owner, "d1", 1, NewIdentity());
  const DeviceCredentialRevocationRecord revocation = Revocation(owner, cred);
  struct Case {
    std::string name;
    Response w;
    int status;
    std::string code;
    std::string allow;
  };
  // These requests all run before the revocation further down, while the credential of epoch 1 is
  // still current. The same revocation record is first sent on the path of d2 and is refused
  // there, so it is still new when it is sent for d1.
  const std::vector<Case> cases = {
      {"other device in path", send("PUT", {"d2"}, JSON(cred), Session(owner)), 400,
       "device_credential_binding_invalid", ""},
      {"same epoch, other content", send("PUT", {"d1"}, JSON(sameEpoch), Session(owner)), 409, "group_state_conflict",
       ""},
      {"foreign caller", send("PUT", {"d1"}, JSON(cred), Session(NewIdentity())), 401, "user_auth_required", ""},
      {"no device id", send("PUT", {}, JSON(cred), Session(owner)), 405, "", "PUT"},
      {"three segments", send("PUT", {"d1", "revocations", "x"}, JSON(cred), Session(owner)), 405, "", "PUT"},
      {"revocations by GET", send("GET", {"d1", "revocations"}, "", Session(owner)), 405, "", "POST"},
      {"revocation of another device", send("POST", {"d2", "revocations"}, JSON(revocation), Session(owner)), 400,
       "device_revocation_binding_invalid", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.status, c.status) << c.name << ": " << c.w.body;
    EXPECT_EQ(Code(c.w), c.code) << c.name;
    EXPECT_EQ(c.w.headers.Get("Allow"), c.allow) << c.name;
  }

  Response revoked = send("POST", {"d1", "revocations"}, JSON(revocation), Session(owner));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  groupDeviceRevocationResultV1 result;
  ASSERT_TRUE(base::DecodeJSONStrict(revoked.body, result)) << revoked.body;
  EXPECT_EQ(result.disposition, "inserted");
  // True because the revoked record is the one currently stored for d1.
  EXPECT_TRUE(result.matchesCurrentCredential);
  // This test creates no group, so there is no membership of the device that would need settling.
  EXPECT_EQ(result.settlementsEnqueued, 0);
  // A revoked credential is no longer current.
  EXPECT_TRUE(
      relay.runtime->credentialStore()->GetCurrent(ctx_, pub, "d1", At(kNow)).error().Is(ErrDeviceCredentialRevoked));

  features_[std::string(config::FlagGroupV2Enabled)] = false;
  // A GroupV2Routes may be built without a runtime and without a limiter. The handlers have to
  // check for both before using them.
  GroupV2Routes off(GroupV2Routes::Options{nullptr, features_, nullptr, clock_});
  Request foreign = Call("PUT", Session(NewIdentity()), JSON(cred));
  // The caller is judged before availability: a foreign caller gets "user_auth_required" even
  // though the feature is off, and only the owner learns "group_unavailable". Swapping the two
  // checks would break this pair.
  EXPECT_EQ(Code(off.HandleGroupV2PubRoute(foreign, pub, std::vector<std::string>{"device-credentials", "d1"})),
            "user_auth_required");
  Request own = Call("PUT", Session(owner), JSON(cred));
  EXPECT_EQ(Code(off.HandleGroupV2PubRoute(own, pub, std::vector<std::string>{"device-credentials", "d1"})),
            "group_unavailable");
}

TEST_F(GroupV2RoutesTest, GroupCreation) {
  Relay relay = Compose(true);
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  Creation c = NewCreation(relay, owner);
  // The path's group id is passed apart from the request, so that a case can make them differ.
  auto create = [&](const groupCreateRequestV1& req, std::optional<Identity> caller, const std::string& groupId) {
    return Serve(relay, Call("PUT", caller, JSON(req)), pub, {groupId});
  };
  const Identity device = Device(owner, "d1", c.credentialHash);

  Response created = create(c.request, device, c.groupId);
  // 201 is for a group that was created now. The identical request below is answered 200 with
  // "duplicate", so a client that lost the first answer can repeat it.
  ASSERT_EQ(created.status, 201) << created.body;
  groupCreateResultV1 result;
  ASSERT_TRUE(base::DecodeJSONStrict(created.body, result)) << created.body;
  EXPECT_EQ(result.disposition, "created");
  EXPECT_EQ(result.head.groupId, c.groupId);
  EXPECT_EQ(result.head.ownerPub, pub);
  EXPECT_EQ(result.routeWrite, "inserted");
  // Satisfied by the relay's own copy, which meets a quorum of one.
  EXPECT_EQ(result.routeReplication.status, "satisfied");
  EXPECT_TRUE(result.relayLease.active);
  // 9007199254740991 is the largest integer JSON readers keep exact. The effective end of the
  // lease is not the end of the owner's authorization: the relay set's validUntil is reported
  // separately on the next line.
  EXPECT_EQ(result.relayLease.effectiveValidUntil, 9007199254740991);
  EXPECT_EQ(result.relayLease.authorizationValidUntil, c.request.relaySet.validUntil);
  EXPECT_EQ(result.relayLease.homeNodeId, FixedHome().NodeID());
  EXPECT_EQ(result.relayLease.recordHash, mesh::dht::GroupRelaySetHash(c.request.relaySet).value());

  Response duplicate = create(c.request, device, c.groupId);
  EXPECT_EQ(duplicate.status, 200) << duplicate.body;
  EXPECT_NE(duplicate.body.find(R"("disposition":"duplicate")"), std::string::npos);

  // Refusals, each on a request that differs in one point.
  const auto elsewhere = NewIdentity();
  // The relay set lists the replicas as first, second and the descriptor as second, first. Both
  // name the same two relays, so the refusal rests on the order and not on who is listed.
  auto twoReplicas = [&](groupCreateRequestV1& req) {
    req.relaySet.replicas =
        std::vector<mesh::dht::RelayLocation>{mesh::dht::dhttest::Location(NewIdentity(), "a.example.com"),
                                              mesh::dht::dhttest::Location(NewIdentity(), "b.example.com")};
    req.descriptor.relaySet.replicaNodeIds =
        std::vector<std::string>{(*req.relaySet.replicas)[1].nodeId, (*req.relaySet.replicas)[0].nodeId};
  };
  // This also stores a newer credential for the owner's d1. From here on, the hash in device
  // belongs to an outdated credential.
  Creation fresh = NewCreation(relay, owner);
  struct Case {
    std::string name;
    groupCreateRequestV1 req;
  };
  // Each entry is a lambda that copies the good request and changes it, run at once. The requests
  // are therefore independent of one another, and fresh.request stays usable for the session
  // checks below.
  std::vector<Case> invalid = {
      {"version",
       [&] {
         auto r = fresh.request;
         r.version = 2;
         return r;
       }()},
      {"owner device",
       [&] {
         auto r = fresh.request;
         // The credential and the caller are for d1, so a request naming d2 does not belong to
         // this session.
         r.ownerDeviceId = "d2";
         return r;
       }()},
      {"descriptor of another owner",
       [&] {
         auto r = fresh.request;
         r.descriptor.ownerPub = elsewhere.ServerPub();
         return r;
       }()},
      {"another primary",
       [&] {
         auto r = fresh.request;
         r.relaySet.primary = mesh::dht::dhttest::Location(elsewhere, "x.example.com");
         return r;
       }()},
      {"another Home key",
       [&] {
         auto r = fresh.request;
         // The node id remains that of this Home and only the key changes. A comparison by node id
         // alone would let this request through.
         r.relaySet.primary.serverPub = elsewhere.ServerPub();
         return r;
       }()},
      {"head hash",
       [&] {
         auto r = fresh.request;
         // A new group starts from kGenesis, so any other previous head contradicts the creation.
         r.relaySet.previousStateHeadHash = std::string(64, '1');
         return r;
       }()},
      {"relay epoch",
       [&] {
         auto r = fresh.request;
         // The first relay set of a group has epoch 1; a higher one would claim a predecessor that
         // does not exist.
         r.relaySet.relayEpoch = 2;
         return r;
       }()},
      {"replica order",
       [&] {
         auto r = fresh.request;
         twoReplicas(r);
         return r;
       }()},
  };
  for (const auto& k : invalid) {
    // The session in device is outdated by now, yet the answer is 400 and not
    // "device_session_required". The agreement of the request's parts is thus checked before the
    // credential; in the other order all these cases would give the wrong code.
    Response w = create(k.req, device, fresh.groupId);
    EXPECT_EQ(w.status, 400) << k.name << ": " << w.body;
    EXPECT_EQ(
        w.body,
        R"({"code":"invalid_group_creation","message":"The descriptor, route, owner device, and current Home identity must agree."})"
        "\n")
        << k.name;
  }
  // The request is good in itself, but the path names a different group than the descriptor.
  Response otherPath = create(fresh.request, device, fresh.groupId + "x");
  EXPECT_EQ(Code(otherPath), "invalid_group_creation");

  // The session's credential must be the device's current one.
  EXPECT_EQ(Code(create(fresh.request, Device(owner, "d1", c.credentialHash), fresh.groupId)),
            "device_session_required");
  // Three callers with the same good request: the outdated hash and the session without a device
  // both lack the right device session. The stranger below carries the current hash but is not the
  // owner in the path, and so fails the earlier user check.
  EXPECT_EQ(Code(create(fresh.request, Session(owner), fresh.groupId)), "device_session_required");
  EXPECT_EQ(Code(create(fresh.request, Device(NewIdentity(), "d1", fresh.credentialHash), fresh.groupId)),
            "user_session_required");

  // Without Home writes (no mesh wiring) creation is off.
  Relay plain = Compose(false);
  // This request has the current credential hash, so nothing but the missing wiring is left to
  // refuse it.
  Request r = Call("PUT", Device(owner, "d1", fresh.credentialHash), JSON(fresh.request));
  Response off = plain.routes->HandleGroupV2PubRoute(r, pub, std::vector<std::string>{fresh.groupId});
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(Code(off), "group_unavailable");
}

// The group's relay set stays at its Home: no other relay is offered it,
// whatever replication would have met.
TEST_F(GroupV2RoutesTest, CreationOffersTheRelaySetToNoOtherRelay) {
  Relay relay = Compose(true, /*quorum=*/false);
  const auto owner = NewIdentity();
  Creation c = NewCreation(relay, owner);
  Response w =
      Serve(relay, Call("PUT", Device(owner, "d1", c.credentialHash), JSON(c.request)), owner.ServerPub(), {c.groupId});
  // Created although the replicator would miss its quorum. For a delivery route the same setting
  // gives a 503.
  ASSERT_EQ(w.status, 201) << w.body;
  groupCreateResultV1 result;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, result)) << w.body;
  EXPECT_EQ(result.disposition, "created");
  EXPECT_EQ(result.routeWrite, "inserted");
  // One acknowledgement is this relay's own copy. Had the replicator been asked, its result would
  // also say 1 here, so the next check is the one that settles it.
  EXPECT_EQ(result.routeReplication.acknowledged, 1);
  // The replicator records an offer before it decides the outcome, so an empty list proves that
  // none was made.
  EXPECT_TRUE(replicator_->replicated.empty());
  EXPECT_EQ(result.relayLease.effectiveValidUntil, 9007199254740991);
}

TEST_F(GroupV2RoutesTest, ControlSubmissionsRefusedBeforeTheStore) {
  Relay relay = Compose(true);
  const auto owner = NewIdentity();
  const std::string pub = owner.ServerPub();
  Creation c = NewCreation(relay, owner);
  // The group has to exist, or the cases below would be refused for an unknown group instead of
  // their own reason.
  ASSERT_EQ(Serve(relay, Call("PUT", Device(owner, "d1", c.credentialHash), JSON(c.request)), pub, {c.groupId}).status,
            201);
  auto submit = [&](groupControlSubmissionRequestV1 req, std::optional<Identity> caller, std::string groupId) {
    return Serve(relay, Call("POST", caller, JSON(req)), pub, {std::move(groupId), "control"});
  };
  // A signed control at sequence 1 following kGenesis, which is what the head of a new group
  // expects. An empty groupId stands for the created group.
  auto request = [&](std::string action, std::string groupId = "") {
    groupControlSubmissionRequestV1 req;
    req.version = 1;
    req.record = Control(groupId.empty() ? c.groupId : groupId, 1, kGenesis, std::move(action), owner);
    SignControl(req.record, owner);
    return req;
  };
  // The commit travels beside the record and the signature is made over the record, so changing
  // the commit afterwards leaves the signature good.
  auto withCommit = [&](std::string commit) {
    auto req = request("member_remove");
    req.mlsCommit = std::move(commit);
    return req;
  };
  // With replica the primary is this Home and one replica is added; without it the primary is some
  // other relay. Both must be refused for the same reason: neither matches the set the group was
  // created with.
  auto withSet = [&](uint64_t epoch, bool replica, std::string groupId = "") {
    auto req = request("relay_set_update", groupId);
    std::vector<mesh::dht::RelayLocation> replicas;
    if (replica) replicas.push_back(mesh::dht::dhttest::Location(NewIdentity(), "r.example.com"));
    req.relaySet =
        mesh::dht::dhttest::RelaySet(owner, req.record.groupId, epoch, replica ? FixedHome() : NewIdentity(), replicas);
    return req;
  };
  struct Case {
    std::string name;
    Response w;
    int status;
    // A value starting with "{" is compared as the whole problem body, anything else only as its
    // code. The loop below adds the final newline that problem bodies carry.
    std::string body;  // the problem, or only its code
  };
  // Sent with the same kind of relay set that gives "group_home_fixed" for a known group. The
  // answer 404 shows that the group is looked up before its Home is compared.
  const std::string unknown = mesh::dht::dhttest::RandomGroupID();
  const std::string controlNeed = "the control wrapper, groupId, path owner, and actor signature must agree";
  // The two commits fail differently. "YWJj=" carries a padding character, which the unpadded form
  // does not allow. "YR" has no padding, but its 12 bits hold one byte and four spare bits that
  // are not zero, so encoding the byte again would give another text.
  const std::vector<Case> cases = {
      {"add", submit(request("member_add"), Session(owner), c.groupId), 400,
       R"({"code":"join_endpoint_required","message":"Add controls must use the atomic joins endpoint."})"},
      {"device add", submit(request("device_add"), Session(owner), c.groupId), 400, "join_endpoint_required"},
      {"padded commit", submit(withCommit("YWJj="), Session(owner), c.groupId), 400,
       R"({"code":"invalid_group_control","message":"mlsCommit must be bounded unpadded base64url"})"},
      {"non-canonical commit", submit(withCommit("YR"), Session(owner), c.groupId), 400,
       R"({"code":"invalid_group_control","message":"mlsCommit must be canonical base64url"})"},
      {"record of another group", submit(request("member_remove"), Session(owner), c.groupId + "x"), 400,
       R"({"code":"invalid_group_control","message":")" + controlNeed + R"("})"},
      {"another primary", submit(withSet(2, false), Session(owner), c.groupId), 409,
       R"({"code":"group_home_fixed","message":"The group remains on its existing Home relay."})"},
      {"one replica", submit(withSet(2, true), Session(owner), c.groupId), 409, "group_home_fixed"},
      {"unknown group", submit(withSet(2, false, unknown), Session(owner), unknown), 404, "group_object_not_found"},
      {"challenge caller", submit(request("member_remove"), Identity{pub, false, false, "", ""}, c.groupId), 401,
       "user_session_required"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.w.status, k.status) << k.name << ": " << k.w.body;
    if (k.body.starts_with("{")) {
      EXPECT_EQ(k.w.body, k.body + "\n") << k.name;
    } else {
      EXPECT_EQ(Code(k.w), k.body) << k.name;
    }
  }
  // Nothing reached the store.
  EXPECT_EQ(relay.runtime->controls()->GetHomeHead(ctx_, c.groupId).value().controlSeq, 0u);
  Response get = Serve(relay, Call("GET", Session(owner)), pub, {c.groupId, "control"});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
}

TEST_F(GroupV2RoutesTest, RelayLease) {
  Relay relay = Compose(true);
  const auto owner = NewIdentity(), stranger = NewIdentity();
  const std::string pub = owner.ServerPub();
  Creation c = NewCreation(relay, owner);
  ASSERT_EQ(Serve(relay, Call("PUT", Device(owner, "d1", c.credentialHash), JSON(c.request)), pub, {c.groupId}).status,
            201);
  // Each caller uses its own key as the path's owner. A stranger therefore passes the check of
  // caller against path, and the refusal has to come from the ownership of the group itself.
  auto lease = [&](std::string method, const unsea::SigningIdentity& caller, std::string groupId, std::string body) {
    return Serve(relay, Call(std::move(method), Session(caller), std::move(body)), caller.ServerPub(),
                 {std::move(groupId), "relay-lease"});
  };
  Response status = lease("GET", owner, c.groupId, "");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body.starts_with(R"({"version":1,"active":)")) << status.body;

  groupRelayLeaseRequestV1 newer;
  newer.version = 1;
  newer.relaySet = c.request.relaySet;
  // Signed again and covered by a matching credential, so the epoch is all that separates this
  // request from one for the current set. The lease route does not serve to move a group to a
  // newer relay set.
  newer.relaySet.relayEpoch = 2;
  mesh::dht::dhttest::SignSet(newer.relaySet, owner);
  newer.credential = mesh::dht::dhttest::Credential(owner, newer.relaySet, kNow, kNow + kHour);
  // A stranger gets 403 even with a method the route does not have, while the owner gets 405.
  // Ownership is decided first, so a stranger learns nothing about the methods.
  const std::vector<Answer> cases = {
      {"stranger on its own path", lease("GET", stranger, c.groupId, ""), 403, "group_control_unauthorized"},
      {"stranger, wrong method", lease("DELETE", stranger, c.groupId, ""), 403, "group_control_unauthorized"},
      {"unknown group", lease("GET", owner, mesh::dht::dhttest::RandomGroupID(), ""), 404, "group_object_not_found"},
      {"newer relay epoch", lease("PUT", owner, c.groupId, JSON(newer)), 400, "invalid_group_relay_lease"},
      {"wrong method", lease("POST", owner, c.groupId, ""), 405, ""},
  };
  ExpectAnswers(cases);
  EXPECT_EQ(lease("POST", owner, c.groupId, "").headers.Get("Allow"), "GET, PUT");

  // The owner authorizes this Home's lease for the current set.
  groupRelayLeaseRequestV1 renew;
  renew.version = 1;
  renew.relaySet = c.request.relaySet;
  // The credential runs 24 hours from kNow and covers the unchanged relay set, so the
  // authorization is extended without a new set.
  renew.credential = mesh::dht::dhttest::Credential(owner, renew.relaySet, kNow, kNow + 24 * kHour);
  Response authorized = lease("PUT", owner, c.groupId, JSON(renew));
  ASSERT_EQ(authorized.status, 200) << authorized.body;
  groupRelayLeaseStatusV1 granted;
  ASSERT_TRUE(base::DecodeJSONStrict(authorized.body, granted)) << authorized.body;
  EXPECT_TRUE(granted.active);
  EXPECT_EQ(granted.homeNodeId, FixedHome().NodeID());
  EXPECT_GT(granted.effectiveValidUntil, c.request.relaySet.validUntil);
  // routeReplication is optional; ASSERT keeps the next line from reading it when it is absent.
  ASSERT_TRUE(granted.routeReplication);
  EXPECT_TRUE(granted.routeReplication->quorumMet);
  Response after = lease("GET", owner, c.groupId, "");
  EXPECT_NE(after.body.find(R"("active":true)"), std::string::npos) << after.body;

  // Uses the same database, so the group is there. Only the missing wiring explains the refusal.
  Relay plain = Compose(false);
  Request r = Call("GET", Session(owner));
  Response off = plain.routes->HandleGroupV2PubRoute(r, pub, std::vector<std::string>{c.groupId, "relay-lease"});
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(Code(off), "group_unavailable");
}

}  // namespace
}  // namespace qel::groupv2

namespace qel::groupv2 {
namespace {

// Starts each test with a group that owner_ has just created: control sequence 0, with the owner
// as the single member. The helpers send each request on the path of its caller, so a refusal
// comes from the caller's standing in the group and not from the path.
class GroupV2ReadViewsTest : public GroupV2RoutesTest {
 protected:
  void SetUp() override {
    relay_ = Compose(true);
    Creation c = NewCreation(relay_, owner_);
    groupId_ = c.groupId;
    // Kept for tests that later need a device session of the owner. Another NewCreation for owner_
    // stores a newer credential and makes this hash outdated.
    ownerCredentialHash_ = c.credentialHash;
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on a group that
    // was not created.
    ASSERT_EQ(
        Serve(relay_, Call("PUT", Device(owner_, "d1", c.credentialHash), JSON(c.request)), pub_, {groupId_}).status,
        201);
  }
  Response Read(std::string view, std::string query = "", std::optional<Identity> caller = std::nullopt,
                std::string groupId = "") {
    // Without a caller the owner's session is used. An empty groupId stands for the fixture's
    // group.
    Request r = Call("GET", caller ? caller : Session(owner_));
    r.rawQuery = std::move(query);
    const std::string owner = caller ? caller->pub : pub_;
    return relay_.routes->HandleGroupV2PubRoute(
        r, owner, std::vector<std::string>{groupId.empty() ? groupId_ : groupId, std::move(view)});
  }

  // A request of `caller` on its own path.
  Response On(const Identity& caller, std::string method, std::vector<std::string> path, std::string body = "",
              std::string query = "") {
    Request r = Call(std::move(method), caller, std::move(body));
    r.rawQuery = std::move(query);
    return relay_.routes->HandleGroupV2PubRoute(r, caller.pub, path);
  }

  Relay relay_;
  unsea::SigningIdentity owner_ = NewIdentity();
  // Declared after owner_, because members are initialised in the order of their declaration and
  // this one reads owner_.
  std::string pub_ = owner_.ServerPub();
  std::string groupId_;
  std::string ownerCredentialHash_;
};

TEST_F(GroupV2ReadViewsTest, StateOfAnActiveMember) {
  Response full = Read("state");
  ASSERT_EQ(full.status, 200) << full.body;
  groupStateResultV1 state;
  ASSERT_TRUE(base::DecodeJSONStrict(full.body, state)) << full.body;
  EXPECT_EQ(state.descriptor.groupId, groupId_);
  EXPECT_EQ(state.head.controlSeq, 0u);
  // Creating a group leaves no control record behind; the first one has sequence 1.
  EXPECT_TRUE(state.controls.empty());
  ASSERT_EQ(state.members.size(), 1u);
  EXPECT_EQ(state.members[0].userPub, pub_);
  EXPECT_EQ(state.members[0].role, "owner");
  EXPECT_TRUE(state.members[0].ready);
  EXPECT_TRUE(state.membersComplete);
  // The ready count is left out when the answer holds the complete member list. The narrow form
  // below is the reverse: no members, but a count of 1.
  EXPECT_FALSE(state.readyMemberCount);
  EXPECT_FALSE(state.hasMore);
  // Searched in the raw text, so that even an empty list would be noticed.
  EXPECT_EQ(full.body.find("leaveRequests"), std::string::npos);

  Response narrow = Read("state", "includeMembers=false");
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  EXPECT_NE(narrow.body.find(R"("membersComplete":false,"readyMemberCount":1,"hasMore":false)"), std::string::npos)
      << narrow.body;

  const auto stranger = NewIdentity();
  // The limit runs from 1 to 100, so 0 and 101 are just outside. 9007199254740992 is one more than
  // the largest exact JSON integer and is refused as a malformed query with 400. The value 1 is
  // well formed but lies past the head at 0, and gives 422 instead. A bad includeMembers has a
  // code of its own.
  const std::vector<Answer> refusals = {
      {"limit 0", Read("state", "limit=0"), 400, "invalid_group_state_query"},
      {"limit 101", Read("state", "limit=101"), 400, "invalid_group_state_query"},
      {"after beyond the safe range", Read("state", "afterControlSeq=9007199254740992"), 400,
       "invalid_group_state_query"},
      {"unknown parameter", Read("state", "other=1"), 400, "invalid_group_state_query"},
      {"limit twice", Read("state", "limit=1&limit=2"), 400, "invalid_group_state_query"},
      {"includeMembers in capitals", Read("state", "includeMembers=TRUE"), 400, "group_query_invalid"},
      {"after the head", Read("state", "afterControlSeq=1"), 422, "invalid_group_control"},
      {"stranger", Read("state", "", Session(stranger)), 403, "group_state_unauthorized"},
      {"unknown group", Read("state", "", std::nullopt, mesh::dht::dhttest::RandomGroupID()), 404,
       "group_data_missing"},
      {"challenge caller", Read("state", "", Identity{pub_, false, false, "", ""}), 401, "user_session_required"},
  };
  ExpectAnswers(refusals);
  EXPECT_EQ(Read("state", "limit=0").body,
            R"({"code":"invalid_group_state_query","message":"limit must be between 1 and 100."})"
            "\n");
  EXPECT_EQ(Read("state", "afterControlSeq=x").body,
            R"({"code":"invalid_group_state_query","message":"afterControlSeq must be a JSON-safe integer."})"
            "\n");
  // Sent without a caller and still answered 405: the method is checked before the identity here,
  // unlike on the relay lease route.
  Request post = Call("POST", std::nullopt);
  Response wrong = relay_.routes->HandleGroupV2PubRoute(post, pub_, std::vector<std::string>{groupId_, "state"});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "GET");
}

TEST_F(GroupV2ReadViewsTest, MemberPages) {
  Response page = Read("members");
  ASSERT_EQ(page.status, 200) << page.body;
  groupMembersPageV1 body;
  ASSERT_TRUE(base::DecodeJSONStrict(page.body, body)) << page.body;
  EXPECT_EQ(body.groupId, groupId_);
  ASSERT_EQ(body.members.size(), 1u);
  EXPECT_EQ(body.readyMemberCount, 1);
  EXPECT_EQ(body.controlSeq, 0u);
  // The cursor is set even on the last page, so hasMore, and not an empty cursor, tells a client
  // when to stop.
  EXPECT_EQ(body.nextAfterPub, pub_);
  EXPECT_FALSE(body.hasMore);
  // Gives the page's own values back: cursor, control sequence 0 and ready count 1. They still
  // match, so the answer is an empty page and not an error.
  Response next = Read("members", "afterPub=" + pub_ + "&controlSeq=0&readyMemberCount=1&limit=1");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find(R"("members":[],)"), std::string::npos) << next.body;

  // The stored values are sequence 0 and ready count 1, so 5 and 2 both mean that the list changed
  // between pages, and a client cannot join pages of different member lists. An unknown group
  // gives 403 here, whereas the state and health views answer 404 "group_data_missing".
  const std::vector<Answer> refusals = {
      {"cursor not canonical", Read("members", "afterPub=abc"), 400, "group_query_invalid"},
      {"limit", Read("members", "limit=101"), 400, "group_query_invalid"},
      {"bad control sequence", Read("members", "controlSeq=-1"), 400, "group_query_invalid"},
      {"membership moved on", Read("members", "controlSeq=5"), 409, "group_members_changed"},
      {"ready count moved on", Read("members", "readyMemberCount=2"), 409, "group_members_changed"},
      {"stranger", Read("members", "", Session(NewIdentity())), 403, "group_state_unauthorized"},
      {"unknown group", Read("members", "", std::nullopt, mesh::dht::dhttest::RandomGroupID()), 403,
       "group_state_unauthorized"},
  };
  ExpectAnswers(refusals);
}

TEST_F(GroupV2ReadViewsTest, Health) {
  // A ready member with a live route on a relay that runs no Home
  // delivery dispatcher: delivery is not ready.
  ASSERT_EQ(
      Serve(relay_, Call("PUT", Session(owner_), JSON(DeliveryRoute(owner_, 1))), pub_, {"delivery-route"}).status,
      201);
  Response health = Read("health", "deviceId=d1");
  ASSERT_EQ(health.status, 200) << health.body;
  // Compared in full, so a member added to this answer would be noticed here.
  EXPECT_EQ(health.body, R"({"version":1,"groupId":")" + groupId_ + R"(","homeNodeId":")" + FixedHome().NodeID() +
                             R"(","deliveryReady":false})");
  const std::vector<Answer> refusals = {
      {"stranger", Read("health", "", Session(NewIdentity())), 403, "group_state_unauthorized"},
      {"unknown group", Read("health", "", std::nullopt, mesh::dht::dhttest::RandomGroupID()), 404,
       "group_data_missing"},
  };
  ExpectAnswers(refusals);
  features_[std::string(config::FlagGroupV2Enabled)] = false;
  // The runtime is there but the flag is off, and that alone makes the view unavailable. The
  // status is 503 here, while group creation and the relay lease give the same code with 404.
  GroupV2Routes off(GroupV2Routes::Options{relay_.runtime.get(), features_, nullptr, clock_});
  Request r = Call("GET", Session(owner_));
  Response unavailable = off.HandleGroupV2PubRoute(r, pub_, std::vector<std::string>{groupId_, "health"});
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(Code(unavailable), "group_unavailable");
}

}  // namespace
}  // namespace qel::groupv2

namespace qel::groupv2 {
namespace {

// A member joins through the routes: its device publishes a key package,
// the owner adds it with one Welcome, the device reads and acknowledges
// the Welcome, then files a leave request that the owner claims.
TEST_F(GroupV2ReadViewsTest, MembershipThroughTheRoutes) {
  // Key packages of this run: a consumed one's reference stays guarded
  // after it is purged, across tests and repeats.
  const std::string kpTag = "m1-kp-" + groupId_;
  const auto member = NewIdentity();
  const std::string memberPub = member.ServerPub();
  const DeviceCredentialRecord memberCred = Credential(member, "m1", 1, NewIdentity());
  // The hash ties this session to memberCred. Publishing a key package needs a session whose
  // credential is the one the package names.
  const Identity memberDevice = Device(member, "m1", CredentialHash(memberCred));
  // Sends on the path of the caller, so each user acts under its own key and the group's rules
  // decide the rest.
  auto on = [&](const Identity& caller, std::string method, std::vector<std::string> path, std::string body = "",
                std::string query = "") {
    Request r = Call(std::move(method), caller, std::move(body));
    r.rawQuery = std::move(query);
    return relay_.routes->HandleGroupV2PubRoute(r, caller.pub, path);
  };

  groupKeyPackagePublishRequestV1 publish;
  publish.version = 1;
  publish.credential = memberCred;
  // The package names the user, the device and the credential hash. The two altered copies below
  // each break one of these ties.
  publish.keyPackage = KeyPackage(member, "m1", CredentialHash(memberCred), kpTag);
  // Nothing stored memberCred beforehand; the publication brings the credential along with the
  // package.
  Response published = on(memberDevice, "POST", {groupId_, "key-packages"}, JSON(publish));
  ASSERT_EQ(published.status, 201) << published.body;
  // The same package again is answered 200 instead of 201, even under another group id. A package
  // belongs to a user's device and not to the group in the path.
  EXPECT_EQ(on(memberDevice, "POST", {"any-group", "key-packages"}, JSON(publish)).status, 200);
  groupKeyPackagePublishRequestV1 otherHash = publish;
  otherHash.keyPackage = KeyPackage(member, "m1", std::string(64, 'a'), kpTag + "-2");
  groupKeyPackagePublishRequestV1 otherDevice = publish;
  otherDevice.keyPackage.deviceId = "m2";

  const Identity ownerSession = Session(owner_);
  const std::string kpQuery = "targetPub=" + memberPub + "&deviceId=m1";
  Response listed = on(ownerSession, "GET", {groupId_, "key-packages"}, "", kpQuery);
  ASSERT_EQ(listed.status, 200) << listed.body;
  groupKeyPackageListResultV1 packages;
  ASSERT_TRUE(base::DecodeJSONStrict(listed.body, packages)) << listed.body;
  // The package was sent twice but is listed once.
  ASSERT_EQ(packages.keyPackages.size(), 1u);
  EXPECT_EQ(packages.keyPackages[0].keyPackageRef, Ref(kpTag));
  // The query takes exactly one targetPub and one deviceId: a third parameter, a repeated one, or
  // a target that is blank after decoding (%20) is refused. The owner may list another user's
  // packages, the not yet admitted member may not.
  ExpectAnswers({
      {"credential hash of another credential", on(memberDevice, "POST", {groupId_, "key-packages"}, JSON(otherHash)),
       401, "device_session_required"},
      {"key package of another device", on(memberDevice, "POST", {groupId_, "key-packages"}, JSON(otherDevice)), 400,
       "key_package_binding_invalid"},
      {"third parameter", on(ownerSession, "GET", {groupId_, "key-packages"}, "", kpQuery + "&x=1"), 400,
       "invalid_key_package_query"},
      {"repeated device", on(ownerSession, "GET", {groupId_, "key-packages"}, "", kpQuery + "&deviceId=m1"), 400,
       "invalid_key_package_query"},
      {"blank target", on(ownerSession, "GET", {groupId_, "key-packages"}, "", "targetPub=%20&deviceId=m1"), 400,
       "invalid_key_package_query"},
      {"another user's packages, not a manager",
       on(Session(member), "GET", {groupId_, "key-packages"}, "", "targetPub=" + pub_ + "&deviceId=d1"), 403,
       "group_control_unauthorized"},
      {"wrong method", on(ownerSession, "PUT", {groupId_, "key-packages"}), 405, ""},
  });

  // Its stateHeadHash is what the first control record has to follow.
  const GroupHomeHead head = relay_.runtime->controls()->GetHomeHead(ctx_, groupId_).value();
  // A session user who may not add members reserves nothing: the owner's
  // join below still gets the key package.
  {
    const auto stranger = NewIdentity();
    const ControlSubmission foreign =
        Membership(groupId_, 1, head.stateHeadHash, "member_add", stranger, memberPub, {"m1"}, 1);
    groupMembershipJoinRequestV1 attempt;
    attempt.version = 1;
    attempt.control.version = 1;
    attempt.control.record = foreign.record;
    attempt.control.mlsCommit = base::Base64URLEncode(foreign.mlsCommit);
    // A Welcome names the hash of the control record it belongs to, so the record has to be
    // complete before the Welcome is made.
    attempt.welcomes = {
        {Welcome(groupId_, member, "m1", kpTag, GroupControlRecordHash(foreign.record).value(), 1), " "}};
    // Apart from its actor this join is well formed, so the refusal can only concern the
    // stranger's right to add members.
    ExpectAnswers({{"a join by a non-member", on(Session(stranger), "POST", {groupId_, "joins"}, JSON(attempt)), 403,
                    "group_control_unauthorized"}});
  }

  // The owner's join.
  const ControlSubmission add = Membership(groupId_, 1, head.stateHeadHash, "member_add", owner_, memberPub, {"m1"}, 1);
  groupMembershipJoinRequestV1 join;
  join.version = 1;
  join.control.version = 1;
  join.control.record = add.record;
  // Encoded from the raw commit bytes into the base64url text the routes expect.
  join.control.mlsCommit = base::Base64URLEncode(add.mlsCommit);
  const GroupWelcomeEnvelope welcome =
      Welcome(groupId_, member, "m1", kpTag, GroupControlRecordHash(add.record).value(), 1);
  join.welcomes = {{welcome, " "}};
  Response joined = on(ownerSession, "POST", {groupId_, "joins"}, JSON(join));
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_NE(joined.body.find(R"("disposition":"accepted")"), std::string::npos) << joined.body;
  // One disposition for each Welcome of the request, here a single one.
  EXPECT_TRUE(joined.body.ends_with(R"("welcomeDispositions":["stored"]})")) << joined.body;
  // Repeated, the consumed key package is recognised by its stored Welcome.
  Response again = on(ownerSession, "POST", {groupId_, "joins"}, JSON(join));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find(R"("disposition":"duplicate")"), std::string::npos) << again.body;
  // The control and its Welcome are each recognised as already stored. Without that, the repeat
  // would fail on its consumed key package.
  EXPECT_TRUE(again.body.ends_with(R"("welcomeDispositions":["duplicate"]})")) << again.body;
  groupMembershipJoinRequestV1 otherWelcome = join;
  // Only the Welcome's hash differs from the accepted join. The key package is already bound to
  // another Welcome, so this is a conflict and not a duplicate.
  otherWelcome.welcomes[0].envelope.welcomeHash = std::string(64, 'b');
  groupMembershipJoinRequestV1 none = join, nine = join, remove = join;
  none.welcomes.clear();
  // Nine copies exceed the number of Welcomes a join may carry, and an empty list is too few. Both
  // are refused with the same code.
  nine.welcomes.assign(9, join.welcomes[0]);
  remove.control.record.action = "member_remove";
  ExpectAnswers({
      {"a different Welcome for a consumed key package",
       on(ownerSession, "POST", {groupId_, "joins"}, JSON(otherWelcome)), 409, "group_state_conflict"},
      {"no Welcome", on(ownerSession, "POST", {groupId_, "joins"}, JSON(none)), 400, "invalid_group_join"},
      {"nine Welcomes", on(ownerSession, "POST", {groupId_, "joins"}, JSON(nine)), 400, "invalid_group_join"},
      {"not an add", on(ownerSession, "POST", {groupId_, "joins"}, JSON(remove)), 400, "invalid_group_join"},
  });

  // The member's device reads and acknowledges its Welcome.
  const std::string ref = welcome.keyPackageRef;
  Response read = on(memberDevice, "GET", {groupId_, "welcomes", ref});
  ASSERT_EQ(read.status, 200) << read.body;
  groupWelcomeResultV1 stored;
  ASSERT_TRUE(base::DecodeJSONStrict(read.body, stored)) << read.body;
  // The Welcome stays "pending" until the device acknowledges it.
  EXPECT_EQ(stored.state, "pending");
  // The answer brings the control record along, and its hash is the one the Welcome names, so the
  // device can match the two.
  EXPECT_EQ(stored.control.recordHash, welcome.controlRecordHash);
  EXPECT_EQ(stored.descriptor.groupId, groupId_);
  // The two codes differ: an existing Welcome asked for under another group is
  // "welcome_not_found", a reference that does not exist is "group_object_not_found".
  EXPECT_EQ(Code(on(memberDevice, "GET", {mesh::dht::dhttest::RandomGroupID(), "welcomes", ref})), "welcome_not_found");
  EXPECT_EQ(Code(on(memberDevice, "GET", {groupId_, "welcomes", Ref("none")})), "group_object_not_found");
  // The acknowledgement has to name the hash of the Welcome that was read, beside the reference in
  // the path.
  groupWelcomeAckRequestV1 ack{1, welcome.welcomeHash};
  Response acked = on(memberDevice, "POST", {groupId_, "welcomes", ref, "ack"}, JSON(ack));
  EXPECT_EQ(acked.body, R"({"version":1,"disposition":"acknowledged","keyPackageRef":")" + ref + R"("})");
  // Repeating the acknowledgement is answered as a duplicate, so a device may send it again when
  // the first answer was lost.
  EXPECT_NE(on(memberDevice, "POST", {groupId_, "welcomes", ref, "ack"}, JSON(ack)).body.find("duplicate"),
            std::string::npos);
  EXPECT_EQ(on(memberDevice, "GET", {groupId_, "welcomes", ref, "ack"}).headers.Get("Allow"), "POST");
  // A Welcome is meant for one device. The member's plain session, without a device, does not get
  // it.
  EXPECT_EQ(Code(on(Session(member), "GET", {groupId_, "welcomes", ref})), "device_session_required");

  // Leave: the member files it, the owner claims it.
  const GroupLeaveRequest leave = LeaveRequest(groupId_, member, 1);
  Response filed = on(Session(member), "PUT", {groupId_, "leave"}, JSON(leave));
  // 202 because the request is only filed. The member stays in the group until a manager's
  // member_remove is accepted further down.
  EXPECT_EQ(filed.status, 202) << filed.body;
  EXPECT_EQ(filed.body, R"({"status":"pending"})");
  // Sent in two ways below: by the member, whose key does not match the request (400), and by the
  // owner itself, who may not leave its own group (422).
  GroupLeaveRequest ownerLeave = LeaveRequest(groupId_, owner_, 0);
  const GroupHomeHead now = relay_.runtime->controls()->GetHomeHead(ctx_, groupId_).value();
  const Identity ownerDevice = Device(owner_, "d1", ownerCredentialHash_);
  // A claim names the head it is based on. The zero hash is not the current head, so the first
  // claim is refused as stale.
  groupLeaveClaimRequestV1 stale{memberPub, std::string(64, '0')}, current{memberPub, now.stateHeadHash};
  ExpectAnswers({
      {"leave of another user", on(Session(member), "PUT", {groupId_, "leave"}, JSON(ownerLeave)), 400,
       "invalid_group_leave"},
      {"the owner's own leave", on(ownerSession, "PUT", {groupId_, "leave"}, JSON(ownerLeave)), 422,
       "invalid_group_control"},
      {"claim on a stale head", on(ownerDevice, "POST", {groupId_, "leave"}, JSON(stale)), 409, "group_leave_stale"},
      {"claim without a device", on(ownerSession, "POST", {groupId_, "leave"}, JSON(current)), 401,
       "device_session_required"},
      {"wrong method", on(ownerSession, "GET", {groupId_, "leave"}), 405, ""},
  });
  Response claimed = on(ownerDevice, "POST", {groupId_, "leave"}, JSON(current));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  GroupLeaveClaim claim;
  ASSERT_TRUE(base::DecodeJSONStrict(claimed.body, claim)) << claimed.body;
  EXPECT_EQ(claim.request.userPub, memberPub);
  // The devices the removal has to cover; the removal below names the same list.
  EXPECT_EQ(claim.targetDeviceIds, std::vector<std::string>{"m1"});
  // The claim ends 30000 after kNow, an exact value because the clock stands still.
  EXPECT_EQ(claim.expiresAt, kNow + 30000);

  // The owner removes the member through the control route; the member
  // keeps a read of the state up to its removal.
  const GroupHomeHead before = relay_.runtime->controls()->GetHomeHead(ctx_, groupId_).value();
  // Sequence 2 follows the join at 1 and chains to the head as it is after that join.
  const ControlSubmission removal =
      Membership(groupId_, 2, before.stateHeadHash, "member_remove", owner_, memberPub, {"m1"}, 2, "remove");
  groupControlSubmissionRequestV1 submit;
  submit.version = 1;
  submit.record = removal.record;
  submit.mlsCommit = base::Base64URLEncode(removal.mlsCommit);
  Response removed = on(ownerSession, "POST", {groupId_, "control"}, JSON(submit));
  ASSERT_EQ(removed.status, 200) << removed.body;
  groupControlResultV1 result;
  ASSERT_TRUE(base::DecodeJSONStrict(removed.body, result)) << removed.body;
  EXPECT_EQ(result.disposition, "accepted");
  EXPECT_EQ(result.head.controlSeq, 2u);
  // This control changes no relay set, so the answer has nothing to say about a route write, and
  // the member is absent rather than empty.
  EXPECT_EQ(removed.body.find("routeWrite"), std::string::npos);

  // The caller is no longer a member. Two controls exist, the add and the remove, so a limit of 1
  // leaves one more to fetch.
  Response recovery = on(Session(member), "GET", {groupId_, "state"}, "", "limit=1&includeMembers=false");
  ASSERT_EQ(recovery.status, 200) << recovery.body;
  groupStateResultV1 first;
  ASSERT_TRUE(base::DecodeJSONStrict(recovery.body, first)) << recovery.body;
  EXPECT_EQ(first.head.controlSeq, 2u);
  EXPECT_EQ(first.head.stateHeadHash, result.recordHash);
  ASSERT_EQ(first.controls.size(), 1u);
  EXPECT_TRUE(first.hasMore);
  EXPECT_TRUE(first.members.empty());
  EXPECT_FALSE(first.membersComplete);
  // The count is missing too, although an active member asking with includeMembers=false does get
  // one. A removed member learns nothing about who remains.
  EXPECT_FALSE(first.readyMemberCount);
  EXPECT_EQ(recovery.body.find("leaveRequests"), std::string::npos);
  // Continues after sequence 1 and gets the last control the member may see, its own removal.
  Response last = on(Session(member), "GET", {groupId_, "state"}, "", "afterControlSeq=1");
  groupStateResultV1 rest;
  ASSERT_TRUE(base::DecodeJSONStrict(last.body, rest)) << last.body;
  ASSERT_EQ(rest.controls.size(), 1u);
  EXPECT_EQ(rest.controls[0].record.action, "member_remove");
  EXPECT_FALSE(rest.hasMore);
  EXPECT_TRUE(rest.membersComplete);
  // For an active member a position past the head is an error (422). A removed member gets an
  // empty list instead.
  Response beyond = on(Session(member), "GET", {groupId_, "state"}, "", "afterControlSeq=5");
  EXPECT_NE(beyond.body.find(R"("controls":[])"), std::string::npos) << beyond.body;
  // The recovery read is limited to the state view; the member list is closed to a removed member.
  EXPECT_EQ(Code(on(Session(member), "GET", {groupId_, "members"})), "group_state_unauthorized");
}

// A join first checks that its actor may make the change, so that nobody
// reserves another user's key packages; that check is the store's own, in
// its order, so each refusal is the one the join itself gives.
TEST_F(GroupV2ReadViewsTest, JoinRefusalsBeforeAnyReservation) {
  const auto admin = NewIdentity(), member = NewIdentity(), stranger = NewIdentity();
  Creation c = NewCreation(relay_, owner_);
  // Replaces the descriptor with one that also names an admin. The relay set can stay, since its
  // group, its Home and its genesis head are the same.
  c.request.descriptor = Genesis(c.groupId, owner_, FixedHome().NodeID(), {admin.ServerPub()});
  ASSERT_EQ(On(Device(owner_, "d1", c.credentialHash), "PUT", {c.groupId}, JSON(c.request)).status, 201);
  const std::string group = c.groupId;
  const DeviceCredentialRecord cred = Credential(member, "m1", 1, NewIdentity());
  // Key package references are relay-wide: tags of this member only.
  const std::string kp1 = "kp-1:" + member.ServerPub(), kp2 = "kp-2:" + member.ServerPub();
  // Two packages: the first is consumed by the accepted join, the second is used only in joins
  // that must fail and so has to be still listed at the end.
  for (const std::string& tag : {kp1, kp2}) {
    const groupKeyPackagePublishRequestV1 publish{1, cred, KeyPackage(member, "m1", CredentialHash(cred), tag)};
    ASSERT_EQ(On(Device(member, "m1", CredentialHash(cred)), "POST", {group, "key-packages"}, JSON(publish)).status,
              201);
  }
  // Counts the member's packages through the listing route. A reserved or consumed package drops
  // out of the list, so this number shows whether a refused join took anything.
  auto available = [&] {
    groupKeyPackageListResultV1 list;
    Response w =
        On(Session(member), "GET", {group, "key-packages"}, "", "targetPub=" + member.ServerPub() + "&deviceId=m1");
    EXPECT_TRUE(base::DecodeJSONStrict(w.body, list)) << w.body;
    return list.keyPackages.size();
  };
  // The member_add of `actor` at `seq` with one Welcome for Ref(tag).
  auto join = [&](const unsea::SigningIdentity& actor, const std::string& groupId, uint64_t seq,
                  const std::string& previous, std::string_view tag) {
    const ControlSubmission add =
        Membership(groupId, seq, previous, "member_add", actor, member.ServerPub(), {"m1"}, 1, tag);
    groupMembershipJoinRequestV1 req;
    req.version = 1;
    req.control.version = 1;
    req.control.record = add.record;
    req.control.mlsCommit = base::Base64URLEncode(add.mlsCommit);
    // The tag chooses the key package, and the record's hash binds the Welcome to this very
    // control.
    req.welcomes = {{Welcome(groupId, member, "m1", tag, GroupControlRecordHash(add.record).value(), 1), ""}};
    return On(Session(actor), "POST", {groupId, "joins"}, JSON(req));
  };

  const std::string unknown = mesh::dht::dhttest::RandomGroupID();
  // Three refusals by the same actor, which differ only in the group: not held here (404),
  // malformed (422), and held but without the stranger as a member (403).
  ExpectAnswers({
      {"a group this Home does not hold", join(stranger, unknown, 1, kGenesis, kp1), 404, "group_object_not_found"},
      {"a malformed group id", join(stranger, "not-a-group", 1, kGenesis, kp1), 422, "invalid_group_control"},
      {"a non-member", join(stranger, group, 1, kGenesis, kp1), 403, "group_control_unauthorized"},
  });
  EXPECT_EQ(available(), 2u);  // nothing was reserved

  // The admin's join is accepted; repeated after the owner demoted the
  // admin, it is the duplicate it was.
  Response accepted = join(admin, group, 1, kGenesis, kp1);
  // The admin named in the descriptor may add members without being the owner.
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  groupMembershipJoinResultV1 first;
  ASSERT_TRUE(base::DecodeJSONStrict(accepted.body, first)) << accepted.body;
  groupControlSubmissionRequestV1 demote;
  demote.version = 1;
  demote.record = Control(group, 2, first.control.recordHash, "role_set", owner_);
  // The target fields are filled in after Control built the record, which is why the record is
  // signed once more below.
  demote.record.targetUserPub = admin.ServerPub();
  demote.record.targetRole = "member";
  SignControl(demote.record, owner_);
  ASSERT_EQ(On(Session(owner_), "POST", {group, "control"}, JSON(demote)).status, 200);
  // Built from the same inputs at sequence 1, so it is the record already stored. The duplicate is
  // recognised before the actor's present role is looked at; otherwise the demoted admin would get
  // 403.
  Response repeated = join(admin, group, 1, kGenesis, kp1);
  EXPECT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_NE(repeated.body.find(R"("disposition":"duplicate")"), std::string::npos) << repeated.body;
  EXPECT_TRUE(repeated.body.ends_with(R"("welcomeDispositions":["duplicate"]})")) << repeated.body;
  // A demoted admin may not add anyone new.
  EXPECT_EQ(Code(join(admin, group, 3, GroupControlRecordHash(demote.record).value(), kp2)),
            "group_control_unauthorized");

  // The accepted record at a position no longer matches its stored hash:
  // the store is unavailable, before any question of who asks.
  const std::string corrupt =
      "UPDATE group_v2_control_records SET record_hash = $2 WHERE group_id = $1 AND control_seq = 1";
  // Replaces the stored hash of the join at sequence 1, the position the next request asks for.
  ASSERT_TRUE(pool().Exec(ctx_, corrupt, {group, std::string(64, 'f')}));
  Response unavailable = join(stranger, group, 1, kGenesis, kp2);
  // Restored before any check of the answer, so a failing expectation cannot leave the damaged row
  // behind for the count below.
  ASSERT_TRUE(pool().Exec(ctx_, corrupt, {group, first.control.recordHash}));
  EXPECT_EQ(unavailable.status, 503) << unavailable.body;
  EXPECT_EQ(unavailable.body,
            R"({"code":"group_control_unavailable","message":"The Group V2 control store is temporarily unavailable.",)"
            R"("retryAfterMs":1000})"
            "\n");
  // Two packages at the start, one consumed by the accepted join. The refused join of the demoted
  // admin and the one on the damaged row both named kp-2 and left it alone.
  EXPECT_EQ(available(), 1u);  // kp-2 is still free
}

// What the membership stores hold and no longer passes their own checks is
// answered as a store that is temporarily unavailable.
TEST_F(GroupV2ReadViewsTest, StoredMembershipStateFailuresAreUnavailable) {
  const auto member = NewIdentity();
  const DeviceCredentialRecord cred = Credential(member, "m1", 1, NewIdentity());
  // Key package references are relay-wide: tags of this member only.
  const std::string kpA = "kp-a:" + member.ServerPub(), kpB = "kp-b:" + member.ServerPub();
  for (const std::string& tag : {kpA, kpB}) {
    const groupKeyPackagePublishRequestV1 publish{1, cred, KeyPackage(member, "m1", CredentialHash(cred), tag)};
    ASSERT_EQ(On(Device(member, "m1", CredentialHash(cred)), "POST", {groupId_, "key-packages"}, JSON(publish)).status,
              201);
  }
  // The join is made ready in full before the stored rows are changed, so it is correct in itself
  // and the stored data causes the failure.
  const GroupHomeHead head = relay_.runtime->controls()->GetHomeHead(ctx_, groupId_).value();
  const ControlSubmission add =
      Membership(groupId_, 1, head.stateHeadHash, "member_add", owner_, member.ServerPub(), {"m1"}, 1, kpA);
  groupMembershipJoinRequestV1 join;
  join.version = 1;
  join.control.version = 1;
  join.control.record = add.record;
  join.control.mlsCommit = base::Base64URLEncode(add.mlsCommit);
  join.welcomes = {{Welcome(groupId_, member, "m1", kpA, GroupControlRecordHash(add.record).value(), 1), ""}};

  // kp-a's stored hash no longer matches its record; kp-b's record no
  // longer carries a valid signature.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE group_v2_key_packages SET record_hash = $2 WHERE key_package_ref = $1",
                          {Ref(kpA), std::string(64, 'f')}));
  // The signature is a genuine one by the same member, taken from a different package. It is well
  // formed and fails only because it does not belong to this record.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE group_v2_key_packages SET record_json = jsonb_set(record_json, '{signature}', "
                          "to_jsonb($2::text)) WHERE key_package_ref = $1",
                          {Ref(kpB), KeyPackage(member, "m1", CredentialHash(cred), "kp-c").signature}));
  const std::string unavailable =
      R"({"code":"group_control_unavailable","message":"The Group V2 control store is temporarily unavailable.",)"
      R"("retryAfterMs":1000})"
      "\n";
  // Names kp-a, whose stored hash no longer matches. The owner's request is not at fault, so the
  // answer is a 503 with a delay for a retry and not a 4xx.
  Response reserved = On(Session(owner_), "POST", {groupId_, "joins"}, JSON(join));
  EXPECT_EQ(reserved.status, 503) << reserved.body;
  EXPECT_EQ(reserved.body, unavailable);
  Response listed =
      On(Session(owner_), "GET", {groupId_, "key-packages"}, "", "targetPub=" + member.ServerPub() + "&deviceId=m1");
  // The listing fails as a whole. It does not leave out the damaged packages and return a shorter
  // list, which would look like a member without packages.
  EXPECT_EQ(listed.status, 503) << listed.body;
  EXPECT_EQ(listed.body, unavailable);
}

}  // namespace
}  // namespace qel::groupv2
