/*
 * Drives a RoutingTable through its public calls and checks what its buckets hold afterwards. Each
 * test builds its own table around an all-zero local id, so a peer's bucket can be read straight
 * off its id: the number of its highest set bit. Most peers carry a leading 8 or 9 and so meet in
 * bucket 255, where small bucket sizes make it fill after a few adds. Add feeds the live list
 * first and then the replacement list; health reports and removals move peers from the second to
 * the first. The tests read both lists back in order, because position decides who gives way and
 * who is promoted.
 */
#include "qel/mesh/dht/routing_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using dhttest::HexID;
using dhttest::Peer;

// XOR with zero leaves the other id unchanged, so both bucket numbers and distances can be worked
// out from the peer's id alone.
const std::string kLocal(64, '0');

// The value() call relies on the arguments being valid. Tests pass a small k when they need a full
// bucket after only one to four peers.
std::shared_ptr<RoutingTable> Table(int k = 20) { return RoutingTable::Create(kLocal, k).value(); }

// Keeps the order of the list, so comparing two results checks positions as well as membership.
std::vector<std::string> IDs(const std::vector<RoutingPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.nodeID);
  return out;
}

TEST(RoutingTable, CreateChecksItsArguments) {
  EXPECT_EQ(RoutingTable::Create("ABC", 20).error().Text(), "nodeId must contain 64 lowercase hexadecimal characters");
  // This id has the right length and only hexadecimal digits, so the refusal can come only from
  // the upper case.
  EXPECT_EQ(RoutingTable::Create(std::string(64, 'A'), 20).error().Text(),
            "nodeId must contain 64 lowercase hexadecimal characters");
  // The two sizes just outside the accepted range; the last check of the test accepts 256, the
  // upper bound itself.
  for (int k : {0, 257}) {
    EXPECT_EQ(RoutingTable::Create(kLocal, k).error().Text(), "routing bucket size must be between 1 and 256");
  }
  EXPECT_TRUE(RoutingTable::Create(kLocal, 256));
}

// The bucket is the position of the highest bit in which an id differs from the local one. A
// leading 8 is binary 1000, which sets bit 255; 4 is 0100 and gives 254; 1 is 0001 and gives 252.
// At the low end 0x80 sets bit 7, and 3 is binary 11, so its top bit is 1.
TEST(RoutingTable, BucketsFollowTheSharedPrefix) {
  auto t = Table();
  struct Case {
    std::string id;
    int bucket;
  };
  const std::vector<Case> cases = {
      {HexID("8", 1), 255},   {HexID("f", 1), 255}, {HexID("4", 1), 254}, {HexID("1", 1), 252},
      {HexID("00", 0x80), 7}, {HexID("", 1), 0},    {HexID("", 3), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t->BucketIndex(DecodeNodeID(c.id).value()), c.bucket) << c.id;
    // Tests the result for an error only. Without value() the boolean inside, which tells a new
    // live entry from other outcomes, is not looked at.
    ASSERT_TRUE(t->Add(Peer(c.id))) << c.id;
    // Looks at the tail because buckets are shared: the ids starting with 8 and f both land in
    // 255, and the later one is appended.
    EXPECT_EQ(IDs(t->BucketPeers(c.bucket)).back(), c.id);
  }
  EXPECT_EQ(t->Count(), cases.size());
  // The local id differs from itself in no bit, so there is no bucket for it and the index is -1.
  EXPECT_EQ(t->BucketIndex(DecodeNodeID(kLocal).value()), -1);
}

TEST(RoutingTable, AddRefusesMalformedPeers) {
  auto t = Table();
  struct Case {
    std::string name;
    RoutingPeer peer;
    std::string want;
  };
  // Starts from a valid peer and spoils one field, so the expected message can only come from the
  // check of that field.
  auto with = [](auto change) {
    RoutingPeer p = Peer(HexID("8", 1));
    change(p);
    return p;
  };
  // The large values are 2^53, one more than 9007199254740991, the largest integer JSON numbers
  // carry exactly in a double. Together with the zeros they sit directly outside the accepted
  // range.
  const std::vector<Case> cases = {
      {"local", Peer(kLocal), "routing table cannot add the local node"},
      {"node id", with([](RoutingPeer& p) { p.nodeID = std::string(64, 'F'); }),
       "nodeId must contain 64 lowercase hexadecimal characters"},
      {"hash upper", with([](RoutingPeer& p) { p.recordHash = std::string(64, 'A'); }),
       "routing peer recordHash must be lowercase SHA-256 hex"},
      {"seq 0", with([](RoutingPeer& p) { p.seq = 0; }), "routing peer seq must be a positive JSON-safe integer"},
      {"seq big", with([](RoutingPeer& p) { p.seq = 9007199254740992ULL; }),
       "routing peer seq must be a positive JSON-safe integer"},
      {"expiry 0", with([](RoutingPeer& p) { p.expiresAt = 0; }), "routing peer advertisement timestamp is invalid"},
      {"expiry big", with([](RoutingPeer& p) { p.expiresAt = 9007199254740992LL; }),
       "routing peer advertisement timestamp is invalid"},
  };
  for (const auto& c : cases) {
    auto r = t->Add(c.peer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // A refused peer must leave no trace, so the count is still zero after all the failed adds.
  EXPECT_EQ(t->Count(), 0u);
}

// Follows one live entry through the ways a second advertisement can relate to it: same seq and
// hash, higher seq, lower seq, and same seq with another hash. Add returns true when the peer
// becomes a new live entry and false for an update, so false here does not mean that nothing
// changed.
TEST(RoutingTable, UpdatesOfALiveEntry) {
  auto t = Table();
  const std::string a = HexID("8", 1), b = HexID("8", 2);
  RoutingPeer first = Peer(a, 5, true);
  first.lastSeenAt = 900;
  ASSERT_TRUE(t->Add(first).value());
  ASSERT_TRUE(t->Add(Peer(b)).value());

  // The same advertisement again, reported unhealthy and older: stays
  // healthy with the later sighting, and moves to the tail.
  RoutingPeer again = first;
  again.healthy = false;
  again.lastSeenAt = 100;
  again.failureDomain = "ip4:198.51.100";
  EXPECT_FALSE(t->Add(again).value());
  auto peers = t->BucketPeers(255);
  // Peer a was added first and would be at the head; the repeated Add put it behind b.
  ASSERT_EQ(IDs(peers), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(peers[1].healthy);
  EXPECT_EQ(peers[1].lastSeenAt, 900);
  // Unlike health and sighting, the failure domain is taken from the repeat even though the seq is
  // the same.
  EXPECT_EQ(peers[1].failureDomain, "ip4:198.51.100");

  // A newer advertisement takes every member, health included.
  RoutingPeer newer = Peer(a, 6, false);
  EXPECT_FALSE(t->Add(newer).value());
  EXPECT_EQ(t->BucketPeers(255)[1], newer);

  // The entry is at seq 6 by now, so seq 5 is older and refused with an error callers can
  // recognise by kind.
  auto stale = t->Add(Peer(a, 5));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrRoutingPeerStale));
  // Seq 6 again but with a different record hash: two advertisements claim the same seq, and
  // neither can be called newer.
  auto conflict = t->Add(Peer(a, 6, true, "", dhttest::HashOf("other")));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Text(), "routing peer update conflicts at the same seq");
  // Both refusals left the stored entry as it was.
  EXPECT_EQ(t->BucketPeers(255)[1], newer);
}

// A full bucket admits a newcomer in two cases: an entry is unhealthy, or one failure domain holds
// more than half the slots and the newcomer brings a different, non-empty domain. With 20 slots,
// 10 of one domain are not enough and 11 are. The entry that gives way is the oldest of the
// dominant domain, index 0 here. In the last case entry 3 goes instead, although the newcomer
// shares the dominant domain, because health is looked at first.
TEST(RoutingTable, FullBucketMakesRoomForUnhealthyAndDominantDomains) {
  struct Case {
    std::string name;
    int sameDomain;         // of the 20 entries, how many share "dom:a" (the rest have their own)
    bool oneUnhealthy;      // entry 3 is not healthy
    std::string newDomain;  // of the peer offered to the full bucket
    bool added;
    int displaced;  // index of the entry that gives way (-1: none)
  };
  const std::vector<Case> cases = {
      {"dominant domain gives way to a new one", 20, false, "dom:new", true, 0},
      {"the same domain waits", 20, false, "dom:a", false, -1},
      {"an empty domain waits", 20, false, "", false, -1},
      {"half is not dominant", 10, false, "dom:new", false, -1},
      {"eleven of twenty are", 11, false, "dom:new", true, 0},
      {"unhealthy entry first", 20, true, "dom:a", true, 3},
  };
  for (const auto& c : cases) {
    auto t = Table();
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      ids.push_back(HexID("8", static_cast<uint64_t>(i + 1)));
      // With sameDomain 11, entries 0 to 10 share one domain and entries 11 to 19 get "dom:11" to
      // "dom:19", so no second domain has more than one member.
      std::string domain = i < c.sameDomain ? "dom:a" : "dom:" + std::to_string(i);
      ASSERT_TRUE(t->Add(Peer(ids.back(), 1, !(c.oneUnhealthy && i == 3), domain)).value());
    }
    // A leading 9 is binary 1001, so the newcomer falls into the same bucket 255 as the ids
    // starting with 8.
    const std::string newcomer = HexID("9", 1);
    EXPECT_EQ(t->Add(Peer(newcomer, 1, true, c.newDomain)).value(), c.added) << c.name;
    auto live = IDs(t->BucketPeers(255));
    auto spare = IDs(t->BucketReplacements(255));
    ASSERT_EQ(live.size(), 20u) << c.name;
    // The displaced entry is not forgotten: it swaps places with the newcomer and waits as a
    // replacement.
    if (c.displaced >= 0) {
      EXPECT_EQ(live.back(), newcomer) << c.name;
      EXPECT_EQ(spare, std::vector<std::string>{ids[c.displaced]}) << c.name;
    } else {
      // A newcomer that is not admitted leaves the live order untouched and is kept as a
      // replacement.
      EXPECT_EQ(live, ids) << c.name;
      EXPECT_EQ(spare, std::vector<std::string>{newcomer}) << c.name;
    }
  }
}

TEST(RoutingTable, ReplacementListKeepsTheNewestK) {
  auto t = Table(2);
  ASSERT_TRUE(t->Add(Peer(HexID("8", 1))).value());
  ASSERT_TRUE(t->Add(Peer(HexID("8", 2))).value());
  // Peers 1 and 2 hold both slots, so 3, 4 and 5 become replacements. That list is also limited to
  // k = 2, and the arrival of 5 pushes out 3, the oldest.
  for (uint64_t i = 3; i <= 5; ++i) EXPECT_FALSE(t->Add(Peer(HexID("8", i))).value());
  EXPECT_EQ(IDs(t->BucketReplacements(255)), (std::vector<std::string>{HexID("8", 4), HexID("8", 5)}));
  // Offering a replacement again moves it to the tail instead of doubling it.
  EXPECT_FALSE(t->Add(Peer(HexID("8", 4))).value());
  EXPECT_EQ(IDs(t->BucketReplacements(255)), (std::vector<std::string>{HexID("8", 5), HexID("8", 4)}));
}

TEST(RoutingTable, HealthReportsAndReplacementPromotion) {
  auto t = Table(2);
  const std::string a = HexID("8", 1), b = HexID("8", 2);
  RoutingPeer pa = Peer(a);
  // Puts the sighting of a ahead of the reports made at kNow, which makes those count as outdated
  // for a but not for b.
  pa.lastSeenAt = dhttest::kNow + 5000;
  ASSERT_TRUE(t->Add(pa).value());
  ASSERT_TRUE(t->Add(Peer(b)).value());
  // Replacements, oldest first: healthy r1, then unhealthy r2 at the tail.
  const std::string r1 = HexID("8", 11), r2 = HexID("8", 12);
  EXPECT_FALSE(t->Add(Peer(r1, 1, true)).value());
  EXPECT_FALSE(t->Add(Peer(r2, 1, false)).value());
  EXPECT_EQ(IDs(t->BucketReplacements(255)), (std::vector<std::string>{r1, r2}));

  // A failure report older than the last sighting changes nothing.
  EXPECT_FALSE(t->SetHealthAt(a, false, 0, dhttest::At(dhttest::kNow)));
  EXPECT_TRUE(t->BucketPeers(255)[0].healthy);
  // Reports about replacements, unknown or local ids are not applied.
  EXPECT_FALSE(t->SetHealthAt(r1, false, 0, dhttest::At(dhttest::kNow)));
  // An id the table does not hold gives false rather than an error, and so does the local id.
  EXPECT_FALSE(t->SetHealthAt(HexID("8", 99), true, 0, dhttest::At(dhttest::kNow)));
  EXPECT_FALSE(t->SetHealthAt(kLocal, true, 0, dhttest::At(dhttest::kNow)));

  // b fails: the unhealthy r2 at the tail is dropped, healthy r1 takes the
  // slot and b leaves the table.
  EXPECT_TRUE(t->SetHealthAt(b, false, 0, dhttest::At(dhttest::kNow)));
  // The promoted peer joins at the tail and a keeps its place at the head.
  EXPECT_EQ(IDs(t->BucketPeers(255)), (std::vector<std::string>{a, r1}));
  EXPECT_TRUE(t->BucketReplacements(255).empty());

  // a fails after its sighting, with no replacement left: it stays, unhealthy.
  EXPECT_TRUE(t->SetHealthAt(a, false, 0, dhttest::At(dhttest::kNow + 6000)));
  // 6000 is past the 5000 of the last sighting, so this failure is applied. The entry keeps its
  // position; only a healthy report moves it.
  auto live = t->BucketPeers(255);
  EXPECT_EQ(IDs(live), (std::vector<std::string>{a, r1}));
  EXPECT_FALSE(live[0].healthy);
  // A healthy report raises the sighting and moves the entry to the tail.
  EXPECT_TRUE(t->SetHealthAt(a, true, dhttest::kNow + 7000, dhttest::At(dhttest::kNow + 7000)));
  live = t->BucketPeers(255);
  EXPECT_EQ(IDs(live), (std::vector<std::string>{r1, a}));
  EXPECT_TRUE(live[1].healthy);
  EXPECT_EQ(live[1].lastSeenAt, dhttest::kNow + 7000);
}

// Promotion walks the replacements from the newest back and discards the unhealthy ones it passes:
// sick2, then sick1, then healthy is taken.
TEST(RoutingTable, FailurePromotesTheNearestHealthyReplacementFromTheTail) {
  auto t = Table(3);
  const std::string a = HexID("8", 1);
  ASSERT_TRUE(t->Add(Peer(a)).value());
  ASSERT_TRUE(t->Add(Peer(HexID("8", 2))).value());
  ASSERT_TRUE(t->Add(Peer(HexID("8", 3))).value());
  const std::string healthy = HexID("8", 11), sick1 = HexID("8", 12), sick2 = HexID("8", 13);
  EXPECT_FALSE(t->Add(Peer(healthy, 1, true)).value());
  EXPECT_FALSE(t->Add(Peer(sick1, 1, false)).value());
  EXPECT_FALSE(t->Add(Peer(sick2, 1, false)).value());
  EXPECT_TRUE(t->SetHealthAt(a, false, 0, dhttest::At(dhttest::kNow)));
  EXPECT_EQ(IDs(t->BucketPeers(255)), (std::vector<std::string>{HexID("8", 2), HexID("8", 3), healthy}));
  // The list is empty because the two sick peers were dropped on the way, not only because the
  // healthy one left.
  EXPECT_TRUE(t->BucketReplacements(255).empty());
}

TEST(RoutingTable, NearestAndCloserHealthy) {
  auto t = Table(4);
  // Distances to the target 00..00 follow the ids themselves.
  const std::string near = HexID("", 1), mid = HexID("", 0x100), far = HexID("8", 1), sick = HexID("", 2);
  const std::string spare = HexID("9", 1);
  for (const auto& p : {Peer(far), Peer(near), Peer(mid), Peer(sick, 1, false)}) ASSERT_TRUE(t->Add(p));
  // Together with far these three fill the four slots of bucket 255; the other peers sit in
  // buckets 0, 1 and 8.
  for (uint64_t i = 2; i <= 4; ++i) ASSERT_TRUE(t->Add(Peer(HexID("8", i))));
  EXPECT_FALSE(t->Add(Peer(spare)).value());  // bucket 255 is full: a replacement

  const std::string target(64, '0');
  auto all = t->Nearest(target, 100, false).value();
  // Seven are the four of bucket 255 plus near, sick and mid. The replacement is not among them
  // even with a limit of 100.
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(IDs(all)[0], near);
  EXPECT_EQ(IDs(all)[1], sick);
  EXPECT_EQ(IDs(all)[2], mid);
  for (const auto& p : all) EXPECT_NE(p.nodeID, spare);
  // The health filter runs before the limit: sick is second nearest, yet mid fills the second
  // place.
  EXPECT_EQ(IDs(t->Nearest(target, 2, true).value()), (std::vector<std::string>{near, mid}));
  EXPECT_TRUE(t->Nearest(target, 0, false).value().empty());
  EXPECT_EQ(t->Nearest("xyz", 1, false).error().Text(), "nodeId must contain 64 lowercase hexadecimal characters");

  // Closer than mid: near only (sick is not healthy; mid itself is the
  // current node; equal distance never counts).
  EXPECT_EQ(IDs(t->CloserHealthyAt(mid, target, 10, {}, {}).value()), std::vector<std::string>{near});
  EXPECT_TRUE(t->CloserHealthyAt(mid, target, 10, {near}, {}).value().empty());
  // The other peers of bucket 255 end in 2 to 4 and are farther from the target than far, which
  // ends in 1.
  EXPECT_EQ(IDs(t->CloserHealthyAt(far, target, 10, {}, {}).value()), (std::vector<std::string>{near, mid}));
  EXPECT_TRUE(t->CloserHealthyAt(near, target, 10, {}, {}).value().empty());
  // Limit 0 answers before the excluded ids are looked at.
  EXPECT_TRUE(t->CloserHealthyAt(far, target, 0, {"bad"}, {}).value().empty());
  EXPECT_EQ(t->CloserHealthyAt("bad", target, 1, {}, {}).error().Text(),
            "current nodeId must be lowercase SHA-256 hex");
  EXPECT_EQ(t->CloserHealthyAt(far, "bad", 1, {}, {}).error().Text(),
            "nodeId must contain 64 lowercase hexadecimal characters");
  EXPECT_EQ(t->CloserHealthyAt(far, target, 1, {"bad"}, {}).error().Text(),
            "excluded nodeId must be lowercase SHA-256 hex");
}

// Remove returns true only when a live entry went away. With k = 1 the first peer is live and
// later ones are replacements, which Count leaves out.
TEST(RoutingTable, RemoveAndCount) {
  auto t = Table(1);
  const std::string a = HexID("8", 1), r = HexID("8", 2), s = HexID("8", 3);
  ASSERT_TRUE(t->Add(Peer(a)).value());
  EXPECT_FALSE(t->Add(Peer(r)).value());
  EXPECT_EQ(t->Count(), 1u);
  EXPECT_FALSE(t->Remove(r, {}));  // only a replacement: dropped
  EXPECT_TRUE(t->BucketReplacements(255).empty());
  EXPECT_FALSE(t->Add(Peer(s)).value());
  EXPECT_TRUE(t->Remove(a, {}));
  // Removing the live entry promoted the waiting replacement, so the bucket is still full.
  EXPECT_EQ(IDs(t->BucketPeers(255)), std::vector<std::string>{s});
  EXPECT_TRUE(t->Remove(s, {}));
  EXPECT_EQ(t->Count(), 0u);
  EXPECT_FALSE(t->Remove(kLocal, {}));
}

}  // namespace
}  // namespace qel::mesh::dht
