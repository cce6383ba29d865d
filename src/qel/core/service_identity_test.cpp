/*
 * Checks the parts of the identity code that need no working database: the next-sequence rule, the
 * choice of catalog mode, the argument checks made ahead of any query, and the sealing of the
 * private key. Most of it is tables of inputs with the expected value or error; exact error texts
 * also show which check refused the input. The sealing tests take a fresh random key from their
 * fixture and use SealServicePrivateKey and OpenServicePrivateKey as a pair, so what one writes
 * the other must read.
 */
#include "qel/core/service_identity.hpp"

#include <string>

#include <gtest/gtest.h>

#include "qel/base/base64.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::core {
namespace {

// Equals 9007199254740991, or 2^53 - 1, the last integer up to which a double holds every whole
// number exactly. It is still a valid sequence; kMax + 1 is not.
constexpr int64_t kMax = kMaxSafeAdvertisementInteger;
constexpr int64_t kNow = 1'700'000'000'000;

TEST(NextMeshAdvertisementSeq, Rule) {
  struct Case {
    int64_t persisted;
    uint64_t requested;
    int64_t now;
    uint64_t want;
  };
  // The result is the largest of persisted + 1, requested and now. All zeros give max(1, 0, 0) =
  // 1, and kMax - 1 gives exactly kMax, which is still allowed. The last case shows that a request
  // equal to the limit is accepted too.
  const Case cases[] = {
      {5, 0, kNow, kNow},                  // the clock wins
      {kNow + 5, 0, kNow, kNow + 6},       // clock set back: still strictly after
      {10, kNow + 100, kNow, kNow + 100},  // a configured sequence ahead of both
      {0, 0, 0, 1},                        // never zero
      {kMax - 1, 0, kNow, kMax},           // the last usable value
      {3, static_cast<uint64_t>(kMax), 0, kMax},
  };
  for (const auto& c : cases) {
    auto got = NextMeshAdvertisementSeq(c.persisted, c.requested, c.now);
    ASSERT_TRUE(got) << c.persisted << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.persisted;
  }
}

TEST(NextMeshAdvertisementSeq, OutOfRange) {
  struct Case {
    int64_t persisted;
    uint64_t requested;
    int64_t now;
    std::string want;
  };
  // Each input has its own range check and its own message. A persisted kMax is in range by itself
  // and fails only because its successor is not, hence "exhausted" and not "invalid". UINT64_MAX
  // would become -1 as a signed number, so the request has to be compared before any such
  // conversion.
  const Case cases[] = {
      {-1, 0, kNow, "persisted advertisement sequence -1 is invalid"},
      {kMax + 1, 0, kNow, "persisted advertisement sequence 9007199254740992 is invalid"},
      {0, static_cast<uint64_t>(kMax) + 1, kNow, "requested advertisement sequence exceeds JSON safe integer range"},
      {0, UINT64_MAX, kNow, "requested advertisement sequence exceeds JSON safe integer range"},
      {0, 0, -1, "advertisement timestamp exceeds JSON safe integer range"},
      {0, 0, kMax + 1, "advertisement timestamp exceeds JSON safe integer range"},
      {kMax, 0, kNow, "advertisement sequence exhausted JSON safe integer range"},
  };
  for (const auto& c : cases) {
    auto got = NextMeshAdvertisementSeq(c.persisted, c.requested, c.now);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(EffectiveMeshCatalogMode, Cases) {
  struct Case {
    std::string configured;
    bool discovery;
    std::string persisted;
    std::string want;  // result, or the error text after "!"
  };
  // With nothing configured, discovery alone decides: on gives "full", off gives "routing-only". A
  // persisted mode may be empty or "adaptive", after trimming and ignoring case; "full" and
  // "routing-only" are errors there, although both can be configured.
  const Case cases[] = {
      {"", true, "adaptive", "full"},
      {"", true, "  ADAPTIVE ", "full"},
      {"", true, "", "full"},
      {"", false, "", "routing-only"},
      {" Adaptive ", true, "", "adaptive"},
      {"routing-only", false, "adaptive", "routing-only"},
      {"", true, "full", "!persisted mesh catalog mode is invalid"},
      {"", true, "routing-only", "!persisted mesh catalog mode is invalid"},
      {"full", false, "", "!full and adaptive catalog modes require mesh discovery"},
      {"adaptive", false, "", "!full and adaptive catalog modes require mesh discovery"},
      {"partial", true, "", "!catalog mode must be full, adaptive, or routing-only"},
  };
  for (const auto& c : cases) {
    auto got = EffectiveMeshCatalogMode(c.configured, c.discovery, c.persisted);
    // No mode starts with "!", so the mark cannot be mistaken for a result; substr(1) removes it
    // before the texts are compared.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.configured << "/" << c.persisted;
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.configured << "/" << c.persisted << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ServiceIdentity, NoPool) {
  EXPECT_EQ(EnsureServerIdentity(nullptr).error().Text(), "db not initialized");
  EXPECT_EQ(AllocateMeshAdvertisementState(base::Context::Background(), nullptr, 0, "", kNow).error().Text(),
            "db not initialized");
}

TEST(ServiceIdentity, RefusedBeforeDatabaseAccess) {
  // A pool that cannot connect: any database access would fail differently.
  auto pool = base::pg::Pool::Create("host=/nonexistent-qel-socket-dir port=1 dbname=none connect_timeout=1");
  // Creating the pool succeeds although the socket directory does not exist, so the connection is
  // attempted only on first use. That is what lets the calls below prove that they never got so
  // far.
  ASSERT_TRUE(pool);
  auto seq = AllocateMeshAdvertisementSeq(*pool, 9007199254740992ULL, kNow);
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().Text(), "requested advertisement sequence exceeds JSON safe integer range");

  // The empty mode is refused here, whereas AllocateMeshAdvertisementState takes it to mean that
  // the stored mode stays.
  for (std::string mode : {"full", "routing-only", "", "bogus"}) {
    auto got = AllocateMeshAdvertisementSeqForCatalogMode(base::Context::Background(), *pool, 0, mode, kNow);
    ASSERT_FALSE(got) << mode;
    EXPECT_EQ(got.error().Text(), "persisted catalog mode transition must target adaptive") << mode;
  }
}

// Makes a new key for each test; the ASSERT in SetUp keeps the test body from running without one.
class AtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair);
    priv_ = pair->priv;
  }
  const std::string secret_ = "correct horse battery staple";
  std::string priv_;
};

TEST_F(AtRest, RoundTripAndForm) {
  auto sealed = internal::SealServicePrivateKey(secret_, kServiceIdentityID, priv_, *base::DefaultRandom());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  ASSERT_TRUE(sealed->starts_with(kEncryptedKeyPrefix));
  EXPECT_TRUE(internal::IsEncryptedServicePrivateKey(*sealed));
  EXPECT_FALSE(internal::IsEncryptedServicePrivateKey(priv_));
  EXPECT_EQ(sealed->find(priv_), std::string::npos);
  auto raw = base::Base64URLDecode(sealed->substr(kEncryptedKeyPrefix.size()));
  ASSERT_TRUE(raw);
  // Sealing adds 28 bytes to the key before encoding, so a shorter stored value cannot be a sealed
  // key.
  EXPECT_EQ(raw->size(), 12 + priv_.size() + 16);
  EXPECT_EQ(base::Base64URLEncode(*raw), sealed->substr(kEncryptedKeyPrefix.size()));  // unpadded, canonical

  auto opened = internal::OpenServicePrivateKey(secret_, kServiceIdentityID, *sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, priv_);

  // A fresh nonce every time.
  auto again = internal::SealServicePrivateKey(secret_, kServiceIdentityID, priv_, *base::DefaultRandom());
  ASSERT_TRUE(again);
  // Sealed texts of one key differ, so they cannot be compared to find out whether two rows hold
  // the same key; they have to be opened.
  EXPECT_NE(*again, *sealed);
}

TEST_F(AtRest, Refusals) {
  std::string sealed = *internal::SealServicePrivateKey(secret_, kServiceIdentityID, priv_, *base::DefaultRandom());
  std::string tampered = sealed;
  // Swaps one base64url character for another valid one, so the text still decodes to the same
  // length and only the authentication of the contents can fail. Choosing between 'A' and 'B'
  // makes sure the character really changes.
  tampered[kEncryptedKeyPrefix.size() + 20] = tampered[kEncryptedKeyPrefix.size() + 20] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string secret;
    std::string id;
    std::string stored;
    const base::ErrorCode* want;
  };
  // A wrong secret, another row id and altered bytes end in the same error, since opening cannot
  // tell them apart. The id takes part in the sealing, so a value copied to a row with another id
  // does not open. "enc:v1:" has 7 characters, so substr(7) keeps the payload and replaces only
  // the version; "AAAA" decodes to 3 bytes, too few for a sealed key.
  const Case cases[] = {
      {"wrong secret", "another secret", std::string(kServiceIdentityID), sealed, &ErrServiceKeySecretMismatch},
      {"other row id", secret_, "qelserver:v2", sealed, &ErrServiceKeySecretMismatch},
      {"tampered", secret_, std::string(kServiceIdentityID), tampered, &ErrServiceKeySecretMismatch},
      {"future version", secret_, std::string(kServiceIdentityID), "enc:v2:" + sealed.substr(7),
       &ErrServiceKeyFormatUnsupported},
      {"not base64url", secret_, std::string(kServiceIdentityID), "enc:v1:%%%%", &ErrServiceKeyMalformed},
      {"too short", secret_, std::string(kServiceIdentityID), "enc:v1:AAAA", &ErrServiceKeyMalformed},
      {"empty", secret_, std::string(kServiceIdentityID), "enc:v1:", &ErrServiceKeyMalformed},
  };
  for (const auto& c : cases) {
    auto got = internal::OpenServicePrivateKey(c.secret, c.id, c.stored);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text().find(c.secret), std::string::npos) << c.name;
    EXPECT_EQ(got.error().Text().find(priv_), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace qel::core
