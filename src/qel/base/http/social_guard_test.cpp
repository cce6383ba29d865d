/*
 * Exercises the social guard with real limiters and a fake clock, so token counts are exact. The
 * fixture joins a request limiter, a byte limiter and the clock into one budget set. Tests send
 * requests through AdmitSocialRequest, then spend directly on the limiters to see what was charged
 * under each key.
 */
#include "qel/base/http/social_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace qel::base::http {
namespace {

using namespace std::chrono_literals;
using base::http::Request;

constexpr std::string_view kRefusalBody = R"({"code":"%s","message":"Retry the social operation later.",)"
                                          R"("retryAfterMs":1000})";

// Puts the code in place of the "%s" marker and adds the newline that ends a problem body.
std::string Refusal(std::string_view code) {
  std::string body(kRefusalBody);
  body.replace(body.find("%s"), 2, code);
  return body + "\n";
}

class SocialGuardTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{1'800'000'000'000};
  // Up to 100 requests at once, refilled at 20 per second; the byte limiter below allows 8388608
  // at once and refills 2097152 per second.
  KeyedLimiter requests_{20, 100, 100000, 10min};
  KeyedLimiter bytes_{2097152, 8388608, 100000, 10min};
  SocialBudgets budgets_{&requests_, &bytes_, &clock_};

  KeyedLimiter::TimePoint Now() const { return FromUnixMilli(clock_.NowMillis()); }
  // Tokens left under a key: spends them all and counts.
  int Drain(KeyedLimiter& l, const std::string& key) {
    // The clock stands still during the loop, so nothing refills and the loop ends. Draining
    // leaves the key empty for later steps.
    int n = 0;
    while (l.AllowN(key, Now(), 1)) ++n;
    return n;
  }
  static Request From(std::string ip) {
    Request r;
    r.remoteIp = std::move(ip);
    r.remotePort = 40000;
    return r;
  }
};

TEST_F(SocialGuardTest, KeysAreKindPrefixedTrimmedAndEndWithThePeerAddress) {
  Request r = From("::ffff:192.0.2.7");
  EXPECT_EQ(SocialBudgetKeys(&r, "legacy-dm", {" owner:A ", "", "  ", "target:B"}),
            (std::vector<std::string>{"legacy-dm:owner:A", "legacy-dm:target:B", "legacy-dm:ip:192.0.2.7"}));
  // Forwarding headers never name the address.
  r.headers.Set("X-Forwarded-For", "198.51.100.1");
  EXPECT_EQ(SocialBudgetKeys(&r, "k", {}), (std::vector<std::string>{"k:ip:192.0.2.7"}));
  // A blank key is dropped and there is no request, so only the shared fallback key remains.
  EXPECT_EQ(SocialBudgetKeys(nullptr, "mesh-friend-list", {" "}),
            (std::vector<std::string>{"mesh-friend-list:unknown"}));
}

TEST_F(SocialGuardTest, AdmitsWithinBudgetsAndSpendsOnEveryKey) {
  Request r = From("192.0.2.7");
  EXPECT_FALSE(AdmitSocialRequest(budgets_, &r, "legacy-dm", 1000, {"owner:A"}));
  // One of the 100 tokens went to the admitted request, leaving 99 here and under the address key.
  EXPECT_EQ(Drain(requests_, "legacy-dm:owner:A"), 99);
  EXPECT_EQ(Drain(requests_, "legacy-dm:ip:192.0.2.7"), 99);
  // The byte budget was charged the declared length on both keys.
  EXPECT_FALSE(bytes_.AllowN("legacy-dm:owner:A", Now(), 8388608 - 999));
  // Each key has 8388608 - 1000 = 8387608 bytes left. Asking for one more fails above; asking for
  // exactly the rest succeeds here.
  EXPECT_TRUE(bytes_.AllowN("legacy-dm:ip:192.0.2.7", Now(), 8388608 - 1000));
}

TEST_F(SocialGuardTest, ALaterKeyRefusedKeepsEarlierTokensSpent) {
  Request r = From("192.0.2.7");
  // Empties the second key in advance, so the request passes caller:C and is stopped at target:T.
  Drain(requests_, "mesh-user-resolve:target:T");
  auto refused = AdmitSocialRequest(budgets_, &r, "mesh-user-resolve", 0, {"caller:C", "target:T"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused->headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(refused->body, Refusal("rate_limited"));
  EXPECT_EQ(Drain(requests_, "mesh-user-resolve:caller:C"), 99);
  // The address key after the refused one was not reached.
  EXPECT_EQ(Drain(requests_, "mesh-user-resolve:ip:192.0.2.7"), 100);
}

TEST_F(SocialGuardTest, ByteBudget) {
  // A byte count of 0 never touches the byte budget.
  ASSERT_TRUE(bytes_.AllowN("mesh-route-get:owner:A", Now(), 8388608));
  EXPECT_FALSE(AdmitSocialRequest(budgets_, nullptr, "mesh-route-get", 0, {"owner:A"}));

  EXPECT_FALSE(AdmitSocialRequest(budgets_, nullptr, "legacy-dm", 8388608, {"owner:B"}));
  // The call before took all 8388608 bytes of owner:B, so a single byte more is refused although
  // request tokens remain.
  auto refused = AdmitSocialRequest(budgets_, nullptr, "legacy-dm", 1, {"owner:B"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, Refusal("byte_quota_exceeded"));
  // Refilled at 2 MiB per second.
  clock_.Advance(1000);
  // One second brings back 2097152 bytes, exactly what this request needs.
  EXPECT_FALSE(AdmitSocialRequest(budgets_, nullptr, "legacy-dm", 2097152, {"owner:B"}));
}

TEST_F(SocialGuardTest, UnknownKeyIsOneSharedBudget) {
  // A blank key and an empty key list both end up as "legacy-friend:unknown", so these 100 calls
  // use up the budget that the next call needs.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(AdmitSocialRequest(budgets_, nullptr, "legacy-friend", 0, {""}));
  auto refused = AdmitSocialRequest(budgets_, nullptr, "legacy-friend", 0, {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, Refusal("rate_limited"));
}

// With both limiters null, neither the number of requests nor their size can cause a refusal. The
// null clock falls back to the default one.
TEST(SocialGuardNoLimiters, AdmitsEverything) {
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(AdmitSocialRequest(SocialBudgets{}, nullptr, "legacy-dm", 1 << 20, {}));
}

}  // namespace
}  // namespace qel::base::http
