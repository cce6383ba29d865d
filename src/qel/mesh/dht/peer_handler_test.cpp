/*
 * Runs the handler against a fake service and a fake clock and checks status, problem body and
 * headers of its replies. The fixture shares both fakes with the handler by pointer, so a test can
 * change an answer, an error or the time after SetUp and the next request sees it. The calling
 * relay is read from the X-Test-Peer header in place of the request context. Time stands still
 * unless a test advances it, which makes the rate limit exact.
 */
#include "qel/mesh/dht/peer_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/runtime.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using base::http::Request;
using base::http::Response;

// Both are 64 lowercase hex digits, so they pass ValidateDHTKey. They must differ, or an
// acknowledgement naming the caller could not be told from one naming this node.
const std::string kLocal(64, '7');
const std::string kCaller(64, '8');

// Answers what the test tells it to.
class FakeService final : public MeshDHTService {
 public:
  base::Result<DHTFindNodeResponseV1> FindNode(const base::Context&, const DHTFindNodeRequestV1&, MeshTime) override {
    ++calls;
    // A set error wins over the prepared answer and stays until the test resets it.
    if (err) return base::Fail(*err);
    return findNode;
  }
  base::Result<DHTFindRecordResponseV1> FindRecord(const base::Context&, const DHTFindRecordRequestV1&,
                                                   MeshTime) override {
    ++calls;
    if (err) return base::Fail(*err);
    return findRecord;
  }
  base::Result<DHTStoreRecordResponseV1> StoreRecord(const base::Context&, const DHTStoreRecordRequestV1& req,
                                                     const DHTStoreCaller& caller, MeshTime) override {
    ++calls;
    // Kept before the error is looked at, so the caller is recorded for failing stores too.
    storeCaller = caller;
    if (err) return base::Fail(*err);
    // Echoes the fields of the request's record, so the acknowledgement matches it and ackNode
    // alone decides whether the validator accepts it.
    const DHTRecord& r = req.record;
    return NewDHTStoreRecordResponseV1(
        DHTStoreAck{ackNode, r.recordType, r.key, r.valueHash, r.version, r.groupRelayLeaseStateHash, true});
  }
  std::optional<base::Error> err;
  // An empty peer list satisfies any valid limit, so a test that prepares nothing gets a 200.
  DHTFindNodeResponseV1 findNode = NewDHTFindNodeResponseV1({});
  DHTFindRecordResponseV1 findRecord = NewDHTFindRecordResponseV1({}, {}, false);
  std::string ackNode = kLocal;
  DHTStoreCaller storeCaller;
  int calls = 0;
};

class PeerHandlerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with a fresh limiter and no
  // budget spent by another.
  void SetUp() override {
    handler_ = MeshDHTHandler::Create(service_, kLocal, NewDHTRouteLimiter(), clock_,
                                      [](const Request& r) -> std::optional<std::string> {
                                        // Without the header there is no calling relay, which
                                        // Serve answers with 401.
                                        if (r.headers.Has("X-Test-Peer")) return r.headers.Get("X-Test-Peer");
                                        return std::nullopt;
                                      })
                   .value();
  }

  // Sets no Content-Length, so the handler judges the real body size alone unless a test adds the
  // header.
  Request Post(std::string body, std::string contentType = "application/json") {
    Request r;
    r.method = "POST";
    r.headers.Set("X-Test-Peer", kCaller);
    r.headers.Set("Content-Type", contentType);
    r.body = std::move(body);
    return r;
  }
  static std::string FindNodeBody(int64_t limit = 20) {
    return R"({"version":1,"targetKey":")" + std::string(64, 'a') + R"(","limit":)" + std::to_string(limit) + "}";
  }
  // Also checks the content type, so it suits problem replies only; the 405 and the 200 replies
  // use another one.
  static base::http::problemResponse Problem(const Response& r) {
    base::http::problemResponse p;
    EXPECT_TRUE(base::DecodeJSONLenient(r.body, p)) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
    return p;
  }
  // The default retryMs is compared like any other value: leaving it out asserts that the reply
  // suggests no delay.
  void ExpectProblem(const Response& r, int status, std::string_view code, std::string_view message,
                     int64_t retryMs = 0) {
    EXPECT_EQ(r.status, status) << r.body;
    base::http::problemResponse p = Problem(r);
    EXPECT_EQ(p.code, code);
    EXPECT_EQ(p.message, message);
    EXPECT_EQ(p.retryAfterMs, retryMs);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<MeshDHTHandler> handler_;
};

TEST_F(PeerHandlerTest, AdmissionAndBodies) {
  // Valid but for its method, so the 405 can have no other cause. Its body is no problem document
  // and is therefore compared as plain text.
  Request get = Post(FindNodeBody());
  get.method = "GET";
  Response r = handler_->HandleFindNode(get);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "{\"error\":\"method_not_allowed\"}\n");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");

  Request anonymous = Post(FindNodeBody());
  anonymous.headers.Del("X-Test-Peer");
  ExpectProblem(handler_->HandleFindNode(anonymous), 401, "peer_unauthorized",
                "An authenticated mesh peer session is required.");

  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::string key(64, 'a');
  // Each refused row breaks one rule of an otherwise valid find-node request, so its code and
  // message point to a single check. Rows expecting 200 leave code and message empty, as these are
  // not compared. The rows share one limiter budget at a fixed time: 12 rows and the request after
  // them make 13 of the 40 that the next test shows to be allowed, and going past 40 would bring
  // 429 replies.
  const std::vector<Case> cases = {
      {"charset upper case", "APPLICATION/JSON; charset=UTF-8", FindNodeBody(), 200, "", ""},
      {"other charset", "application/json; charset=latin1", FindNodeBody(), 400, "invalid_content_type",
       "Content-Type must be application/json with no parameters other than charset=utf-8"},
      {"extra parameter", "application/json; charset=utf-8; q=1", FindNodeBody(), 400, "invalid_content_type",
       "Content-Type must be application/json with no parameters other than charset=utf-8"},
      {"text", "text/plain", FindNodeBody(), 400, "invalid_content_type", "Content-Type must be application/json"},
      {"empty body", "application/json", "", 400, "invalid_dht_request", "The DHT request body is invalid."},
      {"unknown member", "application/json", R"({"version":1,"targetKey":")" + key + R"(","limit":1,"x":1})", 400,
       "invalid_dht_request", "The DHT request JSON is invalid."},
      {"second value", "application/json", FindNodeBody() + " {}", 400, "invalid_dht_request",
       "The DHT request JSON is invalid."},
      {"version 2", "application/json", R"({"version":2,"targetKey":")" + key + R"(","limit":1})", 400,
       "invalid_dht_request", "The DHT find-node request is invalid."},
      {"upper-case key", "application/json", R"({"version":1,"targetKey":")" + std::string(64, 'A') + R"(","limit":1})",
       400, "invalid_dht_request", "The DHT find-node request is invalid."},
      {"limit 257", "application/json", FindNodeBody(257), 400, "invalid_dht_request",
       "The DHT find-node request is invalid."},
      // Exactly the limit is read and decoded; one byte more is refused.
      {"524288 bytes", "application/json", FindNodeBody() + std::string(524288 - FindNodeBody().size(), ' '), 200, "",
       ""},
      {"524289 bytes", "application/json", FindNodeBody() + std::string(524289 - FindNodeBody().size(), ' '), 413,
       "payload_too_large", "The DHT request exceeds the protocol body limit."},
  };
  for (const auto& c : cases) {
    Request req = Post(c.body, c.contentType);
    // Declares the true size, so for the 524289-byte row the declared length already leads to the
    // refusal.
    req.headers.Set("Content-Length", std::to_string(c.body.size()));
    Response resp = handler_->HandleFindNode(req);
    if (c.status == 200) {
      EXPECT_EQ(resp.status, 200) << c.name << ": " << resp.body;
      continue;
    }
    ExpectProblem(resp, c.status, c.code, c.message);
    // The header belongs to the rate limit reply alone.
    EXPECT_FALSE(resp.headers.Has("Retry-After")) << c.name;
  }
  // Declared larger than the limit: refused without looking at the bytes.
  Request declared = Post(FindNodeBody());
  // The real body is short and valid, so only the declared length can cause this 413.
  declared.headers.Set("Content-Length", "524289");
  ExpectProblem(handler_->HandleFindNode(declared), 413, "payload_too_large",
                "The DHT request exceeds the protocol body limit.");
}

TEST_F(PeerHandlerTest, RateLimitPerRelayAndOperation) {
  // All 40 fall on the same instant of the fake clock, so no budget comes back between them and
  // the 41st request is the first one refused.
  for (int i = 0; i < 40; ++i) {
    Request req = Post(FindNodeBody());
    ASSERT_EQ(handler_->HandleFindNode(req).status, 200) << i;
  }
  Request over = Post(FindNodeBody());
  Response r = handler_->HandleFindNode(over);
  ExpectProblem(r, 429, "rate_limited", "Retry the DHT request later.", 1000);
  EXPECT_EQ(r.headers.Get("Retry-After"), "1");
  // The other operations keep their own budget.
  Request store = Post("{}");
  EXPECT_NE(handler_->HandleStoreRecord(store).status, 429);
  // Half of the suggested 1000 ms is already enough for one more request.
  clock_->Advance(500);
  Request later = Post(FindNodeBody());
  EXPECT_EQ(handler_->HandleFindNode(later).status, 200);
}

TEST_F(PeerHandlerTest, AnswersAndServiceFailures) {
  Request ok = Post(FindNodeBody());
  Response r = handler_->HandleFindNode(ok);
  EXPECT_EQ(r.status, 200);
  // Compared as exact text, which pins the member order and an empty list written as [] and not as
  // null.
  EXPECT_EQ(r.body, R"({"version":1,"type":"dht_find_node","peers":[]})");  // no line break
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");

  struct Case {
    base::Error err;
    int status;
    std::string code;
    std::string message;
    int64_t retry;
  };
  // Some errors are wrapped and others carry extra text, so the rows hold only if the mapping
  // looks at the error's identity. The plain "database is down" matches none and must reach the
  // fallback, without its text showing in the message.
  const std::vector<Case> cases = {
      {base::Error(ErrGroupRelayAuthorityUnavailable).Wrap("verify"), 503, "dht_group_authority_unavailable",
       "Group relay authority cannot currently be verified.", 1000},
      {base::Error::Coded(ErrDHTRecordRejected, "DHT record was rejected by protocol validation: x"), 422,
       "dht_record_rejected", "The DHT record failed protocol verification.", 0},
      {base::Error::Coded(ErrDHTRecordStale, "stale"), 409, "dht_record_stale",
       "A newer DHT record is already durable on this node.", 0},
      {base::Error(base::ErrCanceled), 503, "mesh_dht_unavailable", "The DHT request did not complete.", 1000},
      {base::Error(base::ErrDeadlineExceeded).Wrap("read"), 503, "mesh_dht_unavailable",
       "The DHT request did not complete.", 1000},
      {base::Error("database is down"), 503, "mesh_dht_unavailable", "The DHT service is temporarily unavailable.",
       1000},
      {base::Error::Coded(ErrDHTStorageQuotaFull, "full (per peer)").Wrap("durably store DHT record"), 503,
       "dht_storage_full", "This relay keeps no more DHT records for the calling relay.", 1000},
  };
  for (const auto& c : cases) {
    service_->err = c.err;
    Request req = Post(FindNodeBody());
    Response resp = handler_->HandleFindNode(req);
    ExpectProblem(resp, c.status, c.code, c.message, c.retry);
    // These replies give their delay in the body only, even where it is 1000 ms.
    EXPECT_FALSE(resp.headers.Has("Retry-After")) << c.code;
  }
  // Without this the last row's error would answer the requests below as well.
  service_->err.reset();

  // An answer that breaks the protocol is never sent.
  unsea::SigningIdentity a = NewIdentity(), b = NewIdentity();
  // Two peers against the limit of 1 asked for below: the response validator refuses on the count,
  // before it looks at the advertisements.
  service_->findNode = NewDHTFindNodeResponseV1({{SignedAd(a, "a.example.com")}, {SignedAd(b, "b.example.com")}});
  Request one = Post(FindNodeBody(1));
  ExpectProblem(handler_->HandleFindNode(one), 503, "mesh_dht_unavailable",
                "The DHT service is temporarily unavailable.", 1000);

  // A store acknowledgement must name this relay.
  unsea::SigningIdentity owner = NewIdentity();
  // Serve validates the record before the fake service sees it, so it is built by signing and
  // preparing a route and not filled in by hand.
  auto route = Route(owner, 1, {Mailbox(a, "a.example.com", kNow + kHour)});
  Sign(route, owner);
  DHTRecord record = PrepareUserRelayRoute(base::Context::Background(), route, RouteOptions()).value();
  const std::string storeBody = base::EncodeJSON(DHTStoreRecordRequestV1{1, record}).value();
  Request stored = Post(storeBody);
  // Stands in for the connection's address, which HandleStoreRecord reads from the context and
  // hands to the service.
  stored.ctx = base::Context::Background().WithValue(base::http::kRemoteAddressContextKey, std::string("192.0.2.7"));
  EXPECT_EQ(handler_->HandleStoreRecord(stored).status, 200);
  // Storage is counted against the calling relay and its address.
  EXPECT_EQ(service_->storeCaller.peer, kCaller);
  EXPECT_EQ(service_->storeCaller.address, "192.0.2.7");
  // The other fields still match the record, so the wrong node id alone turns the 200 into a 503.
  service_->ackNode = kCaller;
  Request misnamed = Post(storeBody);
  EXPECT_EQ(handler_->HandleStoreRecord(misnamed).status, 503);

  // An answer over 1 MiB: 413 without retry.
  std::vector<DHTRecord> many(5, record);
  for (size_t i = 0; i < many.size(); ++i) {
    // Versions 1 to 5 keep the copies apart; the validator refuses two records with the same
    // version and value hash, which would give a 503 before the size is measured.
    many[i].version = i + 1;
    many[i].payload.text.insert(many[i].payload.text.size() - 2, std::string(250000, 'A'));
  }
  service_->findRecord = NewDHTFindRecordResponseV1({}, many, false);
  // Type and key must be those of the prepared record, or the answer would be refused as
  // non-matching before its size counts.
  Request big = Post(R"({"version":1,"recordType":"UserRelayRouteRecordV1","recordKey":")" + record.key +
                     R"(","peerLimit":1,"recordLimit":5})");
  ExpectProblem(handler_->HandleFindRecord(big), 413, "dht_response_too_large",
                "Reduce the requested DHT result limits and retry.");
}

}  // namespace
}  // namespace qel::mesh::dht
