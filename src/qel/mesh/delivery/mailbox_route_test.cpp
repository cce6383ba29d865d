/*
 * Tests the route checks from the inside out: first the plain comparison of envelope and route,
 * then the full authorization with its single refresh, then the agreement between a stored record
 * and the route in its payload. A scripted reader stands in for the DHT, serving one set of
 * records to ordinary reads and another to refreshes, and counting the refreshes. Steps within a
 * test share that reader, so their order matters and the counts add up.
 */
#include "qel/mesh/delivery/mailbox_route.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/delivery/delivery_testing.hpp"

namespace qel::mesh::delivery {
namespace {

using base::Context;
using namespace testing;

// Here self_ is the relay under test, other_ a second relay, owner_ the recipient whose route is
// read, and sender_ the envelope's author.
class MailboxRouteTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity self_ = NewIdentity();
  unsea::SigningIdentity other_ = NewIdentity();
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity sender_ = NewIdentity();
  // Must stay below sender_ and owner_, since members are initialized in declaration order and
  // this one uses both.
  MeshEnvelopeContent content_ = MakeContent(sender_, owner_.ServerPub());
  ScriptedRouteReader reader_;

  // A route of owner_ that names only self_. By default the mailbox lasts 3,600,000 ms, one hour
  // past kT0.
  dht::DHTRecord Route(uint64_t epoch, int64_t validUntil = kT0 + 3'600'000) {
    return RouteRecord(owner_, epoch, {Mailbox(self_, "https://8.8.8.8", validUntil)});
  }
  base::Result<dht::UserRelayRouteRecord> Authorize(const MeshEnvelope& e) {
    return AuthorizeMeshMailboxRoute(Context::Background(), &reader_, self_.NodeID(), self_.ServerPub(), e, {},
                                     kT0Time);
  }
};

// The first row passes; each later row changes a single input, so its code and refresh flag can be
// put down to that input.
TEST_F(MailboxRouteTest, AuthorizationRules) {
  auto record = Route(5);
  dht::UserRelayRouteRecord route;
  // The payload is decoded directly because the function under test takes a finished route and
  // does not look at the record's metadata.
  ASSERT_TRUE(unsea::DecodeStrictJSON(record.payload.text, route));
  struct Case {
    std::string name;
    uint64_t epoch;
    std::string target;
    std::string serverPub;
    MeshTime now;
    std::string code;
    bool refresh;
  };
  const std::string self = self_.NodeID();
  for (const Case& tc : std::vector<Case>{
           {"current", 5, self, self_.ServerPub(), kT0Time, "", false},
           {"older envelope", 4, self, self_.ServerPub(), kT0Time, "route_stale", false},
           {"newer envelope", 6, self, self_.ServerPub(), kT0Time, "route_stale", true},
           {"other target", 5, other_.NodeID(), self_.ServerPub(), kT0Time, "route_stale", false},
           {"other key for this node", 5, self, other_.ServerPub(), kT0Time, "route_invalid", false},
           {"entry expired at its validUntil", 5, self, self_.ServerPub(), FromUnixMilli(kT0 + 3'600'000),
            "route_stale", true},
       }) {
    auto check = ValidateMeshMailboxRouteAuthorization(self, tc.serverPub, tc.now,
                                                       Bound(content_, tc.target, tc.epoch, {}), route);
    EXPECT_EQ(check.err ? RouteCode(*check.err) : "", tc.code) << tc.name;
    EXPECT_EQ(check.refresh, tc.refresh) << tc.name;
    if (check.err) {
      // The reported epoch is the route's 5, even in the rows whose envelope carries 4 or 6.
      EXPECT_EQ(check.err->As<MeshMailboxRouteError>()->knownEpoch, 5u) << tc.name;
    }
  }
  // A route that does not name this relay asks for a refresh.
  auto elsewhere = RouteRecord(owner_, 5, {Mailbox(other_, "https://1.1.1.1", kT0 + 3'600'000)});
  ASSERT_TRUE(unsea::DecodeStrictJSON(elsewhere.payload.text, route));
  // Epoch and target both match here, so the check gets as far as the mailbox list, where it finds
  // only other_'s entry.
  auto check =
      ValidateMeshMailboxRouteAuthorization(self, self_.ServerPub(), kT0Time, Bound(content_, self, 5, {}), route);
  ASSERT_TRUE(check.err);
  EXPECT_EQ(check.err->Text(), "route_stale: current user relay route does not authorize this relay");
  EXPECT_TRUE(check.refresh);
}

TEST_F(MailboxRouteTest, NewerEnvelopeRefreshesOnceOlderDoesNot) {
  reader_.Put(Route(5));
  reader_.PutRefreshed(Route(6));
  // The envelope's epoch 6 is ahead of the stored 5, so the first check asks for a refresh, and
  // the second passes against the refreshed route.
  auto ok = Authorize(Bound(content_, self_.NodeID(), 6, {other_.NodeID()}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->routeEpoch, 6u);
  EXPECT_EQ(reader_.refreshCalls, 1);

  // Now older than the stored route: refused at once with the current epoch.
  auto stale = Authorize(Bound(content_, self_.NodeID(), 5, {other_.NodeID()}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(RouteCode(stale.error()), "route_stale");
  // Epoch 6 without another refresh shows that an ordinary read now returns the route the earlier
  // refresh brought in.
  EXPECT_EQ(stale.error().As<MeshMailboxRouteError>()->knownEpoch, 6u);
  EXPECT_EQ(reader_.refreshCalls, 1);
}

// The refresh count runs through the whole test: 1 after the missing route, 2 after the conflict,
// and still 2 once refreshing is switched off.
TEST_F(MailboxRouteTest, MissingOrConflictingRouteRefreshesUnlessThePlainStoreReads) {
  // Nothing stored: one refresh, which finds nothing either.
  auto none = Authorize(Bound(content_, self_.NodeID(), 5, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "route_unresolved: no current user relay route is available");
  EXPECT_EQ(reader_.refreshCalls, 1);

  // Same-version conflicts that stay after the refresh.
  auto record = Route(5);
  // Same owner and epoch as record, but the mailbox ends after 30 minutes instead of 60, so the
  // two records differ in content under one version.
  dht::DHTRecord twin = RouteRecord(owner_, 5, {Mailbox(self_, "https://8.8.8.8", kT0 + 1'800'000)});
  reader_.stored[record.key] = dht::DHTRecordRead{{record, {twin}}, true, false};
  auto conflict = Authorize(Bound(content_, self_.NodeID(), 5, {}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(RouteCode(conflict.error()), "route_conflict");
  EXPECT_EQ(reader_.refreshCalls, 2);

  // The plain record store offers no refresh: the first error stands.
  reader_.refreshes = false;
  // Drops the conflicting pair, so that the expected code is "route_unresolved" again and not
  // "route_conflict".
  reader_.stored.clear();
  auto plain = Authorize(Bound(content_, self_.NodeID(), 5, {}));
  ASSERT_FALSE(plain);
  EXPECT_EQ(RouteCode(plain.error()), "route_unresolved");
  EXPECT_EQ(reader_.refreshCalls, 2);
}

// Each case alters one metadata field and leaves the payload alone. A changed version fails the
// first comparison; a changed publisher or hash passes that one and fails the second, as the
// differing texts show.
TEST_F(MailboxRouteTest, StoredRecordMustAgreeWithItsSignedRoute) {
  const Context ctx = Context::Background();
  auto record = Route(5);
  struct Case {
    std::string name;
    std::function<void(dht::DHTRecord&)> tamper;
    std::string text;
  };
  for (const Case& tc : std::vector<Case>{
           {"version", [](dht::DHTRecord& r) { r.version = 6; },
            "route_invalid: stored user relay route metadata does not match its signed payload"},
           {"publisher", [&](dht::DHTRecord& r) { r.publisher = sender_.ServerPub(); },
            "route_invalid: stored user relay route DHT metadata does not match its signed payload"},
           {"value hash", [](dht::DHTRecord& r) { r.valueHash = std::string(64, 'a'); },
            "route_invalid: stored user relay route DHT metadata does not match its signed payload"},
       }) {
    // A fresh copy for each case keeps one alteration from leaking into the next.
    dht::DHTRecord r = record;
    tc.tamper(r);
    auto got =
        ValidateCurrentMeshUserRouteSet(ctx, dht::DHTRecordRead{{r, {}}, true, false}, owner_.ServerPub(), {}, kT0Time);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.text) << tc.name;
    // Reading the same record again would give the same mismatch, so the error must not invite a
    // retry.
    EXPECT_FALSE(got.error().As<MeshMailboxRouteError>()->retryable) << tc.name;
  }
  // Asked for another owner than the route's.
  auto wrongOwner = ValidateCurrentMeshUserRouteSet(ctx, dht::DHTRecordRead{{record, {}}, true, false},
                                                    sender_.ServerPub(), {}, kT0Time);
  // The record is untouched; only the owner asked for differs from the route's ownerPub.
  EXPECT_EQ(RouteCode(wrongOwner.error()), "route_invalid");
  // A key that is no key cannot name a route.
  auto bad = LoadCurrentMeshUserRoute(ctx, &reader_, "not-a-key", kT0Time, {});
  // The key is refused before the reader is called, so what reader_ holds plays no part.
  EXPECT_EQ(RouteCode(bad.error()), "invalid_destination");
  auto noReader = LoadResolvedMeshUserRoute(ctx, nullptr, owner_.ServerPub(), kT0Time, {});
  // A valid owner key gets past the key step, so it is the null reader that is reported.
  EXPECT_EQ(noReader.error().Text(), "route_store_unavailable: user route store is not initialized");
}

}  // namespace
}  // namespace qel::mesh::delivery
