// DirectClient construction, target verification, the session cache and
// the handshake initiator, and the request helpers.

#include "qel/mesh/transport/direct_client.hpp"

#include <thread>

#include "qel/mesh/transport/direct_client_testing.hpp"

namespace qel::mesh::transport {
namespace {

using namespace testing;

// For calls in which the end of the context plays no part. A test that needs an ended context
// derives one with WithCancel.
const Context kBG = Context::Background();

// ---- construction ----

TEST_F(DirectClientTest, OptionDefaultsAndLimits) {
  // 120 s is still accepted as a challenge TTL, while 121 s for the session request falls back to
  // 60 s and is not cut down to 120 s. A response limit of 65537 bytes comes out as 65536.
  DirectClientOptions o = Options();
  o.challengeTTL = 120s;
  o.sessionRequestTTL = 121s;
  o.maxForwardResponseBytes = 65537;
  auto c = NewClient(o);
  EXPECT_EQ(c->challengeTTL(), 120s);
  EXPECT_EQ(c->sessionRequestTTL(), 60s);
  EXPECT_EQ(c->maxForwardResponseBytes(), 65536);
  EXPECT_EQ(c->maxCachedSessions(), 256);
  EXPECT_EQ(c->requestTimeout(), 20s);
  EXPECT_EQ(c->directAttemptTimeout(), 10s);
  EXPECT_EQ(c->sessionRefreshBefore(), 30s);
  EXPECT_FALSE(c->hasOwnIdentityClient());

  // A negative TTL falls back to 60 s as well, and a response limit of exactly 65536 is kept.
  o.challengeTTL = -1ms;
  o.maxForwardResponseBytes = 65536;
  o.maxCachedSessions = 32;
  // Without a verifier from the options the client makes one of its own, which
  // hasOwnIdentityClient reports.
  o.identityVerifier = nullptr;
  auto d = NewClient(o);
  EXPECT_EQ(d->challengeTTL(), 60s);
  EXPECT_EQ(d->maxForwardResponseBytes(), 65536);
  EXPECT_EQ(d->maxCachedSessions(), 32);
  EXPECT_TRUE(d->hasOwnIdentityClient());
}

// Create reports each refusal as an error value with its own text, so a caller can tell a missing
// identity, a missing advertisement source and a foreign advertisement apart.
TEST_F(DirectClientTest, ConstructionRefusals) {
  auto noIdentity = DirectClient::Create(unsea::SigningIdentity(), Options());
  ASSERT_FALSE(noIdentity.has_value());
  EXPECT_EQ(noIdentity.error().Text(), "mesh direct client requires a signing identity");

  DirectClientOptions o = Options();
  o.localAdvertisement = nullptr;
  auto noSource = DirectClient::Create(local_, o);
  ASSERT_FALSE(noSource.has_value());
  EXPECT_EQ(noSource.error().Text(), "mesh direct client requires a local advertisement source");

  // The options are built afresh because the previous step removed the advertisement source, which
  // would be refused first.
  o = Options();
  RelayAdvertisement foreign = localAd_;
  // Only the server key is exchanged and the node id stays, which shows that a matching node id
  // alone does not prove ownership.
  foreign.serverPub = b_->id.ServerPub();
  o.localAdvertisement = [foreign] { return foreign; };
  auto mismatch = DirectClient::Create(local_, o);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "mesh direct client local advertisement does not belong to its signing identity");
}

// ---- endpoint choice and target verification ----

TEST_F(DirectClientTest, EndpointChoice) {
  // Without a preferred URL the choice falls on the first endpoint of the advertisement.
  auto c = NewClient();
  EXPECT_EQ(c->SelectEndpoint(kBG, "", b_->ad).value(), b_->url);

  // The first listed URL is taken as written: no normalisation, no lookup.
  RelayAdvertisement odd;
  odd.endpoints = {RelayEndpoint{"HTTP://Odd.Example:1/", "http", 0}};
  EXPECT_EQ(c->SelectEndpoint(kBG, "", odd).value(), "HTTP://Odd.Example:1/");

  // A preferred URL is matched regardless of the case of scheme and host and of the final slash.
  // The result is the advertised spelling, not the caller's.
  std::string upper = fmt::format("HTTP://RELAY-B.TEST:{}/", port_);
  EXPECT_EQ(c->SelectEndpoint(kBG, upper, b_->ad).value(), b_->url);
  auto absent = c->SelectEndpoint(kBG, fmt::format("http://relay-c.test:{}", port_), b_->ad);
  EXPECT_EQ(absent.error().Text(), "selected endpoint is absent from the target advertisement");
  EXPECT_EQ(c->SelectEndpoint(kBG, "", RelayAdvertisement{}).error().Text(), "target relay has no endpoint");
  // An unacceptable scheme fails with an error of its own, so it is not mistaken for a URL that is
  // merely missing from the advertisement.
  auto refused = c->SelectEndpoint(kBG, "ftp://relay-b.test", b_->ad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text(), "selected endpoint is absent from the target advertisement");
}

// identityHits counts the fetches that reach the relay, so each expected miss raises it by one and
// each hit leaves it alone. The steps build on one another through the same client and clock.
TEST_F(DirectClientTest, VerificationIsCachedPerEndpointAndPresentation) {
  auto c = NewClient();
  auto first = c->VerifyTarget(kBG, Target(b_));
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_FALSE(first.cacheHit);
  EXPECT_EQ(first.endpoint, b_->url);
  EXPECT_EQ(first.advertisement, b_->ad);
  EXPECT_EQ(first.result, ForwardResult{});
  EXPECT_EQ(b_->identityHits, 1);

  EXPECT_TRUE(c->VerifyTarget(kBG, Target(b_)).cacheHit);
  // A verification lasts 5 minutes, which is 300000 ms: at 299999 ms it is still served from the
  // cache, and the further millisecond below ends it.
  clock_.Advance(5 * 60 * 1000 - 1);
  EXPECT_TRUE(c->VerifyTarget(kBG, Target(b_)).cacheHit);
  EXPECT_EQ(b_->identityHits, 1);
  clock_.Advance(1);  // validUntil is no longer after now
  EXPECT_FALSE(c->VerifyTarget(kBG, Target(b_)).cacheHit);
  EXPECT_EQ(b_->identityHits, 2);

  // An older presentation of the same node makes its own fetch; the relay's
  // newer advertisement is returned, and then served from the cache.
  RelayAdvertisement older = MakeAd(b_->id, AdFields{{b_->url}, 4});
  auto viaOlder = c->VerifyTarget(kBG, ForwardTarget{older, ""});
  ASSERT_FALSE(viaOlder.err) << viaOlder.err->Text();
  EXPECT_EQ(viaOlder.advertisement.seq, 5u);
  EXPECT_EQ(b_->identityHits, 3);
  // The cache remembers which advertisement was presented, so sequence 4 finds its own
  // verification again and still gets the relay's sequence 5 back.
  auto again = c->VerifyTarget(kBG, ForwardTarget{older, ""});
  EXPECT_TRUE(again.cacheHit);
  EXPECT_EQ(again.advertisement, b_->ad);

  // Another endpoint of the same relay makes a fetch too.
  std::string second = fmt::format("http://relay-b2.test:{}", port_);
  Alias("relay-b2.test", b_);
  RelayAdvertisement both = MakeAd(b_->id, AdFields{{b_->url, second}, 6});
  // The relay has to serve the same sequence 6 that is presented below, otherwise verification
  // would fail on the sequence and not reach the cache rule.
  b_->Serve(both);
  auto viaSecond = c->VerifyTarget(kBG, ForwardTarget{both, second});
  ASSERT_FALSE(viaSecond.err) << viaSecond.err->Text();
  EXPECT_EQ(viaSecond.endpoint, second);
  // The same advertisement through its first URL misses, because the stored verification belongs
  // to the second one. That makes five fetches in all, and the repeated call after it adds none.
  auto viaFirst = c->VerifyTarget(kBG, ForwardTarget{both, ""});
  EXPECT_FALSE(viaFirst.cacheHit);
  EXPECT_EQ(viaFirst.endpoint, b_->url);
  EXPECT_TRUE(c->VerifyTarget(kBG, ForwardTarget{both, ""}).cacheHit);
  EXPECT_EQ(b_->identityHits, 5);
}

// Each case changes either what the relay serves or what the caller presents, then checks that the
// error and the result agree on code and classification.
TEST_F(DirectClientTest, VerificationFailuresAgainstTheLiveRelay) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    ForwardTarget target;
    std::string code;
    std::optional<RelayAdvertisement> about;  // the result's advertisement
  };
  // Carries the sequence of the known advertisement but differs in content, so neither of the two
  // can be called the newer one. That is a conflict, not staleness.
  RelayAdvertisement resigned = MakeAd(b_->id, AdFields{{b_->url}, 5, kT0 - 30'000});
  RelayAdvertisement lower = MakeAd(b_->id, AdFields{{b_->url}, 4});
  RelayAdvertisement badSig = b_->ad;
  // Replaces the last character by A, or by B if it is A already, so the signature differs while
  // the rest of the advertisement stays intact.
  badSig.signature = b_->ad.signature.substr(0, 85) + (b_->ad.signature.back() == 'A' ? "B" : "A");
  RelayAdvertisement noRouting = MakeAd(b_->id, AdFields{{b_->url}, 5, kT0 - 60'000, false});
  std::vector<Case> cases = {
      {"same seq, other content", [&] { b_->Serve(resigned); }, Target(b_), "target_advertisement_conflict", resigned},
      {"lower seq", [&] { b_->Serve(lower); }, Target(b_), "target_advertisement_stale", lower},
      {"presented signature", [] {}, ForwardTarget{badSig, ""}, "target_advertisement_invalid", badSig},
      {"presented without routing", [] {}, ForwardTarget{noRouting, ""}, "target_capability_unavailable", noRouting},
      {"unknown endpoint", [] {}, ForwardTarget{b_->ad, "http://relay-z.test:8443"}, "target_endpoint_invalid", b_->ad},
      {"identity route fails", [&] { b_->Intercept([](const Request&) { return Response::NotFound(); }); }, Target(b_),
       "target_identity_unavailable", b_->ad},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The relay is shared by the cases, so what an earlier one arranged is undone first. The new
    // client below likewise starts with an empty cache.
    b_->Serve(b_->ad);
    b_->Intercept(nullptr);
    tc.arrange();
    auto c = NewClient();
    auto v = c->VerifyTarget(kBG, tc.target);
    ASSERT_TRUE(v.err.has_value());
    EXPECT_EQ(v.err->code, tc.code);
    EXPECT_EQ(v.err->classification, ForwardClassification::kRetryable);
    // Verification failures carry no HTTP status, not even when the identity route itself answered
    // with Not Found.
    EXPECT_EQ(v.err->httpStatus, 0);
    EXPECT_EQ(v.result.code, tc.code);
    EXPECT_EQ(v.result.classification, ForwardClassification::kRetryable);
    EXPECT_EQ(v.result.advertisement, *tc.about);
    // After a failure the verified advertisement stays empty. The advertisement that the failure
    // is about is found in the result instead.
    EXPECT_TRUE(v.advertisement.nodeId.empty());
  }
  auto c = NewClient();
  // Fixes the full error text, which joins a common prefix, the code and the cause.
  auto v = c->VerifyTarget(kBG, ForwardTarget{noRouting, ""});
  EXPECT_EQ(
      v.err->ToError().Text(),
      "mesh direct forward target_capability_unavailable: target relay does not advertise compatible mesh routing");
}

// A stub supplies the fetched advertisement, so the checks made after the fetch can be driven with
// answers chosen freely for each case.
TEST_F(DirectClientTest, VerificationChecksOfTheFetchedIdentity) {
  std::string second = fmt::format("http://relay-b2.test:{}", port_);
  unsea::SigningIdentity other = NewIdentity();
  RelayAdvertisement tampered = b_->ad;
  // Changed after signing, so the signature no longer covers the content.
  tampered.seq = 6;
  struct Case {
    std::string name;
    RelayAdvertisement fetched;
    std::string code;
    std::string cause;
    // Tells which advertisement the result must carry: the fetched one, or the requested one if
    // the fetched one belongs to another relay or is invalid.
    bool aboutFetched;
  };
  // The cases without routing and without the endpoint use sequence 6, which is newer than the
  // known 5, so they fail on their content and not on their sequence. An empty cause means that
  // its text is not compared.
  std::vector<Case> cases = {
      {"other relay", MakeAd(other, AdFields{{b_->url}}), "target_identity_mismatch",
       "connected relay identity does not match the requested target", false},
      {"invalid", tampered, "target_identity_invalid", "", false},
      {"no routing", MakeAd(b_->id, AdFields{{b_->url}, 6, kT0 - 60'000, false}), "target_capability_unavailable",
       "verified relay no longer advertises compatible mesh routing", true},
      {"endpoint gone", MakeAd(b_->id, AdFields{{second}, 6}), "target_endpoint_changed",
       "verified relay no longer advertises the selected endpoint", true},
      {"stale", MakeAd(b_->id, AdFields{{b_->url}, 4}), "target_advertisement_stale",
       "connected relay returned an older advertisement sequence", true},
      {"conflict", MakeAd(b_->id, AdFields{{b_->url}, 5, kT0 - 1}), "target_advertisement_conflict",
       "connected relay returned a conflicting advertisement at the known sequence", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto stub = std::make_shared<StubVerifier>();
    stub->answer = tc.fetched;
    DirectClientOptions o = Options();
    o.identityVerifier = stub;
    auto c = NewClient(o);
    auto v = c->VerifyTarget(kBG, Target(b_));
    ASSERT_TRUE(v.err.has_value());
    EXPECT_EQ(v.err->code, tc.code);
    if (!tc.cause.empty()) {
      EXPECT_EQ(v.err->cause->Text(), tc.cause);
    }
    EXPECT_EQ(v.result.advertisement, tc.aboutFetched ? tc.fetched : b_->ad);
    // Failures cache nothing: the next call fetches again.
    c->VerifyTarget(kBG, Target(b_));
    EXPECT_EQ(stub->calls, 2);
  }

  auto stub = std::make_shared<StubVerifier>();
  stub->answer = b_->ad;
  DirectClientOptions o = Options();
  o.identityVerifier = stub;
  auto c = NewClient(o);
  // An ended context fails even when the gate is free, before any fetch.
  Context ended = kBG.WithCancel();
  ended.Cancel();
  auto v = c->VerifyTarget(ended, Target(b_));
  ASSERT_TRUE(v.err.has_value());
  EXPECT_EQ(v.err->code, "target_identity_unavailable");
  // The code is the same as for a failed fetch. Only the cause lets a caller recognise the
  // cancellation.
  EXPECT_TRUE(v.err->cause->Is(base::ErrCanceled));
  EXPECT_EQ(stub->calls, 0);
}

// A repeated request for a node returns the same entry, which the per-node gate depends on. With a
// limit of 2, the third node pushes out another entry; which one is left open here.
TEST_F(DirectClientTest, EntryMapIsBounded) {
  DirectClientOptions o = Options();
  o.maxCachedSessions = 2;
  auto c = NewClient(o);
  auto e1 = c->CacheEntry("n1");
  EXPECT_EQ(c->CacheEntry("n1"), e1);
  c->CacheEntry("n2");
  c->CacheEntry("n3");
  EXPECT_EQ(c->CachedEntryCount(), 2u);
}

// ---- sessions ----

TEST(SessionUsable, ReuseRule) {
  // Starts from a session that passes every check, so that each variant below can fail for one
  // reason only.
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity b = NewIdentity();
  RelayAdvertisement target;
  target.nodeId = b.NodeID();
  target.serverPub = b.ServerPub();
  CachedSession s;
  s.responderServerPub = b.ServerPub();
  s.response.sessionId = "sid";
  s.response.sessionToken = "token";
  s.response.initiatorNodeId = a.NodeID();
  s.response.responderNodeId = b.NodeID();
  s.response.selectedProtocol = "qel-mesh/1";
  s.response.expiresAt = kT0 + 60'000;
  const MeshTime now = FromUnixMilli(kT0);
  EXPECT_TRUE(SessionUsable(a.NodeID(), now, 30s, s, target));
  // 29999 plus the margin of 30000 gives 59999, one millisecond short of the expiry at 60000. One
  // millisecond later the sum reaches the expiry and the session is refused.
  EXPECT_TRUE(SessionUsable(a.NodeID(), FromUnixMilli(kT0 + 29'999), 30s, s, target));
  EXPECT_FALSE(SessionUsable(a.NodeID(), FromUnixMilli(kT0 + 30'000), 30s, s, target));

  // Works on a copy so the changes do not add up, and at a time with a full 60 s left, so that
  // expiry cannot be the reason for a refusal.
  auto broken = [&](std::function<void(CachedSession&)> f) {
    CachedSession c = s;
    f(c);
    return SessionUsable(a.NodeID(), now, 30s, c, target);
  };
  EXPECT_FALSE(broken([](CachedSession& c) { c.response.sessionToken.clear(); }));
  EXPECT_FALSE(broken([](CachedSession& c) { c.response.sessionId.clear(); }));
  EXPECT_FALSE(broken([&](CachedSession& c) { c.responderServerPub = a.ServerPub(); }));
  EXPECT_FALSE(broken([&](CachedSession& c) { c.response.initiatorNodeId = b.NodeID(); }));
  EXPECT_FALSE(broken([&](CachedSession& c) { c.response.responderNodeId = a.NodeID(); }));
  EXPECT_FALSE(broken([](CachedSession& c) { c.response.selectedProtocol = "qel-mesh/2"; }));
}

// The verified advertisement from the start is passed in throughout, although the clock moves far
// beyond the 5 minutes of its verification: SessionForTarget does not renew that itself.
TEST_F(DirectClientTest, SessionReuseUntilTheRefreshMargin) {
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  ASSERT_FALSE(v.err);
  auto s1 = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_TRUE(s1.has_value()) << s1.error().Text();
  EXPECT_EQ(b_->challengeHits, 1);
  EXPECT_EQ(b_->sessionHits, 1);
  EXPECT_EQ(s1->expiresAt, kT0 + 15 * 60 * 1000);

  // The session has 30001 ms left, one more than the refresh margin, so the same grant comes back
  // without any contact with the relay.
  clock_.Set(s1->expiresAt - 30'001);
  auto s2 = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s2->sessionId, s1->sessionId);
  EXPECT_EQ(b_->challengeHits, 1);

  // Exactly the margin is left, which is too little, so both handshake steps run a second time.
  clock_.Set(s1->expiresAt - 30'000);
  auto s3 = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_TRUE(s3.has_value()) << s3.error().Text();
  EXPECT_NE(s3->sessionId, s1->sessionId);
  EXPECT_EQ(b_->challengeHits, 2);
  EXPECT_EQ(b_->sessionHits, 2);
}

// Whichever thread gets the gate first performs the handshake. The others find its grant in the
// cache, so one challenge serves all four.
TEST_F(DirectClientTest, ConcurrentCallersShareOneHandshake) {
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  ASSERT_FALSE(v.err);
  std::string ids[4];
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    // Each thread gets a pointer to its own slot, captured by value, because the loop variable
    // changes with each round. Separate slots need no lock.
    threads.emplace_back([&, out = &id] {
      auto s = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
      if (s) *out = s->sessionId;
    });
  }
  // The slots may be read only after the threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(b_->challengeHits, 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Without this, four failed calls would leave four equal empty strings and pass the comparison
  // above.
  EXPECT_FALSE(ids[0].empty());
}

// challengeHits shows whether a call resumed the pending request or began again: it stays the same
// when the request is posted again and grows by one for each new challenge.
TEST_F(DirectClientTest, RateLimitedSessionStepIsPostedAgain) {
  std::string second = fmt::format("http://relay-b2.test:{}", port_);
  Alias("relay-b2.test", b_);
  // Both URLs are listed before the client verifies the relay, so the same target can later be
  // addressed through either of them.
  b_->ad = MakeAd(b_->id, AdFields{{b_->url, second}, 6});
  auto refuseSessions = [&](int status, std::string code) {
    b_->Intercept([status, code](const Request& r) -> std::optional<Response> {
      // Returning nothing lets the relay handle the request as usual, so the challenge step
      // succeeds and only the session step is refused.
      if (r.path != kPeerSessionPath) return std::nullopt;
      return base::http::ProblemReply(status, code, "Try later.", 1000);
    });
  };
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  ASSERT_FALSE(v.err);

  refuseSessions(429, "rate_limited");
  auto limited = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().code, "rate_limited");
  EXPECT_EQ(limited.error().httpStatus, 429);
  EXPECT_EQ(limited.error().classification, ForwardClassification::kRetryable);
  // The 1000 given to the reply arrives as a delay of one second.
  EXPECT_EQ(limited.error().retryAfter, 1s);

  // Same endpoint: the same signed request, no new challenge.
  b_->Intercept(nullptr);
  auto granted = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_TRUE(granted.has_value()) << granted.error().Text();
  EXPECT_EQ(b_->challengeHits, 1);
  // The relay has recorded the refused body as well as the accepted one, and they must be equal
  // byte for byte.
  ASSERT_EQ(b_->SessionBodies().size(), 2u);
  EXPECT_EQ(b_->SessionBodies()[0], b_->SessionBodies()[1]);

  // Another endpoint drops the pending request.
  c->InvalidateSession(kBG, b_->id.NodeID(), granted->sessionId);
  refuseSessions(429, "rate_limited");
  EXPECT_FALSE(c->SessionForTarget(kBG, v.endpoint, v.advertisement).has_value());
  EXPECT_EQ(b_->challengeHits, 2);
  b_->Intercept(nullptr);
  // The pending request was stored for the first URL, so a call through the second one discards it
  // and takes a third challenge.
  EXPECT_TRUE(c->SessionForTarget(kBG, second, v.advertisement).has_value());
  EXPECT_EQ(b_->challengeHits, 3);

  // So does its expiry.
  c->InvalidateSession(kBG, b_->id.NodeID(), c->SessionForTarget(kBG, second, v.advertisement)->sessionId);
  refuseSessions(429, "rate_limited");
  EXPECT_FALSE(c->SessionForTarget(kBG, second, v.advertisement).has_value());
  EXPECT_EQ(b_->challengeHits, 4);
  // Brings the clock to or past the expiry of the pending request. Reaching it exactly is enough
  // for the request to be dropped.
  clock_.Advance(60'000);
  b_->Intercept(nullptr);
  EXPECT_TRUE(c->SessionForTarget(kBG, second, v.advertisement).has_value());
  EXPECT_EQ(b_->challengeHits, 5);
}

// Each refused session step must cost a new challenge on the next call, in contrast to a 429,
// whose request is kept.
TEST_F(DirectClientTest, OtherSessionStepFailuresDropThePendingRequest) {
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  ASSERT_FALSE(v.err);
  b_->Intercept([](const Request& r) -> std::optional<Response> {
    if (r.path != kPeerSessionPath) return std::nullopt;
    return base::http::ProblemReply(409, "peer_state_not_found", "Unknown challenge.");
  });
  auto conflict = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code, "peer_state_not_found");
  EXPECT_EQ(conflict.error().httpStatus, 409);
  // PostHandshake sets the classification of a 409 to retryable itself, whatever the general
  // sorting of HTTP failures says.
  EXPECT_EQ(conflict.error().classification, ForwardClassification::kRetryable);

  b_->Intercept([](const Request& r) -> std::optional<Response> {
    if (r.path != kPeerSessionPath) return std::nullopt;
    return Response::Error(503, "down");
  });
  auto down = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().code, "target_unavailable");
  // The second challenge proves that the 409 dropped the pending request. The third one further
  // down proves the same for the 503.
  EXPECT_EQ(b_->challengeHits, 2);
  b_->Intercept(nullptr);
  EXPECT_TRUE(c->SessionForTarget(kBG, v.endpoint, v.advertisement).has_value());
  EXPECT_EQ(b_->challengeHits, 3);
}

// The challenge step gets answers with the right status but an unacceptable form. Each differs in
// one respect, so that the cause names the check that refused it.
TEST_F(DirectClientTest, HandshakeAnswersMustBeFreshJSON) {
  struct Case {
    std::string name;
    Response answer;
    std::string cause;
  };
  Response cacheable = JSONResponse(200, R"({"x":1})", false);
  // An explicit directive other than no-store is not enough, even though no-cache also restricts
  // caching.
  cacheable.headers.Set("Cache-Control", "no-cache");
  Response unmarked = JSONResponse(200, R"({"x":1})", false);
  Response plain = Response::Text(200, "hello");
  // Marked no-store so that it passes the caching check and is refused for its media type.
  plain.headers.Set("Cache-Control", "no-store");
  std::vector<Case> cases = {
      {"cacheable", cacheable, "peer handshake response must use Cache-Control: no-store"},
      {"unmarked", unmarked, "peer handshake response must use Cache-Control: no-store"},
      {"empty", JSONResponse(200, ""), "peer handshake response body is empty"},
      {"not JSON", plain, "mesh success response must use application/json"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response answer = tc.answer;
    // Only the challenge route is replaced. The identity route has to keep working, or
    // verification would fail before the handshake starts.
    b_->Intercept([answer](const Request& r) -> std::optional<Response> {
      if (r.path != kPeerChallengePath) return std::nullopt;
      return answer;
    });
    auto c = NewClient();
    auto v = c->VerifyTarget(kBG, Target(b_));
    ASSERT_FALSE(v.err);
    auto s = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code, "peer_handshake_response_invalid");
    EXPECT_EQ(s.error().httpStatus, 200);
    EXPECT_EQ(s.error().cause->Text(), tc.cause);
  }
  // A grant that does not verify.
  b_->Intercept([](const Request& r) -> std::optional<Response> {
    if (r.path != kPeerChallengePath) return std::nullopt;
    return JSONResponse(200, R"({"version":1})");
  });
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  auto s = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_FALSE(s.has_value());
  // This answer is proper JSON with the right headers, so PostHandshake accepts it and the refusal
  // comes from EstablishSession under a different code.
  EXPECT_EQ(s.error().code, "peer_challenge_response_invalid");
  EXPECT_EQ(s.error().httpStatus, 200);
  // No session request may follow a challenge that was not accepted.
  EXPECT_EQ(b_->sessionHits, 0);
}

TEST_F(DirectClientTest, ChallengeThatExpiresBeforeTheSessionRequest) {
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  ASSERT_FALSE(v.err);
  // Every reading of the client's clock now moves it by 1 ms: the answer is
  // still valid when checked and has expired when the session request is made.
  b_->ShapeChallenge([](PeerChallengeResponsePayload& p, const PeerChallengeRequest& req) {
    p.issuedAt = req.issuedAt;
    // If the request is issued at t, the answer is checked at t+1, before its expiry at t+2. The
    // session step then reads t+2, and since the challenge limits the request's expiry to t+2 too,
    // no lifetime is left.
    p.expiresAt = req.issuedAt + 2;
  });
  clock_.SetTick(1);
  auto s = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  clock_.SetTick(0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, "peer_challenge_expired");
  EXPECT_EQ(s.error().cause->Text(), "peer challenge expired before session creation");
  EXPECT_EQ(b_->challengeHits, 1);
  EXPECT_EQ(b_->sessionHits, 0);
}

// Invalidation is keyed by node and session id, so a late report about an old session must not
// remove the grant that has replaced it.
TEST_F(DirectClientTest, InvalidateOnlyTheRefusedSession) {
  auto c = NewClient();
  auto v = c->VerifyTarget(kBG, Target(b_));
  auto s = c->SessionForTarget(kBG, v.endpoint, v.advertisement);
  ASSERT_TRUE(s.has_value());
  // Remembered to show that invalidating an unknown node does not add an entry to the map.
  size_t entries = c->CachedEntryCount();

  c->InvalidateSession(kBG, std::string(64, 'f'), s->sessionId);
  EXPECT_EQ(c->CachedEntryCount(), entries);
  // A session id that does not match leaves both the verification and the session in place.
  c->InvalidateSession(kBG, b_->id.NodeID(), "another-session");
  EXPECT_TRUE(c->VerifyTarget(kBG, Target(b_)).cacheHit);
  EXPECT_EQ(c->SessionForTarget(kBG, v.endpoint, v.advertisement)->sessionId, s->sessionId);

  c->InvalidateSession(kBG, b_->id.NodeID(), s->sessionId);
  // Dropping the session also dropped the verification, hence a second identity fetch here and a
  // second challenge below.
  EXPECT_FALSE(c->VerifyTarget(kBG, Target(b_)).cacheHit);
  EXPECT_EQ(b_->identityHits, 2);
  EXPECT_NE(c->SessionForTarget(kBG, v.endpoint, v.advertisement)->sessionId, s->sessionId);
  EXPECT_EQ(b_->challengeHits, 2);
}

// ---- request helpers ----

TEST(AuthenticatedMeshPaths, PostPaths) {
  EXPECT_TRUE(ValidAuthenticatedMeshPath("/api/mesh/v1/x"));
  EXPECT_TRUE(ValidAuthenticatedMeshPath("/api/mesh/v1/dht/find-node"));
  // The prefix has 13 characters, so 243 more make 256, the longest path accepted. One further
  // character is refused, and so is the prefix on its own.
  EXPECT_TRUE(ValidAuthenticatedMeshPath("/api/mesh/v1/" + std::string(243, 'a')));
  EXPECT_FALSE(ValidAuthenticatedMeshPath("/api/mesh/v1/" + std::string(244, 'a')));
  EXPECT_FALSE(ValidAuthenticatedMeshPath("/api/mesh/v1/"));
  // Refused are queries, fragments, backslashes, empty segments, parent segments in the middle or
  // at the end, another prefix and a missing leading slash.
  for (std::string bad : {"/api/mesh/v1/a?b=1", "/api/mesh/v1/a#b", "/api/mesh/v1/a\\b", "/api/mesh/v1//a",
                          "/api/mesh/v1/a/../b", "/api/mesh/v1/a/..", "/api/other/v1/abc", "api/mesh/v1/abc"}) {
    EXPECT_FALSE(ValidAuthenticatedMeshPath(bad)) << bad;
  }
}

TEST(AuthenticatedMeshPaths, GetTargets) {
  EXPECT_TRUE(ValidAuthenticatedMeshTarget("/api/mesh/v1/profiles/abc"));
  // A query is accepted only in the form that encoding it again would produce: sorted single keys,
  // a space as a plus sign and a slash as %2F. One request therefore has one spelling.
  EXPECT_TRUE(ValidAuthenticatedMeshTarget("/api/mesh/v1/groups/inbox-transport-key?a=1&b=x+y&c=%2F"));
  for (std::string bad : {
           "/api/mesh/v1/groups/inbox-transport-key?b=1&a=2",  // keys out of order
           "/api/mesh/v1/groups/inbox-transport-key?a=1&a=2",  // repeated key
           "/api/mesh/v1/groups/inbox-transport-key?a",        // re-encodes as "a="
           "/api/mesh/v1/groups/inbox-transport-key?a=x%20y",  // space written as %20
           "/api/mesh/v1/groups/inbox-transport-key?a=1;b=2",
           "/api/mesh/v1/groups/inbox-transport-key?a=%zz",
           "/api/mesh/v1/profiles/abc#frag",
           "http://relay.test/api/mesh/v1/profiles/abc",
           "/api/mesh/v1//x",
           "",
       }) {
    EXPECT_FALSE(ValidAuthenticatedMeshTarget(bad)) << bad;
  }
  // The query is well formed, so its length is the reason for the refusal: 17 characters before
  // the value and 500 in it make 517.
  EXPECT_FALSE(ValidAuthenticatedMeshTarget("/api/mesh/v1/x?a=" + std::string(500, 'b')));
}

TEST(EndpointTarget, KeepsOnlySchemeAndAuthority) {
  // The endpoint's own path and query are dropped, while the target keeps its query.
  EXPECT_EQ(EndpointTarget("https://relay.test:8443/base/path?q=1", "/api/mesh/v1/x?a=1").value(),
            "https://relay.test:8443/api/mesh/v1/x?a=1");
  EXPECT_EQ(EndpointTarget("https://relay.test", "/api/mesh/v1/session").value(),
            "https://relay.test/api/mesh/v1/session");
  // A target has to begin with a slash, which rules out both a complete URL and a relative path.
  EXPECT_EQ(EndpointTarget("https://relay.test", "https://other.test/api").error().Text(),
            "invalid relay request target");
  EXPECT_EQ(EndpointTarget("https://relay.test", "api/mesh/v1/x").error().Text(), "invalid relay request target");
  // A request target never names a host: "//" is part of the path.
  EXPECT_EQ(EndpointTarget("https://relay.test", "//other.test/api").value(), "https://relay.test//other.test/api");
}

// One response is altered step by step, so each step must first put right what the previous one
// broke, or the wrong check would answer.
TEST(ReadBoundedBody, LimitsAndEncodings) {
  ClientResponse r;
  r.status = 200;
  r.body = std::string(100, 'x');
  // The limit is inclusive: 100 bytes pass and the 101st is refused.
  EXPECT_EQ(ReadBoundedBody(&r, 100).value().size(), 100u);
  r.body.push_back('x');
  EXPECT_EQ(ReadBoundedBody(&r, 100).error().Text(), "mesh response exceeds its encoded body limit");
  r.body = "{}";
  // The body is only two bytes long here, so the truncation mark alone causes the refusal.
  r.bodyTruncated = true;
  EXPECT_EQ(ReadBoundedBody(&r, 100).error().Text(), "mesh response exceeds its encoded body limit");
  r.bodyTruncated = false;
  // The declared length counts too: 101 is over the limit although the actual body is short.
  r.headers.Set("Content-Length", "101");
  EXPECT_EQ(ReadBoundedBody(&r, 100).error().Text(), "mesh response exceeds its encoded body limit");
  r.headers.Set("Content-Length", "2");
  r.headers.Set("Content-Encoding", "gzip");
  EXPECT_EQ(ReadBoundedBody(&r, 100).error().Text(), "mesh response must not be content-encoded");
  // Identity stands for no encoding at all and is accepted regardless of case and surrounding
  // spaces.
  r.headers.Set("Content-Encoding", " IDENTITY ");
  EXPECT_TRUE(ReadBoundedBody(&r, 100).has_value());
  // A limit of zero is an error in the call and does not mean that only an empty body is allowed.
  EXPECT_EQ(ReadBoundedBody(&r, 0).error().Text(), "mesh response body limit is invalid");
  EXPECT_EQ(ReadBoundedBody(nullptr, 100).error().Text(), "target response body is empty");
  // An empty body is no error at this level, which is why PostHandshake tests for it separately.
  // The length header is removed because it still declares 2 bytes.
  r.body.clear();
  r.headers.Remove("Content-Length");
  EXPECT_EQ(ReadBoundedBody(&r, 100).value(), "");
}

TEST(RequireJSONResponse, MediaTypes) {
  ClientResponse r;
  // A response without a Content-Type is refused; JSON is not assumed.
  EXPECT_EQ(RequireJSONResponse(r).error().Text(), "mesh success response must use application/json");
  for (std::string ok : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON"}) {
    r.headers.Set("Content-Type", ok);
    EXPECT_TRUE(RequireJSONResponse(r).has_value()) << ok;
  }
  // The problem type is refused although it is JSON as well, since it marks an error reply. A
  // malformed parameter spoils an otherwise correct type.
  for (std::string bad : {"application/problem+json", "text/plain", "application/json; =x"}) {
    r.headers.Set("Content-Type", bad);
    EXPECT_FALSE(RequireJSONResponse(r).has_value()) << bad;
  }
}

TEST(MeshRequestHeaders, OneValueEach) {
  // The values all differ, so a credential that ends up in the wrong header is noticed.
  MeshRequestCredentials c{"sid", "tok", 1'700'000'000'123, "nonce", "rid", "sig"};
  auto h = MeshRequestHeaders(c);
  EXPECT_EQ(h.size(), 6u);
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(h.Get("X-Qel-Mesh-Session-Id"), "sid");
  EXPECT_EQ(h.Get("X-Qel-Mesh-Timestamp"), "1700000000123");
  EXPECT_EQ(h.Get("X-Qel-Mesh-Nonce"), "nonce");
  EXPECT_EQ(h.Get("X-Qel-Mesh-Request-Id"), "rid");
  EXPECT_EQ(h.Get("X-Qel-Mesh-Signature"), "sig");
  // The number is written out as it stands, sign included. No range check takes place at this
  // point.
  c.timestamp = -5;
  EXPECT_EQ(MeshRequestHeaders(c).Get("X-Qel-Mesh-Timestamp"), "-5");
}

}  // namespace
}  // namespace qel::mesh::transport
