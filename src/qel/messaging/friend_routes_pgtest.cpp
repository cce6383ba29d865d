/*
 * Drives HandleFriend directly, with no HTTP server in between, against friend tables reached
 * through a PostgreSQL pool. The fixture puts an identity into each request's context and passes
 * in an admission callback that counts and admits, plus a publisher that records what it is given.
 * Tests seed rows with plain SQL, since FriendStore offers no insert, then compare status, body,
 * admission count and recorded events. The accepted-peer list is checked on the store itself.
 */
#include "qel/messaging/friend_routes.hpp"

#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"
#include "qel/messaging/routes_pgtest_fixture.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::messaging {
namespace {

using base::http::Identity;
using base::http::kIdentityContextKey;
using base::http::Request;
using base::http::Response;
using routestest::ExpectJSON;
using routestest::PublishedEvent;
using routestest::RecordingPublisher;
using testsupport::SchemaTest;

// Holds one owner, a store on the test pool and the two recording seams. The counters and the
// event list add up over all calls within a test, so an expectation on them covers every request
// made before it.
class FriendRoutesPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    // The random part gives each test its own owner key. Rows, callers and expected events are all
    // built from owner_, so no test depends on a fixed key.
    owner_ = "owner-" + *base::RandomToken(*base::DefaultRandom(), 9);
    // Stands in for the abuse guard. The expectations inside run on each admission, so a request
    // that reaches the guard with another kind or key fails its test even if the response is
    // right. Returning nullopt admits the request; a Response would be the refusal.
    admit_ = [this](const Request&, std::string_view kind, int64_t bytes,
                    const std::vector<std::string>& keys) -> std::optional<Response> {
      ++admissions_;
      EXPECT_EQ(kind, "legacy-friend");
      EXPECT_EQ(keys, std::vector<std::string>{"owner:" + owner_});
      lastBytes_ = bytes;
      return std::nullopt;
    };
  }

  // Sends one request as the owner unless another caller is named. The path owner stays owner_ in
  // both cases, so naming a caller is how a test gets a mismatch. An empty contentLength leaves
  // the header out altogether instead of sending a blank one.
  Response call(std::string method, std::vector<std::string> segs, std::optional<std::string> caller = {},
                std::string contentLength = "") {
    Request r;
    r.method = std::move(method);
    if (!contentLength.empty()) r.headers.Set("Content-Length", contentLength);
    r.ctx = base::Context::Background().WithValue(kIdentityContextKey, Identity{caller.value_or(owner_)});
    return HandleFriend(r, owner_, segs, friends_, &events_, admit_);
  }

  // ASSERT_TRUE needs a void function and returns only from this one. After a failed insert the
  // test is marked as failed but keeps running, so later mismatches may just follow from the
  // missing row.
  void exec(std::string_view sql, const base::pg::Params& params) {
    auto st = pool().Exec(base::Context::Background(), sql, params);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void Incoming(std::string id, int64_t createdAt) {
    exec(
        "INSERT INTO friend_incoming (owner_pub, id, from_pub, from_epub, message, created_at) "
        "VALUES ($1, $2, 'f', 'fe', 'hi', $3)",
        {owner_, id, createdAt});
  }
  // Takes the owner as a parameter, unlike the other two helpers, because AcceptedPeers also needs
  // rows that belong to a peer. created_at is fixed at 1, which leaves updated_at as the only time
  // that can order the list.
  void Outgoing(std::string owner, std::string id, std::string to, std::string status, int64_t updatedAt) {
    exec(
        "INSERT INTO friend_outgoing (owner_pub, id, to_pub, to_epub, self_epub, message, status, created_at, "
        "updated_at) VALUES ($1, $2, $3, 'te', 'se', 'm', $4, 1, $5)",
        {owner, id, to, status, updatedAt});
  }
  void Receipt(std::string id, int64_t createdAt) {
    exec(
        "INSERT INTO friend_receipts (owner_pub, id, from_pub, from_epub, request_id, created_at) "
        "VALUES ($1, $2, 'f', 'fe', 'req', $3)",
        {owner_, id, createdAt});
  }

  std::string owner_;
  FriendStore friends_{PoolPtr()};
  RecordingPublisher events_;
  int admissions_ = 0;
  // Starts outside the clamped range of 0..1 MiB, so a guard that never ran can't be mistaken for
  // one that saw an empty body.
  int64_t lastBytes_ = -1;
  base::http::SocialAdmission admit_;
};

TEST_F(FriendRoutesPgTest, WritesAreGoneBeforeAdmission) {
  // The last case is one empty segment, as in a path ending in "friend/". It counts as being below
  // friend/ and gets 410, whereas the call with no segments at all gets 404.
  for (auto segs : std::vector<std::vector<std::string>>{
           {"requests"}, {"requests", "incoming", "x", "accept"}, {"anything"}, {""}}) {
    Response r = call("POST", segs);
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"code":"friend_protocol_removed","message":"Friend requests and decisions require signed )"
                      R"(end-to-end encrypted Mesh controls. Upgrade the client."})"
                      "\n");
  }
  ExpectJSON(call("POST", {}), 404, R"({"error":"not_found"})");
  // The owner check comes before the 410: a stranger posting to a removed route learns only that
  // the owner doesn't match.
  ExpectJSON(call("POST", {"requests"}, "someone-else"), 401,
             R"({"error":"unauthorized","message":"owner_pub_mismatch"})");
  // Covers all six POSTs above, so the 404 and the 401 must also be answered before the guard is
  // asked.
  EXPECT_EQ(admissions_, 0);

  // A GET is admitted first and routed afterwards, so even an unknown route costs one admission.
  // The declared 99999999 bytes reach the guard clamped to 1048576.
  ExpectJSON(call("GET", {""}, {}, "99999999"), 404, R"({"error":"not_found"})");
  EXPECT_EQ(admissions_, 1);
  EXPECT_EQ(lastBytes_, 1048576);
}

TEST_F(FriendRoutesPgTest, RouteTable) {
  struct Case {
    std::string method;
    std::vector<std::string> segs;
    int status;
  };
  // Separates a known path with the wrong method (405) from an unknown path (404). Names are
  // case-sensitive, and extra segments make a path unknown. The "accept" path is still known under
  // incoming, where GET and DELETE get 405, but not under outgoing, where DELETE gets 404.
  const Case cases[] = {
      {"GET", {"requests"}, 405},
      {"DELETE", {"requests"}, 405},
      {"GET", {"requests", "incoming"}, 200},
      {"DELETE", {"requests", "incoming"}, 405},
      {"GET", {"requests", "outgoing"}, 200},
      {"PUT", {"requests", "outgoing"}, 405},
      {"GET", {"requests", "incoming", "x"}, 405},
      {"GET", {"requests", "incoming", "x", "accept"}, 405},
      {"DELETE", {"requests", "incoming", "x", "accept"}, 405},
      {"DELETE", {"requests", "outgoing", "x", "accept"}, 404},
      {"GET", {"requests", "Incoming"}, 404},
      {"GET", {"requests", "incoming", "x", "y", "z"}, 404},
      {"GET", {"receipts"}, 200},
      {"DELETE", {"receipts"}, 405},
      {"GET", {"receipts", "x"}, 405},
      {"DELETE", {"receipts", "x", "y"}, 404},
      {"GET", {"other"}, 404},
  };
  for (const auto& c : cases) {
    Response r = call(c.method, c.segs);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.segs.size() << " " << r.body;
  }
  // Nothing is seeded in this test. An empty list is encoded as null, not as [], and clients see
  // that difference.
  ExpectJSON(call("GET", {"requests", "incoming"}), 200, R"({"type":"ok","items":null})");
  ExpectJSON(call("GET", {"requests", "outgoing"}), 200, R"({"type":"ok","items":null})");
  ExpectJSON(call("GET", {"receipts"}), 200, R"({"type":"ok","items":null})");
  // A blank id is refused as a bad request before any lookup; otherwise it would look like a
  // missing row and answer 404.
  ExpectJSON(call("DELETE", {"receipts", "  "}), 400, R"({"error":"bad_request","message":"missing id"})");
  ExpectJSON(call("DELETE", {"requests", "incoming", " "}), 400, R"({"error":"bad_request","message":"missing id"})");
  EXPECT_TRUE(events_.events.empty());
}

TEST_F(FriendRoutesPgTest, ListsAreNewestFirst) {
  // Inserted as 10, 30, 20, so neither insertion order nor its reverse would pass for newest
  // first.
  Incoming("old", 10);
  Incoming("new", 30);
  Incoming("mid", 20);
  ExpectJSON(call("GET", {"requests", "incoming"}), 200,
             R"({"type":"ok","items":[)"
             R"({"id":"new","fromPub":"f","fromEpub":"fe","message":"hi","createdAt":30},)"
             R"({"id":"mid","fromPub":"f","fromEpub":"fe","message":"hi","createdAt":20},)"
             R"({"id":"old","fromPub":"f","fromEpub":"fe","message":"hi","createdAt":10}]})");
  Outgoing(owner_, "o1", "p1", "pending", 5);
  Outgoing(owner_, "o2", "p2", "accepted", 7);
  ExpectJSON(
      call("GET", {"requests", "outgoing"}), 200,
      R"({"type":"ok","items":[)"
      R"({"id":"o2","toPub":"p2","toEpub":"te","selfEpub":"se","message":"m","status":"accepted","createdAt":1,"updatedAt":7},)"
      R"({"id":"o1","toPub":"p1","toEpub":"te","selfEpub":"se","message":"m","status":"pending","createdAt":1,"updatedAt":5}]})");
  Receipt("r1", 1);
  Receipt("r2", 2);
  ExpectJSON(call("GET", {"receipts"}), 200,
             R"({"type":"ok","items":[)"
             R"({"id":"r2","fromPub":"f","fromEpub":"fe","requestId":"req","createdAt":2},)"
             R"({"id":"r1","fromPub":"f","fromEpub":"fe","requestId":"req","createdAt":1}]})");
}

TEST_F(FriendRoutesPgTest, DeletesPublishOneEventToTheOwner) {
  Incoming("in1", 1);
  Outgoing(owner_, "out1", "p", "pending", 1);
  Receipt("rc1", 1);
  // The id is trimmed before the delete. The row "in1" goes, and the event below carries the
  // trimmed id as well.
  ExpectJSON(call("DELETE", {"requests", "incoming", " in1 "}), 200, R"({"type":"ok","message":"deleted"})");
  ExpectJSON(call("DELETE", {"requests", "incoming", "in1"}), 404, R"({"error":"not_found"})");
  ExpectJSON(call("DELETE", {"requests", "outgoing", "out1"}), 200, R"({"type":"ok","message":"deleted"})");
  ExpectJSON(call("DELETE", {"receipts", "rc1"}), 200, R"({"type":"ok","message":"deleted"})");
  ExpectJSON(call("DELETE", {"receipts", "rc1"}), 404, R"({"error":"not_found"})");
  // Five deletes leave three events: the two repeats that answered 404 published nothing. The
  // vector comparison also fixes their order.
  EXPECT_EQ(events_.events,
            (std::vector<PublishedEvent>{
                {owner_, "friend_request", "", R"({"direction":"incoming","requestId":"in1","status":"deleted"})"},
                {owner_, "friend_request", "", R"({"direction":"outgoing","requestId":"out1","status":"deleted"})"},
                {owner_, "friend_receipt", "", R"({"receiptId":"rc1","status":"deleted"})"}}));
  // Another owner's rows are out of reach.
  EXPECT_FALSE(friends_.DeleteIncoming(base::Context::Background(), "someone-else", "in1").value_or(true));
}

TEST_F(FriendRoutesPgTest, AcceptedPeers) {
  const std::string a = owner_ + "-a", b = owner_ + "-b", c = owner_ + "-c";
  Outgoing(owner_, "1", a, "accepted", 1);
  Outgoing(a, "2", owner_, "accepted", 1);  // both directions with one peer
  Outgoing(owner_, "3", " " + b + " ", "accepted", 1);
  Outgoing(owner_, "4", c, "pending", 1);
  Outgoing(owner_, "5", owner_, "accepted", 1);
  Outgoing(owner_, "6", "  ", "accepted", 1);
  auto ctx = base::Context::Background();
  // Rows 1 and 2 both name a and collapse into one entry, and row 3 gives b once its spaces are
  // trimmed. Row 4 is pending, row 5 names the owner and row 6 is blank, so none of them adds a
  // peer.
  EXPECT_EQ(friends_.ListAcceptedPeers(ctx, owner_).value(), (std::vector<std::string>{a, b}));
  // Seen from a, the same two rows both point to owner_, which again appears once.
  EXPECT_EQ(friends_.ListAcceptedPeers(ctx, a).value(), (std::vector<std::string>{owner_}));
  EXPECT_TRUE(friends_.ListAcceptedPeers(ctx, " ").value().empty());
  EXPECT_TRUE(FriendStore(nullptr).ListAcceptedPeers(ctx, owner_).value().empty());
}

// A database that cannot answer is never an empty list nor a missing row.
TEST_F(FriendRoutesPgTest, StorageFailuresAnswer503) {
  const FriendStore failing(testsupport::ClosedPool());
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"GET", {"requests", "incoming"}},
      {"GET", {"requests", "outgoing"}},
      {"GET", {"receipts"}},
      {"DELETE", {"requests", "incoming", "x"}},
      {"DELETE", {"receipts", "x"}}};
  for (const auto& [method, segs] : cases) {
    // Built by hand because call() always uses the working friends_ store.
    Request r;
    r.method = method;
    r.ctx = base::Context::Background().WithValue(kIdentityContextKey, Identity{owner_});
    ExpectJSON(HandleFriend(r, owner_, segs, failing, &events_, admit_), 503,
               R"({"error":"service_unavailable","message":"database unavailable"})");
  }
  // A delete that failed must not be announced as done.
  EXPECT_TRUE(events_.events.empty());
}

}  // namespace
}  // namespace qel::messaging
