/*
 * Runs the server identity code against a real PostgreSQL table: creating the key pair, sealing
 * the private half with a secret, and handing out advertisement sequence numbers. Every test
 * starts with qelserver_service_identity emptied, fills it through EnsureServerIdentity or a
 * planted row where it needs one, and then compares what the calls return with what the row holds.
 * Some tests release threads from a latch together so that they race for the single row, as
 * processes sharing a database would. Allocation works only on an existing row, so a row has to be
 * there before a sequence is asked for.
 */
#include "qel/core/service_identity.hpp"

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel/unsea/unsea.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::core {
namespace {

using base::Context;
using testsupport::SchemaTest;

// Fixed time for the fake clocks and the explicit time arguments, so results derived from it can
// be compared exactly. It lies far below the JSON safe limit, which leaves room for the offsets
// added to it.
constexpr int64_t kNow = 1'700'000'000'000;
// ExpectNoSecrets searches error texts for this exact string, so it has to stay a phrase that no
// error message would contain by itself.
constexpr std::string_view kSecret = "a long operator secret for the service key";

// The row as the database holds it: priv is the raw column, in the clear or sealed, while
// ServerIdentity::priv is the usable key.
struct StoredRow {
  std::string pub;
  std::string priv;
  int64_t seq = 0;
  std::string mode;
  int64_t created = 0;
  int64_t updated = 0;
};

// The helpers write and read the table with plain SQL instead of the code under test. That lets a
// test plant states the code would refuse, and see the stored form of the key.
class ServiceIdentityPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM qelserver_service_identity"));
    // The clear-key warning is given once per process. Without this reset an earlier test that
    // stored a clear key would use it up, and FirstStartCreatesOneRowAndKeepsIt would find none in
    // its log.
    internal::ResetClearKeyWarning();
  }

  // Returns an empty vector both when the row is absent and, after recording a failure, when the
  // query fails. The filter on id means a size of 1 says nothing about rows under other ids.
  std::vector<StoredRow> Rows() {
    auto rows = pool().Query(ctx_,
                             "SELECT server_pub, server_priv, advertisement_seq, mesh_catalog_mode, created_at, "
                             "updated_at FROM qelserver_service_identity WHERE id = 'qelserver:v1'");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<StoredRow> out;
    // EXPECT_TRUE above does not leave the function, so the condition tests rows before each use;
    // a failed query then skips the loop instead of reading a result that is not there.
    for (int i = 0; rows && i < rows->Size(); ++i) {
      auto r = (*rows)[i];
      out.push_back(
          {std::string(r.Text(0)), std::string(r.Text(1)), r.Int(2), std::string(r.Text(3)), r.Int(4), r.Int(5)});
    }
    return out;
  }
  // Plants a row with both timestamps at 1, far from kNow, so a test can tell whether updated_at
  // was touched. The ASSERT ends only this helper, not the test that called it.
  void InsertRow(const std::string& pub, const std::string& priv, int64_t seq = 0, std::string_view mode = "") {
    auto r = pool().Exec(ctx_,
                         "INSERT INTO qelserver_service_identity (id, server_pub, server_priv, advertisement_seq, "
                         "mesh_catalog_mode, created_at, updated_at) VALUES ('qelserver:v1', $1, $2, $3, $4, 1, 1)",
                         {pub, priv, seq, mode});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Changes every row, which is enough while the table holds just one, and leaves updated_at as it
  // was.
  void SetSeq(int64_t seq) {
    ASSERT_TRUE(pool().Exec(ctx_, "UPDATE qelserver_service_identity SET advertisement_seq = $1", {seq}));
  }
  unsea::RandomPair Pair() {
    auto p = unsea::GenerateRandomPair();
    EXPECT_TRUE(p);
    return *p;
  }
  static ServerIdentityOptions WithSecret(std::string_view secret = kSecret) {
    ServerIdentityOptions o;
    o.keySecret = std::string(secret);
    return o;
  }
  // Looks for kSecret, not for the secret a call was given; a test that passes another secret has
  // to search for that one itself.
  static void ExpectNoSecrets(const base::Error& err, const std::string& priv) {
    EXPECT_EQ(err.Text().find(kSecret), std::string::npos);
    EXPECT_EQ(err.Text().find(priv), std::string::npos);
  }

  Context ctx_ = Context::Background();
};

TEST_F(ServiceIdentityPgTest, FirstStartCreatesOneRowAndKeepsIt) {
  auto clock = std::make_shared<base::FakeClock>(kNow);
  ServerIdentityOptions opts;
  opts.clock = clock;
  testing::internal::CaptureStderr();
  auto first = EnsureServerIdentity(PoolPtr(), opts);
  // Had the second start created or restamped the identity, its createdAt would be kNow + 5000
  // instead of kNow.
  clock->Advance(5000);
  auto second = EnsureServerIdentity(PoolPtr(), opts);
  // The capture ends before the first ASSERT, since a failing ASSERT returns from the test and
  // would leave stderr redirected.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();

  EXPECT_TRUE(unsea::ValidateSigningKeyPair(first->pub, first->priv));
  EXPECT_EQ(second->pub, first->pub);
  EXPECT_EQ(second->priv, first->priv);
  EXPECT_EQ(first->meshCatalogMode, "");
  EXPECT_EQ(first->createdAt, kNow);
  EXPECT_EQ(first->updatedAt, kNow);
  EXPECT_EQ(second->createdAt, kNow);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pub, first->pub);
  EXPECT_EQ(rows[0].priv, first->priv);  // no secret configured: in the clear
  EXPECT_EQ(rows[0].seq, 0);
  EXPECT_EQ(rows[0].mode, "");
  EXPECT_EQ(rows[0].created, rows[0].updated);

  // One warning for the process, never the key.
  const std::string warning =
      "warning: QELSERVER_SERVICE_KEY_SECRET is not set; the service private key is stored unencrypted in the "
      "database";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // The first and last occurrence coincide only if the warning appears exactly once; the line
  // above has already ruled out that both are npos.
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
  EXPECT_EQ(log.find(first->priv), std::string::npos);
}

TEST_F(ServiceIdentityPgTest, ConcurrentFirstStartsAgree) {
  // One round may happen to run the two starts one after the other, so the race is repeated from
  // an empty table.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM qelserver_service_identity"));
    // One with a secret and one without, as two processes might be.
    std::latch go(2);
    // The placeholder errors show up in the assertions if a thread never stores its result. Each
    // thread writes only its own variable, and these are read after both joins, so no lock is
    // needed.
    base::Result<ServerIdentity> a = base::Fail("not run"), b = base::Fail("not run");
    std::thread ta([&] {
      go.arrive_and_wait();
      a = EnsureServerIdentity(PoolPtr(), WithSecret());
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b = EnsureServerIdentity(PoolPtr(), ServerIdentityOptions{});
    });
    ta.join();
    tb.join();
    // The clear starter may meet a row the other encrypted first; it then
    // refuses rather than run on a key it cannot read.
    ASSERT_TRUE(a) << a.error().Text();
    if (b) {
      // Both starts can succeed when the clear one gets in first: the other then finds a clear
      // row, adopts its key and seals it. The pair is the same either way.
      EXPECT_EQ(a->pub, b->pub);
      EXPECT_EQ(a->priv, b->priv);
    } else {
      EXPECT_EQ(b.error().Text(), ErrServiceKeySecretMissing.text);
    }
    ASSERT_EQ(Rows().size(), 1u);
    // Only the public half is compared with the column, because the start with a secret leaves
    // server_priv sealed and unlike a->priv.
    EXPECT_EQ(Rows()[0].pub, a->pub);
  }

  // Same configuration on both sides: always the same pair.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM qelserver_service_identity"));
    std::latch go(2);
    base::Result<ServerIdentity> a = base::Fail("not run"), b = base::Fail("not run");
    std::thread ta([&] {
      go.arrive_and_wait();
      a = EnsureServerIdentity(PoolPtr(), WithSecret());
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b = EnsureServerIdentity(PoolPtr(), WithSecret());
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(a->pub, b->pub);
    EXPECT_EQ(a->priv, b->priv);
    ASSERT_EQ(Rows().size(), 1u);
  }
}

TEST_F(ServiceIdentityPgTest, InvalidPersistedPairIsRefused) {
  auto a = Pair(), b = Pair();
  // Both halves are well-formed keys, but from different pairs, so only the check that they belong
  // together can refuse them.
  InsertRow(a.pub, b.priv);
  auto got = EnsureServerIdentity(PoolPtr());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "persisted QelServer identity is invalid: public and private signing keys do not match");
  EXPECT_TRUE(got.error().Is(unsea::ErrKeyPairMismatch));
  ExpectNoSecrets(got.error(), b.priv);

  // The same check applies to an encrypted key; the row is left as it was.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM qelserver_service_identity"));
  // Sealing is given no public key and so cannot notice the mismatch; it has to surface when
  // EnsureServerIdentity opens the key and validates the pair.
  auto sealed = internal::SealServicePrivateKey(kSecret, kServiceIdentityID, b.priv, *base::DefaultRandom());
  ASSERT_TRUE(sealed);
  InsertRow(a.pub, *sealed);
  got = EnsureServerIdentity(PoolPtr(), WithSecret());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "persisted QelServer identity is invalid: public and private signing keys do not match");
  // Each sealing uses a new nonce, so equal text also rules out that the same key was sealed again
  // and written back.
  EXPECT_EQ(Rows()[0].priv, *sealed);
}

TEST_F(ServiceIdentityPgTest, EncryptedAtRestRoundTrip) {
  auto created = EnsureServerIdentity(PoolPtr(), WithSecret());
  ASSERT_TRUE(created) << created.error().Text();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].priv.starts_with(kEncryptedKeyPrefix)) << "stored in the clear";
  EXPECT_EQ(rows[0].priv.find(created->priv), std::string::npos);
  EXPECT_EQ(rows[0].pub, created->pub);

  auto again = EnsureServerIdentity(PoolPtr(), WithSecret());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->priv, created->priv);
  EXPECT_EQ(Rows()[0].priv, rows[0].priv);  // an encrypted row is not rewritten

  // Default options carry no secret. The start must fail here rather than replace the row with a
  // new pair, which would change the server's identity.
  auto missing = EnsureServerIdentity(PoolPtr());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "persisted QelServer identity is encrypted at rest but QELSERVER_SERVICE_KEY_SECRET is not set");
  ExpectNoSecrets(missing.error(), created->priv);

  auto wrong = EnsureServerIdentity(PoolPtr(), WithSecret("a different secret"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "persisted QelServer identity cannot be decrypted with the configured QELSERVER_SERVICE_KEY_SECRET");
  ExpectNoSecrets(wrong.error(), created->priv);
  // ExpectNoSecrets searched for kSecret, but this call was given another secret, so that one is
  // checked separately.
  EXPECT_EQ(wrong.error().Text().find("a different secret"), std::string::npos);
}

TEST_F(ServiceIdentityPgTest, ClearRowIsEncryptedInPlace) {
  auto pair = Pair();
  // The values 42 and "adaptive" differ from the 0 and empty mode of a new row, so an upgrade that
  // rebuilt the row instead of changing the key alone would be noticed below.
  InsertRow(pair.pub, pair.priv, 42, "adaptive");

  // Two processes upgrading at once agree on the key and leave one value.
  std::latch go(2);
  base::Result<ServerIdentity> a = base::Fail("not run"), b = base::Fail("not run");
  std::thread ta([&] {
    go.arrive_and_wait();
    a = EnsureServerIdentity(PoolPtr(), WithSecret());
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b = EnsureServerIdentity(PoolPtr(), WithSecret());
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // The two threads seal with different nonces, so their sealed texts would differ, but the key
  // inside must be the one planted, whichever text ended up stored.
  EXPECT_EQ(a->priv, pair.priv);
  EXPECT_EQ(b->priv, pair.priv);
  EXPECT_EQ(a->meshCatalogMode, "adaptive");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].priv.starts_with(kEncryptedKeyPrefix));
  auto opened = internal::OpenServicePrivateKey(kSecret, kServiceIdentityID, rows[0].priv);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pair.priv);
  // Only the key changed.
  EXPECT_EQ(rows[0].pub, pair.pub);
  EXPECT_EQ(rows[0].seq, 42);
  EXPECT_EQ(rows[0].mode, "adaptive");
  // Still the 1 from InsertRow: sealing the key in place does not move updated_at.
  EXPECT_EQ(rows[0].updated, 1);

  auto later = EnsureServerIdentity(PoolPtr(), WithSecret());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->priv, pair.priv);
  EXPECT_FALSE(EnsureServerIdentity(PoolPtr()));  // the secret is needed from now on
}

TEST_F(ServiceIdentityPgTest, AllocationRule) {
  auto pair = Pair();
  InsertRow(pair.pub, pair.priv);
  struct Case {
    int64_t stored;
    uint64_t requested;
    int64_t now;
    uint64_t want;
  };
  // The expected value is the largest of stored + 1, requested and now. In the second case that is
  // max(kNow + 6, 0, kNow) = kNow + 6; in the third it is max(11, kNow + 1000, kNow) = kNow +
  // 1000.
  const Case cases[] = {
      {5, 0, kNow, kNow},
      {kNow + 5, 0, kNow, kNow + 6},  // clock set back
      {10, kNow + 1000, kNow, kNow + 1000},
  };
  for (const auto& c : cases) {
    SetSeq(c.stored);
    auto got = AllocateMeshAdvertisementState(ctx_, PoolPtr(), c.requested, "", c.now);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    auto row = Rows()[0];
    EXPECT_EQ(row.seq, static_cast<int64_t>(c.want));
    EXPECT_EQ(row.updated, c.now);
    EXPECT_EQ(row.mode, "");
  }

  // Exhausted: refused and nothing changes.
  SetSeq(kMaxSafeAdvertisementInteger);
  auto before = Rows()[0];
  // The next number would be one above the limit. The current time is far lower, but it cannot be
  // used, since the sequence must not go back.
  auto got = AllocateMeshAdvertisementState(ctx_, PoolPtr(), 0, "", kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "advertisement sequence exhausted JSON safe integer range");
  auto after = Rows()[0];
  EXPECT_EQ(after.seq, before.seq);
  EXPECT_EQ(after.updated, before.updated);

  // A zero time is the clock's now; the start-up form works the same way.
  SetSeq(0);
  // The offset 77 sets this time apart from the kNow used above, so the result and updated_at both
  // show that the clock was read.
  base::FakeClock clock(kNow + 77);
  auto fromClock = AllocateMeshAdvertisementSeq(PoolPtr(), 0, 0, clock);
  ASSERT_TRUE(fromClock) << fromClock.error().Text();
  EXPECT_EQ(*fromClock, static_cast<uint64_t>(kNow + 77));
  EXPECT_EQ(Rows()[0].updated, kNow + 77);
}

TEST_F(ServiceIdentityPgTest, AllocationWithoutRowFails) {
  // Allocation does not create the identity: without a row it reports ErrNoRows and leaves the
  // table empty, so EnsureServerIdentity has to come first.
  auto got = AllocateMeshAdvertisementState(ctx_, PoolPtr(), 0, "", kNow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::pg::ErrNoRows)) << got.error().Text();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ServiceIdentityPgTest, SequenceGrowsAcrossClockSetBack) {
  auto pair = Pair();
  InsertRow(pair.pub, pair.priv);
  uint64_t last = 0;
  // From a stored 0 the results are kNow, kNow + 10, kNow + 11, kNow + 12 and kNow + 13. Once the
  // clock falls behind the stored value, each call adds one, and the last time, kNow + 5, is still
  // behind.
  for (int64_t now : {kNow, kNow + 10, kNow - 60'000, kNow - 60'000, kNow + 5}) {
    auto got = AllocateMeshAdvertisementState(ctx_, PoolPtr(), 0, "", now);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_GT(*got, last);
    EXPECT_GE(*got, static_cast<uint64_t>(now));
    last = *got;
  }
}

TEST_F(ServiceIdentityPgTest, ConcurrentAllocationsNeverRepeat) {
  auto pair = Pair();
  InsertRow(pair.pub, pair.priv);
  constexpr int kThreads = 4, kEach = 25;
  // Sized before the threads start, so each thread can append to its own got[t] without a lock;
  // errors is shared and needs mu.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::string> errors;
  std::mutex mu;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto seq = AllocateMeshAdvertisementState(Context::Background(), PoolPtr(), 0, "", kNow);
        if (!seq) {
          std::lock_guard lock(mu);
          errors.push_back(seq.error().Text());
          return;
        }
        got[t].push_back(*seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors.front();
  std::set<uint64_t> all;
  for (const auto& v : got) {
    // Within one thread a later call must not get a smaller number. Equal neighbours would pass
    // here, but they would make the set below smaller than 100.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // With the time fixed at kNow the first call gets kNow and each later one the stored value plus
  // one, so 4 * 25 calls fill kNow to kNow + 99 without a gap. A lost update would show as a
  // repeated number.
  EXPECT_EQ(*all.begin(), static_cast<uint64_t>(kNow));
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kNow + kThreads * kEach - 1));
  EXPECT_EQ(Rows()[0].seq, static_cast<int64_t>(*all.rbegin()));
}

TEST_F(ServiceIdentityPgTest, CatalogModeTransition) {
  auto pair = Pair();
  InsertRow(pair.pub, pair.priv, 3);

  auto refused = AllocateMeshAdvertisementSeqForCatalogMode(ctx_, PoolPtr(), 0, "full", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "persisted catalog mode transition must target adaptive");
  EXPECT_EQ(Rows()[0].seq, 3);

  // The mode is trimmed and lower-cased before it is compared and stored. The sequence goes from 3
  // to kNow in the same call, as max(4, 0, kNow).
  auto got = AllocateMeshAdvertisementSeqForCatalogMode(ctx_, PoolPtr(), 0, " ADAPTIVE ", kNow);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, static_cast<uint64_t>(kNow));
  EXPECT_EQ(Rows()[0].mode, "adaptive");

  // A later allocation without a mode keeps it, and the next start sees it.
  ASSERT_TRUE(AllocateMeshAdvertisementState(ctx_, PoolPtr(), 0, "", kNow));
  EXPECT_EQ(Rows()[0].mode, "adaptive");
  auto id = EnsureServerIdentity(PoolPtr());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->meshCatalogMode, "adaptive");
  // The persisted mode does not decide the outcome: with nothing configured and discovery on, the
  // result is "full" although the row says "adaptive".
  auto mode = EffectiveMeshCatalogMode("", true, id->meshCatalogMode);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "full");
}

}  // namespace
}  // namespace qel::core
