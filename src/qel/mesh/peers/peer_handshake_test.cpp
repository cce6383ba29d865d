/*
 * Pins the rules of the relay-to-relay handshake and the exact error texts it reports. The first
 * tests feed protocol lists, time windows, random values, request fields and raw bodies to the
 * validators and decoders, often one step either side of a limit. The fixture tests then build
 * signed records between two relays, from challenge request to challenge response, session
 * request, session grant and signed mesh request, each record taking its bindings from the one
 * before. Most refusals start from a good record and change one thing, so the text shows which
 * rule fired and, at times, which rule runs first.
 */
#include "qel/mesh/peers/peer_handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"

namespace qel::mesh {
namespace {

using peertest::kMinute;
using peertest::kNow;
using peertest::Random;
using peertest::Relay;
using std::chrono::milliseconds;

// Maps success to the empty string, so a table row can use "" to mean "accepted" and one
// comparison covers both outcomes.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Text(); }
// Same convention for calls that return a value. The value is ignored here, so a test that needs
// it must keep the result itself.
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// Passed explicitly to the window checks, and also the value that an unset skew must fall back to
// in the defaults check.
const auto kSkew = std::chrono::minutes(2);

TEST(PeerProtocols, ListRulesAndSelection) {
  struct Case {
    std::vector<std::string> list;
    std::string want;
  };
  // One text covers both a repeated entry and a wrong order, so a duplicate such as "qel-mesh/1"
  // twice is reported as a sorting failure.
  const std::string sorted = "peer supported protocols must be unique and lexically sorted";
  const std::string invalid = "peer supported protocol is invalid";
  std::vector<std::string> seventeen;
  // Gives p10/1 to p26/1. Starting at 10 keeps each number two digits wide, so numeric order is
  // also lexical order and the list breaks only the count rule; starting at 1 would put "p10"
  // after "p9" and break sorting too.
  for (int i = 10; i < 27; ++i) seventeen.push_back("p" + std::to_string(i) + "/1");
  const Case cases[] = {
      {{"qel-mesh/1"}, ""},
      {{"a/1", "qel-mesh/1", "z.y_x-w/22"}, ""},
      {{"qel-mesh/1", "qel-mesh/1"}, sorted},
      {{"qel-mesh/1", "a/1"}, sorted},
      {{}, "peer supported protocols must contain 1-16 entries"},
      {seventeen, "peer supported protocols must contain 1-16 entries"},
      {{"Qel-mesh/1"}, invalid},
      {{"qel-mesh/0"}, invalid},
      {{std::string(63, 'a') + "/1"}, invalid},  // 65 characters
      {{std::string(62, 'a') + "/1"}, ""},       // 64 characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(ValidateCanonicalProtocolList(c.list)), c.want) << ::testing::PrintToString(c.list);
  }

  // The lists differ at both ends and share only the V1 protocol, so position in a list does not
  // matter for the choice.
  EXPECT_EQ(*SelectPeerProtocol({"a/1", "qel-mesh/1"}, {"qel-mesh/1", "z/9"}), "qel-mesh/1");
  // Valid lists without the V1 protocol pass the structure rule but select nothing.
  EXPECT_EQ(ErrText(SelectPeerProtocol({"a/1", "qel-mesh/2"}, {"qel-mesh/1"})),
            "peer relays have no compatible enabled mesh protocol");
  EXPECT_EQ(ErrText(SelectPeerProtocol({"qel-mesh/1"}, {"a/1"})),
            "peer relays have no compatible enabled mesh protocol");
  // The offered list is checked first and its error returned unchanged.
  EXPECT_EQ(ErrText(SelectPeerProtocol({"b/1", "a/1"}, {})), sorted);
}

TEST(PeerTimeWindow, ExactBoundaries) {
  const MeshTime now = FromUnixMilli(kNow);
  const auto max = std::chrono::minutes(2);
  // The skew in milliseconds, the unit of the issue and expiry fields. Rows that sit at the skew
  // limit last one millisecond, so the lifetime maximum cannot be what refuses them.
  const int64_t skew = 2 * kMinute;
  struct Case {
    int64_t issued, expires;
    std::string want;
  };
  // The skew is tolerated for the issue time only. An expiry equal to now is already refused,
  // although two minutes of skew are configured, while one millisecond later still passes.
  const Case cases[] = {
      {kNow, kNow + 1, ""},
      {kNow, kNow, "peer time window expiry must follow issue time"},
      {kNow, kNow - 1, "peer time window expiry must follow issue time"},
      {kNow, kNow + 2 * kMinute, ""},  // exactly the maximum
      {kNow, kNow + 2 * kMinute + 1, "peer time window exceeds the configured maximum"},
      {kNow + skew, kNow + skew + 1, ""},  // exactly the skew ahead
      {kNow + skew + 1, kNow + skew + 2, "peer object was issued too far in the future"},
      {kNow - kMinute, kNow, "peer object has expired"},  // expiry equal to now
      {kNow - kMinute, kNow + 1, ""},
      {-1, kNow, "peer time window exceeds the JSON safe integer range"},
      {kNow, unsea::kMaxSafeJSONInteger + 1, "peer time window exceeds the JSON safe integer range"},
  };
  for (const Case& c : cases) {
    // Failures print offsets from kNow rather than raw times: the row just past the skew shows as
    // "120001 120002".
    EXPECT_EQ(ErrText(ValidatePeerTimeWindow(c.issued, c.expires, now, kSkew, max)), c.want)
        << c.issued - kNow << " " << c.expires - kNow;
  }
  // Defaults of the optional settings.
  PeerTimeSettings t = PeerTimeOptions(MeshTime{}, std::chrono::nanoseconds(-1), {}, std::chrono::seconds(60));
  // A default-constructed time, a negative skew and an empty maximum each count as unset. They
  // become a non-default time, two minutes, and the 60 second fallback given as the last argument.
  EXPECT_NE(t.now, MeshTime{});
  EXPECT_EQ(t.clockSkew, std::chrono::nanoseconds(kSkew));
  EXPECT_EQ(t.maxTTL, std::chrono::nanoseconds(std::chrono::seconds(60)));
}

TEST(PeerValues, RandomValuesAndNodeIDs) {
  EXPECT_TRUE(ValidatePeerRandom(Random(7), "initiator nonce"));
  const std::string base = Random(7);
  struct Case {
    std::string value;
    const base::ErrorCode* cause;
  };
  std::string uncanonical = base;
  // 32 bytes take 43 base64url characters, which is 258 bits for 256 bits of data, so the last
  // character has two spare bits. 'x' has the value 49, binary 110001, and its low bits 01 are not
  // zero. A lenient decoder would map several strings to the same bytes; here just one spelling is
  // accepted.
  uncanonical.back() = 'x';  // spare low bits set
  // An extra "A" makes 44 characters, which is 33 bytes, and fails on length. Padding is refused
  // even though the bytes it would decode to are the same.
  const Case cases[] = {
      {base + "A", &unsea::ErrBase64URLLength},
      {base + "=", &unsea::ErrBase64URLNotNormalized},
      {uncanonical, &unsea::ErrBase64URLNotCanonical},
  };
  for (const Case& c : cases) {
    auto st = ValidatePeerRandom(c.value, "initiator nonce");
    ASSERT_FALSE(st) << c.value;
    // The cause must stay testable by code after it is wrapped, while the text names the field
    // through the label passed in.
    EXPECT_TRUE(st.error().Is(*c.cause)) << st.error().Text();
    EXPECT_EQ(st.error().Text(),
              "peer initiator nonce must be 32 canonical random bytes: " + std::string(c.cause->text));
  }

  // Two well-formed ids of 64 hex digits that differ, so each refusal below comes from the one
  // argument that was altered.
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_TRUE(ValidatePeerBindings(a, b, "qel-mesh/1"));
  EXPECT_EQ(ErrText(ValidatePeerBindings(std::string(64, 'A'), b, "qel-mesh/1")),
            "initiator nodeId: nodeId must be canonical lowercase SHA-256 hex");
  // Surrounding space is not trimmed away: the id must match exactly as given. The prefix tells
  // which side was wrong.
  EXPECT_EQ(ErrText(ValidatePeerBindings(a, b + " ", "qel-mesh/1")),
            "responder nodeId: nodeId must be canonical lowercase SHA-256 hex");
  EXPECT_EQ(ErrText(ValidatePeerBindings(a, a, "qel-mesh/1")), "peer session identities must differ");
  // "qel-mesh/2" is well formed, and the list rules let it through, but a session can be bound
  // only to a protocol that is supported.
  EXPECT_EQ(ErrText(ValidatePeerBindings(a, b, "qel-mesh/2")), "peer session protocol is unsupported or disabled");
}

TEST(MeshRequestAuthStructure, Fields) {
  const std::string a(64, 'a'), b(64, 'b');
  // Holds the nonce, session, node ids, body and request id at good values, so a row can fail only
  // through its method, target or timestamp.
  auto build = [&](std::string method, std::string target, int64_t ts) {
    return NewMeshRequestAuth(Random(1), a, b, method, target, "{}", ts, Random(2), "req-1");
  };
  const std::string targetErr =
      "mesh request target must be an exact /api/mesh/v1/ escaped path plus optional raw query";
  const std::string methodErr = "mesh request method must be canonical uppercase ASCII";
  struct Case {
    std::string method, target;
    int64_t ts;
    std::string want;
  };
  // "GE" is uppercase and still refused, so case alone does not make a method canonical. The
  // prefix "/api/mesh/v1/" has 13 characters, so the long rows total exactly 8192, which passes,
  // and 8193, which does not.
  const Case cases[] = {
      {"POST", "/api/mesh/v1/", kNow, ""},
      {"GET", "/api/mesh/v1/profiles/x?a=1&b=%20", kNow, ""},
      {"PROPFIND", "/api/mesh/v1/x", kNow, ""},
      {"post", "/api/mesh/v1/x", kNow, methodErr},
      {"GE", "/api/mesh/v1/x", kNow, methodErr},
      {"POST", "/api/mesh/v1/x#frag", kNow, targetErr},
      {"POST", "/api/other", kNow, targetErr},
      {"POST", "/api/mesh/v1/" + std::string(8192 - 13, 'x'), kNow, ""},
      {"POST", "/api/mesh/v1/" + std::string(8193 - 13, 'x'), kNow, targetErr},
      {"POST", "/api/mesh/v1/x", -1, "mesh request timestamp exceeds the JSON safe integer range"},
  };
  for (const Case& c : cases) {
    // The target is cut to 40 characters so that a failing 8 KB row does not flood the output.
    EXPECT_EQ(ErrText(build(c.method, c.target, c.ts)), c.want) << c.method << " " << c.target.substr(0, 40);
  }

  auto ok = build("POST", "/api/mesh/v1/x", kNow);
  ASSERT_TRUE(ok);
  // SHA-256 of "{}".
  EXPECT_EQ(ok->bodyHash, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Bad records are copies of a valid one with a single field changed, which bypasses the builder
  // and exercises the structure check directly.
  MeshRequestAuth upper = *ok;
  // The digits still denote the same hash; only the spelling changes, and that is enough to be
  // refused.
  for (char& ch : upper.bodyHash) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(ErrText(ValidateMeshRequestAuthStructure(upper)), "mesh request body hash must be lowercase SHA-256 hex");
  MeshRequestAuth badID = *ok;
  badID.requestId = "a b";
  EXPECT_EQ(ErrText(ValidateMeshRequestAuthStructure(badID)), "mesh request id is invalid");
  badID.requestId = std::string(129, 'r');
  EXPECT_EQ(ErrText(ValidateMeshRequestAuthStructure(badID)), "mesh request id is invalid");
}

TEST(PeerDecoders, LimitsAndWrapping) {
  EXPECT_EQ(ErrText(DecodePeerChallengeRequest("")), "decode peer challenge request: peer request body is empty");
  // One byte over 64 KiB. A body of spaces is not valid JSON either, so getting the size error
  // shows that length is checked before parsing.
  auto big = DecodePeerChallengeRequest(std::string(65537, ' '));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrPeerRequestTooLarge));
  EXPECT_EQ(big.error().Text(), "decode peer challenge request: peer request exceeds its encoded body limit");
  EXPECT_EQ(ErrText(DecodePeerSessionRequest(std::string(32769, ' '))),
            "decode peer session request: peer request exceeds its encoded body limit");
  EXPECT_EQ(ErrText(DecodePeerSessionRequest("")), "decode peer session request: peer request body is empty");

  // Within the limit on the wire, but "<" is written back as \u003c.
  PeerSessionRequest r;
  // Each "<" takes one byte raw and six when escaped, so 6000 of them grow to 36000 bytes, past
  // the 32768 limit, while the raw form stays far below it.
  r.challengeId = std::string(6000, '<');
  std::string body = *base::EncodeJSON(r);
  std::string raw = body;
  size_t pos = 0;
  while ((pos = raw.find("\\u003c", pos)) != std::string::npos) raw.replace(pos, 6, "<");
  // These two asserts guard the fixture itself: if the raw body were too long, or the re-encoded
  // one short enough, the check below would no longer test the re-encoded size.
  ASSERT_LE(raw.size(), 32768u);
  ASSERT_GT(body.size(), 32768u);
  EXPECT_EQ(ErrText(DecodePeerSessionRequest(raw)),
            "decode peer session request: peer request exceeds its encoded body limit");

  // Strict decoding: an unknown member is refused, wrapped.
  auto unknown = DecodePeerSessionRequest(R"({"version":1,"extra":2})");
  ASSERT_FALSE(unknown);
  // Only the prefix is pinned, leaving the wording of the JSON error free to change.
  EXPECT_TRUE(unknown.error().Text().starts_with("decode peer session request: ")) << unknown.error().Text();
}

// Gives each test two fresh relays, with a_ as the initiator and b_ as the responder, and helpers
// that build good records between them. Tests get a refusal by changing a helper's arguments or
// editing its result.
class PeerHandshakeRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Relay::Make("a.example.com");
    b_ = Relay::Make("b.example.com");
  }

  PeerChallengeRequest ChallengeRequest(int64_t issued = kNow, int64_t expires = kNow + kMinute) {
    // The result is dereferenced unchecked, so callers must pass times the builder accepts; a
    // window over two minutes has to be tested by calling the builder directly.
    return *NewPeerChallengeRequest(a_.id, b_.id.NodeID(), a_.ad, {"qel-mesh/1"}, Random(3), FromUnixMilli(issued),
                                    FromUnixMilli(expires));
  }

  // The responder's view: the request must name b_ as its target. Tests change a copy to play
  // another relay.
  PeerChallengeRequestValidationOptions RequestOptions() const {
    PeerChallengeRequestValidationOptions o;
    o.now = FromUnixMilli(kNow);
    o.localNodeID = b_.id.NodeID();
    o.supportedProtocols = {"qel-mesh/1"};
    o.advertisementOptions = peertest::AdOptions();
    return o;
  }

  // B's answer to the request, signed by `signer`.
  PeerChallengeResponse Response(const PeerChallengeRequest& req, const unsea::SigningIdentity& signer,
                                 int64_t expires = kNow + kMinute) const {
    PeerChallengeResponse r;
    r.version = 1;
    r.challengeId = Random(10);
    // The ids and initiator nonce are echoed from the request, which ties the answer to it. The
    // responder's nonce and the secret are new values.
    r.initiatorNodeId = req.initiatorNodeId;
    r.responderNodeId = req.responderNodeId;
    r.initiatorNonce = req.initiatorNonce;
    r.responderNonce = Random(11);
    r.challengeSecret = Random(12);
    r.selectedProtocol = "qel-mesh/1";
    r.issuedAt = kNow;
    r.expiresAt = expires;
    // Signing comes last because the signature covers the payload fields as they stand; one set
    // afterwards would make it invalid.
    r.signature = *signer.Sign(kPeerChallengeResponseDomain, static_cast<const PeerChallengeResponsePayload&>(r));
    return r;
  }

  Relay a_, b_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PeerHandshakeRecordsTest, ChallengeRequestRoundTripAndRefusals) {
  PeerChallengeRequest req = ChallengeRequest();
  auto decoded = DecodePeerChallengeRequest(*base::EncodeJSON(req));
  ASSERT_TRUE(decoded) << ErrText(decoded);
  EXPECT_EQ(*decoded, req);
  auto selected = ValidatePeerChallengeRequest(ctx_, *decoded, RequestOptions());
  ASSERT_TRUE(selected) << ErrText(selected);
  EXPECT_EQ(*selected, "qel-mesh/1");

  // A bad signature is an authentication failure with its own detail.
  PeerChallengeRequest forged = req;
  // The nonce is replaced by another well-formed value after signing, so the format checks still
  // pass and only the signature can reveal the change.
  forged.initiatorNonce = Random(4);
  auto bad = ValidatePeerChallengeRequest(ctx_, forged, RequestOptions());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrPeerAuthenticationFailed));
  EXPECT_EQ(bad.error().Text(), "peer authentication failed: peer challenge service signature is invalid");

  auto opts = RequestOptions();
  opts.localNodeID = std::string(64, 'c');
  auto elsewhere = ValidatePeerChallengeRequest(ctx_, req, opts);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().Is(ErrPeerAuthenticationFailed));
  EXPECT_EQ(elsewhere.error().Text(),
            "peer authentication failed: peer challenge responder nodeId does not match this relay");

  // An initiator that does not route the mesh is refused.
  Relay quiet = Relay::Make("q.example.com", kNow, false);
  auto quietReq = NewPeerChallengeRequest(quiet.id, b_.id.NodeID(), quiet.ad, {"qel-mesh/1"}, Random(3),
                                          FromUnixMilli(kNow), FromUnixMilli(kNow + kMinute));
  // Building succeeds, so the missing routing capability is found by the responder's validation,
  // not by the builder.
  ASSERT_TRUE(quietReq);
  // The assignment inside the call resets the options, which still hold the foreign node id from
  // the previous case.
  EXPECT_EQ(ErrText(ValidatePeerChallengeRequest(ctx_, *quietReq, opts = RequestOptions())),
            "peer challenge initiator does not advertise mesh routing capability");

  // Another relay's advertisement under A's node id.
  PeerChallengeRequest swapped = req;
  swapped.advertisement = b_.ad;
  swapped.responderNodeId = std::string(64, 'c');
  opts = RequestOptions();
  // The responder id now matches neither relay, but with no local id set that is not what gets
  // reported. The edit also spoils the signature, so the expected text shows that the
  // advertisement is compared with the node id before the signature is judged.
  opts.localNodeID.clear();
  auto mismatch = ValidatePeerChallengeRequest(ctx_, swapped, opts);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "peer authentication failed: peer challenge initiator nodeId does not match its advertisement");

  // The request lives at most two minutes.
  EXPECT_EQ(ErrText(NewPeerChallengeRequest(a_.id, b_.id.NodeID(), a_.ad, {"qel-mesh/1"}, Random(3),
                                            FromUnixMilli(kNow), FromUnixMilli(kNow + 2 * kMinute + 1))),
            "peer time window exceeds the configured maximum");
  // The builder refuses this mix itself, which is why the swapped record above had to be made by
  // editing a finished request.
  EXPECT_EQ(ErrText(NewPeerChallengeRequest(a_.id, b_.id.NodeID(), b_.ad, {"qel-mesh/1"}, Random(3),
                                            FromUnixMilli(kNow), FromUnixMilli(kNow + kMinute))),
            "peer challenge advertisement does not belong to the signing identity");
}

TEST_F(PeerHandshakeRecordsTest, InitiatorChecksOfTheAnswers) {
  PeerChallengeRequest req = ChallengeRequest();
  // The initiator's view: it checks an answer against the request it sent and the advertisement of
  // the relay it chose.
  PeerChallengeResponseValidationOptions co;
  co.now = FromUnixMilli(kNow);
  co.request = req;
  co.responderAdvertisement = b_.ad;
  co.advertisementOptions = peertest::AdOptions();

  PeerChallengeResponse resp = Response(req, b_.id);
  EXPECT_EQ(ErrText(ValidatePeerChallengeResponse(ctx_, resp, co)), "");
  // All bindings are right, but the initiator signed its own answer, so only the check against the
  // responder's key fails.
  EXPECT_EQ(ErrText(ValidatePeerChallengeResponse(ctx_, Response(req, a_.id), co)),
            "peer challenge response signature is invalid");
  // Outliving the request it answers.
  PeerChallengeRequest shortReq = ChallengeRequest(kNow, kNow + 30'000);
  // The expected request must change along with the answer. The request lives 30000 ms and the
  // answer 30001, so one millisecond is enough to break the binding.
  co.request = shortReq;
  EXPECT_EQ(ErrText(ValidatePeerChallengeResponse(ctx_, Response(shortReq, b_.id, kNow + 30'001), co)),
            "peer challenge response does not match its request bindings");
  co.request = req;
  co.responderAdvertisement = a_.ad;
  EXPECT_EQ(ErrText(ValidatePeerChallengeResponse(ctx_, resp, co)),
            "peer challenge responder advertisement does not match the selected relay");

  // The session request echoes the challenge; it may not outlive it.
  EXPECT_EQ(ErrText(NewPeerSessionRequest(a_.id, FromUnixMilli(kNow), resp, FromUnixMilli(resp.expiresAt + 1))),
            "peer session request outlives its challenge");
  EXPECT_EQ(ErrText(NewPeerSessionRequest(b_.id, FromUnixMilli(kNow), resp, FromUnixMilli(resp.expiresAt))),
            "peer session challenge belongs to a different initiator");
  // An expiry equal to the challenge's is accepted; the case above shows that one millisecond more
  // is not.
  auto sreq = NewPeerSessionRequest(a_.id, FromUnixMilli(kNow), resp, FromUnixMilli(resp.expiresAt));
  ASSERT_TRUE(sreq) << ErrText(sreq);
  EXPECT_EQ(sreq->challengeSecret, resp.challengeSecret);
  // Verification needs the same domain and payload type that were used for signing, and the
  // initiator's public key.
  EXPECT_TRUE(unsea::VerifySignature(kPeerSessionRequestDomain, static_cast<const PeerSessionRequestPayload&>(*sreq),
                                     sreq->signature, a_.id.ServerPub()));

  PeerSessionResponse grant;
  grant.version = 1;
  grant.sessionId = Random(20);
  grant.sessionToken = Random(21);
  grant.initiatorNodeId = a_.id.NodeID();
  grant.responderNodeId = b_.id.NodeID();
  grant.selectedProtocol = "qel-mesh/1";
  grant.issuedAt = kNow;
  // Exactly the longest life allowed when the options set no maximum, as is the case here.
  grant.expiresAt = kNow + 15 * kMinute;
  grant.signature = *b_.id.Sign(kPeerSessionResponseDomain, static_cast<const PeerSessionResponsePayload&>(grant));
  PeerSessionResponseValidationOptions so;
  so.now = FromUnixMilli(kNow);
  so.request = *sreq;
  so.responderAdvertisement = b_.ad;
  so.advertisementOptions = peertest::AdOptions();
  EXPECT_EQ(ErrText(ValidatePeerSessionResponse(ctx_, grant, so)), "");
  PeerSessionResponse longer = grant;
  // The grant is not signed again, yet the window error is expected, so the time check comes
  // before the signature check.
  longer.expiresAt += 1;  // over the default 15 minutes
  EXPECT_EQ(ErrText(ValidatePeerSessionResponse(ctx_, longer, so)), "peer time window exceeds the configured maximum");
  PeerSessionResponse tampered = grant;
  // The new token is as well formed as the old one. Only the signature, which covers the token,
  // shows that the responder did not issue it.
  tampered.sessionToken = Random(22);
  EXPECT_EQ(ErrText(ValidatePeerSessionResponse(ctx_, tampered, so)), "peer session response signature is invalid");

  // Signing one request over the grant.
  auto creds = NewMeshRequestCredentials(a_.id, grant, "POST", "/api/mesh/v1/x", "body", FromUnixMilli(kNow),
                                         Random(30), "req-1");
  ASSERT_TRUE(creds) << ErrText(creds);
  EXPECT_EQ(creds->sessionToken, grant.sessionToken);
  EXPECT_EQ(creds->timestamp, kNow);
  // Rebuilds the signed statement from the same inputs. Method, target, body, time, nonce and
  // request id must all equal those given to the credentials, or the signature would not verify.
  auto auth = NewMeshRequestAuth(grant.sessionId, a_.id.NodeID(), b_.id.NodeID(), "POST", "/api/mesh/v1/x", "body",
                                 kNow, Random(30), "req-1");
  EXPECT_TRUE(unsea::VerifySignature(kMeshRequestAuthDomain, *auth, creds->signature, a_.id.ServerPub()));
  EXPECT_EQ(ErrText(NewMeshRequestCredentials(b_.id, grant, "POST", "/api/mesh/v1/x", "", FromUnixMilli(kNow),
                                              Random(30), "req-1")),
            "peer session belongs to a different initiator");
  // The lower-level signing step refuses a foreign identity too, so a caller that skips the
  // credentials builder meets the same rule.
  EXPECT_EQ(ErrText(SignMeshRequestAuth(b_.id, *auth)), "mesh request auth belongs to a different initiator");
}

}  // namespace
}  // namespace qel::mesh
