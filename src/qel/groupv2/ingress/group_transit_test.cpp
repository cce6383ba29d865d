/*
 * Runs the origin's fallback and the bounded forwarder against a scripted poster that records each
 * posted envelope and answers it in memory. The fallback turns a failed direct call into a signed
 * envelope and hands it to the forwarder, which picks a relay with the help of the peer table and
 * the resolver and posts to it. The answer travels back the same way and is checked against the
 * envelope before the caller gets it. Fixture and forwarder share the table, resolver and poster,
 * so a test can change peers, advertisements or answers after SetUp. The last test covers only the
 * step from request to payload.
 */
#include "qel/groupv2/ingress/group_transit.hpp"
#include "qel/groupv2/ingress/ingress_testing.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_durable_receipt.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/ingress/group_ingress_service.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;
using base::Error;
using ingresstest::FixedTable;
using mesh::RelayAdvertisement;
using mesh::transport::AuthenticatedJSONOutcome;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;
using mesh::transport::ForwardTarget;

struct Relay {
  SigningIdentity id;
  RelayAdvertisement ad;
};

// Builds a relay whose advertisement is signed with its own identity. The default identity is made
// anew at each call; passing one in gives the same relay a second advertisement with other roles,
// as the role test does.
Relay NewGroupRelay(bool groupInbox, bool meshForwarding = true,
                    SigningIdentity id = mesh::outbox::testing::NewIdentity(), bool groupHome = false) {
  // The id parameter is moved from here, so the code below must read r.id.
  Relay r{std::move(id), {}};
  mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  // The host takes the first eight characters of the node ID, which gives relays with different
  // IDs their own endpoints.
  p.endpoints = {mesh::RelayEndpoint{"https://" + r.id.NodeID().substr(0, 8) + ".example", "https", 1}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.meshForwarding = meshForwarding;
  p.capabilities.groupInbox = groupInbox;
  p.capabilities.groupHome = groupHome;
  p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
  p.seq = 3;
  // Issued a minute before kNow and valid for a day after it, so the advertisement is current at
  // the fake clock's time.
  p.issuedAt = kNow - kMinute;
  p.expiresAt = kNow + kDay;
  r.ad = mesh::NewRelayAdvertisement(r.id, p).value();
  return r;
}

// Answers each hop with a function of the posted envelope.
struct ScriptedPoster final : GroupTransitJSONPoster {
  // Records the post before it asks for the answer, so a hop that reports an error still shows up
  // in posted.
  AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context&, const ForwardTarget& target,
                                                 std::string_view path, std::string_view body, int64_t) override {
    EXPECT_EQ(path, "/api/mesh/v1/groups/transit");
    GroupTransitEnvelope envelope;
    // EXPECT and not ASSERT, because the fatal macros return without a value and cannot be used in
    // a function that returns one. After a failed decode the run goes on with whatever the
    // envelope holds.
    EXPECT_TRUE(unsea::DecodeStrictJSON(body, envelope));
    posted.push_back({target.advertisement.nodeId, envelope});
    return answer(target, envelope);
  }
  // Must be set before the first post, since calling an empty std::function throws; SetUp gives it
  // a default.
  std::function<AuthenticatedJSONOutcome(const ForwardTarget&, const GroupTransitEnvelope&)> answer;
  std::vector<std::pair<std::string, GroupTransitEnvelope>> posted;
};

class GroupTransitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Relay* r : {&hop_, &target_}) resolver_->ads[r->id.NodeID()] = r->ad;
    // The target stands first, so a post that goes to the hop shows that the target was passed
    // over and not merely listed later.
    table_->peers = {target_.id.NodeID(), hop_.id.NodeID()};
    forwarder_ =
        BoundedGroupTransitForwarder::Create(origin_.id.NodeID(), table_, resolver_, poster_, {clock_, {}, {}, 0, 0, 0})
            .value();
    fallback_ = GroupTransitAuthenticatedJSONFallback::Create(std::make_shared<SigningIdentity>(origin_.id), forwarder_,
                                                              8, clock_)
                    .value();
    key_ = TransportKey(target_.id).record;
    // The hop passes the envelope to the target, which answers its key.
    poster_->answer = [this](const ForwardTarget& t, const GroupTransitEnvelope&) {
      return AuthenticatedJSONOutcome{{200, base::EncodeJSON(key_).value(), t.advertisement}, std::nullopt};
    };
  }

  // Makes the call as a client would after its direct attempt at the target failed; the last
  // argument stands for that failure. The query goes into the path unescaped, so a test can add
  // parameters of its own.
  mesh::transport::AuthenticatedJSONFallback::Answer FetchKey(std::string query) {
    return fallback_->FallbackAuthenticatedJSON(ctx_, "GET", ForwardTarget{target_.ad, ""},
                                                "/api/mesh/v1/groups/inbox-transport-key?" + query, "", 32768,
                                                Error("direct"));
  }

  // Gives an empty string both for no error and for an error that is not a ForwardError, so
  // comparing with a real code fails in either case.
  static std::string CodeOf(const std::optional<Error>& err) {
    const ForwardError* fe = err ? err->As<ForwardError>() : nullptr;
    return fe ? fe->code : "";
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  Relay origin_ = NewGroupRelay(false);
  // Advertises neither Group role and can still carry the envelope: the role is asked of the
  // target, while a carrier only has to forward.
  Relay hop_ = NewGroupRelay(false);
  Relay target_ = NewGroupRelay(true);
  std::shared_ptr<FixedTable> table_ = std::make_shared<FixedTable>();
  std::shared_ptr<mesh::outbox::testing::ScriptedResolver> resolver_ =
      std::make_shared<mesh::outbox::testing::ScriptedResolver>();
  std::shared_ptr<ScriptedPoster> poster_ = std::make_shared<ScriptedPoster>();
  std::shared_ptr<BoundedGroupTransitForwarder> forwarder_;
  std::shared_ptr<GroupTransitAuthenticatedJSONFallback> fallback_;
  GroupInboxTransportKey key_;
};

TEST_F(GroupTransitTest, FallbackCarriesTheCallAroundTheUnreachableTarget) {
  auto answer = FetchKey("nodeId=" + target_.id.NodeID());
  ASSERT_TRUE(answer.handled);
  ASSERT_FALSE(answer.err) << answer.err->Text();
  EXPECT_EQ(answer.result.httpStatus, 200);
  EXPECT_EQ(answer.result.body, base::EncodeJSON(key_).value());
  // The poster answered with the advertisement of the relay it was called for, which is the hop.
  // The fallback has to put the target's in its place, because the caller asked the target.
  EXPECT_EQ(answer.result.advertisement, target_.ad);

  // The origin never retries the target it just failed to reach: the one
  // post went to the hop, with the origin as the first visited relay.
  ASSERT_EQ(poster_->posted.size(), 1u);
  EXPECT_EQ(poster_->posted[0].first, hop_.id.NodeID());
  const GroupTransitEnvelope& sent = poster_->posted[0].second;
  EXPECT_EQ(sent.kind, "inbox_transport_key");
  EXPECT_EQ(sent.transit.visited, std::vector<std::string>{origin_.id.NodeID()});
  // The fallback was created with 8 hops and the origin's own step uses one, so 8 - 1 = 7 are left
  // when the envelope goes out.
  EXPECT_EQ(sent.transit.remainingHops, 7);
  EXPECT_EQ(sent.targetServerPub, target_.id.ServerPub());
  ASSERT_TRUE(sent.payload.inboxTransportKey);
  EXPECT_EQ(sent.payload.inboxTransportKey->targetInboxNodeId, target_.id.NodeID());
}

// A 200 from the hop is not enough, since the hop is only a carrier: the origin itself has to find
// that the body is the target's answer to this envelope.
TEST_F(GroupTransitTest, ReceiptsThatDoNotAnswerTheEnvelopeAreRefused) {
  auto other = NewGroupRelay(true);
  struct Case {
    std::string name;
    std::function<std::string()> body;
  };
  const std::vector<Case> cases = {
      {"one byte changed",
       [&] {
         std::string b = base::EncodeJSON(key_).value();
         // The text searched for starts at its opening quote and has six characters before the
         // digit, so +6 lands on the 1. Making it a 2 keeps the JSON well formed, but the record
         // is no longer the one the target issued. This works only while the key's seq begins with
         // 1.
         b[b.find("\"seq\":1") + 6] = '2';
         return b;
       }},
      {"key of another relay", [&] { return base::EncodeJSON(TransportKey(other.id).record).value(); }},
      {"not a key", [] { return std::string(R"({"ok":true})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body();
    // Holds body by reference. That is enough because the script is replaced in the next round
    // before anything is posted again.
    poster_->answer = [&](const ForwardTarget& t, const GroupTransitEnvelope&) {
      return AuthenticatedJSONOutcome{{200, body, t.advertisement}, std::nullopt};
    };
    auto answer = FetchKey("nodeId=" + target_.id.NodeID());
    ASSERT_TRUE(answer.handled);
    EXPECT_EQ(CodeOf(answer.err), "target_receipt_invalid");
  }
}

// The hop's code is not always handed on unchanged: a rate limit reaches the caller as it is,
// while the hop's word that the target is unavailable becomes the origin's own verdict on the
// route.
TEST_F(GroupTransitTest, TheNextHopsVerdictReachesTheOrigin) {
  poster_->answer = [](const ForwardTarget&, const GroupTransitEnvelope&) {
    return AuthenticatedJSONOutcome{
        {}, ForwardError{ForwardClassification::kRetryable, "transit_rate_limited", 429}.ToError()};
  };
  auto answer = FetchKey("nodeId=" + target_.id.NodeID());
  EXPECT_EQ(CodeOf(answer.err), "transit_rate_limited");

  poster_->answer = [](const ForwardTarget&, const GroupTransitEnvelope&) {
    return AuthenticatedJSONOutcome{
        {}, ForwardError{ForwardClassification::kRetryable, "target_unavailable", 503}.ToError()};
  };
  // With the target left out, hop_ is the only peer to go through. Once it reports the target
  // unavailable no other way is left, hence the route error.
  EXPECT_EQ(CodeOf(FetchKey("nodeId=" + target_.id.NodeID()).err), "multihop_route_unavailable");
}

// At a relay after the origin the target is tried first, and a target
// that does not advertise the role the kind needs is not posted to.
TEST_F(GroupTransitTest, TheTargetMustAdvertiseItsRole) {
  // Works from the hop's place but shares the table, resolver and poster with the fixture, so its
  // posts land in the same record.
  auto hopForwarder =
      BoundedGroupTransitForwarder::Create(hop_.id.NodeID(), table_, resolver_, poster_, {clock_, {}, {}, 0, 0, 0})
          .value();
  auto envelope = NewGroupTransitEnvelope(
                      origin_.id, target_.id.NodeID(), target_.id.ServerPub(), GroupTransitKind::kInboxTransportKey,
                      GroupTransitPayload{{}, {}, {}, {}, GroupInboxTransportKeyRequestV1{1, target_.id.NodeID()}}, 8,
                      At(kNow), At(kNow + 5 * kMinute))
                      .value();
  // The steps of the origin and then of the hop are entered in travel order, so Forward sees the
  // envelope as it stands at the hop, with the origin already behind it.
  envelope = AdvanceGroupTransitEnvelope(origin_.id.NodeID(), envelope).value();
  envelope = AdvanceGroupTransitEnvelope(hop_.id.NodeID(), envelope).value();

  auto delivered = hopForwarder->Forward(ctx_, envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  ASSERT_EQ(poster_->posted.size(), 1u);
  EXPECT_EQ(poster_->posted[0].first, target_.id.NodeID());

  // Cleared so that the check for no posts at the end speaks only of the second Forward.
  poster_->posted.clear();
  // Same identity, so node ID and server key still match the envelope; only groupInbox is gone.
  // The forwarder must therefore refuse because of the role and not because of a different relay.
  resolver_->ads[target_.id.NodeID()] = NewGroupRelay(false, true, target_.id).ad;
  auto refused = hopForwarder->Forward(ctx_, envelope);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "group_target_capability_mismatch");
  EXPECT_TRUE(poster_->posted.empty());
}

// The ingress gets the Home's answer in the form of a direct answer.
TEST_F(GroupTransitTest, AHomeSubmissionIsAnsweredAsTheDirectRouteWould) {
  Relay home = NewGroupRelay(false, true, mesh::outbox::testing::NewIdentity(), true);
  resolver_->ads[home.id.NodeID()] = home.ad;
  table_->peers = {home.id.NodeID(), hop_.id.NodeID()};
  auto application = Application(FixedOwner(), FixedDevice());
  groupHomeSubmissionV1 submission;
  submission.version = 1;
  submission.relaySet.version = 1;
  submission.relaySet.groupId = application.groupId;
  submission.relaySet.relayEpoch = 4;
  submission.relaySet.primary = {home.id.NodeID(), home.id.ServerPub(), "https://home.example"};
  submission.relaySet.validUntil = kNow + kDay;
  submission.relaySet.previousStateHeadHash = base::Sha256Hex("head");
  submission.envelope = application;

  // Has to repeat the group, device, message and ciphertext hash of the application and the epoch
  // 4 of the relay set, because the origin compares the receipt with what it sent.
  GroupHomeDurableReceiptPayload payload;
  payload.groupId = application.groupId;
  payload.senderDeviceId = application.senderDeviceId;
  payload.messageId = application.messageId;
  payload.ciphertextHash = application.ciphertextHash;
  payload.groupSeq = 11;
  payload.relayEpoch = 4;
  payload.durableAt = kNow - 30;
  payload.expiresAt = application.expiresAt;
  auto receipt = NewGroupHomeDurableReceipt(home.id, payload).value();
  // The hop returns the Home's signed receipt with 201. The direct route answers in another shape,
  // so the fallback has to turn the receipt into a groupHomeDurableResultV1 with status 200.
  poster_->answer = [&](const ForwardTarget& t, const GroupTransitEnvelope&) {
    return AuthenticatedJSONOutcome{{201, base::EncodeJSON(receipt).value(), t.advertisement}, std::nullopt};
  };

  auto answer =
      fallback_->FallbackAuthenticatedJSON(ctx_, "POST", ForwardTarget{home.ad, ""}, "/api/mesh/v1/groups/submit",
                                           base::EncodeJSON(submission).value(), 65536, Error("direct"));
  ASSERT_TRUE(answer.handled);
  ASSERT_FALSE(answer.err) << answer.err->Text();
  EXPECT_EQ(answer.result.httpStatus, 200);
  EXPECT_EQ(answer.result.advertisement, home.ad);
  groupHomeDurableResultV1 result;
  ASSERT_TRUE(unsea::DecodeStrictJSON(answer.result.body, result));
  // Sequence 11, epoch 4 and the durable time kNow - 30 come from the receipt; false means that it
  // was no replay. The extra parentheses are needed because the macro would otherwise split the
  // braced list at its commas.
  EXPECT_EQ(result, (groupHomeDurableResultV1{1, "home_durable", application.groupId, "phone", "m-1",
                                              application.ciphertextHash, 11, 4, home.id.NodeID(), false, kNow - 30}));
  EXPECT_TRUE(ValidateGroupHomeDurableResult(result, application, submission.relaySet));

  // A caller with a smaller answer limit is refused rather than cut short.
  auto small =
      fallback_->FallbackAuthenticatedJSON(ctx_, "POST", ForwardTarget{home.ad, ""}, "/api/mesh/v1/groups/submit",
                                           base::EncodeJSON(submission).value(), 16, Error("direct"));
  // The same exchange succeeded above with a limit of 65536, so only the limit of 16 can be the
  // cause. The call still counts as handled: the caller gets this error and not the direct one.
  ASSERT_TRUE(small.handled && small.err);
  EXPECT_EQ(small.err->Text(), "Group Home fallback result exceeds the caller response boundary");
}

// The conversion has three outcomes: a payload to carry, an empty optional for a route that
// transit does not serve, and an error for a Group call that is malformed or not bound to the
// verified target.
TEST(GroupTransitConversionTest, OnlyGroupPeerCallsAreCarried) {
  auto target = NewGroupRelay(true);
  const mesh::MeshTime now = At(kNow);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string want;  // "" declined, "kind:<kind>" carried, else the error text
  };
  const std::string key = "/api/mesh/v1/groups/inbox-transport-key?";
  // The rejected key requests differ from the good one in one point each: an added parameter, or
  // another node ID. The sealed operation has the target's server key but a different node ID, so
  // a matching key alone must not let it through.
  const std::vector<Case> cases = {
      {"transit never nests", "POST", "/api/mesh/v1/groups/transit", "{}", ""},
      {"other route", "POST", "/api/mesh/v1/envelopes", "{}", ""},
      {"submit body that does not decode", "POST", "/api/mesh/v1/groups/submit", "{\"x\":1}", "error"},
      {"key for the target", "GET", key + "nodeId=" + target.id.NodeID(), "", "kind:inbox_transport_key"},
      {"key with an extra parameter", "GET", key + "nodeId=" + target.id.NodeID() + "&x=1", "",
       "Group Inbox transport-key fallback is not bound to the verified target"},
      {"key for another relay", "GET", key + "nodeId=" + std::string(64, 'a'), "",
       "Group Inbox transport-key fallback is not bound to the verified target"},
      {"operation for another relay", "POST", "/api/mesh/v1/groups/operations",
       base::EncodeJSON(SealedClientOperation{std::string(64, 'a'),
                                              std::string(64, 'b'),
                                              target.id.ServerPub(),
                                              target.id.ServerPub(),
                                              kNow + kMinute,
                                              {}})
           .value(),
       "Group operation target mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GroupTransitPayloadForAuthenticatedRequest(c.method, c.path, c.body, target.ad, now);
    if (c.want.empty()) {
      // Declined is a success that holds nothing, so the result has to be checked first and the
      // optional inside it second.
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    } else if (c.want.starts_with("kind:")) {
      ASSERT_TRUE(r && *r);
      // Drops the five characters of "kind:" and compares the rest with the wire name.
      EXPECT_EQ(GroupTransitKindToWire((*r)->kind), c.want.substr(5));
    } else {
      ASSERT_FALSE(r);
      // For "error" any failure will do, so the decoder's wording can change without breaking this
      // case.
      if (c.want != "error") {
        EXPECT_EQ(r.error().Text(), c.want);
      }
    }
  }
}

}  // namespace
}  // namespace qel::groupv2
