/*
 * Pins the exact strings, limits and lookups that the request-signing and path helpers produce, so
 * a change in any of them shows up here. Each test builds its inputs by hand, mostly a bare
 * Request or a path literal, and calls the helpers directly with no server running. The tests
 * share no state but the one digest constant, so they can run in any order.
 */
#include "qel/api/client_verify.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::api {
namespace {

using base::http::appendServerTiming;
using base::http::authDurationFromContext;
using base::http::extractOwnerPubFromPath;
using base::http::Identity;
using base::http::identityFromContext;
using base::http::isGroupV2PubPath;
using base::http::kIdentityContextKey;
using base::http::splitPubPath;

// SHA-256 of zero bytes in lowercase hex, the digest expected when the body is empty.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(BuildReqSig, MethodDecodedPathRawQueryAndBodyDigest) {
  base::http::Request r;
  r.method = "POST";
  r.path = "/api/pub/a b/echo";
  r.raw_path = "/api/pub/a%20b/echo";
  // The signed text uses the decoded path, so the space stays a space and raw_path is ignored. The
  // question mark is there even when the query is empty.
  EXPECT_EQ(buildReqSig(r, ""), "POST /api/pub/a b/echo? " + std::string(kEmptySha));
  // The query, unlike the path, goes in as received: %20 is not decoded.
  r.raw_query = "x=1&y=%20";
  EXPECT_EQ(buildReqSig(r, "abc"),
            "POST /api/pub/a b/echo?x=1&y=%20 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IsMutationMethod, CaseSensitive) {
  for (auto m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(isMutationMethod(m)) << m;
  for (auto m : {"GET", "HEAD", "OPTIONS", "post", "Delete", ""}) EXPECT_FALSE(isMutationMethod(m)) << m;
}

TEST(PubPaths, OwnerAndSegments) {
  struct Case {
    std::string path, owner;
  };
  // The first "/pub/" decides, whatever precedes it, so "/x/pub/K/pub/L" gives K. An empty owner
  // segment gives an empty string.
  const Case owners[] = {
      {"/api/pub/K/echo", "K"}, {"/api/pub/K", "K"}, {"/api/pub/", ""},        {"/api/pub", ""},
      {"/x/pub/K/pub/L", "K"},  {"/pub/K", "K"},     {"/api/secure/echo", ""}, {"/api/pub//echo", ""},
  };
  for (const auto& c : owners) EXPECT_EQ(extractOwnerPubFromPath(c.path), c.owner) << c.path;

  auto p = splitPubPath("/api/pub/K/friend/receipts/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->owner, "K");
  // A trailing slash yields a final empty segment instead of being dropped.
  EXPECT_EQ(p->segments, (std::vector<std::string>{"friend", "receipts", ""}));
  ASSERT_TRUE(splitPubPath("/api/pub/K"));
  EXPECT_TRUE(splitPubPath("/api/pub/K")->segments.empty());
  EXPECT_FALSE(splitPubPath("/api/pub/"));
  EXPECT_FALSE(splitPubPath("/api/pub//x"));
  EXPECT_FALSE(splitPubPath("/api/secure/K"));

  EXPECT_TRUE(isGroupV2PubPath("/api/pub/K/groups/v2"));
  EXPECT_TRUE(isGroupV2PubPath("/api/pub/K/groups/v2/g/operations"));
  EXPECT_FALSE(isGroupV2PubPath("/api/pub/K/groups/v1/x"));
  EXPECT_FALSE(isGroupV2PubPath("/api/pub/K/groups"));
}

TEST(RequestBodyLimit, LargeOnlyForGroupOperationsAndTransit) {
  EXPECT_EQ(requestBodyLimit("/api/mesh/v1/groups/operations"), 25165824u);
  EXPECT_EQ(requestBodyLimit("/api/mesh/v1/groups/transit"), 25165824u);
  EXPECT_EQ(requestBodyLimit("/api/pub/K/groups/v2/operations"), 25165824u);
  EXPECT_EQ(requestBodyLimit("/api/pub/K/groups/v2/g1/operations"), 25165824u);
  // "operations" must be the last segment to get the 24 MiB limit; one more segment falls back to
  // 1 MiB.
  EXPECT_EQ(requestBodyLimit("/api/pub/K/groups/v2/operations/x"), 1048576u);
  EXPECT_EQ(requestBodyLimit("/api/pub/K/dm/operations"), 1048576u);
  EXPECT_EQ(requestBodyLimit("/api/secure/echo"), 1048576u);

  base::http::Request r;
  r.path = "/api/secure/echo";
  // One byte over the 1048576 limit, the smallest body that must be refused.
  r.body = std::string(1048577, 'x');
  EXPECT_EQ(readAndRestoreBody(r).error().Text(), "request body too large");
  r.path = "/api/pub/K/groups/v2/operations";
  ASSERT_TRUE(readAndRestoreBody(r));
  // A second read must still see the whole body, since reading leaves it in the request.
  EXPECT_EQ(readAndRestoreBody(r)->size(), 1048577u);
  EXPECT_EQ(r.body.size(), 1048577u);
  r.body.clear();
  // The flag alone causes the refusal, even though the body is now empty and within the limit.
  r.body_too_large = true;
  EXPECT_EQ(readAndRestoreBody(r).error().Text(), "request body too large");
}

TEST(AppendServerTiming, MillisecondsWithThreeDecimals) {
  base::http::Response resp;
  appendServerTiming(resp, "auth", std::chrono::microseconds(1234567));
  // 999 ns is cut off to 0.000 ms, not rounded up to 0.001.
  appendServerTiming(resp, "session_store", std::chrono::nanoseconds(999));
  EXPECT_EQ(resp.headers.Values("Server-Timing"),
            (std::vector<std::string>{"auth;dur=1234.567", "session_store;dur=0.000"}));
}

TEST(IdentityFromContext, AbsentUnlessVerified) {
  base::http::Request r;
  EXPECT_EQ(identityFromContext(r), nullptr);
  EXPECT_FALSE(authDurationFromContext(r.ctx));
  // The second field is sessionBound, checked below.
  r.ctx = r.ctx.WithValue(kIdentityContextKey, Identity{"P", true, false, {}, {}});
  ASSERT_NE(identityFromContext(r), nullptr);
  EXPECT_EQ(identityFromContext(r)->pub, "P");
  EXPECT_TRUE(identityFromContext(r)->sessionBound);
}

}  // namespace
}  // namespace qel::api
