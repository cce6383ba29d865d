/*
 * Drives HandleEvents directly, with no server, against an EventStore built without a database, so
 * every read comes back empty and the checks fall on query parsing, refusals, headers and the life
 * of a long poll. A reply is either a finished response or a park. For a park, the tests play the
 * server's part: they call its continuation by hand with a chosen WakeReason. The store's waiter
 * counts show whether a poll is still registered at each step.
 */
#include "qel/messaging/event_routes.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"

namespace qel::messaging {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::http::Identity;
using base::http::kAuthDurationContextKey;
using base::http::kIdentityContextKey;
using base::http::Reply;
using base::http::Request;
using base::http::WakeReason;

// No input here stands for a real -1, so a -1 result always means the fallback was used. Only one
// sign is accepted, and a value one past either limit must not be clamped: 9223372036854775808
// yields -1, not the maximum.
TEST(EventQueryParseTest, Base10IntegersOf64BitsElseDefault) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"", -1},
      {"   ", -1},
      {"42", 42},
      {" \t42\n", 42},
      {"+7", 7},
      {"-7", -7},
      {"+-7", -1},
      {"--7", -1},
      {"+", -1},
      {"0x10", -1},
      {"1e3", -1},
      {"1_000", -1},
      {"12abc", -1},
      {"4 2", -1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", -1},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt64Query(c.text, -1), c.want) << '"' << c.text << '"';
    // Both parsers share one table, so ParseIntQuery also has to carry the full 64-bit range
    // without narrowing.
    EXPECT_EQ(ParseIntQuery(c.text, -1), c.want) << '"' << c.text << '"';
  }
}

class EventRouteTest : public ::testing::Test {
 protected:
  // With a null pool, CurrentCursor gives 0 and ListAfter hands back the cursor it was given,
  // which is where the expected nextCursor values below come from.
  EventStore store_{nullptr};
  EventRouteDeps deps_{&store_, nullptr, nullptr};

  // A null caller leaves the identity out of the context altogether, which is a different case
  // from an identity that does not match the owner.
  static Request Req(std::string method, std::string query, const char* caller = "OWNER") {
    Request r;
    r.method = std::move(method);
    r.path = "/api/pub/OWNER/events";
    r.rawQuery = std::move(query);
    r.ctx = Context::Background().WithCancel();
    if (caller != nullptr) r.ctx = r.ctx.WithValue(kIdentityContextKey, Identity{caller});
    return r;
  }

  // Durations change from run to run, so only the part before the semicolon is kept:
  // "auth;dur=1.234" becomes "auth". The order of the headers is preserved.
  static std::vector<std::string> TimingStages(const base::http::Response& resp) {
    std::vector<std::string> out;
    for (const auto& v : resp.headers.Values("Server-Timing")) out.push_back(v.substr(0, v.find(';')));
    return out;
  }
};

// POST from SOMEONE breaks both rules and must give 405, which pins the method check ahead of the
// owner check. A missing identity and a wrong one get the same 401 body.
TEST_F(EventRouteTest, MethodThenOwnerRefusedWithoutTheRouteHeaders) {
  struct Case {
    std::string method;
    const char* caller;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "SOMEONE", 405, "{\"error\":\"method_not_allowed\"}\n"},
      {"HEAD", "OWNER", 405, "{\"error\":\"method_not_allowed\"}\n"},
      {"GET", nullptr, 401, "{\"error\":\"unauthorized\",\"message\":\"owner_pub_mismatch\"}\n"},
      {"GET", "SOMEONE", 401, "{\"error\":\"unauthorized\",\"message\":\"owner_pub_mismatch\"}\n"},
  };
  for (const auto& c : cases) {
    Request r = Req(c.method, "", c.caller);
    Reply reply = HandleEvents(r, "OWNER", deps_);
    ASSERT_EQ(reply.kind(), Reply::Kind::kResponse);
    EXPECT_EQ(reply.response().status, c.status) << c.method;
    EXPECT_EQ(reply.response().body, c.body) << c.method;
    EXPECT_FALSE(reply.response().headers.Has("Cache-Control"));
  }
}

// A missing, zero or negative wait is answered at once instead of parking. An unreadable cursor
// counts as 0, while a negative one is passed through as it stands. The stages tell the two paths
// apart: sync=latest only looks up the current cursor and lists nothing.
TEST_F(EventRouteTest, ImmediateAnswersCarryCursorHeadersAndStages) {
  struct Case {
    std::string query;
    int64_t next;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"", 0, {"events_wait", "events_payload"}},
      {"cursor=17", 17, {"events_wait", "events_payload"}},
      {"cursor=%2012%20", 12, {"events_wait", "events_payload"}},
      {"cursor=abc", 0, {"events_wait", "events_payload"}},
      {"cursor=-3", -3, {"events_wait", "events_payload"}},
      {"cursor=3&wait=-4", 3, {"events_wait", "events_payload"}},
      {"sync=latest", 0, {"events_cursor"}},
      {"sync=%20latest%20&wait=0", 0, {"events_cursor"}},
      {"cursor=5&sync=latest", 5, {"events_wait", "events_payload"}},  // a cursor wins over sync
  };
  for (const auto& c : cases) {
    Request r = Req("GET", c.query);
    Reply reply = HandleEvents(r, "OWNER", deps_);
    ASSERT_EQ(reply.kind(), Reply::Kind::kResponse) << c.query;
    const auto& resp = reply.response();
    EXPECT_EQ(resp.status, 200) << c.query;
    EXPECT_EQ(resp.body, "{\"type\":\"ok\",\"items\":[],\"nextCursor\":" + std::to_string(c.next) + "}\n") << c.query;
    EXPECT_EQ(resp.headers.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(resp.headers.Get("Access-Control-Expose-Headers"), "Server-Timing");
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(TimingStages(resp), c.stages) << c.query;
  }

  // The caller's verification time comes first.
  Request r = Req("GET", "");
  // 1,234,567 ns is 1.234567 ms, and the expected 1.234 shows that the value is cut to three
  // decimals; rounding would give 1.235.
  r.ctx = r.ctx.WithValue(kAuthDurationContextKey, std::chrono::nanoseconds(1'234'567));
  Reply reply = HandleEvents(r, "OWNER", deps_);
  EXPECT_EQ(reply.response().headers.Values("Server-Timing").front(), "auth;dur=1.234");
  EXPECT_EQ(TimingStages(reply.response()), (std::vector<std::string>{"auth", "events_wait", "events_payload"}));
}

// The requested 45 seconds are cut to 30. The deadline is computed between the two clock readings,
// so before + 30s and after + 30s bound it without any tolerance for slow machines.
TEST_F(EventRouteTest, WaitParksOnTheOwnersQueueUntilTheClampedDeadline) {
  Request r = Req("GET", "cursor=9&wait=45");
  const auto before = std::chrono::steady_clock::now();
  Reply reply = HandleEvents(r, "OWNER", deps_);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(reply.kind(), Reply::Kind::kPark);
  base::http::Park park = std::move(*reply.park());
  EXPECT_GE(park.deadline, before + 30s);
  EXPECT_LE(park.deadline, after + 30s);
  EXPECT_EQ(store_.WaiterCount("OWNER"), 1u);

  // The park watches the queue the store wakes.
  int wakes = 0;
  auto watch = park.watch([&] { ++wakes; });
  // A notification for another owner must not reach this poll.
  store_.Notify("SOMEONE");
  EXPECT_EQ(wakes, 0);
  store_.Notify("OWNER");
  EXPECT_EQ(wakes, 1);
  watch.reset();

  // Woken with nothing new: parked again on the same deadline.
  Reply again = park.then(r, WakeReason::kWoken);
  // The deadline has to be carried over, not counted afresh, or a run of wakes could keep one
  // request open past its limit. The count of 1 shows the waiter was neither lost nor registered
  // twice.
  ASSERT_EQ(again.kind(), Reply::Kind::kPark);
  EXPECT_EQ(again.park()->deadline, park.deadline);
  EXPECT_EQ(store_.WaiterCount("OWNER"), 1u);

  // The request's context ended: no items, the cursor asked for, waiter gone.
  Reply last = again.park()->then(r, WakeReason::kCanceled);
  ASSERT_EQ(last.kind(), Reply::Kind::kResponse);
  EXPECT_EQ(last.response().status, 200);
  EXPECT_EQ(last.response().body, "{\"type\":\"ok\",\"items\":[],\"nextCursor\":9}\n");
  EXPECT_EQ(last.response().headers.Get("Cache-Control"), "private, no-store");
  // No events_payload stage appears, so a canceled poll skips the final read that a timed-out one
  // makes.
  EXPECT_EQ(TimingStages(last.response()), (std::vector<std::string>{"events_wait"}));
  EXPECT_EQ(store_.WaitingOwners(), 0u);
}

// The starting cursor is looked up before the wait begins, hence events_cursor as the first stage.
// On timeout the continuation lists once more before it answers, which adds events_payload.
TEST_F(EventRouteTest, TimerEndsTheWaitWithAFinalReadAndLatestStartsAtTheEnd) {
  Request r = Req("GET", "sync=latest&wait=20");
  Reply reply = HandleEvents(r, "OWNER", deps_);
  ASSERT_EQ(reply.kind(), Reply::Kind::kPark);
  EXPECT_EQ(store_.WaiterCount("OWNER"), 1u);
  Reply last = reply.park()->then(r, WakeReason::kTimeout);
  ASSERT_EQ(last.kind(), Reply::Kind::kResponse);
  EXPECT_EQ(last.response().body, "{\"type\":\"ok\",\"items\":[],\"nextCursor\":0}\n");
  EXPECT_EQ(TimingStages(last.response()),
            (std::vector<std::string>{"events_cursor", "events_wait", "events_payload"}));
  EXPECT_EQ(store_.WaitingOwners(), 0u);

  // A poll dropped without its continuation (server torn down) unregisters too.
  {
    Request r2 = Req("GET", "wait=5");
    Reply parked = HandleEvents(r2, "OWNER", deps_);
    ASSERT_EQ(parked.kind(), Reply::Kind::kPark);
    EXPECT_EQ(store_.WaiterCount("OWNER"), 1u);
  }
  // Leaving the block destroyed the reply with its park, and that alone must take the waiter out
  // of the store.
  EXPECT_EQ(store_.WaitingOwners(), 0u);
}

}  // namespace
}  // namespace qel::messaging
