// The mesh-peer Group routes and the Group transit route on the real
// schema: relays composed over the test database, requests handed to the
// handlers with the calling relay in the request context, as the peer
// wrapper leaves it after checking the session and the request signature.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/api/server.hpp"
#include "qel/auth/client_verify.hpp"
#include "qel/base/http/head_only_testing.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/config/scoped_env.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/home_durable_receipt.hpp"
#include "qel/groupv2/home/home_settlement_intake.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/home/inbox_durable_receipt.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/home/settlement_receipt.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/ingress/ingress_testing.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/groupv2/runtime/runtime_testing.hpp"
#include "qel/mesh/peers/peer_routes.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"
#include "qel/mesh/peers/peers_component.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using base::http::Request;
using base::http::Response;
using namespace hometest;
using ingresstest::FixedTable;
using mesh::dht::dhttest::TestPolicy;

constexpr std::string_view kKeyPath = "/api/mesh/v1/groups/inbox-transport-key";
constexpr std::string_view kNoPeer =
    R"({"code":"peer_unauthorized","message":"An authenticated mesh peer session is required."})"
    "\n";

// What the server answers for a route's reply: a park's continuation runs
// as it would at the park's deadline.
Response Answered(base::http::Reply reply, Request& r) {
  while (reply.kind() == base::http::Reply::Kind::kPark) {
    base::http::Reply next = reply.park()->then(r, base::http::WakeReason::kTimeout);
    reply = std::move(next);
  }
  EXPECT_EQ(reply.kind(), base::http::Reply::Kind::kResponse);
  return std::move(reply.response());
}

std::string Code(const Response& w) {
  auto at = w.body.find("\"code\":\"");
  return at == std::string::npos ? "" : w.body.substr(at + 8, w.body.find('"', at + 8) - at - 8);
}
std::string MessageOf(const Response& w) {
  auto at = w.body.find("\"message\":\"");
  return at == std::string::npos ? "" : w.body.substr(at + 11, w.body.find('"', at + 11) - at - 11);
}

struct Keys {
  std::string pub, priv;
};
Keys KeysOfByte(uint8_t b) {
  auto pair = unsea::GenerateRandomPair(ConstantRandom(b)).value();
  return {pair.pub, pair.priv};
}

// The next hop's transit route in this process, called as `from`.
struct InProcessPoster final : GroupTransitJSONPoster {
  mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context&,
                                                                  const mesh::transport::ForwardTarget& target,
                                                                  std::string_view path, std::string_view body,
                                                                  int64_t) override {
    ++posts;
    EXPECT_EQ(path, "/api/mesh/v1/groups/transit");
    Response w = next(std::string(body));
    if (w.status != 200) {
      mesh::transport::ForwardError fe;
      fe.code = Code(w);
      fe.httpStatus = w.status;
      fe.remoteCode = true;
      if (w.status == 410 || w.status == 422) fe.classification = mesh::transport::ForwardClassification::kPermanent;
      return {{}, fe.ToError()};
    }
    return {{w.status, w.body, target.advertisement}, std::nullopt};
  }
  std::function<Response(std::string)> next;
  int posts = 0;
};

struct RelayOptions {
  bool composed = true;  // false: no Group V2 runtime at all
  bool home = true;
  bool inbox = true;
  std::shared_ptr<mesh::dht::MultihopRoutingTable> transitRouting;
  std::shared_ptr<GroupTransitJSONPoster> transitPoster;
  int64_t maxHops = 0;  // QELSERVER_MESH_MAX_HOPS; 0: unset
};

class GroupV2PeerRoutesTest : public testsupport::SchemaTest {
 protected:
  struct Relay {
    unsea::SigningIdentity id;
    std::unique_ptr<GroupV2Runtime> runtime;
    std::unique_ptr<GroupV2Routes> routes;
  };

  Relay Compose(const Keys& keys, RelayOptions ro) {
    Relay relay;
    relay.id = unsea::SigningIdentity::Create(keys.pub, keys.priv).value();
    if (ro.composed) {
      GroupV2Runtime::Options o;
      o.db = PoolPtr();
      o.features = features_;
      o.serverPub = keys.pub;
      o.serverPriv = keys.priv;
      o.endpointPolicy = TestPolicy();
      o.authority = std::make_shared<AuthorityStore>(PoolPtr());
      o.meshWired = true;
      o.groupHome = ro.home;
      o.groupInbox = ro.inbox;
      o.clock = clock_;
      runtimetest::WireDelivery(o, PoolPtr(), TestPolicy());
      o.wiring.transitRouting = ro.transitRouting ? ro.transitRouting : std::make_shared<FixedTable>();
      o.wiring.transitPoster = ro.transitPoster;
      o.wiring.maxHops = ro.maxHops;
      auto rt = GroupV2Runtime::Create(std::move(o));
      EXPECT_TRUE(rt) << rt.error().Text();
      relay.runtime = std::move(*rt);
    }
    relay.routes =
        std::make_unique<GroupV2Routes>(GroupV2Routes::Options{relay.runtime.get(), features_, nullptr, clock_});
    return relay;
  }
  Relay ComposeInbox(RelayOptions ro = {}) { return Compose(KeysOfByte(0x55), std::move(ro)); }

  // A request as the peer wrapper hands it on; no peer when `from` is null.
  static Request Call(std::string method, const unsea::SigningIdentity* from, std::string body = "",
                      std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.rawQuery = std::move(query);
    if (from) {
      r.ctx = r.ctx.WithValue(mesh::kMeshPeerContextKey,
                              mesh::AuthenticatedMeshPeer{"session", from->NodeID(), from->ServerPub(), "qel-mesh/1",
                                                          kNow + kHour, "request"});
    }
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/json");
      r.headers.Set("Content-Length", std::to_string(body.size()));
    }
    r.body = std::move(body);
    return r;
  }
  template <class T>
  static std::string JSON(const T& v) {
    return base::EncodeJSON(v).value();
  }

  // A batch of the Home for `inbox` to user 1's devices, whose delivery
  // route names the Inbox; sealed to the Inbox's current key.
  struct Delivery {
    GroupDeliveryBatch batch;
    SealedGroupDeliveryBatch sealed;
  };
  // Signed by `signer` as its Home (default: the group's Home), while the
  // Inbox knows the group as homed at FixedHome().
  Delivery NewDelivery(const Relay& inbox, std::string_view mls = "mls-application-message", std::string routeHash = "",
                       const unsea::SigningIdentity* signer = nullptr) {
    const auto home = signer ? *signer : FixedHome();
    KnowGroupHome(FixedHome());
    const auto user = IdentityOfByte(0x61);
    auto route = runtimetest::DeliveryRoute(user, 2, inbox.id);
    // Stored here; this relay has no DHT to replicate it to.
    auto published = inbox.runtime->PublishGroupDeliveryRoute(ctx_, At(kNow), route);
    EXPECT_FALSE(published.publication.recordHash.empty());
    // Each test's messages are its own in the shared database.
    auto envelope = Application(FixedOwner(), FixedDevice(), mls);
    envelope.groupId = groupId_;
    envelope.messageId = messageId_;
    SignApplication(envelope, FixedDevice());
    GroupDeliveryBatchPayload p =
        BatchPayload(envelope, Credential(FixedOwner(), FixedDevice(), "phone", kNow - kHour, kNow + 60 * kDay),
                     inbox.id.NodeID(), user);
    p.recipients[0].routeEpoch = 2;
    p.recipients[0].routeRecordHash = routeHash.empty() ? published.publication.recordHash : routeHash;
    Delivery d;
    d.batch = NewGroupDeliveryBatch(home, p).value();
    auto key = inbox.runtime->transportKeys()->Current(ctx_, At(kNow));
    EXPECT_TRUE(key) << key.error().Text();
    d.sealed = SealGroupDeliveryBatch(*key, d.batch, At(kNow), {}, ConstantRandom(0x21)).value();
    return d;
  }

  // The relays of this database know groupId_ as FixedOwner()'s group
  // homed at `home`, as an Inbox that has met the group does.
  void KnowGroupHome(const unsea::SigningIdentity& home) {
    AuthorityStore authority(PoolPtr());
    auto projected =
        authority.PutConfirmed(ctx_, {groupId_, 0, FixedOwner().ServerPub(), kGenesis, 1, false}, std::nullopt);
    EXPECT_TRUE(projected) << projected.error().Text();
    mesh::dht::RecordStore records(PoolPtr(), clock_);
    auto stored = records.PutGroupRelaySet(ctx_, RelaySetOf(1, home), FixedOwner().ServerPub(),
                                           {std::nullopt, mesh::dht::dhttest::RouteOptions()});
    EXPECT_TRUE(stored) << stored.error().Text();
  }
  int64_t Stored() {
    base::pg::Rows holder;
    auto row =
        pool().QueryRow(ctx_, "SELECT count(*) FROM group_v2_inbox_bodies WHERE group_id = $1", {groupId_}, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // A settlement of `inbox` for a batch of the Home.
  static GroupDeliverySettlement Settlement(const unsea::SigningIdentity& inbox, int64_t expiresAt = kNow + kHour) {
    GroupDeliverySettlementPayload s;
    s.batchId = base::Sha256Hex("batch");
    s.homeNodeId = FixedHome().NodeID();
    s.settlementSeq = 1;
    s.settledAt = kNow - kMinute;
    s.expiresAt = expiresAt;
    s.terminalRecipients = {{Token(0x01), "processed"}};
    return NewGroupDeliverySettlement(inbox, s).value();
  }

  // A group of FixedOwner() held at `home` (relay epoch 1, MLS epoch 3),
  // whose device "phone" may send, and its signed relay set naming `home`.
  mesh::dht::GroupRelaySetRecord SeedHomeGroup(const Relay& home) {
    const auto owner = FixedOwner();
    auto exec = [&](std::string_view sql, const base::pg::Params& params) {
      auto r = pool().Exec(ctx_, sql, params);
      EXPECT_TRUE(r) << r.error().Text();
    };
    exec(R"(INSERT INTO group_v2_home_heads (group_id, last_group_seq, control_seq, mls_epoch, state_head_hash,
      owner_pub, relay_epoch, primary_node_id, replica_node_ids, descriptor_hash, forked, closed, updated_at)
      VALUES ($1, 4, 4, 3, $2, $3, 1, $4, '[]'::jsonb, $5, false, false, $6))",
         {groupId_, base::Sha256Hex("state-head"), owner.ServerPub(), home.id.NodeID(), base::Sha256Hex("descriptor"),
          kNow - kHour});
    exec(R"(INSERT INTO group_v2_members (group_id, user_pub, role, active, joined_control_seq, removed_control_seq,
      updated_at) VALUES ($1, $2, 'member', true, 0, NULL, $3))",
         {groupId_, owner.ServerPub(), kNow - kHour});
    exec(R"(INSERT INTO group_v2_member_devices (group_id, user_pub, device_id, active, ready, added_control_seq,
      removed_control_seq, updated_at) VALUES ($1, $2, 'phone', true, true, 0, NULL, $3))",
         {groupId_, owner.ServerPub(), kNow - kHour});
    EXPECT_TRUE(home.runtime->credentialStore()->Put(ctx_, Credential(owner, FixedDevice(), "phone"), {}));
    AuthorityStore authority(PoolPtr());
    EXPECT_TRUE(authority.PutConfirmed(ctx_, {groupId_, 0, owner.ServerPub(), kGenesis, 1, false}, std::nullopt));
    return RelaySetOf(1, home.id);
  }
  mesh::dht::GroupRelaySetRecord RelaySetOf(uint64_t epoch, const unsea::SigningIdentity& primary) {
    auto set = mesh::dht::dhttest::RelaySet(FixedOwner(), groupId_, epoch, primary);
    mesh::dht::dhttest::SignSet(set, FixedOwner());
    return set;
  }
  // Another message of the group, under its own id.
  GroupApplicationEnvelope SentAs(const std::string& messageId) {
    GroupApplicationEnvelope e = Sent();
    e.messageId = messageId;
    SignApplication(e, FixedDevice());
    return e;
  }
  // groupId_'s delivery at `home` lags: one message taken at the door itself,
  // which reads no lag, then 128 more after it, so that the message the
  // lead places back has yet to be planned.
  void MakeLagging(const Relay& home, const mesh::dht::GroupRelaySetRecord& set) {
    ASSERT_TRUE(home.runtime->homeIntake()->AcceptSubmitted(ctx_, GroupHomeSubmission{1, set, Sent()},
                                                            GroupHomeRoad::kPeer, At(kNow)));
    ASSERT_TRUE(pool().Exec(ctx_, R"(INSERT INTO group_v2_messages
      SELECT (jsonb_populate_record(m, jsonb_build_object('group_seq', m.group_seq + g,
                                                          'message_id', m.message_id || '-' || g))).*
        FROM group_v2_messages m, generate_series(1, 128) g WHERE m.group_id = $1)",
                            {groupId_}));
    ASSERT_TRUE(pool().Exec(
        ctx_, "UPDATE group_v2_home_heads SET last_group_seq = last_group_seq + 128 WHERE group_id = $1", {groupId_}));
  }
  GroupApplicationEnvelope Sent(std::string_view mls = "mls-application-message", uint64_t mlsEpoch = 3,
                                int64_t expiresAt = kNow + kDay) {
    auto e = Application(FixedOwner(), FixedDevice(), mls, kNow - kMinute, expiresAt);
    e.groupId = groupId_;
    e.messageId = messageId_;
    e.mlsEpoch = mlsEpoch;
    SignApplication(e, FixedDevice());
    return e;
  }

  GroupTransitEnvelope Envelope(const unsea::SigningIdentity& origin, const unsea::SigningIdentity& target,
                                GroupTransitKind kind, GroupTransitPayload payload, int64_t expiresAt,
                                int64_t hopLimit = 4) {
    auto e = NewGroupTransitEnvelope(origin, target.NodeID(), target.ServerPub(), kind, std::move(payload), hopLimit,
                                     At(kNow - kMinute), At(expiresAt))
                 .value();
    return AdvanceGroupTransitEnvelope(origin.NodeID(), e).value();
  }

  base::Context ctx_ = base::Context::Background();
  std::map<std::string, bool> features_ = {{std::string(config::FlagGroupV2Enabled), true},
                                           {std::string(config::FlagGroupV2DeliveryEnabled), true}};
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::string groupId_ = mesh::dht::dhttest::RandomGroupID();
  std::string messageId_ = "m-" + mesh::dht::dhttest::RandomGroupID();
};

struct Route {
  std::string name;
  std::function<Response(const GroupV2Routes&, Request&)> handler;
  std::string method;
};
template <auto handler>
Response Serve(const GroupV2Routes& s, Request& r) {
  return Answered((s.*handler)(r), r);
}
const std::vector<Route> kRoutes = {
    {"submit", Serve<&GroupV2Routes::HandleGroupV2HomeSubmit>, "POST"},
    {"inbox-transport-key", Serve<&GroupV2Routes::HandleGroupV2InboxTransportKey>, "GET"},
    {"deliver", Serve<&GroupV2Routes::HandleGroupV2InboxDeliver>, "POST"},
    {"settlements", Serve<&GroupV2Routes::HandleGroupV2Settlement>, "POST"},
    {"transit", Serve<&GroupV2Routes::HandleGroupV2Transit>, "POST"},
};

// Who may call, with which method, and on which relay each route serves.
TEST_F(GroupV2PeerRoutesTest, CallerMethodAndAvailability) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    Request anonymous = Call(route.method, nullptr, "{}");
    Response w = route.handler(*inbox.routes, anonymous);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, kNoPeer);
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");

    Request wrong = Call(route.method == "GET" ? "POST" : "GET", &home);
    w = route.handler(*inbox.routes, wrong);
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.headers.Get("Allow"), route.method);
    EXPECT_EQ(w.body, R"({"error":"method_not_allowed"})"
                      "\n");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  }

  // Without the runtime every route is unavailable, each in its own words.
  Relay bare = Compose(KeysOfByte(0x56), {.composed = false});
  const std::map<std::string, std::string> unavailable = {
      {"submit", "The Group V2 Home role is not available on this server."},
      {"inbox-transport-key", "The Group V2 Inbox role is not available on this server."},
      {"deliver", "The Group V2 Inbox drain path is not available on this server."},
      {"settlements", "The Group V2 Home settlement drain path is not available on this server."},
      {"transit", "Group V2 is disabled on this relay."}};
  for (const Route& route : kRoutes) {
    Request r = Call(route.method, &home, route.method == "POST" ? "{}" : "");
    Response w = route.handler(*bare.routes, r);
    EXPECT_EQ(w.status, 404) << route.name;
    EXPECT_EQ(Code(w), "group_unavailable") << route.name;
    EXPECT_EQ(MessageOf(w), unavailable.at(route.name)) << route.name;
  }

  // With Group delivery switched off, batches and settlements under way
  // still drain; no new transport key is handed out.
  features_[std::string(config::FlagGroupV2DeliveryEnabled)] = false;
  Relay off = ComposeInbox();
  Request key = Call("GET", &home, "", "nodeId=" + off.id.NodeID());
  Response w = off.routes->HandleGroupV2InboxTransportKey(key);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(MessageOf(w), "New Group V2 Inbox transport keys are disabled on this server.");
  Request submit = Call("POST", &home, "{}");
  w = Answered(off.routes->HandleGroupV2HomeSubmit(submit), submit);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(MessageOf(w), "New Group V2 Home writes are disabled on this server.");
  Request deliver = Call("POST", &home, JSON(NewDelivery(off).sealed));
  EXPECT_EQ(off.routes->HandleGroupV2InboxDeliver(deliver).status, 201);
  const auto someInbox = FixedInbox();
  Request settle = Call("POST", &someInbox, JSON(Settlement(someInbox)));
  Response settled = off.routes->HandleGroupV2Settlement(settle);
  EXPECT_EQ(Code(settled), "group_target_mismatch") << settled.body;  // served: this relay is not that Home
}

TEST_F(GroupV2PeerRoutesTest, TransportKeyQuery) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();
  const std::string self = inbox.id.NodeID();
  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"nodeId=" + self, 200, ""},
      {"", 400, "invalid_target"},
      {"nodeId=" + self + "&nodeId=" + self, 400, "invalid_target"},
      {"nodeId=" + self + "&extra=1", 400, "invalid_target"},
      {"nodeId=%20%20", 400, "invalid_target"},
      {"nodeid=" + self, 400, "invalid_target"},
      {"nodeId=%20" + self, 409, "group_target_mismatch"},
      {"nodeId=" + home.NodeID(), 409, "group_target_mismatch"},
  };
  for (const Case& c : cases) {
    Request r = Call("GET", &home, "", c.query);
    Response w = inbox.routes->HandleGroupV2InboxTransportKey(r);
    EXPECT_EQ(w.status, c.status) << c.query << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.query;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store") << c.query;
  }
  Request r = Call("GET", &home, "", "nodeId=" + self);
  Response w = inbox.routes->HandleGroupV2InboxTransportKey(r);
  GroupInboxTransportKey key;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, key)) << w.body;
  EXPECT_EQ(key.nodeId, self);
  EXPECT_TRUE(ValidateGroupInboxTransportKey(key, At(kNow), {}));
  EXPECT_FALSE(w.body.ends_with("\n"));
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(GroupV2PeerRoutesTest, DeliverStoresOnceAndAnswersWithTheSignedReceipt) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();
  Delivery d = NewDelivery(inbox);
  for (int status : {201, 200}) {
    Request r = Call("POST", &home, JSON(d.sealed));
    Response w = inbox.routes->HandleGroupV2InboxDeliver(r);
    ASSERT_EQ(w.status, status) << w.body;
    EXPECT_FALSE(w.body.ends_with("\n"));
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
    GroupInboxDurableReceipt receipt;
    ASSERT_TRUE(base::DecodeJSONStrict(w.body, receipt)) << w.body;
    EXPECT_TRUE(
        ValidateGroupInboxDurableReceipt(receipt, At(kNow), {}, d.sealed.batchId, home.NodeID(), inbox.id.NodeID(), 1));
  }
}

TEST_F(GroupV2PeerRoutesTest, DeliverProblems) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();
  Delivery d = NewDelivery(inbox);
  struct Case {
    std::string name;
    std::function<SealedGroupDeliveryBatch()> sealed;
    const unsea::SigningIdentity* from;
    int status;
    std::string code;
  };
  const auto stranger = IdentityOfByte(0x71);
  const std::vector<Case> cases = {
      {"another Inbox",
       [&] {
         auto s = d.sealed;
         s.targetInboxNodeId = home.NodeID();
         return s;
       },
       &home, 409, "group_target_mismatch"},
      {"ciphertext changed",
       [&] {
         auto s = d.sealed;
         s.ciphertext[5] = s.ciphertext[5] == 'A' ? 'B' : 'A';
         return s;
       },
       &home, 422, "invalid_group_delivery"},
      {"key the Inbox never held",
       [&] {
         auto s = d.sealed;
         s.transportKeyId = Token(0x09);
         return s;
       },
       &home, 409, "group_inbox_transport_key_stale"},
      // The seal opens, but the relay handing it over is not its Home.
      {"carried by another relay", [&] { return d.sealed; }, &stranger, 422, "group_home_peer_mismatch"},
  };
  for (const Case& c : cases) {
    Request r = Call("POST", c.from, JSON(c.sealed()));
    Response w = inbox.routes->HandleGroupV2InboxDeliver(r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.name;
  }

  // A relay other than the group's Home signs a batch for the group id and
  // hands it over itself: it is that relay's own, kept apart from the
  // group's Home's. A group this Inbox never met needs no relay set.
  EXPECT_EQ(Stored(), 0);
  const std::string known = groupId_, message = messageId_;
  messageId_ = "m-forged";
  Delivery forged = NewDelivery(inbox, "forged", "", &stranger);
  Request injected = Call("POST", &stranger, JSON(forged.sealed));
  EXPECT_EQ(inbox.routes->HandleGroupV2InboxDeliver(injected).status, 201);
  groupId_ = mesh::dht::dhttest::RandomGroupID();
  Delivery unknown = NewDelivery(inbox);
  Request unresolved = Call("POST", &home, JSON(unknown.sealed));
  EXPECT_EQ(inbox.routes->HandleGroupV2InboxDeliver(unresolved).status, 201);
  groupId_ = known;
  messageId_ = message;

  // The stale-key answer carries the key to seal to.
  auto s = d.sealed;
  s.transportKeyId = Token(0x09);
  Request stale = Call("POST", &home, JSON(s));
  Response w = inbox.routes->HandleGroupV2InboxDeliver(stale);
  EXPECT_TRUE(w.body.starts_with(
      R"({"problem":{"code":"group_inbox_transport_key_stale","message":"The sealed batch uses an unavailable Inbox transport key."},"currentTransportKey":{)"))
      << w.body;
  // A relay that publishes no keys does not offer one.
  Relay noKeys = ComposeInbox({.inbox = false});
  Request again = Call("POST", &home, JSON(s));
  w = noKeys.routes->HandleGroupV2InboxDeliver(again);
  EXPECT_EQ(w.status, 404) << w.body;
  EXPECT_EQ(MessageOf(w), "The retained Inbox transport key is not available for this drain request.");

  // The same message with other content under a new batch.
  Delivery other = NewDelivery(inbox, "other-content");
  Request first = Call("POST", &home, JSON(d.sealed));
  ASSERT_EQ(inbox.routes->HandleGroupV2InboxDeliver(first).status, 201);
  Request conflicting = Call("POST", &home, JSON(other.sealed));
  w = inbox.routes->HandleGroupV2InboxDeliver(conflicting);
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Code(w), "group_batch_conflict");

  // A recipient route other than the one the Home used: the mesh route
  // problem, with its Retry-After.
  messageId_ = "m-other-route";
  Request unrouted = Call("POST", &home, JSON(NewDelivery(inbox, "mls", base::Sha256Hex("another route")).sealed));
  w = inbox.routes->HandleGroupV2InboxDeliver(unrouted);
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Code(w), "route_conflict");  // same epoch, other record
  EXPECT_EQ(w.headers.Get("Retry-After"), "1");

  // A batch whose expiry is now has expired.
  clock_->Set(d.sealed.expiresAt);
  Request late = Call("POST", &home, JSON(d.sealed));
  w = inbox.routes->HandleGroupV2InboxDeliver(late);
  EXPECT_EQ(w.status, 410) << w.body;
  EXPECT_EQ(MessageOf(w), "The sealed Group delivery batch has expired.");
}

// The body bound of the deliver route (384 KiB): exactly the limit is read,
// one byte more is not, and a declared length above it is refused before
// the body is looked at.
TEST_F(GroupV2PeerRoutesTest, DeliverBodyBound) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();
  Delivery d = NewDelivery(inbox);
  std::string padded = JSON(d.sealed);
  padded.append(393216 - padded.size(), ' ');
  Request exact = Call("POST", &home, padded);
  EXPECT_EQ(inbox.routes->HandleGroupV2InboxDeliver(exact).status, 201);
  Request over = Call("POST", &home, padded + " ");
  Response w = inbox.routes->HandleGroupV2InboxDeliver(over);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, R"({"code":"payload_too_large","message":"The Group V2 request exceeds the operation body limit."})"
                    "\n");
  Request declared = Call("POST", &home, JSON(d.sealed));
  declared.headers.Set("Content-Length", "393217");
  EXPECT_EQ(inbox.routes->HandleGroupV2InboxDeliver(declared).status, 413);
}

TEST_F(GroupV2PeerRoutesTest, SettlementProblems) {
  Relay home = Compose(KeysOfByte(0x33) /* FixedHome */, {});
  ASSERT_EQ(home.id.NodeID(), FixedHome().NodeID());
  const auto inbox = FixedInbox();
  const auto stranger = IdentityOfByte(0x71);
  auto badSignature = Settlement(inbox);
  badSignature.signature = Settlement(stranger).signature;
  struct Case {
    std::string name;
    GroupDeliverySettlement settlement;
    const unsea::SigningIdentity* from;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"expires now", Settlement(inbox, kNow), &inbox, 410, "group_object_expired"},
      {"for another Home",
       [&] {
         GroupDeliverySettlementPayload p = Settlement(inbox);
         p.homeNodeId = inbox.NodeID();
         return NewGroupDeliverySettlement(inbox, p).value();
       }(),
       &inbox, 422, "group_target_mismatch"},
      // Refused before its signature is looked at.
      {"sent through another relay", badSignature, &stranger, 422, "group_inbox_peer_mismatch"},
      {"signature of another key", badSignature, &inbox, 422, "invalid_group_settlement"},
      {"batch unknown at this Home", Settlement(inbox), &inbox, 404, "group_unavailable"},
  };
  for (const Case& c : cases) {
    Request r = Call("POST", c.from, JSON(c.settlement));
    Response w = home.routes->HandleGroupV2Settlement(r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.name;
  }
  // The same door serves this relay's own settlement dispatcher, which
  // hands over only this relay's settlements. (A transit envelope binds
  // the settlement to its Home, its origin and its lifetime before the
  // door is reached.)
  auto own = home.runtime->settlements()->ApplySettlement(ctx_, Settlement(inbox), At(kNow));
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(ErrGroupSettlementSenderNotInbox)) << own.error().Text();
}

TEST_F(GroupV2PeerRoutesTest, SubmitIsDurableOnceAndReplayedAfter) {
  Relay home = Compose(KeysOfByte(0x33), {});
  const auto set = SeedHomeGroup(home);
  const auto ingress = IdentityOfByte(0x71);  // any relay may submit
  const groupHomeSubmissionV1 submission{1, set, Sent()};
  groupHomeDurableResultV1 first;
  for (int status : {201, 200}) {
    Request r = Call("POST", &ingress, JSON(submission));
    Response w = Answered(home.routes->HandleGroupV2HomeSubmit(r), r);
    ASSERT_EQ(w.status, status) << w.body;
    EXPECT_FALSE(w.body.ends_with("\n"));
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
    groupHomeDurableResultV1 result;
    ASSERT_TRUE(base::DecodeJSONStrict(w.body, result)) << w.body;
    EXPECT_EQ(result.disposition, "home_durable");
    EXPECT_EQ(result.homeNodeId, home.id.NodeID());
    EXPECT_EQ(result.relayEpoch, 1u);
    EXPECT_EQ(result.idempotentReplay, status == 200);
    if (status == 201) {
      first = result;
      EXPECT_EQ(result.groupSeq, 5u);
      EXPECT_EQ(result.durableAt, kNow);
    } else {
      EXPECT_EQ(result.groupSeq, first.groupSeq);
      EXPECT_EQ(result.durableAt, first.durableAt);
    }
  }
}

TEST_F(GroupV2PeerRoutesTest, SubmitProblems) {
  Relay home = Compose(KeysOfByte(0x33), {});
  const auto set = SeedHomeGroup(home);
  const auto ingress = IdentityOfByte(0x71);
  auto otherGroup = set;
  otherGroup.groupId = mesh::dht::dhttest::RandomGroupID();
  struct Case {
    std::string name;
    groupHomeSubmissionV1 submission;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"version 2", {2, set, Sent()}, 400, "invalid_group_submission"},
      {"relay set of another group", {1, otherGroup, Sent()}, 400, "invalid_group_submission"},
      {"expires now", {1, set, Sent("mls", 3, kNow)}, 410, "group_object_expired"},
      {"stale MLS epoch", {1, set, Sent("mls", 2)}, 409, "group_state_stale"},
  };
  for (const Case& c : cases) {
    Request r = Call("POST", &ingress, JSON(c.submission));
    Response w = Answered(home.routes->HandleGroupV2HomeSubmit(r), r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.name;
  }

  // A newer relay set is current: the older one is answered with it, as
  // a problem the submitting relay reads like any other.
  const auto newer = RelaySetOf(2, home.id);
  ASSERT_TRUE(home.runtime->relaySets()->Resolve(ctx_, groupId_, newer, At(kNow)));
  Request r = Call("POST", &ingress, JSON(groupHomeSubmissionV1{1, set, Sent()}));
  Response w = Answered(home.routes->HandleGroupV2HomeSubmit(r), r);
  ASSERT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  groupRouteStaleResultV1 stale;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, stale)) << w.body;
  EXPECT_EQ(stale.problem.code, "group_route_stale");
  EXPECT_EQ(stale.problem.retryAfterMs, 0);
  EXPECT_EQ(stale.currentRelaySet, newer);

  // A newer set that makes another relay the Home.
  const auto moved = RelaySetOf(3, IdentityOfByte(0x72));
  Request elsewhere = Call("POST", &ingress, JSON(groupHomeSubmissionV1{1, moved, Sent()}));
  w = Answered(home.routes->HandleGroupV2HomeSubmit(elsewhere), elsewhere);
  ASSERT_EQ(w.status, 409) << w.body;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, stale)) << w.body;
  EXPECT_EQ(stale.currentRelaySet, moved);
}

// The Home's intake rules hold alike on each road a message takes into it:
// the submit route, a transit envelope that ends here, and this relay's own
// ingress, which resolves the route itself.
TEST_F(GroupV2PeerRoutesTest, HomeIntakeRulesOnEveryRoad) {
  Relay home = Compose(KeysOfByte(0x33), {});
  const auto older = SeedHomeGroup(home);
  const auto origin = IdentityOfByte(0x71);
  auto viaSubmit = [&](const mesh::dht::GroupRelaySetRecord& set, const GroupApplicationEnvelope& e) {
    Request r = Call("POST", &origin, JSON(groupHomeSubmissionV1{1, set, e}));
    return Answered(home.routes->HandleGroupV2HomeSubmit(r), r);
  };
  auto viaTransit = [&](const mesh::dht::GroupRelaySetRecord& set, const GroupApplicationEnvelope& e) {
    GroupTransitPayload p;
    p.homeSubmission = GroupHomeSubmission{1, set, e};
    Request r =
        Call("POST", &origin, JSON(Envelope(origin, home.id, GroupTransitKind::kHomeSubmission, p, e.expiresAt)));
    return Answered(home.routes->HandleGroupV2Transit(r), r);
  };
  // A client of this relay, through its ingress.
  auto viaIngress = [&](const mesh::dht::GroupRelaySetRecord& hint, const GroupApplicationEnvelope& e) {
    return home.runtime->ingress()->Submit(ctx_, FixedOwner().ServerPub(), groupId_,
                                           groupClientSubmissionV1{1, e, std::nullopt, "", hint, std::nullopt});
  };
  auto messages = [&] {
    base::pg::Rows holder;
    return pool()
        .QueryRow(ctx_, "SELECT count(*) FROM group_v2_messages WHERE group_id = $1", {groupId_}, holder)
        ->Int(0);
  };
  auto setEpoch = [&](uint64_t epoch, bool head) {
    ASSERT_TRUE(home.runtime->relaySets()->Resolve(ctx_, groupId_, RelaySetOf(epoch, home.id), At(kNow)));
    AuthorityStore authority(PoolPtr());
    ASSERT_TRUE(authority.PutConfirmed(ctx_, {groupId_, epoch, FixedOwner().ServerPub(), kGenesis, epoch, false},
                                       std::nullopt));
    if (head) {
      ASSERT_TRUE(pool().Exec(ctx_, "UPDATE group_v2_home_heads SET relay_epoch = $2 WHERE group_id = $1",
                              {groupId_, static_cast<int64_t>(epoch)}));
    }
  };
  using Road = std::function<Response(const mesh::dht::GroupRelaySetRecord&, const GroupApplicationEnvelope&)>;
  const std::vector<std::pair<std::string, Road>> roads = {{"submit", viaSubmit}, {"transit", viaTransit}};

  // The Home moved on to relay epoch 2. A relay still naming epoch 1 on
  // its own call is answered with the current set to retry with, though
  // its old set no longer verifies against the group's projection here;
  // relays that only carry the submission vouch for nothing, so through
  // transit a set that does not verify is refused.
  setEpoch(2, true);
  const auto current = RelaySetOf(2, home.id);
  Response w = viaSubmit(older, Sent());
  ASSERT_EQ(w.status, 409) << w.body;
  groupRouteStaleResultV1 stale;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, stale)) << w.body;
  EXPECT_EQ(stale.problem.code, "group_route_stale");
  EXPECT_EQ(mesh::dht::GroupRelaySetHash(stale.currentRelaySet).value(), mesh::dht::GroupRelaySetHash(current).value());
  w = viaTransit(older, Sent());
  EXPECT_EQ(w.status, 422) << w.body;
  EXPECT_EQ(Code(w), "invalid_group_relay_set");
  EXPECT_EQ(MessageOf(w), "The transit Group relay set is not authoritative.");
  // The current content under a signature that does not verify: taken on
  // the relay's own call, refused through transit.
  auto forged = current;
  forged.signatures[0].signature = older.signatures[0].signature;
  w = viaTransit(forged, Sent());
  EXPECT_EQ(w.status, 422) << w.body;
  EXPECT_EQ(Code(w), "invalid_group_relay_set");
  EXPECT_EQ(messages(), 0);
  // The ingress here resolves the current route itself: an old hint is
  // only a hint.
  auto taken = viaIngress(older, Sent());
  ASSERT_TRUE(taken && taken->durable) << (taken ? "queued" : taken.error().Text());
  EXPECT_EQ(taken->durable->relayEpoch, 2u);

  // The current set is at epoch 3 while the Home still writes at epoch 2:
  // the route moved under the write, which is worth another attempt.
  messageId_ = "m-moved";
  setEpoch(3, false);
  for (const auto& [name, road] : roads) {
    w = road(RelaySetOf(3, home.id), Sent());
    EXPECT_EQ(w.status, 503) << name << ": " << w.body;
    EXPECT_EQ(Code(w), "group_route_changed") << name;
    EXPECT_EQ(MessageOf(w), "The current Group Home changed while the request was being accepted.") << name;
  }
  // The ingress's queued attempt meets the store's refusal of the route:
  // an unreachable Home, retried, not dead-lettered.
  const groupIngressWorkV1 work{1, Sent(), RelaySetOf(3, home.id), std::nullopt};
  const GroupIngressWorkBinding binding = ComputeGroupIngressWorkBinding(work).value();
  mesh::outbox::OutboxEntry entry;
  entry.envelopeID = binding.identity;
  entry.payloadHash = binding.payloadHash;
  entry.targetType = std::string(mesh::outbox::kOutboxTargetGroupHomeRoute);
  entry.targetNodeID = binding.targetNodeID;
  entry.payload = JSON(work);
  entry.expiresAt = base::FromUnixMilli(work.envelope.expiresAt);
  auto attempt = home.runtime->ingress()->DeliverOutbox(ctx_, entry);
  ASSERT_FALSE(attempt);
  const auto* outcome = attempt.error().As<mesh::transport::OutboxDeliveryError>();
  ASSERT_NE(outcome, nullptr) << attempt.error().Text();
  EXPECT_EQ(outcome->code, "group_home_delivery_failed");
  EXPECT_FALSE(outcome->permanent);
  EXPECT_EQ(messages(), 1);

  // An envelope that has expired is refused before the route is resolved.
  w = viaSubmit(RelaySetOf(7, home.id), Sent("mls", 3, kNow));
  EXPECT_EQ(w.status, 410) << w.body;
  EXPECT_EQ(Code(w), "group_object_expired");
  auto expired = viaIngress(RelaySetOf(7, home.id), Sent("mls", 3, kNow));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrApplicationExpired)) << expired.error().Text();
}

// A message of a group whose delivery lags at this Home waits parked on
// every road into it, holding no thread of its caller's: another group's
// message from the same caller is taken meanwhile, and each waiting one is
// stored once its wait ends.
TEST_F(GroupV2PeerRoutesTest, ALaggingGroupsMessagesWaitParkedOnEveryRoad) {
  Relay home = Compose(KeysOfByte(0x33), {});
  const auto set = SeedHomeGroup(home);
  const auto origin = IdentityOfByte(0x71);
  const std::string lagging = groupId_;
  ASSERT_NO_FATAL_FAILURE(MakeLagging(home, set));
  // A client of this relay, with a session of the group's owner.
  auto client = [&](const GroupApplicationEnvelope& e) {
    Request r;
    r.method = "POST";
    r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey, base::http::Identity{FixedOwner().ServerPub(), true});
    r.body = JSON(groupClientSubmissionV1{1, e, std::nullopt, "", set, std::nullopt});
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Content-Length", std::to_string(r.body.size()));
    return r;
  };
  GroupTransitPayload carried;
  carried.homeSubmission = GroupHomeSubmission{1, set, SentAs("by-transit")};
  std::deque<Request> requests;
  requests.push_back(Call("POST", &origin, JSON(groupHomeSubmissionV1{1, set, SentAs("by-submit")})));
  requests.push_back(
      Call("POST", &origin, JSON(Envelope(origin, home.id, GroupTransitKind::kHomeSubmission, carried, kNow + kDay))));
  requests.push_back(client(SentAs("by-client")));
  std::vector<base::http::Reply> waiting;
  waiting.push_back(home.routes->HandleGroupV2HomeSubmit(requests[0]));
  waiting.push_back(home.routes->HandleGroupV2Transit(requests[1]));
  waiting.push_back(home.routes->ServeGroupV2PubRoute(requests[2], FixedOwner().ServerPub(),
                                                      std::vector<std::string>{lagging, "messages"}));
  for (const auto& reply : waiting) EXPECT_EQ(reply.kind(), base::http::Reply::Kind::kPark);

  groupId_ = mesh::dht::dhttest::RandomGroupID();
  const auto otherSet = SeedHomeGroup(home);
  Request other = Call("POST", &origin, JSON(groupHomeSubmissionV1{1, otherSet, Sent()}));
  base::http::Reply taken = home.routes->HandleGroupV2HomeSubmit(other);
  ASSERT_EQ(taken.kind(), base::http::Reply::Kind::kResponse);
  EXPECT_EQ(taken.response().status, 201) << taken.response().body;

  for (size_t i = 0; i < waiting.size(); ++i) {
    Response w = Answered(std::move(waiting[i]), requests[i]);
    EXPECT_TRUE(w.status == 200 || w.status == 201) << i << ": " << w.status << " " << w.body;
  }
  base::pg::Rows holder;
  EXPECT_EQ(pool()
                .QueryRow(ctx_, "SELECT count(*) FROM group_v2_messages WHERE group_id = $1 AND message_id LIKE 'by-%'",
                          {lagging}, holder)
                ->Int(0),
            3);
}

// A settlement of a batch the Home planned and the Inbox stored: applied,
// then repeated; once a later one is applied the first is stale, which the
// direct route refuses and transit answers as a signed duplicate.
TEST_F(GroupV2PeerRoutesTest, SettlementsAppliedAtTheHome) {
  Relay home = Compose(KeysOfByte(0x33), {});
  Relay inbox = ComposeInbox();
  const auto set = SeedHomeGroup(home);
  Request submit = Call("POST", &inbox.id, JSON(groupHomeSubmissionV1{1, set, Sent()}));
  ASSERT_EQ(Answered(home.routes->HandleGroupV2HomeSubmit(submit), submit).status, 201);
  auto route = runtimetest::DeliveryRoute(FixedOwner(), 1, inbox.id);
  home.runtime->PublishGroupDeliveryRoute(ctx_, At(kNow), route);
  auto plan = home.runtime->homeDeliveries()->Plan(ctx_, groupId_, 5, At(kNow));
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->batches.size(), 1u);
  const GroupDeliveryBatch& batch = plan->batches[0].batch;
  auto accepted = inbox.runtime->inbox()->AcceptBatch(ctx_, batch, At(kNow));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_TRUE(home.runtime->homeDeliveries()->MarkBatchDurable(ctx_, accepted->receipt, At(kNow)));

  auto settlement = [&](uint64_t seq) {
    GroupDeliverySettlementPayload p;
    p.batchId = plan->batches[0].batchID;
    p.homeNodeId = home.id.NodeID();
    p.settlementSeq = seq;
    p.terminalRecipients = {{batch.recipients[0].recipientToken, "processed"}};
    p.settledAt = kNow;
    p.expiresAt = batch.expiresAt + kHomeFeedbackWindowMs;
    return NewGroupDeliverySettlement(inbox.id, p).value();
  };
  for (std::string disposition : {"applied", "duplicate"}) {
    Request r = Call("POST", &inbox.id, JSON(settlement(1)));
    Response w = home.routes->HandleGroupV2Settlement(r);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, fmt::format(R"({{"version":1,"batchId":"{}","inboxNodeId":"{}","settlementSeq":1,)"
                                  R"("disposition":"{}","appliedAt":{}}})",
                                  plan->batches[0].batchID, inbox.id.NodeID(), disposition, kNow));
  }
  Request later = Call("POST", &inbox.id, JSON(settlement(2)));
  ASSERT_EQ(home.routes->HandleGroupV2Settlement(later).status, 200);

  Request direct = Call("POST", &inbox.id, JSON(settlement(1)));
  Response w = home.routes->HandleGroupV2Settlement(direct);
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Code(w), "group_settlement_stale");
  GroupTransitPayload payload;
  payload.settlement = settlement(1);
  const auto envelope = Envelope(inbox.id, home.id, GroupTransitKind::kDeliverySettlement, payload, kNow + kHour);
  Request carried = Call("POST", &inbox.id, JSON(envelope));
  w = Answered(home.routes->HandleGroupV2Transit(carried), carried);
  ASSERT_EQ(w.status, 200) << w.body;
  GroupSettlementReceipt receipt;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, receipt)) << w.body;
  EXPECT_TRUE(ValidateGroupSettlementReceipt(receipt, envelope, At(kNow)));
  EXPECT_EQ(receipt.disposition, "duplicate");
}

// A submission carried by transit: the Home's signed receipt.
TEST_F(GroupV2PeerRoutesTest, TransitHomeSubmission) {
  Relay home = Compose(KeysOfByte(0x33), {});
  const auto set = SeedHomeGroup(home);
  const auto origin = IdentityOfByte(0x71);
  const auto message = Sent();
  GroupTransitPayload payload;
  payload.homeSubmission = GroupHomeSubmission{1, set, message};
  Request r = Call("POST", &origin,
                   JSON(Envelope(origin, home.id, GroupTransitKind::kHomeSubmission, payload, message.expiresAt)));
  Response w = Answered(home.routes->HandleGroupV2Transit(r), r);
  ASSERT_EQ(w.status, 200) << w.body;
  GroupHomeDurableReceipt receipt;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, receipt)) << w.body;
  EXPECT_TRUE(
      ValidateGroupHomeDurableReceipt(receipt, At(kNow), {}, &message, 1, home.id.NodeID(), home.id.ServerPub()));
  EXPECT_FALSE(receipt.idempotentReplay);

  // The application failure is the Home's, mapped as the submit route maps it.
  messageId_ = "m-other";
  GroupTransitPayload stale;
  stale.homeSubmission = GroupHomeSubmission{1, set, Sent("other", 2)};
  Request again = Call("POST", &origin,
                       JSON(Envelope(origin, home.id, GroupTransitKind::kHomeSubmission, stale, message.expiresAt)));
  w = Answered(home.routes->HandleGroupV2Transit(again), again);
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Code(w), "group_state_stale");
}

// Transit refusals at any relay, before it forwards or answers.
TEST_F(GroupV2PeerRoutesTest, TransitEnvelopeChecks) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();
  const auto stranger = IdentityOfByte(0x71);
  GroupTransitPayload keyRequest;
  keyRequest.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, inbox.id.NodeID()};
  const auto fresh = Envelope(home, inbox.id, GroupTransitKind::kInboxTransportKey, keyRequest, kNow + kMinute);
  struct Case {
    std::string name;
    GroupTransitEnvelope envelope;
    const unsea::SigningIdentity* from;
    int status;
    std::string code;
  };
  auto loop = fresh;
  loop.transit.visited = {inbox.id.NodeID(), home.NodeID()};
  loop.transit.remainingHops = 2;
  auto tooManyHops =
      NewGroupTransitEnvelope(home, inbox.id.NodeID(), inbox.id.ServerPub(), GroupTransitKind::kInboxTransportKey,
                              keyRequest, 8, At(kNow - kMinute), At(kNow + kMinute))
          .value();
  tooManyHops = AdvanceGroupTransitEnvelope(home.NodeID(), tooManyHops).value();
  auto nine = tooManyHops;
  nine.hopLimit = 9;
  const std::vector<Case> cases = {
      {"hopLimit 8", tooManyHops, &home, 200, ""},
      {"hopLimit 9", nine, &home, 400, "invalid_group_transit"},
      {"peer is not the last visited", fresh, &stranger, 400, "invalid_transit_path"},
      {"already visited this relay", loop, &home, 400, "routing_loop_detected"},
  };
  for (const Case& c : cases) {
    Request r = Call("POST", c.from, JSON(c.envelope));
    Response w = Answered(inbox.routes->HandleGroupV2Transit(r), r);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(Code(w), c.code) << c.name;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  }
}

// A relay configured for 4 hops refuses an envelope allowed 5.
TEST_F(GroupV2PeerRoutesTest, TransitHopCeilingFollowsTheConfiguration) {
  Relay inbox = ComposeInbox({.maxHops = 4});
  const auto home = FixedHome();
  GroupTransitPayload keyRequest;
  keyRequest.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, inbox.id.NodeID()};
  for (int64_t hops : {4, 5}) {
    Request r =
        Call("POST", &home,
             JSON(Envelope(home, inbox.id, GroupTransitKind::kInboxTransportKey, keyRequest, kNow + kMinute, hops)));
    Response w = Answered(inbox.routes->HandleGroupV2Transit(r), r);
    EXPECT_EQ(w.status, hops == 4 ? 200 : 400) << hops << ": " << w.body;
  }
}

// Each kind that ends at this relay, answered as its direct route would.
TEST_F(GroupV2PeerRoutesTest, TransitTargets) {
  Relay inbox = ComposeInbox();
  const auto home = FixedHome();

  GroupTransitPayload keyRequest;
  keyRequest.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, inbox.id.NodeID()};
  Request r = Call("POST", &home,
                   JSON(Envelope(home, inbox.id, GroupTransitKind::kInboxTransportKey, keyRequest, kNow + kMinute)));
  Response w = Answered(inbox.routes->HandleGroupV2Transit(r), r);
  ASSERT_EQ(w.status, 200) << w.body;
  GroupInboxTransportKey key;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, key)) << w.body;
  EXPECT_EQ(key.nodeId, inbox.id.NodeID());

  // A batch: stored once, answered 200 with the receipt both times.
  Delivery d = NewDelivery(inbox);
  GroupTransitPayload batch;
  batch.inboxDelivery = d.sealed;
  const auto carried = Envelope(home, inbox.id, GroupTransitKind::kInboxDelivery, batch, d.sealed.expiresAt);
  for (int i = 0; i < 2; ++i) {
    Request deliver = Call("POST", &home, JSON(carried));
    w = Answered(inbox.routes->HandleGroupV2Transit(deliver), deliver);
    ASSERT_EQ(w.status, 200) << w.body;
    GroupInboxDurableReceipt receipt;
    ASSERT_TRUE(base::DecodeJSONStrict(w.body, receipt)) << w.body;
    EXPECT_TRUE(
        ValidateGroupInboxDurableReceipt(receipt, At(kNow), {}, d.sealed.batchId, home.NodeID(), inbox.id.NodeID(), 1));
  }
  // Signed by a relay that is not the batch's Home.
  const auto stranger = IdentityOfByte(0x71);
  Request foreign =
      Call("POST", &stranger,
           JSON(Envelope(stranger, inbox.id, GroupTransitKind::kInboxDelivery, batch, d.sealed.expiresAt)));
  w = Answered(inbox.routes->HandleGroupV2Transit(foreign), foreign);
  EXPECT_EQ(w.status, 422) << w.body;
  EXPECT_EQ(Code(w), "group_home_origin_mismatch");
  // A relay other than the group's Home, as the signed origin of its own
  // batch: taken as at the deliver route, under its own Home.
  const std::string known = groupId_;
  groupId_ = mesh::dht::dhttest::RandomGroupID();
  GroupTransitPayload forged;
  forged.inboxDelivery = NewDelivery(inbox, "forged", "", &stranger).sealed;
  Request injected = Call(
      "POST", &stranger,
      JSON(Envelope(stranger, inbox.id, GroupTransitKind::kInboxDelivery, forged, forged.inboxDelivery->expiresAt)));
  w = Answered(inbox.routes->HandleGroupV2Transit(injected), injected);
  EXPECT_EQ(w.status, 200) << w.body;
  groupId_ = known;
  // A key that is gone, as the deliver route answers it.
  auto gone = d.sealed;
  gone.transportKeyId = Token(0x09);
  GroupTransitPayload stale;
  stale.inboxDelivery = gone;
  Request staleKey =
      Call("POST", &home, JSON(Envelope(home, inbox.id, GroupTransitKind::kInboxDelivery, stale, gone.expiresAt)));
  w = Answered(inbox.routes->HandleGroupV2Transit(staleKey), staleKey);
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Code(w), "group_inbox_transport_key_stale");

  // A settlement, at a Home that holds no such batch.
  Relay homeRelay = Compose(KeysOfByte(0x33), {});
  GroupTransitPayload settlement;
  settlement.settlement = Settlement(inbox.id);
  Request settle =
      Call("POST", &inbox.id,
           JSON(Envelope(inbox.id, home, GroupTransitKind::kDeliverySettlement, settlement, kNow + kHour)));
  w = Answered(homeRelay.routes->HandleGroupV2Transit(settle), settle);
  EXPECT_EQ(w.status, 503) << w.body;
  EXPECT_EQ(MessageOf(w), "The Home could not durably apply this settlement.");
}

// Origin -> intermediate -> target: the intermediate admits the envelope,
// passes it on, checks the target's receipt and relays its bytes; a repeat
// is answered from the transit guard without a second post.
TEST_F(GroupV2PeerRoutesTest, TwoHopForward) {
  Relay target = ComposeInbox();
  auto table = std::make_shared<FixedTable>();
  table->peers = {target.id.NodeID()};
  auto poster = std::make_shared<InProcessPoster>();
  Relay middle =
      Compose(KeysOfByte(0x57), {.home = false, .inbox = false, .transitRouting = table, .transitPoster = poster});
  poster->next = [&](std::string body) {
    Request r = Call("POST", &middle.id, std::move(body));
    return Answered(target.routes->HandleGroupV2Transit(r), r);
  };
  // The middle relay knows the target from its catalog.
  mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://inbox.example.com", "https", 1}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = p.capabilities.meshForwarding = p.capabilities.groupInbox = true;
  p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
  p.seq = 1;
  p.issuedAt = kNow - kMinute;
  p.expiresAt = kNow + kDay;
  auto ad = mesh::NewRelayAdvertisement(target.id, p).value();
  mesh::AdvertisementValidationOptions v;
  v.endpointPolicy = TestPolicy();
  auto catalog = mesh::CatalogStore::Create(PoolPtr(), clock_).value();
  ASSERT_TRUE(catalog->UpsertAdvertisement(ctx_, ad, "self", v, At(kNow)));

  const auto home = FixedHome();
  GroupTransitPayload keyRequest;
  keyRequest.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, target.id.NodeID()};
  const auto envelope = Envelope(home, target.id, GroupTransitKind::kInboxTransportKey, keyRequest, kNow + kMinute);
  std::string first;
  for (int i = 0; i < 2; ++i) {
    Request r = Call("POST", &home, JSON(envelope));
    Response w = Answered(middle.routes->HandleGroupV2Transit(r), r);
    ASSERT_EQ(w.status, 200) << w.body;
    GroupInboxTransportKey key;
    ASSERT_TRUE(base::DecodeJSONStrict(w.body, key)) << w.body;
    EXPECT_EQ(key.nodeId, target.id.NodeID());
    if (i == 0) first = w.body;
    EXPECT_EQ(w.body, first);
  }
  EXPECT_EQ(poster->posts, 1);

  // The next relay's verdict travels back as the middle relay's problem.
  struct Verdict {
    int status;
    std::string code;
    int answer;
    std::string message;
  };
  const std::vector<Verdict> verdicts = {
      {409, "route_stale", 409, "The final Group route must be refreshed."},
      {429, "transit_rate_limited", 429, "The next Group transit relay is temporarily rate limited."},
      {409, "group_batch_conflict", 422, "The Group transit envelope or final receipt is invalid."},
      {410, "group_relay_set_expired", 410, "The current Group Home route has no active owner-authorized lease."},
  };
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const Verdict& v = verdicts[i];
    poster->next = [&](std::string) { return base::http::ProblemReply(v.status, v.code, "next hop"); };
    GroupTransitPayload again;
    again.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, target.id.NodeID()};
    const int64_t expires = kNow + static_cast<int64_t>(i + 2) * kMinute;  // a new envelope each time
    Request r =
        Call("POST", &home, JSON(Envelope(home, target.id, GroupTransitKind::kInboxTransportKey, again, expires)));
    Response w = Answered(middle.routes->HandleGroupV2Transit(r), r);
    EXPECT_EQ(w.status, v.answer) << v.code << ": " << w.body;
    EXPECT_EQ(Code(w), v.code);
    EXPECT_EQ(MessageOf(w), v.message) << v.code;
    EXPECT_EQ(w.body.find("retryAfterMs") != std::string::npos, v.answer == 409 || v.answer == 429) << w.body;
  }
}

// The peer routes behind an HTTP server that reads bodies as the hub does
// (the process-wide bound of the path, 1 MiB or 24 MiB for transit, before
// any route runs) and puts the calling relay from test headers where the
// peer wrapper would put the authenticated one. "/test/hold" parks until
// hold_ is notified.
class GroupV2PeerRoutesHTTPTest : public GroupV2PeerRoutesTest {
 protected:
  void SetUp() override {
    home_ = Compose(KeysOfByte(0x33), {});
    base::http::Handler handler(
        [this](Request& r) -> base::http::Reply {
          if (r.path == "/test/hold") {
            return base::http::Reply::Wait(
                base::http::Park{hold_->Watcher(), std::chrono::steady_clock::now() + std::chrono::minutes(2),
                                 [](Request&, base::http::WakeReason) { return Response::Text(200, "released"); }});
          }
          if (auto node = r.headers.Find("X-Test-Peer-Node")) {
            r.ctx = r.ctx.WithValue(mesh::kMeshPeerContextKey,
                                    mesh::AuthenticatedMeshPeer{"session", *node, r.headers.Get("X-Test-Peer-Pub"),
                                                                "qel-mesh/1", kNow + kHour, "request"});
          }
          const GroupV2Routes& s = *home_.routes;
          if (r.path == "/api/mesh/v1/groups/submit") return s.HandleGroupV2HomeSubmit(r);
          if (r.path == "/api/mesh/v1/groups/transit") return s.HandleGroupV2Transit(r);
          return Response::NotFound();
        },
        [](const Request& head) { return auth::RequestBodyLimit(head.path); });
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    server_ = std::make_unique<base::http::Server>(
        base::http::ServerOptions{.handler = handler, .ioThreads = 1, .maxParked = maxParked_});
    ASSERT_TRUE(server_->Start(std::move(*l)));
  }
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
  }

  base::http::ClientResponse Post(std::string_view path, std::string body, bool peer = true) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.headers.Set("Content-Type", "application/json");
    if (peer) {
      req.headers.Set("X-Test-Peer-Node", ingress_.NodeID());
      req.headers.Set("X-Test-Peer-Pub", ingress_.ServerPub());
    }
    req.body = std::move(body);
    auto r = client_.Do(ctx_, req);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(base::http::ClientResponse{});
  }

  // The answer to a request whose body is never sent: only its length is
  // declared.
  std::string DeclaredOnly(std::string_view path, size_t length) {
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: t\r\nX-Test-Peer-Node: {}\r\nX-Test-Peer-Pub: {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        path, ingress_.NodeID(), ingress_.ServerPub(), length);
    return base::http::headtest::AnswerToHeadAlone(port_, head, std::chrono::seconds(60));
  }

  size_t maxParked_ = 0;  // 0: the server's default
  std::shared_ptr<base::http::WakeSlot> hold_ = std::make_shared<base::http::WakeSlot>();
  Relay home_;
  unsea::SigningIdentity ingress_ = IdentityOfByte(0x71);
  base::http::Client client_{base::http::ClientOptions{.timeout = std::chrono::seconds(60)}};
  uint16_t port_ = 0;
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(GroupV2PeerRoutesHTTPTest, SubmitOverHTTP) {
  const auto set = SeedHomeGroup(home_);
  const std::string submission = JSON(groupHomeSubmissionV1{1, set, Sent()});
  const std::string tooLarge =
      R"({"code":"payload_too_large","message":"The Group V2 request exceeds the operation body limit."})"
      "\n";

  auto anonymous = Post("/api/mesh/v1/groups/submit", submission, false);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, kNoPeer);

  // 256 KiB exactly is read and accepted; one byte more is refused.
  std::string padded = submission;
  padded.append(262144 - padded.size(), ' ');
  auto exact = Post("/api/mesh/v1/groups/submit", padded);
  ASSERT_EQ(exact.status, 201) << exact.body;
  EXPECT_FALSE(exact.body.ends_with("\n"));
  EXPECT_EQ(exact.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(exact.headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  auto over = Post("/api/mesh/v1/groups/submit", padded + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, tooLarge);
  auto replay = Post("/api/mesh/v1/groups/submit", submission);
  EXPECT_EQ(replay.status, 200) << replay.body;
  EXPECT_NE(replay.body.find(R"("idempotentReplay":true)"), std::string::npos) << replay.body;

  // A declared length beyond what the process reads for the path is
  // answered before any byte of the body arrives.
  const std::string early = DeclaredOnly("/api/mesh/v1/groups/submit", 2 * kMiB);
  EXPECT_TRUE(early.starts_with("HTTP/1.1 413")) << early;
  EXPECT_TRUE(early.ends_with(tooLarge)) << early;
  const std::string transit = DeclaredOnly("/api/mesh/v1/groups/transit", 24 * kMiB + 1);
  EXPECT_TRUE(transit.starts_with("HTTP/1.1 413")) << transit;
  EXPECT_TRUE(transit.ends_with(tooLarge)) << transit;
}

// The same server with room for one parked request.
class GroupV2PeerRoutesFullParkTest : public GroupV2PeerRoutesHTTPTest {
 protected:
  GroupV2PeerRoutesFullParkTest() { maxParked_ = 1; }
};

// With no room left to park, a lagging group's message is not refused for
// it: it is taken at once, on the submit route and from transit alike.
TEST_F(GroupV2PeerRoutesFullParkTest, ALaggingGroupsMessageIsTakenAtOnceWhenNoParkIsLeft) {
  base::http::ClientResponse held;
  std::thread holder([&] { held = Post("/test/hold", "{}", false); });
  // The hold is let go however the roads fare.
  [&] {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->ParkedRequests() == 1; }));
    for (bool transit : {false, true}) {
      SCOPED_TRACE(transit ? "transit" : "submit");
      groupId_ = mesh::dht::dhttest::RandomGroupID();
      const auto set = SeedHomeGroup(home_);
      ASSERT_NO_FATAL_FAILURE(MakeLagging(home_, set));
      ASSERT_TRUE(home_.runtime->homeIntake()->DeliveryWait(ctx_, groupId_));
      base::http::ClientResponse w;
      if (transit) {
        GroupTransitPayload carried;
        carried.homeSubmission = GroupHomeSubmission{1, set, SentAs("full")};
        w = Post("/api/mesh/v1/groups/transit",
                 JSON(Envelope(ingress_, home_.id, GroupTransitKind::kHomeSubmission, carried, kNow + kDay)));
        EXPECT_EQ(w.status, 200) << w.body;
      } else {
        w = Post("/api/mesh/v1/groups/submit", JSON(groupHomeSubmissionV1{1, set, SentAs("full")}));
        EXPECT_EQ(w.status, 201) << w.body;
      }
      base::pg::Rows rows;
      EXPECT_EQ(
          pool()
              .QueryRow(ctx_, "SELECT count(*) FROM group_v2_messages WHERE group_id = $1 AND message_id = 'full'",
                        {groupId_}, rows)
              ->Int(0),
          1);
    }
  }();
  hold_->Notify();
  holder.join();
  EXPECT_EQ(held.status, 200) << held.body;
}

// A whole relay (the hub, its peer wrapper and route table) served over
// HTTP; the calling relay holds a peer session and signs each request.
class GroupV2PeerRoutesHubTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    config::ScopedEnv env;
    env.Set("QELSERVER_MESH_PUBLIC_URL", "https://93.184.216.34");
    auto flags = config::FeatureFlagsFromEnv();
    ASSERT_TRUE(flags) << flags.error().Text();
    api::ServerOptions opts;
    ASSERT_TRUE(config::MeshConfigFromFeatureFlags(*flags, opts.meshConfig));
    opts.featureFlags = flags->Public();
    opts.serviceKeySecret = "peer-routes-test-secret";
    auto pool = base::pg::Pool::Create(Dsn());
    ASSERT_TRUE(pool) << pool.error().Text();
    auto hub = api::Server::Create(*pool, std::chrono::hours(720), std::chrono::seconds(60), std::chrono::minutes(30),
                                   std::chrono::minutes(30), 10, std::move(opts));
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    http_ = std::make_unique<base::http::Server>(base::http::ServerOptions{.handler = hub_->Handler(), .ioThreads = 1});
    ASSERT_TRUE(http_->Start(std::move(*l)));

    // The calling relay's session with the hub.
    const int64_t now = base::DefaultClock()->NowMillis();
    caller_ = mesh::peertest::Relay::Make("93.184.216.35", now - 60000);
    mesh::peertest::Relay hubRelay;
    hubRelay.id = hub_->component<groupv2::GroupV2Runtime>()->identity();
    auto grant = mesh::peertest::Handshake(*hub_->component<mesh::PeersComponent>()->Manager(), caller_, hubRelay, now);
    ASSERT_TRUE(grant) << grant.error().Text();
    grant_ = *grant;
  }
  void TearDown() override {
    if (http_) http_->Close();
    http_.reset();
    if (hub_) {
      EXPECT_TRUE(hub_->Close());
    }
  }

  base::http::ClientResponse Send(std::string method, std::string target, std::string body, bool sign = true) {
    base::http::ClientRequest req{method, fmt::format("http://127.0.0.1:{}{}", port_, target), {}, body};
    req.headers.Set("Content-Type", "application/json");
    if (sign) Sign(req.headers, method, target, body);
    auto r = client_.Do(base::Context::Background().WithTimeout(std::chrono::seconds(60)), req);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(base::http::ClientResponse{});
  }
  // The caller's credentials for one request, in its headers.
  template <class Headers>
  void Sign(Headers& headers, const std::string& method, const std::string& target, const std::string& body) {
    ++nonce_;
    auto c = mesh::NewMeshRequestCredentials(caller_.id, grant_, method, target, body,
                                             base::FromUnixMilli(base::DefaultClock()->NowMillis()),
                                             mesh::peertest::Random(nonce_), "request-" + std::to_string(nonce_));
    ASSERT_TRUE(c) << c.error().Text();
    headers.Set("Authorization", "Bearer " + c->sessionToken);
    headers.Set("X-Qel-Mesh-Session-Id", c->sessionID);
    headers.Set("X-Qel-Mesh-Timestamp", std::to_string(c->timestamp));
    headers.Set("X-Qel-Mesh-Nonce", c->nonce);
    headers.Set("X-Qel-Mesh-Request-Id", c->requestID);
    headers.Set("X-Qel-Mesh-Signature", c->signature);
  }

  template <class T>
  static std::string JSON(const T& v) {
    return base::EncodeJSON(v).value();
  }

  std::unique_ptr<api::Server> hub_;
  std::unique_ptr<base::http::Server> http_;
  uint16_t port_ = 0;
  base::http::Client client_;
  mesh::peertest::Relay caller_;
  mesh::PeerSessionResponse grant_;
  uint8_t nonce_ = 0;
};

TEST_F(GroupV2PeerRoutesHubTest, PeerRoutesThroughTheHub) {
  const std::string self = hub_->component<groupv2::GroupV2Runtime>()->LocalNodeID();
  const std::string keyTarget = std::string(kKeyPath) + "?nodeId=" + self;
  // No session: the peer wrapper refuses before the route.
  auto anonymous = Send("GET", keyTarget, "", false);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_NE(anonymous.body.find(R"("code":"peer_unauthorized")"), std::string::npos) << anonymous.body;

  auto key = Send("GET", keyTarget, "");
  ASSERT_EQ(key.status, 200) << key.body;
  EXPECT_FALSE(key.body.ends_with("\n"));
  EXPECT_EQ(key.headers.Get("Cache-Control").value_or(""), "no-store");
  GroupInboxTransportKey record;
  ASSERT_TRUE(base::DecodeJSONStrict(key.body, record)) << key.body;
  EXPECT_EQ(record.nodeId, self);
  auto twice = Send("GET", keyTarget + "&nodeId=" + self, "");
  EXPECT_EQ(twice.status, 400) << twice.body;

  // Settlements: 64 KiB of body is read, one byte more is not.
  std::string padded = "{}";
  padded.append(65536 - padded.size(), ' ');
  auto exact = Send("POST", "/api/mesh/v1/groups/settlements", padded);
  EXPECT_EQ(exact.status, 410) << exact.body;  // read and decoded: a settlement without a lifetime
  EXPECT_NE(exact.body.find("group_object_expired"), std::string::npos) << exact.body;
  auto over = Send("POST", "/api/mesh/v1/groups/settlements", padded + " ");
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(over.body,
            R"({"code":"payload_too_large","message":"The Group V2 request exceeds the operation body limit."})"
            "\n");
  // Beyond the 1 MiB the process reads on this path, the peer wrapper
  // answers first, in its own words.
  auto huge = Send("POST", "/api/mesh/v1/groups/settlements", std::string(kMiB + 1, ' '));
  EXPECT_EQ(huge.status, 413) << huge.body;
  EXPECT_EQ(huge.body, R"({"code":"payload_too_large","message":"The mesh request exceeds the protocol body limit."})"
                       "\n");
}

// Transit's worker turn of its own is taken before a request is
// authenticated, so only a caller presenting a peer session that has
// passed authentication here gets it; anyone else's transit takes its
// address's turn.
TEST_F(GroupV2PeerRoutesHubTest, TransitTakesATurnOfItsOwnOnlyOverAVerifiedSession) {
  const std::string transitPath = "/api/mesh/v1/groups/transit";
  auto head = [&](std::string path, bool sign) {
    Request r;
    r.method = "POST";
    r.path = r.rawPath = std::move(path);
    r.remoteIp = "93.184.216.35";
    if (sign) Sign(r.headers, r.method, r.rawPath, "{}");
    return r;
  };
  EXPECT_EQ(hub_->WorkerTurn(head(transitPath, false)), "93.184.216.35");
  // Headers anyone may write, and a real session not yet seen at work.
  Request forged = head(transitPath, true);
  forged.headers.Set("Authorization", "Bearer forged");
  EXPECT_EQ(hub_->WorkerTurn(forged), "93.184.216.35");
  EXPECT_EQ(hub_->WorkerTurn(head(transitPath, true)), "93.184.216.35");

  const std::string self = hub_->component<groupv2::GroupV2Runtime>()->LocalNodeID();
  ASSERT_EQ(Send("GET", std::string(kKeyPath) + "?nodeId=" + self, "").status, 200);
  EXPECT_EQ(hub_->WorkerTurn(head(transitPath, true)), "93.184.216.35 transit");
  EXPECT_EQ(hub_->WorkerTurn(forged), "93.184.216.35");
  EXPECT_EQ(hub_->WorkerTurn(head("/api/mesh/v1/groups/submit", true)), "93.184.216.35");
}

// A batch is handed over only by the Home that signed it: the same sealed
// batch is refused over another relay's session and stored over the Home's.
TEST_F(GroupV2PeerRoutesHubTest, DeliverOverTheHomesSessionOnly) {
  groupv2::GroupV2Runtime* rt = hub_->component<groupv2::GroupV2Runtime>();
  const auto& inbox = rt->identity();
  const int64_t now = base::DefaultClock()->NowMillis();
  const auto user = mesh::dht::dhttest::NewIdentity();
  mesh::dht::GroupDeliveryRouteRecord route;
  route.version = 1;
  route.ownerPub = user.ServerPub();
  route.routeEpoch = 1;
  route.inboxes = std::vector{mesh::dht::dhttest::Mailbox(inbox, "93.184.216.34", now + kHour)};
  route.issuedAt = now - kMinute;
  route.expiresAt = now + kHour;
  route.signature =
      user.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(route))
          .value();
  auto published = rt->PublishGroupDeliveryRoute(base::Context::Background(), base::FromUnixMilli(now), route);
  ASSERT_FALSE(published.publication.recordHash.empty()) << (published.err ? published.err->Text() : "");

  // Signed by relay H, the Home; the caller of the session is another relay.
  // H is new to each run: the hub keeps the challenges of its handshakes.
  const auto home = mesh::dht::dhttest::NewIdentity();
  auto message = Application(FixedOwner(), FixedDevice(), "mls", now - kMinute, now + kDay);
  message.groupId = mesh::dht::dhttest::RandomGroupID();
  SignApplication(message, FixedDevice());
  GroupDeliveryBatchPayload p = BatchPayload(
      message, Credential(FixedOwner(), FixedDevice(), "phone", now - kHour, now + 60 * kDay), inbox.NodeID(), user);
  p.recipients[0].routeEpoch = 1;
  p.recipients[0].routeRecordHash = published.publication.recordHash;
  const auto batch = NewGroupDeliveryBatch(home, p).value();
  // The hub's Inbox knows the group as homed at H.
  ASSERT_TRUE(AuthorityStore(PoolPtr()).PutConfirmed(
      base::Context::Background(), {message.groupId, 0, FixedOwner().ServerPub(), std::string(64, '0'), 1, false},
      std::nullopt));
  auto set = mesh::dht::dhttest::RelaySet(FixedOwner(), message.groupId, 1, home, {}, now + kHour);
  set.primary.baseUrl = "https://93.184.216.36";
  mesh::dht::dhttest::SignSet(set, FixedOwner());
  auto held = rt->records()->PutGroupRelaySet(base::Context::Background(), set, FixedOwner().ServerPub(),
                                              {std::nullopt, mesh::dht::dhttest::RouteOptions(now)});
  ASSERT_TRUE(held) << held.error().Text();
  auto key = rt->transportKeys()->Current(base::Context::Background(), base::FromUnixMilli(now));
  ASSERT_TRUE(key) << key.error().Text();
  const auto sealed = SealGroupDeliveryBatch(*key, batch, base::FromUnixMilli(now), {}, ConstantRandom(0x21)).value();

  auto foreign = Send("POST", "/api/mesh/v1/groups/deliver", JSON(sealed));
  EXPECT_EQ(foreign.status, 422) << foreign.body;
  EXPECT_NE(foreign.body.find("group_home_peer_mismatch"), std::string::npos) << foreign.body;

  mesh::RelayAdvertisementPayload ap;
  ap.scope = "public";
  ap.endpoints = {{"https://93.184.216.36", "", 10}};
  ap.capabilities.catalogMode = "full";
  ap.capabilities.meshRouting = true;
  ap.capabilities.protocols = {"qel-mesh/1"};
  ap.seq = 1;
  ap.issuedAt = now - 60000;
  ap.expiresAt = now + kDay;
  const mesh::peertest::Relay homeRelay{home, mesh::NewRelayAdvertisement(home, ap).value()};
  mesh::peertest::Relay hubRelay;
  hubRelay.id = inbox;
  auto grant =
      mesh::peertest::Handshake(*hub_->component<mesh::PeersComponent>()->Manager(), homeRelay, hubRelay, now, 9);
  ASSERT_TRUE(grant) << grant.error().Text();
  caller_ = homeRelay;
  grant_ = *grant;
  auto stored = Send("POST", "/api/mesh/v1/groups/deliver", JSON(sealed));
  EXPECT_EQ(stored.status, 201) << stored.body;
  EXPECT_FALSE(stored.body.ends_with("\n"));
}

}  // namespace
}  // namespace qel::groupv2
