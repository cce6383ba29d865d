/*
 * Checks the status record, its formatting helpers and the three handlers without running a
 * server. The fixture fixes the time zone, the clock and the dependencies, so expected texts can
 * be written out literally. Handlers are called directly with hand-made requests, and the stream
 * is advanced by calling the parked callbacks in place of an event loop.
 */
#include "qel/mesh/discovery_status/status_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qel/base/json/json.hpp"

namespace qel::mesh::discovery {
namespace {

using base::http::Reply;
using base::http::Request;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z in Unix milliseconds; the expected times below are offsets from it.
constexpr int64_t kStart = 1'700'000'000'000;

class StatusPageTest : public ::testing::Test {
 protected:
  // FormatRFC3339Local uses the process's zone, so TZ is set to UTC to get the "Z" ending on any
  // machine. tzset is needed because localtime_r is not required to reread TZ by itself.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    deps_.startedAtMs = kStart;
    deps_.clock = clock_;
    deps_.clientIPCount = [] { return int64_t{42}; };
    deps_.featureFlags = {{"mesh_enabled", false}, {"group_v2_enabled", true}};
  }
  Request Req(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
  }

  // 3661 seconds after the start, which makes the uptime one hour, one minute and one second and
  // so exercises three units at once.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart + 3661'000);
  StatusPageDeps deps_;
};

// Covers the fallback to seconds at zero, the clamp of a negative duration, and units skipped in
// the middle: 24h + 59s has neither hours nor minutes.
TEST_F(StatusPageTest, Uptimes) {
  struct Case {
    std::chrono::milliseconds d;
    std::string text;
  } cases[] = {{0ms, "0秒"}, {3661s, "1小时1分钟1秒"}, {24h, "1天"}, {-5s, "0秒"}, {24h + 59s, "1天59秒"}};
  for (const auto& c : cases) EXPECT_EQ(FormatUptime(c.d), c.text) << c.d.count();
}

// One address of each family, as they are masked by different branches. The first ban ends 60
// seconds after 22:13:20, hence 22:14:20.
TEST_F(StatusPageTest, BansAreCountedButAddressesMasked) {
  deps_.bans = [](int64_t) {
    return std::vector<StatusBan>{{"203.0.113.77", kStart + 60'000}, {"2001:db8:1:2::9", kStart + 120'000}};
  };
  statusPageData data = BuildStatusDataContext(deps_, base::Context::Background(), clock_->NowMillis());
  EXPECT_EQ(data.bannedIPCount, 2);
  ASSERT_EQ(data.bannedIPs.size(), 2u);
  EXPECT_EQ(data.bannedIPs[0].key, "203.0.x.x");
  EXPECT_EQ(data.bannedIPs[0].until, "2023-11-14T22:14:20Z");
  EXPECT_EQ(data.bannedIPs[1].key, "2001:db8:x");
  // Searching the whole encoded record catches the address in any member, not just in the ban
  // list.
  const std::string json = *base::EncodeJSON(data);
  EXPECT_EQ(json.find("203.0.113.77"), std::string::npos);
}

// Compares encoded text, so the order of members is fixed here as well as their values. The flags
// come out sorted by name because they are held in a std::map, although SetUp lists mesh_enabled
// first.
TEST_F(StatusPageTest, RecordWithTheMeshOff) {
  statusPageData data = BuildStatusDataContext(deps_, base::Context::Background(), clock_->NowMillis());
  EXPECT_EQ(data.uptime, "1小时1分钟1秒");
  EXPECT_EQ(data.startedAt, "2023-11-14T22:13:20Z");
  const std::string json = *base::EncodeJSON(data);
  EXPECT_TRUE(
      json.starts_with(R"({"serviceName":"QelServer","runningStatus":"运行中","startedAt":"2023-11-14T22:13:20Z",)"
                       R"("startedAtUnix":1700000000000,"uptime":"1小时1分钟1秒","connectedUsers":42,)"))
      << json;
  // The schema version is a literal, so a change of db::kSchemaVersion has to be followed here.
  EXPECT_NE(json.find(R"("extraLabel":"","extraValue":0,"bannedIPCount":0,"bannedIPs":[],)"
                      R"("featureFlags":{"group_v2_enabled":true,"mesh_enabled":false},"schemaVersion":13,)"
                      R"("catalogGeneration":0})"),
            std::string::npos)
      << json;
  // With no discovery dependencies both optionals stay empty and are omitted. The closing quote in
  // each search matters: without it "mesh_enabled" and "catalogGeneration" would match.
  EXPECT_EQ(json.find("\"mesh\""), std::string::npos);
  EXPECT_EQ(json.find("\"catalog\""), std::string::npos);
}

// The hook's own error text is dropped; the record carries the fixed code instead.
TEST_F(StatusPageTest, CatalogMemberFallsBackWhenTheReportFails) {
  DiscoveryRouteDeps d;
  d.catalogStatus = [](const base::Context&, MeshTime) -> base::Result<sync::CatalogOperationalStatus> {
    return base::Fail("catalog snapshot changed");
  };
  deps_.discovery = &d;
  deps_.hasCatalogRuntime = true;
  statusPageData data = BuildStatusDataContext(deps_, base::Context::Background(), clock_->NowMillis());
  ASSERT_TRUE(data.catalog);
  EXPECT_EQ(data.catalog->state, "degraded");
  EXPECT_EQ(data.catalog->lastErrorCode, "catalog_status_unavailable");
}

TEST_F(StatusPageTest, Routes) {
  Request other = Req("GET", "/nope");
  auto missing = HandleStatusPage(deps_, other);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // The page handler looks at the path and not at the method, so a POST to "/" succeeds.
  Request post = Req("POST", "/");
  auto page = HandleStatusPage(deps_, post);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(R"("connectedUsers":42)"), std::string::npos);
  // No opening braces left means both placeholders were filled.
  EXPECT_EQ(page.body.find("{{"), std::string::npos);

  // HEAD is refused too, since the handler compares with GET alone.
  for (const char* method : {"HEAD", "POST"}) {
    Request r = Req(method, "/status.json");
    auto refused = HandleStatusJSON(deps_, r);
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.body, "{\"error\":\"method_not_allowed\"}\n");
  }
  Request get = Req("GET", "/status.json");
  auto json = HandleStatusJSON(deps_, get);
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(json.body.ends_with("}\n"));
}

TEST_F(StatusPageTest, TemplateEscapesWhatItInserts) {
  ASSERT_TRUE(StatusTemplateValid());
  const std::string json = *base::EncodeJSON(std::string("</script><script>alert(1)</script>"));
  const std::string page = RenderStatusPage("Qel<b>", json);
  EXPECT_EQ(page.find("</script><script>alert(1)"), std::string::npos);
  EXPECT_NE(page.find(R"(\u003c/script\u003e)"), std::string::npos);
  EXPECT_NE(page.find("Qel&lt;b&gt;"), std::string::npos);
}

// No time is waited for: the test calls `then` itself with the wake reason, so the deadline is not
// exercised.
TEST_F(StatusPageTest, StreamSendsAtOnceThenEveryTickUntilCancelled) {
  deps_.streamInterval = 5ms;
  Request r = Req("GET", "/status/stream");
  Reply first = HandleStatusStream(deps_, r);
  ASSERT_EQ(first.kind(), Reply::Kind::kStream);
  EXPECT_EQ(first.response().headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(first.response().headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(first.response().headers.Get("X-Accel-Buffering"), "no");
  EXPECT_TRUE(first.data().starts_with("data: {\"serviceName\":\"QelServer\""));
  EXPECT_TRUE(first.data().ends_with("}\n\n"));
  ASSERT_TRUE(first.park());
  Reply tick = first.park()->then(r, base::http::WakeReason::kTimeout);
  EXPECT_EQ(tick.kind(), Reply::Kind::kChunk);
  // A tick has to bring its own park, or the stream would stop after the second event.
  ASSERT_TRUE(tick.park());
  Reply end = tick.park()->then(r, base::http::WakeReason::kCanceled);
  EXPECT_EQ(end.kind(), Reply::Kind::kEnd);

  // A refused method gets a plain 405 response.
  Request post = Req("POST", "/status/stream");
  EXPECT_EQ(HandleStatusStream(deps_, post).response().status, 405);
}

}  // namespace
}  // namespace qel::mesh::discovery
