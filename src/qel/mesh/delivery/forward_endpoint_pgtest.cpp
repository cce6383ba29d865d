// The forward endpoint as another relay meets it: destination deliveries
// against the real stores, and transit over a scripted next hop.

#include <gtest/gtest.h>

#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"
#include "qel/mesh/peers/peer_routes.hpp"

namespace qel::mesh::delivery {
namespace {

using base::http::Request;
using base::http::Response;
using namespace testing;

// Plays the calling relay: requests go straight to the composed endpoint, so the fixture itself
// has to supply what the peer wrapper would have put in the context.
class ForwardEndpointTest : public DeliveryStoreTest {
 protected:
  // Made fresh for each test. Envelopes meant to pass the path check carry this identity's node id
  // as the last visited entry, since the caller has to be the last hop.
  unsea::SigningIdentity peer_ = NewIdentity();

  // Builds the request by hand. With authenticated false the context holds no peer at all, which
  // is how the 401 case is reached; the body and headers stay the same either way.
  Response Forward(const std::string& body, std::string contentType = "application/json; charset=utf-8",
                   bool authenticated = true) {
    Request r;
    r.method = "POST";
    r.headers.Set("Content-Type", contentType);
    r.body = body;
    r.remoteIp = "10.9.9.9";
    r.remotePort = 1;
    if (authenticated) {
      AuthenticatedMeshPeer peer;
      peer.nodeID = peer_.NodeID();
      r.ctx = ctx_.WithValue(kMeshPeerContextKey, peer);
    }
    return forward_->HandleMeshEnvelopeForward(r);
  }
  // Sends the envelope as JSON from an authenticated peer with the default content type, so a
  // refusal can only come from the envelope or the state of the relay.
  Response Forward(const MeshEnvelope& e) { return Forward(base::EncodeJSON(e).value()); }
};

// The status tells the two deliveries apart, 201 when stored and 200 when repeated, while the body
// has to stay the same byte for byte.
TEST_F(ForwardEndpointTest, RepeatedDeliveryAnswersTheFirstReceiptUnchanged) {
  // The 1 is the route's epoch and has to agree with the 1 given to Bound below; an envelope bound
  // to an older epoch is refused as route_stale.
  StoreRoute(RouteRecord(owner_, 1, {Self()}));
  const MeshEnvelope e = Bound(MakeContent(sender_, owner_.ServerPub()), relay_.id.NodeID(), 1, {peer_.NodeID()});
  Response first = Forward(e);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  // Receipts end without a newline, unlike the problem bodies, which do end in one.
  EXPECT_NE(first.body.back(), '\n');
  // With the clock moved on, a receipt made anew could carry other times. Equal bodies therefore
  // show that the first one was kept and sent again.
  clock_->Advance(1000);
  Response second = Forward(e);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, first.body);

  // What the sender checks: a receipt bound to exactly this delivery,
  // signed by this relay.
  DeliveryReceipt receipt = DecodeDeliveryReceipt(first.body).value();
  // The expectation is derived from the envelope that was sent, not from the receipt, so a receipt
  // for some other delivery or payload would not match it.
  auto expected = NewDestinationDeliveryRequest(e, "mailbox", relay_.id.NodeID()).value();
  DeliveryReceiptExpectation expect{
      expected.identity, expected.payloadHash, relay_.id.NodeID(), expected.expiresAt, kT0Time, {}};
  EXPECT_TRUE(ValidateDeliveryReceipt(receipt, expect));
  EXPECT_EQ(receipt.responderServerPub, relay_.id.ServerPub());
}

// The stored route has epoch 2, so rows bound to 2 get past the epoch check and the row bound to 1
// does not. No forwarder is set up here, which the last row depends on.
TEST_F(ForwardEndpointTest, Refusals) {
  StoreRoute(RouteRecord(owner_, 2, {Self()}));
  const MeshEnvelopeContent c = MakeContent(sender_, owner_.ServerPub());
  const std::string self = relay_.id.NodeID();
  ContentFields hint;
  hint.kind = "dm_ack_hint";
  MeshEnvelope badSignature = Bound(c, self, 2, {peer_.NodeID()});
  // Fills the field with the payload's signature, so the envelope still has a sender signature but
  // one that does not fit it.
  badSignature.senderSignature = badSignature.payload.signature;
  // Changed after signing: its id no longer hashes its content. Nothing
  // after this route checks that again.
  MeshEnvelope changed = Bound(c, self, 2, {peer_.NodeID()});
  changed.createdAt -= 1;
  // Some rows also pin the order of the checks. The body "{}" is no valid envelope either, yet the
  // content type is what gets reported; the oversized body is only spaces, yet it answers 413 and
  // not a parse error, so size is tested before decoding.
  ExpectProblems({
      {"no peer",
       [&] {
         // The envelope itself is good, so the missing peer is the only reason left for the 401.
         return Forward(base::EncodeJSON(Bound(c, self, 2, {peer_.NodeID()})).value(), "application/json", false);
       },
       401, "peer_unauthorized"},
      {"content type", [&] { return Forward("{}", "application/json; v=1"); }, 400, "invalid_content_type"},
      {"too large", [&] { return Forward(std::string(kMaxMeshForwardBodyBytes + 1, ' ')); }, 413, "payload_too_large"},
      {"not JSON", [&] { return Forward("{"); }, 400, "invalid_mesh_envelope"},
      {"bad signature", [&] { return Forward(badSignature); }, 400, "invalid_mesh_envelope"},
      {"changed content", [&] { return Forward(changed); }, 400, "invalid_mesh_envelope"},
      {"ack hint",
       [&] { return Forward(Bound(MakeContent(sender_, owner_.ServerPub(), hint), self, 2, {peer_.NodeID()})); }, 422,
       "unsupported_envelope_kind"},
      {"nobody visited", [&] { return Forward(Bound(c, self, 2, {})); }, 400, "invalid_transit_path"},
      {"caller not last",
       [&] {
         // The caller is in the list, but another id follows it: being visited is not enough, the
         // caller must be the last entry.
         return Forward(Bound(c, self, 2, {peer_.NodeID(), std::string(64, 'a')}));
       },
       400, "invalid_transit_path"},
      {"loop",
       [&] {
         // Here the caller is last, as required, so the refusal comes from this relay's own id
         // standing earlier in the path.
         return Forward(Bound(c, self, 2, {self, peer_.NodeID()}));
       },
       400, "routing_loop_detected"},
      {"older epoch", [&] { return Forward(Bound(c, self, 1, {peer_.NodeID()})); }, 409, "route_stale"},
      {"no route",
       [&] { return Forward(Bound(MakeContent(sender_, NewIdentity().ServerPub()), self, 2, {peer_.NodeID()})); }, 409,
       "route_unresolved"},
      {"transit without forwarding", [&] { return Forward(Bound(c, std::string(64, 'b'), 2, {peer_.NodeID()})); }, 404,
       "mesh_forwarding_unavailable"},
  });
  // Pins the exact bytes, with the key order and the closing newline.
  EXPECT_EQ(Forward(changed).body,
            "{\"code\":\"invalid_mesh_envelope\",\"message\":\"The mesh envelope signature or semantic fields are "
            "invalid.\"}\n");
  Response stale = Forward(Bound(c, self, 1, {peer_.NodeID()}));
  EXPECT_EQ(stale.headers.Get("Retry-After"), "1");
  // No refusal may leave a receipt behind, because a stored receipt is what a repeated delivery is
  // answered with.
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_delivery_receipts"), 0);
}

// No mailbox route is stored in this test: the envelope is bound to the target relay, so it is
// carried on without one.
TEST_F(ForwardEndpointTest, TransitPassesTheNextRelaysReceiptAndReplaysIt) {
  outbox::testing::TestRelay target = outbox::testing::NewRelay("https://1.1.1.1");
  // The next hop is set up in three parts: the routing table knows it as a contact, the resolver
  // hands out its advertisement by node id, and the scripted forwarder plays the call to it.
  auto routing = dht::RoutingTable::Create(relay_.id.NodeID(), 20).value();
  ASSERT_TRUE(routing->AddAt(
      {target.ad.nodeId, std::string(64, 'a'), target.ad.seq, target.ad.expiresAt, kT0, true, ""}, kT0Time));
  auto resolver = std::make_shared<outbox::testing::ScriptedResolver>();
  resolver->ads[target.ad.nodeId] = target.ad;
  auto next = std::make_shared<outbox::testing::ScriptedForwarder>();
  outbox::BoundedMultihopForwarderOptions o;
  o.now = clock_;
  multihop_ = outbox::BoundedMultihopForwarder::Create(relay_.id.NodeID(), routing, resolver, next, o).value();
  transit_ = outbox::MeshTransitGuard::Create({}, clock_);
  // Composes again now that both the forwarder and the guard are set; the endpoint takes both or
  // neither.
  Compose();

  const MeshEnvelope e = Bound(MakeContent(sender_, owner_.ServerPub()), target.ad.nodeId, 1, {peer_.NodeID()});
  std::string sent, answered;
  // Keeps the bytes that went out and answers as the target would, with a receipt signed by the
  // target's identity for the envelope it decoded from them.
  next->fn = [&](const transport::ForwardTarget& t, std::string_view body) {
    sent = std::string(body);
    answered = outbox::testing::ReceiptBytes(target.id, DecodeMeshEnvelope(body).value());
    return outbox::testing::Durable(t.advertisement, answered, 201);
  };
  Response first = Forward(e);
  // The next relay answered 201, but transit reports 200 to the caller; only the receipt bytes are
  // passed through unchanged.
  ASSERT_EQ(first.status, 200) << first.body;
  MeshEnvelope passed = DecodeMeshEnvelope(sent).value();
  // The relay adds itself at the end, so [peer] becomes [peer, relay]. That lets it meet the
  // caller-is-last rule at the next hop.
  EXPECT_EQ(passed.transit.visited, (std::vector<std::string>{peer_.NodeID(), relay_.id.NodeID()}));
  EXPECT_EQ(first.body, answered);

  // The same envelope again within the replay window: the stored receipt,
  // no second call.
  Response replay = Forward(e);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, first.body);
  // Still one post after two requests: the second never reached the next relay.
  EXPECT_EQ(next->posted.size(), 1u);

  // A next relay that wants a fresh route.
  next->fn = [&](const transport::ForwardTarget& t, std::string_view) {
    return outbox::testing::Failed(transport::ForwardClassification::kRetryable, "route_conflict", 409,
                                   t.advertisement);
  };
  ContentFields second;
  // A new message id makes this a different envelope. Sent under the old one, it would be answered
  // with the stored receipt and the failing script would not run.
  second.messageId = "msg-2";
  Response conflict =
      Forward(Bound(MakeContent(sender_, owner_.ServerPub(), second), target.ad.nodeId, 1, {peer_.NodeID()}));
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(conflict.body,
            "{\"code\":\"route_conflict\",\"message\":\"The final destination route must be refreshed.\","
            "\"retryAfterMs\":1000}\n");
  // Every transit has to give back its place in the guard, the failed one included; otherwise the
  // count would stay above 0.
  EXPECT_EQ(transit_->ActiveGlobal(), 0);
}

}  // namespace
}  // namespace qel::mesh::delivery
