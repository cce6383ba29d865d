/*
 * Checks route paths end to end: how a request path is cleaned, which registered pattern it
 * reaches, and what the caller gets back. The Req helper splits a target into raw path, query and
 * decoded path, and Named builds handlers that answer with their own name, so a response body
 * shows which route ran. Tables of targets go through Lookup, which yields a pattern or a
 * redirect, while Serve is used where the final answer matters. Later tests put one Router behind
 * a wrapper inside another and ask for body limits without serving anything.
 */
#include "qel/base/http/http_router.hpp"

#include <gtest/gtest.h>

namespace qel::base::http {
namespace {

// An escaped segment counts as a dot segment only if it decodes to exactly one or two dots;
// "%2e%2e%2e" and "%2e%2ex" stay as written. Decoding happens once, so "%252e" is never a dot.
// Climbing stops at the root.
TEST(HttpCleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "/"},
           {"/", "/"},
           {"//", "/"},
           {"/a/b", "/a/b"},
           {"/a/b/", "/a/b/"},
           {"/a//b", "/a/b"},
           {"/a/./b", "/a/b"},
           {"/a/../b", "/b"},
           {"/../a", "/a"},
           {"/a/b/..", "/a"},
           {"/a/b/../", "/a/"},
           {"/a/.", "/a"},
           {"a/b", "/a/b"},
           {"/api/pub//echo", "/api/pub/echo"},
           // Percent-encoded dot segments are dot segments.
           {"/api/%2e%2e/healthz", "/healthz"},
           {"/a/%2E%2e/b", "/b"},
           {"/a/.%2e/b", "/b"},
           {"/a/%2e./b", "/b"},
           {"/a/%2e/b", "/a/b"},
           {"/a/b/%2e%2e", "/a"},
           {"/a/%2e%2e%2e/b", "/a/%2e%2e%2e/b"},
           {"/a/%2e%2ex/b", "/a/%2e%2ex/b"},
           {"/a/%252e%252e/b", "/a/%252e%252e/b"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

// The name is captured by value, so the handler can outlive this call.
Handler Named(std::string name, size_t limit = kDefaultBodyLimit) {
  return Handler([name](Request&) -> Reply { return Response::Text(200, name); }, limit);
}

Request Req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. For "/tree?x=1", q is 5, giving
  // "/tree" and "x=1".
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  // Targets passed here need valid escapes, as the result is unwrapped unchecked.
  r.path = PathUnescape(r.rawPath).value();
  return r;
}

TEST(HttpRouterTest, MatchingAndRedirects) {
  Router rt;
  rt.Handle("/", Named("root"));
  rt.Handle("/exact", Named("exact"));
  rt.Handle("/tree/", Named("tree"));
  rt.Handle("/tree/deeper/", Named("deeper"));
  // Registered both with and without the slash, so "/both" matches directly where "/tree" has to
  // redirect.
  rt.Handle("/both", Named("both-exact"));
  rt.Handle("/both/", Named("both-tree"));

  struct Case {
    std::string target;
    // Exactly one of pattern and redirect is set in each row, and the loop compares both, so a
    // redirect must also report no matched pattern.
    std::string pattern;   // matched route, or
    std::string redirect;  // Location
  };
  for (const auto& c : std::vector<Case>{
           {"/", "/", ""},
           {"/exact", "/exact", ""},
           {"/exact/", "/", ""},  // no subtree "/exact/": falls to "/"
           {"/tree/", "/tree/", ""},
           {"/tree/x/y", "/tree/", ""},
           {"/tree/deeper/z", "/tree/deeper/", ""},
           {"/tree/deeper", "", "/tree/deeper/"},
           {"/tree", "", "/tree/"},
           {"/tree?x=1", "", "/tree/?x=1"},
           {"/both", "/both", ""},
           {"/both/more", "/both/", ""},
           {"/other", "/", ""},
           {"//exact", "", "/exact"},
           {"/a/../exact?k=v", "", "/exact?k=v"},
           {"/tree/./x", "", "/tree/x"},
           {"//tree", "", "/tree/"},  // one redirect, straight to the subtree
           {"/tree/%41", "/tree/", ""},
           {"/tree/%2e%2e/exact", "", "/exact"},  // not served by the "/tree/" subtree
           {"/tree/%2E/x?k=v", "", "/tree/x?k=v"},
       }) {
    Request r = Req("GET", c.target);
    Router::Match m = rt.Lookup(r);
    EXPECT_EQ(m.pattern, c.pattern) << c.target;
    EXPECT_EQ(m.redirect, c.redirect) << c.target;
  }

  // The same target as a row above, now through Serve, which turns the redirect into a 301 and
  // keeps the query.
  Request r = Req("GET", "/tree?x=1");
  Reply rep = rt.Serve(r);
  EXPECT_EQ(rep.response().status, 301);
  EXPECT_EQ(rep.response().headers.Get("Location"), "/tree/?x=1");
}

TEST(HttpRouterTest, NoMatchIsPlain404) {
  Router rt;
  rt.Handle("/only", Named("only"));
  Request r = Req("POST", "/missing");
  Reply rep = rt.Serve(r);
  // Stops the test here on another kind of reply, before response() is read from it.
  ASSERT_EQ(rep.kind(), Reply::Kind::kResponse);
  EXPECT_EQ(rep.response().status, 404);
  EXPECT_EQ(rep.response().body, "404 page not found\n");
  EXPECT_EQ(rep.response().headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpRouterTest, NestedTableBehindWrapperAndBodyLimits) {
  Router inner;
  // Inner patterns carry the full path, because the outer table passes the request on without
  // stripping "/api/".
  inner.Handle("/api/secure/echo", Named("echo", 10));
  inner.Handle("/api/pub/", Named("pub", 20));

  // Captured by reference in the wrapper, so it is declared before the router that holds it.
  std::vector<std::string> seen;
  Router outer;
  outer.Handle("/api/mesh/v1/identity", Named("identity"));
  outer.Handle("/api/", inner.AsHandler().Wrap([&](Request& r, const Handler& next) -> Reply {
    // Recorded before the key check, so refused requests show up in seen too.
    seen.push_back(r.path);
    if (r.headers.Get("X-Key").empty()) return Response::Text(400, "no key");
    return next(r);
  }));

  auto serve = [&](const std::string& target, bool key) {
    Request r = Req("GET", target);
    if (key) r.headers.Set("X-Key", "k");
    return outer.Serve(r).response();
  };
  // The longer outer pattern wins over "/api/", so the wrapper is bypassed: no key is needed and
  // seen gets no entry.
  EXPECT_EQ(serve("/api/mesh/v1/identity", false).body, "identity");
  EXPECT_EQ(serve("/api/pub/abc/echo", false).body, "no key");
  EXPECT_EQ(serve("/api/pub/abc/echo", true).body, "pub");
  EXPECT_EQ(serve("/api/secure/echo", true).body, "echo");
  Response nf = serve("/api/unknown", true);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  // Unnamed top-level path: the outer table's own 404.
  EXPECT_EQ(serve("/nothing", false).body, "404 page not found\n");
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/api/pub/abc/echo", "/api/pub/abc/echo", "/api/secure/echo", "/api/unknown"}));

  Handler h = outer.AsHandler();
  // These requests carry no key, yet the inner route's limit comes through: the wrapper passes the
  // question on without running its check.
  EXPECT_EQ(h.BodyLimit(Req("POST", "/api/secure/echo")), 10u);
  EXPECT_EQ(h.BodyLimit(Req("POST", "/api/pub/k/data")), 20u);
  EXPECT_EQ(h.BodyLimit(Req("POST", "/api/mesh/v1/identity")), kDefaultBodyLimit);
  EXPECT_EQ(h.BodyLimit(Req("POST", "/nothing")), kDefaultBodyLimit);
  EXPECT_EQ(h.BodyLimit(Req("POST", "/api//secure/echo")), kDefaultBodyLimit);  // a redirect
}

// The statement runs in a child process, so its exit with code 1 leaves the test run alive; the
// message is matched against the child's stderr.
TEST(HttpRouterDeathTest, DuplicatePatternIsFatal) {
  EXPECT_EXIT(
      {
        Router rt;
        rt.Handle("/x", Named("a"));
        rt.Handle("/x", Named("b"));
      },
      ::testing::ExitedWithCode(1), "multiple registrations for /x");
}

}  // namespace
}  // namespace qel::base::http
