/*
 * Pins down the exact texts that are signed, the parsing of routes, the choice of a grant and the
 * judging of the service's answer, all without a database. The first part compares whole strings,
 * since a signature covers bytes and any change of order, trimming or escaping would break it. The
 * grant tests sign real grants with generated keys and vary one property at a time. The notify
 * tests post over loopback to small services that record requests or send a fixed raw response,
 * and compare the resulting error text.
 */
#include "qel/messaging/push_protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qel/base/http/http_server.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::messaging {
namespace {

// ---- signed texts ----

RelayNotifyRequest SampleRequest() {
  // The values are untidy on purpose: version 0, outer spaces, trailing slashes, characters that
  // JSON escapes and a final newline. FromPub stays unset to show how an empty member is written.
  RelayNotifyRequest req;
  req.Version = 0;
  req.OwnerPub = " owner ";
  req.NotificationKeyHash = "nkh";
  req.RelayBaseURL = " https://relay.example// ";
  req.RelayServerPub = "relay";
  req.EventType = "dm_message";
  req.DedupeKey = "dm:1";
  req.Timestamp = 1700000000123;
  req.Nonce = "n";
  req.RelayGrant.Sig = " gsig ";
  req.Metadata.ConversationType = "dm";
  req.Metadata.MessageID = "m1";
  req.Metadata.MessagePreview = "a<b & \"c\"\n";
  return req;
}

// Compared with SampleRequest, version 0 becomes 1, outer whitespace and trailing slashes are
// gone, and "<" and "&" are written as unicode escapes. Empty members are still written, and of
// the grant only its signature takes part.
const std::string kV1 = R"({"version":1,"ownerPub":"owner","notificationKeyHash":"nkh","fromPub":"",)"
                        R"("relayBaseUrl":"https://relay.example","relayServerPub":"relay","eventType":"dm_message",)"
                        R"("dedupeKey":"dm:1","ts":1700000000123,"nonce":"n","relayGrantSig":"gsig",)"
                        R"("metadata":{"conversationType":"dm","messageId":"m1","groupPub":"","groupLabel":"",)"
                        R"("senderLabel":"","senderAvatar":"","messagePreview":"a\u003cb \u0026 \"c\""}})";
// Cuts the two closing braces off kV1, adds the call members inside the metadata object and closes
// both again. It reads kV1 during static initialization, so kV1 must stay defined above it.
const std::string kV2 = kV1.substr(0, kV1.size() - 2) +
                        R"(,"callId":"","callMediaType":"","callScope":"","callTitle":"",)"
                        R"("callSignalRelayUrl":"","callFromEpub":"","callExpiresAt":0}})";

TEST(PushSignTexts, NotifyTextsWriteEveryMemberTrimmed) {
  RelayNotifyRequest req = SampleRequest();
  EXPECT_EQ(RelayNotifySignPayload(req), kV1);
  EXPECT_EQ(RelayNotifySignPayloadV2(req), kV2);
  // The third text is the second one, a newline and the encrypted preview as JSON, or the word
  // null when there is no preview.
  EXPECT_EQ(RelayNotifySignPayloadV3(req), kV2 + "\nnull");

  req.Metadata.CallID = " c1 ";
  req.Metadata.CallMediaType = "video";
  req.Metadata.CallExpiresAt = 99;
  // The preview's version is kept as given, here 7, while its strings are trimmed, including the
  // tab.
  req.Metadata.EncryptedPreview = EncryptedPreviewV1{7, " ct ", "iv", "s\t"};
  std::string v2 = RelayNotifySignPayloadV2(req);
  EXPECT_NE(v2.find(R"("messagePreview":"a\u003cb \u0026 \"c\"","callId":"c1","callMediaType":"video",)"),
            std::string::npos);
  EXPECT_TRUE(v2.ends_with(R"("callFromEpub":"","callExpiresAt":99}})"));
  EXPECT_EQ(RelayNotifySignPayloadV3(req), v2 + "\n" + R"({"version":7,"ciphertext":"ct","iv":"iv","sender":"s"})");
}

TEST(PushSignTexts, GrantText) {
  RelayGrantV1 g;
  g.Version = 0;
  g.OwnerPub = " o ";
  g.NotificationKeyHash = "h";
  g.RelayBaseURL = "https://r/";
  g.RelayServerPub = "rp";
  // Only the trailing slashes are cut; the path "/x" belongs to the base and stays in the signed
  // text.
  g.PushBaseURL = " https://p/x// ";
  g.PushServerPub = "pp";
  g.ExpiresAt = 5;
  g.Sig = "not part of the text";
  EXPECT_EQ(RelayGrantSignPayload(g),
            R"({"version":1,"ownerPub":"o","notificationKeyHash":"h","relayBaseUrl":"https://r",)"
            R"("relayServerPub":"rp","pushBaseUrl":"https://p/x","pushServerPub":"pp","expiresAt":5})");
}

TEST(PushSignTexts, BodyOmitsEmptyMetadataButKeepsFromPub) {
  RelayNotifyRequest req = SampleRequest();
  req.RelaySignature = "s1";
  // The body follows other rules than the signed texts: empty metadata members are left out here
  // but written there, so the receiver has to rebuild the signed text from the decoded request.
  std::string body = *base::EncodeJSON(req);
  EXPECT_NE(body.find(R"("fromPub":"")"), std::string::npos);
  // The message id is followed directly by the preview, which shows that the empty group and
  // sender members between them were dropped.
  EXPECT_NE(body.find(R"("metadata":{"conversationType":"dm","messageId":"m1","messagePreview":"a\u003cb)"),
            std::string::npos);
  EXPECT_TRUE(body.ends_with(R"("relaySignature":"s1"})"));
  EXPECT_EQ(body.find("relaySignatureV3"), std::string::npos);
}

// ---- route parsing and grant matching ----

TEST(PushRoute, Parse) {
  // Member names match without regard to case, unknown members are skipped and a missing version
  // is read as 1. The route's own strings are trimmed.
  auto route = ParsePushRouteV1(
      R"({"OWNERPUB":" o ","notificationkeyhash":"h","pushBaseUrl":" https://p/// ","pushServerPub":"pp",)"
      R"("globalEnabled":true,"unknown":[1],"relayGrants":[{"SIG":"x","relayServerPub":" r "}]})");
  ASSERT_TRUE(route) << route.error().Text();
  EXPECT_EQ(route->Version, 1);
  EXPECT_EQ(route->OwnerPub, "o");
  EXPECT_EQ(route->NotificationKeyHash, "h");
  EXPECT_EQ(route->PushBaseURL, "https://p");
  EXPECT_TRUE(route->GlobalEnabled);
  ASSERT_EQ(route->RelayGrants.size(), 1u);
  EXPECT_EQ(route->RelayGrants[0].Sig, "x");
  EXPECT_EQ(route->RelayGrants[0].RelayServerPub, " r ");  // grants stay as decoded

  struct Case {
    std::string text;
    std::string want;
  };
  // A valid route without its braces, so a case can append one bad member and be sure that nothing
  // else is at fault.
  const std::string base = R"("ownerPub":"o","notificationKeyHash":"h","pushBaseUrl":"https://p","pushServerPub":"pp")";
  // The push URL "///" is empty once its slashes are cut and so counts as missing. A bare "?" is
  // refused even with no query behind it. In "nope" the first letter could begin null, so the
  // error is about the second one.
  const Case cases[] = {
      {"{" + base + R"(,"version":2})", "unsupported push route version"},
      {R"({"ownerPub":"o","notificationKeyHash":"h","pushBaseUrl":"///","pushServerPub":"pp"})", "invalid push route"},
      {R"({"ownerPub":" ","notificationKeyHash":"h","pushBaseUrl":"https://p","pushServerPub":"pp"})",
       "invalid push route"},
      {"{" + base + R"(,"globalEnabled":"yes"})",
       "json: cannot unmarshal string into field pushRouteV1.globalEnabled of type bool"},
      {"{" + base + R"(,"relayGrants":{}})",
       "json: cannot unmarshal object into field pushRouteV1.relayGrants of type []relayGrantV1"},
      {"[]", "json: cannot unmarshal array into value of type pushRouteV1"},
      // The notify path is appended to the base: these would carry it
      // wherever the owner points.
      {R"({"ownerPub":"o","notificationKeyHash":"h","pushBaseUrl":"https://p/x#","pushServerPub":"pp"})",
       "invalid push route"},
      {R"({"ownerPub":"o","notificationKeyHash":"h","pushBaseUrl":"https://p/hook?x=","pushServerPub":"pp"})",
       "invalid push route"},
      {R"({"ownerPub":"o","notificationKeyHash":"h","pushBaseUrl":"https://p?","pushServerPub":"pp"})",
       "invalid push route"},
      {R"({"ownerPub":"o","notificationKeyHash":"h","pushBaseUrl":"https://user:pw@p","pushServerPub":"pp"})",
       "invalid push route"},
      {"nope", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    auto r = ParsePushRouteV1(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want) << c.text;
  }
}

class GrantMatch : public ::testing::Test {
 protected:
  // The route is complete but holds no grants; each test adds its own. Real key pairs are needed
  // because matching verifies the owner's signature.
  void SetUp() override {
    owner_ = *unsea::GenerateRandomPair();
    relay_ = *unsea::GenerateRandomPair();
    other_ = *unsea::GenerateRandomPair();
    route_.Version = 1;
    route_.OwnerPub = owner_.pub;
    route_.NotificationKeyHash = "nkh";
    route_.PushBaseURL = "https://push.example/base";
    route_.PushServerPub = "push-pub";
    route_.GlobalEnabled = true;
  }

  // Copies the push service's values from the route, so the grant lacks only its signature and
  // must pass through Sign before it can match.
  RelayGrantV1 grant(std::string_view relayPub, int64_t expiresAt) {
    RelayGrantV1 g;
    g.Version = 1;
    g.RelayBaseURL = "https://relay.example";
    g.RelayServerPub = std::string(relayPub);
    g.PushBaseURL = route_.PushBaseURL;
    g.PushServerPub = route_.PushServerPub;
    g.OwnerPub = owner_.pub;
    g.NotificationKeyHash = "nkh";
    g.ExpiresAt = expiresAt;
    return g;
  }
  // Has to follow the last edit of the grant, since the signature covers the fields as they are at
  // this moment.
  void Sign(RelayGrantV1& g) { g.Sig = *unsea::SignMessage(RelayGrantSignPayload(g), owner_.priv); }

  static constexpr int64_t kNow = 1'700'000'000'000;
  unsea::RandomPair owner_, relay_, other_;
  PushRouteV1 route_;
};

TEST_F(GrantMatch, FirstValidGrantForThisRelayWins) {
  // This grant is valid and signed by the owner but names another relay. It stands first, so the
  // search must step over it instead of giving up.
  RelayGrantV1 foreign = grant(other_.pub, kNow + 1000);
  Sign(foreign);
  RelayGrantV1 mine = grant(relay_.pub, kNow + 1000);
  mine.RelayBaseURL = "https://mine.example/";
  Sign(mine);
  route_.RelayGrants = {foreign, mine};
  // Spaces around the server's own key are tolerated; a grant whose stored key has such a space is
  // refused in FieldRules.
  auto m = MatchRelayGrantForServer(" " + relay_.pub + " ", kNow, route_);
  ASSERT_TRUE(m);
  // The grant comes back with its relay URL as stored, including the slash that the signed text
  // leaves out.
  EXPECT_EQ(m->RelayBaseURL, "https://mine.example/");
  EXPECT_FALSE(MatchRelayGrantForServer("", kNow, route_));
}

TEST_F(GrantMatch, ExpiryIsExclusive) {
  RelayGrantV1 g = grant(relay_.pub, kNow);
  Sign(g);
  route_.RelayGrants = {g};
  // A grant that expires at kNow is already expired at kNow, but still matches one millisecond
  // earlier.
  EXPECT_FALSE(MatchRelayGrantForServer(relay_.pub, kNow, route_));
  EXPECT_TRUE(MatchRelayGrantForServer(relay_.pub, kNow - 1, route_));
}

TEST_F(GrantMatch, VersionZeroIsSignedAndReturnedAsOne) {
  RelayGrantV1 g = grant(relay_.pub, kNow + 1);
  g.Version = 0;
  // The signature is made over a copy with version 1, while the route holds version 0. The match
  // must verify against the former and return the grant with its version raised.
  RelayGrantV1 asOne = g;
  asOne.Version = 1;
  g.Sig = *unsea::SignMessage(RelayGrantSignPayload(asOne), owner_.priv);
  route_.RelayGrants = {g};
  auto m = MatchRelayGrantForServer(relay_.pub, kNow, route_);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, 1);
}

TEST_F(GrantMatch, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(RelayGrantV1&)> edit;
    // Says whether the grant is signed again after the edit. If so, the signature fits the edited
    // content and a refusal comes from the field's own rule; if not, the signature itself is the
    // thing under test.
    bool resign;
    bool match;
  };
  // The push base URL is compared after normalization, but the keys must be equal to the last
  // character, so one added space is enough for a refusal. Raising the expiry by 1 gives kNow +
  // 11, which has not expired, so only the signature can fail there.
  const Case cases[] = {
      {"push base URL differs by slashes and spaces", [](auto& g) { g.PushBaseURL = " https://push.example/base// "; },
       true, true},
      {"push server key with a trailing space", [](auto& g) { g.PushServerPub += " "; }, true, false},
      {"another owner", [this](auto& g) { g.OwnerPub = other_.pub; }, true, false},
      {"another key hash", [](auto& g) { g.NotificationKeyHash = "x"; }, true, false},
      {"blank relay base URL", [](auto& g) { g.RelayBaseURL = " "; }, true, false},
      {"blank signature", [](auto& g) { g.Sig = " "; }, false, false},
      {"signature over other content", [](auto& g) { g.ExpiresAt += 1; }, false, false},
      {"relay key not exactly equal", [this](auto& g) { g.RelayServerPub = " " + relay_.pub; }, true, false},
  };
  for (const auto& c : cases) {
    RelayGrantV1 g = grant(relay_.pub, kNow + 10);
    Sign(g);
    c.edit(g);
    if (c.resign) Sign(g);
    route_.RelayGrants = {g};
    EXPECT_EQ(MatchRelayGrantForServer(relay_.pub, kNow, route_).has_value(), c.match) << c.name;
  }
}

// ---- small routines ----

class FailingRandom final : public base::RandomSource {
 public:
  // Fails on each call, to force NextNonce onto its fallback.
  base::Status Fill(std::span<uint8_t>) const override { return base::Fail("entropy gone"); }
};

TEST(PushRoutines, NoncesHashesAndSuffixes) {
  std::string nonce = NextNonce(*base::DefaultRandom());
  EXPECT_EQ(nonce.size(), 24u);
  // Without entropy NextNonce still returns a value instead of an error. The prefix tells such a
  // nonce from a random one.
  std::string fallback = NextNonce(FailingRandom());
  EXPECT_TRUE(fallback.starts_with("nonce_")) << fallback;
  EXPECT_EQ(fallback.find(':'), std::string::npos) << fallback;
  EXPECT_NE(fallback.find('T'), std::string::npos) << fallback;

  // The input is trimmed first, then the hash is cut to its first 12 hex digits.
  EXPECT_EQ(ShortLogHash(" abc\n"), "ba7816bf8f01");  // SHA-256("abc")
  EXPECT_EQ(ShortLogHash("abc").size(), 12u);

  // The suffix takes the message if there is one, then the error, then the raw body. The chosen
  // text is trimmed and gets a leading colon; with nothing to say the suffix is empty, so no stray
  // colon ends the error text.
  PushNotifyRelayResponse r;
  EXPECT_EQ(NotifyResponseSuffix("", r), "");
  EXPECT_EQ(NotifyResponseSuffix(" body ", r), ": body");
  r.error = " err ";
  EXPECT_EQ(NotifyResponseSuffix("body", r), ": err");
  r.message = "msg";
  EXPECT_EQ(NotifyResponseSuffix("body", r), ": msg");

  EXPECT_EQ(PushStatusLine(502), "502 Bad Gateway");
  // A status without a known reason phrase is written as the bare number, with no trailing space.
  EXPECT_EQ(PushStatusLine(599), "599");
  EXPECT_EQ(NormalizeBaseURL("  https://x/y///  "), "https://x/y");
}

TEST(PushRoutines, CallInvitations) {
  EXPECT_FALSE(IsCallInvitePreview(std::nullopt));
  PushPreview p;
  p.NotificationType = " call_invite ";
  EXPECT_TRUE(IsCallInvitePreview(p));
  // The type is compared exactly after trimming, so this spelling does not count. From here on the
  // preview can qualify only through its call fields.
  p.NotificationType = "Call_Invite";
  EXPECT_FALSE(IsCallInvitePreview(p));
  p.CallID = "c";
  p.CallSignalURL = "wss://s";
  EXPECT_FALSE(IsCallInvitePreview(p));  // no expiry
  // With call id, signal URL and expiry all set, the preview counts as an invitation although its
  // type is not recognized.
  p.CallExpiresAt = 1;
  EXPECT_TRUE(IsCallInvitePreview(p));

  EXPECT_EQ(PushEventTypeForPayload(" dm_message ", "dm", std::nullopt), "dm_message");
  // An invitation replaces the given event type completely, and the trimmed conversation type
  // decides the ending. Without one, the event type is only trimmed.
  EXPECT_EQ(PushEventTypeForPayload("dm_message", " group ", p), "call_invite_group");
  EXPECT_EQ(PushEventTypeForPayload("dm_message", "dm", p), "call_invite_dm");
  EXPECT_EQ(NormalizeCallScope(" group", "dm"), "group");
  EXPECT_EQ(NormalizeCallScope("", "group"), "group");
  // A scope in the wrong case is not corrected; it is dropped in favor of the second argument.
  EXPECT_EQ(NormalizeCallScope("Group", "dm"), "dm");
}

TEST(PushRoutines, ResponseDecodingFoldsNames) {
  PushNotifyRelayResponse r;
  // Names are folded as in routes, so the all-lowercase name still fills voipSkippedDevices, and
  // the nested unknown member is skipped.
  ASSERT_TRUE(DecodePushNotifyRelayResponse(
      R"({"ACCEPTED":true,"Deduped":false,"deliveredDevices":2,"voipskippeddevices":1,"x":{"y":[]}})", r));
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.deliveredDevices, 2);
  EXPECT_EQ(r.voipSkippedDevices, 1);
}

// ---- the notify call against a local service ----

class LocalService {
 public:
  using Answer = std::function<base::http::Response(const base::http::Request&)>;

  explicit LocalService(Answer answer) : answer_(std::move(answer)) {
    base::http::ServerOptions o;
    o.ioThreads = 1;
    o.handler = base::http::Handler([this](base::http::Request& r) -> base::http::Reply {
      {
        // The lock covers only the recording and is released before the answer function runs, so a
        // slow answer does not block a test that reads the records.
        std::lock_guard lock(mu_);
        paths_.push_back(r.path);
        bodies_.push_back(r.body);
        contentTypes_.push_back(r.headers.Get("Content-Type"));
      }
      return answer_(r);
    });
    server_ = std::make_unique<base::http::Server>(std::move(o));
    // The system chooses the port, and it is saved before the listener is given away to Start.
    auto l = base::http::Listener::Listen("127.0.0.1", "0");
    if (!l) throw std::runtime_error(l.error().Text());
    port_ = l->Port();
    if (auto st = server_->Start(std::move(*l)); !st) throw std::runtime_error(st.error().Text());
  }
  // Closing comes before the members are destroyed, because the handler still uses the answer
  // function, the mutex and the records.
  ~LocalService() { server_->Close(); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // Gives an empty string when no request has arrived, so a comparison fails cleanly instead of
  // reading from an empty vector.
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return bodies_.empty() ? "" : bodies_.back();
  }
  std::string LastContentType() {
    std::lock_guard lock(mu_);
    return contentTypes_.empty() ? "" : contentTypes_.back();
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> paths_, bodies_, contentTypes_;
  std::unique_ptr<base::http::Server> server_;
  uint16_t port_ = 0;
};

base::http::Response answer(int status, std::string body) {
  base::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The null store is enough for PostPushNotify, which gets its target and request as arguments and
// reads no route. Only the policy differs between the tests.
PushDelivery LoopbackDelivery(base::http::EndpointPolicy policy) {
  return PushDelivery(nullptr, "relay-pub", "relay-priv", NewPushHTTPClient(policy));
}

base::http::EndpointPolicy LoopbackPolicy() {
  base::http::EndpointPolicy p;
  p.allowHTTP = true;
  p.allowLoopback = true;
  return p;
}

TEST(PostPushNotify, JudgesTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // empty: success
  };
  // The cases fix the order of the checks. The body is decoded first, so a 502 with plain text
  // reports an invalid response and not its status. Then the status is judged, and only then the
  // accepted flag. An empty body is no decoding error and leaves accepted false, which fails a 200
  // but lets a 503 report its status.
  const Case cases[] = {
      {200, R"({"accepted":true})", ""},
      {202, R"({"Accepted":true,"deduped":true})", ""},
      {200, "", "qelpush notify not accepted"},
      {200, R"({"accepted":false,"message":" busy ","error":"e"})", "qelpush notify not accepted: busy"},
      {200, R"({"accepted":false})", R"(qelpush notify not accepted: {"accepted":false})"},
      {502, R"({"error":" upstream down "})", "qelpush notify status 502 Bad Gateway: upstream down"},
      {503, "", "qelpush notify status 503 Service Unavailable"},
      {502, "bad gateway", "qelpush notify invalid response: invalid character 'b' looking for beginning of value"},
      {200, R"({"accepted":true} {"x":1})", "qelpush notify invalid response: multiple JSON values are not allowed"},
      {200, R"({"accepted":"yes"})",
       "qelpush notify invalid response: json: cannot unmarshal string into field "
       "pushNotifyRelayResponse.accepted of type bool"},
  };
  for (const auto& c : cases) {
    // A new service for each case keeps the record down to one request. The lambda holds the case
    // by reference, which works because the service ends with the loop body.
    LocalService svc([&](const base::http::Request&) { return answer(c.status, c.body); });
    PushDelivery d = LoopbackDelivery(LoopbackPolicy());
    RelayNotifyRequest req = SampleRequest();
    auto res = d.PostPushNotify(base::Context::Background(), svc.Url() + "//", req);
    if (c.wantErr.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(res) << c.body << ": " << res.error().Text();
    } else {
      ASSERT_FALSE(res) << c.body;
      EXPECT_EQ(res.error().Text(), c.wantErr);
    }
    // Exactly one post, whatever the answer: PostPushNotify does not retry by itself. The path
    // also shows that the extra slashes of the base were cut.
    ASSERT_EQ(svc.Paths(), std::vector<std::string>{"/api/relay/notify"});
    EXPECT_EQ(svc.LastContentType(), "application/json");
    // The request goes out as passed in, untrimmed and without signing, so a caller has to
    // complete it beforehand.
    EXPECT_EQ(svc.LastBody(), *base::EncodeJSON(req));
  }
}

TEST(PostPushNotify, BaseWithQueryFragmentOrUserInfoIsNeverPosted) {
  LocalService svc([](const base::http::Request&) { return answer(200, R"({"accepted":true})"); });
  PushDelivery d = LoopbackDelivery(LoopbackPolicy());
  // Drops the scheme so that user info can be put in front of the host and port.
  const std::string host = svc.Url().substr(std::string_view("http://").size());
  // All three bases point at the running service, so a request sent by mistake would be recorded
  // and caught by the check on the empty path list.
  for (std::string base : {svc.Url() + "/x#", svc.Url() + "/hook?x=", "http://u:p@" + host}) {
    auto res = d.PostPushNotify(base::Context::Background(), base, SampleRequest());
    ASSERT_FALSE(res) << base;
    EXPECT_EQ(res.error().Text(), "invalid push route") << base;
  }
  EXPECT_TRUE(svc.Paths().empty());
  // A path in the base is kept.
  ASSERT_TRUE(d.PostPushNotify(base::Context::Background(), svc.Url() + "/push/", SampleRequest()));
  EXPECT_EQ(svc.Paths(), std::vector<std::string>{"/push/api/relay/notify"});
}

TEST(PostPushNotify, OnlyTheFirst4096BytesAreRead) {
  // Spaces may legally follow a JSON value, so this padding is no error in itself and moves
  // whatever comes next far beyond the limit.
  const std::string mib(1 << 20, ' ');
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // empty: success
  };
  // In the first case the cut falls inside the 5000-character string, so the JSON ends too early.
  // In the second, the 17-character object is followed only by spaces up to byte 4096, and the
  // junk after them goes unseen.
  const Case cases[] = {
      {200, R"({"accepted":true,"message":")" + std::string(5000, 'x') + R"("})",
       "qelpush notify invalid response: unexpected end of JSON input"},
      // Whatever follows the first 4096 bytes is never looked at, however large.
      {200, R"({"accepted":true})" + mib + "trailing junk", ""},
      {502, R"({"error":"down"})" + mib, "qelpush notify status 502 Bad Gateway: down"},
      {503, std::string(1 << 20, 'x'),
       "qelpush notify invalid response: invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    LocalService svc([&](const base::http::Request&) { return answer(c.status, c.body); });
    auto res =
        LoopbackDelivery(LoopbackPolicy()).PostPushNotify(base::Context::Background(), svc.Url(), SampleRequest());
    if (c.wantErr.empty()) {
      EXPECT_TRUE(res) << res.error().Text();
    } else {
      ASSERT_FALSE(res) << c.status;
      EXPECT_EQ(res.error().Text(), c.wantErr);
    }
  }
}

// Answers one connection with a fixed raw response: a reason phrase of the
// service's own choosing, which the server above cannot send.
class RawService {
 public:
  explicit RawService(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname writes it
    // back for Url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw service: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and the port is known. It serves a single
    // connection and then ends.
    thread_ = std::jthread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The request's head and body, by its Content-Length.
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      // The whole request is read before answering, because closing a socket with unread input can
      // reset the connection and cost the client the response.
      while (want == std::string::npos || in.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end = in.find("\r\n\r\n");
        size_t cl = in.find("Content-Length: ");
        if (want == std::string::npos && end != std::string::npos && cl != std::string::npos) {
          // The total is the head, its 4-byte blank-line mark and the body; 16 is the length of
          // "Content-Length: ". With the mark at offset 100 and a length of 50, reading stops at
          // 154 bytes.
          want = end + 4 + std::stoul(in.substr(cl + 16));
        }
      }
      // A write may take only part of the data, so the offset moves by what was really written
      // until nothing is left.
      for (size_t off = 0; off < response_.size();) {
        ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~RawService() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    // Joined before the descriptor is closed, so the thread cannot call accept on a number that
    // has been given to another file.
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string response_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(PostPushNotify, StatusLineCarriesTheServicesReasonPhrase) {
  // The content length of 19 is the exact size of the JSON body and must change with it. The close
  // header fits a service that answers only once.
  RawService svc("HTTP/1.1 503 Slow Down\r\nContent-Length: 19\r\nConnection: close\r\n\r\n{\"message\":\"later\"}");
  auto res = LoopbackDelivery(LoopbackPolicy()).PostPushNotify(base::Context::Background(), svc.Url(), SampleRequest());
  ASSERT_FALSE(res);
  // The phrase comes from the wire; the usual text for 503 would be "Service Unavailable", as
  // JudgesTheAnswer expects from the ordinary server.
  EXPECT_EQ(res.error().Text(), "qelpush notify status 503 Slow Down: later");
}

TEST(PostPushNotify, RedirectsAreNotFollowed) {
  LocalService svc([](const base::http::Request& r) {
    // The redirect target would accept the notify, so a client that followed it would report
    // success and fail this test.
    if (r.path == "/elsewhere") return answer(200, R"({"accepted":true})");
    auto resp = answer(307, "");
    resp.headers.Set("Location", "/elsewhere");
    return resp;
  });
  auto res = LoopbackDelivery(LoopbackPolicy()).PostPushNotify(base::Context::Background(), svc.Url(), SampleRequest());
  ASSERT_FALSE(res);
  // The redirect is judged like any other unsuccessful status, and its empty body adds no suffix.
  EXPECT_EQ(res.error().Text(), "qelpush notify status 307 Temporary Redirect");
  EXPECT_EQ(svc.Paths(), std::vector<std::string>{"/api/relay/notify"});
}

TEST(PostPushNotify, PolicyRefusesLoopbackTargets) {
  LocalService svc([](const base::http::Request&) { return answer(200, R"({"accepted":true})"); });
  base::http::EndpointPolicy strict;  // the production rules: no loopback, no private networks
  // Plain http is allowed here so that the refusal can come only from the address and not from the
  // scheme.
  strict.allowHTTP = true;
  PushDelivery d = LoopbackDelivery(strict);
  // Refused before any socket is opened; only local addresses are named here.
  for (std::string base : {svc.Url(), std::string("http://[::1]:9"), std::string("http://localhost:9")}) {
    auto res = d.PostPushNotify(base::Context::Background(), base, SampleRequest());
    ASSERT_FALSE(res) << base;
    EXPECT_TRUE(res.error().Is(base::http::ErrEndpointAddressRejected)) << res.error().Text();
  }
  EXPECT_TRUE(svc.Paths().empty());
  // Trimming leaves nothing of this base, which is reported as a missing URL before the policy has
  // an address to judge.
  auto missing = d.PostPushNotify(base::Context::Background(), " /// ", SampleRequest());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing pushBaseUrl");
}

TEST(DeliverPushCandidate, NothingToJudgeWithoutStoreOrKeys) {
  // Owner and dedupe key are set so that the candidate itself is acceptable and the error can only
  // concern the delivery's setup.
  PushNotifyCandidate c;
  c.OwnerPub = "o";
  c.DedupeKey = "d";
  // Both keys are given and only the store is null, so a missing store alone is enough for the
  // refusal.
  PushDelivery noStore(nullptr, "pub", "priv", NewPushHTTPClient(LoopbackPolicy()));
  auto st = noStore.DeliverPushCandidate(base::Context::Background(), c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "push delivery is not configured");
}

}  // namespace
}  // namespace qel::messaging
