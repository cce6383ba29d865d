// The outbox dispatcher over the real outbox: route checks after failed
// mailbox deliveries, row rewrites for a newer route, and route jobs.

#include "qel/mesh/delivery/outbox_dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::mesh::delivery {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using outbox::OutboxEntry;

class ScriptedDeliverer final : public outbox::OutboxDeliverer {
 public:
  std::function<base::Status(const OutboxEntry&)> fn;
  int calls = 0;
  base::Status Deliver(const base::Context&, const OutboxEntry& entry) override {
    ++calls;
    return fn(entry);
  }
};

class OutboxDispatcherTest : public DeliveryStoreTest {
 protected:
  unsea::SigningIdentity t_ = NewIdentity(), u_ = NewIdentity();
  std::shared_ptr<ScriptedRouteReader> routes_ = std::make_shared<ScriptedRouteReader>();
  std::shared_ptr<ScriptedDeliverer> direct_ = std::make_shared<ScriptedDeliverer>();
  std::unique_ptr<MeshOutboxDispatcher> dispatcher_;

  void SetUp() override {
    DeliveryStoreTest::SetUp();
    parts_.routes = routes_;
    Compose();
    dispatcher_ = std::make_unique<MeshOutboxDispatcher>(routing_, direct_, clock_);
  }

  dht::DHTRecord Route(uint64_t epoch, const std::vector<const unsea::SigningIdentity*>& mailboxes) {
    std::vector<dht::UserRelayMailbox> m;
    for (const unsea::SigningIdentity* id : mailboxes) m.push_back(Mailbox(*id, "https://1.1.1.1", kT0 + 3'600'000));
    return RouteRecord(owner_, epoch, m);
  }
  static dht::UserRelayRouteRecord Decoded(const dht::DHTRecord& record) {
    dht::UserRelayRouteRecord r;
    EXPECT_TRUE(unsea::DecodeStrictJSON(record.payload.text, r));
    return r;
  }
  outbox::OutboxQuotaScope Scope() {
    return outbox::NewOutboxQuotaScope(sender_.ServerPub(), owner_.ServerPub(), "10.1.2.3").value();
  }
  // The content's leased row for target under the route.
  OutboxEntry LeasedRow(const MeshEnvelopeContent& c, const dht::DHTRecord& route,
                        const unsea::SigningIdentity& target) {
    auto routed = routing_->EnqueueResolvedMeshDMWithQuota(ctx_, kT0Time, c, Decoded(route), Scope());
    EXPECT_TRUE(routed) << routed.error().Text();
    auto claimed = outbox_->Claim(ctx_, "w", 30s, 100).value();
    for (const OutboxEntry& e : claimed) {
      if (e.envelopeID == c.envelopeId && e.targetNodeID == target.NodeID()) return e;
    }
    ADD_FAILURE() << "no row claimed for the target";
    return {};
  }
  // The content's row of a route job for the owner's mailbox route.
  OutboxEntry RouteJob(const MeshEnvelopeContent& c) {
    OutboxEntry job;
    job.envelopeID = c.envelopeId;
    job.payloadHash = c.envelopeId;
    job.targetType = "mailbox_route";
    job.targetNodeID = dht::UserRelayRouteKey(owner_.ServerPub()).value();
    job.quotaScope = Scope();
    job.payload = base::EncodeJSON(c).value();
    return job;
  }
  MeshEnvelopeContent Content(std::string messageId) {
    ContentFields f;
    f.messageId = std::move(messageId);
    return MakeContent(sender_, owner_.ServerPub(), f);
  }
  static std::string CodeOf(const base::Status& st) {
    if (st) return "";
    const auto* e = st.error().As<outbox::OutboxDeliveryError>();
    return e ? e->code + (e->permanent ? " (permanent)" : "") : st.error().Text();
  }
  int64_t Rows(const MeshEnvelopeContent& c, const unsea::SigningIdentity& target) {
    return Count("SELECT count(*) FROM mesh_ingress_outbox WHERE envelope_id = $1 AND target_node_id = $2",
                 {c.envelopeId, target.NodeID()});
  }
};

TEST_F(OutboxDispatcherTest, FailuresACurrentRouteCannotCureAreReturnedAsTheyCame) {
  const dht::DHTRecord route = Route(5, {&t_});
  routes_->Put(route);
  routes_->PutRefreshed(route);
  const OutboxEntry first = LeasedRow(Content("a"), route, t_);
  const OutboxEntry second = LeasedRow(Content("b"), route, t_);
  struct Case {
    std::string name;
    base::Error failure;
    const OutboxEntry* row;
    int refreshes;  // after the case
    int gets;       // more route reads than before
  };
  for (const Case& tc : std::vector<Case>{
           // Refreshed once, the same route found: retried as it failed.
           {"unreachable", outbox::NewOutboxDeliveryError("target_unreachable", false, "down"), &first, 1, 2},
           // Another row of the recipient within the second: no new refresh.
           {"unreachable again", outbox::NewOutboxDeliveryError("target_unreachable", false, "down"), &second, 1, 2},
           {"permanent", outbox::NewOutboxDeliveryError("target_unreachable", true, "gone"), &first, 1, 0},
           {"not a route code", outbox::NewOutboxDeliveryError("delivery_timeout", false, "slow"), &first, 1, 0},
           {"not coded", base::Error("plain"), &first, 1, 0},
       }) {
    direct_->fn = [&](const OutboxEntry&) { return base::Fail(tc.failure); };
    const int gets = routes_->gets;
    base::Status st = dispatcher_->Deliver(ctx_, *tc.row);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().Text(), tc.failure.Text()) << tc.name;
    EXPECT_EQ(routes_->refreshCalls, tc.refreshes) << tc.name;
    EXPECT_EQ(routes_->gets - gets, tc.gets) << tc.name;
  }
  // A success is a success.
  direct_->fn = [](const OutboxEntry&) { return base::Ok(); };
  EXPECT_TRUE(dispatcher_->Deliver(ctx_, first));
}

TEST_F(OutboxDispatcherTest, AThrowingRefreshLeavesNothingInFlight) {
  const dht::DHTRecord route = Route(5, {&t_});
  routes_->Put(route);
  routes_->PutRefreshed(route);
  const OutboxEntry row = LeasedRow(Content("a"), route, t_);
  direct_->fn = [](const OutboxEntry&) {
    return base::Status(base::Fail(outbox::NewOutboxDeliveryError("target_unreachable", false, "down")));
  };
  routes_->refreshThrows = true;
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, row)), "route_refresh_failed");
  // The next check refreshes at once instead of waiting for the first
  // (which would end it with its context's error).
  routes_->refreshThrows = false;
  const base::Context bounded = ctx_.WithTimeout(60s);
  base::Status st = dispatcher_->Deliver(bounded, row);
  EXPECT_EQ(CodeOf(st), "target_unreachable") << st.error().Text();
  EXPECT_EQ(routes_->refreshCalls, 2);
}

TEST_F(OutboxDispatcherTest, NewerRouteRewritesTheRowOrEndsIt) {
  const dht::DHTRecord five = Route(5, {&t_});
  const MeshEnvelopeContent kept = Content("kept"), dropped = Content("dropped");
  const OutboxEntry keptRow = LeasedRow(kept, five, t_);
  const OutboxEntry droppedRow = LeasedRow(dropped, five, t_);
  direct_->fn = [](const OutboxEntry&) {
    return base::Fail(outbox::NewOutboxDeliveryError("target_unreachable", false, "down"));
  };

  // Epoch 6 still lists T (and U): the row now carries epoch 6, U gets its
  // own row.
  routes_->Put(Route(6, {&t_, &u_}));
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, keptRow)), "route_refreshed");
  auto rewritten = outbox_->Get(ctx_, {kept.envelopeId, "mailbox", t_.NodeID()}).value();
  MeshEnvelope e = DecodeMeshEnvelope(rewritten.payload).value();
  EXPECT_EQ(e.transit.routeEpoch, 6u);
  EXPECT_EQ(e.transit.visited, std::vector<std::string>{relay_.id.NodeID()});
  EXPECT_EQ(Rows(kept, u_), 1);

  // Epoch 7 lists only U: the row ends, U carries the envelope.
  routes_->Put(Route(7, {&u_}));
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, droppedRow)), "route_superseded (permanent)");
  EXPECT_EQ(Rows(dropped, u_), 1);
  EXPECT_EQ(routes_->refreshCalls, 0);

  // An envelope routed under a newer epoch than this relay knows: refreshed,
  // and still epoch 7 after it, so the failure stands.
  const dht::DHTRecord nine = Route(9, {&u_});
  const MeshEnvelopeContent ahead = Content("ahead");
  const OutboxEntry aheadRow = LeasedRow(ahead, nine, u_);
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, aheadRow)), "target_unreachable");
  EXPECT_EQ(routes_->refreshCalls, 1);
}

TEST_F(OutboxDispatcherTest, RouteJobs) {
  const MeshEnvelopeContent c = Content("job");
  const OutboxEntry job = RouteJob(c);

  // No route anywhere yet: retried later.
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, job)), "route_unresolved");

  OutboxEntry unbound = job;
  unbound.payloadHash = std::string(64, 'a');
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, unbound)), "route_job_binding_invalid (permanent)");
  OutboxEntry otherKey = job;
  otherKey.targetNodeID = std::string(64, 'b');
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, otherKey)), "route_job_binding_invalid (permanent)");
  OutboxEntry garbled = job;
  garbled.payload = "{}";
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, garbled)), "route_job_payload_invalid (permanent)");
  OutboxEntry group = job;
  group.targetType = "group_home_route";
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, group)), "group_ingress_unavailable");
  // Once the Group V2 ingress is registered, its answer is the row's.
  struct Ingress final : outbox::OutboxDeliverer {
    std::vector<std::string> seen;
    base::Status Deliver(const base::Context&, const OutboxEntry& e) override {
      seen.push_back(e.targetType);
      return base::Fail(outbox::NewOutboxDeliveryError("home_unreachable", false, std::nullopt));
    }
  };
  auto ingress = std::make_shared<Ingress>();
  dispatcher_->deliverers().Register(outbox::kOutboxTargetGroupHomeRoute, ingress);
  EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_, group)), "home_unreachable");
  EXPECT_EQ(ingress->seen, std::vector<std::string>{"group_home_route"});

  // This relay and T are the mailboxes: stored here during the expansion,
  // a row for T.
  routes_->Put(RouteRecord(owner_, 3, {Self(), Mailbox(t_, "https://1.1.1.1", kT0 + 3'600'000)}));
  EXPECT_TRUE(dispatcher_->Deliver(ctx_, job));
  EXPECT_EQ(Count("SELECT count(*) FROM dm_messages WHERE owner_pub = $1", {owner_.ServerPub()}), 1);
  EXPECT_EQ(Rows(c, t_), 1);
  EXPECT_EQ(direct_->calls, 0);
}

// A DHT reader whose resolutions wait at a gate, as a lookup queued behind
// a peer's DHT budget does. Nothing counts as resolved lately, so a route job
// always has to look up or reuse a lookup of its own.
class GatedRouteReader final : public MeshUserRouteReader {
 public:
  std::map<std::string, dht::DHTRecordRead> stored;
  std::optional<base::Error> resolveErr;
  int resolves = 0;

  base::Result<dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view key,
                                       MeshTime) override {
    std::lock_guard lock(mu_);
    auto it = stored.find(std::string(key));
    return it == stored.end() ? dht::DHTRecordRead{} : it->second;
  }
  bool offersRefresh() const override { return true; }
  base::Result<dht::DHTRecordRead> GetResolved(const base::Context&, std::string_view, std::string_view,
                                               MeshTime) override {
    return dht::DHTRecordRead{};
  }
  base::Result<dht::DHTRecordRead> Resolve(const base::Context& ctx, std::string_view type, std::string_view key,
                                           MeshTime now) override {
    {
      std::unique_lock lock(mu_);
      ++resolves;
      const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + 60s);
      if (!cv_.wait_until(lock, deadline, [&] { return open_; })) return base::Fail(base::ErrDeadlineExceeded);
      if (resolveErr) return base::Fail(*resolveErr);
    }
    return Get(ctx, type, key, now);
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  int Resolves() {
    std::lock_guard lock(mu_);
    return resolves;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RouteJobLookupTest : public OutboxDispatcherTest {
 protected:
  std::shared_ptr<GatedRouteReader> gated_ = std::make_shared<GatedRouteReader>();

  void SetUp() override {
    OutboxDispatcherTest::SetUp();
    parts_.routes = gated_;
    Compose();
    dispatcher_ = std::make_unique<MeshOutboxDispatcher>(routing_, direct_, clock_);
    const dht::DHTRecord route = Route(5, {&t_});
    gated_->stored[route.key] = dht::DHTRecordRead{{route, {}}, true, false};
  }
  void TearDown() override {
    gated_->SetOpen(true);
    dispatcher_.reset();
    OutboxDispatcherTest::TearDown();
  }
  // Queued now: the lookup table answers by the time a job was queued.
  OutboxEntry Job(const MeshEnvelopeContent& c) {
    OutboxEntry job = RouteJob(c);
    job.createdAt = FromUnixMilli(clock_->NowMillis());
    return job;
  }
  // The attempt's outcome once its lookup has ended: a busy machine may
  // not finish even an open lookup within the short wait, and the outbox
  // tries such a job again as this does.
  base::Status Settled(const OutboxEntry& job) {
    base::Status st = dispatcher_->Deliver(ctx_, job);
    testsupport::WaitUntil([&] {
      if (CodeOf(st) == "route_unresolved") st = dispatcher_->Deliver(ctx_, job);
      return CodeOf(st) != "route_unresolved";
    });
    return st;
  }
  void AwaitLookups() {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return dispatcher_->RunningRouteLookups() == 0; }));
  }
};

TEST_F(RouteJobLookupTest, AJobGivesItsSlotBackWhileItsLookupWaitsAndOneLookupServesTheJobsQueuedBeforeIt) {
  const MeshEnvelopeContent a = Content("a"), b = Content("b");
  const OutboxEntry jobA = Job(a), jobB = Job(b);

  // The lookup is held up: both jobs end as retryable within the short
  // wait, and the second joins the first one's lookup. A job that waited
  // for the lookup instead would end with its context's error or the
  // lookup's (its own deadline is shorter than the job's here).
  for (const OutboxEntry* job : {&jobA, &jobB}) {
    EXPECT_EQ(CodeOf(dispatcher_->Deliver(ctx_.WithTimeout(kRouteJobLookupTimeout + 60s), *job)), "route_unresolved");
  }
  EXPECT_EQ(gated_->Resolves(), 1);
  EXPECT_EQ(Rows(a, t_), 0);

  gated_->SetOpen(true);
  AwaitLookups();
  // Long after the lookup, past the 10 s a resolution stays fresh: it was
  // fresh when both jobs were queued, so it answers them without another.
  clock_->Advance(60'000);
  EXPECT_TRUE(dispatcher_->Deliver(ctx_, jobB));
  EXPECT_TRUE(dispatcher_->Deliver(ctx_, jobA));
  EXPECT_EQ(Rows(a, t_), 1);
  EXPECT_EQ(Rows(b, t_), 1);
  EXPECT_EQ(gated_->Resolves(), 1);

  // A job queued after the answer went stale needs a lookup of its own.
  const MeshEnvelopeContent c = Content("c");
  EXPECT_TRUE(Settled(Job(c)));
  EXPECT_EQ(gated_->Resolves(), 2);
  EXPECT_EQ(Rows(c, t_), 1);
}

TEST_F(RouteJobLookupTest, AFailedLookupIsNotReused) {
  gated_->SetOpen(true);
  gated_->resolveErr = base::Error("peer unreachable");
  const OutboxEntry job = Job(Content("a"));
  EXPECT_EQ(CodeOf(Settled(job)), "route_store_unavailable");
  AwaitLookups();
  gated_->resolveErr.reset();
  EXPECT_TRUE(Settled(job));
  EXPECT_EQ(gated_->Resolves(), 2);
}

}  // namespace
}  // namespace qel::mesh::delivery
