/*
 * Checks the CORS and IP-statistics wrappers alone, with no hub, database or socket: each test
 * builds a handler chain by hand and calls it on a request it made. The answer comes back as the
 * Reply, while the CORS fields are read from the request's own responseHeaders, where the wrapper
 * puts them. A recording tracker and a counter in the last handler show how far a request got.
 */
#include "qel/api/server_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qel::api {
namespace {

using base::http::Handler;
using base::http::Reply;
using base::http::Request;
using base::http::Response;

class RecordingTracker final : public core::IPUserTracker {
 public:
  std::vector<std::pair<std::string, std::string>> seen;
  int64_t Count() const override { return static_cast<int64_t>(seen.size()); }
  void RecordRequest(std::string_view path, std::string_view ip) override { seen.emplace_back(path, ip); }
  base::Status Close(const base::Context&) override { return base::Ok(); }
};

Request request(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = r.rawPath = std::move(path);
  r.remoteIp = "192.0.2.9";
  return r;
}

void ExpectCORS(const Request& r) {
  EXPECT_EQ(r.responseHeaders.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.responseHeaders.Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Cache-Control, X-Qel-Pub, X-Qel-Challenge-Id, X-Qel-Code, "
            "X-Qel-Device-Id, X-Qel-Device-Credential-Hash, X-Qel-Device-Proof");
  EXPECT_EQ(r.responseHeaders.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(r.responseHeaders.Get("Access-Control-Expose-Headers"), "Server-Timing");
}

TEST(ServerFront, PreflightIsAnsweredBeforeEverythingElse) {
  RecordingTracker tracker;
  int reached = 0;
  // The chain has the order BuildServerHandler uses, CORS outside the statistics, so an empty
  // tracker shows that the preflight went no further than CORS. With a null address function the
  // tracker is given remoteIp.
  Handler h = WithCORS(TrackUserIPs(&tracker, nullptr, Handler([&](Request&) -> Reply {
    ++reached;
    return Response::Text(200, "ok");
  })));
  Request pre = request("OPTIONS", "/api/mesh/v1/catalog/page");
  Reply reply = h(pre);
  EXPECT_EQ(reply.response().status, 204);
  EXPECT_TRUE(reply.response().body.empty());
  ExpectCORS(pre);
  EXPECT_EQ(pre.responseHeaders.Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(reached, 0);
  EXPECT_TRUE(tracker.seen.empty());

  // Any other method: the same headers, no Max-Age, and on it goes.
  Request get = request("GET", "/api/secure/health");
  EXPECT_EQ(h(get).response().status, 200);
  ExpectCORS(get);
  EXPECT_FALSE(get.responseHeaders.Has("Access-Control-Max-Age"));
  EXPECT_EQ(reached, 1);
}

TEST(ServerFront, StatisticsSeeApiRequestsWithTheirClientAddress) {
  RecordingTracker tracker;
  Handler h = TrackUserIPs(
      &tracker, [](const Request& r) { return "client-of-" + r.remoteIp; },
      Handler([](Request&) { return Response::Text(200, "ok"); }));
  Request api = request("POST", "/api/secure/echo");
  // Outside "/api/", so its address is not resolved and nothing is recorded: the expected list
  // holds the first request alone.
  Request page = request("GET", "/status.json");
  (void)h(api);
  (void)h(page);
  EXPECT_EQ(tracker.seen,
            (std::vector<std::pair<std::string, std::string>>{{"/api/secure/echo", "client-of-192.0.2.9"}}));
}

}  // namespace
}  // namespace qel::api
