/*
 * Checks the exact bytes and headers of problem answers and the canonical form of peer addresses.
 * The address table feeds RemoteAddressIP through a request with a fixed port, so only the address
 * varies.
 */
#include "qel/base/http/problem.hpp"

#include <gtest/gtest.h>

namespace qel::base::http {
namespace {

TEST(ProblemTest, WriteProblem) {
  base::http::Response w;
  w.headers.Set("Content-Type", "text/plain");
  w.headers.Set("Retry-After", "3");
  WriteProblem(w, 409, "mesh_conflict", "a <b> & c");
  EXPECT_EQ(w.status, 409);
  // Comparing the whole list proves that the old text/plain value was replaced, not joined by a
  // second one.
  EXPECT_EQ(w.headers.Values("Content-Type"), std::vector<std::string>{"application/problem+json; charset=utf-8"});
  EXPECT_EQ(w.headers.Get("Retry-After"), "3");  // left to the caller
  EXPECT_EQ(w.body, "{\"code\":\"mesh_conflict\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}\n");

  base::http::Response r = ProblemReply(429, "rate_limited", "later", 1500);
  EXPECT_EQ(r.body, "{\"code\":\"rate_limited\",\"message\":\"later\",\"retryAfterMs\":1500}\n");
  // Content-Type is the one field: a delay of 1500 in the body does not add a Retry-After header.
  EXPECT_EQ(r.headers.Fields().size(), 1u);
}

TEST(ProblemTest, RemoteAddressIP) {
  struct Case {
    std::string ip;
    std::string want;
  };
  for (const Case& tc : {Case{"::1", "::1"}, Case{"::ffff:192.0.2.7", "192.0.2.7"}, Case{"192.0.2.7", "192.0.2.7"},
                         Case{"2001:DB8:0:0::1", "2001:db8::1"}, Case{"fe80::1%eth0", "fe80::1%eth0"},
                         Case{"not-an-ip", "unknown"}, Case{"", "unknown"}}) {
    base::http::Request req;
    req.remoteIp = tc.ip;
    req.remotePort = 5000;
    EXPECT_EQ(RemoteAddressIP(&req), tc.want) << tc.ip;
  }
  EXPECT_EQ(RemoteAddressIP(nullptr), "unknown");
}

}  // namespace
}  // namespace qel::base::http
