/*
 * Tests the public record of an Inbox transport key: its encoding, its signature and the times at
 * which it may be used. The fixture mints one pair from a fixed identity, and the tests check that
 * record as minted, after single-field changes, and at the edges of its time window. Two limits
 * matter throughout: before acceptUntil a batch may be sealed to the key, and until decryptUntil
 * the key still validates so that earlier batches can be opened.
 */
#include "qel/groupv2/home/inbox_transport_key.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

class InboxTransportKeyTest : public ::testing::Test {
 protected:
  SigningIdentity inbox_ = FixedInbox();
  GroupInboxTransportKeyPair pair_ = TransportKey(inbox_);

  // Signs the payload part of the record again with the Inbox identity, so that a changed field is
  // judged by its own rule and not reported as a bad signature. If signing itself fails the
  // signature becomes empty, and the case then relies on the field's error being reported first.
  void Resign(GroupInboxTransportKey& k) {
    auto sig = inbox_.Sign(kGroupInboxTransportKeyDomain, static_cast<const GroupInboxTransportKeyPayload&>(k));
    k.signature = sig ? *sig : "";
  }
  // Validates at a chosen time with a zero skew, which stands for the default of 5 minutes. An
  // empty result means the key is valid.
  static std::string Check(const GroupInboxTransportKey& k, int64_t nowMs = kNow) {
    return Text(ValidateGroupInboxTransportKey(k, At(nowMs), {}));
  }
};

TEST_F(InboxTransportKeyTest, MintedKeyValidatesAndHashesToItsGolden) {
  const GroupInboxTransportKey& k = pair_.record;
  EXPECT_EQ(Check(k), "");
  EXPECT_EQ(k.suite, "HPKE_X25519_HKDF_SHA256_AES128GCM");
  EXPECT_EQ(k.nodeId, inbox_.NodeID());
  // Computed once from the fixed keys and kept.
  EXPECT_EQ(k.publicKey, "hA4OrmEclwqSzqLnRcnz9q5ptn11usXroRrdNQzVj2g");
  // The cast leaves the signature out, so this hash covers the same payload that the Inbox signs.
  // Adding, renaming or re-encoding a payload field changes it.
  EXPECT_EQ(
      unsea::DomainHashHex(kGroupInboxTransportKeyDomain, static_cast<const GroupInboxTransportKeyPayload&>(k)).value(),
      "11784fc1b9cb67d815a936dd3fd5e26c9281a3ddc19d3cbd52b0cd6cdc74e7f2");
  auto pub = ParseGroupInboxTransportPublicKey(k);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, pair_.privateKey.PublicKey());
  // The private key goes through its raw 32 bytes and must still give the public key published in
  // the record.
  auto priv = ParseGroupInboxTransportPrivateKey(pair_.privateKey.Bytes());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->PublicKey(), *pub);
  std::vector<uint8_t> short_(31, 1);
  EXPECT_EQ(Text(ParseGroupInboxTransportPrivateKey(short_)),
            "Group Inbox transport private key must contain exactly 32 bytes");
}

TEST_F(InboxTransportKeyTest, MutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(GroupInboxTransportKey&)> mutate;
    std::string want;
    // False keeps the old signature, which is how the last case reaches the signature check with
    // fields that are otherwise valid.
    bool resign = true;
  };
  // Several cases sit exactly on a limit. Twenty base64url characters carry 120 bits, so that key
  // id is 15 bytes, one short of 128 bits. The public key's 43 characters carry 258 bits for 256
  // bits of key; turning the last 'g' (32) into 'h' (33) sets a spare bit, which a canonical
  // encoding forbids. An issuedAt 5 minutes ahead passes and one millisecond more fails.
  const std::vector<Case> cases = {
      {"as signed", [](auto&) {}, ""},
      {"server key", [](auto& k) { k.serverPub = "s"; }, "invalid Group Inbox transport key serverPub"},
      {"server key with spaces", [](auto& k) { k.serverPub += " "; },
       "Group Inbox transport key is not canonically encoded"},
      {"node of another key", [](auto& k) { k.nodeId = FixedHome().NodeID(); },
       "invalid Group Inbox transport key nodeId: nodeId does not match serverPub"},
      {"key id of 15 bytes", [](auto& k) { k.keyId = "AAAAAAAAAAAAAAAAAAAA"; },
       "Group Inbox transport key keyId must be 128-bit canonical base64url"},
      {"suite in lower case", [](auto& k) { k.suite = "hpke_x25519_hkdf_sha256_aes128gcm"; },
       "unsupported Group Inbox transport key suite"},
      {"public key with spare bits", [](auto& k) { k.publicKey.back() = 'h'; },
       "Group Inbox transport public key must be 32-byte canonical base64url"},
      {"public key of small order", [](auto& k) { k.publicKey = std::string(42, 'A') + "A"; },
       "invalid Group Inbox X25519 public key"},
      {"seq 0", [](auto& k) { k.seq = 0; }, "Group Inbox transport key seq must be a positive JSON-safe integer"},
      {"accept until equals decrypt until", [](auto& k) { k.acceptUntil = k.decryptUntil; }, ""},
      {"issued at acceptance end", [](auto& k) { k.issuedAt = k.acceptUntil; },
       "Group Inbox transport key lifetime must satisfy issuedAt < acceptUntil <= decryptUntil"},
      {"version", [](auto& k) { k.version = 2; }, "unsupported Group Inbox transport key version"},
      {"issued at the skew", [](auto& k) { k.issuedAt = kNow + 5 * kMinute; }, ""},
      {"issued beyond the skew", [](auto& k) { k.issuedAt = kNow + 5 * kMinute + 1; },
       "Group Inbox transport key issuedAt is too far in the future"},
      {"signature over another payload", [](auto& k) { k.seq = 2; }, "invalid Group Inbox transport key signature",
       false},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over to the next one.
    GroupInboxTransportKey k = pair_.record;
    c.mutate(k);
    if (c.resign) Resign(k);
    EXPECT_EQ(Check(k), c.want) << c.name;
  }
}

TEST_F(InboxTransportKeyTest, SealingWindow) {
  const GroupInboxTransportKey& k = pair_.record;
  EXPECT_EQ(Text(ValidateGroupInboxTransportKeyForSeal(k, At(kNow), {}, k.decryptUntil)), "");
  // A batch may expire at decryptUntil itself but not one millisecond later, since the key could
  // be gone before the batch is opened.
  auto early = ValidateGroupInboxTransportKeyForSeal(k, At(kNow), {}, k.decryptUntil + 1);
  EXPECT_EQ(Text(early), "Group Inbox transport key will not remain decryptable through batch expiry");
  EXPECT_TRUE(early.error().Is(ErrInboxTransportKeyExpiresEarly));
  // The end is exclusive: at decryptUntil the key has already expired.
  EXPECT_EQ(Check(k, k.decryptUntil), "Group Inbox transport key has expired");
  // Past acceptance, still openable: valid, but no longer sealed to.
  EXPECT_EQ(Check(k, k.acceptUntil), "");
  auto closed = ValidateGroupInboxTransportKeyForSeal(k, At(k.acceptUntil), {}, k.acceptUntil + kHour);
  EXPECT_EQ(Text(closed), "Group Inbox transport key is outside its acceptance window");
  EXPECT_TRUE(closed.error().Is(ErrInboxTransportKeyNotAccepting));
  // One millisecond before acceptUntil sealing still works, so the acceptance window is half-open
  // like the retention.
  EXPECT_EQ(Text(ValidateGroupInboxTransportKeyForSeal(k, At(k.acceptUntil - 1), {}, kNow + kHour)), "");
}

}  // namespace
}  // namespace qel::groupv2
