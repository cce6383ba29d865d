/*
 * Exercises the backoff tracker and its helper functions at chosen instants instead of sleeping.
 * Failures are recorded at a fixed base time, and Allow is then asked at offsets from it, so waits
 * are compared exactly. Each test builds its own tracker, since counts live in the instance and
 * calls build on earlier ones. The delay, retry lookup and startup delay functions are also called
 * directly, with a stub random source where the outcome must be fixed.
 */
#include "qel/mesh/transport/peer_backoff.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "qel/mesh/catalog/catalog_snapshot.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::transport {
namespace {

using base::Error;
using namespace std::chrono_literals;

// A whole number of milliseconds, passed explicitly because a zero time would make the tracker
// read the system clock and the exact wait checks would fail.
const MeshTime kT0 = FromUnixMilli(1'700'000'000'000);
const std::optional<Error> kTransportFailure = Error("connection refused");

// Wraps the error once more, so the delay is found only if the lookup walks the chain rather than
// reading the outermost error.
Error WithRetryAfter(std::chrono::nanoseconds d) {
  ForwardError fe = ForwardFailure(ForwardClassification::kRetryable, "rate_limited", std::nullopt);
  fe.httpStatus = 429;
  fe.retryAfter = d;
  return fe.ToError().Wrap("dht find-node");
}

TEST(MeshPeerBackoff, FirstFailureAndNewerSequence) {
  MeshPeerBackoffTracker t;
  EXPECT_TRUE(t.Allow("P", 7, kT0).allowed);
  t.RecordFailure("P", 7, kTransportFailure, kT0);
  EXPECT_EQ(t.FailureCount("P", 7), 1);

  // The first failure holds the peer until kT0 + 1 s, so 500 ms in, 500 ms are left.
  MeshPeerAllowance half = t.Allow("P", 7, kT0 + 500ms);
  EXPECT_FALSE(half.allowed);
  EXPECT_EQ(half.wait, 500ms);
  // An older sequence presented still meets the entry.
  EXPECT_FALSE(t.Allow("P", 6, kT0 + 500ms).allowed);
  // The end of the wait is inclusive: a call exactly at the stored time is allowed.
  EXPECT_TRUE(t.Allow("P", 7, kT0 + 1s).allowed);
  EXPECT_EQ(t.FailureCount("P", 7), 1);  // allowing keeps the count

  // A newer advertisement forgets the old failures.
  EXPECT_TRUE(t.Allow("P", 8, kT0 + 500ms).allowed);
  EXPECT_EQ(t.FailureCount("P", 7), 0);
  // Allow itself dropped the entry when it met sequence 8; it is not a read-only query.
  EXPECT_EQ(t.Size(), 0u);
}

TEST(MeshPeerBackoff, ExponentialDelays) {
  MeshPeerBackoffTracker t;
  MeshTime now = kT0;
  // Each failure lands at the instant the previous wait ends. The sixth delay would double to 32 s
  // and is held at 30 s, and the seventh stays there.
  for (auto want : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    t.RecordFailure("P", 3, kTransportFailure, now);
    MeshPeerAllowance a = t.Allow("P", 3, now);
    EXPECT_FALSE(a.allowed);
    EXPECT_EQ(a.wait, want);
    now += want;
  }
  EXPECT_EQ(t.FailureCount("P", 3), 7);
  // Zero attempts count as the first failure, and a large count must reach the cap without the
  // doubling overflowing.
  EXPECT_EQ(MeshPeerFailureDelay(kTransportFailure, 0), 1s);
  EXPECT_EQ(MeshPeerFailureDelay(kTransportFailure, 100), 30s);
}

TEST(MeshPeerBackoff, PeerRequestedDelays) {
  EXPECT_EQ(MeshPeerFailureDelay(WithRetryAfter(120s), 1), 120s);
  // Peer delays are clamped, not refused: 500 ms is raised to the 1 s floor and 48 h lowered to
  // the 24 h ceiling.
  EXPECT_EQ(MeshPeerFailureDelay(WithRetryAfter(500ms), 1), 1s);
  EXPECT_EQ(MeshPeerFailureDelay(WithRetryAfter(48h), 1), 24h);
  EXPECT_EQ(MeshPeerRetryAfter(WithRetryAfter(120s)), 120s);

  Error dht = Error("DHT peer is temporarily quarantined").WithDetail(PeerClientRetryAfter{7s});
  EXPECT_EQ(MeshPeerRetryAfter(dht.Wrap("store record")), 7s);
  // A ForwardError without a delay gives way to the client's own.
  Error both = Error::Wrapped("x", WithRetryAfter(0s)).WithDetail(PeerClientRetryAfter{3s});
  EXPECT_EQ(MeshPeerRetryAfter(both), 3s);
  EXPECT_EQ(MeshPeerRetryAfter(std::nullopt), 0s);

  MeshPeerBackoffTracker t;
  // On a first failure the peer's 120 s replaces the 1 s that the doubling would give.
  t.RecordFailure("P", 1, WithRetryAfter(120s), kT0);
  EXPECT_EQ(t.Allow("P", 1, kT0).wait, 120s);
}

TEST(MeshPeerBackoff, IgnoredOutcomes) {
  MeshPeerBackoffTracker t;
  t.RecordFailure("P", 1, std::nullopt, kT0);
  t.RecordFailure("P", 1, Error(base::ErrCanceled).Wrap("sync"), kT0);
  // The data moved under the exchange: ignored by identity, wrapped, joined
  // or given its own text, as the catalog, gossip and DHT clients raise it.
  t.RecordFailure("P", 1, Error(ErrCatalogSnapshotChanged).Wrap("sync"), kT0);
  t.RecordFailure("P", 1, Error::Coded(ErrCatalogSnapshotChanged, "catalog snapshot changed: page moved"), kT0);
  // One ignorable member is enough for the whole join to be ignored, even beside a real transport
  // failure.
  t.RecordFailure("P", 1, Error::Join({Error(ErrCatalogSnapshotChanged), *kTransportFailure}), kT0);
  t.RecordFailure("P", 1, Error(ErrCatalogGossipDigestChanged).Wrap("pull"), kT0);
  // An empty key is never stored, which is why the size below stays zero and the same key is
  // allowed at the end.
  t.RecordFailure("", 1, kTransportFailure, kT0);
  EXPECT_EQ(t.Size(), 0u);
  // The same text without the identity is a failure like any other.
  t.RecordFailure("Q", 1, Error("catalog snapshot changed"), kT0);
  EXPECT_EQ(t.FailureCount("Q", 1), 1);
  t.RecordFailure("P", 1, Error(base::ErrDeadlineExceeded).Wrap("sync"), kT0);
  EXPECT_EQ(t.FailureCount("P", 1), 1);
  EXPECT_TRUE(t.Allow("", 1, kT0).allowed);
}

TEST(MeshPeerBackoff, SequenceChangesAndSuccess) {
  MeshPeerBackoffTracker t;
  t.RecordFailure("P", 8, kTransportFailure, kT0);
  t.RecordFailure("P", 8, kTransportFailure, kT0);
  EXPECT_EQ(t.FailureCount("P", 8), 2);
  // A failure reported at another sequence restarts the count there.
  t.RecordFailure("P", 7, kTransportFailure, kT0);
  EXPECT_EQ(t.FailureCount("P", 7), 1);
  EXPECT_EQ(t.Allow("P", 7, kT0).wait, 1s);

  // A success at sequence 6 is older than the entry at 7 and must not clear it. One at 9 does, and
  // the repeat returns false because nothing is left to remove.
  EXPECT_FALSE(t.RecordSuccess("P", 6));
  EXPECT_EQ(t.FailureCount("P", 7), 1);
  EXPECT_TRUE(t.RecordSuccess("P", 9));
  EXPECT_FALSE(t.RecordSuccess("P", 9));

  t.RecordFailure("Q", 7, kTransportFailure, kT0);
  EXPECT_TRUE(t.RecordSuccess("Q", 7));
  EXPECT_FALSE(t.RecordSuccess("", 7));
}

TEST(MeshPeerBackoff, FullMapGivesUpOneEntry) {
  MeshPeerBackoffTracker t;
  // All entries fail at the same instant, so none has expired when the newcomer arrives and one
  // that is still waiting has to make room.
  for (size_t i = 0; i < kMaxMeshPeerBackoffEntries; ++i) {
    t.RecordFailure(fmt::format("peer-{}", i), 1, kTransportFailure, kT0);
  }
  EXPECT_EQ(t.Size(), kMaxMeshPeerBackoffEntries);
  t.RecordFailure("peer-0", 1, kTransportFailure, kT0);  // known peer: nothing evicted
  EXPECT_EQ(t.Size(), kMaxMeshPeerBackoffEntries);
  t.RecordFailure("newcomer", 1, kTransportFailure, kT0);
  EXPECT_EQ(t.Size(), kMaxMeshPeerBackoffEntries);
  EXPECT_EQ(t.FailureCount("newcomer", 1), 1);
}

// Fills the buffer with one repeated byte, or fails on demand, to make the random delay
// predictable.
class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(uint8_t fill, bool fail = false) : fill_(fill), fail_(fail) {}
  base::Status Fill(std::span<uint8_t> out) const override {
    if (fail_) return base::Fail(Error("entropy unavailable"));
    for (auto& b : out) b = fill_;
    return base::Ok();
  }

 private:
  uint8_t fill_;
  bool fail_;
};

TEST(MeshControlStartupDelay, Bounds) {
  EXPECT_EQ(MeshControlStartupDelay(0s), 0ns);
  EXPECT_EQ(MeshControlStartupDelay(-1s), 0ns);
  // A failed source yields the midpoint, 1500 ms of 3 s, rather than an error or no delay;
  // all-zero bytes map to the lower bound.
  EXPECT_EQ(MeshControlStartupDelay(3s, FixedRandom(0, true)), 1500ms);
  EXPECT_EQ(MeshControlStartupDelay(3s, FixedRandom(0)), 0ns);
  for (int i = 0; i < 200; ++i) {
    auto d = MeshControlStartupDelay(3s);
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, 3s);
  }
  // Both ends of a tiny range are reachable.
  std::set<int64_t> seen;
  // The loop stops once both values were seen; with a uniform draw, 200 misses of one end are
  // practically impossible.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(MeshControlStartupDelay(1ns).count());
  EXPECT_EQ(seen, (std::set<int64_t>{0, 1}));
}

}  // namespace
}  // namespace qel::mesh::transport
