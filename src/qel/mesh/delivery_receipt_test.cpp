/*
 * Checks the receipt code from signing through encoding and decoding to the sender's validation,
 * without a database. The fixture makes two random signing identities, one as the destination
 * relay and one as a stranger, and a request bound to a real envelope hash. Tests mostly take a
 * valid receipt, request or expectation, change one thing and compare the exact error text, with
 * an empty text meaning success. Where a payload rule is under test the receipt is signed again
 * after the change, because otherwise a refusal could come from the signature instead.
 */
#include "qel/mesh/delivery_receipt.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <string>

#include "qel/base/base64.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

// A fixed time, so that the digits of durableAt can be matched literally in the encoded receipt.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
const MeshTime kNowTime = FromUnixMilli(kNow);

// Well formed as a hash when c is 0-9 or a-f, so such a value gets past the form checks and fails
// only where it is compared with something.
std::string Hex64(char c) { return std::string(64, c); }

// Success gives the empty string, so a table can list passing cases beside failing ones with "" as
// the wanted text.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for characters with a negative value.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The high-S twin (n - s) of a valid signature: well formed, never accepted.
std::string FlipS(const std::string& sig) {
  static constexpr std::array<uint8_t, 32> kN = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  // The decoded signature is r followed by s, 32 bytes each, so s starts at index 32.
  auto raw = *base::Base64URLDecode(sig);
  int borrow = 0;
  // Long subtraction from the last byte to the first, as both numbers are big-endian. For example
  // 0x51 - 0x60 is -15, which is stored as 241 with a borrow of 1 for the next byte.
  for (int i = 31; i >= 0; --i) {
    int v = kN[static_cast<size_t>(i)] - raw[static_cast<size_t>(32 + i)] - borrow;
    borrow = v < 0;
    raw[static_cast<size_t>(32 + i)] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
  return base::Base64URLEncode(raw);
}

// The request names dest_ as its target, so only dest_ can issue its receipt; other_ serves as the
// wrong signer, the wrong responder key and the envelope's sender.
class DeliveryReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys are random in each test, so node ids and signatures are compared with computed
    // values and not with fixed text.
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair.has_value());
    dest_ = *unsea::SigningIdentity::Create(pair->pub, pair->priv);
    other_ = *unsea::SigningIdentity::Create(pair->secondPub, pair->secondPriv);

    // Only the envelope's id, projection and expiry matter to a receipt.
    MeshEnvelope& e = request_.envelope;
    e.version = 1;
    e.kind = "dm";
    e.fromPub = other_.ServerPub();
    e.toPub = dest_.ServerPub();
    e.createdAt = kNow - kHour;
    e.expiresAt = kNow + kHour;
    e.messageId = "m1";
    // Taken after the other fields are set, since the id is a hash of the envelope's content and
    // would be stale otherwise.
    e.envelopeId = *MeshEnvelopeContentRecordHash(e);
    request_.identity = {e.envelopeId, "dm", dest_.NodeID()};
    request_.payloadHash = e.envelopeId;
    // Sub-millisecond parts are truncated away.
    request_.expiresAt = FromUnixMilli(e.expiresAt) + std::chrono::microseconds(600);
  }

  // A valid receipt durable at kNow; the extra 900 µs must disappear. If creation fails, the
  // expectation is recorded and an empty receipt lets the test run on.
  DeliveryReceipt Receipt() const {
    auto r = NewDeliveryReceipt(dest_, Hex64('e'), request_, kNowTime + std::chrono::microseconds(900));
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r.value_or(DeliveryReceipt{});
  }

  // Matches Receipt() in full. The empty last member leaves the clock skew unset, which selects
  // the default of 5 minutes.
  DeliveryReceiptExpectation Expect() const {
    return {request_.identity, request_.payloadHash, dest_.NodeID(), request_.expiresAt, kNowTime, {}};
  }

  // Signs whatever the payload now says, broken rules included, which NewDeliveryReceipt would
  // refuse to do. Without a signer given, dest_ signs.
  DeliveryReceipt Resign(DeliveryReceipt r, const unsea::SigningIdentity* by = nullptr) const {
    // The base type leaves the old signature out of the signed bytes.
    const DeliveryReceiptPayload& p = r;
    r.signature = (by ? *by : dest_).Sign(kDeliveryReceiptDomain, p).value_or("");
    return r;
  }

  unsea::SigningIdentity dest_;
  unsea::SigningIdentity other_;
  DestinationDeliveryRequest request_;
};

// The full round trip of one receipt, with its fields compared one by one against the request and
// the signer.
TEST_F(DeliveryReceiptTest, SignEncodeDecodeValidate) {
  DeliveryReceipt r = Receipt();
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.schema, "qel.mesh.delivery-receipt.v1");
  EXPECT_EQ(r.status, "durable");
  EXPECT_EQ(r.envelopeId, request_.identity.envelopeID);
  EXPECT_EQ(r.targetType, "dm");
  EXPECT_EQ(r.targetNodeId, dest_.NodeID());
  EXPECT_EQ(r.responderNodeId, dest_.NodeID());
  EXPECT_EQ(r.responderServerPub, dest_.ServerPub());
  // The fixture asked for kNow plus 900 µs, so this shows truncation to the millisecond.
  EXPECT_EQ(r.durableAt, kNow);
  EXPECT_EQ(r.expiresAt, kNow + kHour);
  EXPECT_EQ(r.resultHash, Hex64('e'));
  EXPECT_TRUE(ValidateDeliveryReceipt(r, Expect()).has_value()) << ErrText(ValidateDeliveryReceipt(r, Expect()));

  // Stored form: canonical JSON, members sorted, no white space.
  auto encoded = EncodeDeliveryReceipt(r);
  ASSERT_TRUE(encoded.has_value()) << ErrText(encoded);
  // The first two members in sorted order are durableAt and envelopeId, though version comes first
  // in the struct.
  EXPECT_TRUE(encoded->starts_with(R"({"durableAt":1700000000000,"envelopeId":")")) << *encoded;
  // The leading quote closes the signature's value, which sorts just before status.
  EXPECT_TRUE(encoded->ends_with(R"(","status":"durable","targetNodeId":")" + dest_.NodeID() +
                                 R"(","targetType":"dm","version":1})"))
      << *encoded;
  EXPECT_EQ(encoded->find(' '), std::string::npos);
  auto back = DecodeDeliveryReceipt(*encoded);
  ASSERT_TRUE(back.has_value()) << ErrText(back);
  EXPECT_EQ(*back, r);
  // The wire encoding in member order decodes to the same receipt.
  EXPECT_EQ(*DecodeDeliveryReceipt(*base::EncodeJSON(r)), r);
}

// The limit is 16384 bytes, inclusive, and is tested on both sides.
TEST_F(DeliveryReceiptTest, DecodeLimits) {
  EXPECT_EQ(ErrText(DecodeDeliveryReceipt("")), "delivery receipt body is empty");
  // One byte over the limit. The content is not JSON either, so the size error shows that the
  // length is checked before parsing.
  EXPECT_EQ(ErrText(DecodeDeliveryReceipt(std::string(16385, '{'))), "delivery receipt exceeds its encoded body limit");
  std::string body = *EncodeDeliveryReceipt(Receipt());
  // Pads a valid receipt with trailing spaces to exactly the limit, which JSON allows as white
  // space.
  body.resize(16384, ' ');
  EXPECT_TRUE(DecodeDeliveryReceipt(body).has_value());
  auto unknown = DecodeDeliveryReceipt(R"({"version":1,"extra":true})");
  ASSERT_FALSE(unknown.has_value());
  // Only the prefix is compared, as the rest of the text comes from the JSON decoder.
  EXPECT_TRUE(unknown.error().Text().starts_with("decode delivery receipt: ")) << unknown.error().Text();
  // A decoded receipt is authentic or nothing.
  DeliveryReceipt r = Receipt();
  // Still a well-formed hash, so the payload rules pass and the signature is what fails.
  r.resultHash = Hex64('f');
  EXPECT_EQ(ErrText(DecodeDeliveryReceipt(*base::EncodeJSON(r))), "delivery receipt service signature is invalid");
}

// Each edit breaks one payload rule, and the message shows which rule refused it.
TEST_F(DeliveryReceiptTest, PayloadRules) {
  struct Case {
    const char* name;
    std::function<void(DeliveryReceipt&)> edit;
    std::string want;
  };
  // Most edits stay close to a valid value: 9007199254740992 is one above the largest accepted
  // expiry, and durableAt equal to expiresAt is one millisecond too late. A target of 64 zeros is
  // well formed, so it gets as far as the last rule, which wants target and responder to be equal.
  const Case cases[] = {
      {"version", [](DeliveryReceipt& r) { r.version = 2; }, "unsupported delivery receipt version"},
      {"schema", [](DeliveryReceipt& r) { r.schema = "qel.mesh.delivery-receipt.v2"; },
       "unsupported delivery receipt schema"},
      {"status case", [](DeliveryReceipt& r) { r.status = "Durable"; }, "delivery receipt status must be durable"},
      {"envelopeId", [](DeliveryReceipt& r) { r.envelopeId = Upper(r.envelopeId); },
       "destination envelopeId must be lowercase SHA-256 hex"},
      {"targetType spaced", [](DeliveryReceipt& r) { r.targetType = "dm "; }, "destination targetType is invalid"},
      {"targetType pattern", [](DeliveryReceipt& r) { r.targetType = "1dm"; }, "destination targetType is invalid"},
      {"targetNodeId upper", [](DeliveryReceipt& r) { r.targetNodeId = Upper(r.targetNodeId); },
       "destination targetNodeId must be canonical lowercase SHA-256 hex"},
      {"targetNodeId short", [](DeliveryReceipt& r) { r.targetNodeId.pop_back(); },
       "destination targetNodeId must be lowercase SHA-256 hex"},
      {"payloadHash", [](DeliveryReceipt& r) { r.payloadHash = " " + r.payloadHash; },
       "delivery receipt payloadHash must be lowercase SHA-256 hex"},
      {"resultHash", [](DeliveryReceipt& r) { r.resultHash = ""; },
       "delivery receipt resultHash must be lowercase SHA-256 hex"},
      {"durableAt 0", [](DeliveryReceipt& r) { r.durableAt = 0; },
       "delivery receipt lifetime must be positive, JSON-safe, and end after durableAt"},
      {"durableAt at expiry", [](DeliveryReceipt& r) { r.durableAt = r.expiresAt; },
       "delivery receipt lifetime must be positive, JSON-safe, and end after durableAt"},
      {"expiresAt 2^53", [](DeliveryReceipt& r) { r.expiresAt = 9007199254740992; },
       "delivery receipt lifetime must be positive, JSON-safe, and end after durableAt"},
      {"responder key", [](DeliveryReceipt& r) { r.responderServerPub += "\n"; },
       "delivery receipt responderServerPub must be a canonical P-256 public key"},
      {"responder of another key", [&](DeliveryReceipt& r) { r.responderServerPub = other_.ServerPub(); },
       "invalid delivery receipt responder identity: nodeId does not match serverPub"},
      {"target not responder", [](DeliveryReceipt& r) { r.targetNodeId = Hex64('0'); },
       "delivery receipt responder nodeId must equal the destination target nodeId"},
  };
  for (const auto& c : cases) {
    // A fresh receipt for each case, so that edits do not add up.
    DeliveryReceipt r = Receipt();
    c.edit(r);
    // Re-signed, so the rule itself refuses it.
    EXPECT_EQ(ErrText(ValidateDeliveryReceiptAuthenticity(Resign(r))), c.want) << c.name;
  }
}

// Three signatures that must fail although every payload rule holds.
TEST_F(DeliveryReceiptTest, Signatures) {
  DeliveryReceipt r = Receipt();
  DeliveryReceipt high = r;
  // The payload is untouched, so the refusal comes from the check of the signature's form, before
  // any verification.
  high.signature = FlipS(r.signature);
  EXPECT_EQ(ErrText(ValidateDeliveryReceiptAuthenticity(high)),
            "delivery receipt signature is invalid: P-256 signature scalar is out of range or high-S");
  // A well-formed signature by the wrong key: the payload still names dest_ as the responder, and
  // that key does not verify it.
  DeliveryReceipt foreign = Resign(r, &other_);
  EXPECT_EQ(ErrText(ValidateDeliveryReceiptAuthenticity(foreign)), "delivery receipt service signature is invalid");
  DeliveryReceipt changed = r;
  // One millisecond earlier is still a valid lifetime, which leaves the signature as the only
  // thing to object.
  changed.durableAt -= 1;
  EXPECT_EQ(ErrText(ValidateDeliveryReceiptAuthenticity(changed)), "delivery receipt service signature is invalid");
  // Encoding validates first, so the altered receipt has no stored form.
  EXPECT_EQ(ErrText(EncodeDeliveryReceipt(changed)), "delivery receipt service signature is invalid");
}

// One good receipt is held against many expectations; only the expectation changes.
TEST_F(DeliveryReceiptTest, ExpectationRules) {
  const DeliveryReceipt r = Receipt();
  struct Case {
    const char* name;
    std::function<void(DeliveryReceiptExpectation&)> edit;
    std::string want;
  };
  // The order matters in several cases. A malformed expectation gets its own message, while a
  // well-formed one for another delivery gets the mismatch error. The case of another target
  // changes the responder too, since a difference between those two would be refused earlier. The
  // time cases sit on both sides of each limit: exactly 5 minutes ahead passes and 1 ms more
  // fails; expiring now fails and 1 ms later passes.
  const Case cases[] = {
      {"identity", [](DeliveryReceiptExpectation& x) { x.identity.targetType = ""; },
       "invalid expected delivery identity: destination targetType is invalid"},
      {"payload hash", [](DeliveryReceiptExpectation& x) { x.payloadHash = "abc"; },
       "expected delivery payloadHash must be lowercase SHA-256 hex"},
      {"responder is not target", [](DeliveryReceiptExpectation& x) { x.responderNodeID = Hex64('1'); },
       "expected receipt responder must equal the destination target nodeId"},
      {"expiry unset", [](DeliveryReceiptExpectation& x) { x.expiresAt = MeshTime{}; },
       "invalid expected receipt expiresAt: destination durable timestamp must be a positive JSON-safe Unix "
       "millisecond"},
      {"other envelope", [](DeliveryReceiptExpectation& x) { x.identity.envelopeID = Hex64('2'); },
       "delivery receipt does not match its expected delivery bindings"},
      {"other target type", [](DeliveryReceiptExpectation& x) { x.identity.targetType = "friend"; },
       "delivery receipt does not match its expected delivery bindings"},
      {"other payload hash", [](DeliveryReceiptExpectation& x) { x.payloadHash = Hex64('3'); },
       "delivery receipt does not match its expected delivery bindings"},
      {"other target", [](DeliveryReceiptExpectation& x) { x.identity.targetNodeID = x.responderNodeID = Hex64('4'); },
       "delivery receipt does not match its expected delivery bindings"},
      {"expiry 1ms later", [](DeliveryReceiptExpectation& x) { x.expiresAt += std::chrono::milliseconds(1); },
       "delivery receipt does not match its expected delivery bindings"},
      {"expiry 1ms earlier", [](DeliveryReceiptExpectation& x) { x.expiresAt -= std::chrono::milliseconds(1); },
       "delivery receipt does not match its expected delivery bindings"},
      {"expiry within the millisecond",
       [](DeliveryReceiptExpectation& x) { x.expiresAt += std::chrono::microseconds(300); }, ""},
      {"durable at now + skew", [](DeliveryReceiptExpectation& x) { x.now -= std::chrono::minutes(5); }, ""},
      {"durable 1ms past now + skew",
       [](DeliveryReceiptExpectation& x) { x.now -= std::chrono::minutes(5) + std::chrono::milliseconds(1); },
       "delivery receipt durableAt is too far in the future"},
      {"wider skew",
       [](DeliveryReceiptExpectation& x) {
         // The receipt is now 9 minutes ahead, which the default of 5 would refuse; a skew of 10
         // minutes allows it.
         x.now -= std::chrono::minutes(9);
         x.clockSkew = std::chrono::minutes(10);
       },
       ""},
      {"expires now", [](DeliveryReceiptExpectation& x) { x.now = FromUnixMilli(kNow + kHour); },
       "delivery receipt has expired"},
      {"expires in 1ms", [](DeliveryReceiptExpectation& x) { x.now = FromUnixMilli(kNow + kHour - 1); }, ""},
  };
  for (const auto& c : cases) {
    DeliveryReceiptExpectation x = Expect();
    c.edit(x);
    EXPECT_EQ(ErrText(ValidateDeliveryReceipt(r, x)), c.want) << c.name;
  }
  // The expectation is checked before the receipt is looked at.
  DeliveryReceiptExpectation x = Expect();
  x.responderNodeID = Hex64('1');
  // An empty receipt would fail on its version, so getting the expectation's error proves the
  // order.
  EXPECT_EQ(ErrText(ValidateDeliveryReceipt(DeliveryReceipt{}, x)),
            "expected receipt responder must equal the destination target nodeId");
  // With a valid expectation the same empty receipt is refused by the first payload rule, as its
  // version is 0.
  EXPECT_EQ(ErrText(ValidateDeliveryReceipt(DeliveryReceipt{}, Expect())), "unsupported delivery receipt version");
}

// Refusals when a receipt is made: first the arguments beside the request, then the request
// itself.
TEST_F(DeliveryReceiptTest, NewReceiptRules) {
  EXPECT_EQ(ErrText(NewDeliveryReceipt(other_, Hex64('e'), request_, kNowTime)),
            "delivery receipt target nodeId does not match its signer");
  // Both too short and upper case. The label differs from that of the payload rule, which shows
  // that the hash is refused before the payload is built.
  EXPECT_EQ(ErrText(NewDeliveryReceipt(dest_, "E", request_, kNowTime)),
            "destination resultHash must be lowercase SHA-256 hex");
  EXPECT_EQ(ErrText(NewDeliveryReceipt(dest_, Hex64('e'), request_, MeshTime{})),
            "destination durable timestamp must be a positive JSON-safe Unix millisecond");
  // Durable at or after the expiry can produce no receipt.
  EXPECT_EQ(ErrText(NewDeliveryReceipt(dest_, Hex64('e'), request_, FromUnixMilli(kNow + kHour))),
            "delivery receipt lifetime must be positive, JSON-safe, and end after durableAt");

  struct Case {
    const char* name;
    std::function<void(DestinationDeliveryRequest&)> edit;
    std::string want;
  };
  // The three binding cases each move one of the three values that must be equal, the payload
  // hash, the identity's id and the envelope's id, and leave the other two alone. All three give
  // the same message.
  const Case cases[] = {
      {"identity", [](DestinationDeliveryRequest& q) { q.identity.envelopeID = ""; },
       "destination envelopeId must be lowercase SHA-256 hex"},
      {"payload hash form", [](DestinationDeliveryRequest& q) { q.payloadHash = Upper(q.payloadHash); },
       "destination payloadHash must be lowercase SHA-256 hex"},
      {"payload hash of other content", [](DestinationDeliveryRequest& q) { q.payloadHash = Hex64('5'); },
       "destination payloadHash must match the mesh envelope immutable signing projection"},
      {"id of other envelope", [](DestinationDeliveryRequest& q) { q.identity.envelopeID = Hex64('5'); },
       "destination payloadHash must match the mesh envelope immutable signing projection"},
      {"stale envelope id", [](DestinationDeliveryRequest& q) { q.envelope.envelopeId = Hex64('5'); },
       "destination payloadHash must match the mesh envelope immutable signing projection"},
      {"expiry unset", [](DestinationDeliveryRequest& q) { q.expiresAt = MeshTime{}; },
       "invalid destination expiresAt: destination durable timestamp must be a positive JSON-safe Unix millisecond"},
      {"expiry off the envelope's", [](DestinationDeliveryRequest& q) { q.expiresAt += std::chrono::milliseconds(1); },
       "destination expiresAt must match the mesh envelope expiry"},
  };
  for (const auto& c : cases) {
    // The fixture's request stays as it is; each case edits its own copy.
    DestinationDeliveryRequest q = request_;
    c.edit(q);
    EXPECT_EQ(ErrText(NewDeliveryReceipt(dest_, Hex64('e'), q, kNowTime)), c.want) << c.name;
  }

  // Timestamps: truncated, positive, JSON-safe.
  EXPECT_EQ(*NormalizeDeliveryTimestamp(FromUnixMilli(5) + std::chrono::microseconds(999)), FromUnixMilli(5));
  EXPECT_FALSE(NormalizeDeliveryTimestamp(FromUnixMilli(-1)).has_value());
}

// The helper must take over the id, hash and expiry of the envelope, and copy the envelope whole.
TEST_F(DeliveryReceiptTest, NewDestinationDeliveryRequestBindsTheEnvelope) {
  auto q = NewDestinationDeliveryRequest(request_.envelope, "mailbox", dest_.NodeID());
  ASSERT_TRUE(q.has_value()) << ErrText(q);
  EXPECT_EQ(q->identity, (DeliveryIdentity{request_.envelope.envelopeId, "mailbox", dest_.NodeID()}));
  EXPECT_EQ(q->payloadHash, request_.envelope.envelopeId);
  EXPECT_EQ(q->expiresAt, FromUnixMilli(request_.envelope.expiresAt));
  EXPECT_EQ(q->envelope, request_.envelope);

  // Neither a leading space nor upper case is repaired: the caller gets an error and has to pass
  // the canonical value.
  EXPECT_EQ(ErrText(NewDestinationDeliveryRequest(request_.envelope, " mailbox", dest_.NodeID())),
            "destination targetType is invalid");
  EXPECT_EQ(ErrText(NewDestinationDeliveryRequest(request_.envelope, "mailbox", Upper(dest_.NodeID()))),
            "destination targetNodeId must be canonical lowercase SHA-256 hex");
}

}  // namespace
}  // namespace qel::mesh
