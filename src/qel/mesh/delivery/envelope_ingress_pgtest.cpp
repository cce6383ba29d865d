// Client envelope ingress and mailbox routing against the real stores.

#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"

namespace qel::mesh::delivery {
namespace {

using base::http::Request;
using base::http::Response;
using namespace testing;

// A DHT reader that has resolved nothing in the last 10 s.
class UnresolvedReader final : public MeshUserRouteReader {
 public:
  explicit UnresolvedReader(std::shared_ptr<MeshUserRouteReader> store) : store_(std::move(store)) {}
  base::Result<dht::DHTRecordRead> Get(const base::Context& ctx, std::string_view type, std::string_view key,
                                       MeshTime now) override {
    // Plain reads reach the wrapped reader, so a stored record stays visible here; only
    // GetResolved finds nothing.
    return store_->Get(ctx, type, key, now);
  }
  bool offersRefresh() const override { return true; }
  base::Result<dht::DHTRecordRead> GetResolved(const base::Context&, std::string_view, std::string_view,
                                               MeshTime) override {
    // An empty record without an error: a lookup that worked and found nothing, as opposed to one
    // that failed.
    return dht::DHTRecordRead{};
  }

 private:
  std::shared_ptr<MeshUserRouteReader> store_;
};

// Calls the handler directly, without a router or authentication, so each test decides who the
// caller is. The other_ identity plays two parts: a second relay with a mailbox for the recipient,
// and a user who is not the sender.
class EnvelopeIngressTest : public DeliveryStoreTest {
 protected:
  unsea::SigningIdentity other_ = NewIdentity();

  // A client request of the sender (or `caller`) to its own owner path.
  Response Post(const std::string& body, bool status = false, std::string caller = "") {
    // The owner path is always the sender's. Another caller is therefore refused on identity
    // before the body is read, while content signed by another user gets as far as the sender
    // check.
    Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", "application/json");
    r.body = body;
    r.remoteIp = "10.1.2.3";
    r.remotePort = 40000;
    r.ctx = ctx_.WithValue(base::http::kIdentityContextKey,
                           base::http::Identity{caller.empty() ? sender_.ServerPub() : caller});
    return ingress_->HandleMeshDMIngressRequest(r, sender_.ServerPub(), status);
  }
  Response Post(const MeshEnvelopeContent& c, bool status = false) { return Post(base::EncodeJSON(c).value(), status); }
  static meshDMIngressResponse Answer(const Response& r) {
    meshDMIngressResponse out;
    // A body that does not parse fails the test without stopping it, and the default answer is
    // returned.
    EXPECT_TRUE(base::DecodeJSONLenient(r.body, out)) << r.body;
    return out;
  }
  // Counts over all envelopes, so the numbers add up across the posts of one test: two envelopes
  // with a route job each give 2.
  int64_t Rows(std::string_view type) {
    return Count("SELECT count(*) FROM mesh_ingress_outbox WHERE target_type = $1", {std::string(type)});
  }
};

// The recipient has one mailbox here and one on another relay. The copy stored here decides the
// state, so the answer is 200 although the other target is still queued.
TEST_F(EnvelopeIngressTest, LocalMailboxIsDurableAtOnceAndOtherMailboxesAreQueued) {
  StoreRoute(RouteRecord(owner_, 3, {Self(), Mailbox(other_, "https://1.1.1.1", kT0 + 3'600'000)}));
  const MeshEnvelopeContent c = MakeContent(sender_, owner_.ServerPub());
  // The second round sends the same envelope again. It must get the same answer, and the counts
  // after the loop must stay at one row and one message, so a client can repeat a submission
  // without doubling it.
  for (int round = 0; round < 2; ++round) {
    Response r = Post(c);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    meshDMIngressResponse a = Answer(r);
    EXPECT_EQ(a.state, "durable");
    EXPECT_EQ(a.routeEpoch, 3u);
    EXPECT_EQ(a.targetCount, 2);
    EXPECT_EQ(a.durableTargets, 1);
    EXPECT_EQ(a.queuedTargets, 1);
  }
  EXPECT_EQ(Rows("mailbox"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM dm_messages WHERE owner_pub = $1", {owner_.ServerPub()}), 1);
  EXPECT_TRUE(outboxWake_.TryTake());

  // The queued row carries the envelope routed for the other mailbox,
  // advanced through this relay.
  auto row = outbox_->Get(ctx_, {c.envelopeId, "mailbox", other_.NodeID()}).value();
  MeshEnvelope queued = DecodeMeshEnvelope(row.payload).value();
  EXPECT_EQ(queued.transit.targetNodeId, other_.NodeID());
  EXPECT_EQ(queued.transit.routeEpoch, 3u);
  EXPECT_EQ(queued.transit.visited, std::vector<std::string>{relay_.id.NodeID()});
  // Passing through this relay spends one hop: a limit of 4 would leave 3.
  EXPECT_EQ(queued.transit.remainingHops, queued.transit.hopLimit - 1);

  // Status is answered from the outbox counts alone, so this also shows that a copy stored locally
  // is counted there as durable.
  Response st = Post(c, true);
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(Answer(st).state, "durable");
}

// Both parts share one database, so the counts at the end include the route job of the first
// envelope.
TEST_F(EnvelopeIngressTest, WithoutAFreshRouteARouteJobIsQueuedAndAStoredRouteServesAtOnce) {
  // No route at all: a route job only.
  const MeshEnvelopeContent c = MakeContent(sender_, owner_.ServerPub());
  Response r = Post(c);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.headers.Get("Retry-After"), "1");
  // Compares exact bytes: routeEpoch is 0 and therefore left out, the zero counts stay in, and the
  // body ends with a newline.
  EXPECT_EQ(r.body, "{\"type\":\"mesh_ingress\",\"state\":\"queued\",\"envelopeId\":\"" + c.envelopeId +
                        "\",\"targetCount\":0,\"durableTargets\":0,\"queuedTargets\":0,\"failedTargets\":0}\n");
  // A route job has no relay to name yet, so its target_node_id holds the route key of the
  // recipient.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_ingress_outbox WHERE target_type = 'mailbox_route' AND "
                  "target_node_id = $1",
                  {dht::UserRelayRouteKey(owner_.ServerPub()).value()}),
            1);
  Response pending = Post(c, true);
  ASSERT_EQ(pending.status, 202) << pending.body;
  EXPECT_EQ(Answer(pending).targetCount, 0);

  // A route stored here but not resolved in the last 10 s: the route job,
  // and the rows of the stored route at once.
  parts_.routes = std::make_shared<UnresolvedReader>(reader_);
  // Rebuilds the objects from parts_; before this call the ingress still works with the previous
  // reader.
  Compose();
  StoreRoute(RouteRecord(NewIdentity(), 1, {}));  // another owner's route changes nothing
  unsea::SigningIdentity third = NewIdentity();
  StoreRoute(RouteRecord(
      owner_, 2,
      {Mailbox(other_, "https://1.1.1.1", kT0 + 3'600'000), Mailbox(third, "https://9.9.9.9", kT0 + 3'600'000)}));
  // Another message ID makes this a separate envelope, so its rows do not meet those of the first.
  ContentFields second;
  second.messageId = "msg-2";
  Response cached = Post(MakeContent(sender_, owner_.ServerPub(), second));
  ASSERT_EQ(cached.status, 202) << cached.body;
  meshDMIngressResponse a = Answer(cached);
  EXPECT_EQ(a.targetCount, 2);
  EXPECT_EQ(a.queuedTargets, 2);
  // One route job comes from each envelope, while both mailbox rows belong to the second.
  EXPECT_EQ(Rows("mailbox_route"), 2);
  EXPECT_EQ(Rows("mailbox"), 2);
}

// Differs from having no route at all in that an epoch is known, and the answer must report it.
TEST_F(EnvelopeIngressTest, StaleRouteQueuesARouteJobOnly) {
  // Every mailbox has passed its validUntil: a route job under the known
  // epoch, nothing else.
  StoreRoute(RouteRecord(owner_, 4, {Mailbox(other_, "https://1.1.1.1", kT0)}));
  Response stale = Post(MakeContent(sender_, owner_.ServerPub()));
  ASSERT_EQ(stale.status, 202) << stale.body;
  EXPECT_EQ(Answer(stale).routeEpoch, 4u);
  EXPECT_EQ(Rows("mailbox_route"), 1);
  EXPECT_EQ(Rows("mailbox"), 0);
}

// The table covers refusals from different stages of the handler. Whatever the stage, the outbox
// must still be empty afterwards, which the count below the table checks.
TEST_F(EnvelopeIngressTest, RefusalsBeforeAnyWrite) {
  const MeshEnvelopeContent c = MakeContent(sender_, owner_.ServerPub());
  ContentFields legacy;
  // The signature is valid under the older scheme. Submission stops at 426, but a status request
  // passes validation, finds no record and gets 422.
  legacy.sigAlg = "p256-sha256";
  const MeshEnvelopeContent old = MakeContent(sender_, owner_.ServerPub(), legacy);
  ContentFields hint;
  hint.kind = "dm_ack_hint";
  // The same content bound to a route carries transit data, which a client is not allowed to send.
  MeshEnvelope withTransit = Bound(c, relay_.id.NodeID(), 1, {});
  MeshEnvelopeContent tampered = c;
  // Changed after signing, so the signature no longer matches the content.
  tampered.messageId = "other";

  ExpectProblems({
      {"old signature algorithm", [&] { return Post(old); }, 426, "encrypted_payload_upgrade_required"},
      {"status of one never submitted", [&] { return Post(old, true); }, 422, "delivery_status_unavailable"},
      {"another sender", [&] { return Post(MakeContent(other_, owner_.ServerPub())); }, 401,
       "sender_identity_mismatch"},
      {"ack hint", [&] { return Post(MakeContent(sender_, owner_.ServerPub(), hint)); }, 422,
       "unsupported_envelope_kind"},
      {"transit member", [&] { return Post(base::EncodeJSON(withTransit).value()); }, 400,
       "invalid_mesh_envelope_content"},
      {"signature", [&] { return Post(tampered); }, 400, "invalid_mesh_envelope_content"},
      {"empty body", [&] { return Post(std::string()); }, 400, "invalid_mesh_envelope_content"},
  });
  // The second way to a 401: the caller is not the owner of the path. It is refused before the
  // body is read, and in a different form from the sender mismatch above.
  Response plain = Post(base::EncodeJSON(c).value(), false, other_.ServerPub());
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(plain.body, "{\"error\":\"unauthorized\",\"message\":\"owner_pub_mismatch\"}\n");
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_ingress_outbox"), 0);

  // Without an outbox IngressReady fails, so even a valid envelope gets 404.
  parts_.outbox = nullptr;
  Compose();
  Response off = Post(c);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(ProblemCode(off), "mesh_ingress_unavailable");
}

// Two envelopes for one recipient, one only queued for another relay and one stored here, are
// asked about once the clock has reached their expiry.
TEST_F(EnvelopeIngressTest, StatusAfterExpiry) {
  StoreRoute(RouteRecord(owner_, 1, {Mailbox(other_, "https://1.1.1.1", kT0 + 3'600'000)}));
  const MeshEnvelopeContent queued = MakeContent(sender_, owner_.ServerPub());
  ASSERT_EQ(Post(queued).status, 202);
  ContentFields second;
  second.messageId = "msg-2";
  const MeshEnvelopeContent local = MakeContent(sender_, owner_.ServerPub(), second);
  // The newer epoch names this relay alone, so the second envelope is stored at once and nothing
  // of it is queued elsewhere.
  StoreRoute(RouteRecord(owner_, 2, {Self()}));
  ASSERT_EQ(Post(local).status, 200);

  clock_->Set(kT0 + 3'600'000);
  // The row is still queued, but expiry outranks queued work, so the answer is terminal.
  Response terminal = Post(queued, true);
  EXPECT_EQ(terminal.status, 409) << terminal.body;
  EXPECT_EQ(ProblemCode(terminal), "mesh_delivery_terminal");
  // A durable copy outranks expiry, so this one is still reported as delivered.
  EXPECT_EQ(Post(local, true).status, 200);
  // This envelope was never submitted. Before expiry the answer would be
  // delivery_status_unavailable; after it, a missing record is no longer told apart from attempts
  // that have ended.
  Response unknown = Post(MakeContent(sender_, NewIdentity().ServerPub()), true);
  EXPECT_EQ(ProblemCode(unknown), "mesh_delivery_terminal");
}

}  // namespace
}  // namespace qel::mesh::delivery
