/*
 * Takes settlement rows from claim to recorded outcome. Run paces the cycles; RunOnce claims rows
 * under one lease, spreads them over a few threads and joins their errors into one. On those
 * threads Deliver only decides an outcome, through the local applier or a peer call, and
 * ProcessClaimed writes it back with the row's lease token. Failed deliveries also feed
 * reachability_, which OnPeerReachable consults to make a returning Home's rows due early. Create
 * sets every collaborator before a loop can start, and a stop hands leases back only after the
 * cycle's threads have joined.
 */
#include "qel/groupv2/delivery/settlement_dispatcher.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "qel/base/log.hpp"
#include "qel/groupv2/delivery/delivery_rules.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::milliseconds(250);
constexpr std::chrono::nanoseconds kDefaultLease = std::chrono::seconds(120);
// Create refuses a longer lease instead of shortening it, so a caller never runs with a lease
// other than the one it asked for.
constexpr std::chrono::nanoseconds kMaxLease = std::chrono::minutes(15);
constexpr int kDefaultClaimLimit = 10;
constexpr int kMaxClaimLimit = 100;
constexpr int kDefaultConcurrency = 4;
constexpr int64_t kSettlementAnswerLimit = 16384;
constexpr std::string_view kSettlementPath = "/api/mesh/v1/groups/settlements";
// Relays sharing the database may stop at any time: their leases are
// looked at again this often.
constexpr std::chrono::seconds kTakeBackEvery{30};
constexpr std::chrono::seconds kHandBackTimeout{5};

// Forwards each call unchanged to the inbox store, so the dispatcher depends only on the narrow
// outbox interface and can run against a fake. Sharing ownership keeps the store alive as long as
// the adapter.
class InboxSettlementOutbox final : public GroupSettlementOutbox {
 public:
  explicit InboxSettlementOutbox(std::shared_ptr<GroupInboxStore> s) : store_(std::move(s)) {}
  base::Result<std::vector<GroupSettlementOutboxItem>> ClaimSettlementOutbox(const Context& ctx, mesh::MeshTime now,
                                                                             std::chrono::nanoseconds lease,
                                                                             int limit) override {
    return store_->ClaimSettlementOutbox(ctx, now, lease, limit);
  }
  Status MarkClaimedSettlementDelivered(const Context& ctx, std::string_view batchID, uint64_t seq,
                                        std::string_view token, mesh::MeshTime now) override {
    return store_->MarkClaimedSettlementDelivered(ctx, batchID, seq, token, now);
  }
  Status RetryClaimedSettlement(const Context& ctx, std::string_view batchID, uint64_t seq, std::string_view token,
                                std::string_view code, mesh::MeshTime next, mesh::MeshTime now) override {
    return store_->RetryClaimedSettlement(ctx, batchID, seq, token, code, next, now);
  }
  base::Result<int64_t> RetryReachableHome(const Context& ctx, std::string_view node, mesh::MeshTime now) override {
    return store_->RetryReachableHome(ctx, node, now);
  }
  base::Result<int64_t> HandBackSettlementLeases(const Context& ctx, mesh::MeshTime now) override {
    return store_->HandBackSettlementLeases(ctx, now);
  }
  base::Result<int64_t> TakeBackSettlementLeases(const Context& ctx, mesh::MeshTime now) override {
    return store_->TakeBackSettlementLeases(ctx, now);
  }

 private:
  std::shared_ptr<GroupInboxStore> store_;
};

// "duplicate" counts as success because delivery is at least once: a row may be sent again after
// its first answer was lost. Another word, such as "accepted", leaves the row to be retried.
bool AppliedDispositionOK(std::string_view d) { return d == "applied" || d == "duplicate"; }

}  // namespace

// A null store gives a null outbox, which Create then refuses, so the missing store shows at
// construction and not at the first claim.
std::shared_ptr<GroupSettlementOutbox> GroupInboxSettlementOutbox(std::shared_ptr<GroupInboxStore> store) {
  if (!store) return nullptr;
  return std::make_shared<InboxSettlementOutbox>(std::move(store));
}

base::Result<std::shared_ptr<GroupSettlementDispatcher>> GroupSettlementDispatcher::Create(
    std::shared_ptr<GroupSettlementOutbox> outbox, std::shared_ptr<mesh::outbox::AdvertisementResolver> resolver,
    std::shared_ptr<GroupAuthenticatedJSONClient> client, GroupSettlementDispatcherOptions o) {
  if (!outbox) return Fail("Group settlement dispatcher requires an outbox");
  if (!resolver) return Fail("Group settlement dispatcher requires an advertisement resolver");
  if (!client) return Fail("Group settlement dispatcher requires an authenticated mesh client");
  // Defaults replace zero and negative values before the upper bounds are checked. A lease of 0
  // becomes 120 s and passes, while 16 minutes is refused.
  if (o.leaseDuration <= std::chrono::nanoseconds::zero()) o.leaseDuration = kDefaultLease;
  if (o.claimLimit <= 0) o.claimLimit = kDefaultClaimLimit;
  if (o.concurrency <= 0) o.concurrency = kDefaultConcurrency;
  if (o.pollInterval <= std::chrono::nanoseconds::zero()) o.pollInterval = kDefaultPollInterval;
  if (o.leaseDuration > kMaxLease) return Fail("Group settlement dispatcher lease exceeds the store boundary");
  if (o.claimLimit > kMaxClaimLimit) return Fail("Group settlement dispatcher claim limit exceeds the store boundary");
  std::shared_ptr<GroupSettlementDispatcher> d(new GroupSettlementDispatcher());
  d->outbox_ = std::move(outbox);
  d->resolver_ = std::move(resolver);
  d->client_ = std::move(client);
  d->clock_ = o.clock ? std::move(o.clock) : base::DefaultClock();
  d->pollInterval_ = o.pollInterval;
  d->leaseDuration_ = o.leaseDuration;
  d->claimLimit_ = o.claimLimit;
  // A thread beyond the claim limit would never have a row to work on: a limit of 2 with a
  // concurrency of 4 gives 2.
  d->maxConcurrent_ = std::min(o.claimLimit, o.concurrency);
  d->localNodeID_ = std::move(o.localNodeID);
  d->localServerPub_ = std::move(o.localServerPub);
  d->localApplier_ = std::move(o.localApplier);
  // The handler is called from the loop and also from whichever thread calls OnPeerReachable, so a
  // custom one must cope with overlapping calls.
  d->onError_ = o.onError ? std::move(o.onError) : [](const Error& err) {
    base::Logf("Group settlement dispatch cycle failed: {}", err.Text());
  };
  return d;
}

// The worker goes first because its task captures this and uses the other members.
GroupSettlementDispatcher::~GroupSettlementDispatcher() { thread_.reset(); }

// The worker is created once and kept, so a later Start reuses it. thread_ has no lock here, so
// callers must not overlap Start and Close.
void GroupSettlementDispatcher::Start() {
  if (!thread_) {
    thread_ = GroupDispatcherWorker("Group settlement dispatcher", [this](const Context& ctx) { return Run(ctx); });
  }
  thread_->Start();
}

Status GroupSettlementDispatcher::Close(const Context& ctx) {
  if (!thread_) return Ok();
  return thread_->Close(ctx);
}

mesh::MeshTime GroupSettlementDispatcher::NowMillis() const { return GroupMillisNow(*clock_); }

void GroupSettlementDispatcher::OnPeerReachable(const Context& ctx, std::string_view nodeID) {
  // Reached comes last because asking it changes its state: it is true for the first success after
  // a start or an outage, and false for the repeats that follow.
  if (nodeID == localNodeID_ || !reachability_.Reached(nodeID)) return;
  auto due = outbox_->RetryReachableHome(ctx, nodeID, NowMillis());
  if (!due) {
    if (!ctx.Done()) onError_(due.error().Wrap("retry Group settlements to a reachable Home"));
    // Not done: the next call that reaches it tries again.
    reachability_.Failed(nodeID, "target_unreachable");
    return;
  }
  // With no row made due, an extra cycle would find nothing new, so the loop is left to its normal
  // wait.
  if (*due > 0) Wake();
}

Status GroupSettlementDispatcher::Run(const Context& ctx) {
  if (!outbox_ || !resolver_ || !client_ || !clock_) return Fail("Group settlement dispatcher is not initialized");
  // Waits are measured on the steady clock, so a wall-clock change cannot stretch or cut them.
  // Times handed to the outbox come from clock_ instead.
  auto next = std::chrono::steady_clock::now();  // the first cycle runs at once
  auto takeBackAt = next;                        // at once: rows of this relay's last run
  for (;;) {
    (void)wake_.WaitUntil(ctx, next);
    if (auto err = ctx.Err()) {
      // Every task of the last cycle has ended: what is still leased here
      // is abandoned.
      const Context stop = Context::Background().WithTimeout(kHandBackTimeout);
      // ctx has already ended and would fail the store call, so this one gets a fresh context with
      // its own five-second limit.
      if (auto given = outbox_->HandBackSettlementLeases(stop, NowMillis()); !given) {
        onError_(given.error().Wrap("hand back Group settlement leases"));
      }
      return Fail(*err);
    }
    // The next time is set before the call, so a failed take-back also waits 30 s, and its error
    // does not hold up the cycle. The check is made only when the loop turns: with a poll interval
    // of an hour and no wake, it happens hourly.
    if (std::chrono::steady_clock::now() >= takeBackAt) {
      takeBackAt = std::chrono::steady_clock::now() + kTakeBackEvery;
      auto taken = outbox_->TakeBackSettlementLeases(ctx, NowMillis());
      if (!taken && !ctx.Done()) onError_(taken.error().Wrap("take back Group settlement leases"));
      if (taken && *taken > 0) base::Logf("Group settlements: {} leased rows of stopped relays taken back", *taken);
    }
    CycleResult r = RunOnce(ctx);
    if (r.err && !ctx.Done()) onError_(*r.err);
    // A full claim suggests more is due: go again at once.
    if (!r.err && r.claimed == claimLimit_) {
      next = std::chrono::steady_clock::now();
    } else {
      // A cycle with an error waits even after a full claim, so a failing store is not called in a
      // tight loop. With a limit of 10, ten rows without error lead straight on; nine rows, or any
      // error, wait the poll interval unless a wake comes first.
      next = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(pollInterval_);
    }
  }
}

GroupSettlementDispatcher::CycleResult GroupSettlementDispatcher::RunOnce(const Context& ctx) {
  const mesh::MeshTime now = NowMillis();
  auto claimed = outbox_->ClaimSettlementOutbox(ctx, now, leaseDuration_, claimLimit_);
  if (!claimed) return {0, claimed.error().Wrap("claim Group settlement outbox")};
  std::vector<GroupSettlementOutboxItem>& items = *claimed;
  // One entry per row, sized before the threads start: each index is taken by one thread only, so
  // the entries need no lock.
  std::vector<std::optional<Error>> results(items.size());
  std::atomic<size_t> nextItem{0};
  auto slot = [&] {
    // The atomic counter hands out rows one at a time, so a slow Home holds up one thread while
    // the others carry on with the rest.
    for (size_t i = nextItem++; i < items.size(); i = nextItem++) {
      // After a stop the remaining rows are passed over without a delivery; they stay leased for
      // Run to hand back.
      if (auto err = ctx.Err()) {
        results[i] = *err;
        continue;
      }
      Status st = ProcessClaimed(ctx, now, items[i]);
      if (!st) results[i] = st.error();
    }
  };
  {
    // The jthreads join at the end of this block, so results is complete, and the captured locals
    // are still alive, when the errors are read below.
    std::vector<std::jthread> slots;
    const size_t n = std::min(items.size(), static_cast<size_t>(maxConcurrent_));
    for (size_t i = 0; i < n; ++i) slots.emplace_back(slot);
  }
  std::vector<Error> errors;
  for (auto& r : results) {
    if (r) errors.push_back(*r);
  }
  const int n = static_cast<int>(items.size());
  if (!errors.empty()) return {n, Error::Join(std::move(errors))};
  return {n, std::nullopt};
}

// A failed delivery whose retry was recorded returns Ok. An error means that the outbox write
// failed or the context ended, and the row is then still under its lease.
Status GroupSettlementDispatcher::ProcessClaimed(const Context& ctx, mesh::MeshTime now,
                                                 const GroupSettlementOutboxItem& item) {
  const DeliveryOutcome outcome = Deliver(ctx, now, item);
  // Read again because a delivery can take a while; the retry delay must count from its end, not
  // from the claim.
  const mesh::MeshTime now2 = NowMillis();
  const uint64_t seq = item.settlement.settlementSeq;
  // Tested before the context, so a delivery that finished during a stop is still offered to the
  // outbox as done.
  if (outcome.delivered) {
    auto marked = outbox_->MarkClaimedSettlementDelivered(ctx, item.batchID, seq, item.leaseToken, now2);
    if (!marked) return Fail(marked.error().Wrap("complete Group settlement lease"));
    return Ok();
  }
  // Stopping: the row stays leased until Run hands it back.
  if (auto err = ctx.Err()) return Fail(*err);
  // The count includes the current attempt, hence the minus one: attempt 1 waits 1 s and attempt 3
  // waits 4 s. A longer delay asked for by the peer wins, so 30 s replaces the 1 s.
  const auto delay =
      std::max<std::chrono::nanoseconds>(GroupExponentialDelay(item.attemptCount - 1), outcome.retryAfter);
  const mesh::MeshTime next = GroupNextAttemptBeforeExpiry(now2, item.settlement.expiresAt, delay);
  // The code may come straight from a peer's answer, so it is normalised before it is stored or
  // used to judge reachability.
  const std::string code = NormalizeGroupSettlementErrorCode(outcome.code);
  reachability_.Failed(item.homeNodeID, code);
  auto retried = outbox_->RetryClaimedSettlement(ctx, item.batchID, seq, item.leaseToken, code, next, now2);
  if (!retried) return Fail(retried.error().Wrap("retry Group settlement lease"));
  return Ok();
}

// Touches no outbox row: every path ends in an outcome, and ProcessClaimed alone records it.
GroupSettlementDispatcher::DeliveryOutcome GroupSettlementDispatcher::Deliver(const Context& ctx, mesh::MeshTime now,
                                                                              const GroupSettlementOutboxItem& item) {
  const GroupDeliverySettlement& s = item.settlement;
  // Both the node ID and the server key must match. If either differs, or no applier is set, the
  // row takes the resolver and network path below.
  if (localApplier_ && item.homeNodeID == localNodeID_ && item.homeServerPub == localServerPub_) {
    auto applied = localApplier_->ApplySettlement(ctx, s, now);
    if (!applied) {
      // A newer settlement of the batch is already applied: this one's work is done.
      if (base::Is(applied.error(), ErrSettlementStale)) return {true, "", {}};
      return {false, "local_settlement_apply_failed", {}};
    }
    const HomeSettlementApplyResult& r = *applied;
    // The local result must echo the row just as a remote answer must, before the row's work is
    // ended.
    if (r.batchID != item.batchID || r.inboxNodeID != s.inboxNodeId || r.settlementSeq != s.settlementSeq ||
        r.appliedAt > kMaxJSONSafeMillis) {
      return {false, "local_settlement_response_invalid", {}};
    }
    return {true, "", {}};
  }

  mesh::outbox::AdvertisementResolutionRequest req;
  req.targetNodeID = item.homeNodeID;
  req.targetType = "group_home_settlement";
  req.now = now;
  auto resolved = resolver_->ResolveAdvertisement(ctx, req);
  if (!resolved) return {false, "target_resolution_failed", {}};
  if (!*resolved) return {false, "target_unresolved", {}};
  const mesh::RelayAdvertisement& ad = **resolved;
  // Checked before anything is sent: the settlement goes only to an advertisement with the node ID
  // and key stored in the row.
  if (ad.nodeId != item.homeNodeID || ad.serverPub != item.homeServerPub)
    return {false, "target_identity_mismatch", {}};

  auto body = base::EncodeJSON(s);
  if (!body) return {false, "settlement_encode_failed", {}};
  mesh::transport::ForwardTarget target{ad, ""};
  auto out = client_->PostAuthenticatedJSON(ctx, target, kSettlementPath, *body, kSettlementAnswerLimit);
  if (out.err) {
    if (const auto* fe = out.err->As<mesh::transport::ForwardError>()) {
      // Same meaning as the local stale case: a newer settlement has overtaken this one, so the
      // refusal ends the row.
      if (fe->code == "group_settlement_stale") return {true, "", {}};
      return {false, fe->code, fe->retryAfter};
    }
    return {false, "settlement_transport_failed", {}};
  }
  const auto& answered = out.result.advertisement;
  // The relay that answered is checked as well as the one resolved, since the outcome carries an
  // advertisement of its own.
  if (answered.nodeId != item.homeNodeID || answered.serverPub != item.homeServerPub) {
    return {false, "target_identity_mismatch", {}};
  }
  groupSettlementApplyResultV1 result;
  // Strict decoding rejects unknown keys, and each identifying field must match: an answer for
  // sequence 3 does not complete a row with sequence 2. A rejected answer only causes a retry,
  // which the Home can then answer with "duplicate".
  if (!base::DecodeJSONStrict(out.result.body, result) || result.version != 1 || result.batchId != item.batchID ||
      result.inboxNodeId != s.inboxNodeId || result.settlementSeq != s.settlementSeq ||
      !AppliedDispositionOK(result.disposition) || result.appliedAt > kMaxJSONSafeMillis) {
    return {false, "target_response_invalid", {}};
  }
  return {true, "", {}};
}

}  // namespace qel::groupv2
