/*
 * Pins the parts of client verification that need neither a database nor a running server: request
 * signature, path and body-limit rules, identity lookup and the challenge token buckets. Requests
 * and responses are built by hand and compared with literal strings and sizes. The limiter tests
 * pass explicit time points, so refill is exact and nothing sleeps. Each limiter keeps its state
 * from one line to the next, so the order of calls is part of the case: moving or adding a call
 * changes what later ones may spend.
 */
#include "qel/auth/client_verify.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::auth {
namespace {

using base::http::AppendServerTiming;
using base::http::AuthDurationFromContext;
using base::http::ExtractOwnerPubFromPath;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::IsGroupV2PubPath;
using base::http::kIdentityContextKey;
using base::http::SplitPubPath;

// SHA-256 of zero bytes: a request without a body still signs a full digest.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(BuildReqSig, MethodDecodedPathRawQueryAndBodyDigest) {
  base::http::Request r;
  r.method = "POST";
  r.path = "/api/pub/a b/echo";
  r.rawPath = "/api/pub/a%20b/echo";
  // The signature takes path, not rawPath, so the space appears decoded; the question mark stays
  // even when the query is empty.
  EXPECT_EQ(BuildReqSig(r, ""), "POST /api/pub/a b/echo? " + std::string(kEmptySha));
  r.rawQuery = "x=1&y=%20";
  // The query is the opposite case: its %20 must stay encoded. The digest is that of the three
  // bytes abc.
  EXPECT_EQ(BuildReqSig(r, "abc"),
            "POST /api/pub/a b/echo?x=1&y=%20 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IsMutationMethod, CaseSensitive) {
  for (auto m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(IsMutationMethod(m)) << m;
  for (auto m : {"GET", "HEAD", "OPTIONS", "post", "Delete", ""}) EXPECT_FALSE(IsMutationMethod(m)) << m;
}

TEST(PubPaths, OwnerAndSegments) {
  struct Case {
    std::string path, owner;
  };
  // The owner is the segment after the first pub, wherever that stands: /x/pub/K/pub/L gives K,
  // not L. An empty segment there, as in /api/pub//echo, gives no owner and does not skip on to
  // echo.
  const Case owners[] = {
      {"/api/pub/K/echo", "K"}, {"/api/pub/K", "K"}, {"/api/pub/", ""},        {"/api/pub", ""},
      {"/x/pub/K/pub/L", "K"},  {"/pub/K", "K"},     {"/api/secure/echo", ""}, {"/api/pub//echo", ""},
  };
  for (const auto& c : owners) EXPECT_EQ(ExtractOwnerPubFromPath(c.path), c.owner) << c.path;

  // A trailing slash yields one last empty segment, so receipts and receipts/ stay
  // distinguishable.
  auto p = SplitPubPath("/api/pub/K/friend/receipts/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->owner, "K");
  EXPECT_EQ(p->segments, (std::vector<std::string>{"friend", "receipts", ""}));
  // An owner with nothing after it is a valid path with no segments, while a missing owner gives
  // no result at all.
  ASSERT_TRUE(SplitPubPath("/api/pub/K"));
  EXPECT_TRUE(SplitPubPath("/api/pub/K")->segments.empty());
  EXPECT_FALSE(SplitPubPath("/api/pub/"));
  EXPECT_FALSE(SplitPubPath("/api/pub//x"));
  EXPECT_FALSE(SplitPubPath("/api/secure/K"));

  EXPECT_TRUE(IsGroupV2PubPath("/api/pub/K/groups/v2"));
  EXPECT_TRUE(IsGroupV2PubPath("/api/pub/K/groups/v2/g/operations"));
  EXPECT_FALSE(IsGroupV2PubPath("/api/pub/K/groups/v1/x"));
  EXPECT_FALSE(IsGroupV2PubPath("/api/pub/K/groups"));
}

TEST(RequestBodyLimit, LargeOnlyForTheGroupRoutesThatTakeThem) {
  for (const auto& [path, limit] : std::vector<std::pair<std::string, size_t>>{
           {"/api/mesh/v1/groups/operations", 25165824},
           {"/api/mesh/v1/groups/transit", 25165824},
           {"/api/mesh/v1/groups/submit", 1048576},
           {"/api/pub/K/groups/v2/operations", 25165824},
           {"/api/pub/K/groups/v2/g1", 2097152},
           {"/api/pub/K/groups/v2/g1/control", 2097152},
           {"/api/pub/K/groups/v2/g1/relay-lease", 2097152},
           {"/api/pub/K/groups/v2/g1/joins", 8388608},
           // The route switch sends these elsewhere (or nowhere).
           {"/api/pub/K/groups/v2/g1/operations", 1048576},
           {"/api/pub/K/groups/v2/operations/x", 1048576},
           {"/api/pub/K/groups/v2/home-identity", 1048576},
           {"/api/pub/K/groups/v2/delivery-route", 1048576},
           {"/api/pub/K/groups/v2/device-credentials", 1048576},
           {"/api/pub/K/groups/v2/device-credentials/control", 1048576},
           {"/api/pub/K/groups/v2/", 1048576},
           {"/api/pub/K/groups/v2/g1/joins/x", 1048576},
           {"/api/pub/K/groups/v2/g1/messages", 1048576},
           {"/api/pub/K/dm/operations", 1048576},
           {"/api/secure/echo", 1048576},
       }) {
    EXPECT_EQ(RequestBodyLimit(path), limit) << path;
  }

  base::http::Request r;
  r.path = "/api/secure/echo";
  // One byte over 1 MiB (1048576 + 1): refused on an ordinary path, accepted below on the 24 MiB
  // operations path.
  r.body = std::string(1048577, 'x');
  EXPECT_EQ(ReadAndRestoreBody(r).error().Text(), "request body too large");
  r.path = "/api/pub/K/groups/v2/operations";
  ASSERT_TRUE(ReadAndRestoreBody(r));
  EXPECT_EQ(ReadAndRestoreBody(r)->size(), 1048577u);
  EXPECT_EQ(r.body.size(), 1048577u);
  r.body.clear();
  // The flag alone must cause the refusal, since an empty body is under every limit.
  r.bodyTooLarge = true;
  EXPECT_EQ(ReadAndRestoreBody(r).error().Text(), "request body too large");
}

TEST(AppendServerTiming, MillisecondsWithThreeDecimals) {
  base::http::Response resp;
  AppendServerTiming(resp, "auth", std::chrono::microseconds(1234567));
  // 999 ns is cut to zero whole microseconds, not rounded up to 0.001. Both entries stay separate
  // header values, in the order they were appended.
  AppendServerTiming(resp, "session_store", std::chrono::nanoseconds(999));
  EXPECT_EQ(resp.headers.Values("Server-Timing"),
            (std::vector<std::string>{"auth;dur=1234.567", "session_store;dur=0.000"}));
}

TEST(IdentityFromContext, AbsentUnlessVerified) {
  base::http::Request r;
  EXPECT_EQ(IdentityFromContext(r), nullptr);
  EXPECT_FALSE(AuthDurationFromContext(r.ctx));
  // The identity is added by replacing the request's context with the one WithValue returns.
  r.ctx = r.ctx.WithValue(kIdentityContextKey, Identity{"P", true, false, {}, {}});
  ASSERT_NE(IdentityFromContext(r), nullptr);
  EXPECT_EQ(IdentityFromContext(r)->pub, "P");
  EXPECT_TRUE(IdentityFromContext(r)->sessionBound);
}

TEST(ChallengeIssueLimiter, GroupsIPv6ByPrefixAndIPv4ByAddress) {
  struct Case {
    std::string ip, key;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.7", "192.0.2.7"},
                                         {"::ffff:192.0.2.7", "192.0.2.7"},
                                         {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
                                         {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
                                         {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
                                         {" 10.0.0.1 ", "10.0.0.1"},
                                         {"", "unknown"},
                                         {"not-an-ip", "not-an-ip"}}) {
    EXPECT_EQ(ChallengeIssueLimiter::GroupKey(c.ip), c.key) << c.ip;
  }
  // Two hosts of one /64 share a bucket; the next /64 has its own.
  using TP = ChallengeIssueLimiter::TimePoint;
  // Calls below take their time from this fixed point, so tokens come back only where a line
  // passes a later one.
  const TP t0 = TP{} + std::chrono::hours(480'000);
  // The wider limits keep their defaults (480 for a /48, 3000 for the relay), far above the few
  // calls here, so only the burst of 2 can refuse.
  ChallengeIssueLimiter l({.perSecond = 1, .burst = 2});
  EXPECT_TRUE(l.Allow("2001:db8:1:2::1", t0));
  EXPECT_TRUE(l.Allow("2001:db8:1:2::ffff", t0));
  EXPECT_FALSE(l.Allow("2001:db8:1:2:1:2:3:4", t0));
  EXPECT_TRUE(l.Allow("2001:db8:1:3::1", t0));
  // IPv4 as itself or mapped is one client.
  EXPECT_TRUE(l.Allow("192.0.2.1", t0));
  EXPECT_TRUE(l.Allow("::ffff:192.0.2.1", t0));
  EXPECT_FALSE(l.Allow("192.0.2.1", t0));
  EXPECT_TRUE(l.Allow("192.0.2.1", t0 + std::chrono::seconds(1)));
  // A clock stepping back adds nothing.
  EXPECT_FALSE(l.Allow("192.0.2.1", t0 - std::chrono::seconds(30)));
  // The bucket was emptied at t0 + 1 s, so at 1.5 s it holds 0.5 of a token: too little. Had the
  // backward step moved its last-seen time to t0 - 30 s, 31.5 s of refill would have filled it and
  // this call would pass.
  EXPECT_FALSE(l.Allow("192.0.2.1", t0 + std::chrono::milliseconds(1500)));
}

// 200 /64s of one /48 each had a fresh bucket (26,000 challenges in 22 s):
// the /48 shares one, and the relay has a ceiling over every address.
TEST(ChallengeIssueLimiter, AggregateBucketsPerSlash48AndRelay) {
  using TP = ChallengeIssueLimiter::TimePoint;
  const TP t0 = TP{} + std::chrono::hours(480'000);
  // Small bursts nest here: 2 per /64 or IPv4 address, 5 per /48, 9 for the relay.
  ChallengeIssueLimiter l(
      {.perSecond = 1, .burst = 2, .perSecond48 = 1, .burst48 = 5, .relayPerSecond = 1, .relayBurst = 9});
  int allowed = 0;
  // Each address is in its own /64 and asks once, so no /64 bucket runs dry; the /48 stops the
  // loop after 5. The other 195 calls must not touch the relay's tokens, or the counts below would
  // fail.
  for (int i = 0; i < 200; ++i) allowed += l.Allow(fmt::format("2001:db8:1:{:x}::1", i), t0);
  EXPECT_EQ(allowed, 5);
  // Another /48 has its own.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(l.Allow("2001:db8:2::1", t0)) << i;
  // The relay-wide ceiling (9 = 5 + 2 + 2) holds over every address.
  int v4 = 0;
  for (int i = 0; i < 10; ++i) v4 += l.Allow(fmt::format("192.0.2.{}", i), t0);
  // The relay has 9 - 5 - 2 = 2 tokens left, so two of ten new addresses pass although each has a
  // full bucket of its own.
  EXPECT_EQ(v4, 2);
  // An untouched /48 is refused too, because the relay bucket is empty.
  EXPECT_FALSE(l.Allow("2001:db8:3::1", t0));
  // A refusal spends nothing: with one token back, one new address passes.
  EXPECT_TRUE(l.Allow("198.51.100.1", t0 + std::chrono::seconds(1)));
}

// A full table used to refuse every new address for up to 13 s: it now
// forgets its least recently seen client instead.
TEST(ChallengeIssueLimiter, FullTableForgetsTheLeastRecentlySeen) {
  using TP = ChallengeIssueLimiter::TimePoint;
  const TP t0 = TP{} + std::chrono::hours(480'000);
  // At 0.001 tokens a second, and with one time point throughout, nothing refills: an address
  // passes a second time only if its bucket was forgotten and made anew.
  ChallengeIssueLimiter l({.perSecond = 0.001, .burst = 1, .maxAddresses = 3});
  for (auto ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) EXPECT_TRUE(l.Allow(ip, t0)) << ip;
  // .1 is seen again (refused: its bucket is empty) and so stays tracked.
  EXPECT_FALSE(l.Allow("192.0.2.1", t0));
  // From most to least recently seen the table was .1, .3, .2, so the new address pushes out .2.
  EXPECT_TRUE(l.Allow("192.0.2.4", t0));  // forgets .2
  EXPECT_EQ(l.Tracked(), 3u);
  // These three refusals prove that .1, .3 and .4 kept their spent buckets. They also refresh each
  // one, leaving .1 the least recently seen.
  EXPECT_FALSE(l.Allow("192.0.2.1", t0));
  EXPECT_FALSE(l.Allow("192.0.2.3", t0));
  EXPECT_FALSE(l.Allow("192.0.2.4", t0));
  // Coming back, .2 pushes out .1 in turn, so the count stays at 3.
  EXPECT_TRUE(l.Allow("192.0.2.2", t0));  // forgotten: a full bucket again
  EXPECT_EQ(l.Tracked(), 3u);
}

}  // namespace
}  // namespace qel::auth
