/*
 * Drives one MeshIdentityRuntime wired to in-memory stores, a scripted replicator and recording
 * network callbacks, and checks route authority, publication, user resolution and the cap on
 * parallel lookups. The fixture keeps every collaborator, so a test seeds stores or scripted
 * answers, calls the runtime, then reads both the result and the logs of what was asked, queued or
 * sent to the fallback. The clock stays at kNow, so expiry is tested by placing timestamps on
 * either side of it. Two tests use real threads with a lookup that blocks until its context ends.
 * The closing group tests profile queries as plain functions, without the fixture.
 */
#include "qel/mesh/identity/identity_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "qel/mesh/identity/identity_testing.hpp"
#include "qel/mesh/identity/profile_query.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::identity {
namespace {

using namespace idtest;
using D = dht::DHTRecordWriteDisposition;
using transport::ForwardClassification;

constexpr std::string_view kSelfURL = "https://self.example.com";

// Builds an advertisement with one endpoint that lapses a day after kNow. No signature is set,
// because the fake verifier hands it back as it is. The two flags are the capabilities that tests
// switch off.
RelayAdvertisement Ad(const unsea::SigningIdentity& id, std::string url, bool mailbox = true, bool provider = true) {
  RelayAdvertisement ad;
  ad.version = 1;
  ad.scope = "public";
  ad.nodeId = id.NodeID();
  ad.serverPub = id.ServerPub();
  ad.endpoints = {{std::move(url), "", 10}};
  ad.capabilities.clientMailbox = mailbox;
  ad.capabilities.meshRouting = true;
  ad.capabilities.profileProvider = provider;
  ad.expiresAt = kNow + kDay;
  return ad;
}

// Replaces the network fetch of a relay's identity. An endpoint is found by its exact string, so a
// relay the test did not register is refused with ErrRelayIdentityRejected, which is also how a
// test produces an untrusted relay.
class FakeIdentities final : public transport::RelayIdentityVerifier {
 public:
  base::Result<RelayAdvertisement> Fetch(const base::Context&, std::string_view endpoint, std::string_view,
                                         std::string_view) const override {
    auto it = ads.find(std::string(endpoint));
    if (it == ads.end()) return base::Fail(base::Error(ErrRelayIdentityRejected));
    return it->second;
  }
  std::map<std::string, RelayAdvertisement> ads;
};

// Turns a forward failure into the plain Error the runtime receives from its callbacks. The
// classification decides whether the runtime may go on to the fallback; status 0 is used where no
// HTTP answer came back.
base::Error Forward(ForwardClassification c, std::string code, int status) {
  auto f = transport::ForwardFailure(c, std::move(code), "remote answer");
  f.httpStatus = status;
  return f.ToError();
}

// The runtime shares the stores through shared_ptr and its callbacks capture this, so a change to
// localAd_, answers_ or a store takes effect on the next call without building the runtime again.
class IdentityRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Replaces rt_ but keeps the stores. SetUp builds without a network refresh, so most tests
  // resolve from local state alone; the threading tests call Build(true) to get a lookup they can
  // block.
  void Build(bool withRefresh = false) {
    MeshIdentityRuntimeDeps d;
    d.profiles = profiles_;
    d.records = routes_;
    d.routes = routes_;
    if (withRefresh) {
      d.refresh = [this](const base::Context& ctx, std::string_view type, std::string_view key, MeshTime t) {
        ++refreshes_;
        // The hook runs before the store is read, so a hook that waits on ctx holds the whole
        // lookup open until the resolution ends or is cancelled.
        if (refreshHook_) refreshHook_(ctx);
        return routes_->Get(ctx, type, key, t);
      };
    }
    d.replicator = replicator_;
    d.replicationQueue = queue_;
    d.direct = [this](const base::Context&, const transport::ForwardTarget& target, std::string_view path,
                      int64_t) -> transport::AuthenticatedJSONOutcome {
      // Logged before the answer is chosen, so asked_ also shows the order of queries that failed.
      asked_.push_back(target.endpoint);
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      EXPECT_EQ(path.rfind("/api/mesh/v1/profiles/", 0), 0u);
      auto it = answers_.find(target.endpoint);
      if (it == answers_.end()) return {{}, Forward(ForwardClassification::kRetryable, "target_unreachable", 0)};
      return it->second;
    };
    d.identity = identities_;
    d.endpointPolicy = TestPolicy();
    d.localNodeID = self_.NodeID();
    d.localServerPub = self_.ServerPub();
    // Passed as a callback and not as a value, so a test can take a capability away between two
    // calls on the same runtime.
    d.localAdvert = [this] { return localAd_; };
    d.clock = clock_;
    d.profileFallback = [this](const base::Context&, std::string_view, std::string_view,
                               const dht::UserRelayMailbox& m) -> base::Result<ProfileReadResponse> {
      // Logs the mailbox that needed the multihop route. Unless a test sets fallbackAnswer_, the
      // fallback fails too, and resolution has to move on to the next provider.
      fallbacks_.push_back(m.baseUrl);
      if (fallbackAnswer_) return *fallbackAnswer_;
      return base::Fail(Forward(ForwardClassification::kRetryable, "multihop_route_unavailable", 503));
    };
    rt_ = std::make_unique<MeshIdentityRuntime>(std::move(d));
  }

  // A mailbox entry that names this relay. Tests vary validUntil and url because route authority
  // looks at both besides the node ID and key.
  dht::UserRelayMailbox Self(int64_t validUntil = kNow + kDay, std::string url = std::string(kSelfURL)) {
    return {self_.NodeID(), self_.ServerPub(), std::move(url), 10, validUntil};
  }
  // Seeds a route straight into the store, past the runtime's authority and profile checks. The
  // record is returned so that a test can compare its valueHash.
  dht::DHTRecord Stored(const dht::UserRelayRouteRecord& r) {
    auto rec = dht::PrepareUserRelayRoute(ctx_, r, RouteOptions(kNow)).value();
    routes_->Put(rec);
    return rec;
  }
  // The cid is computed from the given document, so the answer agrees with itself even when the
  // document belongs to a different owner than the one asked for.
  std::string ProviderAnswer(const ProfileDocument& doc) {
    return base::EncodeJSON(ProfileReadResponse{1, CID(doc), doc}).value();
  }
  // Registers identity and answer under the same URL, since a query needs both. With provider
  // false the relay's identity still verifies, but it does not claim to serve profiles.
  void Provide(const unsea::SigningIdentity& relay, const std::string& url, transport::AuthenticatedJSONOutcome answer,
               bool provider = true) {
    identities_->ads[url] = Ad(relay, url, true, provider);
    answers_[url] = std::move(answer);
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  unsea::SigningIdentity self_ = NewIdentity();
  unsea::SigningIdentity alice_ = NewIdentity();
  // Built from self_, so it has to be declared after it: members are initialized in declaration
  // order.
  RelayAdvertisement localAd_ = Ad(self_, std::string(kSelfURL));
  std::shared_ptr<MemoryProfiles> profiles_ = std::make_shared<MemoryProfiles>();
  // One object fills both the records and the routes dependency, so what is published is at once
  // visible to resolution.
  std::shared_ptr<MemoryRoutes> routes_ = std::make_shared<MemoryRoutes>();
  std::shared_ptr<ScriptedReplicator> replicator_ = std::make_shared<ScriptedReplicator>();
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<FakeIdentities> identities_ = std::make_shared<FakeIdentities>();
  std::map<std::string, transport::AuthenticatedJSONOutcome> answers_;
  std::vector<std::string> asked_;
  std::vector<std::string> fallbacks_;
  std::optional<ProfileReadResponse> fallbackAnswer_;
  // Atomic because the refresh callback runs on the resolver threads of the concurrency tests.
  std::atomic<int> refreshes_{0};
  std::function<void(const base::Context&)> refreshHook_;
  // Declared last so that it is destroyed first, while the members its callbacks point to are
  // still alive.
  std::unique_ptr<MeshIdentityRuntime> rt_;
};

// ---- route authority ----

TEST_F(IdentityRuntimeTest, RouteAuthorityAcceptsOnlyRoutesThatNameThisRelayOrLeaveIt) {
  struct Case {
    const char* name;
    // The route already held for this owner, if there is one. It is what permits a later route to
    // leave this relay.
    std::optional<dht::UserRelayRouteRecord> stored;
    dht::UserRelayRouteRecord route;
    // Null means the route must be accepted; otherwise the error has to match this code.
    const base::ErrorCode* want = nullptr;
    bool mailboxRelay = true;
  };
  auto other = NewIdentity();
  dht::UserRelayMailbox elsewhere{other.NodeID(), other.ServerPub(), "https://other.example.com", 10, kNow + kDay};
  const auto named = SignedRoute(alice_, 2, {Self()});
  // An entry counts until its validUntil but not at that moment, so Self(kNow) is refused at kNow.
  // A route that no longer names this relay needs a stored predecessor that did, and a higher
  // epoch: 3 after 2 passes, 3 after 5 does not. An empty route without such a predecessor gets
  // the revocation error, not the mailbox one.
  const std::vector<Case> cases = {
      {"names this relay at an advertised endpoint", std::nullopt, named, nullptr},
      {"another base URL", std::nullopt, SignedRoute(alice_, 2, {Self(kNow + kDay, "https://alias.example.com")}),
       &errRouteMailboxUnauthorized},
      {"entry valid until exactly now", std::nullopt, SignedRoute(alice_, 2, {Self(kNow)}),
       &errRouteMailboxUnauthorized},
      {"names only another relay", std::nullopt, SignedRoute(alice_, 2, {elsewhere}), &errRouteMailboxUnauthorized},
      {"exact re-publication without the mailbox capability", named, named, nullptr, false},
      {"moving away from this relay", named, SignedRoute(alice_, 3, {elsewhere}), nullptr},
      {"withdrawing every mailbox", named, SignedRoute(alice_, 3, {}), nullptr},
      {"withdrawing with no route that named this relay", std::nullopt, SignedRoute(alice_, 3, {}),
       &errRouteRevocationUnauthorized},
      {"an older epoch moving away", SignedRoute(alice_, 5, {Self()}), SignedRoute(alice_, 3, {elsewhere}),
       &errRouteMailboxUnauthorized},
  };
  for (const auto& c : cases) {
    // Cases share the store, so a route left by the previous case must not count as a predecessor.
    routes_->sets.clear();
    localAd_.capabilities.clientMailbox = c.mailboxRelay;
    // The previous route is handed to the check explicitly. Left untouched, found stays false and
    // the owner counts as having no route yet.
    dht::DHTRecordRead current;
    if (c.stored) {
      current.set.current = Stored(*c.stored);
      current.found = true;
    }
    auto st = rt_->ValidateLocalRouteAuthority(current, At(kNow), c.route);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // Has to stop the test here, because the next line reads an error that an accepted route
      // does not have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
    }
  }
}

TEST_F(IdentityRuntimeTest, PublicationWritesQueuesAndReportsEachOutcome) {
  // Fresh route, local only: stored, queued, one durable replica of none required.
  const auto first = SignedRoute(alice_, 2, {Self()});
  // The second argument asks for immediate replication. With false the write is local and the
  // queue carries it to other relays later.
  auto out = rt_->PublishRouteWithReplication(ctx_, false, first);
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.publication.write->disposition, D::kInserted);
  EXPECT_EQ(out.publication.replication.acknowledged, 1);
  EXPECT_EQ(out.publication.replication.writeQuorum, 0);
  EXPECT_FALSE(out.publication.recordHash.empty());
  EXPECT_EQ(queue_->queued.size(), 1u);

  // The same route again, after the relay stopped offering mailboxes.
  localAd_.capabilities.clientMailbox = false;
  out = rt_->PublishRouteWithReplication(ctx_, false, first);
  ASSERT_FALSE(out.err) << out.err->Text();
  EXPECT_EQ(out.publication.write->disposition, D::kDuplicate);
  // A duplicate is queued again, so publishing an unchanged route still gives replication another
  // chance.
  EXPECT_EQ(queue_->queued.size(), 2u);
  // Put back because the next routes must get past the authority check to reach the epoch
  // comparison.
  localAd_.capabilities.clientMailbox = true;

  // An older epoch that names this relay passes authority, then is stale.
  out = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 1, {Self()}));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(errNewerUserRouteDurable));
  // Same epoch, other content.
  out = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 2, {Self(kNow + kHour)}));
  // A different validUntil changes the signed content while the epoch stays 2, so neither route
  // can be called newer.
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(errUserRouteEpochConflict));

  // Immediate replication short of the quorum: durable here, queued, and
  // the error keeps the record hash for the 202 answer.
  routes_->sets.clear();
  // Scripts one acknowledgement where two are needed, which is the shortfall that the error below
  // reports.
  replicator_->outcome.result.acknowledged = 1;
  replicator_->outcome.result.writeQuorum = 2;
  replicator_->outcome.err = base::Error(dht::ErrDHTWriteQuorum);
  out = rt_->PublishRouteWithReplication(ctx_, true, SignedRoute(alice_, 7, {Self()}));
  ASSERT_TRUE(out.err);
  // The error answers to both codes: the runtime's own one for callers here and the replicator's
  // as the cause.
  EXPECT_TRUE(out.err->Is(errRouteReplicationQuorum));
  EXPECT_TRUE(out.err->Is(dht::ErrDHTWriteQuorum));
  EXPECT_FALSE(out.publication.recordHash.empty());
  EXPECT_EQ(out.publication.replication.writeQuorum, 2);
  // The queued record's version is the route epoch, which shows that epoch 7 was queued although
  // the call returned an error.
  EXPECT_EQ(queue_->queued.back().version, 7u);
}

TEST_F(IdentityRuntimeTest, ARouteMustNameAProfileThisRelayHoldsAndPinsIt) {
  const ProfileDocument doc = Profile(alice_);
  const std::string cid = CID(doc);
  // Not held at all, and held only past its retention.
  auto out = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 2, {Self()}, cid));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(errRouteProfileNotDurable));
  // Retained until kNow means no longer held at kNow, so this row counts as absent for the route.
  profiles_->Store(cid, doc, kNow);
  out = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 2, {Self()}, cid));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(errRouteProfileNotDurable));

  // A storage failure while pinning is retryable, not "not durable".
  profiles_->Store(cid, doc, kNow + kHour);
  // Makes the extension of the retention fail while the profile itself is still held.
  profiles_->failRetain = true;
  out = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 2, {Self()}, cid));
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(out.err->Is(errRouteProfileNotDurable)) << out.err->Text();
  // Pinning comes before the route write, so a failed pin leaves no route that names a profile
  // this relay might drop.
  EXPECT_TRUE(routes_->sets.empty());

  profiles_->failRetain = false;
  out = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 2, {Self()}, cid, kNow + 3 * kDay));
  ASSERT_FALSE(out.err) << out.err->Text();
  // The row was held for one hour; publishing moved that to the route's expiry three days out, so
  // the profile lasts as long as the route that names it.
  EXPECT_EQ(profiles_->rows.at(cid).retainUntil, kNow + 3 * kDay);
}

TEST_F(IdentityRuntimeTest, IdentityPublicationBindsProfileAndRoute) {
  const ProfileDocument doc = Profile(alice_);
  // A well-formed cid that is not the hash of doc, so the two objects do not belong together.
  auto wrongCID = rt_->PublishIdentityLocal(ctx_, doc, SignedRoute(alice_, 2, {Self()}, std::string(64, 'a')));
  ASSERT_TRUE(wrongCID.err);
  EXPECT_TRUE(wrongCID.err->Is(errInvalidResolvedIdentity));
  // The binding is checked before anything is written, so a mismatched pair leaves no profile
  // behind.
  EXPECT_TRUE(profiles_->rows.empty());

  auto ok = rt_->PublishIdentityLocal(ctx_, doc, SignedRoute(alice_, 2, {Self()}, CID(doc)));
  ASSERT_FALSE(ok.err) << ok.err->Text();
  EXPECT_EQ(ok.profile->write.disposition, MeshProfileWriteDisposition::kInserted);
  EXPECT_EQ(ok.route.write->disposition, D::kInserted);
  EXPECT_EQ(ok.route.replication.writeQuorum, 0);
}

// ---- resolution ----

TEST_F(IdentityRuntimeTest, ResolutionUsesLocalStateFirstAndFailsExactly) {
  const ProfileDocument doc = Profile(alice_);
  const std::string cid = CID(doc);
  auto none = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errNoCurrentUserRoute));

  // No cid argument is given, so this is a current route that names no profile.
  Stored(SignedRoute(alice_, 2, {Self()}));
  auto noCID = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_FALSE(noCID);
  EXPECT_TRUE(noCID.error().Is(errRouteWithoutProfileCID));
  // Without a cid there is nothing to ask a provider for, so the network stays untouched.
  EXPECT_TRUE(asked_.empty());

  routes_->sets.clear();
  const auto route = SignedRoute(alice_, 3, {Self()}, cid);
  const auto record = Stored(route);
  profiles_->Store(cid, doc);
  auto ok = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_TRUE(ok) << ok.error().Text();
  // Ties the resolution to the exact stored record, not just to a route with equal fields.
  EXPECT_EQ(ok->routeRecordHash, record.valueHash);
  EXPECT_EQ(ok->profile, doc);
  EXPECT_EQ(ok->resolvedAt, kNow);
  EXPECT_TRUE(asked_.empty());

  // A profile held under the cid but owned by someone else.
  profiles_->Store(cid, Profile(NewIdentity()));
  auto mismatch = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(errProfileOwnerMismatch));
  // The wrong owner is reported from local state, and no provider is asked for a replacement.
  EXPECT_TRUE(asked_.empty());

  // A same-version conflict reads no profile.
  routes_->Put(
      dht::PrepareUserRelayRoute(ctx_, SignedRoute(alice_, 3, {Self(kNow + kHour)}, cid), RouteOptions()).value());
  // Counted beforehand, so the later comparison proves that the conflict ended resolution ahead of
  // the profile read.
  const int gets = profiles_->gets;
  auto conflict = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(errUserRouteEpochConflict));
  EXPECT_EQ(profiles_->gets, gets);

  // One failing read. The conflicting records are still stored, but a store that cannot be read
  // must surface as a temporary error and not as a conflict or a missing route.
  routes_->failReads = 1;
  auto down = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(errUserRouteTemporarilyUnavailable));
}

TEST_F(IdentityRuntimeTest, ProvidersAreAskedByPriorityAndOnlyTransientFailuresGoMultihop) {
  const ProfileDocument doc = Profile(alice_);
  const std::string cid = CID(doc);
  auto a = NewIdentity(), b = NewIdentity(), c = NewIdentity(), e = NewIdentity();
  const std::string ua = "https://a.example.com", ub = "https://b.example.com", uc = "https://c.example.com",
                    ue = "https://e.example.com";
  // A permanent answer is taken as that relay's final word, so no fallback is tried for it.
  Provide(a, ua, {{}, Forward(ForwardClassification::kPermanent, "mesh_profile_not_found", 404)});
  Provide(b, ub, {{}, Forward(ForwardClassification::kRetryable, "target_unavailable", 503)});
  transport::AuthenticatedJSONOutcome good;
  good.result.httpStatus = 200;
  good.result.body = ProviderAnswer(doc);
  Provide(c, uc, good);
  // Higher priority goes first: a with 500, b with 100, c with 10. The entry for e has the highest
  // value, 900, but its validity ends at kNow, so it drops out before the ordering matters.
  const auto route = SignedRoute(alice_, 2,
                                 {{a.NodeID(), a.ServerPub(), ua, 500, kNow + kDay},
                                  {b.NodeID(), b.ServerPub(), ub, 100, kNow + kDay},
                                  {c.NodeID(), c.ServerPub(), uc, 10, kNow + kDay},
                                  {e.NodeID(), e.ServerPub(), ue, 900, kNow}},
                                 cid, kNow + 2 * kDay);
  Stored(route);
  auto ok = rt_->ResolveUser(ctx_, alice_.ServerPub());
  ASSERT_TRUE(ok) << ok.error().Text();
  // e expired; a's 404 is final; b's 503 goes through one profile query.
  EXPECT_EQ(asked_, (std::vector<std::string>{ua, ub, uc}));
  // The fallback has no scripted answer and fails, after which c is asked directly and supplies
  // the profile.
  EXPECT_EQ(fallbacks_, std::vector<std::string>{ub});
  // Kept here until the route expires.
  EXPECT_EQ(profiles_->rows.at(cid).retainUntil, kNow + 2 * kDay);
}

TEST_F(IdentityRuntimeTest, ProviderFailuresAddUpToTheRightError) {
  const ProfileDocument doc = Profile(alice_);
  const std::string cid = CID(doc);
  auto a = NewIdentity(), b = NewIdentity();
  const std::string ua = "https://a.example.com", ub = "https://b.example.com";
  // Starts each scenario from an empty store. Two different routes at epoch 2 would otherwise
  // conflict, and a profile kept by an earlier run would be served locally without asking a
  // provider.
  auto resolveWith = [&](std::vector<dht::UserRelayMailbox> mailboxes) {
    routes_->sets.clear();
    profiles_->rows.clear();
    asked_.clear();
    fallbacks_.clear();
    Stored(SignedRoute(alice_, 2, std::move(mailboxes), cid));
    return rt_->ResolveUser(ctx_, alice_.ServerPub());
  };
  // Every mailbox expired: the sentinel alone.
  auto none = resolveWith({{a.NodeID(), a.ServerPub(), ua, 1, kNow}});
  ASSERT_FALSE(none);
  // Compares the whole text, since a match by code would also accept an error with further causes
  // attached.
  EXPECT_EQ(none.error().Text(), errNoAuthorizedProfileProvider.text);

  // A relay that is not a profile provider conflicts, even when a later
  // provider fails for another reason.
  Provide(a, ua, {{}, std::nullopt}, false);
  Provide(b, ub, {{}, Forward(ForwardClassification::kPermanent, "mesh_profile_not_found", 404)});
  // The priorities 9 and 1 put the conflicting relay first, so the 404 that follows must not hide
  // the conflict.
  auto conflict =
      resolveWith({{a.NodeID(), a.ServerPub(), ua, 9, kNow + kDay}, {b.NodeID(), b.ServerPub(), ub, 1, kNow + kDay}});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(errAuthorizedProviderConflict)) << conflict.error().Text();

  // A profile of another owner.
  transport::AuthenticatedJSONOutcome foreign;
  // The body is consistent in itself, but its owner is not alice and its cid is not the one the
  // route names.
  foreign.result.body = ProviderAnswer(Profile(NewIdentity()));
  Provide(a, ua, foreign);
  auto other = resolveWith({{a.NodeID(), a.ServerPub(), ua, 9, kNow + kDay}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(errAuthorizedProviderConflict));

  // A relay whose identity is refused is passed over without a query.
  identities_->ads.clear();
  answers_.clear();
  auto refused = resolveWith({{a.NodeID(), a.ServerPub(), ua, 9, kNow + kDay}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errNoAuthorizedProfileProvider));
  // The reason for skipping the relay stays reachable next to the general error, so a caller can
  // tell a refused identity from an expired mailbox.
  EXPECT_TRUE(refused.error().Is(ErrRelayIdentityRejected));
  EXPECT_TRUE(fallbacks_.empty());
}

TEST_F(IdentityRuntimeTest, AWaitingResolutionEndsWhenTheRouteIsPublishedHere) {
  const ProfileDocument doc = Profile(alice_);
  // Held locally beforehand for two reasons: the publication below requires it, and the waiting
  // resolver can then finish without a provider.
  profiles_->Store(CID(doc), doc);
  std::atomic<bool> lookupStarted{false};
  // The network lookup hangs until its context ends.
  refreshHook_ = [&](const base::Context& ctx) {
    lookupStarted = true;
    ctx.Wait();
  };
  Build(true);
  // Begins as a failure, so a resolver that never stores its result cannot pass.
  base::Result<MeshUserResolution> got = base::Fail(base::Error("not run"));
  // The timeout bounds the test if the publication does not wake the resolver; the hook would
  // otherwise wait for good.
  std::thread resolver([&] { got = rt_->ResolveUser(ctx_.WithTimeout(std::chrono::seconds(30)), alice_.ServerPub()); });
  while (!lookupStarted || rt_->RouteWaiterCount() == 0) std::this_thread::yield();
  auto pub = rt_->PublishRouteWithReplication(ctx_, false, SignedRoute(alice_, 4, {Self()}, CID(doc)));
  ASSERT_FALSE(pub.err) << pub.err->Text();
  // The join has to come before got is read, because the resolver thread writes it without a lock.
  resolver.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->route.routeEpoch, 4u);
  // Waiter and slot must both be given back, or later resolutions would slowly run out of
  // capacity.
  EXPECT_EQ(rt_->RouteWaiterCount(), 0u);
  EXPECT_EQ(rt_->ActiveResolutions(), 0);
}

TEST_F(IdentityRuntimeTest, TheThirtyThirdResolutionWaitsForASlot) {
  std::atomic<int> inLookup{0};
  refreshHook_ = [&](const base::Context& ctx) {
    ++inLookup;
    ctx.Wait();
  };
  Build(true);
  // One shared cancelable context, so a single Cancel frees all the blocked lookups.
  const base::Context all = ctx_.WithCancel();
  std::vector<std::thread> running;
  for (int i = 0; i < kMaxConcurrentResolutions; ++i) {
    // Each thread keeps its slot for as long as its lookup is blocked. Asking for the same user
    // does not merge them, as the count that the loop below waits for shows.
    running.emplace_back([&] { (void)rt_->ResolveUser(all, alice_.ServerPub()); });
  }
  while (inLookup < kMaxConcurrentResolutions) std::this_thread::yield();
  // All slots are taken, so this call can do nothing but wait, and its 50 ms run out.
  auto late = rt_->ResolveUser(ctx_.WithTimeout(std::chrono::milliseconds(50)), alice_.ServerPub());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::ErrDeadlineExceeded)) << late.error().Text();
  // The count has not moved, so the late call gave up before it reached the lookup.
  EXPECT_EQ(inLookup, kMaxConcurrentResolutions);
  // Has to precede the joins, as the lookups return when their context ends.
  all.Cancel();
  for (auto& t : running) t.join();
  EXPECT_EQ(rt_->ActiveResolutions(), 0);
}

// ---- profile queries ----

TEST(ProfileQueryTest, ValidityWindowsAndHopRules) {
  const unsea::SigningIdentity origin = NewIdentity(), target = NewIdentity(), owner = NewIdentity();
  const dht::UserRelayMailbox mailbox{target.NodeID(), target.ServerPub(), "https://t.example.com", 1, kNow + kDay};
  const std::string cid(64, 'c');
  // A correctly signed query that no relay has advanced yet; tests vary its hop limit and creation
  // time.
  auto fresh = [&](int64_t hopLimit = 8, int64_t createdAt = kNow) {
    return NewProfileQuery(origin, owner.ServerPub(), hopLimit, mailbox, cid, At(createdAt)).value();
  };
  // Recomputes the ID and signature after a payload field was changed. The cast narrows the query
  // to its payload part, so fields outside it are not covered. Without this step a changed
  // lifetime would leave the old signature in place.
  auto resign = [&](ProfileQuery q) {
    const auto& p = static_cast<const ProfileQueryPayload&>(q);
    q.queryId = unsea::DomainHashHex(kProfileQueryDomain, p).value();
    q.originSignature = origin.Sign(kProfileQueryDomain, p).value();
    return q;
  };
  struct Case {
    const char* name;
    ProfileQuery q;
    int64_t now;
    int64_t maxHops;
    const base::ErrorCode* want = nullptr;
  };
  ProfileQuery noVisited = fresh();
  // Removes the list itself, which is a different thing from an empty one.
  noVisited.visited.reset();
  ProfileQuery life20000 = fresh();
  life20000.expiresAt = life20000.createdAt + 20000;
  ProfileQuery life20001 = fresh();
  life20001.expiresAt = life20001.createdAt + 20001;
  // Advanced by the origin and then by the target, so the target already appears among the visited
  // relays.
  ProfileQuery visitsTarget = AdvanceProfileQuery(origin.NodeID(), fresh()).value();
  visitsTarget = AdvanceProfileQuery(target.NodeID(), visitsTarget).value();
  ProfileQuery hugeBudget = AdvanceProfileQuery(origin.NodeID(), fresh()).value();
  // Nothing can be added to this value without overflowing, and the query still has to end in the
  // hop budget error.
  hugeBudget.remainingHops = std::numeric_limits<int64_t>::max();  // not signed: any relay can set it
  ProfileQuery tampered = fresh();
  tampered.profileCid = std::string(64, 'd');
  // The windows are exact: 60 seconds ahead passes and 61 fails, a lifetime of 20000 ms passes and
  // 20001 fails. A query made at kNow is over at kNow + 20000 itself, so its end is exclusive.
  const std::vector<Case> cases = {
      {"fresh, not advanced", fresh(), kNow, 8, nullptr},
      {"advanced by the origin", AdvanceProfileQuery(origin.NodeID(), fresh()).value(), kNow, 8, nullptr},
      {"no visited list", noVisited, kNow, 8, &errProfileQueryHopBudget},
      {"created 60 s ahead", fresh(8, kNow + 60000), kNow, 8, nullptr},
      {"created 61 s ahead", fresh(8, kNow + 61000), kNow, 8, &errProfileQueryLifetime},
      {"lifetime 20000 ms", resign(life20000), kNow, 8, nullptr},
      {"lifetime 20001 ms", resign(life20001), kNow, 8, &errProfileQueryLifetime},
      {"expired", fresh(), kNow + 20000, 8, &errProfileQueryLifetime},
      {"hop limit above this relay's setting", fresh(9), kNow, 8, &errProfileQueryLifetime},
      {"visited names the target", visitsTarget, kNow, 8, &errProfileQueryVisited},
      {"hop budget at the int64 limit", hugeBudget, kNow, 8, &errProfileQueryHopBudget},
      {"payload changed after signing", tampered, kNow, 8, &errProfileQuerySignature},
  };
  for (const auto& c : cases) {
    auto st = ValidateProfileQuery(At(c.now), c.maxHops, c.q);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Text();
    }
  }
  // With a limit of 1, the origin's own step uses the whole budget and leaves 0, so the next relay
  // cannot advance it.
  ProfileQuery last = fresh(1);
  last = AdvanceProfileQuery(origin.NodeID(), last).value();
  EXPECT_EQ(last.remainingHops, 0);
  EXPECT_TRUE(AdvanceProfileQuery(NewIdentity().NodeID(), last).error().Is(errProfileQueryExhausted));
  EXPECT_TRUE(AdvanceProfileQuery(origin.NodeID(), fresh()).has_value());
  // A relay that is already in the visited list may not advance the query a second time.
  EXPECT_TRUE(AdvanceProfileQuery(origin.NodeID(), AdvanceProfileQuery(origin.NodeID(), fresh()).value())
                  .error()
                  .Is(errProfileQueryLoop));
}

}  // namespace
}  // namespace qel::mesh::identity
