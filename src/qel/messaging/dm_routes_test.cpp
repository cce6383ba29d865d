/*
 * Checks what the direct-message routes decide without a database: path and method matching, the
 * guards on caller and admission, signature checks and the size limit for acknowledgements. The
 * stores are built on a null pool, so a request that passes the checks ends in the store's fixed
 * answer for that state. Those answers serve as markers: "db not initialized" on a send shows that
 * the earlier checks let it through. The cursor, projection and push candidate functions are
 * called directly, with no request.
 */
#include "qel/messaging/dm_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::messaging {
namespace {

using base::http::Identity;
using base::http::kIdentityContextKey;
using base::http::Request;
using base::http::Response;

// Both private keys are kept, so that a test can make a well-formed signature with the wrong key.
struct Keys {
  std::string pub;
  std::string priv;
  std::string otherPub;
  std::string otherPriv;
};

// Created once per process, so the default caller, the signer and the mailbox owner are the same
// key in every test.
const Keys& keys() {
  static const Keys k = [] {
    auto pair = unsea::GenerateRandomPair();
    EXPECT_TRUE(pair);
    return Keys{pair->pub, pair->priv, pair->secondPub, pair->secondPriv};
  }();
  return k;
}

// A payload as the send route expects it from fromPub, signed by the first
// key pair (or by the second one).
DMPayload SignedPayload(std::string_view fromPub, std::string_view toPub, bool signWithOther = false,
                        int64_t timestamp = 1700000000000) {
  DMPayload p;
  p.Ciphertext = "ct";
  p.IV = "iv";
  p.Sender = "sender";
  p.Timestamp = timestamp;
  p.MessageId = "m1";
  p.SigAlg = std::string(kDMCiphertextSigAlg);
  // Changes only the signing key. The signed text still names fromPub, which gives a genuine
  // signature that does not belong to the claimed sender.
  auto id = signWithOther ? unsea::SigningIdentity::Create(keys().otherPub, keys().otherPriv)
                          : unsea::SigningIdentity::Create(keys().pub, keys().priv);
  EXPECT_TRUE(id) << id.error().Text();
  auto sig = id->Sign(kDMCiphertextSignatureDomain, DmCiphertextProjection(fromPub, toPub, p));
  if (sig) p.Signature = *sig;  // a timestamp out of the canonical range cannot be signed
  return p;
}

// A caller of nullopt leaves the context without any identity, which is how an unauthenticated
// request is made.
Request request(std::string method, std::string body = {}, std::string query = {},
                std::optional<std::string> caller = keys().pub) {
  Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  r.rawQuery = std::move(query);
  if (caller) r.ctx = r.ctx.WithValue(kIdentityContextKey, Identity{*caller});
  return r;
}

std::string SendBody(std::string_view toPub, const DMPayload& p) {
  return *base::EncodeJSON(DMSendBody{std::string(toPub), p});
}

class DMRoutesUnitTest : public ::testing::Test {
 protected:
  Response Serve(const Request& r, std::vector<std::string> segments) {
    // The owner is fixed to the first key, so the caller set in the request alone decides whether
    // the two match.
    return HandleDM(r, keys().pub, segments, deps_).response();
  }
  DMStore dms_{nullptr};
  MessageAckStore acks_{nullptr};
  // There is no event log and no push queue, so this fixture suits only requests that end before a
  // message is stored.
  DMRouteDeps deps_{&dms_, &acks_, nullptr, nullptr, {}};
};

TEST(DMListCursorTest, ParseAndFormat) {
  struct Case {
    std::string text;
    std::optional<DMListCursor> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12.5", std::nullopt},
      {"1700000000123", DMListCursor{1700000000123, ""}},
      {" +42 ", DMListCursor{42, ""}},
      {"42:AbC-_9", DMListCursor{42, "AbC-_9"}},
      {"42:", std::nullopt},
      {":id", std::nullopt},
      {"0:id", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  // Surrounding spaces and a plus sign are accepted, so " +42 " gives 42, but a colon with nothing
  // after it is refused. 9223372036854775808 is one above the int64 maximum and must be refused,
  // not wrapped.
  for (const auto& c : cases) EXPECT_EQ(ParseDMListCursor(c.text), c.want) << c.text;
  EXPECT_EQ(FormatDMListCursor({42, ""}), "42");
  EXPECT_EQ(FormatDMListCursor({42, "AbC"}), "42:AbC");
  EXPECT_EQ(ParseDMListCursor(FormatDMListCursor({7, "x_y"})), (DMListCursor{7, "x_y"}));
}

TEST(DMRoutesProjectionTest, SignedProjectionAndPushCandidate) {
  DMPayload p;
  p.Ciphertext = "c";
  p.IV = "i";
  p.Sender = "s";
  p.Timestamp = 9;
  p.MessageId = " m ";
  auto canonical = unsea::Canonicalize(DmCiphertextProjection("F", " T ", p));
  ASSERT_TRUE(canonical);
  // The message id is trimmed, but the recipient keeps its spaces, because the signature covers
  // that text as sent. The keys come out in alphabetical order, and the projection adds the
  // version itself.
  EXPECT_EQ(*canonical,
            R"({"ciphertext":"c","fromPub":"F","iv":"i","messageId":"m","sender":"s","timestamp":9,"toPub":" T ",)"
            R"("version":1})");

  DMMessage stored;
  stored.ID = "row1";
  stored.FromPub = "F";
  stored.ToPub = "T";
  // Owner and sender come from the stored row, the message id from the payload after trimming. The
  // dedupe key joins event type, owner, sender and message id, here dm_message:T:F:m.
  auto plain = DmPushCandidate(stored, p);
  EXPECT_EQ(plain.EventType, "dm_message");
  EXPECT_EQ(plain.MessageID, "m");
  EXPECT_EQ(plain.DedupeKey, "dm_message:T:F:m");
  EXPECT_EQ(plain.OwnerPub, "T");
  EXPECT_EQ(plain.FromPub, "F");
  EXPECT_TRUE(plain.ConversationType.empty());

  // Without a message id the row id takes its place, so two such messages do not share a dedupe
  // key.
  p.MessageId = "";
  p.PushPreview = PushPreview{};
  p.PushPreview->MessagePreview = "hello";  // not a call: left out
  p.EncryptedPreview = EncryptedPreviewV1{1, "ct", "iv", "s"};
  auto other = DmPushCandidate(stored, p);
  EXPECT_EQ(other.EventType, "dm_message");
  EXPECT_EQ(other.MessageID, "row1");
  EXPECT_EQ(other.DedupeKey, "dm_message:T:F:row1");
  EXPECT_FALSE(other.Preview.has_value());
  EXPECT_EQ(other.EncryptedPreview, p.EncryptedPreview);

  // The same preview now counts as a call, so it is passed on whole, and the new event type also
  // changes the start of the dedupe key.
  p.PushPreview->NotificationType = "call_invite";
  auto call = DmPushCandidate(stored, p);
  EXPECT_EQ(call.EventType, "call_invite_dm");
  EXPECT_EQ(call.DedupeKey, "call_invite_dm:T:F:row1");
  EXPECT_EQ(call.Preview, p.PushPreview);
}

TEST_F(DMRoutesUnitTest, GuardsBeforeAnySubRoute) {
  // Even the rightful owner gets 404 when nothing follows the mailbox path.
  Response r = Serve(request("GET"), {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"not_found\"}\n");

  // A missing identity and another user's identity must get the same answer.
  for (auto caller : std::vector<std::optional<std::string>>{std::nullopt, keys().otherPub}) {
    r = Serve(request("GET", {}, {}, caller), {"messages"});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"message\":\"owner_pub_mismatch\"}\n");
  }

  std::vector<std::string> seenKeys;
  std::string seenKind;
  // A response returned by the hook ends the request and is sent as it is. The captured arguments
  // show that admission is counted per owner.
  deps_.admit = [&](const Request&, std::string_view kind, int64_t,
                    const std::vector<std::string>& ks) -> std::optional<Response> {
    seenKind = std::string(kind);
    seenKeys = ks;
    return Response::Text(429, "refused");
  };
  r = Serve(request("GET"), {"messages"});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(seenKind, "legacy-dm");
  EXPECT_EQ(seenKeys, (std::vector<std::string>{"owner:" + keys().pub}));
}

TEST_F(DMRoutesUnitTest, PathsAndMethods) {
  struct Case {
    std::string method;
    std::vector<std::string> segments;
    int status;
    std::string body;
  };
  const std::string notFound = "{\"error\":\"not_found\"}\n";
  const std::string wrongMethod = "{\"error\":\"method_not_allowed\"}\n";
  // Unknown paths give 404, known paths with a wrong method 405, and a blank id 400. The last
  // three cases reach the store: without a database it reports no such message and an empty list,
  // but a delete fails with 500.
  const std::vector<Case> cases = {
      {"GET", {"other"}, 404, notFound},
      {"GET", {""}, 404, notFound},
      {"GET", {"messages", "a", "b"}, 404, notFound},
      {"GET", {"acks", "x"}, 404, notFound},
      {"PUT", {"messages"}, 405, wrongMethod},
      {"POST", {"messages", "x"}, 405, wrongMethod},
      {"GET", {"acks"}, 405, wrongMethod},
      {"GET", {"messages", " "}, 400, "{\"error\":\"bad_request\",\"message\":\"missing id\"}\n"},
      {"DELETE", {"messages", ""}, 400, "{\"error\":\"bad_request\",\"message\":\"missing id\"}\n"},
      {"GET", {"messages", "x"}, 200, "{\"type\":\"ok\",\"exists\":false}\n"},
      {"DELETE", {"messages", "x"}, 500, "{\"error\":\"internal_error\"}\n"},
      {"GET", {"messages"}, 200, "{\"type\":\"ok\",\"items\":null}\n"},
  };
  for (const auto& c : cases) {
    Response r = Serve(request(c.method), c.segments);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.segments.size();
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.segments.size();
  }
}

TEST_F(DMRoutesUnitTest, SendRefusals) {
  const Keys& k = keys();
  auto send = [&](const std::string& body) { return Serve(request("POST", body), {"messages"}); };
  // These refusals use the problem+json form with a code field, unlike the plain error bodies of
  // the other checks.
  auto problem = [](const Response& r, int status, std::string_view code) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
    EXPECT_NE(r.body.find("\"code\":\"" + std::string(code) + "\""), std::string::npos) << r.body;
  };

  Response r = send("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"empty request body\"}\n");
  r = send(R"({"toPub":"x","payload":{},"extra":1})");
  EXPECT_EQ(r.status, 400);

  DMPayload good = SignedPayload(k.pub, k.otherPub);
  DMPayload alg = good;
  // The algorithm name is compared exactly, so one trailing space is refused just like a missing
  // name.
  alg.SigAlg += " ";
  problem(send(SendBody(k.otherPub, alg)), 426, "encrypted_payload_upgrade_required");
  EXPECT_EQ(send(SendBody(k.otherPub, alg)).body,
            "{\"code\":\"encrypted_payload_upgrade_required\",\"message\":\"New deliveries require ciphertext "
            "signatures. Upgrade the client.\"}\n");
  alg.SigAlg.clear();
  problem(send(SendBody(k.otherPub, alg)), 426, "encrypted_payload_upgrade_required");

  // Signed by another key, signed over another recipient text, or carrying a
  // timestamp that no canonical projection can hold.
  problem(send(SendBody(k.otherPub, SignedPayload(k.pub, k.otherPub, true))), 422, "invalid_ciphertext_signature");
  // The signature covers the recipient without the space, so the added space alone makes it fail.
  problem(send(SendBody(" " + k.otherPub, good)), 422, "invalid_ciphertext_signature");
  DMPayload big = good;
  // This is 2^53, one above 9007199254740991, the largest integer the canonical form accepts.
  big.Timestamp = 9007199254740992;
  problem(send(SendBody(k.otherPub, big)), 422, "invalid_ciphertext_signature");

  // The store's own checks, after the signature.
  r = send(SendBody(k.pub, SignedPayload(k.pub, k.pub)));
  // The message is validly signed, so the refusal comes from the rule against writing to oneself.
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"cannot_send_to_self\"}\n");
  DMPayload blank = good;
  blank.Ciphertext = " ";
  auto sig = unsea::SigningIdentity::Create(k.pub, k.priv)
                 ->Sign(kDMCiphertextSignatureDomain, DmCiphertextProjection(k.pub, k.otherPub, blank));
  // Signed again after the change; with the old signature the send would stop at 422 and never
  // reach the payload check.
  blank.Signature = *sig;
  r = send(SendBody(k.otherPub, blank));
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"invalid_payload\"}\n");
  // Passes every check and stops only at the missing database.
  r = send(SendBody(k.otherPub, good));
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"db not initialized\"}\n");
}

TEST_F(DMRoutesUnitTest, AckBatchLimit) {
  auto ack = [&](size_t ids, size_t targets) {
    DMAckBody body;
    for (size_t i = 0; i < ids; ++i) body.ids.push_back("id" + std::to_string(i));
    for (size_t i = 0; i < targets; ++i) body.messages.push_back({"from", "m" + std::to_string(i)});
    return Serve(request("POST", *base::EncodeJSON(body)), {"acks"});
  };
  // The limit applies to both lists together: 300 + 201 = 501 is refused although neither list
  // alone exceeds 500.
  Response r = ack(300, 201);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"too many ack targets\"}\n");
  // 500 pass the count; this store has no database.
  r = ack(300, 200);
  // This is the HTTP status of the failed storage call and has nothing to do with the 500 targets
  // in the batch.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal_error\"}\n");
  r = Serve(request("POST"), {"acks"});
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"message\":\"empty request body\"}\n");
}

}  // namespace
}  // namespace qel::messaging
