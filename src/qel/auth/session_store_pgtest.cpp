/*
 * Exercises session creation, lookup, expiry, deletion and cleanup against the api_sessions table,
 * with time driven by hand. The fixture and the store share one fake clock, so advancing it ages
 * sessions without waiting. Tests look sessions up by the token they were granted, then read the
 * table directly to see what was really kept. The last test passes a null pool and needs no
 * database.
 */
#include <gtest/gtest.h>

#include "qel/auth/session_store.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::auth {
namespace {

class SessionStoreTest : public testsupport::SchemaTest {
 protected:
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(1'800'000'000'000);
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<SessionStore> store_ =
      std::make_unique<SessionStore>(PoolPtr(), SessionStore::kSessionTTL, SessionStoreOptions{.clock = clock_});

  // Goes past the store straight to the table, keyed by the token's digest, because the raw token
  // is not what the row holds.
  int64_t Rows(std::string_view token) {
    auto r = pool().Query(ctx_, "SELECT count(*) FROM api_sessions WHERE token = $1", {base::Sha256Hex(token)});
    EXPECT_TRUE(r) << r.error().Text();
    return (*r)[0].Int(0);
  }
};

TEST_F(SessionStoreTest, PlainSessionStoredByDigestForTwelveHours) {
  auto grant = store_->CreateBound(ctx_, "PUB", "", "");
  ASSERT_TRUE(grant) << grant.error().Text();
  // 43 is the unpadded base64url length of 32 bytes: (32 * 8 + 5) / 6 = 43.
  EXPECT_EQ(grant->token.size(), 43u);
  EXPECT_EQ(grant->expiresAt, clock_->NowMillis() + 12 * 3600 * 1000);

  auto raw = pool().Query(ctx_,
                          "SELECT token, device_id IS NULL, device_credential_hash IS NULL FROM api_sessions "
                          "WHERE pub = 'PUB' AND expires_at = $1",
                          {grant->expiresAt});
  ASSERT_TRUE(raw && raw->Size() == 1);
  EXPECT_EQ((*raw)[0].Text(0), base::Sha256Hex(grant->token));
  EXPECT_TRUE((*raw)[0].Bool(1));
  EXPECT_TRUE((*raw)[0].Bool(2));

  auto e = store_->get(ctx_, grant->token).value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pub, "PUB");
  EXPECT_EQ(e->deviceID, "");
  EXPECT_EQ(e->credentialHash, "");
  EXPECT_FALSE(store_->get(ctx_, base::Sha256Hex(grant->token)).value());  // the digest is not a token

  // At exactly expiresAt the session must still be found; one millisecond later it must not. The
  // row is then gone without any GcExpired call, so the failed lookup itself has to remove it.
  clock_->Advance(12 * 3600 * 1000);
  EXPECT_TRUE(store_->get(ctx_, grant->token).value());
  clock_->Advance(1);
  EXPECT_FALSE(store_->get(ctx_, grant->token).value());
  EXPECT_EQ(Rows(grant->token), 0);
}

TEST_F(SessionStoreTest, DeviceBoundSessions) {
  const std::string hash(64, 'c');
  auto grant = store_->CreateDeviceBound(ctx_, "PUB", "phone-1", hash);
  ASSERT_TRUE(grant) << grant.error().Text();
  auto e = store_->get(ctx_, grant->token).value();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->deviceID, "phone-1");
  EXPECT_EQ(e->credentialHash, hash);

  // Each pair leaves out one of the two required values. hash.c_str() gives both pairs the same
  // type, which the braced list needs.
  for (auto [id, h] : {std::pair{"", hash.c_str()}, std::pair{"phone-1", ""}}) {
    auto bad = store_->CreateDeviceBound(ctx_, "PUB", id, h);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "device-bound session requires device identity and credential hash");
  }
  // The table refuses a device id outside its alphabet: nothing is stored.
  auto refused = store_->CreateBound(ctx_, "PUB", "bad id", hash);
  ASSERT_FALSE(refused);
  // 23514 is PostgreSQL's check_violation, so the refusal comes from a table constraint and not
  // from the store's own argument check.
  EXPECT_EQ(base::pg::SqlState(refused.error()), "23514");

  store_->Del(ctx_, grant->token);
  EXPECT_EQ(Rows(grant->token), 0);
  EXPECT_FALSE(store_->get(ctx_, grant->token).value());
}

TEST_F(SessionStoreTest, CleanUpRemovesExpiredSessions) {
  auto old = store_->CreateBound(ctx_, "PUB", "", "");
  clock_->Advance(3600 * 1000);
  auto young = store_->CreateBound(ctx_, "PUB", "", "");
  ASSERT_TRUE(old && young);
  // Now 12 hours after the first session and 11 after the second: the first is exactly at its
  // expiry and must be removed, the second has an hour left.
  clock_->Advance(11 * 3600 * 1000);
  ASSERT_TRUE(store_->GcExpired(ctx_));
  EXPECT_EQ(Rows(old->token), 0);
  EXPECT_EQ(Rows(young->token), 1);
  EXPECT_TRUE(store_->Close(ctx_));
}

TEST(SessionStoreNoDB, WritesFailLookupsFindNothing) {
  SessionStore store(nullptr, SessionStore::kSessionTTL);
  auto ctx = base::Context::Background();
  auto grant = store.CreateBound(ctx, "PUB", "", "");
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().Text(), "db not initialized");
  // Without a pool a lookup still succeeds as a call and yields no session, unlike creation, which
  // returns an error.
  EXPECT_FALSE(store.get(ctx, "token").value());
  EXPECT_EQ(base::RandomToken(*base::DefaultRandom(), 0).error().Text(), "invalid random length");
  EXPECT_TRUE(store.Close(ctx));
}

}  // namespace
}  // namespace qel::auth
