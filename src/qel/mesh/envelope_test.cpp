/*
 * Exercises mesh envelope decoding, validation, rechecking and hop advancement against a fixed
 * clock and key pairs generated for each test. The fixture builds one valid envelope; tests change
 * one aspect of a copy and compare the exact error text, where an empty text means success. Edits
 * to signed members are normally followed by a new seal, so that the rule under test fails rather
 * than the id or a signature, while transit edits need none. Because validation stops at the first
 * broken rule, the expected texts also pin the order of the checks. The last test covers the text,
 * kind and time helpers without the fixture.
 */
#include "qel/mesh/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

// A fixed instant in Unix milliseconds. Every time in the fixture envelope derives from it, so
// one-millisecond boundaries can be tested without reading the real clock.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// Equals the default skew that validation uses when its skew argument is zero, which is what the
// fixture's Validate passes.
constexpr int64_t kSkew = 5 * kMinute;
const MeshTime kNowTime = FromUnixMilli(kNow);

// Encodes n bytes of one value. The lengths matter to the rules under test: 16 bytes give 22
// characters, 12 bytes give 16, and the 48-byte ciphertext gives 64.
std::string B64(size_t n, uint8_t fill) { return base::Base64URLEncode(std::string(n, static_cast<char>(fill))); }
// Yields a valid node id only for 0-9 and a-f; other characters, such as 'g' or 'B', are passed on
// purpose to get malformed or non-canonical ids.
std::string Hex64(char c) { return std::string(64, c); }

// Success maps to the empty string, so a table row with an empty want means "accepted" and needs
// no separate branch.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

class MeshEnvelopeTest : public ::testing::Test {
 protected:
  // Runs before each test, so keys are never shared between tests. Both signers come from the
  // first pair's two key slots; of the second pair only the public halves are kept, since no test
  // decrypts anything.
  void SetUp() override {
    auto a = unsea::GenerateRandomPair();
    auto b = unsea::GenerateRandomPair();
    ASSERT_TRUE(a.has_value() && b.has_value());
    sender_ = *unsea::SigningIdentity::Create(a->pub, a->priv);
    other_ = *unsea::SigningIdentity::Create(a->secondPub, a->secondPriv);
    toPub_ = b->pub;
    ephemeralPub_ = b->secondPub;
  }

  // Builds an envelope that passes full validation at kNow. The message id must be the same
  // outside and in the payload, and the transit budget must balance: limit 4, nothing visited, 4
  // hops remaining.
  MeshEnvelope Valid() const {
    MeshEnvelope e;
    e.version = 1;
    e.kind = "dm";
    e.fromPub = sender_.ServerPub();
    e.toPub = toPub_;
    e.createdAt = kNow;
    e.expiresAt = kNow + kHour;
    e.messageId = "msg-1";
    // The empty sixth member is the payload signature, which Seal fills in once the other members
    // are final.
    e.payload = {B64(48, 0x5a), B64(12, 0x01), ephemeralPub_, kNow, "msg-1", "", "p256-sha256-ciphertext-v1"};
    e.transit = {Hex64('a'), 7, 4, 4, {}};
    Seal(e);
    return e;
  }

  // Signs the payload, the projection and sets the id, as a sender does.
  // Values that cannot be signed (beyond the safe integer range) get empty
  // signatures.
  void Seal(MeshEnvelopeContent& c) const {
    // Must come first: the signing projection contains the payload together with its signature, so
    // an id or sender signature made earlier would not match the finished content.
    c.payload.signature = sender_.Sign(kMeshCiphertextDomain, MeshCiphertextSignatureDocumentOf(c)).value_or("");
    // The projection leaves out both envelopeId and senderSignature, so these last two steps do
    // not depend on each other.
    c.envelopeId = MeshEnvelopeContentRecordHash(c).value_or("");
    c.senderSignature = sender_.Sign(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(c)).value_or("");
  }

  // The zero durations select the defaults of 5 minutes of skew and 30 days of retention, and a
  // hop limit of 0 selects the maximum of 32.
  base::Status Validate(const MeshEnvelope& e, int64_t hopLimit = 0) const {
    return ValidateMeshEnvelope(kNowTime, {}, {}, hopLimit, e);
  }

  // The signer whose public key is fromPub in the fixture envelope.
  unsea::SigningIdentity sender_;
  // A second real key, for signatures that are well formed but do not verify under fromPub.
  unsea::SigningIdentity other_;
  std::string toPub_;
  // Stands as the sender inside the payload and the preview, which is a separate key from the
  // envelope's fromPub.
  std::string ephemeralPub_;
};

TEST_F(MeshEnvelopeTest, ValidEnvelopeRoundTrips) {
  MeshEnvelope e = Valid();
  ASSERT_TRUE(Validate(e).has_value()) << ErrText(Validate(e));
  // Computes the id directly from the domain and projection, so the record hash functions are held
  // to that definition and not merely to each other.
  EXPECT_EQ(e.envelopeId, *unsea::DomainHashHex(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(e)));
  EXPECT_EQ(*MeshEnvelopeRecordHash(e), e.envelopeId);

  auto wire = base::EncodeJSON(e);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->find("encryptedPreview"), std::string::npos);  // absent preview is left out
  // Pins member order as well as values: transit follows the content members, and an empty visited
  // list is written as [] and not dropped.
  EXPECT_TRUE(wire->ends_with(R"("transit":{"targetNodeId":")" + Hex64('a') +
                              R"(","routeEpoch":7,"hopLimit":4,"remainingHops":4,"visited":[]}})"));
  auto back = DecodeMeshEnvelope(*wire);
  ASSERT_TRUE(back.has_value()) << ErrText(back);
  EXPECT_EQ(*back, e);

  // The content alone is what a client submits.
  const MeshEnvelopeContent& content = e;
  // The static type picks the encoding: through the base reference only the content members are
  // written. Encoding e itself would add transit, which the content decoder refuses.
  auto content_wire = base::EncodeJSON(content);
  auto content_back = DecodeMeshEnvelopeContent(*content_wire);
  ASSERT_TRUE(content_back.has_value()) << ErrText(content_back);
  EXPECT_EQ(*content_back, content);
  EXPECT_TRUE(ValidateMeshEnvelopeContent(kNowTime, {}, {}, 0, *content_back).has_value());

  // A preview on a dm is signed with the rest.
  MeshEnvelope preview = Valid();
  preview.encryptedPreview = MeshEncryptedPreview{1, B64(16, 0x33), B64(12, 0x02), ephemeralPub_};
  // The preview is part of the signed projection, so adding one needs a fresh seal and yields a
  // different envelope id.
  Seal(preview);
  EXPECT_TRUE(Validate(preview).has_value()) << ErrText(Validate(preview));
  EXPECT_NE(preview.envelopeId, e.envelopeId);
}

TEST_F(MeshEnvelopeTest, DecodeLimitsAndStrictness) {
  EXPECT_EQ(ErrText(DecodeMeshEnvelope("")), "mesh envelope body is empty");
  EXPECT_EQ(ErrText(DecodeMeshEnvelopeContent("")), "mesh envelope content body is empty");

  // Exactly at the limit decodes; one byte more is refused before parsing.
  std::string body = *base::EncodeJSON(Valid());
  // Pads with trailing spaces, which JSON permits, so the body reaches the limit of 1048576 bytes
  // and still parses to the same document.
  body.resize(kMaxMeshEnvelopeBodyBytes, ' ');
  EXPECT_TRUE(DecodeMeshEnvelope(body).has_value());
  body.push_back(' ');
  EXPECT_EQ(ErrText(DecodeMeshEnvelope(body)), "mesh envelope exceeds its encoded body limit");
  // A run of '{' is not valid JSON, so getting the size error instead of a parse error shows that
  // the length is checked first.
  EXPECT_EQ(ErrText(DecodeMeshEnvelopeContent(std::string(kMaxMeshEnvelopeBodyBytes + 1, '{'))),
            "mesh envelope content exceeds its encoded body limit");

  EXPECT_EQ(ErrText(DecodeMeshEnvelope(R"({"version":1,"version":1})")),
            R"(decode mesh envelope: duplicate JSON object key "version")");
  // A transit block is not part of what a client submits.
  auto content = DecodeMeshEnvelopeContent(*base::EncodeJSON(Valid()));
  ASSERT_FALSE(content.has_value());
  // Only the prefix is compared, which leaves the JSON layer free to word the rest of the message.
  EXPECT_TRUE(content.error().Text().starts_with("decode mesh envelope content: ")) << content.error().Text();
  // Decoding checks no member values.
  EXPECT_TRUE(DecodeMeshEnvelope(R"({"kind":"nonsense","version":7})").has_value());
}

TEST_F(MeshEnvelopeTest, TimeBoundaries) {
  struct Case {
    const char* name;
    // Absolute Unix milliseconds for createdAt, expiresAt and the payload timestamp.
    int64_t created, expires, timestamp;
    std::string want;
  };
  // Rows sit on both sides of each boundary. Expiry is inclusive: expiresAt equal to now is
  // already expired, one millisecond later is not. The seal time has two upper bounds, createdAt +
  // skew and now + skew; the row sealed at now + skew + 1 ms lies within the first and fails only
  // the second. Where a row breaks two rules, its text fixes the order: expiry at creation, with
  // both at now, reports the ordering error rather than expiry, and an expiresAt of 2^53 reports
  // the integer range rather than the lifetime.
  const Case cases[] = {
      {"expires now", kNow - kHour, kNow, kNow - kHour, "mesh envelope has expired"},
      {"expires now + 1ms", kNow - kHour, kNow + 1, kNow - kHour, ""},
      {"created now + skew", kNow + kSkew, kNow + kSkew + kHour, kNow, ""},
      {"created now + skew + 1ms", kNow + kSkew + 1, kNow + kSkew + kHour, kNow,
       "mesh envelope was created too far in the future"},
      {"lifetime 30 days", kNow, kNow + 30 * kDay, kNow, ""},
      {"lifetime 30 days + 1ms", kNow, kNow + 30 * kDay + 1, kNow,
       "mesh envelope lifetime exceeds the configured retention limit"},
      {"negative createdAt", -1, kNow + kHour, 0, "mesh envelope timestamps exceed the JSON safe integer range"},
      {"expiresAt beyond 2^53", kNow, 9007199254740992, kNow,
       "mesh envelope timestamps exceed the JSON safe integer range"},
      {"expires at creation", kNow, kNow, kNow, "mesh envelope expiresAt must be later than createdAt"},
      {"sealed an hour earlier", kNow, kNow + kHour, kNow - kHour, ""},
      {"sealed at createdAt + skew", kNow - kSkew, kNow + kHour, kNow, ""},
      {"sealed after createdAt + skew", kNow - kSkew - 1, kNow + kHour, kNow,
       "mesh envelope payload timestamp is invalid"},
      {"sealed after now + skew", kNow + kSkew, kNow + kHour, kNow + kSkew + 1,
       "mesh envelope payload timestamp is invalid"},
      {"negative seal time", kNow, kNow + kHour, -1, "mesh envelope payload timestamp is invalid"},
  };
  for (const auto& c : cases) {
    MeshEnvelope e = Valid();
    e.createdAt = c.created;
    e.expiresAt = c.expires;
    e.payload.timestamp = c.timestamp;
    // Times are part of the projection, so without a new seal the accepted rows would fail on the
    // id.
    Seal(e);
    EXPECT_EQ(ErrText(Validate(e)), c.want) << c.name;
  }

  // The caller's skew and retention replace the defaults.
  MeshEnvelope e = Valid();
  // Sits exactly on both custom limits: created 10 minutes ahead with a lifetime of 48 hours.
  // Lowering the retention to 47 hours or the skew to 5 minutes must each produce its own error.
  e.createdAt = kNow + 2 * kSkew;
  e.expiresAt = e.createdAt + 2 * kDay;
  e.payload.timestamp = e.createdAt;
  Seal(e);
  EXPECT_TRUE(ValidateMeshEnvelope(kNowTime, std::chrono::minutes(10), std::chrono::hours(48), 0, e).has_value());
  EXPECT_EQ(ErrText(ValidateMeshEnvelope(kNowTime, std::chrono::minutes(10), std::chrono::hours(47), 0, e)),
            "mesh envelope lifetime exceeds the configured retention limit");
  EXPECT_EQ(ErrText(ValidateMeshEnvelope(kNowTime, std::chrono::minutes(5), std::chrono::hours(48), 0, e)),
            "mesh envelope was created too far in the future");
}

TEST_F(MeshEnvelopeTest, ContentRules) {
  using Edit = std::function<void(MeshEnvelope&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  };
  const std::string high_s_sig = [] {
    // The raw form is two 32-byte big-endian numbers, r then s. Setting byte 31 makes r = 1, which
    // is in range, and byte 32 opens s with 0x80, so s = 2^255: below the curve order but above
    // half of it. Only the high-S rule can refuse it.
    std::string raw(64, '\0');
    raw[31] = 1;
    raw[32] = '\x80';  // s above n/2
    return base::Base64URLEncode(raw);
  }();
  // The ciphertext rows separate length from encoding. "AA" is one zero byte and passes; "AB" has
  // the same length, but its 12 bits end in 0001, and the 4 bits beyond the first byte must be
  // zero for the text to be canonical.
  const Case cases[] = {
      {"version", [](MeshEnvelope& e) { e.version = 2; }, "unsupported mesh envelope version"},
      {"kind case", [](MeshEnvelope& e) { e.kind = "DM"; }, "unsupported mesh envelope kind"},
      {"friend kind", [](MeshEnvelope& e) { e.kind = "friend_receipt"; }, ""},
      {"fromPub spaced", [](MeshEnvelope& e) { e.fromPub += " "; },
       "mesh envelope fromPub must be a canonical P-256 public key"},
      {"toPub", [](MeshEnvelope& e) { e.toPub = "x.y"; }, "mesh envelope toPub must be a canonical P-256 public key"},
      {"messageId 129", [](MeshEnvelope& e) { e.messageId = e.payload.messageId = std::string(129, 'm'); },
       "mesh envelope messageId is invalid"},
      {"messageId 128", [](MeshEnvelope& e) { e.messageId = e.payload.messageId = std::string(128, 'm'); }, ""},
      {"messageId slash", [](MeshEnvelope& e) { e.messageId = e.payload.messageId = "a/b"; },
       "mesh envelope messageId is invalid"},
      {"ciphertext 1 char", [](MeshEnvelope& e) { e.payload.ciphertext = "A"; },
       "mesh envelope ciphertext length is invalid"},
      {"ciphertext 2 chars", [](MeshEnvelope& e) { e.payload.ciphertext = "AA"; }, ""},
      {"ciphertext padded", [](MeshEnvelope& e) { e.payload.ciphertext = "AA=="; },
       "mesh envelope ciphertext must be canonical unpadded base64url"},
      {"ciphertext spare bits", [](MeshEnvelope& e) { e.payload.ciphertext = "AB"; },
       "mesh envelope ciphertext must be canonical unpadded base64url"},
      {"iv of 11 bytes", [](MeshEnvelope& e) { e.payload.iv = B64(11, 1); },
       "mesh envelope iv must be canonical 12-byte base64url"},
      {"seal sender", [](MeshEnvelope& e) { e.payload.sender = ""; },
       "mesh envelope payload sender must be a canonical P-256 public key"},
      {"inner messageId", [](MeshEnvelope& e) { e.payload.messageId = "msg-2"; },
       "mesh envelope payload messageId does not match the outer messageId"},
      {"sigAlg", [](MeshEnvelope& e) { e.payload.sigAlg = "P256-SHA256"; },
       "mesh envelope payload signature algorithm is unsupported"},
      {"preview on friend request",
       [&](MeshEnvelope& e) {
         // The preview itself is well formed, so the envelope kind is the only reason for refusal.
         e.kind = "friend_request";
         e.encryptedPreview = MeshEncryptedPreview{1, B64(16, 3), B64(12, 2), ephemeralPub_};
       },
       "encrypted notification preview is only valid for dm envelopes"},
      {"preview of 21 chars",
       [&](MeshEnvelope& e) {
         // One character below the shortest accepted length.
         e.encryptedPreview = MeshEncryptedPreview{1, std::string(21, 'A'), B64(12, 2), ephemeralPub_};
       },
       "encrypted notification preview ciphertext length is invalid"},
      {"preview of 22 chars",
       [&](MeshEnvelope& e) {
         // 22 characters carry 132 bits: 16 bytes and 4 spare bits. With 'A' standing for zero the
         // spare bits are zero, so the text is canonical.
         e.encryptedPreview = MeshEncryptedPreview{1, std::string(22, 'A'), B64(12, 2), ephemeralPub_};
       },
       ""},
      {"preview of 4097 chars",
       [&](MeshEnvelope& e) {
         // 4097 characters is also an impossible base64url length; the expected text shows that
         // the length rule is applied before decoding.
         e.encryptedPreview = MeshEncryptedPreview{1, std::string(4097, 'A'), B64(12, 2), ephemeralPub_};
       },
       "encrypted notification preview ciphertext length is invalid"},
      {"preview version",
       [&](MeshEnvelope& e) {
         e.encryptedPreview = MeshEncryptedPreview{2, B64(16, 3), B64(12, 2), ephemeralPub_};
       },
       "encrypted notification preview version is unsupported"},
      {"preview ciphertext",
       [&](MeshEnvelope& e) {
         // '+' belongs to the standard base64 alphabet but not to the URL-safe one. Using 22 of
         // them passes the length rule, so the alphabet check is what answers.
         e.encryptedPreview = MeshEncryptedPreview{1, std::string(22, '+'), B64(12, 2), ephemeralPub_};
       },
       "encrypted notification preview ciphertext is invalid"},
      {"preview iv",
       [&](MeshEnvelope& e) {
         e.encryptedPreview = MeshEncryptedPreview{1, B64(16, 3), B64(13, 2), ephemeralPub_};
       },
       "encrypted notification preview iv is invalid"},
      {"preview sender",
       [&](MeshEnvelope& e) {
         e.encryptedPreview = MeshEncryptedPreview{1, B64(16, 3), B64(12, 2), "nope"};
       },
       "encrypted notification preview sender is invalid"},
  };
  for (const auto& c : cases) {
    MeshEnvelope e = Valid();
    c.edit(e);
    // Sealing after the edit makes id and signatures fit the edited content, so that the rows
    // expected to pass can do so.
    Seal(e);
    EXPECT_EQ(ErrText(Validate(e)), c.want) << c.name;
  }

  // The payload signature's form is checked before any verification.
  MeshEnvelope e = Valid();
  e.payload.signature = high_s_sig;
  // Seal would overwrite the planted signature, so the id and sender signature are redone by hand;
  // the projection covers payload.signature.
  e.envelopeId = *MeshEnvelopeContentRecordHash(e);
  e.senderSignature = *sender_.Sign(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(e));
  EXPECT_EQ(ErrText(Validate(e)),
            "mesh envelope payload signature is invalid: P-256 signature scalar is out of range or high-S");
}

TEST_F(MeshEnvelopeTest, SignaturesAndIdentity) {
  // A well-formed payload signature by another key: only verified under the
  // ciphertext algorithm.
  for (const char* alg : {"p256-sha256", "p256-sha256-ciphertext-v1"}) {
    MeshEnvelope e = Valid();
    e.payload.sigAlg = alg;
    Seal(e);
    // Replaces the signature Seal made. The id and sender signature are then rebuilt around it,
    // leaving the payload signature's key as the only thing wrong.
    e.payload.signature = *other_.Sign(kMeshCiphertextDomain, MeshCiphertextSignatureDocumentOf(e));
    e.envelopeId = *MeshEnvelopeContentRecordHash(e);
    e.senderSignature = *sender_.Sign(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(e));
    // Under "p256-sha256" the foreign signature passes, so acceptance with that algorithm says
    // nothing about who signed the payload.
    EXPECT_EQ(ErrText(Validate(e)), std::string(alg) == "p256-sha256" ? "" : "mesh ciphertext signature is invalid")
        << alg;
  }

  // Any member of the projection changed after signing breaks the id.
  const MeshEnvelope good = Valid();
  // Each edit leaves a value that is valid by itself; for example, createdAt one millisecond
  // earlier still keeps the seal time within the skew. That way the content rules pass and the id
  // check is reached.
  std::vector<std::function<void(MeshEnvelope&)>> edits = {
      [](MeshEnvelope& e) { e.kind = "dm_ack_hint"; },
      [&](MeshEnvelope& e) { e.toPub = other_.ServerPub(); },
      [](MeshEnvelope& e) { e.createdAt -= 1; },
      [](MeshEnvelope& e) { e.expiresAt += 1; },
      [](MeshEnvelope& e) { e.payload.ciphertext = B64(48, 0x5b); },
      [](MeshEnvelope& e) { e.payload.timestamp -= 1; },
      [&](MeshEnvelope& e) {
        e.encryptedPreview = MeshEncryptedPreview{1, B64(16, 3), B64(12, 2), ephemeralPub_};
      },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    MeshEnvelope e = good;
    edits[i](e);
    // Some edits, such as the new ciphertext, also invalidate the payload signature. The two
    // expected texts therefore fix the order: id first, then sender signature, then payload
    // signature.
    EXPECT_EQ(ErrText(Validate(e)), "mesh envelopeId does not match its immutable signed projection") << i;
    // With the id recomputed the old sender signature no longer fits.
    e.envelopeId = *MeshEnvelopeContentRecordHash(e);
    EXPECT_EQ(ErrText(Validate(e)), "mesh envelope sender signature is invalid") << i;
  }
  {
    MeshEnvelope e = good;
    // The id does not cover senderSignature, so it still matches and only the signature check can
    // fail.
    e.senderSignature = *other_.Sign(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(e));
    EXPECT_EQ(ErrText(Validate(e)), "mesh envelope sender signature is invalid");
  }

  // The transit block is covered by neither the id nor the signature.
  MeshEnvelope moved = good;
  // The new block must still balance to validate: limit 9 minus 2 visited leaves 7.
  moved.transit = {Hex64('b'), 99, 9, 7, {Hex64('1'), Hex64('2')}};
  EXPECT_EQ(*MeshEnvelopeRecordHash(moved), good.envelopeId);
  EXPECT_TRUE(Validate(moved).has_value()) << ErrText(Validate(moved));
}

TEST_F(MeshEnvelopeTest, TransitRules) {
  struct Case {
    const char* name;
    MeshEnvelopeTransit transit;
    std::string want;
  };
  // Becomes a valid id once lower-cased. Such text gets the "canonical" error, while text that is
  // still not 64 hex digits after normalising gets the plain one.
  const std::string up = std::string(63, 'a') + "A";
  // The central rule is remainingHops = hopLimit - visited.size(). In the mismatch row 4 - 1 is 3,
  // not 2. The repeat row keeps its budget right, 3 - 2 = 1, so that only the duplicate can be at
  // fault. For routeEpoch, 2^53 - 1 is the largest accepted value.
  const Case cases[] = {
      {"fresh", {Hex64('a'), 1, 32, 32, {}}, ""},
      {"one hop used", {Hex64('a'), 9007199254740991u, 2, 1, {Hex64('c')}}, ""},
      {"all hops used", {Hex64('a'), 1, 2, 0, {Hex64('c'), Hex64('d')}}, ""},
      {"target upper case", {up, 1, 4, 4, {}}, "mesh envelope targetNodeId must be canonical lowercase SHA-256 hex"},
      {"target spaced",
       {" " + Hex64('a'), 1, 4, 4, {}},
       "mesh envelope targetNodeId must be canonical lowercase SHA-256 hex"},
      {"target short", {std::string(63, 'a'), 1, 4, 4, {}}, "mesh envelope targetNodeId must be lowercase SHA-256 hex"},
      {"target non-hex", {Hex64('g'), 1, 4, 4, {}}, "mesh envelope targetNodeId must be lowercase SHA-256 hex"},
      {"epoch 0", {Hex64('a'), 0, 4, 4, {}}, "mesh envelope routeEpoch must be a positive JSON-safe integer"},
      {"epoch 2^53",
       {Hex64('a'), 9007199254740992u, 4, 4, {}},
       "mesh envelope routeEpoch must be a positive JSON-safe integer"},
      {"hopLimit 0", {Hex64('a'), 1, 0, 0, {}}, "mesh envelope hopLimit exceeds the negotiated limit"},
      {"hopLimit 33", {Hex64('a'), 1, 33, 33, {}}, "mesh envelope hopLimit exceeds the negotiated limit"},
      {"remaining -1", {Hex64('a'), 1, 4, -1, {}}, "mesh envelope remainingHops exceeds the negotiated limit"},
      {"remaining above limit", {Hex64('a'), 1, 4, 5, {}}, "mesh envelope remainingHops exceeds the negotiated limit"},
      {"visited above limit",
       {Hex64('a'), 1, 1, 0, {Hex64('c'), Hex64('d')}},
       "mesh envelope visited list exceeds its limit"},
      {"budget mismatch",
       {Hex64('a'), 1, 4, 2, {Hex64('c')}},
       "mesh envelope hop budget does not match its visited path"},
      {"visited upper case",
       {Hex64('a'), 1, 2, 1, {up}},
       "mesh envelope visited nodeId must be canonical lowercase SHA-256 hex"},
      {"visited short", {Hex64('a'), 1, 2, 1, {"abc"}}, "mesh envelope visited nodeId must be lowercase SHA-256 hex"},
      {"visited repeat",
       {Hex64('a'), 1, 3, 1, {Hex64('c'), Hex64('c')}},
       "mesh envelope visited list contains a duplicate nodeId"},
  };
  const MeshEnvelope good = Valid();
  for (const auto& c : cases) {
    MeshEnvelope e = good;
    // No new seal is needed: neither the id nor a signature covers transit.
    e.transit = c.transit;
    EXPECT_EQ(ErrText(Validate(e)), c.want) << c.name;
  }

  // The negotiated maximum: out-of-range arguments fall back to 32.
  MeshEnvelope e = good;
  // Uses the full 32 hops, so it passes only if 0 and 100 both fall back to 32; 31 is in range and
  // is applied as given.
  e.transit = {Hex64('a'), 1, 32, 32, {}};
  EXPECT_TRUE(Validate(e, 0).has_value());
  EXPECT_TRUE(Validate(e, 100).has_value());
  EXPECT_EQ(ErrText(Validate(e, 31)), "mesh envelope hopLimit exceeds the negotiated limit");
  e.transit = {Hex64('a'), 1, 9, 9, {}};
  EXPECT_EQ(ErrText(Validate(e, 8)), "mesh envelope hopLimit exceeds the negotiated limit");
  e.transit = {Hex64('a'), 1, 8, 8, {}};
  EXPECT_TRUE(Validate(e, 8).has_value());
  // The visited list never exceeds 32, whatever the budget says.
  EXPECT_EQ(ErrText(ValidateMeshEnvelopeTransit(Hex64('a'), 1, 40, 7, std::vector<std::string>(33, Hex64('c')), 64)),
            "mesh envelope visited list exceeds its limit");
}

// Reading back what was validated on entry: what time or a damaged row can
// change is refused with the text full validation gives it.
TEST_F(MeshEnvelopeTest, RecheckAfterEntry) {
  struct Case {
    const char* name;
    std::function<void(MeshEnvelope&)> edit;
    // The clock reading for the recheck, in Unix milliseconds; the envelope expires at kNow +
    // kHour.
    int64_t at;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](MeshEnvelope&) {}, kNow, ""},
      {"last millisecond", [](MeshEnvelope&) {}, kNow + kHour - 1, ""},
      {"expired since", [](MeshEnvelope&) {}, kNow + kHour, "mesh envelope has expired"},
      {"version", [](MeshEnvelope& e) { e.version = 2; }, kNow, "unsupported mesh envelope version"},
      {"kind", [](MeshEnvelope& e) { e.kind = "DM"; }, kNow, "unsupported mesh envelope kind"},
      {"transit", [](MeshEnvelope& e) { e.transit.remainingHops = 3; }, kNow,
       "mesh envelope hop budget does not match its visited path"},
      {"hops above the ceiling",
       [](MeshEnvelope& e) {
         e.transit = {Hex64('a'), 7, 9, 9, {}};
       },
       kNow, "mesh envelope hopLimit exceeds the negotiated limit"},
  };
  for (const auto& c : cases) {
    MeshEnvelope e = Valid();
    c.edit(e);
    // The edits are deliberately not sealed again, since a recheck looks at neither id nor
    // signatures. The ceiling of 8 is what makes the row with a balanced 9-hop block fail.
    EXPECT_EQ(ErrText(RecheckMeshEnvelope(FromUnixMilli(c.at), 8, e)), c.want) << c.name;
    if (c.at == kNow + kHour) {
      // Full validation of the same expired envelope must give the same text, so callers can treat
      // both paths alike.
      EXPECT_EQ(ErrText(ValidateMeshEnvelope(FromUnixMilli(c.at), {}, {}, 8, e)), c.want) << c.name;
    }
  }
  // Copies only the content part and drops the transit block, so this overload is tested without
  // any route.
  MeshEnvelopeContent content = Valid();
  EXPECT_EQ(ErrText(RecheckMeshEnvelopeContent(FromUnixMilli(kNow + kHour), content)), "mesh envelope has expired");
}

TEST_F(MeshEnvelopeTest, AdvanceTransit) {
  MeshEnvelope e = Valid();
  e.transit = {Hex64('a'), 3, 2, 2, {}};
  const MeshEnvelope before = e;

  // The relay id is trimmed and lower-cased before use, so this spaced, upper-case form is
  // recorded in visited as 64 times 'b'.
  auto one = AdvanceMeshEnvelopeTransit(e, " " + std::string(64, 'B') + " ");
  ASSERT_TRUE(one.has_value()) << ErrText(one);
  EXPECT_EQ(e, before);  // the input is untouched
  // Only visited and remainingHops change. With hopLimit still 2, one visited relay leaves 2 - 1 =
  // 1 hop, so the result validates again.
  EXPECT_EQ(one->transit, (MeshEnvelopeTransit{Hex64('a'), 3, 2, 1, {Hex64('b')}}));
  const MeshEnvelopeContent& content = *one;
  EXPECT_EQ(content, static_cast<const MeshEnvelopeContent&>(e));
  EXPECT_TRUE(Validate(*one).has_value());

  // A hop is still left here, so the refusal comes from the repeated relay and not from the
  // budget.
  EXPECT_EQ(ErrText(AdvanceMeshEnvelopeTransit(*one, Hex64('b'))), "mesh envelope routing loop detected");
  auto two = AdvanceMeshEnvelopeTransit(*one, Hex64('c'));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->transit.remainingHops, 0);
  // The relay is new to the path, which leaves the spent budget as the only cause.
  EXPECT_EQ(ErrText(AdvanceMeshEnvelopeTransit(*two, Hex64('d'))), "mesh envelope hop budget is exhausted");

  EXPECT_EQ(ErrText(AdvanceMeshEnvelopeTransit(e, "abc")), "current relay nodeId must be lowercase SHA-256 hex");
  MeshEnvelope broken = e;
  // With a limit of 2 and nothing visited, 2 hops should remain. Advancing checks this balance and
  // refuses instead of passing the inconsistency on to the next relay.
  broken.transit.remainingHops = 1;
  EXPECT_EQ(ErrText(AdvanceMeshEnvelopeTransit(broken, Hex64('c'))),
            "mesh envelope hop budget does not match its visited path");
}

TEST(MeshEnvelopeHelpers, KindsAndText) {
  // Covers all six kinds in both directions; a kind added to the enum needs its wire text added
  // here too.
  for (const char* kind : {"dm", "dm_ack_hint", "friend_request", "friend_cancel", "friend_reject", "friend_receipt"}) {
    auto k = MeshEnvelopeKindFromWire(kind);
    ASSERT_TRUE(k.has_value()) << kind;
    EXPECT_EQ(MeshEnvelopeKindToWire(*k), kind);
  }
  EXPECT_FALSE(MeshEnvelopeKindFromWire("Dm").has_value());
  // The bytes C3 89 are É and C3 A9 are é, so case folding reaches beyond ASCII.
  EXPECT_EQ(TrimLower(" \tAbC\xC3\x89\n"), "abc\xC3\xA9");
  // EF BF BD is U+FFFD in UTF-8: the invalid byte is replaced, not dropped, so the damaged text
  // cannot become equal to a plain "a".
  EXPECT_EQ(TrimLower("a\xFF"), "a\xEF\xBF\xBD");
  // 999 microseconds is still less than a millisecond, so rounding to nearest would give kNow + 1
  // here.
  EXPECT_EQ(UnixMilli(FromUnixMilli(kNow) + std::chrono::microseconds(999)), kNow);
  EXPECT_EQ(MeshNowOr(FromUnixMilli(kNow) + std::chrono::microseconds(999)), FromUnixMilli(kNow));
  EXPECT_EQ(UnixMilli(FromUnixMilli(-1)), -1);
  // Record times beyond the clock's range saturate instead of overflowing.
  EXPECT_EQ(FromUnixMilli(unsea::kMaxSafeJSONInteger), MeshTime::max());
  EXPECT_EQ(FromUnixMilli(-unsea::kMaxSafeJSONInteger), MeshTime::min());
}

}  // namespace
}  // namespace qel::mesh
