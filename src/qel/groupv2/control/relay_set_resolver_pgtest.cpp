/*
 * Runs the resolver against a record store and an authority store on the fixture's database pool,
 * and checks which relay set answers and how the hint was judged. A test may first write signed
 * sets into records_, then resolves with or without a hint and reads the source and hint status.
 * Accepted hints are stored, so the order of calls inside a test matters.
 */
#include "qel/groupv2/control/relay_set_resolver.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_pgtest_fixture.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;
using mesh::dht::DHTRecord;
using mesh::dht::GroupRelaySetRecord;
using H = GroupRelaySetHintStatus;
using S = GroupRelaySetSource;

// The resolver over the real record store and authority projections; the
// group's projection names owner_ at the genesis head.
class RelaySetResolverPgTest : public ControlPgTest {
 protected:
  void SetUp() override {
    ControlPgTest::SetUp();
    // Resolve learns the owner's key from this projection; without it even a stored set fails
    // verification.
    ASSERT_TRUE(authority_->PutConfirmed(ctx_, {group_, 0, owner_.ServerPub(), kGenesis, 1, false}, std::nullopt));
  }

  // Signing comes last so that the signature covers the replaced host. Equal epochs with different
  // hosts thus give two signed rival sets, which the conflict tests rely on.
  GroupRelaySetRecord Set(uint64_t epoch, std::string host = "home.example.com", std::string group = "") {
    auto s = mesh::dht::dhttest::RelaySet(owner_, group.empty() ? group_ : group, epoch, home_);
    s.primary.baseUrl = "https://" + host;
    mesh::dht::dhttest::SignSet(s, owner_);
    return s;
  }
  void Store(const GroupRelaySetRecord& s) {
    auto w =
        records_->PutGroupRelaySet(ctx_, s, owner_.ServerPub(), {std::nullopt, mesh::dht::dhttest::RouteOptions()});
    ASSERT_TRUE(w) << w.error().Text();
  }
  base::Result<GroupRelaySetResolution> Resolve(const std::optional<GroupRelaySetRecord>& hint = std::nullopt,
                                                std::string group = "") {
    return resolver_.Resolve(ctx_, group.empty() ? group_ : group, hint, At(kNow));
  }
  // A failed result yields the same pair as a plain stored answer, so the EXPECT_TRUE is what
  // reports the failure.
  static std::pair<S, H> How(const base::Result<GroupRelaySetResolution>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::pair{r->source, r->hintStatus} : std::pair{S::kDHT, H::kAbsent};
  }

  std::string group_ = mesh::dht::dhttest::RandomGroupID();
  std::shared_ptr<mesh::dht::RecordStore> records_ = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock_);
  std::shared_ptr<AuthorityStore> authority_ = std::make_shared<AuthorityStore>(PoolPtr());
  // Declared after the stores because members are initialized in declaration order and this one
  // takes their pointers.
  GroupRelaySetResolver resolver_{records_, records_, authority_, mesh::dht::dhttest::RouteOptions()};
};

TEST_F(RelaySetResolverPgTest, NothingStored) {
  EXPECT_TRUE(Resolve().error().Is(ErrGroupRelaySetNotFound));
  const GroupRelaySetRecord hint = Set(1);
  auto r = Resolve(hint);
  EXPECT_EQ(How(r), std::pair(S::kHint, H::kAccepted));
  EXPECT_EQ(r->record, hint);
  EXPECT_EQ(r->recordHash, mesh::dht::GroupRelaySetHash(hint).value());
  // 2^53 - 1, the largest JSON-safe integer: the set's own validUntil does not shorten the result.
  EXPECT_EQ(r->effectiveValidUntil, 9007199254740991);
  // The hint was stored and now answers by itself.
  EXPECT_EQ(How(Resolve()), std::pair(S::kDHT, H::kAbsent));

  // With nothing stored for the requested group, a hint for another group is an error; when a
  // stored set can answer, the same mismatch is just kInvalid.
  auto foreign =
      Resolve(Set(1, "home.example.com", mesh::dht::dhttest::RandomGroupID()), mesh::dht::dhttest::RandomGroupID());
  EXPECT_EQ(Text(foreign), "validate group relay hint: group relay hint groupId does not match the requested group");
  EXPECT_EQ(Text(resolver_.Resolve(ctx_, "short", std::nullopt, {})),
            "groupId must be canonical 32-byte base64url or lowercase hexadecimal");
  EXPECT_EQ(Text(GroupRelaySetResolver(nullptr, records_, authority_, {}).Resolve(ctx_, group_, std::nullopt, {})),
            "group relay set resolver is not initialized");
}

TEST_F(RelaySetResolverPgTest, StoredSetAgainstHints) {
  const GroupRelaySetRecord stored = Set(3);
  Store(stored);
  EXPECT_EQ(How(Resolve(Set(2))), std::pair(S::kDHT, H::kStale));
  EXPECT_EQ(How(Resolve(stored)), std::pair(S::kDHT, H::kCurrent));
  // Same epoch, other host: neither set is newer, so the call fails instead of picking one.
  EXPECT_TRUE(Resolve(Set(3, "other.example.com")).error().Is(ErrGroupRelaySetConflict));
  GroupRelaySetRecord unsigned_ = Set(4);
  // Epoch 4 would beat the stored 3, but this signature was made for epoch 5, so the hint fails
  // verification and the stored set answers.
  unsigned_.signatures[0].signature = Set(5).signatures[0].signature;
  EXPECT_EQ(How(Resolve(unsigned_)), std::pair(S::kDHT, H::kInvalid));
  EXPECT_EQ(How(Resolve(Set(3, "home.example.com", mesh::dht::dhttest::RandomGroupID()))),
            std::pair(S::kDHT, H::kInvalid));
  const GroupRelaySetRecord newer = Set(4);
  auto r = Resolve(newer);
  EXPECT_EQ(How(r), std::pair(S::kHint, H::kAccepted));
  EXPECT_EQ(Resolve().value().record, newer);
}

TEST_F(RelaySetResolverPgTest, SameEpochConflictIsNoAnswer) {
  Store(Set(3));
  // Written as a prepared record so that the test can read the conflict from the write's
  // disposition.
  auto rival =
      mesh::dht::PrepareGroupRelaySetWithLeaseState(ctx_, std::nullopt, owner_.ServerPub(), Set(3, "other.example.com"),
                                                    mesh::dht::dhttest::RouteOptions())
          .value();
  ASSERT_EQ(records_->PutVerifiedDHTRecord(ctx_, rival, At(kNow)).value().disposition,
            mesh::dht::DHTRecordWriteDisposition::kConflict);
  EXPECT_EQ(Text(Resolve()), "group relay set has an unresolved same-epoch conflict");
  // A newer verified hint still wins.
  EXPECT_EQ(How(Resolve(Set(4))), std::pair(S::kHint, H::kAccepted));
}

TEST_F(RelaySetResolverPgTest, WithoutAuthorityNothingVerifies) {
  const std::string orphan = mesh::dht::dhttest::RandomGroupID();
  const GroupRelaySetRecord set = Set(1, "home.example.com", orphan);
  // The store takes the owner's key from the caller, so this write passes without a projection;
  // the resolver must find the owner itself and cannot.
  ASSERT_TRUE(
      records_->PutGroupRelaySet(ctx_, set, owner_.ServerPub(), {std::nullopt, mesh::dht::dhttest::RouteOptions()}));
  auto r = Resolve(std::nullopt, orphan);
  EXPECT_EQ(Text(r),
            "validate cached group relay set: resolve current group owner: "
            "group authority projection was not found");
  EXPECT_TRUE(r.error().Is(ErrAuthorityNotFound));
  // A newer signed hint does not help: the missing projection comes back as an error, not as hint
  // status kInvalid.
  EXPECT_TRUE(Resolve(Set(2, "home.example.com", orphan), orphan).error().Is(ErrAuthorityNotFound));
}

}  // namespace
}  // namespace qel::groupv2
