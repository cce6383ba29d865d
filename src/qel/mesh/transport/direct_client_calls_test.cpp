// DirectClient envelope forwarding, authenticated JSON calls and the
// alternate path of Group V2 calls.

#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/direct_client_testing.hpp"

namespace qel::mesh::transport {
namespace {

using namespace testing;

// A root context with no deadline or cancellation of its own, so a deadline seen in the transport
// log was set by the client. The cancellation test derives its own child from it and leaves this
// one untouched for the other tests.
const Context kBG = Context::Background();

// A JSON object body of exactly n bytes.
std::string JSONOfSize(size_t n) {
  std::string head = R"({"pad":")";
  std::string tail = R"("})";
  // The frame takes 8 + 2 = 10 bytes, so n = 100 gives 90 pad characters. n must be at least 10:
  // below that the unsigned subtraction wraps and the string constructor throws.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// ---- envelope forwarding ----

TEST_F(DirectClientTest, ForwardReturnsTheSignedReceipt) {
  // The destination's signed receipt, which callers decode and bind.
  DeliveryReceipt receipt;
  // p refers to the payload part of receipt itself, so each assignment below fills the object that
  // is later encoded.
  DeliveryReceiptPayload& p = receipt;
  p.version = 1;
  p.schema = std::string(kDeliveryReceiptSchema);
  p.status = std::string(kDeliveryReceiptStatusDurable);
  p.envelopeId = std::string(64, 'a');
  p.payloadHash = std::string(64, 'b');
  p.targetType = "dm";
  p.targetNodeId = b_->id.NodeID();
  p.durableAt = kT0;
  p.expiresAt = kT0 + 3'600'000;
  p.resultHash = std::string(64, 'c');
  p.responderNodeId = b_->id.NodeID();
  p.responderServerPub = b_->id.ServerPub();
  // The signature covers p as it stands at this moment, so every payload field has to be set
  // above. A field changed after this line would no longer match the signature and the validation
  // further down would fail.
  receipt.signature = b_->id.Sign(kDeliveryReceiptDomain, p).value();
  const std::string receiptBody = EncodeDeliveryReceipt(receipt).value();
  // The false argument leaves out the Cache-Control: no-store header. Forwarding accepts such an
  // answer, while the authenticated JSON calls refuse it, as the "cacheable" case below shows.
  b_->PeerRoute([&](const Request&) { return JSONResponse(201, receiptBody, false); });

  auto c = NewClient();
  // This id differs from the one in the receipt, and the call still succeeds. Forward does not
  // bind the receipt to the envelope; that is left to the caller, who does it with
  // ValidateDeliveryReceipt as below.
  const std::string envelope = R"({"envelopeId":"e1"})";
  ForwardOutcome out = c->Forward(kBG, Target(b_), envelope);
  // gtest evaluates the streamed text only when the assertion fails, so err is not dereferenced on
  // success. The same pattern is used throughout.
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.result.classification, ForwardClassification::kDurable);
  EXPECT_EQ(out.result.httpStatus, 201);
  EXPECT_EQ(out.result.code, "");
  // The receipt comes back as the exact text the relay sent, not decoded and encoded again, so the
  // caller can check the signature on what was received.
  EXPECT_EQ(out.result.receipt, receiptBody);
  EXPECT_EQ(out.result.advertisement, b_->ad);
  EXPECT_FALSE(out.result.OutboxFailure().has_value());
  ASSERT_EQ(Successes().size(), 1u);
  EXPECT_EQ(Successes()[0], b_->ad);

  auto decoded = DecodeDeliveryReceipt(out.result.receipt);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // The expectation is built from what the caller knows about the delivery. Its now equals
  // durableAt and lies 3,600,000 ms, one hour, before expiresAt, so the receipt is inside its
  // lifetime.
  DeliveryReceiptExpectation want;
  want.identity = DeliveryIdentity{p.envelopeId, "dm", b_->id.NodeID()};
  want.payloadHash = p.payloadHash;
  want.responderNodeID = b_->id.NodeID();
  want.expiresAt = FromUnixMilli(p.expiresAt);
  want.now = FromUnixMilli(kT0);
  EXPECT_TRUE(ValidateDeliveryReceipt(*decoded, want).has_value());

  // The request as the relay saw it: signed (the relay checked), with the
  // fixed headers, the body unchanged.
  auto seen = b_->PeerRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/mesh/v1/envelopes/forward");
  EXPECT_EQ(seen[0].body, envelope);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[0].headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(seen[0].headers.Get("X-Qel-Mesh-Timestamp"), std::to_string(kT0));
  EXPECT_TRUE(seen[0].headers.Get("Authorization").starts_with("Bearer "));
}

TEST_F(DirectClientTest, ForwardPayloadChecksBeforeAnyTraffic) {
  auto c = NewClient();
  // One byte over the limit is enough for the refusal, and the body is not even JSON, so the size
  // is what gets reported. The result still names the advertisement of the target although nothing
  // was sent.
  ForwardOutcome tooLarge = c->Forward(kBG, Target(b_), std::string(kMaxForwardPayloadBytes + 1, 'x'));
  EXPECT_EQ(FE(tooLarge.err).code, "payload_too_large");
  EXPECT_EQ(FE(tooLarge.err).classification, ForwardClassification::kPermanent);
  EXPECT_EQ(tooLarge.result.advertisement, b_->ad);
  EXPECT_EQ(tooLarge.err->Text(),
            "mesh direct forward payload_too_large: mesh forward payload exceeds the protocol body limit");
  ForwardOutcome empty = c->Forward(kBG, Target(b_), "");
  EXPECT_EQ(FE(empty.err).code, "empty_payload");
  // The flag is true here because the same empty payload would be refused again. For an
  // unreachable target, further down, it is false.
  EXPECT_EQ(empty.result.OutboxFailure(), (OutboxFailure{"empty_payload", true}));
  Context ended = kBG.WithCancel();
  // Cancelled before the call, so the client has to notice the ended context before its first
  // request. The empty transport log checked below covers all three refused calls.
  ended.Cancel();
  ForwardOutcome canceled = c->Forward(ended, Target(b_), "{}");
  EXPECT_EQ(FE(canceled.err).code, "request_canceled");
  EXPECT_EQ(FE(canceled.err).classification, ForwardClassification::kRetryable);
  EXPECT_TRUE(TransportLog().empty());

  // Exactly the limit is sent.
  ForwardOutcome atLimit = c->Forward(kBG, Target(b_), JSONOfSize(kMaxForwardPayloadBytes));
  ASSERT_FALSE(atLimit.err) << atLimit.err->Text();
  EXPECT_EQ(b_->PeerRequests().back().body.size(), kMaxForwardPayloadBytes);
}

TEST_F(DirectClientTest, ForwardRetriesOnceAfterARefusedSession) {
  auto c = NewClient();
  std::atomic<int> refusals{1};
  b_->PeerRoute([&](const Request&) {
    // The counter is compared before it is lowered: with 1, the first request sees 1 and gets the
    // 401, the second sees 0 and is accepted, and later ones see negative values. It is captured
    // by reference, so assigning it further down arms the same handler again.
    if (refusals-- > 0) return base::http::ProblemReply(401, "peer_unauthorized", "Session unknown.");
    return JSONResponse(201, R"({"receipt":"stored"})", false);
  });
  ForwardOutcome out = c->Forward(kBG, Target(b_), "{}");
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(b_->peerHits, 2);
  EXPECT_EQ(b_->challengeHits, 2);  // a new handshake for the retry
  EXPECT_EQ(b_->identityHits, 2);   // and a new live verification
  // Two requests were made, but only the accepted one counts as a success.
  EXPECT_EQ(Successes().size(), 1u);

  // A second refusal ends the call.
  refusals = 2;
  ForwardOutcome twice = c->Forward(kBG, Target(b_), "{}");
  EXPECT_EQ(FE(twice.err).code, "peer_unauthorized");
  EXPECT_EQ(twice.result.httpStatus, 401);
  EXPECT_EQ(twice.result.classification, ForwardClassification::kPermanent);
  EXPECT_EQ(twice.result.advertisement, b_->ad);
  // 2 + 2 = 4: the refused request and its single retry, with no third attempt.
  EXPECT_EQ(b_->peerHits, 4);

  // A 409 is retried only for "peer_state_conflict".
  refusals = 0;
  std::atomic<int> conflicts{1};
  // Captured by reference, so the handler sends whatever code is stored when the request arrives.
  // The second conflict below needs only a new value here, not a new route.
  std::string conflictCode = "peer_state_conflict";
  b_->PeerRoute([&](const Request&) {
    if (conflicts-- > 0) return base::http::ProblemReply(409, conflictCode, "Conflict.");
    return JSONResponse(201, R"({"receipt":"stored"})", false);
  });
  EXPECT_FALSE(c->Forward(kBG, Target(b_), "{}").err);
  // 4 + 2 = 6: the conflict and the retry that was accepted.
  EXPECT_EQ(b_->peerHits, 6);
  conflicts = 1;
  conflictCode = "route_stale";
  ForwardOutcome stale = c->Forward(kBG, Target(b_), "{}");
  EXPECT_EQ(FE(stale.err).code, "route_stale");
  EXPECT_EQ(FE(stale.err).classification, ForwardClassification::kRetryable);
  // 6 + 1 = 7: no retry inside the call, although the failure is classified as retryable. The
  // classification tells the caller that a later call may succeed; it does not drive the retry
  // within this one.
  EXPECT_EQ(b_->peerHits, 7);
}

TEST_F(DirectClientTest, ForwardAnswersThatAreNotReceipts) {
  struct Case {
    std::string name;
    Response answer;
    std::string code;
    ForwardClassification cls;
    // Left empty where the test does not check the cause.
    std::string cause;
  };
  // With 200 or 201 the client goes on to judge the body, so a bad one is an invalid response and
  // retryable. The 202 carries a well-formed object and is still a permanent rejection. The
  // 70,000-byte body is a valid object too, so only its size can fail it. The 503 keeps the code
  // the relay chose.
  std::vector<Case> cases = {
      {"empty object", JSONResponse(201, "{}", false), "target_response_invalid", ForwardClassification::kRetryable,
       "durable receipt must be a non-empty JSON object"},
      {"text", Response::Text(200, "stored"), "target_response_invalid", ForwardClassification::kRetryable,
       "mesh success response must use application/json"},
      {"empty body", JSONResponse(200, "", false), "target_response_invalid", ForwardClassification::kRetryable,
       "durable receipt body is empty"},
      {"array", JSONResponse(200, "[1]", false), "target_response_invalid", ForwardClassification::kRetryable, ""},
      {"too large", JSONResponse(200, JSONOfSize(70000), false), "target_response_invalid",
       ForwardClassification::kRetryable, "mesh response exceeds its encoded body limit"},
      {"accepted", JSONResponse(202, R"({"queued":true})", false), "target_rejected", ForwardClassification::kPermanent,
       ""},
      {"unavailable", base::http::ProblemReply(503, "destination_delivery_unavailable", "Later.", 1000),
       "destination_delivery_unavailable", ForwardClassification::kRetryable, ""},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy for the handler to own, so that the route does not depend on the loop variable.
    Response answer = tc.answer;
    b_->PeerRoute([answer](const Request&) { return answer; });
    ForwardOutcome out = c->Forward(kBG, Target(b_), "{}");
    const ForwardError& fe = FE(out.err);
    EXPECT_EQ(fe.code, tc.code);
    EXPECT_EQ(fe.classification, tc.cls);
    // The status is kept even when the body is what failed: the text answer reports 200 together
    // with its error.
    EXPECT_EQ(out.result.httpStatus, answer.status);
    if (!tc.cause.empty()) {
      EXPECT_EQ(fe.cause->Text(), tc.cause);
    }
  }
  // Some of these answers had status 200 or 201, so a success is recorded only once the body has
  // been accepted, not when the status arrives.
  EXPECT_TRUE(Successes().empty());
}

TEST_F(DirectClientTest, ForwardToAnUnreachableRelay) {
  auto c = NewClient();
  b_->unreachable = true;
  // Deadlines are taken on the real steady clock, not on the test clock. The two readings bracket
  // the call, because the exact moment at which the client computed its deadline is not known
  // here.
  const auto calledAt = std::chrono::steady_clock::now();
  ForwardOutcome out = c->Forward(kBG, Target(b_), "{}");
  const auto returnedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(FE(out.err).code, "target_unreachable");
  // Zero means that no HTTP answer arrived.
  EXPECT_EQ(FE(out.err).httpStatus, 0);
  EXPECT_EQ(out.result.OutboxFailure(), (OutboxFailure{"target_unreachable", false}));
  // The whole call ran under the direct attempt deadline, and a silent
  // relay is given up at the connect bound, well inside it.
  auto log = TransportLog();
  ASSERT_FALSE(log.empty());
  ExpectDeadlineWithin(log.back().deadline, calledAt, returnedAt, 10s);
  EXPECT_EQ(log.back().connectTimeout, std::optional<std::chrono::milliseconds>(3s));
  DirectClientOptions o = Options();
  o.directAttemptTimeout = 2s;
  // The connect bound is the smaller of 3 s and the attempt timeout: 3 s with the default 10 s
  // attempt, 2 s with this one.
  EXPECT_EQ(NewClient(o)->connectTimeout(), 2s);  // never beyond the attempt
}

// ---- authenticated JSON calls ----

TEST_F(DirectClientTest, AuthenticatedPostAndGet) {
  auto c = NewClient();
  // Without a third argument JSONResponse adds Cache-Control: no-store, which authenticated calls
  // require of a successful answer.
  b_->PeerRoute([](const Request& r) {
    if (r.method == "GET") return JSONResponse(200, R"({"key":"k1","type":"inbox_key"})");
    return JSONResponse(201, R"({"stored":true})");
  });
  // The last argument is the caller's limit on the answer size; 0 means that the limit of the path
  // applies.
  AuthenticatedJSONOutcome post =
      c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/dht/store-record", R"({"record":1})", 0);
  ASSERT_FALSE(post.err) << post.err->Text();
  EXPECT_EQ(post.result, (AuthenticatedJSONResult{201, R"({"stored":true})", b_->ad}));

  // The escaped plus sign must reach the relay as %2B. Decoding and encoding the query again could
  // change the text that was signed.
  const std::string target = "/api/mesh/v1/groups/inbox-transport-key?groupId=g1&inbox=i%2B1";
  AuthenticatedJSONOutcome get = c->GetAuthenticatedJSON(kBG, Target(b_), target, 0);
  ASSERT_FALSE(get.err) << get.err->Text();
  EXPECT_EQ(get.result.httpStatus, 200);
  auto seen = b_->PeerRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[1].headers.Has("Content-Type"));
  EXPECT_EQ(seen[1].target, target);  // signed exactly as sent: the relay checked
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(Successes().size(), 2u);
  EXPECT_EQ(b_->challengeHits, 1);  // one session for both calls

  // Refused paths never reach the network.
  size_t before = TransportLog().size();
  EXPECT_EQ(FE(c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/a/../b", "{}", 0).err).code,
            "mesh_request_path_invalid");
  // This query names b before a, while the accepted target above has its parameters in order. The
  // client refuses the target instead of reordering it.
  auto badGet = c->GetAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/x?b=1&a=2", 0);
  EXPECT_EQ(FE(badGet.err).code, "mesh_request_path_invalid");
  EXPECT_EQ(FE(badGet.err).cause->Text(), "authenticated mesh request target is invalid");
  EXPECT_EQ(FE(badGet.err).classification, ForwardClassification::kPermanent);
  auto empty = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/dht/find-node", "", 0);
  EXPECT_EQ(FE(empty.err).code, "empty_payload");
  // A failed authenticated call leaves the whole result at its default, advertisement included.
  // Forward differs here: it fills in the advertisement even for a payload it refuses.
  EXPECT_EQ(empty.result, AuthenticatedJSONResult{});
  EXPECT_EQ(TransportLog().size(), before);

  // The 401-then-retry rule holds for GET too.
  std::atomic<int> refusals{1};
  b_->PeerRoute([&](const Request&) {
    if (refusals-- > 0) return base::http::ProblemReply(401, "peer_unauthorized", "Session unknown.");
    return JSONResponse(200, R"({"ok":true})");
  });
  EXPECT_FALSE(c->GetAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/profiles/abc", 0).err);
  // 1 + 1 = 2: the GET first used the session left by the earlier calls, and the 401 made the
  // client shake hands again before the retry.
  EXPECT_EQ(b_->challengeHits, 2);
}

TEST_F(DirectClientTest, AuthenticatedRequestAndAnswerLimits) {
  auto c = NewClient();
  // Shared with the handler by reference, so each step below sets the answer before its call.
  std::string answer;
  b_->PeerRoute([&](const Request&) { return JSONResponse(200, answer); });

  // The same body is used on two paths to show that the request limit depends on the path: one
  // byte too many for the catalog page, accepted for group operations.
  const std::string overOneMiB = JSONOfSize(kMaxAuthenticatedRequestBytes + 1);
  auto page = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/catalog/page", overOneMiB, 0);
  EXPECT_EQ(FE(page.err).code, "payload_too_large");
  EXPECT_EQ(FE(page.err).cause->Text(), "authenticated mesh request exceeds the protocol body limit");
  // The call above was refused before sending, so the empty answer did not matter. The next one
  // reaches the relay and needs a non-empty object.
  answer = R"({"ok":true})";
  auto ops = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/groups/operations", overOneMiB, 0);
  EXPECT_FALSE(ops.err) << ops.err->Text();
  // The larger allowance of this path has its own end, and one byte beyond it is refused.
  auto huge = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/groups/operations",
                                       std::string(kMaxLargeGroupRequestBytes + 1, 'x'), 0);
  EXPECT_EQ(FE(huge.err).code, "payload_too_large");

  struct Case {
    std::string method;
    std::string path;
    int64_t limit;
    size_t answerBytes;
    bool ok;
  };
  // The limit in force is the smaller of the caller's value and the maximum of the path, and 0
  // selects that maximum. Asking for 2,000,000 on find-node therefore still refuses 1,048,577
  // bytes, while the transit path accepts that size with 0. Limits are inclusive: with 100, an
  // answer of 100 bytes passes and one of 101 fails.
  const Case cases[] = {
      {"POST", "/api/mesh/v1/profile-queries", 16384, 16384, true},
      {"POST", "/api/mesh/v1/profile-queries", 16384, 20000, false},
      {"POST", "/api/mesh/v1/dht/find-node", 0, 1048576, true},
      {"POST", "/api/mesh/v1/dht/find-node", 0, 1048577, false},
      {"POST", "/api/mesh/v1/dht/find-node", 2000000, 1048577, false},
      {"POST", "/api/mesh/v1/groups/transit", 0, 1048577, true},
      {"GET", "/api/mesh/v1/profiles/abc", 2000000, 1048576, true},
      {"GET", "/api/mesh/v1/profiles/abc", 2000000, 1048577, false},
      {"GET", "/api/mesh/v1/profiles/abc", 100, 100, true},
      {"GET", "/api/mesh/v1/profiles/abc", 100, 101, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {} limit {} answer {}", tc.method, tc.path, tc.limit, tc.answerBytes));
    answer = JSONOfSize(tc.answerBytes);
    auto out = tc.method == "GET" ? c->GetAuthenticatedJSON(kBG, Target(b_), tc.path, tc.limit)
                                  : c->PostAuthenticatedJSON(kBG, Target(b_), tc.path, "{}", tc.limit);
    if (tc.ok) {
      EXPECT_FALSE(out.err) << out.err->Text();
      EXPECT_EQ(out.result.body.size(), tc.answerBytes);
    } else {
      EXPECT_EQ(FE(out.err).code, "target_response_invalid");
      EXPECT_EQ(FE(out.err).cause->Text(), "mesh response exceeds its encoded body limit");
      // A body that is too large is not handed back in part; the result stays at its default.
      EXPECT_EQ(out.result, AuthenticatedJSONResult{});
    }
  }
}

TEST_F(DirectClientTest, AuthenticatedAnswersMustBeFreshObjects) {
  struct Case {
    std::string name;
    Response answer;
    std::string code;
    std::string cause;
  };
  // Built by hand to have neither body nor content headers. A 204 is reported as an empty body,
  // not taken as success.
  Response noBody;
  noBody.status = 204;
  // The first case has a body that would pass, so only the missing no-store header can fail it.
  // The second has the header and fails on its empty object. The last shows that an error answer
  // keeps the code the relay chose.
  std::vector<Case> cases = {
      {"cacheable", JSONResponse(200, R"({"ok":true})", false), "target_response_invalid",
       "authenticated mesh response must use Cache-Control: no-store"},
      {"empty object", JSONResponse(200, "{}"), "target_response_invalid",
       "authenticated mesh response must be a non-empty JSON object"},
      {"no content", noBody, "target_response_invalid", "authenticated mesh response body is empty"},
      {"unavailable", base::http::ProblemReply(503, "mesh_dht_unavailable", "Later."), "mesh_dht_unavailable", ""},
  };
  auto c = NewClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response answer = tc.answer;
    b_->PeerRoute([answer](const Request&) { return answer; });
    auto out = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/dht/find-node", "{}", 0);
    EXPECT_EQ(FE(out.err).code, tc.code);
    EXPECT_EQ(FE(out.err).httpStatus, answer.status);
    if (!tc.cause.empty()) {
      EXPECT_EQ(FE(out.err).cause->Text(), tc.cause);
    }
  }
}

// ---- the alternate path of Group V2 calls ----

class RecordingFallback final : public AuthenticatedJSONFallback {
 public:
  // Records what the client hands over and answers with next, without any traffic. The lock covers
  // both the list and the read of next. The tests look at calls without it, after the client call
  // has returned.
  Answer FallbackAuthenticatedJSON(const Context&, std::string_view method, const ForwardTarget&, std::string_view path,
                                   std::string body, int64_t answerLimit, const Error& directFailure) override {
    std::lock_guard lk(mu);
    // Method, path and failure text are copied because the views and the reference are only lent
    // for this call; the tests read the records after it has ended.
    calls.push_back(Call{std::string(method), std::string(path), std::move(body), answerLimit, directFailure.Text()});
    return next;
  }
  struct Call {
    std::string method, path, body;
    int64_t answerLimit;
    std::string failure;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Given for each call until a test changes it. Left at its default it declines, and the client
  // then returns the direct failure.
  Answer next;
};

TEST_F(DirectClientTest, GroupCallsFallBackAndRememberThePath) {
  auto c = NewClient();
  auto fallback = std::make_shared<RecordingFallback>();
  fallback->next.handled = true;
  fallback->next.result = AuthenticatedJSONResult{200, R"({"via":"transit"})", b_->ad};
  c->SetAuthenticatedJSONFallback(fallback);
  b_->unreachable = true;

  const std::string path = "/api/mesh/v1/groups/deliver";
  const auto calledAt = std::chrono::steady_clock::now();
  auto first = c->PostAuthenticatedJSON(kBG, Target(b_), path, R"({"batch":1})", 0);
  const auto returnedAt = std::chrono::steady_clock::now();
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.result.body, R"({"via":"transit"})");
  ASSERT_EQ(fallback->calls.size(), 1u);
  EXPECT_EQ(fallback->calls[0].body, R"({"batch":1})");
  EXPECT_TRUE(fallback->calls[0].failure.starts_with("mesh direct forward target_unreachable: "))
      << fallback->calls[0].failure;
  // The direct attempt of a Group path had 3 s.
  auto log = TransportLog();
  ASSERT_FALSE(log.empty());
  // The last request was the handshake challenge, so the direct attempt ended before the call
  // itself could be sent.
  EXPECT_EQ(log.back().path, kPeerChallengePath);
  ExpectDeadlineWithin(log.back().deadline, calledAt, returnedAt, 3s);

  // A preference belongs to one node, server key, method and path, so a failure on this path does
  // not divert calls to other paths of the same node.
  DirectClient::GroupFallbackKey key{b_->ad.nodeId, b_->ad.serverPub, "", "POST", path};
  ASSERT_TRUE(c->GroupFallbackPreference(key).has_value());
  // The stored time is the expiry, 30,000 ms after the recording on the test clock.
  EXPECT_EQ(*c->GroupFallbackPreference(key), FromUnixMilli(clock_.Peek() + 30'000));

  // For 30 s the alternate path goes first, whatever the query.
  size_t before = TransportLog().size();
  auto second = c->PostAuthenticatedJSON(kBG, Target(b_), path, R"({"batch":2})", 0);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(fallback->calls.size(), 2u);
  // No direct attempt was made this time, so the client hands over a failure of its own wording in
  // place of a transport error.
  EXPECT_TRUE(
      fallback->calls[1].failure.ends_with("recent direct transport failure; verified alternate path available"));
  EXPECT_EQ(TransportLog().size(), before);

  // Afterwards the direct path is tried again; its success forgets the entry.
  clock_.Advance(30'000);
  b_->unreachable = false;
  auto direct = c->PostAuthenticatedJSON(kBG, Target(b_), path, R"({"batch":3})", 0);
  ASSERT_FALSE(direct.err) << direct.err->Text();
  EXPECT_EQ(direct.result.body, R"({"ok":true})");
  EXPECT_EQ(fallback->calls.size(), 2u);
  EXPECT_EQ(c->GroupFallbackPreferenceCount(), 0u);
}

TEST_F(DirectClientTest, OnlyLocallyObservedReachFailuresFallBack) {
  auto c = NewClient();
  auto fallback = std::make_shared<RecordingFallback>();
  c->SetAuthenticatedJSONFallback(fallback);

  // A non-Group path is still offered (the fallback declines), with the 10 s
  // direct deadline and no preference.
  b_->unreachable = true;
  const auto calledAt = std::chrono::steady_clock::now();
  auto dht = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/dht/find-node", "{}", 0);
  const auto returnedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(FE(dht.err).code, "target_unreachable");
  // This one call is the baseline for the rest of the test. The checks below expect the count to
  // stay at 1, so a call handed over by mistake shows as 2.
  EXPECT_EQ(fallback->calls.size(), 1u);
  EXPECT_EQ(c->GroupFallbackPreferenceCount(), 0u);
  ASSERT_FALSE(TransportLog().empty());
  ExpectDeadlineWithin(TransportLog().back().deadline, calledAt, returnedAt, 10s);
  b_->unreachable = false;

  // Answers of the target are never handed over: not its 5xx, not a refusal,
  // and not a code it chose to look like a reach failure.
  fallback->next.handled = true;
  fallback->next.result = AuthenticatedJSONResult{200, R"({"via":"transit"})", b_->ad};
  struct Case {
    Response answer;
    std::string code;
  };
  // The plain text 503 has no code of its own, so the client supplies target_unavailable. Two
  // cases use codes that resemble the client's own reach and handshake failures. The code
  // therefore cannot decide on the fallback; what counts is whether the client observed the
  // failure itself or the target reported it.
  const Case cases[] = {
      {base::http::ProblemReply(503, "group_home_unavailable", "Later."), "group_home_unavailable"},
      {Response::Error(503, "down"), "target_unavailable"},
      {base::http::ProblemReply(401, "peer_unauthorized", "No."), "peer_unauthorized"},
      {base::http::ProblemReply(503, "target_unreachable", "Pretend."), "target_unreachable"},
      {base::http::ProblemReply(400, "peer_handshake_response_invalid", "Pretend."), "peer_handshake_response_invalid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    Response answer = tc.answer;
    b_->PeerRoute([answer](const Request&) { return answer; });
    auto out = c->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/groups/submit", "{}", 0);
    EXPECT_EQ(FE(out.err).code, tc.code);
    EXPECT_EQ(fallback->calls.size(), 1u);
    EXPECT_EQ(c->GroupFallbackPreferenceCount(), 0u);
  }
  // The same holds for a code the target chose during the handshake.
  b_->Intercept([](const Request& r) -> std::optional<Response> {
    // Only the challenge is answered here; an empty optional leaves other requests to their usual
    // handling.
    if (r.path != kPeerChallengePath) return std::nullopt;
    return base::http::ProblemReply(503, "target_unreachable", "Pretend.");
  });
  // A new client holds no session, so its call has to begin with the handshake that is intercepted
  // above.
  auto c2 = NewClient();
  c2->SetAuthenticatedJSONFallback(fallback);
  auto out = c2->PostAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/groups/submit", "{}", 0);
  EXPECT_EQ(FE(out.err).code, "target_unreachable");
  EXPECT_EQ(fallback->calls.size(), 1u);
  EXPECT_EQ(c2->GroupFallbackPreferenceCount(), 0u);
}

TEST_F(DirectClientTest, FailingPreferredPathIsForgotten) {
  auto c = NewClient();
  auto fallback = std::make_shared<RecordingFallback>();
  c->SetAuthenticatedJSONFallback(fallback);
  const std::string path = "/api/mesh/v1/groups/settlements";
  DirectClient::GroupFallbackKey key{b_->ad.nodeId, b_->ad.serverPub, "", "POST", path};

  // Permanent failure of the preferred path: returned, no direct attempt.
  c->RecordGroupFallbackPreference(key);
  fallback->next.handled = true;
  fallback->next.err = ForwardFailure(ForwardClassification::kPermanent, "transit_rejected", "no route").ToError();
  auto permanent = c->PostAuthenticatedJSON(kBG, Target(b_), path, "{}", 0);
  EXPECT_EQ(FE(permanent.err).code, "transit_rejected");
  EXPECT_EQ(c->GroupFallbackPreferenceCount(), 0u);
  EXPECT_TRUE(TransportLog().empty());

  // A passing failure: the direct attempt follows, once, and its failure is
  // returned without a second try of the alternate path.
  c->RecordGroupFallbackPreference(key);
  // Only the error is replaced; handled stays true. The alternate path thus reports a failure of
  // its own and does not decline the call.
  fallback->next.err = ForwardFailure(ForwardClassification::kRetryable, "transit_unavailable", "busy").ToError();
  b_->unreachable = true;
  auto retried = c->PostAuthenticatedJSON(kBG, Target(b_), path, "{}", 0);
  EXPECT_EQ(FE(retried.err).code, "target_unreachable");
  // 1 + 1 = 2: this call tried the alternate path once, as the preferred path, and did not return
  // to it after the direct attempt failed.
  EXPECT_EQ(fallback->calls.size(), 2u);
  EXPECT_EQ(c->GroupFallbackPreferenceCount(), 0u);

  // A GET of a Group path with a query gets 3 s directly.
  const auto calledAt = std::chrono::steady_clock::now();
  // No preference exists for this method and path, so the direct attempt goes first and the
  // fallback follows. The fallback still answers with its busy error, which replaces the direct
  // target_unreachable.
  auto get = c->GetAuthenticatedJSON(kBG, Target(b_), "/api/mesh/v1/groups/inbox-transport-key?groupId=g", 0);
  const auto returnedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(FE(get.err).code, "transit_unavailable");  // the alternate path handled it
  ASSERT_FALSE(TransportLog().empty());
  ExpectDeadlineWithin(TransportLog().back().deadline, calledAt, returnedAt, 3s);
}

TEST_F(DirectClientTest, PreferenceMapIsBounded) {
  auto c = NewClient();
  // The keys differ only in the path, which is enough to make them separate entries.
  auto keyOf = [&](int i) {
    return DirectClient::GroupFallbackKey{std::string(64, 'a'), "pub", "", "POST",
                                          fmt::format("/api/mesh/v1/groups/p{}", i)};
  };
  for (int i = 0; i < 256; ++i) {
    c->RecordGroupFallbackPreference(keyOf(i));
    // One millisecond apart, so that each entry has its own expiry and p0 has the earliest. The
    // whole loop takes 256 ms of test time, far less than 30 s, so no entry runs out and the
    // removal below can only come from the size bound.
    clock_.Advance(1);
  }
  EXPECT_EQ(c->GroupFallbackPreferenceCount(), 256u);
  // The 257th key arrives at a full map: the oldest entry, p0, makes room for it, and p1 stays.
  c->RecordGroupFallbackPreference(keyOf(256));
  EXPECT_EQ(c->GroupFallbackPreferenceCount(), 256u);
  EXPECT_FALSE(c->GroupFallbackPreference(keyOf(0)).has_value());
  EXPECT_TRUE(c->GroupFallbackPreference(keyOf(1)).has_value());
  EXPECT_TRUE(c->GroupFallbackPreference(keyOf(256)).has_value());

  EXPECT_TRUE(IsGroupFallbackPath("/api/mesh/v1/groups/deliver"));
  // The query does not affect the decision. The transit path below is excluded although it has the
  // same prefix.
  EXPECT_TRUE(IsGroupFallbackPath("/api/mesh/v1/groups/inbox-transport-key?groupId=g"));
  EXPECT_FALSE(IsGroupFallbackPath("/api/mesh/v1/groups/transit"));
  EXPECT_FALSE(IsGroupFallbackPath("/api/mesh/v1/dht/find-node"));
}

// ---- diagnostics ----

TEST_F(DirectClientTest, DiagnosticsTraceOneCallUnderOneId) {
  auto c = NewClient();
  // Extracts the diagnostic events from captured stderr: lines without the marker or without a
  // brace are skipped, and text before the first brace is dropped as the log prefix. A line that
  // does not parse is dropped silently and shows up only as a missing event in the checks below.
  auto events = [](const std::string& log) {
    std::vector<boost::json::object> out;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      // The last line may lack a newline. For "a\nb" the first pass takes "a" and moves to 2; the
      // second finds no newline, takes "b" and moves to the end, which stops the loop.
      std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? log.size() : end + 1;
      size_t brace = line.find('{');
      if (brace == std::string::npos || line.find("mesh_diagnostic") == std::string::npos) continue;
      auto v = base::ParseJSONValue(line.substr(brace));
      if (v && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  };

  ::testing::internal::CaptureStderr();
  // Enabled only after the capture has begun and disabled before it is read, so the events of this
  // one call are what the capture holds. The switch is not tied to the client, so leaving it on
  // would affect later calls.
  base::SetDiagnosticsEnabled(true);
  ForwardOutcome out = c->Forward(kBG, Target(b_), "{}");
  base::SetDiagnosticsEnabled(false);
  // Reading the text also ends the capture. It has to happen before the assertion on the next
  // line, which leaves the test on failure and would otherwise leave stderr redirected.
  std::vector<boost::json::object> lines = events(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(out.err) << out.err->Text();

  // The names keep their duplicates because they are counted. The trace ids collapse, so a set of
  // size one means that all the events share one id.
  std::multiset<std::string> names;
  std::set<std::string> traces;
  for (const auto& e : lines) {
    names.insert(std::string(e.at("event").as_string()));
    // The at calls throw when a key is absent, so an event without a trace id fails the test here
    // and is not passed over.
    traces.insert(std::string(e.at("fields").as_object().at("traceId").as_string()));
  }
  for (std::string want : {"transport_node_lock_wait", "transport_node_lock_acquired",
                           "transport_identity_fetch_complete", "transport_identity_complete",
                           "transport_session_complete", "transport_rpc_complete", "transport_direct_complete"}) {
    EXPECT_GE(names.count(want), 1u) << want;
  }
  // An exact count, unlike the events above, which only need to appear at least once.
  EXPECT_EQ(names.count("transport_handshake_complete"), 2u);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces.begin()->starts_with("transport-"));

  const boost::json::object* direct = nullptr;
  for (const auto& e : lines) {
    // The pointer leads into lines, which must stay alive and unchanged while direct is used. If
    // the event appeared more than once, the last one would be checked.
    if (e.at("event").as_string() == "transport_direct_complete") direct = &e.at("fields").as_object();
  }
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->at("path").as_string(), "/api/mesh/v1/envelopes/forward");
  EXPECT_EQ(direct->at("method").as_string(), "POST");
  // Boost.JSON may hold an integer as signed or unsigned; to_number accepts either, while as_int64
  // would insist on the signed kind.
  EXPECT_EQ(direct->at("httpStatus").to_number<int64_t>(), 201);
  EXPECT_EQ(direct->at("success").as_bool(), true);
  EXPECT_EQ(direct->at("targetNodeId").as_string(), b_->id.NodeID());
  EXPECT_EQ(direct->at("sourceNodeId").as_string(), local_.NodeID());
  EXPECT_EQ(direct->at("contextState").as_string(), "active");
  // The times vary from run to run, so only their presence is checked.
  EXPECT_TRUE(direct->contains("remainingMs"));
  EXPECT_TRUE(direct->contains("elapsedMs"));

  // Switched off, nothing is written.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(c->Forward(kBG, Target(b_), "{}").err);
  // Only diagnostic lines are counted, so other output on stderr does not fail this check.
  EXPECT_TRUE(events(::testing::internal::GetCapturedStderr()).empty());
}

}  // namespace
}  // namespace qel::mesh::transport
