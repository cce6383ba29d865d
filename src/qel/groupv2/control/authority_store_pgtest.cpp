/*
 * Runs the authority store against a real database, from single writes up to a relay set offered
 * by a peer. The write tests drive one row through PutConfirmed and check both the outcome and
 * what remains stored. The resolver test compares a group created through the control store with
 * one that has just a projection. The last test puts the store behind the DHT verifier and shows
 * that the projection must exist before a relay set is accepted.
 */
#include "qel/groupv2/control/authority_store.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/control/control_pgtest_fixture.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/peer_service.hpp"
#include "qel/mesh/dht/routing_table.hpp"

namespace qel::groupv2 {
namespace {

using namespace controltest;
using D = AuthorityWriteDisposition;

// The fixture's own group has a random id and is not created through the control store, so a test
// sees only the projection it writes itself.
class AuthorityStorePgTest : public ControlPgTest {
 protected:
  // The defaults form a valid open projection owned by owner_, so each test spells out just the
  // fields it is about.
  AuthorityProjection Projection(uint64_t epoch, uint64_t relayEpoch = 1, bool closed = false,
                                 std::string head = std::string(64, 'a')) {
    return AuthorityProjection{group_, epoch, owner_.ServerPub(), std::move(head), relayEpoch, closed};
  }
  // The disposition and current epoch of a write, refused or not.
  static AuthorityWriteResult Result(const base::Result<AuthorityWriteResult>& r) {
    if (r) return *r;
    // A refusal without a detail gives the default result, kNone at epoch 0, which differs from
    // the refusals expected here because they report a stored epoch or a mismatch.
    const auto* detail = r.error().As<AuthorityWriteResult>();
    return detail ? *detail : AuthorityWriteResult{};
  }

  std::string group_ = mesh::dht::dhttest::RandomGroupID();
  // Shared, because the DHT verifier takes the same store the test writes through.
  std::shared_ptr<AuthorityStore> authority_ = std::make_shared<AuthorityStore>(PoolPtr());
};

// The steps build on each other and must keep their order: each one meets the row its predecessors
// left behind.
TEST_F(AuthorityStorePgTest, CompareAndSwapTable) {
  struct Step {
    std::string name;
    AuthorityProjection projection;
    std::optional<uint64_t> expected;
    AuthorityWriteResult want;
    const base::ErrorCode* err;
  };
  // The stored control epoch goes from none to 3, 4, 5 and then 6, where the group closes. Steps
  // that are refused, stale or duplicate do not move it, which is why the step after "relay epoch
  // lowered" can still write epoch 6.
  const std::vector<Step> steps = {
      {"cas on a missing row", Projection(3), 2, {D::kCASMismatch, 0}, &ErrAuthorityCASMismatch},
      {"insert with expected 0", Projection(3), 0, {D::kInserted, 3}, nullptr},
      {"same again", Projection(3), std::nullopt, {D::kDuplicate, 3}, nullptr},
      {"expected 0 on epoch 3", Projection(4), 0, {D::kCASMismatch, 3}, &ErrAuthorityCASMismatch},
      {"older epoch", Projection(2), std::nullopt, {D::kStale, 3}, nullptr},
      {"same epoch, other head",
       Projection(3, 1, false, std::string(64, 'b')),
       std::nullopt,
       {D::kConflict, 3},
       &ErrAuthorityConflict},
      {"higher epoch, same relay epoch", Projection(4), std::nullopt, {D::kUpdated, 4}, nullptr},
      {"relay epoch raised", Projection(5, 3), 4, {D::kUpdated, 5}, nullptr},
      {"relay epoch lowered", Projection(6, 2), std::nullopt, {D::kNone, 5}, &ErrRelayEpochStale},
      {"closed", Projection(6, 3, true), std::nullopt, {D::kUpdated, 6}, nullptr},
      {"closed again", Projection(6, 3, true), std::nullopt, {D::kDuplicate, 6}, nullptr},
      {"after closing", Projection(7, 3), std::nullopt, {D::kNone, 6}, &ErrAuthorityClosed},
  };
  for (const auto& s : steps) {
    auto r = authority_->PutConfirmed(ctx_, s.projection, s.expected);
    EXPECT_EQ(Result(r), s.want) << s.name;
    // Stale and duplicate writes have no error code in the table, so they must come back as
    // successes.
    EXPECT_EQ(r.has_value(), s.err == nullptr) << s.name;
    if (s.err) {
      EXPECT_TRUE(!r && r.error().Is(*s.err)) << s.name;
    }
  }
  // The refused attempt at epoch 7 has left the closed row untouched.
  EXPECT_EQ(authority_->Get(ctx_, group_).value(), Projection(6, 3, true));
}

TEST_F(AuthorityStorePgTest, OwnerNeverChanges) {
  ASSERT_TRUE(authority_->PutConfirmed(ctx_, Projection(1), std::nullopt));
  // Epoch 2 is above the stored 1, so this would be an ordinary update if the owner were the same.
  AuthorityProjection other = Projection(2);
  other.ownerPub = admin_.ServerPub();
  auto r = authority_->PutConfirmed(ctx_, other, std::nullopt);
  EXPECT_EQ(Text(r), "group authority owner cannot change");
  // The owner error wraps the conflict error, so a caller that tests for the general code still
  // matches while the text names the owner.
  EXPECT_TRUE(r.error().Is(ErrAuthorityConflict));
  EXPECT_EQ(Result(r), (AuthorityWriteResult{D::kConflict, 1}));
  EXPECT_EQ(authority_->Get(ctx_, group_).value()->ownerPub, owner_.ServerPub());
}

TEST_F(AuthorityStorePgTest, ProjectionChecks) {
  struct Case {
    std::string name;
    std::function<void(AuthorityProjection&)> mutate;
    std::string want;
  };
  // Each case spoils one field of a valid projection, so the message shows which check refused it.
  // 9007199254740992 is 2^53, one more than the largest JSON-safe integer.
  const std::vector<Case> cases = {
      {"group id", [](auto& p) { p.groupID = "x"; },
       "invalid group authority groupId: groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"control epoch", [](auto& p) { p.controlEpoch = 9007199254740992u; },
       "group authority control epoch exceeds the JSON-safe integer range"},
      {"relay epoch", [](auto& p) { p.relayEpoch = 0; },
       "group authority relay epoch must be a positive JSON-safe integer"},
      {"owner", [](auto& p) { p.ownerPub += " "; }, "group authority owner public key is not canonical"},
      {"head", [](auto& p) { p.stateHeadHash = std::string(64, 'A'); },
       "group authority state head must be canonical lowercase SHA-256 hexadecimal"},
  };
  for (const auto& c : cases) {
    AuthorityProjection p = Projection(1);
    c.mutate(p);
    EXPECT_EQ(Text(authority_->PutConfirmed(ctx_, p, std::nullopt)), c.want) << c.name;
  }
  // The projection is valid here, so the check of the expected epoch is the one that answers.
  EXPECT_EQ(Text(authority_->PutConfirmed(ctx_, Projection(1), 9007199254740992u)),
            "expected control epoch exceeds the JSON-safe integer range");
  // Validation comes before the transaction, so none of the refused writes created a row.
  EXPECT_FALSE(authority_->Get(ctx_, group_).value());
  // The null pool is noticed before the group id is looked at or a query is tried.
  EXPECT_EQ(Text(AuthorityStore(nullptr).Get(ctx_, group_)), "group authority store is not initialized");
}

TEST_F(AuthorityStorePgTest, OwnerResolution) {
  // At the Home the genesis and every accepted head are confirmed states.
  const std::string group = CreateGroup();
  // The head is replaced without signing again. That is enough here, since the resolver reads just
  // the group id, head and relay epoch and leaves signatures to the verifier.
  const auto set = [&](const std::string& id, uint64_t epoch, std::string head) {
    auto s = mesh::dht::dhttest::RelaySet(owner_, id, epoch, home_);
    s.previousStateHeadHash = std::move(head);
    return s;
  };
  EXPECT_EQ(authority_->ResolveGroupRelayOwner(ctx_, set(group, 1, kGenesis)).value(), owner_.ServerPub());
  // No control record has this hash, so the fallback lookup finds nothing.
  EXPECT_EQ(Text(authority_->ResolveGroupRelayOwner(ctx_, set(group, 1, std::string(64, 'e')))),
            "group relay set does not reference the current confirmed state head");
  // Written straight to the table to raise the relay epoch alone. The head stays valid, so the
  // next two results depend on the epoch: 1 is behind 2, and 3 is ahead.
  ASSERT_TRUE(
      pool().Exec(ctx_, "UPDATE group_v2_authority_projections SET relay_epoch = 2 WHERE group_id = $1", {group}));
  EXPECT_TRUE(authority_->ResolveGroupRelayOwner(ctx_, set(group, 1, kGenesis)).error().Is(ErrRelayEpochStale));
  EXPECT_TRUE(authority_->ResolveGroupRelayOwner(ctx_, set(group, 3, kGenesis)));
  // Closes the group through an accepted control record rather than PutConfirmed, which shows that
  // the control store updates the projection too.
  ControlSubmission close = Next(group, "group_close", owner_);
  SignControl(close.record, owner_);
  const std::string closedHead = Accept(close).head.stateHeadHash;
  EXPECT_TRUE(authority_->ResolveGroupRelayOwner(ctx_, set(group, 3, closedHead)).error().Is(ErrAuthorityClosed));

  // Elsewhere only the projection's own head counts.
  ASSERT_TRUE(authority_->PutConfirmed(ctx_, Projection(2), std::nullopt));
  // This group has no descriptor, so the genesis hash is not a state held here, although the same
  // hash resolved for the created group above.
  EXPECT_TRUE(authority_->ResolveGroupRelayOwner(ctx_, set(group_, 1, kGenesis)).error().Is(ErrRelaySetHeadMismatch));
  EXPECT_EQ(authority_->ResolveGroupRelayOwner(ctx_, set(group_, 1, std::string(64, 'a'))).value(), owner_.ServerPub());
  EXPECT_EQ(Text(authority_->ResolveGroupRelayOwner(ctx_, set(mesh::dht::dhttest::RandomGroupID(), 1, kGenesis))),
            "group authority projection was not found");
}

// The DHT's store path: a relay set arriving from a peer is verified
// against this relay's authority projections.
TEST_F(AuthorityStorePgTest, DHTStorePathVerifiesRelaySetsAgainstProjections) {
  const SigningIdentity local = NewIdentity();
  auto catalog = mesh::CatalogStore::Create(PoolPtr(), clock_).value();
  auto routing = mesh::dht::RoutingTable::Create(local.NodeID(), 20).value();
  auto records = std::make_shared<mesh::dht::RecordStore>(PoolPtr(), clock_);
  // The verifier resolves owners through authority_, so a projection written by the test takes
  // effect on the next offer.
  auto verifier = std::make_shared<mesh::dht::ProtocolDHTRecordVerifier>(mesh::dht::dhttest::TestPolicy(), authority_);
  auto service = mesh::dht::DHTPeerService::Create(local.NodeID(), routing, catalog, records, verifier,
                                                   mesh::dht::dhttest::AdOptions())
                     .value();
  // Prepares the record under the owner's key and hands it to the service as a peer's store
  // request would arrive.
  const auto offer = [&](const mesh::dht::GroupRelaySetRecord& set) {
    auto record = mesh::dht::PrepareGroupRelaySetWithLeaseState(ctx_, std::nullopt, owner_.ServerPub(), set,
                                                                mesh::dht::dhttest::RouteOptions())
                      .value();
    return service->StoreRecord(ctx_, {1, record}, At(kNow));
  };

  // Has to come before the offer, or the owner could not be resolved. Its default head, 64 times
  // 'a', is the one the relay set names below.
  ASSERT_TRUE(authority_->PutConfirmed(ctx_, Projection(2), std::nullopt));
  auto known = mesh::dht::dhttest::RelaySet(owner_, group_, 1, home_);
  known.previousStateHeadHash = std::string(64, 'a');
  // Signed once the head is in place, so the signatures are made over the set as it is offered.
  mesh::dht::dhttest::SignSet(known, owner_);
  auto stored = offer(known);
  ASSERT_TRUE(stored) << stored.error().Text();
  // Reading the record back proves that it was stored, not merely answered with success.
  EXPECT_TRUE(
      records->Get(ctx_, mesh::dht::kGroupRelaySetRecordType, mesh::dht::GroupRelaySetKey(group_).value(), At(kNow))
          .value()
          .found);

  // No projection: the owner cannot be resolved and the record is refused.
  auto unknown = mesh::dht::dhttest::RelaySet(owner_, mesh::dht::dhttest::RandomGroupID(), 1, home_);
  // The message keeps the whole chain, from the service's rejection through owner resolution to
  // the missing projection.
  auto refused = offer(unknown);
  EXPECT_EQ(Text(refused),
            "DHT record was rejected by protocol validation: resolve current group owner: "
            "group authority projection was not found");
  EXPECT_TRUE(refused.error().Is(mesh::dht::ErrDHTRecordRejected));
  // A set signed by another key than the owner this relay trusts.
  auto forged = known;
  // Relay epoch 2 is ahead of the projection's 1, so the set is not refused as stale.
  forged.relayEpoch = 2;
  mesh::dht::dhttest::SignSet(forged, admin_);
  // The offer helper would prepare with the owner's key. Using the signer's own key lets
  // preparation succeed, so the refusal comes from the service, which takes the owner from the
  // projection.
  auto record = mesh::dht::PrepareGroupRelaySetWithLeaseState(ctx_, std::nullopt, admin_.ServerPub(), forged,
                                                              mesh::dht::dhttest::RouteOptions())
                    .value();
  EXPECT_TRUE(service->StoreRecord(ctx_, {1, record}, At(kNow)).error().Is(mesh::dht::ErrDHTRecordRejected));
}

}  // namespace
}  // namespace qel::groupv2
