/*
 * Moves Group Home batches from the outbox to their Inboxes and keeps their plans and routes
 * current. Run starts a ClaimLoop with two planning lanes; they plan the applications that are due
 * and wake the loop, which claims rows under a lease and gives each to ProcessClaimed on its own
 * thread. A finished task posts a completion that frees its place. Route refreshes run on detached
 * threads and put planning forward when a route changed. Shutdown has a fixed order: cancel, join
 * lanes and tasks, hand back leases, then wait for the refreshes, which use this object.
 */
#include "qel/groupv2/delivery/home_delivery_dispatcher.hpp"

#include <algorithm>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "qel/base/diagnostics.hpp"
#include "qel/base/log.hpp"
#include "qel/groupv2/delivery/delivery_rules.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/record_reader.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Status;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kDefaultLease = std::chrono::seconds(120);
constexpr std::chrono::nanoseconds kMaxLease = std::chrono::minutes(15);
constexpr int kDefaultClaimLimit = 10;
constexpr int kMaxStoreLimit = 100;
constexpr int kDefaultMaxConcurrent = 4;
constexpr int kDefaultPlanningLimit = 20;
constexpr std::chrono::nanoseconds kDefaultPlanningRefresh = std::chrono::seconds(60);
constexpr std::chrono::nanoseconds kDefaultClockSkew = std::chrono::minutes(5);
constexpr int64_t kRouteRefreshIntervalMs = 30'000;
constexpr size_t kMaxRouteRefreshKeys = 4096;
constexpr std::string_view kDeliveryRouteType = "GroupDeliveryRouteRecordV1";
// Relays sharing the database may stop at any time: their leases are
// looked at again this often.
constexpr std::chrono::seconds kTakeBackEvery{30};
constexpr std::chrono::seconds kHandBackTimeout{5};

// Passes calls on unchanged, so the dispatcher depends on the outbox interface and not on the
// store. Shared ownership keeps the store alive as long as the adapter.
class StoreOutbox final : public GroupHomeDeliveryOutbox {
 public:
  explicit StoreOutbox(std::shared_ptr<HomeDeliveryStore> s) : s_(std::move(s)) {}
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimDeliveryOutbox(const Context& ctx, mesh::MeshTime now,
                                                                        std::chrono::nanoseconds lease, int limit,
                                                                        const std::vector<std::string>& excluded,
                                                                        int perTarget) override {
    return s_->ClaimDeliveryOutbox(ctx, now, lease, limit, excluded, perTarget);
  }
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimLocalDeliveryOutbox(const Context& ctx, mesh::MeshTime now,
                                                                             std::chrono::nanoseconds lease, int limit,
                                                                             std::string_view node) override {
    return s_->ClaimLocalDeliveryOutbox(ctx, now, lease, limit, node);
  }
  base::Result<std::vector<HomeDeliveryOutboxItem>> ClaimFreshDeliveryOutbox(
      const Context& ctx, mesh::MeshTime now, std::chrono::nanoseconds lease, int limit,
      const std::vector<std::string>& excluded) override {
    return s_->ClaimFreshDeliveryOutbox(ctx, now, lease, limit, excluded);
  }
  base::Result<int64_t> HandBackDeliveryLeases(const Context& ctx, mesh::MeshTime now) override {
    return s_->HandBackDeliveryLeases(ctx, now);
  }
  base::Result<int64_t> TakeBackDeliveryLeases(const Context& ctx, mesh::MeshTime now) override {
    return s_->TakeBackDeliveryLeases(ctx, now);
  }
  base::Result<std::vector<HomeDeliveryPlanningCandidate>> ListApplicationsForPlanningLane(const Context& ctx,
                                                                                           mesh::MeshTime now,
                                                                                           int limit,
                                                                                           bool fresh) override {
    return s_->ListApplicationsForPlanningLane(ctx, now, limit, fresh);
  }
  base::Result<HomeDeliveryPlan> Plan(const Context& ctx, std::string_view g, uint64_t seq,
                                      mesh::MeshTime now) override {
    return s_->Plan(ctx, g, seq, now);
  }
  Status RecordPlanningResult(const Context& ctx, std::string_view g, uint64_t seq, bool retry, std::string_view code,
                              mesh::MeshTime next, mesh::MeshTime now) override {
    return s_->RecordPlanningResult(ctx, g, seq, retry, code, next, now);
  }
  Status SchedulePlanningNow(const Context& ctx, std::string_view g, uint64_t seq, mesh::MeshTime now) override {
    return s_->SchedulePlanningNow(ctx, g, seq, now);
  }
  Status ScheduleOwnerPlanningNow(const Context& ctx, std::string_view owner, mesh::MeshTime now) override {
    return s_->ScheduleOwnerPlanningNow(ctx, owner, now);
  }
  base::Result<int64_t> RetryReachableInbox(const Context& ctx, std::string_view node, mesh::MeshTime now) override {
    return s_->RetryReachableInbox(ctx, node, now);
  }
  base::Result<bool> RecordUnchangedPlan(const Context& ctx, std::string_view g, uint64_t seq, mesh::MeshTime next,
                                         mesh::MeshTime now) override {
    return s_->RecordUnchangedPlan(ctx, g, seq, next, now);
  }
  Status RetryClaimedDelivery(const Context& ctx, std::string_view batchID, std::string_view token,
                              std::string_view code, mesh::MeshTime next, mesh::MeshTime now) override {
    return s_->RetryClaimedDelivery(ctx, batchID, token, code, next, now);
  }
  base::Result<HomeDeliveryBatchState> MarkBatchDurable(const Context& ctx, const GroupInboxDurableReceipt& receipt,
                                                        mesh::MeshTime now) override {
    return s_->MarkBatchDurable(ctx, receipt, now);
  }

 private:
  std::shared_ptr<HomeDeliveryStore> s_;
};

class ReaderRefresher final : public GroupRouteRefresher {
 public:
  explicit ReaderRefresher(std::shared_ptr<mesh::dht::DHTBackedRecordReader> r) : r_(std::move(r)) {}
  base::Result<mesh::dht::DHTRecordRead> Refresh(const Context& ctx, std::string_view type, std::string_view key,
                                                 mesh::MeshTime now) override {
    return r_->Refresh(ctx, type, key, now);
  }

 private:
  std::shared_ptr<mesh::dht::DHTBackedRecordReader> r_;
};

std::string GroupSeqText(const HomeDeliveryPlanningCandidate& c) { return fmt::format("{}/{}", c.groupID, c.groupSeq); }

}  // namespace

// Null in gives null out: an adapter around a null store would pass the check in Create and crash
// at the first claim.
std::shared_ptr<GroupHomeDeliveryOutbox> groupHomeDeliveryOutbox(std::shared_ptr<HomeDeliveryStore> store) {
  if (!store) return nullptr;
  return std::make_shared<StoreOutbox>(std::move(store));
}

// A null result switches route refreshes off, because ScheduleRouteKeys does nothing without a
// refresher.
std::shared_ptr<GroupRouteRefresher> groupRouteRefresher(std::shared_ptr<mesh::dht::DHTBackedRecordReader> reader) {
  if (!reader) return nullptr;
  return std::make_shared<ReaderRefresher>(std::move(reader));
}

// The result that one refresh shares with callers waiting on the same key. Its fields are read and
// written under routeRefreshMu_, and done is set together with the result.
struct GroupHomeDeliveryDispatcher::RefreshCall {
  bool done = false;
  bool changed = false;
  std::optional<Error> err;
};

// ---- construction and life ----

base::Result<std::shared_ptr<GroupHomeDeliveryDispatcher>> GroupHomeDeliveryDispatcher::Create(
    std::shared_ptr<GroupHomeDeliveryOutbox> outbox, std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver,
    std::shared_ptr<const mesh::transport::RelayIdentityVerifier> identity,
    std::shared_ptr<GroupAuthenticatedJSONClient> client, GroupHomeDeliveryDispatcherOptions o) {
  if (!outbox) return Fail("Group Home delivery dispatcher requires an outbox");
  if (!resolver || !identity) return Fail("Group Home delivery dispatcher requires relay identity resolution");
  if (!client) return Fail("Group Home delivery dispatcher requires an authenticated mesh client");
  // Zero or negative means unset for the durations and limits below. Upper bounds are tested after
  // the default is filled in.
  if (o.pollInterval <= std::chrono::nanoseconds::zero()) o.pollInterval = kDefaultPollInterval;
  if (o.leaseDuration <= std::chrono::nanoseconds::zero()) o.leaseDuration = kDefaultLease;
  if (o.leaseDuration > kMaxLease) return Fail("Group Home delivery dispatcher lease exceeds the store boundary");
  if (o.claimLimit <= 0) o.claimLimit = kDefaultClaimLimit;
  if (o.claimLimit > kMaxStoreLimit)
    return Fail("Group Home delivery dispatcher claim limit exceeds the store boundary");
  if (o.maxConcurrent <= 0) o.maxConcurrent = kDefaultMaxConcurrent;
  // With claimLimit 3 and maxConcurrent left at the default 4, three lanes run. ClaimGeneral asks
  // for no more than maxConcurrent_ rows, so this keeps its claims within claimLimit and the
  // store's 100.
  o.maxConcurrent = std::min(o.maxConcurrent, o.claimLimit);
  if (o.planningLimit <= 0) o.planningLimit = kDefaultPlanningLimit;
  if (o.planningLimit > kMaxStoreLimit) {
    return Fail("Group Home delivery dispatcher planning limit exceeds the store boundary");
  }
  if (o.planningRefresh <= std::chrono::nanoseconds::zero()) o.planningRefresh = kDefaultPlanningRefresh;
  if (o.clockSkew <= std::chrono::nanoseconds::zero()) o.clockSkew = kDefaultClockSkew;
  // The local shortcut hands batches to this relay's own Inbox, so it needs
  // every part or none.
  const int localParts = int(!o.localNodeID.empty()) + int(!o.localServerPub.empty()) +
                         int(o.localDeliveryRoutes != nullptr) + int(o.localInbox != nullptr);
  // Later code tests localInbox_ or localDeliveryRoutes_ alone and relies on this check for the
  // rest of the identity.
  if (localParts != 0 && localParts != 4) {
    return Fail("Group Home local Inbox delivery requires a complete local identity and stores");
  }

  std::shared_ptr<GroupHomeDeliveryDispatcher> d(new GroupHomeDeliveryDispatcher());
  d->outbox_ = std::move(outbox);
  d->resolver_ = std::move(resolver);
  d->identity_ = std::move(identity);
  d->client_ = std::move(client);
  d->clock_ = o.clock ? std::move(o.clock) : base::DefaultClock();
  d->random_ = o.random ? std::move(o.random) : base::DefaultRandom();
  d->pollInterval_ = o.pollInterval;
  d->leaseDuration_ = o.leaseDuration;
  d->planningRefresh_ = o.planningRefresh;
  d->clockSkew_ = o.clockSkew;
  d->claimLimit_ = o.claimLimit;
  d->maxConcurrent_ = o.maxConcurrent;
  d->planningLimit_ = o.planningLimit;
  d->advertisementPolicy_ = std::move(o.advertisementPolicy);
  d->routeRefresh_ = std::move(o.routeRefresh);
  d->localNodeID_ = std::move(o.localNodeID);
  d->localServerPub_ = std::move(o.localServerPub);
  d->localDeliveryRoutes_ = std::move(o.localDeliveryRoutes);
  d->localInbox_ = std::move(o.localInbox);
  // One Inbox relay holds at most half of the general lanes, and one lane
  // while it does not answer, so that one that falls silent mid-stream
  // leaves lanes to the others before its first attempt has timed out. No
  // token budget: an Inbox that is asked too much answers 429 itself.
  mesh::outbox::OutboxTargetPacerOptions pacing;
  pacing.clock = d->clock_;
  pacing.rate = 1e9;
  pacing.burst = 1e9;
  // Four lanes give 2 and ten give 5, while one to three lanes are lifted to 2 by the floor.
  pacing.maxInFlight = std::max(2, d->maxConcurrent_ / 2);
  d->pacer_ = std::make_unique<mesh::outbox::OutboxTargetPacer>(std::move(pacing));
  d->onError_ = o.onError ? std::move(o.onError)
                          : [](const Error& err) { base::Logf("Group Home delivery cycle failed: {}", err.Text()); };
  return d;
}

// The worker goes first, because Run can still start route refreshes. The wait then covers those
// detached threads, which hold a plain this pointer and use its members until they count
// themselves out.
GroupHomeDeliveryDispatcher::~GroupHomeDeliveryDispatcher() {
  thread_.reset();
  WaitForRouteRefreshes();
}

void GroupHomeDeliveryDispatcher::Start() {
  if (!thread_) {
    thread_ = GroupDispatcherWorker("Group Home delivery dispatcher", [this](const Context& ctx) { return Run(ctx); });
  }
  thread_->Start();
}

Status GroupHomeDeliveryDispatcher::Close(const Context& ctx) {
  if (!thread_) return Ok();
  return thread_->Close(ctx);
}

mesh::MeshTime GroupHomeDeliveryDispatcher::NowMillis() const { return GroupMillisNow(*clock_); }

// Dropped once the context has ended, as calls cut off by a shutdown would fail for that reason
// alone.
void GroupHomeDeliveryDispatcher::Report(const Context& ctx, const Error& err) const {
  if (!ctx.Done()) onError_(err);
}

void GroupHomeDeliveryDispatcher::TakeBackLeases(const Context& ctx) {
  auto taken = outbox_->TakeBackDeliveryLeases(ctx, NowMillis());
  if (!taken) {
    Report(ctx, taken.error().Wrap("take back Group Home delivery leases"));
  } else if (*taken > 0) {
    base::Logf("Group Home delivery: {} leased rows of stopped relays taken back", *taken);
  }
}

// Run's context is already cancelled here, so the call gets a background context, with a 5 s limit
// to bound the shutdown. It calls onError_ directly, since a failure at this point should not be
// dropped the way Report drops it.
void GroupHomeDeliveryDispatcher::HandBackLeases() {
  const Context ctx = Context::Background().WithTimeout(kHandBackTimeout);
  if (auto given = outbox_->HandBackDeliveryLeases(ctx, NowMillis()); !given) {
    onError_(given.error().Wrap("hand back Group Home delivery leases"));
  }
}

// Brings forward the rows waiting for an Inbox that can be reached again. This relay's own id is
// ignored, and the pacer hears of every other contact, even when Reached then ends the call before
// the store is asked.
void GroupHomeDeliveryDispatcher::OnPeerReachable(const Context& ctx, std::string_view nodeID) {
  if (nodeID.empty() || nodeID == localNodeID_) return;
  pacer_->Reachable(std::string(nodeID));
  if (!reachability_.Reached(nodeID)) return;
  auto due = outbox_->RetryReachableInbox(ctx, nodeID, NowMillis());
  if (!due) {
    Report(ctx, due.error().Wrap("retry Group Home deliveries to a reachable Inbox"));
    // Not done: the next call that reaches it tries again.
    reachability_.Failed(nodeID, "target_unreachable");
    return;
  }
  if (*due > 0) Wake();
}

// ---- the claim loop ----

namespace {

// Held by shared pointer in the loop, its tasks and the callbacks, so a late notification finds it
// alive. A completion carries the task id, its lane and the error if there was one.
struct LoopEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint64_t, std::pair<std::string, std::optional<Error>>>> completions;
  void Notify() {
    // Taking the lock keeps the signal from falling between the waiter's test and its sleep, where
    // it would be lost until the poll time.
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

}  // namespace

// One run of the claim loop: the planning lanes, the delivery tasks in
// flight per lane, and the steps of each pass in the order run takes them.
class GroupHomeDeliveryDispatcher::ClaimLoop {
 public:
  ClaimLoop(GroupHomeDeliveryDispatcher& d, const Context& ctx)
      : d_(d), ctx_(ctx), onCancel_(ctx.OnCancel([events = events_] { events->Notify(); })) {
    // The lanes start in the body, once the members are ready. Each works on a copy of its wake
    // queue, through which run reaches it.
    lanes_.emplace_back([&d, ctx, w = laneWakes_[0]] { d.RunLane(ctx, "fresh", w); });
    lanes_.emplace_back([&d, ctx, w = laneWakes_[1]] { d.RunLane(ctx, "retry", w); });
  }

  // Passes until the context ends.
  void run() {
    for (;;) {
      AwaitEvent();
      // Settling first frees the places that the claims below fill in the same pass.
      SettleCompletions();
      // Taken before the claims, so a wake that arrives while they run stays pending and starts
      // another pass.
      const bool woken = d_.wake_.TryTake();
      if (ctx_.Done()) break;
      if (woken) {
        // Lanes offer a wake themselves when they list something, so loop and lanes keep prompting
        // each other until the lists come back empty.
        for (const auto& w : laneWakes_) w.Offer();
      }
      if (Steady::now() >= takeBackAt_) {
        d_.TakeBackLeases(ctx_);
        takeBackAt_ = Steady::now() + kTakeBackEvery;
      }
      // One reading of the time serves the three claims. Their order matters to the pacer: Begin
      // for a fresh row is called before ClaimGeneral asks who is blocked.
      const mesh::MeshTime now = d_.NowMillis();
      ClaimLocal(now);
      ClaimFresh(now);
      ClaimGeneral(now);
      d_.lastDispatchAt_.store(d_.clock_->NowMillis());
      TraceClaimed();
      pollAt_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(d_.pollInterval_);
    }
  }

  // Once the context is cancelled: the lanes first, then the tasks.
  void join() {
    // Destroying a jthread joins it, but neither lanes nor tasks watch its stop token; they end
    // through the context, which must be cancelled before this call.
    lanes_.clear();
    tasks_.clear();
  }

 private:
  // Until the poll time, a completion, a wake or the end of the context.
  void AwaitEvent() {
    // Subscribed before mu is taken, because the callback locks mu itself. A wake that came
    // earlier is caught by the Pending test.
    base::WakeSubscription onWake = d_.wake_.OnWake([events = events_] { events->Notify(); });
    std::unique_lock lock(events_->mu);
    events_->cv.wait_until(lock, pollAt_, [&] {
      return ctx_.Done() || !events_->completions.empty() || d_.wake_.Pending() || Steady::now() >= pollAt_;
    });
  }

  // Joins the tasks that ended and frees their lanes; their errors are
  // reported.
  void SettleCompletions() {
    decltype(events_->completions) done;
    {
      std::lock_guard lock(events_->mu);
      // Emptied in one swap, so the joins below run without the lock that other finishing tasks
      // need.
      done.swap(events_->completions);
    }
    for (auto& [id, completion] : done) {
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        it->second.join();
        tasks_.erase(it);
      }
      count(completion.first, -1);
      if (completion.second) d_.Report(ctx_, *completion.second);
    }
  }

  // The local and fresh lanes take one row at a time; the general lane
  // fills its free places.
  void ClaimLocal(mesh::MeshTime now) {
    if (localInFlight_ || d_.localInbox_ == nullptr) return;
    StartClaimed(d_.outbox_->ClaimLocalDeliveryOutbox(ctx_, now, d_.leaseDuration_, 1, d_.localNodeID_), "local");
  }
  // Relays at their share of the lanes (see the pacer) are left out.
  void ClaimFresh(mesh::MeshTime now) {
    if (freshInFlight_) return;
    StartClaimed(d_.outbox_->ClaimFreshDeliveryOutbox(ctx_, now, d_.leaseDuration_, 1, d_.pacer_->Blocked()), "fresh");
  }
  // A claim takes at most one row for each relay, so that none goes past
  // its share in one claim.
  void ClaimGeneral(mesh::MeshTime now) {
    const int free = d_.maxConcurrent_ - generalInFlight_;
    if (free <= 0) return;
    StartClaimed(d_.outbox_->ClaimDeliveryOutbox(ctx_, now, d_.leaseDuration_, free, d_.pacer_->Blocked(), 1),
                 "general");
  }

  void StartClaimed(base::Result<std::vector<HomeDeliveryOutboxItem>> claimed, const std::string& lane) {
    if (!claimed) {
      d_.Report(ctx_, claimed.error());
      return;
    }
    for (auto& item : *claimed) {
      // Lane and pacer are charged before the thread starts, so the next claim already counts this
      // row. The lane is released in SettleCompletions, the pacer in ProcessClaimed.
      count(lane, +1);
      d_.pacer_->Begin(item.targetInboxNodeID);
      StartTask(lane, std::move(item));
    }
  }

  void StartTask(std::string lane, HomeDeliveryOutboxItem item) {
    // The task owns its context, events and row but holds the dispatcher by reference, which works
    // because join ends the tasks before Run returns. A completion may arrive before emplace
    // returns; it simply waits, as this same thread settles it.
    const uint64_t id = nextTask_++;
    tasks_.emplace(
        id, std::jthread([&d = d_, events = events_, ctx = ctx_, id, lane = std::move(lane), item = std::move(item)] {
          Status st = d.ProcessClaimed(ctx, d.NowMillis(), item);
          std::lock_guard lock(events->mu);
          events->completions.emplace_back(id,
                                           std::make_pair(lane, st ? std::nullopt : std::optional<Error>(st.error())));
          events->cv.notify_all();
        }));
  }

  // A task of the lane starts (+1) or ends (-1).
  void count(const std::string& lane, int delta) {
    // Flags are enough for fresh and local because their claims ask for one row and are skipped
    // while one is in flight; the general lane needs a count.
    if (lane == "fresh") {
      freshInFlight_ = delta > 0;
    } else if (lane == "local") {
      localInFlight_ = delta > 0;
    } else {
      generalInFlight_ += delta;
    }
  }

  void TraceClaimed() const {
    if (!base::DiagnosticsEnabled()) return;
    base::DiagnosticFields f;
    f["generalInFlight"] = generalInFlight_;
    f["localInFlight"] = localInFlight_;
    f["freshInFlight"] = freshInFlight_;
    base::BeginMessageTiming("group_dispatch", d_.localNodeID_, "")("claimed", std::move(f));
  }

  GroupHomeDeliveryDispatcher& d_;
  const Context ctx_;
  const std::shared_ptr<LoopEvents> events_ = std::make_shared<LoopEvents>();
  // Declared after events_, which its callback copies: members are initialised in declaration
  // order.
  base::CancelRegistration onCancel_;
  std::vector<base::WakeQueue> laneWakes_ = {base::WakeQueue(), base::WakeQueue()};
  std::vector<std::jthread> lanes_;
  std::map<uint64_t, std::jthread> tasks_;
  uint64_t nextTask_ = 0;
  int generalInFlight_ = 0;
  bool localInFlight_ = false;
  bool freshInFlight_ = false;
  // Already due, so the first pass claims without waiting for the poll interval.
  Steady::time_point pollAt_ = Steady::now();
  Steady::time_point takeBackAt_ = Steady::now();  // at once: rows of this relay's last run
};

// Blocks until the parent context ends, then returns a failure that carries the parent's error, or
// ErrCanceled; there is no Ok ending.
Status GroupHomeDeliveryDispatcher::Run(const Context& parent) {
  if (!outbox_ || !resolver_ || !identity_ || !client_ || !clock_) {
    return Fail("Group Home delivery dispatcher is not initialized");
  }
  const Context ctx = parent.WithCancel();
  ClaimLoop loop(*this, ctx);
  loop.run();
  ctx.Cancel();
  loop.join();
  // Every task has ended: what is still leased here is abandoned.
  HandBackLeases();
  // Tasks and lanes may have left route refreshes running. With the context cancelled they start
  // no new ones, so the count can only fall.
  WaitForRouteRefreshes();
  lastDispatchAt_.store(0);
  return Fail(parent.Err().value_or(Error(base::ErrCanceled)));
}

void GroupHomeDeliveryDispatcher::RunLane(const Context& ctx, std::string lane, base::WakeQueue laneWake) {
  auto next = Steady::now();
  for (;;) {
    (void)laneWake.WaitUntil(ctx, next);
    if (ctx.Done()) return;
    // With a page size of 20, 20 listed rows start another pass at once, and 19 wait for the poll
    // interval or a wake. An error waits too, so a failing store is not asked in a tight loop.
    LanePass pass = PlanApplicationsInLane(ctx, NowMillis(), lane);
    if (pass.err) Report(ctx, *pass.err);
    if (pass.listed > 0) wake_.Offer();
    // A full page suggests more is due: go again at once.
    next = !pass.err && pass.listed == planningLimit_
               ? Steady::now()
               : Steady::now() + std::chrono::duration_cast<Steady::duration>(pollInterval_);
  }
}

// ---- planning ----

GroupHomeDeliveryDispatcher::LanePass GroupHomeDeliveryDispatcher::PlanApplicationsInLane(const Context& ctx,
                                                                                          mesh::MeshTime now,
                                                                                          std::string_view lane) {
  auto listed = outbox_->ListApplicationsForPlanningLane(ctx, now, planningLimit_, lane == "fresh");
  if (!listed) return {0, listed.error().Wrap("list Group Home applications for planning")};
  std::vector<Error> errors;
  for (const HomeDeliveryPlanningCandidate& c : *listed) {
    if (ctx.Done()) break;
    for (auto& e : PlanCandidate(ctx, c)) errors.push_back(std::move(e));
  }
  // The count is of rows listed, not planned, because RunLane compares it with the page size.
  const int n = static_cast<int>(listed->size());
  if (!errors.empty()) return {n, Error::Join(std::move(errors))};
  return {n, std::nullopt};
}

std::vector<Error> GroupHomeDeliveryDispatcher::PlanCandidate(const Context& ctx,
                                                              const HomeDeliveryPlanningCandidate& c) {
  std::vector<Error> errors;
  {
    const mesh::MeshTime t = NowMillis();
    // The routine re-plan of a message planned cleanly before costs one
    // statement while its recipients' routes stay as they were.
    if (c.planned && c.attemptCount == 0) {
      // True means that the plan still holds, and the next check was asked for one
      // planningRefresh_ ahead. False goes on to the full plan, and so does an error, which is
      // kept for the report.
      auto unchanged = outbox_->RecordUnchangedPlan(
          ctx, c.groupID, c.groupSeq, t + std::chrono::duration_cast<mesh::MeshTime::duration>(planningRefresh_), t);
      if (!unchanged) {
        errors.push_back(unchanged.error().Wrap("check Group Home plan " + GroupSeqText(c)));
      } else if (*unchanged) {
        return errors;
      }
    }
    auto plan = outbox_->Plan(ctx, c.groupID, c.groupSeq, t);
    // The first case that fits names the code: a plan with both conflicted and unresolved owners
    // is recorded as route_conflict, though both groups are refreshed below. A device limit is
    // recorded without a retry.
    bool retry = false;
    std::string code;
    std::chrono::nanoseconds delay = planningRefresh_;
    if (!plan) {
      code = GroupHomePlanningErrorCode(plan.error());
      retry = true;
      delay = GroupExponentialDelay(c.attemptCount);
      errors.push_back(plan.error().Wrap("plan Group Home application " + GroupSeqText(c)));
    } else if (!plan->conflictedOwners.empty()) {
      // Only the owners in conflict wait; the rest of the plan stands.
      code = "route_conflict";
      retry = true;
      delay = GroupRoutePlanningRetryDelay(c.attemptCount);
    } else if (!plan->unresolvedOwners.empty()) {
      code = "route_unresolved";
      retry = true;
      delay = GroupRoutePlanningRetryDelay(c.attemptCount);
    } else if (!plan->deviceLimitedOwners.empty()) {
      // Planned in full as far as a batch allows: the limit stays on record.
      code = kRecipientDeviceLimitCode;
    }
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["ok"] = plan.has_value();
      f["unresolvedOwners"] = plan ? plan->unresolvedOwners.size() : 0;
      base::BeginMessageTiming("group_plan", c.groupID, std::to_string(c.groupSeq))("local", std::move(f));
    }
    const mesh::MeshTime next = t + std::chrono::duration_cast<mesh::MeshTime::duration>(delay);
    // Recorded before the refreshes start. A quick refresh that finds a new route puts planning
    // forward, and this write coming later could push it back to next.
    if (auto st = outbox_->RecordPlanningResult(ctx, c.groupID, c.groupSeq, retry, code, next, t); !st) {
      errors.push_back(st.error().Wrap("record Group Home planning result " + GroupSeqText(c)));
    }
    if (plan && (!plan->unresolvedOwners.empty() || !plan->conflictedOwners.empty())) {
      std::vector<std::string> owners = plan->unresolvedOwners;
      owners.insert(owners.end(), plan->conflictedOwners.begin(), plan->conflictedOwners.end());
      if (auto st = ScheduleGroupDeliveryRouteOwners(ctx, owners, t);
          !st && !base::Is(st.error(), mesh::dht::ErrDHTLookupDegraded)) {
        errors.push_back(st.error().Wrap("refresh unresolved Group V2 delivery routes " + GroupSeqText(c)));
      }
    }
  }
  return errors;
}

// ---- route refreshes ----

Status GroupHomeDeliveryDispatcher::ScheduleGroupDeliveryRoutes(const Context& ctx,
                                                                const std::vector<GroupDeliveryRecipient>& recipients,
                                                                mesh::MeshTime now) {
  std::vector<std::string> owners;
  owners.reserve(recipients.size());
  for (const auto& r : recipients) owners.push_back(r.ownerPub);
  return ScheduleGroupDeliveryRouteOwners(ctx, owners, now);
}

Status GroupHomeDeliveryDispatcher::ScheduleGroupDeliveryRouteOwners(const Context& ctx,
                                                                     const std::vector<std::string>& owners,
                                                                     mesh::MeshTime now) {
  // Keyed by route key, so an owner who appears several times among the recipients is refreshed
  // once. A key that cannot be derived returns the error before any refresh starts.
  std::map<std::string, std::string> ownerByKey;
  for (const std::string& owner : owners) {
    ownerByKey[QEL_TRY(mesh::dht::GroupDeliveryRouteKey(owner))] = owner;
  }
  return ScheduleRouteKeys(ctx, ownerByKey, now);
}

Status GroupHomeDeliveryDispatcher::ScheduleRouteKeys(const Context& ctx,
                                                      const std::map<std::string, std::string>& ownerByKey,
                                                      mesh::MeshTime now) {
  if (!routeRefresh_) return Ok();
  for (const auto& [key, owner] : ownerByKey) ScheduleRouteRefresh(ctx, key, now, {owner});
  return Ok();
}

void GroupHomeDeliveryDispatcher::WakeOwnerPlanning(const Context& ctx, const std::vector<std::string>& owners) {
  // A failure for one owner is reported and the others still get their turn.
  for (const std::string& owner : owners) {
    // The store wakes this dispatcher once the schedule has committed.
    if (auto st = outbox_->ScheduleOwnerPlanningNow(ctx, owner, NowMillis()); !st) Report(ctx, st.error());
  }
}

// Starts a refresh on a thread of its own and returns without waiting for it. The caller passes as
// now the time of its own plan or attempt, which decides whether a recorded change is news to it.
void GroupHomeDeliveryDispatcher::ScheduleRouteRefresh(const Context& ctx, const std::string& key, mesh::MeshTime now,
                                                       std::vector<std::string> owners) {
  if (ctx.Done()) return;
  const int64_t nowMs = base::UnixMilli(now);
  std::unique_lock lock(routeRefreshMu_);
  if (auto it = routeRefreshedAt_.find(key);
      it != routeRefreshedAt_.end() && nowMs - it->second < kRouteRefreshIntervalMs) {
    // A plan made at 10,000 may ask after a refresh that ended at 12,000 with a new route. 12,000
    // is later, so the owners are planned again; a change at 9,000 came before the plan and needs
    // nothing more.
    auto changed = routeChangedAt_.find(key);
    const bool changedSince = changed != routeChangedAt_.end() && changed->second > nowMs;
    lock.unlock();
    // A refresh since the caller's time already found a new route.
    if (changedSince) WakeOwnerPlanning(ctx, owners);
    return;
  }
  if (routeRefreshScheduled_.contains(key)) return;
  // All slots busy: the next failure or plan that needs this route asks again.
  if (routeRefreshSlots_ >= maxConcurrent_) return;
  // Marked under the lock before the thread exists, so WaitForRouteRefreshes cannot see zero
  // workers while one is about to start.
  routeRefreshScheduled_.insert(key);
  ++routeRefreshSlots_;
  ++routeRefreshWorkers_;
  lock.unlock();
  std::thread([this, ctx, key, now, owners = std::move(owners)] {
    auto [changed, err] = RefreshRouteChanged(ctx, key, now);
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["ok"] = !err.has_value();
      f["changed"] = changed;
      base::BeginMessageTiming("group_route_refresh", key, "")("complete", std::move(f));
    }
    if (err && !base::Is(*err, mesh::dht::ErrDHTLookupDegraded)) {
      Report(ctx, err->Wrap("refresh Group delivery recipient route"));
    } else if (!err && changed) {
      WakeOwnerPlanning(ctx, owners);
    }
    // Comes after the thread's other uses of the dispatcher. Notifying under the lock keeps a
    // waiting destructor from freeing the condition variable before notify_all has returned.
    std::lock_guard done(routeRefreshMu_);
    routeRefreshScheduled_.erase(key);
    --routeRefreshSlots_;
    --routeRefreshWorkers_;
    routeRefreshCv_.notify_all();
  }).detach();
}

void GroupHomeDeliveryDispatcher::WaitForRouteRefreshes() {
  std::unique_lock lock(routeRefreshMu_);
  routeRefreshCv_.wait(lock, [&] { return routeRefreshWorkers_ == 0; });
}

// Refreshes one route and tells whether its value differs from the one known locally. Calls for
// the same key at the same time share one lookup: the first does the work and the others wait for
// its result.
std::pair<bool, std::optional<Error>> GroupHomeDeliveryDispatcher::RefreshRouteChanged(const Context& ctx,
                                                                                       const std::string& key,
                                                                                       mesh::MeshTime now) {
  const int64_t nowMs = base::UnixMilli(now);
  std::shared_ptr<RefreshCall> call;
  {
    std::unique_lock lock(routeRefreshMu_);
    if (auto it = routeRefreshedAt_.find(key); it != routeRefreshedAt_.end()) {
      const int64_t age = nowMs - it->second;
      // A refresh that ended after the caller's now has a negative age and is not taken as recent,
      // so at 10,000 an end at 12,000 leads to a new lookup.
      if (age >= 0 && age < kRouteRefreshIntervalMs) return {false, std::nullopt};
    }
    if (auto it = routeRefreshes_.find(key); it != routeRefreshes_.end()) {
      std::shared_ptr<RefreshCall> shared = it->second;
      // The end of ctx is polled: a cancel callback cannot take this lock.
      while (!shared->done && !ctx.Done()) routeRefreshCv_.wait_for(lock, std::chrono::milliseconds(20));
      if (!shared->done) return {false, ctx.Err()};
      return {shared->changed, shared->err};
    }
    call = std::make_shared<RefreshCall>();
    // Registered before the lock is released, so the next caller waits instead of starting a
    // second lookup.
    routeRefreshes_[key] = call;
  }

  bool changed = false;
  std::optional<Error> err;
  // Read before the refresh, to stand for the route known until then. It stays empty without a
  // local store or a current record free of conflicts, and an empty hash makes a clean refreshed
  // route count as changed.
  std::optional<std::string> localHash;
  if (localDeliveryRoutes_) {
    auto local = localDeliveryRoutes_->Get(ctx, kDeliveryRouteType, key, now);
    if (!local) {
      err = local.error();
    } else if (local->found && local->set.current && local->set.conflicts.empty()) {
      localHash = local->set.current->valueHash;
    }
  }
  if (!err) {
    auto refreshed = routeRefresh_->Refresh(ctx, kDeliveryRouteType, key, now);
    if (!refreshed) {
      err = refreshed.error();
    } else if (!refreshed->found) {
      // Not found is treated as a degraded lookup, so the refresh thread does not report it and
      // the 30 s spacing still applies.
      err = Error(mesh::dht::ErrDHTLookupDegraded);
    } else if (refreshed->set.current && refreshed->set.conflicts.empty()) {
      changed = !localHash || *localHash != refreshed->set.current->valueHash;
    }
  }

  // Result, times and done are set in one hold of the lock, so a waiter that sees done sees the
  // rest. Errors other than a degraded lookup leave no time behind, and the key may be tried again
  // at once.
  std::lock_guard lock(routeRefreshMu_);
  call->changed = changed;
  call->err = err;
  // A degraded lookup still counts as a refresh for the 30 s rule.
  if (!err || base::Is(*err, mesh::dht::ErrDHTLookupDegraded)) {
    // Room is needed just for a new key. Entries at least 30 s old go first, as they no longer
    // hold anything back; if 4096 recent ones remain, entries are dropped from the front of the
    // map, which merely allows their keys an earlier refresh.
    if (!routeRefreshedAt_.contains(key) && routeRefreshedAt_.size() >= kMaxRouteRefreshKeys) {
      for (auto it = routeRefreshedAt_.begin(); it != routeRefreshedAt_.end();) {
        if (it->second <= nowMs - kRouteRefreshIntervalMs) {
          routeChangedAt_.erase(it->first);
          it = routeRefreshedAt_.erase(it);
        } else {
          ++it;
        }
      }
      while (routeRefreshedAt_.size() >= kMaxRouteRefreshKeys) {
        routeChangedAt_.erase(routeRefreshedAt_.begin()->first);
        routeRefreshedAt_.erase(routeRefreshedAt_.begin());
      }
    }
    // The end time, not now, so that a caller whose plan began before the lookup ended can tell
    // that the change is newer.
    const int64_t finished = clock_->NowMillis();
    routeRefreshedAt_[key] = finished;
    // An unchanged refresh keeps the older change time. Change times are removed together with
    // refresh times above, so this map stays within the same bound.
    if (changed) routeChangedAt_[key] = finished;
  }
  routeRefreshes_.erase(key);
  call->done = true;
  routeRefreshCv_.notify_all();
  return {changed, err};
}

}  // namespace qel::groupv2
