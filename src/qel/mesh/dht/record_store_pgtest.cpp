#include "qel/mesh/dht/record_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using D = DHTRecordWriteDisposition;

class RecordStorePgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table : {"mesh_dht_records", "mesh_dht_record_conflicts", "mesh_dht_replication_queue"}) {
      ASSERT_TRUE(pool().Exec(ctx_, std::string("DELETE FROM ") + table));
    }
  }

  // The envelope of a route of `owner` at `epoch`; `variant` changes its
  // content (and value hash) without changing its version.
  DHTRecord RouteRecord(const unsea::SigningIdentity& owner, uint64_t epoch, int64_t expiresAt = kNow + kDay,
                        int64_t variant = 0) {
    auto r = Route(owner, epoch, {Mailbox(relay_, "relay.example.com", expiresAt, variant)}, kNow - kMinute, expiresAt);
    Sign(r, owner);
    return PrepareUserRelayRoute(ctx_, r, RouteOptions(kNow)).value();
  }

  DHTRecordWriteResult Put(const DHTRecord& r, int64_t at = kNow) {
    auto w = store_.PutVerifiedDHTRecord(ctx_, r, At(at));
    EXPECT_TRUE(w) << w.error().Text();
    return w.value_or(DHTRecordWriteResult{});
  }

  DHTRecordRead Get(const DHTRecord& r, int64_t at = kNow) {
    return store_.Get(ctx_, r.recordType, r.key, At(at)).value();
  }

  int64_t Scalar(std::string_view sql, const base::pg::Params& params = {}) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(ctx_, sql, params, holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }
  int64_t UpdatedAt(const DHTRecord& r) {
    return Scalar("SELECT updated_at FROM mesh_dht_records WHERE record_type = $1 AND record_key = $2",
                  {r.recordType, r.key});
  }

  base::Context ctx_ = base::Context::Background();
  RecordStore store_{PoolPtr(), std::make_shared<base::FakeClock>(kNow)};
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity relay_ = NewIdentity();
  unsea::SigningIdentity home_ = NewIdentity();
};

DHTRecordWriteResult Want(D d, const DHTRecord& current) { return {d, current.version, current.valueHash}; }

TEST_F(RecordStorePgTest, WriteRuleDispositions) {
  const DHTRecord v7 = RouteRecord(owner_, 7);
  const DHTRecord v7b = RouteRecord(owner_, 7, kNow + kDay, 1);
  const DHTRecord v5 = RouteRecord(owner_, 5);
  const DHTRecord v8 = RouteRecord(owner_, 8);
  ASSERT_NE(v7.valueHash, v7b.valueHash);

  EXPECT_EQ(Put(v7), Want(D::kInserted, v7));
  const int64_t written = UpdatedAt(v7);
  EXPECT_EQ(Put(v5, kNow + 10), Want(D::kStale, v7));
  EXPECT_EQ(Put(v7, kNow + 20), Want(D::kDuplicate, v7));
  EXPECT_EQ(UpdatedAt(v7), written);  // an unchanged duplicate writes nothing
  EXPECT_EQ(Put(v7b, kNow + 30), Want(D::kConflict, v7));
  EXPECT_EQ(Put(v7b, kNow + 40), Want(D::kConflict, v7));
  EXPECT_EQ(Scalar("SELECT occurrences FROM mesh_dht_record_conflicts WHERE candidate_hash = $1", {v7b.valueHash}), 2);
  EXPECT_EQ(Scalar("SELECT last_seen_at - first_seen_at FROM mesh_dht_record_conflicts"), 10);

  DHTRecordRead all = Get(v7);
  ASSERT_TRUE(all.found);
  EXPECT_EQ(all.set.current->valueHash, v7.valueHash);
  EXPECT_EQ(all.set.current->payload.text.empty(), false);
  ASSERT_EQ(all.set.conflicts.size(), 1u);
  EXPECT_EQ(all.set.conflicts[0].valueHash, v7b.valueHash);
  auto one = store_.GetLimited(ctx_, v7.recordType, v7.key, At(kNow), 1).value();
  EXPECT_TRUE(one.set.conflicts.empty());
  EXPECT_TRUE(one.truncated);
  auto two = store_.GetLimited(ctx_, v7.recordType, v7.key, At(kNow), 2).value();
  EXPECT_EQ(two.set.conflicts.size(), 1u);
  EXPECT_FALSE(two.truncated);
  for (int bad : {0, 65}) {
    EXPECT_EQ(store_.GetLimited(ctx_, v7.recordType, v7.key, At(kNow), bad).error().Text(),
              "DHT record read limit must be between 1 and 64");
  }

  EXPECT_EQ(Put(v8), Want(D::kUpdated, v8));
  DHTRecordRead after = Get(v8);
  EXPECT_EQ(after.set.current->version, 8u);
  EXPECT_TRUE(after.set.conflicts.empty());  // conflicts of version 7 no longer show

  // The payload reads back as the same JSON value, so its hash is unchanged.
  UserRelayRouteRecord decoded;
  ASSERT_TRUE(unsea::DecodeStrictJSON(after.set.current->payload.text, decoded));
  EXPECT_EQ(unsea::DomainHashHex(kUserRelayRouteDomain, static_cast<const UserRelayRoutePayload&>(decoded)).value(),
            v8.valueHash);

  EXPECT_EQ(store_.Get(ctx_, "Other", v7.key, At(kNow)).error().Text(), "unsupported DHT record type");
  EXPECT_EQ(store_.Get(ctx_, v7.recordType, "ABC", At(kNow)).error().Text(),
            "DHT record key must be lowercase SHA-256 hex");
}

TEST_F(RecordStorePgTest, CompareAndSwapOfTypedPuts) {
  auto route = [&](uint64_t epoch) {
    auto r = Route(owner_, epoch, {Mailbox(relay_, "relay.example.com", kNow + kDay)});
    Sign(r, owner_);
    return r;
  };
  auto put = [&](uint64_t epoch, std::optional<uint64_t> expected) {
    DHTRecordPutOptions o;
    o.expectedVersion = expected;
    o.validation = RouteOptions(kNow);
    return store_.PutUserRelayRoute(ctx_, route(epoch), o);
  };
  EXPECT_EQ(put(1, 0).value().disposition, D::kInserted);
  auto lost = put(2, 0);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrDHTRecordCAS));
  EXPECT_EQ(lost.error().Text(), "DHT record compare-and-swap version mismatch: expected 0, current 1");
  const auto* detail = lost.error().As<DHTRecordWriteResult>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->disposition, D::kCASMismatch);
  EXPECT_EQ(detail->currentVersion, 1u);
  EXPECT_EQ(put(2, 1).value().disposition, D::kUpdated);
  // Stale and duplicate are reported whatever the expectation.
  EXPECT_EQ(put(1, 0).value().disposition, D::kStale);
  EXPECT_EQ(put(2, 9).value().disposition, D::kDuplicate);
  EXPECT_EQ(put(3, 9007199254740992ULL).error().Text(), "expected DHT record version must be JSON-safe");
  auto invalid = route(4);
  invalid.signature = "x";
  auto refused = store_.PutUserRelayRoute(ctx_, invalid, DHTRecordPutOptions{std::nullopt, RouteOptions(kNow)});
  EXPECT_EQ(refused.error().Text(), "validate user relay route: invalid user relay route signature");
}

TEST_F(RecordStorePgTest, ExpiryAtTheExactMillisecond) {
  const int64_t e = kNow + kHour;
  const DHTRecord r = RouteRecord(owner_, 3, e);
  auto refused = store_.PutVerifiedDHTRecord(ctx_, r, At(e));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "expired DHT records cannot be stored");
  EXPECT_EQ(Put(r, e - 1).disposition, D::kInserted);
  EXPECT_TRUE(Get(r, e - 1).found);
  DHTRecordRead gone = Get(r, e);
  EXPECT_FALSE(gone.found);
  EXPECT_FALSE(gone.set.current);
}

TEST_F(RecordStorePgTest, ExpiredRecordStaysTheVersionWatermarkUntilSupersededVersionsExpire) {
  const int64_t e = kNow + kHour;
  const DHTRecord v5 = RouteRecord(owner_, 5, kNow + kDay);  // superseded but outliving v7
  const DHTRecord v7 = RouteRecord(owner_, 7, e);
  ASSERT_EQ(Put(v5).disposition, D::kInserted);
  ASSERT_EQ(Put(v7).disposition, D::kUpdated);
  EXPECT_EQ(Scalar("SELECT superseded_expires_at FROM mesh_dht_records"), kNow + kDay);
  // After expiry the key reads as empty, yet an older version cannot come back.
  EXPECT_FALSE(Get(v7, e).found);
  EXPECT_EQ(Put(v5, e + 1), Want(D::kStale, v7));
  EXPECT_FALSE(Get(v5, e + 1).found);

  // The purge shrinks the expired row to its watermark; the rule holds.
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(e + 2), 10).value(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_records WHERE payload = '{}'::jsonb"), 1);
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(e + 3), 10).value(), 0);
  EXPECT_EQ(Put(v5, e + 4), Want(D::kStale, v7));

  // Once every superseded version has expired the watermark guards nothing
  // (an expired record is refused anyway) and goes.
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(kNow + kDay - 1), 10).value(), 0);
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(kNow + kDay), 10).value(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_records"), 0);
  EXPECT_EQ(store_.PutVerifiedDHTRecord(ctx_, v5, At(kNow + kDay)).error().Text(),
            "expired DHT records cannot be stored");

  // A key that superseded nothing is purged at its own expiry; the next
  // record is a fresh insert (an expected version 0).
  const DHTRecord v8 = RouteRecord(owner_, 8, kNow + 2 * kDay);
  ASSERT_EQ(Put(v8, kNow + kDay).disposition, D::kInserted);
  EXPECT_EQ(Scalar("SELECT superseded_expires_at FROM mesh_dht_records"), 0);
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(kNow + 2 * kDay), 10).value(), 1);
  const DHTRecord v9 = RouteRecord(owner_, 9, kNow + 3 * kDay);
  auto w = store_.put(ctx_, v9, 0, At(kNow + 2 * kDay));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, Want(D::kInserted, v9));
}

// Each nibble of key XOR node, so that distances compare as text.
std::string Distance(const std::string& key, const std::string& node) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    out += "0123456789abcdef"[std::stoi(key.substr(i, 1), nullptr, 16) ^ std::stoi(node.substr(i, 1), nullptr, 16)];
  }
  return out;
}

TEST_F(RecordStorePgTest, PeerStoredRecordsAreKeptForABoundedTime) {
  DHTStoragePolicy policy{std::string(64, '0'), kHour, 10, 10, 10};
  const DHTStoreCaller peer{std::string(64, 'a'), "192.0.2.1"};
  const DHTRecord r = RouteRecord(owner_, 1, kNow + kDay);
  auto put = [&](const DHTRecord& rec, int64_t at) {
    return store_.PutPeerDHTRecord(ctx_, rec, At(at), peer, policy).value().disposition;
  };
  ASSERT_EQ(put(r, kNow), D::kInserted);
  EXPECT_EQ(Scalar("SELECT keep_until FROM mesh_dht_records"), kNow + kHour);
  // Stored again, it is kept from then on; the record itself stays valid.
  EXPECT_EQ(put(r, kNow + kMinute), D::kDuplicate);
  EXPECT_TRUE(Get(r, kNow + kHour).found);
  EXPECT_FALSE(Get(r, kNow + kMinute + kHour).found);
  // Lapsed, it no longer reads nor refuses its own version, and a purge
  // takes it (nothing it superseded is left to guard).
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(kNow + kMinute + kHour), 10).value(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_records"), 0);
  // This relay's own writes keep the record until it expires.
  ASSERT_EQ(Put(r, kNow + 2 * kHour).disposition, D::kInserted);
  EXPECT_EQ(Scalar("SELECT keep_until FROM mesh_dht_records"), kNow + kDay);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_records WHERE stored_by_peer = ''"), 1);
}

TEST_F(RecordStorePgTest, PeerStorageQuotas) {
  std::vector<unsea::SigningIdentity> owners;
  std::vector<DHTRecord> records;
  for (int i = 0; i < 8; ++i) {
    owners.push_back(NewIdentity());
    records.push_back(RouteRecord(owners.back(), 1));
  }
  DHTStoragePolicy policy{std::string(64, '0'), kHour, 3, 4, 5};
  const DHTStoreCaller a{std::string(64, 'a'), "192.0.2.1"}, b{std::string(64, 'b'), "192.0.2.1"},
      c{std::string(64, 'c'), "198.51.100.1"};
  auto put = [&](const DHTRecord& r, const DHTStoreCaller& who, int64_t at = kNow) {
    return store_.PutPeerDHTRecord(ctx_, r, At(at), who, policy);
  };
  auto refused = [&](const DHTRecord& r, const DHTStoreCaller& who, std::string_view which) {
    auto w = put(r, who);
    ASSERT_FALSE(w) << which;
    EXPECT_TRUE(w.error().Is(ErrDHTStorageQuotaFull)) << w.error().Text();
    EXPECT_EQ(w.error().Text(), fmt::format("{} ({})", ErrDHTStorageQuotaFull.text, which));
  };
  auto held = [&](const DHTRecord& r) {
    return Scalar("SELECT count(*) FROM mesh_dht_records WHERE record_key = $1", {r.key});
  };

  // Per peer: three rows. Throwaway users of one relay filling its share
  // kept its genuine users' records out for a month: a full share makes
  // room by the caller's record it stored again least recently.
  ASSERT_TRUE(put(records[0], a, kNow));
  ASSERT_TRUE(put(records[1], a, kNow + kMinute));
  ASSERT_TRUE(put(records[2], a, kNow + 2 * kMinute));
  EXPECT_EQ(put(records[0], a, kNow + 3 * kMinute).value().disposition, D::kDuplicate);
  ASSERT_EQ(put(records[6], a, kNow + 4 * kMinute).value().disposition, D::kInserted);
  EXPECT_EQ(held(records[1]), 0);
  EXPECT_EQ(held(records[0]) + held(records[2]) + held(records[6]), 3);
  // A same-version variant counts as one row of its own.
  ASSERT_EQ(put(RouteRecord(owners[0], 1, kNow + kDay, 1), a, kNow + 5 * kMinute).value().disposition, D::kConflict);
  EXPECT_EQ(held(records[2]), 0);
  // A newer version of a key it holds adds nothing and moves no one out.
  EXPECT_EQ(put(RouteRecord(owners[6], 2), a, kNow + 6 * kMinute).value().disposition, D::kUpdated);
  EXPECT_EQ(held(records[0]) + held(records[6]), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_record_conflicts WHERE stored_by_peer = $1", {a.peer}), 1);
  // Per address: another relay from the same address has one row left,
  // and the other relays' rows there are not its to move.
  ASSERT_TRUE(put(records[2], b));
  refused(records[3], b, "per address");
  // This relay's own rows count against no one.
  ASSERT_EQ(Put(records[7]).disposition, D::kInserted);

  // In total: the fifth peer row fits; then a key nearer to this node than
  // some held for peers takes the farthest one's place, and a key farther
  // than all of them is refused.
  ASSERT_TRUE(put(records[3], c));
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_records WHERE stored_by_peer <> ''") +
                Scalar("SELECT count(*) FROM mesh_dht_record_conflicts WHERE stored_by_peer <> ''"),
            5);
  policy.localNodeID = records[4].key;  // nearest of all to itself
  std::string farthest;
  for (int i : {0, 2, 3, 6}) {
    if (farthest.empty() || Distance(records[i].key, policy.localNodeID) > Distance(farthest, policy.localNodeID)) {
      farthest = records[i].key;
    }
  }
  ASSERT_EQ(put(records[4], c).value().disposition, D::kInserted);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_records WHERE record_key = $1", {farthest}), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_record_conflicts WHERE record_key = $1", {farthest}), 0);
  EXPECT_TRUE(Get(records[4]).found);
  EXPECT_TRUE(Get(records[7]).found);
  std::string complement = records[5].key;
  for (char& ch : complement) ch = "fedcba9876543210"[std::stoi(std::string(1, ch), nullptr, 16)];
  policy.localNodeID = complement;  // records[5] is as far as a key can be
  policy.total = Scalar("SELECT count(*) FROM mesh_dht_records WHERE stored_by_peer <> ''") +
                 Scalar("SELECT count(*) FROM mesh_dht_record_conflicts WHERE stored_by_peer <> ''");
  refused(records[5], c, "in total");
}

TEST_F(RecordStorePgTest, LeaseStateUnionOnResend) {
  GroupRelaySetRecord set = RelaySet(owner_, RandomGroupID(), 1, home_);
  auto leaseOf = [&](int64_t issuedAt) {
    auto cred = Credential(owner_, set, issuedAt, kNow + 10 * kDay);
    auto renewal = NewGroupRelayRenewal(home_, At(kNow), set, cred, kNow + 2 * kDay).value();
    return NewGroupRelayLeaseState({{cred, renewal, std::nullopt}}).value();
  };
  auto put = [&](const GroupRelaySetRecord& s, std::optional<GroupRelayLeaseState> lease, int64_t at) {
    DHTRecordPutOptions o{std::nullopt, RouteOptions(at)};
    return store_.PutGroupRelaySetWithLeaseState(ctx_, s, owner_.ServerPub(), lease, o).value();
  };
  const auto a = leaseOf(kNow - 1), b = leaseOf(kNow - 2);
  const DHTRecord bare =
      PrepareGroupRelaySetWithLeaseState(ctx_, std::nullopt, owner_.ServerPub(), set, RouteOptions()).value();

  EXPECT_EQ(put(set, std::nullopt, kNow).disposition, D::kInserted);
  EXPECT_EQ(put(set, a, kNow + 1).disposition, D::kDuplicate);
  EXPECT_EQ(UpdatedAt(bare), kNow + 1);
  EXPECT_EQ(put(set, b, kNow + 2).disposition, D::kDuplicate);
  EXPECT_EQ(UpdatedAt(bare), kNow + 2);
  DHTRecordRead read = Get(bare, kNow + 2);
  EXPECT_EQ(read.set.current->groupRelayLeaseState, MergeGroupRelayLeaseStates(a, b).value());
  EXPECT_EQ(read.set.current->expiresAt, 9007199254740991);
  EXPECT_EQ(put(set, std::nullopt, kNow + 3).disposition, D::kDuplicate);
  EXPECT_EQ(UpdatedAt(bare), kNow + 2);  // nothing to add
  EXPECT_EQ(store_.ListGroupRelaySetKeysAfter(ctx_, "", At(kNow), 0).value(), std::vector<std::string>{bare.key});

  // A higher relay epoch without a lease state replaces the lease state too.
  GroupRelaySetRecord next = RelaySet(owner_, set.groupId, 2, home_);
  EXPECT_EQ(put(next, std::nullopt, kNow + 4).disposition, D::kUpdated);
  EXPECT_FALSE(Get(bare, kNow + 4).set.current->groupRelayLeaseState);
  EXPECT_TRUE(store_.ListGroupRelaySetKeysAfter(ctx_, "", At(kNow), 0).value().empty());
  EXPECT_EQ(store_.ListGroupRelaySetKeysAfter(ctx_, "x", At(kNow), 0).error().Text(),
            "DHT record cursor must be lowercase SHA-256 hex");
}

TEST_F(RecordStorePgTest, ConflictsAreBoundedAndPurged) {
  const DHTRecord v1 = RouteRecord(owner_, 1, kNow + kHour);
  ASSERT_EQ(Put(v1).disposition, D::kInserted);
  for (int i = 1; i <= kMaxDHTRecordConflictsPerVersion; ++i) {
    EXPECT_EQ(Put(RouteRecord(owner_, 1, kNow + kHour, i)), Want(D::kConflict, v1)) << i;
  }
  DHTRecordWriteResult over = Want(D::kConflict, v1);
  over.notKept = true;
  EXPECT_EQ(Put(RouteRecord(owner_, 1, kNow + kHour, kMaxDHTRecordConflictsPerVersion + 1)), over);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_record_conflicts"), kMaxDHTRecordConflictsPerVersion);
  // A kept candidate still counts every arrival.
  EXPECT_EQ(Put(RouteRecord(owner_, 1, kNow + kHour, 1)).disposition, D::kConflict);
  EXPECT_EQ(Scalar("SELECT max(occurrences) FROM mesh_dht_record_conflicts"), 2);

  // A newer version moves past them: the purge removes superseded
  // conflicts first come, within its budget.
  ASSERT_EQ(Put(RouteRecord(owner_, 2, kNow + kDay)).disposition, D::kUpdated);
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(kNow), 50).value(), 50);
  EXPECT_EQ(store_.PurgeExpired(ctx_, At(kNow), 0).value(), kMaxDHTRecordConflictsPerVersion - 50);
  EXPECT_EQ(Scalar("SELECT count(*) FROM mesh_dht_record_conflicts"), 0);
}

TEST_F(RecordStorePgTest, GroupDeliveryRouteBatchRead) {
  auto routeOf = [&](const unsea::SigningIdentity& user, int64_t priority) {
    GroupDeliveryRouteRecord r;
    r.version = 1;
    r.ownerPub = user.ServerPub();
    r.routeEpoch = 1;
    r.inboxes = std::vector<UserRelayMailbox>{Mailbox(relay_, "inbox.example.com", kNow + kHour, priority)};
    r.issuedAt = kNow;
    r.expiresAt = kNow + kHour;
    r.signature = user.Sign(kGroupDeliveryRouteDomain, static_cast<const GroupDeliveryRoutePayload&>(r)).value();
    return PrepareGroupDeliveryRoute(ctx_, r, RouteOptions()).value();
  };
  const unsea::SigningIdentity u1 = NewIdentity(), u2 = NewIdentity();
  const DHTRecord r1 = routeOf(u1, 1), r1b = routeOf(u1, 2), r2 = routeOf(u2, 1);
  ASSERT_EQ(Put(r1).disposition, D::kInserted);
  ASSERT_EQ(Put(r1b).disposition, D::kConflict);
  ASSERT_EQ(Put(r2).disposition, D::kInserted);
  const std::string missing(64, 'e');

  EXPECT_TRUE(store_.GetGroupDeliveryRoutes(ctx_, {}, At(kNow)).value().empty());
  auto got = store_.GetGroupDeliveryRoutes(ctx_, {r1.key, r2.key, missing}, At(kNow)).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[r1.key].current->valueHash, r1.valueHash);
  ASSERT_EQ(got[r1.key].conflicts.size(), 1u);
  EXPECT_EQ(got[r1.key].conflicts[0].valueHash, r1b.valueHash);
  EXPECT_TRUE(got[r2.key].conflicts.empty());
  EXPECT_TRUE(store_.GetGroupDeliveryRoutes(ctx_, {r1.key}, At(kNow + kHour)).value().empty());

  std::vector<std::string> tooMany(101, missing);
  EXPECT_EQ(store_.GetGroupDeliveryRoutes(ctx_, tooMany, At(kNow)).error().Text(),
            "group delivery route read exceeds 100 keys");
  tooMany.resize(100);
  EXPECT_TRUE(store_.GetGroupDeliveryRoutes(ctx_, tooMany, At(kNow)));
  EXPECT_EQ(store_.GetGroupDeliveryRoutes(ctx_, {"ABC"}, At(kNow)).error().Text(),
            "DHT record key must be lowercase SHA-256 hex");
}

TEST_F(RecordStorePgTest, UnreadableRowIsSkippedAndReplaced) {
  const DHTRecord v3 = RouteRecord(owner_, 3);
  ASSERT_EQ(Put(v3).disposition, D::kInserted);
  // Damaged behind the store's back: the publisher no longer parses.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_dht_records SET publisher = 'damaged'"));
  const uint64_t before = store_.SkippedRows();
  DHTRecordRead read = Get(v3);
  EXPECT_FALSE(read.found);
  EXPECT_TRUE(read.unreadable);
  EXPECT_EQ(store_.SkippedRows(), before + 1);

  // Older writes stay stale against it; the same or a newer version repairs the key.
  EXPECT_EQ(Put(RouteRecord(owner_, 2)).disposition, D::kStale);
  EXPECT_EQ(Put(v3), Want(D::kInserted, v3));
  EXPECT_TRUE(Get(v3).found);
}

}  // namespace
}  // namespace qel::mesh::dht
