/*
 * Exercises the route check with in-memory readers. Fixture builds signed routes of one owner and
 * batches that refer to them; FakeRouteReader plays the local store with the DHT behind it, and
 * FakeBatchReader the read of many keys at once. The cases fill these maps, run the check and look
 * at the error code, and often at refreshCalls, which tells whether the DHT was asked.
 */
#include "qel/groupv2/delivery/inbox_route_check.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {
namespace {

using namespace mesh::dht::dhttest;

// Stored routes by key; Refresh answers from `remote` when it offers refresh.
class FakeRouteReader final : public mesh::delivery::MeshUserRouteReader {
 public:
  base::Result<mesh::dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view key,
                                             mesh::MeshTime) override {
    // An unknown key gives an empty read and not an error, so the check reports route_unresolved
    // rather than route_store_unavailable.
    if (auto it = stored.find(std::string(key)); it != stored.end()) return it->second;
    return mesh::dht::DHTRecordRead{};
  }
  bool offersRefresh() const override { return refreshes; }
  base::Result<mesh::dht::DHTRecordRead> Refresh(const base::Context& ctx, std::string_view type, std::string_view key,
                                                 mesh::MeshTime now) override {
    ++refreshCalls;
    // The fetched route replaces the stored one before Get answers. A key missing from remote
    // leaves the stored route as it was, like a refresh that finds nothing new.
    if (auto it = remote.find(std::string(key)); it != remote.end()) stored[it->first] = it->second;
    return Get(ctx, type, key, now);
  }
  std::map<std::string, mesh::dht::DHTRecordRead> stored, remote;
  bool refreshes = true;
  int refreshCalls = 0;
};

struct Fixture {
  unsea::SigningIdentity inbox = NewIdentity();
  unsea::SigningIdentity owner = NewIdentity();
  FakeRouteReader reader;
  // Computed from owner, which therefore has to be declared above it.
  std::string key = mesh::dht::GroupDeliveryRouteKey(owner.ServerPub()).value();

  // The owner's route of `epoch` naming `relay` (this Inbox by default), as stored.
  std::pair<mesh::dht::DHTRecordRead, std::string> Route(uint64_t epoch, int64_t validUntil = kNow + kDay,
                                                         const unsea::SigningIdentity* relay = nullptr) {
    mesh::dht::GroupDeliveryRouteRecord r;
    r.version = 1;
    r.ownerPub = owner.ServerPub();
    r.routeEpoch = epoch;
    r.inboxes = std::vector{Mailbox(relay ? *relay : inbox, "inbox.example", validUntil)};
    // The route itself is valid for two more days whatever validUntil says, so a case can end the
    // Inbox entry alone and reach the entry check instead of failing as route_invalid.
    r.issuedAt = kNow - kMinute;
    r.expiresAt = kNow + 2 * kDay;
    r.signature =
        owner.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r))
            .value();
    mesh::dht::DHTRecordRead read;
    read.found = true;
    read.set.current = mesh::dht::PrepareGroupDeliveryRoute(base::Context::Background(), r, RouteOptions()).value();
    // The hash goes back beside the read so that a case can put it into a batch, as the Home does
    // with the route it used.
    return {read, read.set.current->valueHash};
  }

  GroupDeliveryBatch Batch(uint64_t epoch, std::string hash) {
    GroupDeliveryBatch b;
    b.targetInboxNodeId = inbox.NodeID();
    GroupDeliveryRecipient r;
    r.ownerPub = owner.ServerPub();
    r.routeEpoch = epoch;
    r.routeRecordHash = std::move(hash);
    b.recipients = {r};
    return b;
  }

  // An empty serverPub means the Inbox's own key. FakeRouteReader doesn't implement the batch
  // interface, so with the null batch reader these cases go through Get, one key at a time.
  base::Status Check(const GroupDeliveryBatch& b, std::string_view serverPub = "") {
    return AuthorizeGroupInboxDeliveryRoutes(base::Context::Background(), &reader, nullptr, inbox.NodeID(),
                                             serverPub.empty() ? inbox.ServerPub() : serverPub, b, TestPolicy(),
                                             At(kNow));
  }
};

// A success or an error of another kind yields a default value instead of a null pointer, so a
// wrong outcome shows up as a failed comparison and not as a crash.
const mesh::delivery::MeshMailboxRouteError& RouteErr(const base::Status& st) {
  static const mesh::delivery::MeshMailboxRouteError none;
  if (st) return none;
  const auto* e = mesh::delivery::FindMeshMailboxRouteError(st.error());
  return e ? *e : none;
}

// Each block has its own Fixture, so identities are fresh and refreshCalls starts at 0.
TEST(GroupInboxRouteCheck, AuthorisesTheRouteTheHomeUsedAndRefreshesOnlyWhatMayBeBehind) {
  {
    Fixture f;
    auto b = f.Batch(1, "h");
    // Any node id but the Inbox's own would do. The batch is refused before a route is read, so
    // the made-up hash and the empty store play no part.
    b.targetInboxNodeId = f.owner.NodeID();
    auto st = f.Check(b);
    EXPECT_EQ(RouteErr(st).code, "route_stale");
    EXPECT_EQ(st.error().Text(), "route_stale: Group delivery batch targets another Inbox relay");
  }
  {
    // Stored epoch 4, batch epoch 5: one refresh brings 5.
    Fixture f;
    f.reader.stored[f.key] = f.Route(4).first;
    auto [remote, hash] = f.Route(5);
    f.reader.remote[f.key] = remote;
    EXPECT_TRUE(f.Check(f.Batch(5, hash)));
    EXPECT_EQ(f.reader.refreshCalls, 1);
  }
  {
    // Stored epoch 5, batch epoch 4: stale, no refresh, known epoch 5.
    Fixture f;
    auto [stored, hash] = f.Route(5);
    f.reader.stored[f.key] = stored;
    auto st = f.Check(f.Batch(4, hash));
    EXPECT_EQ(RouteErr(st).code, "route_stale");
    EXPECT_EQ(RouteErr(st).knownEpoch, 5u);
    EXPECT_EQ(f.reader.refreshCalls, 0);
  }
  {
    Fixture f;
    f.reader.stored[f.key] = f.Route(5).first;
    // The epoch matches and only the hash is wrong, so the check gets past the epoch comparison
    // and fails on the hash without a refresh.
    auto st = f.Check(f.Batch(5, std::string(64, 'a')));
    EXPECT_EQ(RouteErr(st).code, "route_conflict");
    EXPECT_EQ(f.reader.refreshCalls, 0);
  }
  {
    // The route names this node id under another key.
    Fixture f;
    auto [stored, hash] = f.Route(5);
    f.reader.stored[f.key] = stored;
    // The node id is still the Inbox's; only the key the check runs under is changed.
    auto st = f.Check(f.Batch(5, hash), f.owner.ServerPub());
    EXPECT_EQ(RouteErr(st).code, "route_invalid");
    EXPECT_FALSE(RouteErr(st).retryable);
  }
  {
    // An ended entry is refreshed once; the same route again still fails.
    Fixture f;
    // kNow < kNow - 1 is false, so the entry has ended by one millisecond while epoch and hash
    // still match.
    auto [stored, hash] = f.Route(5, kNow - 1);
    f.reader.stored[f.key] = stored;
    f.reader.remote[f.key] = stored;
    auto st = f.Check(f.Batch(5, hash));
    EXPECT_EQ(st.error().Text(), "route_stale: Group Inbox route entry has expired");
    EXPECT_EQ(f.reader.refreshCalls, 1);
  }
  {
    // No route at all and a reader that cannot refresh.
    Fixture f;
    // A missing route is refreshable in itself; this switch alone keeps the count at 0.
    f.reader.refreshes = false;
    auto st = f.Check(f.Batch(5, "h"));
    EXPECT_EQ(RouteErr(st).code, "route_unresolved");
    EXPECT_TRUE(RouteErr(st).retryable);
    EXPECT_EQ(f.reader.refreshCalls, 0);
  }
}

class FakeBatchReader final : public mesh::dht::GroupDeliveryRouteBatchReader {
 public:
  base::Result<std::map<std::string, mesh::dht::DHTRecordSet>> GetGroupDeliveryRoutes(
      const base::Context&, const std::vector<std::string>& keys, mesh::MeshTime) override {
    ++calls;
    if (fail) return base::Fail("routes table unreachable");
    std::map<std::string, mesh::dht::DHTRecordSet> out;
    for (const auto& k : keys) {
      // Keys without a route are left out of the answer instead of being mapped to an empty set.
      if (auto it = sets.find(k); it != sets.end()) out[k] = it->second;
    }
    return out;
  }
  std::map<std::string, mesh::dht::DHTRecordSet> sets;
  bool fail = false;
  int calls = 0;
};

// Runs the same check three times, with the route present, with it gone and with the read failing,
// to tell an absent route from an unreachable store.
TEST(GroupInboxRouteCheck, OneBatchReadServesEveryRecipientAndItsFailureIsRetryable) {
  Fixture f;
  auto [stored, hash] = f.Route(5);
  FakeBatchReader batch;
  batch.sets[f.key] = stored.set;
  // Keeps the per-key reader out of the second run, so its result rests on the batch read alone.
  f.reader.refreshes = false;
  auto check = [&] {
    return AuthorizeGroupInboxDeliveryRoutes(base::Context::Background(), &f.reader, &batch, f.inbox.NodeID(),
                                             f.inbox.ServerPub(), f.Batch(5, hash), TestPolicy(), At(kNow));
  };
  EXPECT_TRUE(check());  // the per-key reader holds nothing: the batch read was used
  batch.sets.clear();
  EXPECT_EQ(RouteErr(check()).code, "route_unresolved");
  batch.fail = true;
  auto st = check();
  EXPECT_EQ(RouteErr(st).code, "route_store_unavailable");
  EXPECT_TRUE(RouteErr(st).retryable);
  // One call for each run, the failed one included: the check doesn't repeat a failed batch read.
  EXPECT_EQ(batch.calls, 3);
}

}  // namespace
}  // namespace qel::groupv2
