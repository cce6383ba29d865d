/*
 * Tests the DHT record envelope from three sides: the structural check refuses damaged envelopes
 * with a fixed message, the builders derive the envelope's fields from signed routes and relay
 * sets, and the merge joins lease states and expiries. Fixture helpers sign a record with fresh
 * keys and a builder wraps it; the tests then damage a copy or compare the fields with values
 * worked out separately. Time is pinned to kNow and host names resolve through a stub, so results
 * depend on neither the clock nor the network.
 */
#include "qel/mesh/dht/dht_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();

// GoogleTest constructs a new fixture for each test, so the keys are random and expectations are
// computed from the identities instead of written as literals. owner_ signs routes and relay sets,
// relay_ serves the one mailbox, and home_ is the primary of a set and issues its renewals.
class DHTRecordTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity relay_ = NewIdentity();
  unsea::SigningIdentity home_ = NewIdentity();

  // The epoch becomes the envelope's version, so two epochs give two versions under the same
  // owner's key. Signing comes last because the signature covers the fields filled in before it.
  UserRelayRouteRecord SignedRoute(uint64_t epoch = 7) {
    auto r = Route(owner_, epoch, {Mailbox(relay_, "relay.example.com", kNow + kHour)});
    Sign(r, owner_);
    return r;
  }
  DHTRecord RouteRecord() { return PrepareUserRelayRoute(kBG, SignedRoute(), RouteOptions()).value(); }

  // A relay set with a lease state of one renewed credential.
  std::pair<GroupRelaySetRecord, GroupRelayLeaseState> LeasedSet(int64_t renewUntil) {
    // The group id is random, so two calls produce unrelated sets. The credential runs for ten
    // days, which leaves room for the renewals of one or two days that the tests ask for.
    GroupRelaySetRecord set = RelaySet(owner_, RandomGroupID(), 1, home_);
    auto cred = Credential(owner_, set, kNow, kNow + 10 * kDay);
    auto renewal = NewGroupRelayRenewal(home_, At(kNow), set, cred, renewUntil).value();
    return {set, NewGroupRelayLeaseState({{cred, renewal, std::nullopt}}).value()};
  }
};

TEST_F(DHTRecordTest, EnvelopeCheckInOrder) {
  const DHTRecord valid = RouteRecord();
  // The untouched envelope must pass first; otherwise a case below could be refused for something
  // its own change did not cause.
  ASSERT_TRUE(ValidateDHTRecord(valid));
  GroupRelayLeaseState someState;
  someState.version = 1;
  struct Case {
    std::string name;
    std::function<void(DHTRecord&)> change;
    std::string want;
  };
  // The cases follow the order of the checks. Several sit right at a limit: 9007199254740992 is
  // one above the largest JSON-safe integer, the key of 64 'A's has the right length but the wrong
  // case, and pop_back leaves 63 characters.
  const std::vector<Case> cases = {
      {"type", [](auto& r) { r.recordType = "Other"; }, "unsupported DHT record type"},
      {"key", [](auto& r) { r.key = std::string(64, 'A'); }, "DHT record key must be lowercase SHA-256 hex"},
      {"value hash", [](auto& r) { r.valueHash.pop_back(); }, "DHT record value hash must be lowercase SHA-256 hex"},
      {"version 0", [](auto& r) { r.version = 0; }, "DHT record version must be a positive JSON-safe integer"},
      {"version big", [](auto& r) { r.version = 9007199254740992ULL; },
       "DHT record version must be a positive JSON-safe integer"},
      {"expiry", [](auto& r) { r.expiresAt = 0; }, "invalid DHT record expiry"},
      {"publisher not canonical", [](auto& r) { r.publisher = " " + r.publisher; },
       "DHT record publisher must be a canonical P-256 public key"},
      {"payload empty", [](auto& r) { r.payload.text.clear(); }, "DHT record payload must be valid JSON"},
      {"payload broken", [](auto& r) { r.payload.text = "{\"a\":"; }, "DHT record payload must be valid JSON"},
      {"hash without state", [](auto& r) { r.groupRelayLeaseStateHash = std::string(64, 'a'); },
       "DHT group relay lease state and hash must be present together"},
      {"state on a route",
       [&](auto& r) {
         // Hash and state are set together so that the pairing check passes and the record type,
         // still a user route, is what gets refused.
         r.groupRelayLeaseStateHash = std::string(64, 'a');
         r.groupRelayLeaseState = someState;
       },
       "DHT group relay lease state is only valid for GroupRelaySetRecordV1"},
      {"state hash form",
       [&](auto& r) {
         // With the type changed a lease state is allowed, so the check gets as far as the form of
         // the hash.
         r.recordType = "GroupRelaySetRecordV1";
         r.groupRelayLeaseStateHash = "ABC";
         r.groupRelayLeaseState = someState;
       },
       "DHT group relay lease state hash must be lowercase SHA-256 hex"},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps one case's change out of the next. The assertion on st has to be fatal,
    // since error() is read right after it.
    DHTRecord r = valid;
    c.change(r);
    auto st = ValidateDHTRecord(r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

TEST_F(DHTRecordTest, BuildersFillTheEnvelope) {
  UserRelayRouteRecord route = SignedRoute(7);
  DHTRecord r = PrepareUserRelayRoute(kBG, route, RouteOptions()).value();
  EXPECT_EQ(r.recordType, "UserRelayRouteRecordV1");
  EXPECT_EQ(r.key, UserRelayRouteKey(owner_.ServerPub()).value());
  EXPECT_EQ(
      r.valueHash,
      unsea::DomainHashHex("qel:mesh:user-relay-route:v1", static_cast<const UserRelayRoutePayload&>(route)).value());
  EXPECT_EQ(r.version, 7u);
  EXPECT_EQ(r.expiresAt, route.expiresAt);
  EXPECT_EQ(r.publisher, owner_.ServerPub());
  // The payload text is the whole route, signature included, while the value hash covers only the
  // UserRelayRoutePayload part. That is why signing again below leaves the hash alone.
  EXPECT_EQ(r.payload.text, base::EncodeJSON(route).value());
  EXPECT_TRUE(r.groupRelayLeaseStateHash.empty());
  // Both optional lease members start with this text in JSON, so one search shows that neither is
  // written when empty.
  EXPECT_EQ(base::EncodeJSON(r).value().find("groupRelayLease"), std::string::npos);

  // Re-signing leaves the identity of the record as it was.
  UserRelayRouteRecord resigned = route;
  Sign(resigned, owner_);
  EXPECT_EQ(PrepareUserRelayRoute(kBG, resigned, RouteOptions()).value().valueHash, r.valueHash);

  UserRelayRouteRecord expired = route;
  // The clock is set exactly to expiresAt: a route is already expired at that millisecond. The
  // builder puts its own words before the message, yet Is still finds the original code.
  auto bad = PrepareUserRelayRoute(kBG, expired, RouteOptions(route.expiresAt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "validate user relay route: user relay route has expired");
  EXPECT_TRUE(bad.error().Is(ErrUserRouteExpired));

  auto [set, state] = LeasedSet(kNow + 2 * kDay);
  DHTRecord leased = PrepareGroupRelaySetWithLeaseState(kBG, state, owner_.ServerPub(), set, RouteOptions()).value();
  EXPECT_EQ(leased.recordType, "GroupRelaySetRecordV1");
  EXPECT_EQ(leased.key, GroupRelaySetKey(set.groupId).value());
  EXPECT_EQ(leased.valueHash, GroupRelaySetHash(set).value());
  EXPECT_EQ(leased.expiresAt, 9007199254740991);
  EXPECT_EQ(leased.groupRelayLeaseStateHash, GroupRelayLeaseStateHash(state).value());
  EXPECT_EQ(leased.groupRelayLeaseState, state);
  // Text that is no key at all fails as an owner authority, whereas a well-formed key that did not
  // sign the set fails as a missing owner signature.
  EXPECT_EQ(PrepareGroupRelaySetWithLeaseState(kBG, std::nullopt, "nope", set, RouteOptions()).error().Text(),
            "invalid group owner authority");
  auto other = PrepareGroupRelaySetWithLeaseState(kBG, std::nullopt, NewIdentity().ServerPub(), set, RouteOptions());
  EXPECT_EQ(other.error().Text(), "validate group relay set: group relay set lacks a valid current-owner signature");
}

TEST_F(DHTRecordTest, LeaseMetadataMerge) {
  DHTRecord route = RouteRecord();
  // The same owner gives the same key, but epochs 7 and 8 differ in version, which is enough to
  // refuse the merge.
  DHTRecord other = PrepareUserRelayRoute(kBG, SignedRoute(8), RouteOptions()).value();
  EXPECT_EQ(MergeDHTRecordLeaseMetadata(route, other).error().Text(),
            "cannot merge lease metadata across different DHT record identities");
  auto same = MergeDHTRecordLeaseMetadata(route, route).value();
  EXPECT_EQ(same.first, route);
  EXPECT_FALSE(same.second);

  auto [set, state10] = LeasedSet(kNow + kDay);
  auto cred = state10.proofs[0].credential;
  // Both states renew the same credential, one to kNow plus one day and the other to plus two, so
  // the merge has to choose between renewals.
  auto later = NewGroupRelayRenewal(home_, At(kNow), set, cred, kNow + 2 * kDay).value();
  auto state11 = NewGroupRelayLeaseState({{cred, later, std::nullopt}}).value();
  DHTRecord bare =
      PrepareGroupRelaySetWithLeaseState(kBG, std::nullopt, owner_.ServerPub(), set, RouteOptions()).value();
  DHTRecord with10 = PrepareGroupRelaySetWithLeaseState(kBG, state10, owner_.ServerPub(), set, RouteOptions()).value();
  DHTRecord with11 = PrepareGroupRelaySetWithLeaseState(kBG, state11, owner_.ServerPub(), set, RouteOptions()).value();

  auto added = MergeDHTRecordLeaseMetadata(bare, with10).value();
  EXPECT_TRUE(added.second);
  EXPECT_EQ(added.first.groupRelayLeaseState, state10);
  auto widened = MergeDHTRecordLeaseMetadata(with10, with11).value();
  EXPECT_TRUE(widened.second);
  EXPECT_EQ(widened.first.groupRelayLeaseState->proofs[0].renewal->validUntil, kNow + 2 * kDay);
  EXPECT_EQ(widened.first.payload, with10.payload);
  // In the reverse direction the current copy already holds the later renewal, so nothing differs
  // and no rewrite is called for.
  EXPECT_FALSE(MergeDHTRecordLeaseMetadata(with11, with10).value().second);
  // Without a lease state the incoming copy changes nothing, unless the
  // current expiry was lowered somewhere.
  EXPECT_FALSE(MergeDHTRecordLeaseMetadata(with11, bare).value().second);
  // Only the expiry is behind here: the merge lifts it from kNow plus one day to the never-expires
  // value of the bare copy and keeps the lease state that copy lacks.
  DHTRecord lowered = with11;
  lowered.expiresAt = kNow + kDay;
  auto raised = MergeDHTRecordLeaseMetadata(lowered, bare).value();
  EXPECT_TRUE(raised.second);
  EXPECT_EQ(raised.first.expiresAt, 9007199254740991);
  EXPECT_EQ(raised.first.groupRelayLeaseState, state11);
}

}  // namespace
}  // namespace qel::mesh::dht
