/*
 * Runs the outbox and the delivery together against a database and a loopback HTTP service that
 * checks every signature. A test publishes a route with an owner-signed grant, enqueues a
 * candidate in a transaction and calls RunOnce with the delivery's DeliverFn. It then compares the
 * row's status with what the service received. Outbox, delivery and route timestamps share one
 * fake clock, so a retry or a newer route needs the test to advance it. Two tests also call
 * DeliverPushCandidate directly, where the exact error matters more than the row.
 */
#include "qel/messaging/push_protocol.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "qel/base/http/http_server.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using testsupport::SchemaTest;

constexpr int64_t kT0 = 1'700'000'000'000;

// A stand-in for the outside push relay service on 127.0.0.1. It accepts a
// notify only when the owner's grant names the calling relay and every relay
// signature verifies against that relay's key.
class FakePushRelay {
 public:
  FakePushRelay() {
    base::http::ServerOptions o;
    o.ioThreads = 1;
    o.handler = base::http::Handler([this](base::http::Request& r) -> base::http::Reply { return Serve(r); });
    server_ = std::make_unique<base::http::Server>(std::move(o));
    // Port "0" lets the system pick a free port. It is read back before the listener is moved into
    // Start, because Url() needs it.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    if (!l) throw std::runtime_error(l.error().Text());
    port_ = l->Port();
    if (auto st = server_->Start(std::move(*l)); !st) throw std::runtime_error(st.error().Text());
  }
  // The handler captures this, so the server is closed before any member it uses is destroyed.
  ~FakePushRelay() { server_->Close(); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Received {
    RelayNotifyRequest request;
    std::string body;
    std::string path;
  };
  // Returns a copy made under the lock, because the handler appends from the server's thread.
  std::vector<Received> Verified() {
    std::lock_guard lock(mu_);
    return verified_;
  }
  int Rejected() {
    std::lock_guard lock(mu_);
    return rejected_;
  }
  // Answers queued for the next requests; afterwards {"accepted":true,...}.
  void QueueAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_.emplace_back(status, std::move(body));
  }

 private:
  base::http::Response Serve(const base::http::Request& r) {
    // Held for the whole request, so the record, the rejection count and the answer queue change
    // together.
    std::lock_guard lock(mu_);
    RelayNotifyRequest req;
    bool ok = r.method == "POST" && r.path == "/api/relay/notify" &&
              r.headers.Get("Content-Type") == "application/json" && base::DecodeJSONStrict(r.body, req);
    if (ok) {
      const RelayGrantV1& g = req.RelayGrant;
      // Both keys named in the grant must equal those of the request before any signature is
      // tried. The last comparison ties the third signature to the encrypted preview: with a
      // preview it must be present and verify, and without one a verifying third signature is
      // refused.
      ok = g.RelayServerPub == req.RelayServerPub && g.OwnerPub == req.OwnerPub &&
           unsea::VerifyMessage(RelayGrantSignPayload(g), g.Sig, req.OwnerPub) &&
           unsea::VerifyMessage(RelayNotifySignPayload(req), req.RelaySignature, req.RelayServerPub) &&
           unsea::VerifyMessage(RelayNotifySignPayloadV2(req), req.RelaySignatureV2, req.RelayServerPub) &&
           (req.Metadata.EncryptedPreview.has_value() ==
            (!req.RelaySignatureV3.empty() &&
             unsea::VerifyMessage(RelayNotifySignPayloadV3(req), req.RelaySignatureV3, req.RelayServerPub)));
    }
    base::http::Response resp;
    resp.headers.Set("Content-Type", "application/json");
    if (!ok) {
      ++rejected_;
      resp.status = 401;
      resp.body = R"({"error":"signature_invalid"})";
      return resp;
    }
    // Recorded before the answer is chosen, so a notify answered with a queued 503 still counts as
    // verified. A rejected request returns earlier and uses up no queued answer.
    verified_.push_back({req, r.body, r.path});
    if (!answers_.empty()) {
      resp.status = answers_.front().first;
      resp.body = answers_.front().second;
      answers_.erase(answers_.begin());
      return resp;
    }
    resp.status = 200;
    resp.body = R"({"type":"ok","accepted":true,"deduped":false,"deliveredDevices":1})";
    return resp;
  }

  std::mutex mu_;
  std::vector<Received> verified_;
  std::vector<std::pair<int, std::string>> answers_;
  int rejected_ = 0;
  std::unique_ptr<base::http::Server> server_;
  uint16_t port_ = 0;
};

class PushDeliveryPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    // A row left over from another test could be picked up by RunOnce. Stored routes need no such
    // cleanup, since each test generates a new owner key.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM push_notify_outbox"));
    owner_ = *unsea::GenerateRandomPair();
    relay_ = *unsea::GenerateRandomPair();
    clock_ = std::make_shared<base::FakeClock>(kT0);
    store_ = std::make_shared<UserDataStore>(PoolPtr());
    outbox_ = std::make_unique<PushOutbox>(PoolPtr(), relay_.pub, clock_);
    delivery_ = MakeDelivery(store_, relay_.priv);
  }

  // The store and the private key are parameters so that a test can pass a store that fails or an
  // empty key, while the public key, clock and policy stay the same.
  std::unique_ptr<PushDelivery> MakeDelivery(std::shared_ptr<const UserDataStore> store, std::string priv) {
    base::http::EndpointPolicy policy;  // test setting: the fake service listens on loopback over plain HTTP
    policy.allowHTTP = true;
    policy.allowLoopback = true;
    return std::make_unique<PushDelivery>(std::move(store), relay_.pub, std::move(priv), NewPushHTTPClient(policy),
                                          PushDeliveryOptions{clock_, nullptr});
  }

  RelayGrantV1 grant(std::string_view relayPub) {
    RelayGrantV1 g;
    g.Version = 0;
    g.RelayBaseURL = "https://relay.example/";
    g.RelayServerPub = std::string(relayPub);
    // The grant ends its push URL with one slash, while route() adds spaces and two slashes. They
    // match only if both are normalized before the comparison.
    g.PushBaseURL = service_.Url() + "/";
    g.PushServerPub = "push-service-pub";
    g.OwnerPub = owner_.pub;
    g.NotificationKeyHash = "nkh-1";
    g.ExpiresAt = kT0 + 86'400'000;
    // The grant is handed out as version 0 but signed as version 1, so it is accepted only if
    // version 0 is treated as 1 when the signed text is built.
    RelayGrantV1 signedAs = g;
    signedAs.Version = 1;
    g.Sig = *unsea::SignMessage(RelayGrantSignPayload(signedAs), owner_.priv);
    return g;
  }

  PushRouteV1 route(bool enabled = true) {
    PushRouteV1 r;
    r.OwnerPub = owner_.pub;
    r.NotificationKeyHash = "nkh-1";
    r.PushBaseURL = " " + service_.Url() + "// ";
    r.PushServerPub = "push-service-pub";
    r.GlobalEnabled = enabled;
    r.UpdatedAt = clock_->NowMillis();
    r.RelayGrants = {grant(relay_.pub)};
    return r;
  }

  // The owner publishes its route the way a client does.
  void PublishRoute(const PushRouteV1& r) {
    ASSERT_TRUE(store_->CreateItem(ctx_, owner_.pub, "push_route_v1", *base::EncodeJSON(r)));
  }

  // The spaces around the sender and the event type are deliberate; the request that reaches the
  // service must carry them trimmed.
  PushNotifyCandidate candidate(std::string dedupe) {
    PushNotifyCandidate c;
    c.OwnerPub = owner_.pub;
    c.FromPub = " sender ";
    c.EventType = " dm_message ";
    c.DedupeKey = dedupe;
    c.ConversationType = "dm";
    c.MessageID = "m-1";
    return c;
  }

  // RunOnce can see the row only after the commit. A failed ASSERT here leaves just this helper,
  // not the calling test.
  void Enqueue(const PushNotifyCandidate& c) {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    auto res = outbox_->EnqueueAuthorizedTx(ctx_, &*tx, clock_->NowMillis() + 3'600'000, c);
    ASSERT_TRUE(res) << res.error().Text();
    ASSERT_TRUE(*res);
    ASSERT_TRUE(tx->Commit(ctx_));
  }

  // A failed query and a missing row both give an empty string, which matches none of the expected
  // states, so either one fails the comparison.
  std::string status(std::string_view dedupe) {
    auto rows = pool().Query(ctx_, "SELECT status FROM push_notify_outbox WHERE owner_pub = $1 AND dedupe_key = $2",
                             {owner_.pub, dedupe});
    return rows && !rows->Empty() ? std::string((*rows)[0].Text(0)) : "";
  }

  Context ctx_ = Context::Background();
  // Built with the fixture, before SetUp, so the URL is known when grants and routes are made. It
  // is destroyed after the delivery that posts to it.
  FakePushRelay service_;
  unsea::RandomPair owner_, relay_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<UserDataStore> store_;
  std::unique_ptr<PushOutbox> outbox_;
  std::unique_ptr<PushDelivery> delivery_;
};

TEST_F(PushDeliveryPgTest, OneSignedNotifyPerCandidate) {
  PublishRoute(route());
  Enqueue(candidate("dm:abc"));
  ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn()));
  // The second run must find nothing to do; a delivered row that was picked up again would show as
  // a second verified request.
  ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn()));

  EXPECT_EQ(service_.Rejected(), 0);
  auto got = service_.Verified();
  ASSERT_EQ(got.size(), 1u);
  const RelayNotifyRequest& req = got[0].request;
  EXPECT_EQ(req.DedupeKey, "dm:abc");
  EXPECT_EQ(req.OwnerPub, owner_.pub);
  EXPECT_EQ(req.RelayServerPub, relay_.pub);
  EXPECT_EQ(req.NotificationKeyHash, "nkh-1");
  EXPECT_EQ(req.FromPub, "sender");
  EXPECT_EQ(req.EventType, "dm_message");
  EXPECT_EQ(req.RelayBaseURL, "https://relay.example/");  // as stored in the grant
  EXPECT_EQ(req.RelayGrant.Version, 1);
  EXPECT_EQ(req.Timestamp, kT0);
  EXPECT_EQ(req.Nonce.size(), 24u);
  EXPECT_EQ(req.Metadata.MessageID, "m-1");
  EXPECT_TRUE(req.RelaySignatureV3.empty());
  // The raw body is searched because decoding cannot tell a missing member from an empty one.
  EXPECT_EQ(got[0].body.find("relaySignatureV3"), std::string::npos);
  EXPECT_EQ(status("dm:abc"), "delivered");
}

TEST_F(PushDeliveryPgTest, PreviewsAndTheThirdSignature) {
  PublishRoute(route());
  PushNotifyCandidate c = candidate("call:1");
  c.EncryptedPreview = EncryptedPreviewV1{1, std::string(30, 'c'), std::string(16, 'i'), "epk"};
  c.Preview = PushPreview{};
  c.Preview->SenderLabel = " Ann ";
  c.Preview->MessagePreview = "a < b";
  c.Preview->NotificationType = "call_invite";
  c.Preview->CallID = "call-1";
  // The capital V makes this an unknown media type, so the request falls back to "audio". The
  // empty scope below becomes "dm", the same as the candidate's conversation type.
  c.Preview->CallMediaType = "Video";
  c.Preview->CallScope = "";
  c.Preview->CallExpiresAt = kT0 + 60'000;
  Enqueue(c);
  ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn()));

  auto got = service_.Verified();
  ASSERT_EQ(got.size(), 1u);
  const RelayNotifyMetadata& m = got[0].request.Metadata;
  EXPECT_FALSE(got[0].request.RelaySignatureV3.empty());
  ASSERT_TRUE(m.EncryptedPreview);
  EXPECT_EQ(*m.EncryptedPreview, *c.EncryptedPreview);
  EXPECT_EQ(m.SenderLabel, "Ann");
  EXPECT_EQ(m.CallMediaType, "audio");  // exact after trimming
  EXPECT_EQ(m.CallScope, "dm");
  EXPECT_EQ(m.CallExpiresAt, kT0 + 60'000);
  // Checked in the raw body, since decoding would turn the escaped "<" back into the plain
  // character.
  EXPECT_NE(got[0].body.find(R"("messagePreview":"a \u003c b")"), std::string::npos);
  EXPECT_EQ(got[0].body.find("notificationType"), std::string::npos);
  EXPECT_EQ(status("call:1"), "delivered");
}

TEST_F(PushDeliveryPgTest, RefusedNotifyIsRetriedWithAFreshSignature) {
  PublishRoute(route());
  Enqueue(candidate("dm:retry"));
  // Only the first attempt gets this answer. The queue is then empty and the second attempt
  // receives the default acceptance.
  service_.QueueAnswer(503, R"({"error":"overloaded"})");
  ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn()));
  EXPECT_EQ(status("dm:retry"), "pending");
  clock_->Advance(1'000);
  ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn()));
  EXPECT_EQ(status("dm:retry"), "delivered");

  auto got = service_.Verified();
  // Both attempts carry valid signatures. The dedupe key stays the same so the service can
  // recognize the repeat, while nonce and timestamp are part of the signed text and force a new
  // signature.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].request.DedupeKey, got[1].request.DedupeKey);
  EXPECT_NE(got[0].request.Nonce, got[1].request.Nonce);
  EXPECT_EQ(got[1].request.Timestamp, kT0 + 1'000);
}

TEST_F(PushDeliveryPgTest, RouteStateIsReadAtEveryAttempt) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  auto other = *unsea::GenerateRandomPair();
  // Each change runs after the candidate was enqueued under a valid route, so a delivery that
  // relied on the route as it was at enqueue time would still post.
  const Case cases[] = {
      {"route removed",
       [&] { ASSERT_TRUE(store_->DeleteItem(ctx_, owner_.pub, "push_route_v1", "latest").value_or(false)); }},
      {"switched off", [&] { PublishRoute(route(false)); }},
      {"grant for another relay",
       [&] {
         PushRouteV1 r = route();
         r.RelayGrants = {grant(other.pub)};
         PublishRoute(r);
       }},
      {"route of another owner",
       [&] {
         PushRouteV1 r = route();
         r.OwnerPub = other.pub;
         PublishRoute(r);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    clock_->Advance(1);  // route writes are ordered by their update time
    PublishRoute(route());
    std::string key = "k" + std::to_string(n++);
    Enqueue(candidate(key));
    clock_->Advance(1);
    // The lambdas call route() only now, so UpdatedAt is the advanced time. In the first round the
    // good route is stamped kT0 + 1 and the change comes at kT0 + 2; the next good route is
    // stamped kT0 + 3 and replaces it.
    c.change();
    ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn())) << c.name;
    EXPECT_EQ(status(key), "delivered") << c.name;  // finished, nothing to send
  }
  // Both counters are checked, because a post with a bad signature would appear only among the
  // rejected ones.
  EXPECT_TRUE(service_.Verified().empty());
  EXPECT_EQ(service_.Rejected(), 0);
}

TEST_F(PushDeliveryPgTest, UnreadableStateIsRetriedNotFinished) {
  PublishRoute(route());
  // A closed pool makes each route read fail, which differs from a read that succeeds and finds no
  // route.
  auto closed = base::pg::Pool::Create(Dsn());
  ASSERT_TRUE(closed);
  (*closed)->Close();
  auto brokenStore = MakeDelivery(std::make_shared<UserDataStore>(*closed), relay_.priv);
  auto noKey = MakeDelivery(store_, "");

  auto readErr = brokenStore->DeliverPushCandidate(ctx_, candidate("x"));
  ASSERT_FALSE(readErr);
  // Only the prefix is compared, as the rest of the text comes from the database layer.
  EXPECT_TRUE(readErr.error().Text().starts_with("read push route: ")) << readErr.error().Text();
  auto keyErr = noKey->DeliverPushCandidate(ctx_, candidate("x"));
  ASSERT_FALSE(keyErr);
  EXPECT_EQ(keyErr.error().Text(), "push delivery is not configured");

  // A failed read or a missing key says nothing about the owner's wishes, so the row must stay
  // pending. The clock moves one second after the first failure and two after the second, and then
  // the working delivery finishes the same row.
  Enqueue(candidate("dm:later"));
  ASSERT_TRUE(outbox_->RunOnce(ctx_, brokenStore->DeliverFn()));
  EXPECT_EQ(status("dm:later"), "pending");
  clock_->Advance(1'000);
  ASSERT_TRUE(outbox_->RunOnce(ctx_, noKey->DeliverFn()));
  EXPECT_EQ(status("dm:later"), "pending");
  clock_->Advance(2'000);
  ASSERT_TRUE(outbox_->RunOnce(ctx_, delivery_->DeliverFn()));
  EXPECT_EQ(status("dm:later"), "delivered");
  EXPECT_EQ(service_.Verified().size(), 1u);
}

TEST_F(PushDeliveryPgTest, CandidateAndRouteErrors) {
  // A dedupe key of only spaces counts as missing. No route is stored yet, so this error shows
  // that the candidate is judged before the route.
  PushNotifyCandidate blank = candidate(" ");
  auto st = delivery_->DeliverPushCandidate(ctx_, blank);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid push candidate");

  // This route also lacks its required fields, yet the error names the version, so the version is
  // checked first.
  ASSERT_TRUE(store_->CreateItem(ctx_, owner_.pub, "push_route_v1", R"({"version":3})"));
  st = delivery_->DeliverPushCandidate(ctx_, candidate("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parse push route: unsupported push route version");
  // Written under the same key as the item above; the array must be the one that is read back.
  ASSERT_TRUE(store_->CreateItem(ctx_, owner_.pub, "push_route_v1", "[1]"));
  st = delivery_->DeliverPushCandidate(ctx_, candidate("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "parse push route: json: cannot unmarshal array into value of type pushRouteV1");
  EXPECT_TRUE(service_.Verified().empty());
}

}  // namespace
}  // namespace qel::messaging
