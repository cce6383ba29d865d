// The client delivery routes over HTTP on the real schema: a relay's Group
// V2 runtime behind an HTTP server, the caller that client verification
// would have set taken from test headers.

#include "qel/base/http/head_only_testing.hpp"
#include "qel/groupv2/routes/group_v2_client_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/ingress/ingress_result_repository.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/groupv2/runtime/runtime_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

using base::http::ClientHeaders;
using base::http::ClientResponse;
using base::http::Identity;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using namespace hometest;

// FixedHome()'s private key, the relay's service key.
constexpr std::string_view kHomePriv = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM";

// The search string `"code":"` is 8 characters long, so the value starts at `at + 8` and runs to
// the next quote. A body without that member gives "", which the case tables use to expect a
// success or a 405. An escaped quote inside the value would end it early, which plain snake_case
// codes never contain.
std::string Code(const ClientResponse& w) {
  auto at = w.body.find("\"code\":\"");
  return at == std::string::npos ? "" : w.body.substr(at + 8, w.body.find('"', at + 8) - at - 8);
}
// A header that is absent reads as "", the same as an empty one. The tables rely on this to say
// "no Allow header"; where absence itself matters, a test asks `headers.Has`.
std::string Header(const ClientResponse& w, std::string_view name) {
  return std::string(w.headers.Get(name).value_or(""));
}

// The problem body of a refusal, as written.
std::string Problem(std::string_view code, std::string_view message) {
  // The doubled braces are fmt's escape for literal ones. The trailing newline belongs to the
  // expected bytes: refusals end with it, while the success bodies checked below do not. Nothing
  // is JSON-escaped here, so code and message must be plain text.
  return fmt::format(R"({{"code":"{}","message":"{}"}})", code, message) + "\n";
}

// Puts a real HTTP server in front of whichever routes object `serving_` points to, so a test can
// swap the relay between two requests without restarting the server. Requests go through the
// client and the socket, while the fixtures behind them are written straight into the runtime's
// stores.
class GroupV2ClientRoutesTest : public testsupport::SchemaTest {
 protected:
  // The steps build on each other: rows of earlier tests go first, then the relay is composed and
  // published in `serving_`, and only then does the server start. The handler dereferences
  // `serving_` without a null check, so no request may arrive before it is set.
  void SetUp() override {
    for (const char* table :
         {"group_v2_inbox_settlement_outbox", "group_v2_inbox_batch_recipient_refs", "group_v2_inbox_batches",
          "group_v2_inbox_ack_tombstones", "group_v2_inbox_delivery_refs", "group_v2_inbox_recipient_refs",
          "group_v2_inbox_bodies", "group_v2_ingress_results", "mesh_ingress_outbox_conflicts", "mesh_ingress_outbox",
          "group_v2_device_credential_revocations", "group_v2_device_credentials",
          // The owner is the same in every test and the clock never moves:
          // its creations would fill its hourly share over repeats.
          "group_v2_group_creations"}) {
      // The tests reuse the fixed group and ids such as "m-1" at the same clock time, so rows left
      // behind would turn a new submission or delivery into a repeat. Tables of groups and
      // messages are not in the list, which is why tests that create a group take a random group
      // id.
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
    relay_ = Compose(true, features_);
    serving_ = relay_.routes.get();
    base::http::Handler handler([this](Request& r) -> Reply {
      // The owner is split from the path and the remaining segments are matched here. A path
      // ending in `groups/v2/<group>/sync` passes the test on its first two segments and hands the
      // routes {group, "sync"}.
      auto path = base::http::SplitPubPath(r.path);
      if (!path || path->segments.size() < 2 || path->segments[0] != "groups" || path->segments[1] != "v2") {
        return Response::NotFound();
      }
      // Without X-Test-Pub no identity enters the context at all, which is the "no caller" case.
      // With it, the presence of X-Test-Session and a non-empty X-Test-Device decide the two
      // flags. X-Qel-Device-Id is deliberately not read here: it stays an ordinary request header
      // for the routes to compare.
      if (auto pub = r.headers.Find("X-Test-Pub")) {
        const std::string device = r.headers.Get("X-Test-Device");
        r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey,
                                Identity{*pub, r.headers.Has("X-Test-Session"), !device.empty(), device, "h"});
      }
      const std::vector<std::string> rest(path->segments.begin() + 2, path->segments.end());
      // The pointer is loaded anew for each request, so a store made by the test takes effect with
      // the next request it sends.
      return serving_.load()->HandleGroupV2PubRoute(r, path->owner, rest);
    });
    // Port "0" lets the system choose a free port, so parallel runs do not collide. The chosen
    // number must be read before the listener is moved into the server.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(l) << l.error().Text();
    port_ = l->Port();
    server_ = std::make_unique<base::http::Server>(base::http::ServerOptions{.handler = handler, .ioThreads = 2});
    ASSERT_TRUE(server_->Start(std::move(*l)));
  }
  // Close comes first because the handler captures `this` and uses the relay until the server
  // stops. `server_` is still null when an assertion in SetUp failed before creating it, hence the
  // check.
  void TearDown() override {
    if (server_) server_->Close();
    server_.reset();
  }

  // The routes hold a raw pointer to the runtime. Members are destroyed in reverse order, so
  // keeping `runtime` declared first lets the routes go before what they point to.
  struct Relay {
    std::unique_ptr<GroupV2Runtime> runtime;
    std::unique_ptr<GroupV2Routes> routes;
  };
  // Builds a whole relay for the given flags. The same feature map goes to the runtime and to the
  // routes, so both agree on what is switched on; `wired` false leaves out the mesh delivery
  // wiring and with it the ingress.
  Relay Compose(bool wired, const std::map<std::string, bool>& features) {
    Relay relay;
    GroupV2Runtime::Options o;
    o.db = PoolPtr();
    o.features = features;
    o.serverPub = home_.ServerPub();
    o.serverPriv = std::string(kHomePriv);
    o.endpointPolicy = mesh::dht::dhttest::TestPolicy();
    o.authority = std::make_shared<AuthorityStore>(PoolPtr());
    o.meshWired = wired;
    o.groupHome = o.groupInbox = true;
    o.clock = clock_;
    if (wired) {
      // Must run before the next assignment, which replaces only the outbox that this call wired.
      // Done the other way round, the outbox on the fake clock would be overwritten.
      runtimetest::WireDelivery(o, PoolPtr(), mesh::dht::dhttest::TestPolicy());
      // Queued work lives on the same clock as the rest.
      o.wiring.outbox = mesh::outbox::SQLOutboxRepository::Create(PoolPtr(), {.now = clock_}).value();
    }
    auto rt = GroupV2Runtime::Create(std::move(o));
    EXPECT_TRUE(rt) << rt.error().Text();
    relay.runtime = std::move(*rt);
    // Moving a Relay moves the unique_ptr but not the runtime it owns, so the raw pointer taken
    // here stays valid after the return and after assignment to `relay_`.
    relay.routes =
        std::make_unique<GroupV2Routes>(GroupV2Routes::Options{relay.runtime.get(), features, nullptr, clock_});
    return relay;
  }

  // Callers as client verification leaves them.
  static ClientHeaders Session(const SigningIdentity& user) {
    // A user session bound to no device: with X-Test-Device missing, the handler sets the device
    // flag to false.
    return {{"X-Test-Pub", user.ServerPub()}, {"X-Test-Session", "1"}};
  }
  // The device is named twice on purpose. X-Test-Device becomes part of the verified identity,
  // X-Qel-Device-Id is what the client itself claims, and the device routes accept the call only
  // when the two agree. Tests change one of them to provoke a mismatch.
  static ClientHeaders Device(const SigningIdentity& user, std::string device = "phone") {
    ClientHeaders h = Session(user);
    h.Add("X-Test-Device", device);
    h.Add("X-Qel-Device-Id", device);
    return h;
  }

  // `owner` is the public key in the path and defaults to `owner_`. A test acting as another user
  // must pass that user's key too, otherwise the session does not match the path and the answer is
  // 401 "user_session_required" before the case under test is reached.
  ClientResponse Send(std::string method, std::string tail, ClientHeaders headers, std::string body = "",
                      std::string owner = "") {
    base::http::ClientRequest req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}/api/pub/{}/groups/v2/{}", port_,
                          owner.empty() ? owner_.ServerPub() : owner, tail);
    req.headers = std::move(headers);
    // A POST gets the content type even with an empty body, so the empty-body case differs from a
    // normal request in its body alone.
    if (!body.empty() || req.method == "POST") req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client_.Do(ctx_, req);
    // A transport failure is recorded as a test failure and yields a default response, so the
    // caller's checks go on instead of dereferencing an error.
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(ClientResponse{});
  }
  // An empty `caller` stands for the owner's phone, so a request with no caller at all has to go
  // through Send.
  ClientResponse Sync(std::string query, ClientHeaders caller = {}) {
    return Send("GET", group_ + "/sync?" + query, caller.empty() ? Device(owner_) : caller);
  }
  ClientResponse Backfill(std::string group, std::string query) {
    return Send("GET", group + "/messages?" + query, Device(owner_));
  }

  // The head of an answer to a request whose body is never sent: only its
  // Content-Length is declared.
  std::string DeclaredOnly(const std::string& tail, size_t length) {
    const std::string head = fmt::format(
        "POST /api/pub/{}/groups/v2/{} HTTP/1.1\r\nHost: t\r\nX-Test-Pub: {}\r\nX-Test-Session: 1\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        owner_.ServerPub(), tail, owner_.ServerPub(), length);
    // The head ends with the blank line and no body byte follows. An answer can therefore only
    // come from a server that decides on the head alone; one that waited for the declared body
    // would leave this call without an answer.
    return base::http::headtest::AnswerToHeadAlone(port_, head, std::chrono::seconds(60));
  }

  // A signed message of owner_'s device "phone" in `group`.
  GroupApplicationEnvelope Message(std::string group, std::string messageId, std::string_view mls = "mls",
                                   uint64_t mlsEpoch = 3, std::string head = base::Sha256Hex("state-head")) {
    // Application builds an envelope for its own default ids, which are then replaced. Signing has
    // to stay last, so that the signature is made over the final fields.
    GroupApplicationEnvelope e = Application(owner_, device_, mls);
    e.groupId = std::move(group);
    e.messageId = std::move(messageId);
    e.mlsEpoch = mlsEpoch;
    e.stateHeadHash = std::move(head);
    SignApplication(e, device_);
    return e;
  }
  // Publishes the credential of the owner's "phone" only. Submissions need it: the same owner
  // sending as "tablet" is refused with 403 "group_sender_unauthorized".
  void PublishCredential() {
    auto put = relay_.runtime->credentialStore()->Put(ctx_, Credential(owner_, device_, "phone"), {});
    ASSERT_TRUE(put) << put.error().Text();
  }

  // A batch of the message at (groupSeq, controlSeq) for owner_'s phone,
  // accepted at this relay's Inbox.
  GroupDeliveryBatch Deliver(const GroupApplicationEnvelope& e, uint64_t groupSeq, uint64_t controlSeq) {
    // The payload is addressed to this relay's own node and to `owner_`. Sequence numbers and the
    // device list are changed before NewGroupDeliveryBatch turns the payload into a batch signed
    // by `home_`, so later edits belong above that call.
    GroupDeliveryBatchPayload p =
        BatchPayload(e, Credential(owner_, device_, "phone", kNow - kHour, kNow + 60 * kDay), home_.NodeID(), owner_);
    p.groupSeq = groupSeq;
    p.controlSeq = controlSeq;
    p.recipients[0].devices = {{"phone", 0}};
    GroupDeliveryBatch batch = NewGroupDeliveryBatch(home_, p).value();
    // Goes directly to the Inbox rather than over HTTP, since the tests only need the delivery to
    // be there for the client routes to find.
    auto accepted = relay_.runtime->inbox()->AcceptBatch(ctx_, batch, At(kNow));
    EXPECT_TRUE(accepted) << accepted.error().Text();
    return batch;
  }
  // Sequence, message id and ciphertext hash come from the batch, so they bind to the delivery as
  // it was made. The delivery id is passed apart because a test learns it from a sync answer or
  // invents one to cause a conflict.
  std::string AckBody(const GroupDeliveryBatch& b, std::string_view deliveryId) {
    groupDeliveryAckRequestV1 req{1, {{std::string(deliveryId), b.groupSeq, b.messageId, b.envelope.ciphertextHash}}};
    return base::EncodeJSON(req).value();
  }

  base::Context ctx_ = base::Context::Background();
  // Shared by the runtime, the outbox and the routes, and advanced by no test here, so times in
  // answers can be compared with kNow exactly.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::map<std::string, bool> features_ = {{std::string(config::FlagGroupV2Enabled), true},
                                           {std::string(config::FlagGroupV2DeliveryEnabled), true}};
  SigningIdentity home_ = FixedHome();
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity device_ = FixedDevice();
  std::string group_ = std::string(kFixedGroupID);
  Relay relay_;
  std::atomic<const GroupV2Routes*> serving_ = nullptr;  // the relay behind the server
  // The client accepts 16 MiB, twice the 8 MiB bound checked on a sync page, so an oversized page
  // would fail that size check rather than be cut off by the client.
  base::http::Client client_{
      base::http::ClientOptions{.timeout = std::chrono::seconds(60), .maxResponseBytes = 16 * kMiB}};
  // Zero until SetUp has read the port the system chose.
  uint16_t port_ = 0;
  std::unique_ptr<base::http::Server> server_;
};

// The answers are collected while the table is built, in the order written, and checked
// afterwards. The table separates three levels of caller: none or a foreign one (401
// "user_session_required"), a plain session, which is enough to submit, and a device session,
// which sync, acks and backfill require.
TEST_F(GroupV2ClientRoutesTest, CallerClassesMethodsAndGroupIds) {
  // The verified device remains "phone" while the header claims "tablet".
  ClientHeaders otherDevice = Device(owner_);
  otherDevice.Set("X-Qel-Device-Id", "tablet");
  ClientHeaders noDeviceHeader = Device(owner_);
  noDeviceHeader.Remove("X-Qel-Device-Id");
  ClientHeaders spaced = Device(owner_);
  spaced.Set("X-Qel-Device-Id", "  phone ");
  const ClientHeaders challenge = {{"X-Test-Pub", owner_.ServerPub()}};
  const std::string sync = group_ + "/sync", acks = group_ + "/acks", messages = group_ + "/messages";
  // Empty `code` and `allow` are expectations as well: the body has no "code" member, and no Allow
  // header is sent.
  struct Case {
    std::string name;
    ClientResponse w;
    int status;
    std::string code;
    std::string allow;
  };
  // Some rows fix an order of checks. An empty submission by a plain session gets 400 rather than
  // 401, so the caller was accepted and the body was looked at. PUT on "x/acks" gets 400 rather
  // than 405, so the group id is judged before the method. Allow on messages lists both GET and
  // POST, as backfill and submission share that path.
  const std::vector<Case> cases = {
      {"no caller", Send("POST", messages, {}), 401, "user_session_required", ""},
      {"owner by challenge", Send("POST", messages, challenge), 401, "user_session_required", ""},
      {"session of another user", Send("POST", messages, Session(FixedAdmin())), 401, "user_session_required", ""},
      {"submission by a plain session reaches the body", Send("POST", messages, Session(owner_)), 400,
       "invalid_group_request", ""},
      {"sync by a plain session", Send("GET", sync + "?afterSeq=0", Session(owner_)), 401, "device_session_required",
       ""},
      {"acks by a plain session", Send("POST", acks, Session(owner_), "{}"), 401, "device_session_required", ""},
      {"backfill by a plain session", Send("GET", messages + "?startSeq=1&endSeq=2", Session(owner_)), 401,
       "device_session_required", ""},
      {"header names another device", Sync("afterSeq=0", otherDevice), 401, "device_session_required", ""},
      {"header missing", Sync("afterSeq=0", noDeviceHeader), 401, "device_session_required", ""},
      {"spaces around the header", Sync("afterSeq=0", spaced), 200, "", ""},
      {"bad group id", Send("GET", "not-a-group/sync?afterSeq=0", Device(owner_)), 400, "invalid_group_id", ""},
      {"bad group id before the method", Send("PUT", "x/acks", Session(owner_)), 400, "invalid_group_id", ""},
      {"put sync", Send("PUT", sync, Device(owner_)), 405, "", "GET"},
      {"get acks", Send("GET", acks, Device(owner_)), 405, "", "POST"},
      {"delete messages", Send("DELETE", messages, Device(owner_)), 405, "", "GET, POST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.status, c.status) << c.name << ": " << c.w.body;
    EXPECT_EQ(Code(c.w), c.code) << c.name;
    EXPECT_EQ(Header(c.w, "Allow"), c.allow) << c.name;
    EXPECT_EQ(Header(c.w, "Cache-Control"), "no-store") << c.name;
    // A 405 body has an "error" member instead of "code", so Code gives "" for it and the whole
    // body is compared here.
    if (c.status == 405) {
      EXPECT_EQ(c.w.body, "{\"error\":\"method_not_allowed\"}\n") << c.name;
    }
  }
  EXPECT_EQ(Send("POST", group_ + "/acks", Session(owner_), "{}").body,
            Problem("device_session_required", "A current device-bound bearer session is required."));
  EXPECT_EQ(Send("GET", "x/sync", Device(owner_)).body,
            Problem("invalid_group_id", "The Group V2 groupId is invalid."));
}

TEST_F(GroupV2ClientRoutesTest, BodyLimitsAndStrictDecoding) {
  PublishCredential();
  // Bodies padded with spaces to a length.
  auto padded = [](std::string body, size_t length) {
    // `length` must be at least the body's size, or the unsigned subtraction wraps to a huge
    // count. White space after a JSON value is legal, so padding changes the size and nothing
    // else.
    body.append(length - body.size(), ' ');
    return body;
  };
  // The batch exists, but the ACK below names a delivery id of 64 "f" that the Inbox never issued.
  // The resulting 409 can only come after the body was read and decoded, which is how the case of
  // exactly 128 KiB shows that it passed the limit.
  const GroupDeliveryBatch b = Deliver(Message(group_, "m-1"), 1, 0);
  const std::string ack = AckBody(b, std::string(64, 'f'));
  groupClientSubmissionV1 submission{1, Message(group_, "m-9"), {}, {}, {}, {}};
  const std::string submit = base::EncodeJSON(submission).value();
  // One item more than the 200 expected to be allowed. The loop gives every item its own delivery
  // id, so that repeated ids cannot be the reason for the refusal.
  std::vector<GroupDeliveryAckItem> many(201, {std::string(64, 'a'), 1, "m-1", std::string(64, 'a')});
  for (size_t i = 0; i < many.size(); ++i) many[i].deliveryId = fmt::format("d-{}", i);
  const std::string acks = group_ + "/acks", messages = group_ + "/messages";
  const std::string tooLarge = Problem("payload_too_large", "The Group V2 request exceeds the operation body limit.");
  const std::string schema =
      Problem("invalid_group_request", "The Group V2 request must be strict JSON matching the operation schema.");
  const std::string badAck = Problem("invalid_group_ack", "The Group delivery ACK wrapper is invalid.");
  struct Case {
    std::string name;
    ClientResponse w;
    int status;
    std::string body;  // empty: only the status is checked
  };
  // The refusals come from successive stages: size (413), strict JSON, the ACK wrapper's version
  // and item presence, and last the Inbox's own limit on the number of items, which answers with a
  // different code. Each limit is tested at the last accepted byte and one beyond it: 131072 and
  // 131073, 262144 and 262145.
  const std::vector<Case> cases = {
      {"ack of exactly 128 KiB is read", Send("POST", acks, Device(owner_), padded(ack, 131072)), 409, ""},
      {"ack one byte over", Send("POST", acks, Device(owner_), padded(ack, 131073)), 413, tooLarge},
      {"submission of exactly 256 KiB is read", Send("POST", messages, Session(owner_), padded(submit, 262144)), 202,
       ""},
      {"submission one byte over", Send("POST", messages, Session(owner_), padded(submit, 262145)), 413, tooLarge},
      {"unknown member", Send("POST", acks, Device(owner_), R"({"version":1,"items":[],"x":1})"), 400, schema},
      {"duplicate key", Send("POST", acks, Device(owner_), R"({"version":1,"version":1,"items":[]})"), 400, schema},
      {"two values", Send("POST", messages, Session(owner_), submit + submit), 400, schema},
      {"empty", Send("POST", acks, Device(owner_), ""), 400,
       Problem("invalid_group_request", "The Group V2 request body is empty.")},
      {"ack version 2",
       Send("POST", acks, Device(owner_),
            R"({"version":2,"items":[{"deliveryId":"d","groupSeq":1,)"
            R"("messageId":"m","ciphertextHash":"h"}]})"),
       400, badAck},
      {"ack without items", Send("POST", acks, Device(owner_), R"({"version":1,"items":[]})"), 400, badAck},
      {"201 ack items",
       Send("POST", acks, Device(owner_), base::EncodeJSON(groupDeliveryAckRequestV1{1, many}).value()), 400,
       Problem("invalid_group_inbox_request", "The Group Inbox request is invalid.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.status, c.status) << c.name << ": " << c.w.body.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(c.w.body, c.body) << c.name;
    }
  }
  // A declared length over the limit is refused before a byte is read.
  const std::string declared = DeclaredOnly(messages, 2 * kMiB);
  // The declared 2 MiB is eight times the 256 KiB submission limit. Since no body was sent, a 413
  // here shows that Content-Length alone was enough.
  EXPECT_TRUE(declared.starts_with("HTTP/1.1 413")) << declared;
  EXPECT_NE(declared.find(R"("code":"payload_too_large")"), std::string::npos) << declared;
}

// 9007199254740991 is 2^53 - 1, the largest integer up to which a JSON number read as a double
// stays exact; one more is refused. "%2B1" decodes to "+1" and is accepted as 1. An empty afterSeq
// counts as missing, while a repeated or unknown key spoils the query as a whole.
TEST_F(GroupV2ClientRoutesTest, SyncQuery) {
  const std::string invalid = "The Group Inbox sync query is invalid.";
  const std::string required = "afterSeq is required.";
  const std::string unsafe = "afterSeq must be a JSON-safe integer.";
  const std::string limit = "limit must be between 1 and 50.";
  struct Case {
    std::string query;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"afterSeq=0", ""},
      {"afterSeq=9007199254740991&limit=50", ""},
      {"afterSeq=3&limit=%2B1", ""},
      {"limit=5", required},
      {"afterSeq=", required},
      {"afterSeq=1&afterSeq=1", invalid},
      {"afterSeq=1&other=1", invalid},
      {"afterSeq=-1", unsafe},
      {"afterSeq=9007199254740992", unsafe},
      {"afterSeq=0&limit=0", limit},
      {"afterSeq=0&limit=51", limit},
      {"afterSeq=0&limit=x", limit},
  };
  for (const auto& c : cases) {
    ClientResponse w = Sync(c.query);
    if (c.message.empty()) {
      EXPECT_EQ(w.status, 200) << c.query << ": " << w.body;
    } else {
      // The body alone is compared, since it holds both the code and the message that tells the
      // four refusals apart.
      EXPECT_EQ(w.body, Problem("invalid_group_sync_query", c.message)) << c.query;
    }
  }
}

TEST_F(GroupV2ClientRoutesTest, SyncAndAcknowledge) {
  const GroupDeliveryBatch first = Deliver(Message(group_, "m-1", "one"), 1, 0);
  const GroupDeliveryBatch second = Deliver(Message(group_, "m-2", "two"), 2, 0);
  ClientResponse page = Sync("afterSeq=0");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Header(page, "Cache-Control"), "no-store");
  // Success bodies carry no trailing newline, unlike those built by Problem.
  EXPECT_FALSE(page.body.ends_with("\n"));
  GroupInboxSyncResult r;
  ASSERT_TRUE(base::DecodeJSONStrict(page.body, r)) << page.body;
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.deviceId, "phone");
  EXPECT_EQ(r.items[0].envelope, first.envelope);
  // The cursor to continue from is the sequence of the last item on the page, here 2.
  EXPECT_EQ(r.nextAfterSeq, 2u);

  // The delivery id has to come from the page just read; the other three values come from the
  // batch and must match that same delivery.
  ClientResponse acked = Send("POST", group_ + "/acks", Device(owner_), AckBody(first, r.items[0].deliveryId));
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_FALSE(acked.body.ends_with("\n"));
  GroupDeliveryAckResult ack;
  ASSERT_TRUE(base::DecodeJSONStrict(acked.body, ack)) << acked.body;
  EXPECT_EQ(ack.results, (std::vector<GroupDeliveryAckItemResult>{{r.items[0].deliveryId, "processed"}}));
  // Repeating an ACK is harmless: the same body gets "already_processed" instead of an error, so a
  // device that lost the answer may simply send it again.
  ClientResponse again = Send("POST", group_ + "/acks", Device(owner_), AckBody(first, r.items[0].deliveryId));
  EXPECT_NE(again.body.find(R"("status":"already_processed")"), std::string::npos) << again.body;

  // `r` is overwritten with the page after sequence 1. From here on `r.items[0]` is the second
  // delivery, and the conflict below depends on that: its id and binding are correct, and only the
  // acknowledging device differs.
  ASSERT_TRUE(base::DecodeJSONStrict(Sync("afterSeq=1").body, r));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].envelope, second.envelope);
  // Another device's delivery id, or a mismatching binding, is a conflict.
  ClientResponse foreign =
      Send("POST", group_ + "/acks", Device(owner_, "tablet"), AckBody(second, r.items[0].deliveryId));
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  EXPECT_EQ(Code(foreign), "group_delivery_ack_conflict");
}

// A page of large ciphertexts beyond the answer limit is cut to fit, so
// the device always gets an answer: every item after the cursor, and the
// pending deliveries before it that the room leaves.
TEST_F(GroupV2ClientRoutesTest, SyncPageOfLargeCiphertextsFitsItsAnswer) {
  // 100 deliveries of 65536 bytes are 6.25 MiB before encoding and envelope fields. The checks
  // below need the encoded total to exceed 8 MiB while the newer half fits with room to spare, so
  // changing the size or the count can empty the test of its meaning.
  const std::string big(65536, 'x');
  for (uint64_t seq = 1; seq <= 100; ++seq) {
    Deliver(Message(group_, fmt::format("m-{}", seq), big), seq, 0);
  }
  // The cursor at 50 splits the deliveries evenly: 51 to 100 are the items, and 1 to 50 are still
  // unacknowledged and thus pending before the cursor.
  ClientResponse w = Sync("afterSeq=50");
  ASSERT_EQ(w.status, 200) << w.body.substr(0, 300);
  EXPECT_LE(w.body.size(), 8 * kMiB);
  GroupInboxSyncResult r;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, r));
  EXPECT_EQ(r.items.size(), 50u);
  EXPECT_EQ(r.items.front().groupSeq, 51u);
  EXPECT_EQ(r.nextAfterSeq, 100u);
  // Only pending deliveries were left out. hasMore speaks of items after the cursor, and all 50 of
  // those are on the page.
  EXPECT_FALSE(r.hasMore);
  // Just bounds, because the exact count depends on the encoded size of an envelope. What is kept
  // starts with the oldest, sequence 1.
  EXPECT_GT(r.pendingBeforeCursor.size(), 0u);
  EXPECT_LT(r.pendingBeforeCursor.size(), 50u);
  EXPECT_EQ(r.pendingBeforeCursor.front().groupSeq, 1u);
}

TEST_F(GroupV2ClientRoutesTest, Submission) {
  PublishCredential();
  // The path owner is always the caller's own key, so a stranger passes the session check and is
  // judged on the envelope's sender. `group` changes the path only, never the signed envelope.
  auto submit = [&](const groupClientSubmissionV1& s, const SigningIdentity& caller, std::string group = "") {
    return Send("POST", (group.empty() ? group_ : group) + "/messages", Session(caller), base::EncodeJSON(s).value(),
                caller.ServerPub());
  };
  // No relay set is known here: the work is queued for the outbox.
  const GroupApplicationEnvelope e = Message(group_, "m-1");
  ClientResponse queued = submit({1, e, {}, {}, {}, {}}, owner_);
  ASSERT_EQ(queued.status, 202) << queued.body;
  // The header is in whole seconds and the body in milliseconds: 1 here is the 1000 of
  // `retryAfterMs` below.
  EXPECT_EQ(Header(queued, "Retry-After"), "1");
  EXPECT_EQ(Header(queued, "Cache-Control"), "no-store");
  EXPECT_FALSE(queued.body.ends_with("\n"));
  groupIngressQueuedResultV1 q;
  ASSERT_TRUE(base::DecodeJSONStrict(queued.body, q)) << queued.body;
  EXPECT_EQ(q.disposition, "queued");
  EXPECT_EQ(q.messageId, "m-1");
  EXPECT_EQ(q.retryAfterMs, 1000);

  // A durable result of the Home is replayed as it was stored.
  const GroupApplicationEnvelope d = Message(group_, "m-2");
  // The stored result is found by identity and payload hash, so the binding must be computed from
  // the same version, envelope and absent optional values as the submission sent below.
  const auto binding = ComputeGroupIngressWorkBinding({1, d, {}, {}}).value();
  groupHomeDurableResultV1 result{1, "home_durable", d.groupId, d.senderDeviceId, d.messageId, d.ciphertextHash, 9,
                                  1, home_.NodeID(), false,     kNow - 10};
  SqlGroupIngressResultRepository results(PoolPtr(), clock_);
  // Written straight into the repository, since no Home has processed this message. The route must
  // find the row before it queues anything, or the answer would be another 202.
  ASSERT_TRUE(results.Put(ctx_, {binding.identity, binding.payloadHash, d.groupId, d.senderDeviceId, d.messageId,
                                 d.ciphertextHash, 1, home_.NodeID(), result, d.createdAt, d.expiresAt, kNow - 10, 0}));
  ClientResponse durable = submit({1, d, {}, {}, {}, {}}, owner_);
  ASSERT_EQ(durable.status, 200) << durable.body;
  // Compared byte for byte with the stored result's encoding, so nothing may be added or
  // recalculated on replay.
  EXPECT_EQ(durable.body, base::EncodeJSON(result).value());
  EXPECT_FALSE(Header(durable, "Retry-After").size());

  // The queued work ended as a dead letter after the Home refused it as
  // invalid: the submission is terminal, not an invalid request.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE mesh_ingress_outbox SET status = 'dead-letter', payload = ''::bytea, "
                          "payload_bytes = 0, next_attempt_at = 0, terminal_at = $2, "
                          "last_error_code = 'invalid_group_application' WHERE envelope_id = $1",
                          {ComputeGroupIngressWorkBinding({1, e, {}, {}}).value().identity, kNow}));
  // This is the envelope of the first submission, so it leads to the same outbox row, now a dead
  // letter. The row's own error code "invalid_group_application" must not show through as an
  // invalid request.
  EXPECT_EQ(submit({1, e, {}, {}, {}, {}}, owner_).body,
            Problem("group_ingress_terminal", "The durable Group ingress work reached a permanent terminal result."));

  const SigningIdentity stranger = FixedAdmin();
  struct Case {
    std::string name;
    ClientResponse w;
    int status;
    std::string code;
  };
  // The rows that reuse `e` send work that is already terminal. They still get their own refusal,
  // so sender, group, version and field checks take precedence over the terminal answer.
  const std::vector<Case> cases = {
      {"envelope of another sender", submit({1, e, {}, {}, {}, {}}, stranger), 401, "group_sender_mismatch"},
      {"another group on the path", submit({1, e, {}, {}, {}, {}}, owner_, std::string(64, 'a')), 401,
       "group_sender_mismatch"},
      {"version 2", submit({2, e, {}, {}, {}, {}}, owner_), 401, "group_sender_mismatch"},
      {"knownRelayEpoch 0", submit({1, e, 0, {}, {}, {}}, owner_), 400, "invalid_group_submission"},
      {"knownHomeNodeId in capitals", submit({1, e, {}, std::string(64, 'A'), {}, {}}, owner_), 400,
       "invalid_group_submission"},
      {"device without a credential",
       submit({1,
               [&] {
                 // The device name is replaced and the envelope signed again with the same key, so
                 // the refusal is about the missing credential for "tablet" and not about a
                 // signature that no longer fits.
                 GroupApplicationEnvelope t = Message(group_, "m-3");
                 t.senderDeviceId = "tablet";
                 SignApplication(t, device_);
                 return t;
               }(),
               {},
               {},
               {},
               {}},
              owner_),
       403, "group_sender_unauthorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.status, c.status) << c.name << ": " << c.w.body;
    EXPECT_EQ(Code(c.w), c.code) << c.name;
  }
}

TEST_F(GroupV2ClientRoutesTest, UnavailableRoles) {
  // Delivery switched off: no new submissions and no backfill.
  auto off = features_;
  // The relay is otherwise complete, so the two refusals below come from the delivery flag alone.
  off[std::string(config::FlagGroupV2DeliveryEnabled)] = false;
  Relay disabled = Compose(true, off);
  serving_ = disabled.routes.get();
  // "{}" is no valid submission, yet the answer is "group_unavailable": whether the role is there
  // is decided before the body is decoded.
  EXPECT_EQ(Send("POST", group_ + "/messages", Session(owner_), "{}").body,
            Problem("group_unavailable", "New Group V2 submission is disabled on this relay."));
  EXPECT_EQ(Send("GET", group_ + "/messages?startSeq=1&endSeq=1", Device(owner_)).body,
            Problem("group_unavailable", "Group V2 Home application backfill is unavailable on this relay."));
  // A relay without mesh delivery has no ingress.
  Relay unwired = Compose(false, features_);
  serving_ = unwired.routes.get();
  // The delivery flag is on here, so the request gets past the check above and stops at the
  // missing ingress, which has a code of its own.
  ClientResponse noIngress = Send("POST", group_ + "/messages", Session(owner_), "{}");
  EXPECT_EQ(noIngress.status, 503);
  EXPECT_EQ(noIngress.body,
            R"({"code":"group_ingress_unavailable","message":"Durable Group V2 ingress dispatch is unavailable.",)"
            R"("retryAfterMs":1000})"
            "\n");
  // The delay of 1000 ms is given in the body only, unlike a queued submission, which also sends
  // the header.
  EXPECT_FALSE(noIngress.headers.Has("Retry-After"));
  // No Group V2 runtime, or one without a transport key-encryption key
  // (so no Inbox role at all): no Inbox.
  GroupV2Routes bare(GroupV2Routes::Options{nullptr, features_, nullptr, clock_});
  // Both relays must give the same answer, for reading as well as for acknowledging, so a client
  // cannot tell a missing runtime from a runtime without an Inbox.
  const std::string noInbox = Problem("group_unavailable", "The Group V2 Inbox role is not available on this server.");
  for (const GroupV2Routes* routes : {&bare, unwired.routes.get()}) {
    serving_ = routes;
    EXPECT_EQ(Sync("afterSeq=0").body, noInbox);
    EXPECT_EQ(Send("POST", group_ + "/acks", Device(owner_), "{}").body, noInbox);
  }
  // `disabled`, `unwired` and `bare` die at the end of this scope while the server runs on until
  // TearDown, so the pointer goes back to the fixture's relay. An ASSERT above would return early
  // and skip this line, so the checks are EXPECTs.
  serving_ = relay_.routes.get();
}

// The Home sequences its group's control records. Two members who post the
// next record at the same moment, or one who posts against an older head,
// are answered 409 "group_state_conflict"; the group is not halted, so its
// state reads as before and its next message is accepted.
TEST_F(GroupV2ClientRoutesTest, ConflictingControlRecordsNeverHaltTheGroup) {
  PublishCredential();
  const SigningIdentity admin = FixedAdmin();
  // Groups outlive a test, as SetUp does not clear their tables, so each run creates its own.
  const std::string group = mesh::dht::dhttest::RandomGroupID();
  ControlStore& controls = *relay_.runtime->controls();
  ASSERT_TRUE(controls.CreateGroupWithOwnerDevice(ctx_, Genesis(group, owner_, home_.NodeID(), {admin.ServerPub()}),
                                                  "phone", {}));
  // A device_update of the owner's phone at `seq` after `previous`, by `actor`.
  auto update = [&](const SigningIdentity& actor, uint64_t seq, const std::string& previous, uint64_t epoch,
                    std::string_view tag) {
    // The caller chooses sequence, previous hash and epoch freely, which lets the test build valid
    // next records as well as stale ones. `tag` sets records at the same position apart.
    const ControlSubmission s =
        Membership(group, seq, previous, "device_update", actor, owner_.ServerPub(), {"phone"}, epoch, tag);
    groupControlSubmissionRequestV1 req;
    req.version = 1;
    req.record = s.record;
    // The submission holds the commit as raw bytes, while the request carries it as base64url
    // text.
    req.mlsCommit = base::Base64URLEncode(s.mlsCommit);
    return base::EncodeJSON(req).value();
  };
  // Posts to the path of the acting user, so that the admin's session matches it and the answer is
  // about the record, not the caller.
  auto post = [&](const SigningIdentity& actor, const std::string& body) {
    return Send("POST", group + "/control", Session(actor), body, actor.ServerPub());
  };
  const std::string conflict = Problem("group_state_conflict", "The Group V2 operation conflicts with durable state.");

  // Both sign the next record against the genesis head and post at once.
  const std::string bodies[2] = {update(owner_, 1, kGenesis, 1, "owner"), update(admin, 1, kGenesis, 1, "admin")};
  // Each thread writes its own element, and they are read only after both joins, so no lock is
  // needed.
  ClientResponse answers[2];
  {
    // Both threads wait until the other has arrived and then post together. The bodies were built
    // and signed beforehand, so that work does not pull the two requests apart.
    std::latch start(2);
    std::vector<std::thread> posters;
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop changes it while the threads run; the rest may
      // be shared by reference until the joins below.
      posters.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = post(i == 0 ? owner_ : admin, bodies[i]);
      });
    }
    for (auto& t : posters) t.join();
  }
  // Either may win. If the first did not get 200, the second is taken as the winner and the next
  // line demands it, so two refusals fail there; two successes fail on the loser's 409. The
  // loser's index is `1 - winner`.
  const int winner = answers[0].status == 200 ? 0 : 1;
  ASSERT_EQ(answers[winner].status, 200) << answers[winner].body;
  EXPECT_EQ(answers[1 - winner].status, 409);
  EXPECT_EQ(answers[1 - winner].body, conflict);
  groupControlResultV1 won;
  ASSERT_TRUE(base::DecodeJSONStrict(answers[winner].body, won)) << answers[winner].body;

  // The owner posts again what it made against the genesis head: at the
  // accepted position, and at the next one.
  EXPECT_EQ(post(owner_, update(owner_, 1, kGenesis, 1, "stale")).body, conflict);
  // Sequence 2 is the right position this time, but the record still names the genesis head as its
  // predecessor, so a correct number alone is not enough.
  EXPECT_EQ(post(owner_, update(owner_, 2, kGenesis, 2, "stale")).body, conflict);

  // The current head, as a client reads it to rebase: not forked.
  ClientResponse state = Send("GET", group + "/state", Session(owner_));
  ASSERT_EQ(state.status, 200) << state.body;
  groupStateResultV1 read;
  ASSERT_TRUE(base::DecodeJSONStrict(state.body, read)) << state.body;
  // One record was accepted and the refused ones left no trace: the sequence is 1 and the head
  // hash is the winner's record hash, which is what the loser needs for its next attempt.
  EXPECT_EQ(read.head.controlSeq, 1u);
  EXPECT_EQ(read.head.stateHeadHash, won.recordHash);
  EXPECT_FALSE(read.head.forked);

  // The group goes on: the loser's rebased record and the next message.
  ClientResponse rebased = post(admin, update(admin, 2, won.recordHash, 2, "rebased"));
  ASSERT_EQ(rebased.status, 200) << rebased.body;
  // Read after the rebased record, because the message below must carry the epoch and head hash
  // that are current once sequence 2 is in place.
  const GroupHomeHead head = controls.GetHomeHead(ctx_, group).value();
  EXPECT_EQ(head.controlSeq, 2u);
  auto message = relay_.runtime->applications()->AcceptAtHome(
      ctx_, Message(group, "m-after", "after", head.mlsEpoch, head.stateHeadHash), home_.NodeID(), 1, {});
  ASSERT_TRUE(message) << message.error().Text();
}

// A group at this Home: message 1 (later released), a control record at
// sequence 2, message 3.
class GroupV2BackfillTest : public GroupV2ClientRoutesTest {
 protected:
  // Messages and control records draw from one sequence of the group, so the order of calls gives
  // "m-1" 1, the role change 2 and "m-3" 3. The test's fixed numbers depend on this order.
  void SetUp() override {
    GroupV2ClientRoutesTest::SetUp();
    PublishCredential();
    ControlStore& controls = *relay_.runtime->controls();
    ASSERT_TRUE(controls.CreateGroupWithOwnerDevice(
        ctx_, Genesis(backfillGroup_, owner_, home_.NodeID(), {FixedAdmin().ServerPub()}), "phone", {}));
    Accept("m-1");
    // The record has to continue the current head: its sequence is one higher and it names the
    // head's hash. Signing follows once the target user and role are filled in.
    const GroupHomeHead head = controls.GetHomeHead(ctx_, backfillGroup_).value();
    ControlSubmission role;
    role.record = Control(backfillGroup_, head.controlSeq + 1, head.stateHeadHash, "role_set", owner_);
    role.record.targetUserPub = FixedAdmin().ServerPub();
    role.record.targetRole = "member";
    SignControl(role.record, owner_);
    auto applied = controls.Apply(ctx_, role, {});
    ASSERT_TRUE(applied) << applied.error().Text();
    // A failure here stops the setup, since every expected range below assumes the control record
    // at 2.
    ASSERT_EQ(applied->groupSeq, 2u);
    Accept("m-3");
    // Clears the ciphertext but keeps the row, so sequence 1 becomes a slot that is neither a held
    // message nor a control record.
    auto released = pool().Exec(
        ctx_,
        "UPDATE group_v2_messages SET ciphertext = NULL, body_cleared_at = $2 WHERE group_id = $1 AND group_seq = 1",
        {backfillGroup_, kNow});
    ASSERT_TRUE(released) << released.error().Text();
  }
  // Reads the head on every call because the role change between the two messages moves it, and a
  // message must name the state it was made in. The message id also serves as the content.
  void Accept(std::string messageId) {
    const GroupHomeHead head = relay_.runtime->controls()->GetHomeHead(ctx_, backfillGroup_).value();
    auto accepted = relay_.runtime->applications()->AcceptAtHome(
        ctx_, Message(backfillGroup_, messageId, messageId, head.mlsEpoch, head.stateHeadHash), home_.NodeID(), 1, {});
    ASSERT_TRUE(accepted) << accepted.error().Text();
  }

  // Random for each test, since the rows of the group are not cleared by SetUp.
  std::string backfillGroup_ = mesh::dht::dhttest::RandomGroupID();
};

TEST_F(GroupV2BackfillTest, RangeOfHeldMessagesAndControlSlots) {
  ClientResponse w = Backfill(backfillGroup_, "startSeq=1&endSeq=3");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(w.body.ends_with("\n"));
  EXPECT_EQ(Header(w, "Cache-Control"), "no-store");
  groupApplicationBackfillResultV1 r;
  ASSERT_TRUE(base::DecodeJSONStrict(w.body, r)) << w.body;
  EXPECT_EQ(r.deviceId, "phone");
  ASSERT_EQ(r.items.size(), 1u);  // message 1 was released
  EXPECT_EQ(r.items[0].groupSeq, 3u);
  EXPECT_EQ(r.items[0].deliveryId, "home-backfill:" + backfillGroup_ + ":3");
  EXPECT_EQ(r.items[0].envelope.messageId, "m-3");
  // Control slots are listed by number, so a client can tell a sequence taken by a control record
  // from one whose message is gone. Here 2 is listed, while the released 1 appears in neither
  // list.
  EXPECT_EQ(r.controlGroupSeqs, (std::vector<uint64_t>{2}));
  EXPECT_FALSE(r.hasMore);
  EXPECT_EQ(r.generatedAt, kNow);
  EXPECT_TRUE(
      w.body.starts_with(R"({"version":1,"groupId":")" + backfillGroup_ + R"(","deviceId":"phone","startSeq":1,)"))
      << w.body;

  // 10 to 59 is 59 - 10 + 1 = 50 sequences, the widest range accepted; the first refused case
  // below, 10 to 60, has 51. A range beyond the group's end is no error and gives empty arrays.
  ClientResponse empty = Backfill(backfillGroup_, "startSeq=10&endSeq=59");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(empty.body.find(R"("items":[],"controlGroupSeqs":[],"hasMore":false)"), std::string::npos) << empty.body;
  // The limit counts messages that can be returned, not sequences. With limit 1 the released slot
  // 1 and the control slot 2 use none of it, so message 3 still fits and nothing is left over.
  ClientResponse limited = Backfill(backfillGroup_, "startSeq=1&endSeq=3&limit=1");
  EXPECT_NE(limited.body.find(R"("controlGroupSeqs":[2],"hasMore":false)"), std::string::npos) << limited.body;

  const std::string range = "The Group application backfill sequence range is invalid.";
  struct Case {
    std::string query;
    std::string message;
  };
  // An empty value counts as missing, as in the sync query, and a range that starts at 0, runs
  // backwards or passes 2^53 - 1 is refused as a range.
  const std::vector<Case> cases = {
      {"startSeq=10&endSeq=60", range},
      {"startSeq=0&endSeq=5", range},
      {"startSeq=5&endSeq=4", range},
      {"startSeq=1&endSeq=9007199254740992", range},
      {"startSeq=1", "startSeq and endSeq are required."},
      {"startSeq=1&endSeq=", "startSeq and endSeq are required."},
      {"startSeq=1&endSeq=2&x=1", "The Group application backfill query is invalid."},
      {"startSeq=1&endSeq=2&endSeq=2", "The Group application backfill query is invalid."},
      {"startSeq=1&endSeq=2&limit=51", "limit must be between 1 and 50."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Backfill(backfillGroup_, c.query).body, Problem("invalid_group_backfill_query", c.message)) << c.query;
  }
  // Only an active member of the group reads it.
  ClientResponse demoted = Send("GET", backfillGroup_ + "/messages?startSeq=1&endSeq=3", Device(FixedAdmin(), "p"), "",
                                FixedAdmin().ServerPub());
  EXPECT_EQ(demoted.status, 200) << demoted.body;  // still a member
  // The outsider calls under its own path with a proper device session, so only the missing
  // membership can refuse it.
  const SigningIdentity outsider = IdentityOfByte(0x77);
  ClientResponse outside =
      Send("GET", backfillGroup_ + "/messages?startSeq=1&endSeq=3", Device(outsider), "", outsider.ServerPub());
  EXPECT_EQ(outside.body,
            Problem("group_state_unauthorized", "Only active group members can read Group V2 application backfill."));
}

}  // namespace
}  // namespace qel::groupv2
