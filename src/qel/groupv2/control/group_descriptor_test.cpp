/*
 * Checks the rules of descriptor validation by changing one valid, owner-signed genesis descriptor
 * and comparing the resulting error text. The fixture supplies fixed identities, Valid() gives
 * each table case a new descriptor, and Check() runs the authority validation with the fixture's
 * owner as the current one. A case that breaks a payload rule is normally signed again after the
 * change, while a case about the signatures keeps them as changed. The remaining tests pin the
 * payload hash, the codes that a wrapped error still matches, and how absent lists decode.
 */
#include "qel/groupv2/control/group_descriptor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;

// The cases dated 4 and 6 minutes ahead fall on either side of this default.
constexpr auto kSkew = std::chrono::nanoseconds(0);  // the default, 5 minutes

// Fixed keys keep the golden hash and the expected texts the same from run to run.
class GroupDescriptorTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity admin_ = FixedAdmin();
  SigningIdentity home_ = FixedHome();

  // Builds a new descriptor on each call, so a mutation in one case cannot reach the next. The
  // home's node id is the primary relay and the admin is the only entry in adminPubs.
  GroupDescriptor Valid() { return Genesis(std::string(kFixedGroupID), owner_, home_.NodeID(), {admin_.ServerPub()}); }
  // Returns the error text, or an empty string when the descriptor is accepted. The current
  // authority is owner_ whatever the descriptor itself names, which is what lets the "another
  // owner" case fail.
  std::string Check(const GroupDescriptor& d, int64_t nowMs = kNow) {
    return Text(ValidateGroupDescriptorAuthority(d, owner_.ServerPub(), At(nowMs), kSkew));
  }
};

TEST_F(GroupDescriptorTest, SignedDescriptorValidatesAndHashesToItsGolden) {
  // The time is given explicitly because createdAt belongs to the hashed payload; another value
  // would change the golden below.
  GroupDescriptor d = Genesis(std::string(kFixedGroupID), owner_, home_.NodeID(), {admin_.ServerPub()}, kNow);
  EXPECT_EQ(Check(d), "");
  // Computed once from the fixed keys and kept: the payload's canonical JSON
  // under "qel:group:descriptor:v2".
  EXPECT_EQ(GroupDescriptorHash(d).value(), "66b80a2decdb65d10f8e1f58c4b2cf1fa81abbf826bdc1222562f88d2609b20f");
  // Signatures are not part of the hash.
  GroupDescriptor resigned = d;
  // The added signature need not verify: the hash function takes only the payload base of the
  // descriptor, so it never sees the signatures.
  resigned.signatures.push_back({admin_.ServerPub(), "x"});
  EXPECT_EQ(GroupDescriptorHash(resigned).value(), GroupDescriptorHash(d).value());
  // What travels decodes strictly back to the same record.
  GroupDescriptor decoded;
  // Encoding and strict decoding must agree on each field, since the comparison below covers the
  // payload and the signatures.
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(d).value(), decoded));
  EXPECT_EQ(decoded, d);
}

TEST_F(GroupDescriptorTest, MutationsAndTheirTexts) {
  // One mutation with the text it must produce; an empty want means that the descriptor is still
  // accepted.
  struct Case {
    std::string name;
    std::function<void(GroupDescriptor&)> mutate;
    std::string want;
    // True signs the mutated payload again, so a stale signature is not what refuses it. False
    // leaves the signatures as the mutation made them, which the signature cases depend on.
    bool resign = true;
  };
  // This is the primary relay's id in Valid(), so using it as a replica makes a duplicate.
  const std::string hex = home_.NodeID();
  // Two kinds of bad value give different texts. One that normalisation can repair ends as "not
  // canonically encoded": 64 letters 'A' become lower case, and the copy then differs from the
  // input. One that it cannot repair fails with the field's own text, as "00" does for the state
  // head. The 257 admins are one over the limit of 256 and are also unparsable and identical, so
  // the expected text shows that the count is checked first.
  const std::vector<Case> cases = {
      {"no admins list", [](GroupDescriptor& d) { d.adminPubs.reset(); },
       "group descriptor is not canonically encoded"},
      {"empty admins", [](GroupDescriptor& d) { d.adminPubs = std::vector<std::string>{}; }, ""},
      {"no replicas list", [](GroupDescriptor& d) { d.relaySet.replicaNodeIds.reset(); },
       "group descriptor is not canonically encoded"},
      {"upper-case state head", [](GroupDescriptor& d) { d.stateHeadHash = std::string(64, 'A'); },
       "group descriptor is not canonically encoded"},
      {"primary with spaces", [&](GroupDescriptor& d) { d.relaySet.primaryNodeId = " " + hex + " "; },
       "group descriptor is not canonically encoded"},
      {"owner key with spaces", [&](GroupDescriptor& d) { d.ownerPub = " " + owner_.ServerPub(); },
       "group descriptor is not canonically encoded"},
      {"replica equals primary", [&](GroupDescriptor& d) { d.relaySet.replicaNodeIds = std::vector<std::string>{hex}; },
       "group descriptor contains a duplicate relay nodeId"},
      {"17 replicas",
       [](GroupDescriptor& d) {
         // Starting from an empty list makes the count exactly 17 and ensures that the optional
         // holds a list before push_back goes through it.
         d.relaySet.replicaNodeIds = std::vector<std::string>{};
         for (int i = 0; i < 17; ++i) d.relaySet.replicaNodeIds->push_back(mesh::dht::dhttest::HexID("ab", i));
       },
       "group descriptor contains too many replicas"},
      {"bad replica", [](GroupDescriptor& d) { d.relaySet.replicaNodeIds = std::vector<std::string>{"xyz"}; },
       "group descriptor replicaNodeId must be lowercase SHA-256 hex"},
      {"bad primary", [](GroupDescriptor& d) { d.relaySet.primaryNodeId = "12"; },
       "group descriptor primaryNodeId must be lowercase SHA-256 hex"},
      {"relay epoch 0", [](GroupDescriptor& d) { d.relaySet.relayEpoch = 0; },
       "group descriptor relay epoch must be a positive JSON-safe integer"},
      {"257 admins", [](GroupDescriptor& d) { d.adminPubs = std::vector<std::string>(257, std::string("x")); },
       "group descriptor contains too many admins"},
      {"admin that does not parse",
       [&](GroupDescriptor& d) {
         // The valid key comes first so that the failing one has the zero-based index 1, which the
         // text must name.
         d.adminPubs = std::vector<std::string>{admin_.ServerPub(), "nope"};
       },
       "invalid group descriptor admin 1"},
      {"owner as admin", [&](GroupDescriptor& d) { d.adminPubs = std::vector<std::string>{owner_.ServerPub()}; },
       "group descriptor owner cannot also be an admin"},
      {"admin twice",
       [&](GroupDescriptor& d) {
         // The key is valid and is not the owner's, so the repetition is the only rule broken.
         d.adminPubs = std::vector<std::string>{admin_.ServerPub(), admin_.ServerPub()};
       },
       "group descriptor contains a duplicate admin"},
      {"suite starting with a dash", [](GroupDescriptor& d) { d.mlsCipherSuite = "-MLS"; },
       "mlsCipherSuite contains unsupported characters"},
      {"suite with a space", [](GroupDescriptor& d) { d.mlsCipherSuite = "MLS 1"; },
       "mlsCipherSuite contains unsupported characters"},
      {"empty suite", [](GroupDescriptor& d) { d.mlsCipherSuite = ""; },
       "mlsCipherSuite must contain 1-128 characters"},
      {"suite with slash", [](GroupDescriptor& d) { d.mlsCipherSuite = "a/b:c~d.e_f-g"; }, ""},
      {"group id of 42 characters", [](GroupDescriptor& d) { d.groupId = d.groupId.substr(0, 42); },
       "invalid group descriptor groupId: groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"owner that does not parse", [](GroupDescriptor& d) { d.ownerPub = "nope"; },
       "invalid group descriptor ownerPub"},
      {"bad state head", [](GroupDescriptor& d) { d.stateHeadHash = "00"; },
       "group descriptor stateHeadHash must be lowercase SHA-256 hex"},
      {"version 1", [](GroupDescriptor& d) { d.version = 1; }, "unsupported group descriptor version"},
      {"control epoch beyond 2^53-1", [](GroupDescriptor& d) { d.controlEpoch = 9007199254740992u; },
       "group descriptor control epoch exceeds the JSON-safe integer range", false},
      {"MLS epoch beyond 2^53-1", [](GroupDescriptor& d) { d.mlsEpoch = 9007199254740992u; },
       "group descriptor MLS epoch exceeds the JSON-safe integer range", false},
      {"negative createdAt", [](GroupDescriptor& d) { d.createdAt = -1; },
       "group descriptor createdAt must be a JSON-safe Unix timestamp"},
      {"createdAt 4 minutes ahead", [](GroupDescriptor& d) { d.createdAt = kNow + 4 * kMinute; }, ""},
      {"createdAt 6 minutes ahead", [](GroupDescriptor& d) { d.createdAt = kNow + 6 * kMinute; },
       "group descriptor createdAt is too far in the future"},
      {"oversized",
       [](GroupDescriptor& d) {
         // A one-letter suite is still a valid identifier, so the size is the only thing left to
         // refuse. The signature's 70000 bytes alone exceed the limit of 65536 encoded bytes.
         d.mlsCipherSuite = "a";
         d.signatures[0].signature = std::string(70000, 'x');
       },
       "group descriptor exceeds its encoded size boundary", false},
      {"another owner",
       [&](GroupDescriptor& d) {
         d.ownerPub = admin_.ServerPub();
         // The new owner was the admin, so the list must be emptied; otherwise the rule against an
         // owner who is also an admin would apply instead.
         d.adminPubs = std::vector<std::string>{};
       },
       "group descriptor owner does not match the current authority"},
      {"no signatures", [](GroupDescriptor& d) { d.signatures.clear(); },
       "group descriptor requires 1-8 authority signatures", false},
      {"nine signatures",
       [](GroupDescriptor& d) {
         // Eight added to the owner's one make nine, one over the limit. New identities keep the
         // signers distinct.
         for (int i = 0; i < 8; ++i) d.signatures.push_back({NewIdentity().ServerPub(), "x"});
       },
       "group descriptor requires 1-8 authority signatures", false},
      {"same signer twice", [](GroupDescriptor& d) { d.signatures.push_back(d.signatures[0]); },
       "group descriptor contains a duplicate authority signer", false},
      {"noncanonical signer",
       [](GroupDescriptor& d) {
         // The key is the owner's apart from the leading space. The expected text concerns its
         // form, not a duplicate signer, although the owner has already signed.
         d.signatures.push_back({" " + d.ownerPub, "x"});
       },
       "group descriptor contains a noncanonical signer", false},
      {"only an admin signed",
       [&](GroupDescriptor& d) {
         // One entry satisfies the count, but it names the admin, so no signature is left from the
         // current owner.
         d.signatures = {{admin_.ServerPub(), d.signatures[0].signature}};
       },
       "group descriptor lacks a valid current-owner signature", false},
      {"owner signature over other content", [](GroupDescriptor& d) { d.createdAt -= 1; },
       "group descriptor lacks a valid current-owner signature", false},
      {"owner plus an admin signature that does not verify",
       [&](GroupDescriptor& d) {
         // The admin entry carries the owner's signature bytes and cannot verify for the admin's
         // key. The descriptor is still accepted because the owner's own signature is valid.
         d.signatures.push_back({admin_.ServerPub(), d.signatures[0].signature});
       },
       "", false},
  };
  for (const auto& c : cases) {
    GroupDescriptor d = Valid();
    c.mutate(d);
    // The signer is owner_ even when the mutation changed ownerPub, and signing comes after the
    // mutation so that it covers the changed payload.
    if (c.resign) SignDescriptor(d, owner_);
    EXPECT_EQ(Check(d), c.want) << c.name;
  }
}

// Callers can test for a code instead of comparing texts, so the codes must survive the wrapping.
TEST_F(GroupDescriptorTest, FailuresKeepTheirIdentity) {
  GroupDescriptor d = Valid();
  d.stateHeadHash = std::string(64, 'A');
  SignDescriptor(d, owner_);
  EXPECT_TRUE(
      ValidateGroupDescriptorAuthority(d, owner_.ServerPub(), At(kNow), kSkew).error().Is(ErrDescriptorNotCanonical));
  d = Valid();
  // The descriptor is not signed again here; the group id is refused before the outdated signature
  // matters.
  d.groupId = "short";
  auto st = ValidateGroupDescriptorAuthority(d, owner_.ServerPub(), At(kNow), kSkew);
  // The error matches both the descriptor's code and the group id check's code that it wraps.
  EXPECT_TRUE(st.error().Is(ErrDescriptorGroupID));
  EXPECT_TRUE(st.error().Is(mesh::dht::ErrGroupIDForm));
  EXPECT_EQ(Text(NormalizeGroupDescriptorPayload(nullptr)), "group descriptor payload required");
}

TEST_F(GroupDescriptorTest, MissingListsDecodeAsAbsent) {
  GroupDescriptor d = Valid();
  std::string json = base::EncodeJSON(d).value();
  // The same descriptor with its admins list taken out, and with null.
  const std::string admins = "\"adminPubs\":[\"" + admin_.ServerPub() + "\"],";
  // Without a match, find would return npos and the replace below would throw; this stops the test
  // with a plain failure instead.
  ASSERT_NE(json.find(admins), std::string::npos);
  // The first edit removes the key and the second sets it to null. The trailing comma belongs to
  // the replaced text, so both results remain valid JSON.
  for (const std::string& replacement : {std::string(), std::string("\"adminPubs\":null,")}) {
    std::string edited = json;
    edited.replace(edited.find(admins), admins.size(), replacement);
    GroupDescriptor decoded;
    ASSERT_TRUE(unsea::DecodeStrictJSON(edited, decoded));
    // Decoding accepts both forms as an absent list, and validation then refuses them because the
    // normal form has the list present, even when it is empty.
    EXPECT_EQ(Check(decoded), "group descriptor is not canonically encoded");
  }
}

}  // namespace
}  // namespace qel::groupv2
