/*
 * Exercises transit envelopes from creation through validation to forwarding, with fixed
 * identities and a fixed clock. The fixture builds one well-formed payload per kind, and the tests
 * bend a single detail at a time and compare the exact error text, where an empty string means
 * success. Because the first failure wins, each case is arranged to satisfy the checks that run
 * before the one it aims at. Changes to the signed part are mostly signed again for that reason,
 * while changes to the hop state need no new signature.
 */
#include "qel/groupv2/home/group_transit_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;
using K = GroupTransitKind;

// Shared by the payload builders and by Make, because most payloads must expire exactly when their
// envelope does.
constexpr int64_t kExpires = kNow + kHour;

// The origin is an Inbox identity and the target a Home identity. That direction is what a
// settlement requires, and the other kinds accept it too, so one pair serves all five.
class GroupTransitEnvelopeTest : public ::testing::Test {
 protected:
  SigningIdentity origin_ = FixedInbox();
  SigningIdentity target_ = FixedHome();

  GroupTransitPayload KeyRequest() {
    GroupTransitPayload p;
    p.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, target_.NodeID()};
    return p;
  }
  // The key and ciphertext are filler, since the tests check the batch's form and its binding, not
  // its decryption. Target and expiry must be those of the envelope for NormalizeInboxDelivery to
  // accept it.
  GroupTransitPayload Sealed() {
    SealedGroupDeliveryBatch s;
    s.version = 1;
    s.batchId = base::Sha256Hex("batch");
    s.targetInboxNodeId = target_.NodeID();
    s.transportKeyId = Token(0x66);
    s.suite = std::string(kGroupDeliveryHPKESuite);
    s.encapsulatedKey = Token(0x01) + std::string(21, 'A');
    s.ciphertext = std::string(24, 'A');
    s.createdAt = kNow;
    s.expiresAt = kExpires;
    GroupTransitPayload p;
    p.inboxDelivery = s;
    return p;
  }
  // The relay set's primary is the target and its group id is copied from the envelope, as the
  // binding check demands. The ciphertext argument lets a test push the encoded size over the
  // limit.
  GroupTransitPayload Submission(std::string ciphertext = "mls") {
    GroupHomeSubmission s;
    s.version = 1;
    s.envelope = Application(FixedOwner(), FixedDevice(), ciphertext, kNow - kMinute, kExpires);
    s.relaySet.version = 1;
    s.relaySet.groupId = s.envelope.groupId;
    s.relaySet.relayEpoch = 1;
    s.relaySet.primary = {target_.NodeID(), target_.ServerPub(), "https://home.example"};
    s.relaySet.replicas = std::vector<mesh::dht::RelayLocation>{};
    s.relaySet.validUntil = kNow + kDay;
    s.relaySet.previousStateHeadHash = kGenesis;
    GroupTransitPayload p;
    p.homeSubmission = s;
    return p;
  }
  // A count of 0 gives the empty ciphertext that NormalizeClientOperation refuses; a large count
  // tests the size bound of this kind.
  GroupTransitPayload Operation(size_t ciphertextChars = 16) {
    SealedClientOperation op;
    op.requestHash = base::Sha256Hex("request");
    op.targetNodeId = target_.NodeID();
    op.targetServerPub = target_.ServerPub();
    // Replies go back to the origin, so this is its key and not the target's.
    op.replyServerPub = origin_.ServerPub();
    op.expiresAt = kExpires;
    op.encrypted = {std::string(ciphertextChars, 'c'), "iv", "sender", kNow};
    GroupTransitPayload p;
    p.clientOperation = op;
    return p;
  }
  // Signed by the origin, because the settlement's inbox identity has to match the envelope's
  // origin. The two times are parameters so that tests can step just over the expiry and skew
  // limits.
  GroupTransitPayload Settlement(int64_t settledAt = kNow - kMinute, int64_t expiresAt = kExpires) {
    GroupDeliverySettlementPayload s;
    s.batchId = base::Sha256Hex("batch");
    s.homeNodeId = target_.NodeID();
    s.settlementSeq = 1;
    s.settledAt = settledAt;
    s.expiresAt = expiresAt;
    GroupTransitPayload p;
    p.settlement = NewGroupDeliverySettlement(origin_, s).value();
    return p;
  }
  base::Result<GroupTransitEnvelope> Make(K kind, GroupTransitPayload payload, int64_t hopLimit = 4,
                                          int64_t expiresAt = kExpires) {
    return NewGroupTransitEnvelope(origin_, target_.NodeID(), target_.ServerPub(), kind, std::move(payload), hopLimit,
                                   At(kNow), At(expiresAt));
  }
  // The envelope signed again after a change to its signed part.
  void Reseal(GroupTransitEnvelope& e) {
    // Takes the projection as it stands, without NormalizeGroupTransitProjection. A malformed
    // envelope thus gets a matching id and signature, and a refusal must come from the rule under
    // test.
    const groupTransitSigningProjection p = GroupTransitProjection(e);
    e.envelopeId = unsea::DomainHashHex(kGroupTransitEnvelopeDomain, p).value_or("");
    e.originSignature = origin_.Sign(kGroupTransitEnvelopeDomain, p).value_or("");
  }
  // Skew and lifetime are left at their defaults of 5 minutes and 30 days, and a maxHops of 0
  // counts as 8.
  static std::string Check(const GroupTransitEnvelope& e, int64_t maxHops = 0, int64_t nowMs = kNow) {
    return Text(ValidateGroupTransitEnvelope(e, At(nowMs), {}, {}, maxHops));
  }
};

TEST_F(GroupTransitEnvelopeTest, EveryKindIsSignedAndValidates) {
  auto e = Make(K::kInboxTransportKey, KeyRequest());
  ASSERT_TRUE(e) << e.error().Text();
  // Computed once from the fixed keys and kept.
  EXPECT_EQ(e->envelopeId, "3fcd73ef62f99671010c54b45c6bf8079fc1843d303e195af9c2e259ae8be501");
  EXPECT_EQ(e->transit.remainingHops, 4);
  EXPECT_TRUE(e->transit.visited.empty());
  // An envelope that has not moved must carry an empty list in its JSON, not a missing member.
  EXPECT_NE(base::EncodeJSON(*e).value().find("\"visited\":[]"), std::string::npos);
  GroupTransitEnvelope decoded;
  // The round trip shows that the strict decoder takes what the encoder writes and that no field
  // is lost on the way.
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(*e).value(), decoded));
  EXPECT_EQ(decoded, *e);
  const std::vector<std::pair<K, GroupTransitPayload>> kinds = {
      {K::kInboxDelivery, Sealed()},
      {K::kHomeSubmission, Submission()},
      {K::kClientOperation, Operation()},
      {K::kDeliverySettlement, Settlement()},
  };
  for (const auto& [kind, payload] : kinds) {
    auto made = Make(kind, payload);
    ASSERT_TRUE(made) << GroupTransitKindToWire(kind) << ": " << made.error().Text();
    // Creation has already validated the envelope once; this repeats it from outside, as a
    // receiver would.
    EXPECT_EQ(Check(*made), "") << GroupTransitKindToWire(kind);
  }
}

// Several cases sit on either side of a limit. A lifetime of exactly 30 days passes and one more
// millisecond fails, in the final validation and not in normalization. A settlement made 5 minutes
// and 1 ms after the envelope's creation is just past the default skew.
TEST_F(GroupTransitEnvelopeTest, CreationRefusals) {
  struct Case {
    std::string name;
    std::function<base::Result<GroupTransitEnvelope>()> make;
    std::string want;
  };
  // Takes the payload by value, so the change stays within the one case, and returns it for use
  // inside a single expression.
  const auto with = [](GroupTransitPayload p, const std::function<void(GroupTransitPayload&)>& f) {
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"hop limit 8", [&] { return Make(K::kInboxTransportKey, KeyRequest(), 8); }, ""},
      {"hop limit 9", [&] { return Make(K::kInboxTransportKey, KeyRequest(), 9); },
       "Group transit hopLimit must be 1-8"},
      {"hop limit 0", [&] { return Make(K::kInboxTransportKey, KeyRequest(), 0); },
       "Group transit hopLimit must be 1-8"},
      {"target key",
       [&] {
         // The text is no public key, so this stops at the key check, before the node id is
         // compared with it.
         return NewGroupTransitEnvelope(origin_, target_.NodeID(), "t", K::kInboxTransportKey, KeyRequest(), 1,
                                        At(kNow), At(kExpires));
       },
       "invalid Group transit targetServerPub"},
      {"target node of another key",
       [&] {
         // The node id and the key are each valid, but they belong to different identities. The
         // identity check comes before the test for equal relays, so the mismatch is what gets
         // reported.
         return NewGroupTransitEnvelope(origin_, origin_.NodeID(), target_.ServerPub(), K::kInboxTransportKey,
                                        KeyRequest(), 1, At(kNow), At(kExpires));
       },
       "invalid Group transit target identity: nodeId does not match serverPub"},
      {"to itself",
       [&] {
         // Here id and key do belong together, which lets the case get past the identity check and
         // reach the test for equal relays.
         return NewGroupTransitEnvelope(origin_, origin_.NodeID(), origin_.ServerPub(), K::kInboxTransportKey,
                                        KeyRequest(), 1, At(kNow), At(kExpires));
       },
       "Group transit origin and target must differ"},
      {"expires at creation", [&] { return Make(K::kInboxTransportKey, KeyRequest(), 1, kNow); },
       "Group transit lifetime must satisfy createdAt < expiresAt"},
      {"lifetime of 30 days", [&] { return Make(K::kInboxTransportKey, KeyRequest(), 1, kNow + 30 * kDay); }, ""},
      {"lifetime of 30 days and 1 ms",
       [&] { return Make(K::kInboxTransportKey, KeyRequest(), 1, kNow + 30 * kDay + 1); },
       "Group transit envelope lifetime is invalid"},
      {"a submission that also carries a settlement",
       [&] {
         // A stray settlement is refused before the kind's own routine runs, so the text is
         // "unexpected" and not the "must contain only homeSubmission" of that routine.
         return Make(K::kHomeSubmission, with(Submission(), [&](auto& p) { p.settlement = Settlement().settlement; }));
       },
       "unexpected Group settlement payload"},
      {"an operation under another kind",
       [&] {
         // Caught ahead of the dispatch in the same way; NormalizeTransportKeyRequest does not
         // look for a client operation itself.
         return Make(K::kInboxTransportKey,
                     with(KeyRequest(), [&](auto& p) { p.clientOperation = Operation().clientOperation; }));
       },
       "unexpected Group client operation payload"},
      {"delivery without its batch", [&] { return Make(K::kInboxDelivery, KeyRequest()); },
       "Group Inbox transit must contain only inboxDelivery"},
      {"delivery with a key request too",
       [&] {
         // The batch itself is intact, so the extra key request is the sole reason for the
         // refusal.
         return Make(K::kInboxDelivery,
                     with(Sealed(), [&](auto& p) { p.inboxTransportKey = KeyRequest().inboxTransportKey; }));
       },
       "Group Inbox transit must contain only inboxDelivery"},
      {"delivery with an upper-case batch id",
       [&] { return Make(K::kInboxDelivery, with(Sealed(), [](auto& p) { p.inboxDelivery->batchId[0] = 'F'; })); },
       "invalid Group Inbox transit sealed payload: sealed Group delivery batchId must be lowercase SHA-256 hex"},
      {"delivery with an upper-case target",
       [&] {
         // Unlike the batch id above, the target id is lower-cased by the batch's normalizer and
         // not refused. The copy then differs from the original, which gives the canonical-form
         // error.
         return Make(K::kInboxDelivery, with(Sealed(), [](auto& p) {
                       for (char& c : p.inboxDelivery->targetInboxNodeId) c = static_cast<char>(std::toupper(c));
                     }));
       },
       "Group Inbox transit sealed payload is not canonically encoded"},
      {"delivery for another Inbox",
       [&] {
         // This id is well formed and canonical, so the case gets as far as the binding check.
         return Make(K::kInboxDelivery,
                     with(Sealed(), [&](auto& p) { p.inboxDelivery->targetInboxNodeId = origin_.NodeID(); }));
       },
       "Group Inbox transit payload is not bound to its target and lifetime"},
      {"delivery outliving the envelope",
       [&] { return Make(K::kInboxDelivery, with(Sealed(), [](auto& p) { p.inboxDelivery->expiresAt += 1; })); },
       "Group Inbox transit payload is not bound to its target and lifetime"},
      {"submission without it", [&] { return Make(K::kHomeSubmission, Sealed()); },
       "Group Home transit must contain only homeSubmission"},
      {"submission to another Home",
       [&] {
         // Only the primary's node id changes while its key stays the target's, which shows that a
         // match on the key alone does not suffice.
         return Make(K::kHomeSubmission, with(Submission(), [&](auto& p) {
                       p.homeSubmission->relaySet.primary.nodeId = origin_.NodeID();
                     }));
       },
       "Group Home transit payload is not bound to its target and lifetime"},
      {"submission of version 2",
       [&] { return Make(K::kHomeSubmission, with(Submission(), [](auto& p) { p.homeSubmission->version = 2; })); },
       "Group Home transit payload is not bound to its target and lifetime"},
      {"operation for another reply key",
       [&] {
         return Make(K::kClientOperation,
                     with(Operation(), [&](auto& p) { p.clientOperation->replyServerPub = target_.ServerPub(); }));
       },
       "invalid Group client operation transit binding"},
      {"operation without ciphertext", [&] { return Make(K::kClientOperation, Operation(0)); },
       "invalid Group client operation transit binding"},
      {"operation with a request hash in capitals",
       [&] {
         // The value is still hexadecimal, but the check takes lower-case digits only.
         return Make(K::kClientOperation, with(Operation(), [](auto& p) { p.clientOperation->requestHash[0] = 'A'; }));
       },
       "invalid Group client operation transit binding"},
      {"settlement with a submission",
       [&] {
         return Make(K::kDeliverySettlement,
                     with(Settlement(), [&](auto& p) { p.homeSubmission = Submission().homeSubmission; }));
       },
       "Group settlement transit must contain only settlement"},
      {"settlement expiring a millisecond before the envelope",
       [&] { return Make(K::kDeliverySettlement, Settlement(kNow - kMinute, kExpires - 1)); },
       "Group settlement transit identity or lifetime mismatch"},
      {"settlement made more than the skew after the envelope",
       [&] { return Make(K::kDeliverySettlement, Settlement(kNow + 5 * kMinute + 1)); },
       "Group delivery settlement settledAt is too far in the future"},
      {"key request with a batch",
       [&] {
         return Make(K::kInboxTransportKey,
                     with(KeyRequest(), [&](auto& p) { p.inboxDelivery = Sealed().inboxDelivery; }));
       },
       "Group Inbox transport-key transit must contain only inboxTransportKey"},
      {"key request of version 2",
       [&] {
         return Make(K::kInboxTransportKey, with(KeyRequest(), [](auto& p) { p.inboxTransportKey->version = 2; }));
       },
       "Group Inbox transport-key transit is not bound to its target"},
      {"key request in capitals (lower-cased before signing)",
       [&] {
         // Accepted, in contrast to the batch with an upper-case target, because this id is
         // lower-cased inside the projection before it is hashed and signed.
         return Make(K::kInboxTransportKey, with(KeyRequest(), [](auto& p) {
                       for (char& c : p.inboxTransportKey->targetInboxNodeId) c = static_cast<char>(std::toupper(c));
                     }));
       },
       ""},
      {"client operation of 20 MiB", [&] { return Make(K::kClientOperation, Operation(20 << 20)); }, ""},
      {"submission of 600 KiB", [&] { return Make(K::kHomeSubmission, Submission(std::string(600 << 10, 'm'))); },
       "Group transit envelope exceeds its encoded size boundary"},
  };
  // The last two rows show the separate size bounds. 20 << 20 is 20971520 characters, under the
  // 25165824 bytes allowed for a client operation, while 600 << 10 is 614400, over the 524288
  // allowed for the other kinds.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.make()), c.want) << c.name;
  }
  // The epoch is 2 to the power 53, one above the largest integer JSON numbers carry safely, so
  // hashing the relay set fails. It stands apart from the table because only the start of the text
  // is compared, leaving the cause open.
  auto huge = Make(K::kHomeSubmission,
                   with(Submission(), [](auto& p) { p.homeSubmission->relaySet.relayEpoch = 9007199254740992ULL; }));
  EXPECT_TRUE(Text(huge).starts_with("hash Group Home transit relay set: ")) << Text(huge);
}

TEST_F(GroupTransitEnvelopeTest, ReceivedEnvelopeRules) {
  const GroupTransitEnvelope base = Make(K::kInboxTransportKey, KeyRequest()).value();
  struct Case {
    std::string name;
    std::function<void(GroupTransitEnvelope&)> mutate;
    std::string want;
    int64_t maxHops = 0;
    // Cases that set this to false keep the old id and signature, either to show a mismatch or
    // because they alter only unsigned fields.
    bool reseal = true;
  };
  const std::vector<Case> cases = {
      {"as made", [](auto&) {}, ""},
      {"version", [](auto& e) { e.version = 2; }, "unsupported Group transit envelope version"},
      {"unknown kind", [](auto& e) { e.kind = "relay_gossip"; }, "unsupported Group transit kind"},
      {"key request in capitals",
       [](auto& e) {
         // After resealing, the id and signature fit the upper-case text, so only the comparison
         // with the normal form can refuse it. Creation accepts the same input by rewriting it
         // first.
         for (char& c : e.payload.inboxTransportKey->targetInboxNodeId) c = static_cast<char>(std::toupper(c));
       },
       "Group transit envelope is not canonically encoded"},
      {"origin node in capitals",
       [](auto& e) {
         // The identity check runs on the lower-cased copy and passes, which leaves the comparison
         // to fail.
         for (char& c : e.originNodeId) c = static_cast<char>(std::toupper(c));
       },
       "Group transit envelope is not canonically encoded"},
      {"hop limit 9 against a maximum of 32",
       [](auto& e) {
         // A caller's maximum of 32 is cut to 8, so 9 is still too many. Both numbers are raised
         // together to keep the hop state consistent with the limit.
         e.hopLimit = 9;
         e.transit.remainingHops = 9;
       },
       "Group transit envelope hopLimit is invalid", 32},
      {"hop limit 4 against a maximum of 3", [](auto&) {}, "Group transit envelope hopLimit is invalid", 3},
      {"created beyond the skew", [](auto& e) { e.createdAt = kNow + 5 * kMinute + 1; },
       "Group transit envelope lifetime is invalid"},
      {"envelope id of another projection", [](auto& e) { e.envelopeId = base::Sha256Hex("x"); },
       "Group transit envelopeId does not match its immutable projection", 0, false},
      {"hop limit changed after signing", [](auto& e) { e.hopLimit = 3; },
       "Group transit envelopeId does not match its immutable projection", 0, false},
      {"hop state changed in flight",
       [](auto& e) {
         // One hop of the 4 is spent and one node is listed, so the state is consistent. It passes
         // without a new signature because the hop state is not part of what the origin signs.
         e.transit = {3, {std::string(64, 'a')}};
       },
       "", 0, false},
      {"visited count off",
       [](auto& e) {
         // With 3 of 4 hops left one visited node is due, but the list is empty.
         e.transit = {3, {}};
       },
       "Group transit hop state is invalid", 0, false},
      {"visited node in capitals",
       [](auto& e) {
         // The count is right, so the form of the id is what fails; visited ids are not
         // lower-cased on validation.
         e.transit = {3, {std::string(64, 'A')}};
       },
       "Group transit visited path contains an invalid nodeId", 0, false},
      {"visited loop",
       [](auto& e) {
         // Two hops spent and two entries listed satisfy the count, so the check for repeats is
         // reached.
         e.transit = {2, {std::string(64, 'a'), std::string(64, 'a')}};
       },
       "Group transit visited path contains a routing loop", 0, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so no change carries over to the next.
    GroupTransitEnvelope e = base;
    c.mutate(e);
    if (c.reseal) Reseal(e);
    EXPECT_EQ(Check(e, c.maxHops), c.want) << c.name;
  }
  // Expiry is exclusive: the envelope is refused at its expiresAt and still accepted one
  // millisecond earlier.
  EXPECT_EQ(Check(base, 0, kExpires), "Group transit envelope lifetime is invalid");
  EXPECT_EQ(Check(base, 0, kExpires - 1), "");
  GroupTransitEnvelope forged = base;
  // The signature is well formed and covers the right projection, but it comes from another
  // identity. The id still matches, so the check against originServerPub is the one that fails.
  forged.originSignature = FixedOwner().Sign(kGroupTransitEnvelopeDomain, GroupTransitProjection(base)).value();
  EXPECT_EQ(Check(forged), "invalid Group transit origin signature");
}

TEST_F(GroupTransitEnvelopeTest, AdvanceAlongThePath) {
  GroupTransitEnvelope e = Make(K::kInboxTransportKey, KeyRequest(), 8).value();
  const GroupTransitEnvelope made = e;
  for (int hop = 0; hop < 8; ++hop) {
    // The first id is in capitals with a space on each side, to show that advancing trims and
    // lower-cases it; the later hops use generated ids that differ from one another.
    auto next = AdvanceGroupTransitEnvelope(
        hop == 0 ? " " + std::string(64, 'A') + " " : mesh::dht::dhttest::HexID("b", hop), e);
    ASSERT_TRUE(next) << next.error().Text();
    e = *next;
    // Validates at each step with the signature made at creation: after the first hop 7 remain and
    // 1 is visited, after the last 0 and 8.
    EXPECT_EQ(Check(e), "") << hop;
  }
  EXPECT_EQ(e.transit.remainingHops, 0);
  EXPECT_EQ(e.transit.visited.size(), 8u);
  EXPECT_EQ(e.transit.visited[0], std::string(64, 'a'));
  EXPECT_EQ(e.envelopeId, made.envelopeId);
  EXPECT_EQ(e.originSignature, made.originSignature);
  // This node is not in the path, so the spent budget is the only ground for refusal.
  EXPECT_EQ(Text(AdvanceGroupTransitEnvelope(std::string(64, 'c'), e)), "Group transit hop budget is exhausted");
  // Starts again from the untouched envelope, which has 7 hops left after this call. The repeated
  // node therefore fails as a loop and not for lack of budget.
  GroupTransitEnvelope once = AdvanceGroupTransitEnvelope(std::string(64, 'a'), made).value();
  EXPECT_EQ(Text(AdvanceGroupTransitEnvelope(std::string(64, 'a'), once)), "Group transit routing loop detected");
  EXPECT_EQ(Text(AdvanceGroupTransitEnvelope("node", once)), "current Group transit relay nodeId is invalid");
  // Giving the hop back without removing the node leaves 8 - 8 = 0 expected entries against 1
  // listed. Advancing checks the state first and refuses to build on it.
  once.transit.remainingHops = 8;
  EXPECT_EQ(Text(AdvanceGroupTransitEnvelope(std::string(64, 'c'), once)), "Group transit hop state is invalid");
}

}  // namespace
}  // namespace qel::groupv2
