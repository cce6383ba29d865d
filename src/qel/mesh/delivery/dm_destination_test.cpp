/*
 * Exercises the functions that turn a delivery request into stored content, for direct messages
 * and friend controls, and the one that normalises friend-control ACK targets. The mapping tables
 * start each case from a fresh valid request, change one thing and compare the error text, with
 * empty text standing for success. The texts are compared exactly, so rewording an error or
 * reordering the checks can break a case. Further assertions cover the copied payload, the result
 * hashes and the sort order.
 */
#include "qel/mesh/delivery/dm_destination.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/mesh/delivery/delivery_testing.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"

namespace qel::mesh::delivery {
namespace {

using namespace testing;

// The change edits the request in place, after it was built as a valid one; an empty err means the
// mapping must still succeed.
struct MappingCase {
  std::string name;
  std::function<void(DestinationDeliveryRequest&)> change;
  std::string err;
};

// Each delivery request of a valid envelope for `relay`, changed as the
// case says, checked by both adapters' mappings.
class DestinationMappingTest : public ::testing::Test {
 protected:
  // The relay is the node delivered to; sender and owner are the two ends of the envelope.
  // GoogleTest builds a new fixture for each test, so these identities are not shared between
  // tests.
  unsea::SigningIdentity relay_ = NewIdentity();
  unsea::SigningIdentity sender_ = NewIdentity();
  unsea::SigningIdentity owner_ = NewIdentity();

  DestinationDeliveryRequest Request(const ContentFields& f = {}) {
    // The envelope is bound to the same node that the request names, so the two agree until a case
    // changes one of them.
    MeshEnvelope e = Bound(MakeContent(sender_, owner_.ServerPub(), f), relay_.NodeID(), 1, {NewIdentity().NodeID()});
    return NewDestinationDeliveryRequest(e, "mailbox", relay_.NodeID()).value();
  }
};

TEST_F(DestinationMappingTest, DirectMessageMapping) {
  for (const MappingCase& tc : std::vector<MappingCase>{
           {"valid", [](DestinationDeliveryRequest&) {}, ""},
           {"target type", [](DestinationDeliveryRequest& r) { r.identity.targetType = "inbox"; },
            "mesh dm destination targetType must be mailbox"},
           {"kind", [](DestinationDeliveryRequest& r) { r.envelope.kind = "dm_ack_hint"; },
            "mesh dm destination requires a dm envelope"},
           {"payload hash", [](DestinationDeliveryRequest& r) { r.payloadHash = std::string(64, 'a'); },
            "mesh dm destination envelope identity is invalid"},
           {"transit target",
            [](DestinationDeliveryRequest& r) { r.envelope.transit.targetNodeId = std::string(64, 'b'); },
            "mesh dm destination target node does not match envelope transit"},
           {"expiry", [](DestinationDeliveryRequest& r) { r.expiresAt += std::chrono::milliseconds(1); },
            "mesh dm destination expiry does not match envelope"},
       }) {
    // A new request for each case, so that one case's change cannot reach the next.
    DestinationDeliveryRequest r = Request();
    tc.change(r);
    auto mapped = MapMeshDMDestinationPayload(r);
    EXPECT_EQ(mapped ? "" : mapped.error().Text(), tc.err) << tc.name;
  }
  // The payload is copied unchanged; the result hash is a function of the
  // content and the target relay alone.
  DestinationDeliveryRequest r = Request();
  auto payload = MapMeshDMDestinationPayload(r).value();
  EXPECT_EQ(payload.Ciphertext, r.envelope.payload.ciphertext);
  EXPECT_EQ(payload.SigAlg, r.envelope.payload.sigAlg);
  EXPECT_FALSE(payload.EncryptedPreview);
  // The second Request() is bound with another new node id in its last argument, yet the hash must
  // not change: that part of the envelope stays out of it.
  EXPECT_EQ(MeshDMDurableResultHash(r, payload), MeshDMDurableResultHash(Request(), payload));
  DestinationDeliveryRequest elsewhere = r;
  // The payload stays the same, so only the target node id can make the two hashes differ.
  elsewhere.identity.targetNodeID = std::string(64, 'c');
  EXPECT_NE(MeshDMDurableResultHash(elsewhere, payload), MeshDMDurableResultHash(r, payload));

  // A message to oneself, signed as such.
  MeshEnvelope self = Bound(MakeContent(sender_, sender_.ServerPub()), relay_.NodeID(), 1, {});
  // The envelope is built as a self-addressed one instead of being edited afterwards, so that the
  // request itself can be made and the refusal comes from the mapping's check that the two keys
  // differ.
  EXPECT_EQ(MapMeshDMDestinationPayload(NewDestinationDeliveryRequest(self, "mailbox", relay_.NodeID()).value())
                .error()
                .Text(),
            "mesh dm destination owner route is invalid");
}

TEST_F(DestinationMappingTest, FriendControlMapping) {
  ContentFields f;
  // Set before the envelope is built, so the kind is part of its content; the "kind" case below
  // then changes it on the finished request.
  f.kind = "friend_request";
  for (const MappingCase& tc : std::vector<MappingCase>{
           {"valid", [](DestinationDeliveryRequest&) {}, ""},
           {"target type", [](DestinationDeliveryRequest& r) { r.identity.targetType = "inbox"; },
            "mesh friend control targetType must be mailbox"},
           {"kind", [](DestinationDeliveryRequest& r) { r.envelope.kind = "dm"; },
            "mesh friend control kind is invalid"},
           {"binding", [](DestinationDeliveryRequest& r) { r.identity.targetNodeID = std::string(64, 'b'); },
            "mesh friend control delivery binding is invalid"},
           {"expiry", [](DestinationDeliveryRequest& r) { r.expiresAt -= std::chrono::milliseconds(1); },
            "mesh friend control expiry binding is invalid"},
       }) {
    // The binding case changes the node id in the request's identity, where the direct-message
    // table changes the one in the envelope's transit. The expiry moves back by one millisecond
    // here and forward there.
    DestinationDeliveryRequest r = Request(f);
    tc.change(r);
    auto mapped = MapMeshFriendControlDestination(r);
    EXPECT_EQ(mapped ? "" : mapped.error().Text(), tc.err) << tc.name;
  }
  auto m = MapMeshFriendControlDestination(Request(f)).value();
  // The key is made of owner, kind, sender and message id. Only the kind was set above, so "msg-1"
  // is the default message id of ContentFields.
  EXPECT_EQ(m.key, (MeshFriendControlKey{owner_.ServerPub(), "friend_request", sender_.ServerPub(), "msg-1"}));
  // The stored content is the envelope without its transit block, in the
  // encoder's form, and its hash is the SHA-256 of exactly those bytes.
  EXPECT_EQ(m.contentJSON.find("transit"), std::string::npos);
  // DestinationResultHash adds no domain of its own, so it serves here as a plain SHA-256 in hex.
  EXPECT_EQ(m.contentHash, DestinationResultHash(m.contentJSON));
}

TEST(FriendControlACKTest, TargetsAreCheckedFoldedAndSorted) {
  const std::string owner = NewIdentity().ServerPub();
  const std::string a = NewIdentity().ServerPub();
  // Sixty-four hex digits each, so both pass as envelope ids. In the table 'A' fails the identity
  // check, while 'g' gets as far as the separate envelopeId error.
  const std::string id1(64, '1'), id2(64, '2');
  auto target = [&](std::string kind, std::string from, std::string msg, std::string env) {
    return meshFriendControlACKTarget{std::move(kind), std::move(from), std::move(msg), std::move(env)};
  };
  struct Case {
    std::string name;
    std::vector<meshFriendControlACKTarget> targets;
    std::string err;
  };
  // One more than the limit of 200, and all equal. The size error expected below therefore shows
  // that entries are counted before they are folded; folding first would leave a single valid
  // target.
  std::vector<meshFriendControlACKTarget> many(201, target("friend_request", a, "m", id1));
  for (const Case& tc : std::vector<Case>{
           {"none", {}, "invalid mesh friend control ACK: items must contain between 1 and 200 entries"},
           {"too many", many, "invalid mesh friend control ACK: items must contain between 1 and 200 entries"},
           {"kind", {target("dm", a, "m", id1)}, "invalid mesh friend control ACK: kind is invalid"},
           {"sender",
            {target("friend_request", " " + a, "m", id1)},
            "invalid mesh friend control ACK: identity is invalid"},
           {"message id",
            {target("friend_request", a, "m m", id1)},
            "invalid mesh friend control ACK: identity is invalid"},
           {"upper-case envelope",
            {target("friend_request", a, "m", std::string(64, 'A'))},
            "invalid mesh friend control ACK: identity is invalid"},
           {"not hex",
            {target("friend_request", a, "m", std::string(64, 'g'))},
            "invalid mesh friend control ACK: envelopeId is invalid"},
           {"one identity, two envelopes",
            {target("friend_request", a, "m", id1), target("friend_request", a, "m", id2)},
            "mesh friend control ACK identity conflict"},
       }) {
    // The last case repeats kind, sender and message id under two envelope ids. That is a
    // conflict, whereas the same four values repeated are merely folded, as shown below.
    auto got = NormalizeMeshFriendControlACKTargets(owner, tc.targets);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.err) << tc.name;
  }
  // Exactly 200 entries are still accepted, and being equal they fold into one.
  many.resize(200);
  auto folded = NormalizeMeshFriendControlACKTargets(owner, many);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->size(), 1u);
  // Given as reject/b, cancel/z, reject/a. The kind sorts first, so cancel/z leads despite its
  // later message id. Within one kind and sender the message id decides: reject/a comes before
  // reject/b although its envelope id is the higher one.
  auto sorted = NormalizeMeshFriendControlACKTargets(
      owner, {target("friend_reject", a, "b", id1), target("friend_cancel", a, "z", id1),
              target("friend_reject", a, "a", id2)});
  ASSERT_TRUE(sorted);
  std::vector<std::string> order;
  for (const auto& t : *sorted) order.push_back(t.kind + "/" + t.messageId);
  EXPECT_EQ(order, (std::vector<std::string>{"friend_cancel/z", "friend_reject/a", "friend_reject/b"}));
}

}  // namespace
}  // namespace qel::mesh::delivery
