/*
 * Checks that a Home's delivery batch survives sealing to an Inbox transport key, and that sealed
 * records are refused for the right reason when a field, key, time or size is off. The fixture
 * builds a Home, an Inbox, its transport key and a signed batch; a test seals that batch, alters a
 * copy of the record, then opens or validates it. Expected errors name the stage that stopped the
 * record: the outer checks, the HPKE opening, or the checks on the decrypted batch. A case aimed
 * at a late stage therefore has to keep valid what the earlier stages look at.
 */
#include "qel/groupv2/home/sealed_delivery_batch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/crypto/hpke.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

class SealedDeliveryBatchTest : public ::testing::Test {
 protected:
  SigningIdentity home_ = FixedHome();
  SigningIdentity inbox_ = FixedInbox();
  GroupInboxTransportKeyPair key_ = TransportKey(inbox_);
  // Members initialise in declaration order, so inbox_ has to stand above key_ and batch_:
  // TransportKey() takes it and Payload() reads its node id. Batch and key fit together because
  // the batch targets the node that key_ belongs to.
  GroupDeliveryBatch batch_ = NewGroupDeliveryBatch(home_, Payload()).value();

  GroupDeliveryBatchPayload Payload() {
    const SigningIdentity owner = FixedOwner();
    const SigningIdentity device = FixedDevice();
    return BatchPayload(Application(owner, device), Credential(owner, device), inbox_.NodeID(), FixedAdmin());
  }
  // The empty skew is zero, which sealing takes as 5 minutes. A failure is recorded with EXPECT,
  // since gtest's ASSERT macros need a void function, and an empty record is returned so that the
  // test can go on. The ephemeral key is random, so two seals of one batch differ in
  // encapsulatedKey and ciphertext.
  SealedGroupDeliveryBatch Seal(const GroupDeliveryBatch& batch, int64_t nowMs = kNow) {
    auto sealed = SealGroupDeliveryBatch(key_.record, batch, At(nowMs), {}, *base::DefaultRandom());
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed.value_or(SealedGroupDeliveryBatch{});
  }
  // Private key and record both come from `key`, so a test can pass a deliberately mismatched
  // pair. The expected Inbox is fixed to inbox_; a test that needs another one, or none, calls
  // OpenSealedGroupDeliveryBatch directly.
  base::Result<GroupDeliveryBatch> Open(const SealedGroupDeliveryBatch& sealed, const GroupInboxTransportKeyPair& key,
                                        int64_t nowMs = kNow, std::string_view expectedHome = "") {
    return OpenSealedGroupDeliveryBatch(key.privateKey.Bytes(), sealed, key.record, At(nowMs), {}, inbox_.NodeID(),
                                        expectedHome);
  }
  // `inbox`'s key record with `keyID` around the same X25519 key as key_.
  GroupInboxTransportKeyPair Twin(const SigningIdentity& inbox, uint8_t keyID) {
    GroupInboxTransportKeyPair twin = TransportKey(inbox);
    twin.record.keyId = Token(keyID);
    // Signed again after keyId changes, so that the record stays a key validly signed by `inbox`.
    twin.record.signature =
        inbox.Sign(kGroupInboxTransportKeyDomain, static_cast<const GroupInboxTransportKeyPayload&>(twin.record))
            .value();
    return twin;
  }
};

TEST_F(SealedDeliveryBatchTest, SealsAndOpensToTheSameBatch) {
  SealedGroupDeliveryBatch sealed = Seal(batch_);
  EXPECT_EQ(sealed.batchId, GroupDeliveryBatchID(batch_).value());
  EXPECT_EQ(sealed.transportKeyId, key_.record.keyId);
  EXPECT_EQ(sealed.createdAt, kNow);
  EXPECT_EQ(sealed.expiresAt, batch_.expiresAt);
  auto opened = Open(sealed, key_, kNow, home_.ServerPub());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, batch_);
  // The associated data: the canonical outer fields, fixed order.
  EXPECT_EQ(SealedGroupDeliveryAAD(sealed).value(),
            "{\"batchId\":\"" + sealed.batchId + "\",\"createdAt\":" + std::to_string(kNow) +
                ",\"expiresAt\":" + std::to_string(sealed.expiresAt) +
                ",\"suite\":\"HPKE_X25519_HKDF_SHA256_AES128GCM\",\"targetInboxNodeId\":\"" + inbox_.NodeID() +
                "\",\"transportKeyId\":\"" + key_.record.keyId + "\",\"version\":1}");
  SealedGroupDeliveryBatch decoded;
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(sealed).value(), decoded));
  EXPECT_EQ(decoded, sealed);
}

TEST_F(SealedDeliveryBatchTest, EveryBoundPartMustBeIntact) {
  struct Case {
    std::string name;
    std::function<void(SealedGroupDeliveryBatch&)> mutate;
    const GroupInboxTransportKeyPair* key;
  };
  // Both twins hold key_'s X25519 key, so the opening cannot fail for want of the right private
  // key. The record is changed to agree with the twin, which gets it past the outer checks; only
  // the associated data, built from the changed key id or node id, no longer fits the ciphertext.
  const GroupInboxTransportKeyPair sameInboxOtherID = Twin(inbox_, 0x67);
  const SigningIdentity other = FixedHome();
  const GroupInboxTransportKeyPair otherInbox = Twin(other, 0x66);
  // The time changes are 1 ms so that they stay within the lifetime and skew rules. The
  // replacement encapsulated key has 22 + 21 = 43 characters, the base64url length of 32 bytes, so
  // it passes the format check.
  const std::vector<Case> cases = {
      {"batch id", [](auto& s) { s.batchId = base::Sha256Hex("other batch"); }, &key_},
      {"created a millisecond later", [](auto& s) { s.createdAt += 1; }, &key_},
      {"expires a millisecond earlier", [](auto& s) { s.expiresAt -= 1; }, &key_},
      {"another key id of the same key", [&](auto& s) { s.transportKeyId = sameInboxOtherID.record.keyId; },
       &sameInboxOtherID},
      {"another Inbox node", [&](auto& s) { s.targetInboxNodeId = other.NodeID(); }, &otherInbox},
      {"encapsulated key", [](auto& s) { s.encapsulatedKey = Token(0x09) + std::string(21, 'A'); }, &key_},
      // Another letter of the alphabet, so the text still decodes and only the opening fails.
      {"ciphertext",
       [](auto& s) {
         // A middle character is used because the last one may carry unused bits, where a change
         // could make the text non-canonical and fail before decryption.
         char& c = s.ciphertext[s.ciphertext.size() / 2];
         c = c == 'A' ? 'B' : 'A';
       },
       &key_},
  };
  const SealedGroupDeliveryBatch sealed = Seal(batch_);
  for (const auto& c : cases) {
    SealedGroupDeliveryBatch s = sealed;
    c.mutate(s);
    // The expectations stay empty: with inbox_ as the expected node, the case of another Inbox
    // would stop at the target check before HPKE ran.
    auto r = OpenSealedGroupDeliveryBatch(c.key->privateKey.Bytes(), s, c.key->record, At(kNow), {}, "", "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrSealedBatchOpenFailed)) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r.error().Text().starts_with("sealed Group delivery batch could not be opened: ")) << c.name;
  }
}

TEST_F(SealedDeliveryBatchTest, KeysAndExpectations) {
  const SealedGroupDeliveryBatch sealed = Seal(batch_);
  // Another private key than the record's is refused before decryption.
  GroupInboxTransportKeyPair wrong = key_;
  // The record and its key id stay those of key_, so the refusal can only come from the private
  // key not belonging to the record's public key.
  wrong.privateKey = TransportKey(inbox_, kNow - kHour, 0x68).privateKey;
  auto mismatch = Open(sealed, wrong);
  EXPECT_TRUE(!mismatch && mismatch.error().Is(ErrSealedBatchKeyMismatch));
  // A key record that names another key id does not match the record.
  auto other = Open(sealed, Twin(inbox_, 0x67));
  EXPECT_TRUE(!other && other.error().Is(ErrSealedBatchKeyMismatch));
  EXPECT_EQ(Text(OpenSealedGroupDeliveryBatch(key_.privateKey.Bytes(), sealed, key_.record, At(kNow), {},
                                              home_.NodeID(), "")),
            "sealed Group delivery batch targets another Inbox node");
  // The outer record carries no Home identity, so the expected Home can only be compared after
  // decryption; hence the prefix for the opened batch.
  EXPECT_EQ(Text(Open(sealed, key_, kNow, inbox_.ServerPub())),
            "validate opened Group delivery batch: Group delivery batch Home service identity is not the expected "
            "primary");
  // Once the key's retention is over, nothing sealed to it opens.
  auto retired = Open(sealed, key_, key_.record.decryptUntil);
  // The batch expires no later than decryptUntil, so expiry is the error reported here, not one
  // about the key.
  EXPECT_TRUE(!retired && retired.error().Is(ErrSealedBatchExpired)) << Text(retired);
  // expiresAt is exclusive: at that very millisecond the record already counts as expired.
  auto atExpiry = Open(sealed, key_, sealed.expiresAt);
  EXPECT_EQ(Text(atExpiry), "sealed Group delivery batch has expired");
}

TEST_F(SealedDeliveryBatchTest, OuterRecordRules) {
  const SealedGroupDeliveryBatch sealed = Seal(batch_);
  const GroupInboxTransportKey& key = key_.record;
  struct Case {
    std::string name;
    std::function<void(SealedGroupDeliveryBatch&)> mutate;
    std::string want;
  };
  // Validation decrypts nothing, so a changed createdAt can pass here although the same record
  // would fail to open. The short values sit just under their limits: 42 base64url characters hold
  // 31 whole bytes, and 20 hold 15, one less than the 16-byte AES-GCM tag.
  const std::vector<Case> cases = {
      {"as sealed", [](auto&) {}, ""},
      {"batch id upper case (never lower-cased)", [](auto& s) { s.batchId[0] = 'A'; },
       "sealed Group delivery batchId must be lowercase SHA-256 hex"},
      {"target upper case",
       [](auto& s) {
         // An upper-case target gives the encoding error, not a format error as batchId does
         // above. The cast to unsigned char is needed because toupper is undefined for negative
         // char values.
         for (char& c : s.targetInboxNodeId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "sealed Group delivery batch is not canonically encoded"},
      {"key id", [](auto& s) { s.transportKeyId = "k"; },
       "sealed Group delivery transportKeyId must be 128-bit canonical base64url"},
      {"suite", [](auto& s) { s.suite = "HPKE"; }, "unsupported sealed Group delivery HPKE suite"},
      {"encapsulated key of 31 bytes", [](auto& s) { s.encapsulatedKey.resize(42); },
       "sealed Group delivery encapsulatedKey must be 32-byte canonical base64url"},
      {"ciphertext of 15 bytes", [](auto& s) { s.ciphertext = "AAAAAAAAAAAAAAAAAAAA"; },
       "invalid sealed Group delivery HPKE ciphertext"},
      {"created at expiry", [](auto& s) { s.createdAt = s.expiresAt; },
       "sealed Group delivery lifetime must satisfy createdAt < expiresAt"},
      {"version", [](auto& s) { s.version = 2; }, "unsupported sealed Group delivery batch version"},
      {"created beyond the skew", [](auto& s) { s.createdAt = kNow + 5 * kMinute + 1; },
       "sealed Group delivery batch createdAt is too far in the future"},
      {"created at the key's issue minus the skew", [&](auto& s) { s.createdAt = key.issuedAt - 5 * kMinute; }, ""},
      {"created before that", [&](auto& s) { s.createdAt = key.issuedAt - 5 * kMinute - 1; },
       "sealed Group delivery batch was created outside the transport key acceptance window"},
      {"expires after the key's decryption end", [&](auto& s) { s.expiresAt = key.decryptUntil + 1; },
       "Group Inbox transport key will not remain decryptable through batch expiry"},
  };
  for (const auto& c : cases) {
    SealedGroupDeliveryBatch s = sealed;
    c.mutate(s);
    EXPECT_EQ(Text(ValidateSealedGroupDeliveryBatch(s, key, At(kNow), {})), c.want) << c.name;
  }
  // Sealed a millisecond before the acceptance end opens, even after it;
  // a record claiming the acceptance end itself is refused.
  SealedGroupDeliveryBatch late = Seal(batch_, key.acceptUntil - 1);
  EXPECT_TRUE(Open(late, key_, key.acceptUntil + kMinute));
  late.createdAt = key.acceptUntil;
  EXPECT_EQ(Text(ValidateSealedGroupDeliveryBatch(late, key, At(key.acceptUntil + kMinute), {})),
            "sealed Group delivery batch was created outside the transport key acceptance window");
}

TEST_F(SealedDeliveryBatchTest, PlaintextMustBeTheCanonicalBatch) {
  // This seal supplies the outer fields. The associated data leaves out encapsulatedKey and
  // ciphertext, so both can be replaced below and the record still authenticates.
  SealedGroupDeliveryBatch sealed = Seal(batch_);
  // The same batch in its plain (declared-order) encoding, sealed with the
  // right associated data.
  const std::string plain = base::EncodeJSON(batch_).value();
  // If the two encodings were equal, the plaintext would be canonical and the test would prove
  // nothing.
  ASSERT_NE(plain, unsea::Canonicalize(batch_).value());
  const std::string aad = SealedGroupDeliveryAAD(sealed).value();
  auto recipient = base::ParseX25519PublicKey(key_.privateKey.PublicKey()).value();
  // The info string has to be the one used for opening, or HPKE would derive another key and fail
  // first.
  auto out = base::HpkeSeal(recipient, base::AsBytes(kGroupDeliverySealedInfo), base::AsBytes(aad),
                            base::AsBytes(plain), *base::DefaultRandom())
                 .value();
  sealed.encapsulatedKey = base::Base64URLEncode(std::span<const uint8_t>(out.enc));
  sealed.ciphertext = base::Base64URLEncode(std::span<const uint8_t>(out.ciphertext));
  EXPECT_EQ(Text(Open(sealed, key_)), "opened Group delivery batch is not JCS encoded");
}

// The limit follows from the ciphertext bound: 262144 bytes less the 16-byte AES-GCM tag leaves
// 262128 of plaintext. One batch is built at exactly that size and one a byte larger.
TEST_F(SealedDeliveryBatchTest, PlaintextSizeBoundary) {
  // n devices with ids of 100 characters, 256 to a recipient, then `extra`
  // characters spread over the last ids (at most 28 each).
  const auto build = [&](size_t n, size_t extra) {
    GroupDeliveryBatchPayload p = Payload();
    p.recipients.clear();
    for (size_t i = 0; i < n; ++i) {
      if (i % 256 == 0) {
        GroupDeliveryRecipient r;
        r.recipientToken = Token(static_cast<uint8_t>(p.recipients.size() + 1));
        r.ownerPub = IdentityOfByte(static_cast<uint8_t>(0x80 + p.recipients.size())).ServerPub();
        r.routeEpoch = 1;
        r.routeRecordHash = base::Sha256Hex("route");
        p.recipients.push_back(r);
      }
      // Zero-padded numbers keep the ids distinct and in ascending text order, also after the 'x'
      // padding.
      std::string id = fmt::format("{:08}", i);
      const size_t fromEnd = n - 1 - i;
      // Fills ids from the end: with n = 3 and extra = 40 the last id grows by 28, the one before
      // it by 12 and the first by 0. The comparison keeps the unsigned subtraction from wrapping.
      const size_t grow = extra > 28 * fromEnd ? std::min<size_t>(28, extra - 28 * fromEnd) : 0;
      id.resize(100 + grow, 'x');
      p.recipients.back().devices.push_back({id, 0});
    }
    return NewGroupDeliveryBatch(home_, p).value();
  };
  const auto size = [](const GroupDeliveryBatch& b) { return unsea::Canonicalize(b).value().size(); };
  const auto batchOfSize = [&](size_t target) {
    size_t n = 1;
    while (size(build(n * 2, 0)) <= target) n *= 2;
    // From here on, n devices without extra fit the target and hi devices do not. The loop ends at
    // hi = n + 1, so n is the largest count that fits, and the bytes still missing are fewer than
    // one more device would add; they become `extra`.
    size_t hi = n * 2;
    while (hi - n > 1) {
      const size_t mid = (n + hi) / 2;
      (size(build(mid, 0)) <= target ? n : hi) = mid;
    }
    return build(n, target - size(build(n, 0)));
  };
  GroupDeliveryBatch fits = batchOfSize(262128);
  // Guards the builder: the seal below tests the boundary only if the size is hit exactly.
  ASSERT_EQ(size(fits), 262128u);
  auto sealed = SealGroupDeliveryBatch(key_.record, fits, At(kNow), {}, *base::DefaultRandom());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(Open(*sealed, key_));
  GroupDeliveryBatch over = batchOfSize(262129);
  ASSERT_EQ(size(over), 262129u);
  EXPECT_EQ(Text(SealGroupDeliveryBatch(key_.record, over, At(kNow), {}, *base::DefaultRandom())),
            "Group delivery batch is too large for the sealed wire contract");
}

}  // namespace
}  // namespace qel::groupv2
