#include "qel/groupv2/home/inbox_transport_key_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/text.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;
namespace pg = base::pg;

// The default windows: accepted 24 h, rotated 1 h before, openable 30 days
// and 5 minutes past acceptance.
constexpr int64_t kAccept = 24 * kHour;
constexpr int64_t kRotateAt = 23 * kHour;
constexpr int64_t kRetention = 30 * kDay + 5 * kMinute;

class InboxTransportKeyStorePgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    auto r = pool().Exec(ctx_, "DELETE FROM group_v2_inbox_transport_keys");
    ASSERT_TRUE(r) << r.error().Text();
  }

  GroupInboxTransportKeyStore Store(std::optional<GroupTransportKEK> kek, const SigningIdentity& inbox) {
    GroupInboxTransportKeyStoreOptions o;
    o.kek = std::move(kek);
    o.clock = clock_;
    auto store = GroupInboxTransportKeyStore::Create(PoolPtr(), inbox, o);
    EXPECT_TRUE(store) << store.error().Text();
    return std::move(store.value());
  }
  GroupInboxTransportKeyStore Store() { return Store(kek_, inbox_); }

  // A batch for this Inbox whose envelope was made at `createdAt` and lives
  // `lifetime`, sealed to `key` at `sealAt`.
  SealedGroupDeliveryBatch SealedTo(const GroupInboxTransportKey& key, int64_t sealAt, int64_t createdAt,
                                    int64_t lifetime) {
    const SigningIdentity owner = FixedOwner();
    const SigningIdentity device = FixedDevice();
    GroupApplicationEnvelope envelope = Application(owner, device, "mls", createdAt, createdAt + lifetime);
    DeviceCredentialRecord credential = Credential(owner, device, "phone", kNow - kHour, kNow + 60 * kDay);
    GroupDeliveryBatch batch =
        NewGroupDeliveryBatch(FixedHome(), BatchPayload(envelope, credential, inbox_.NodeID(), FixedAdmin())).value();
    auto sealed = SealGroupDeliveryBatch(key, batch, At(sealAt), {}, *base::DefaultRandom());
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed.value_or(SealedGroupDeliveryBatch{});
  }

  int64_t Rows() {
    pg::Rows rows = pool().Query(ctx_, "SELECT count(*) FROM group_v2_inbox_transport_keys").value();
    return rows[0].Int(0);
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  SigningIdentity inbox_ = FixedInbox();
  std::optional<GroupTransportKEK> kek_ = DeriveGroupTransportKEK("inbox transport secret", "");
};

TEST_F(InboxTransportKeyStorePgTest, RotatesAt23HoursAndOpensUntilRetentionEnds) {
  GroupInboxTransportKeyStore store = Store();
  const GroupInboxTransportKey first = store.Current(ctx_, {}).value();
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.issuedAt, kNow);
  EXPECT_EQ(first.acceptUntil, kNow + kAccept);
  EXPECT_EQ(first.decryptUntil, kNow + kAccept + kRetention);
  EXPECT_EQ(Text(ValidateGroupInboxTransportKey(first, At(kNow), {})), "");
  // The stored private half is its sealed form, never the raw 32 bytes.
  pg::Rows stored = pool().Query(ctx_, "SELECT octet_length(private_key) FROM group_v2_inbox_transport_keys").value();
  EXPECT_EQ(stored[0].Int(0), 61);

  EXPECT_EQ(store.Current(ctx_, At(kNow + kRotateAt - kMinute)).value(), first);
  const GroupInboxTransportKey second = store.Current(ctx_, At(kNow + kRotateAt)).value();
  EXPECT_EQ(second.seq, 2u);
  EXPECT_NE(second.keyId, first.keyId);
  EXPECT_EQ(store.Current(ctx_, At(kNow + kRotateAt + kMinute)).value(), second);

  // A batch sealed to the first key just before its acceptance ended that
  // lives as long as any message may (30 days): it opens to its last
  // millisecond, which lies within the key's retention.
  const int64_t sealAt = kNow + kAccept - 1;
  const int64_t createdAt = sealAt + 5 * kMinute;
  SealedGroupDeliveryBatch sealed = SealedTo(first, sealAt, createdAt, 30 * kDay);
  ASSERT_LE(sealed.expiresAt, first.decryptUntil);
  auto opened = store.Open(ctx_, sealed, At(sealed.expiresAt - 1));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->targetInboxNodeId, inbox_.NodeID());

  // At the end of its retention the next rotation deletes it; nothing sealed
  // to it opens any more.
  clock_->Set(first.decryptUntil);
  const GroupInboxTransportKey later = store.Current(ctx_, {}).value();
  EXPECT_EQ(later.seq, 3u);
  EXPECT_EQ(Rows(), 2);
  auto retired = store.Open(ctx_, sealed, At(first.decryptUntil));
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().Is(ErrInboxTransportKeyNotFound));
}

TEST_F(InboxTransportKeyStorePgTest, ConcurrentFirstCallsMintOneKey) {
  // Hold the rotation lock so that both calls are waiting on it when it goes.
  pg::Conn holder = pool().Acquire(ctx_).value();
  pg::Tx held = pg::BeginOn(holder, ctx_).value();
  ASSERT_TRUE(held.AdvisoryXactLockText(ctx_, std::string(kInboxTransportKeyLockPrefix) + '\x1f' + inbox_.NodeID()));
  GroupInboxTransportKeyStore a = Store();
  GroupInboxTransportKeyStore b = Store();
  base::Result<GroupInboxTransportKey> ra, rb;
  std::thread ta([&] { ra = a.Current(ctx_, {}); });
  std::thread tb([&] { rb = b.Current(ctx_, {}); });
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto rows = pool().Query(ctx_, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    return rows && (*rows)[0].Int(0) == 2;
  }));
  ASSERT_TRUE(held.Rollback());
  ta.join();
  tb.join();

  EXPECT_EQ(Rows(), 1);
  const GroupInboxTransportKey current = Store().Current(ctx_, {}).value();
  EXPECT_EQ(current.seq, 1u);
  int minted = 0;
  for (const auto* r : {&ra, &rb}) {
    if (*r) {
      ++minted;
      EXPECT_EQ(**r, current);
    } else {
      // The loser of the race fails (unique sequence or serialization) and
      // the key route answers it as retryable.
      EXPECT_TRUE(pg::IsRetryableTxError(r->error()) || r->error().Text().find("duplicate key") != std::string::npos)
          << r->error().Text();
    }
  }
  EXPECT_GE(minted, 1);
}

TEST_F(InboxTransportKeyStorePgTest, WithoutAKeyEncryptionKeyNothingIsMintedOrOpened) {
  // A key stored while the relay had its key-encryption key.
  const GroupInboxTransportKey key = Store().Current(ctx_, {}).value();
  SealedGroupDeliveryBatch sealed = SealedTo(key, kNow, kNow - kMinute, kDay);
  ASSERT_EQ(Rows(), 1);
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM group_v2_inbox_transport_keys"));

  GroupInboxTransportKeyStore bare = Store(std::nullopt, inbox_);
  auto current = bare.Current(ctx_, {});
  ASSERT_FALSE(current);
  EXPECT_TRUE(current.error().Is(ErrGroupTransportKEKMissing));
  EXPECT_EQ(current.error().Text(), "Group Inbox transport-key encryption key is not configured");
  EXPECT_EQ(Rows(), 0);
  auto opened = bare.Open(ctx_, sealed, {});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrGroupTransportKEKMissing));
  // The deliver route answers this as unavailable (503).
  EXPECT_NE(base::ToLowerASCII(opened.error().Text()).find("read group inbox transport key"), std::string::npos);
}

TEST_F(InboxTransportKeyStorePgTest, ASealedKeyCopiedToAnotherRowDoesNotOpen) {
  GroupInboxTransportKeyStore store = Store();
  const GroupInboxTransportKey first = store.Current(ctx_, {}).value();
  const GroupInboxTransportKey second = store.Current(ctx_, At(kNow + kRotateAt)).value();
  SealedGroupDeliveryBatch sealed = SealedTo(second, kNow + kRotateAt, kNow + kRotateAt - kMinute, kDay);
  ASSERT_TRUE(store.Open(ctx_, sealed, At(kNow + kRotateAt)));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE group_v2_inbox_transport_keys SET private_key = (SELECT private_key FROM "
                          "group_v2_inbox_transport_keys WHERE key_id = $1) WHERE key_id = $2",
                          {first.keyId, second.keyId}));
  auto moved = store.Open(ctx_, sealed, At(kNow + kRotateAt));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(ErrTransportPrivateKeyUnreadable));
  EXPECT_EQ(moved.error().Text(),
            "read Group Inbox transport key: Group Inbox transport private key cannot be decrypted");
  // The current key can no longer be opened, so it is not published: the
  // next call mints one that can.
  const GroupInboxTransportKey third = store.Current(ctx_, At(kNow + kRotateAt + kMinute)).value();
  EXPECT_EQ(third.seq, 3u);
  // Under another key-encryption key nothing stored opens.
  GroupInboxTransportKeyStore rekeyed = Store(DeriveGroupTransportKEK("another secret", ""), inbox_);
  SealedGroupDeliveryBatch toThird = SealedTo(third, kNow + kRotateAt + kMinute, kNow + kRotateAt, kDay);
  auto other = rekeyed.Open(ctx_, toThird, At(kNow + kRotateAt + kMinute));
  EXPECT_TRUE(!other && other.error().Is(ErrTransportPrivateKeyUnreadable));
  EXPECT_TRUE(store.Open(ctx_, toThird, At(kNow + kRotateAt + kMinute)));
}

TEST_F(InboxTransportKeyStorePgTest, RowsOfOtherIdentities) {
  GroupInboxTransportKeyStore store = Store();
  const GroupInboxTransportKey mine = store.Current(ctx_, {}).value();
  // A key stored by another Inbox node is neither found nor deleted.
  const SigningIdentity home = FixedHome();
  GroupInboxTransportKeyStore theirs = Store(kek_, home);
  const GroupInboxTransportKey foreign = theirs.Current(ctx_, {}).value();
  SealedGroupDeliveryBatch sealed = SealedTo(mine, kNow, kNow - kMinute, kDay);
  sealed.transportKeyId = foreign.keyId;
  auto missing = store.Open(ctx_, sealed, {});
  EXPECT_TRUE(!missing && missing.error().Is(ErrInboxTransportKeyNotFound));
  EXPECT_EQ(Text(missing), "Group Inbox transport key was not found");

  // A current row under this node whose record names another identity.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE group_v2_inbox_transport_keys SET record_json = (SELECT record_json FROM "
                          "group_v2_inbox_transport_keys WHERE key_id = $1) WHERE key_id = $2",
                          {foreign.keyId, mine.keyId}));
  EXPECT_EQ(Text(store.Current(ctx_, {})), "current Group Inbox transport key belongs to another service identity");
  EXPECT_EQ(Rows(), 2);
}

TEST_F(InboxTransportKeyStorePgTest, Construction) {
  GroupInboxTransportKeyStoreOptions o;
  o.rotateBefore = std::chrono::hours(24);
  EXPECT_EQ(Text(GroupInboxTransportKeyStore::Create(PoolPtr(), inbox_, o)),
            "Group Inbox transport-key rotation window must be shorter than its acceptance TTL");
  EXPECT_EQ(Text(GroupInboxTransportKeyStore::Create(nullptr, inbox_, {})), "db not initialized");
  o.rotateBefore = std::chrono::hours(23);
  EXPECT_TRUE(GroupInboxTransportKeyStore::Create(PoolPtr(), inbox_, o));
}

}  // namespace
}  // namespace qel::groupv2
