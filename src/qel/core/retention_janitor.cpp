/*
 * Removes expired rows from the relay's database and expires or purges old state in the optional
 * stores, in the background. The worker runs one full pass at once and then one per interval; if
 * there is a Group store, a second thread runs shorter expiry rounds on its own interval. Both
 * take the time from the clock and hand it down, so the cutoffs of a pass agree with each other. A
 * failing step is logged and the following ones still run. Closing the worker ends both tasks
 * through their contexts.
 */
#include "qel/core/retention_janitor.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "qel/base/log.hpp"
#include "qel/base/worker/worker_ticker.hpp"

namespace qel::core {

using base::Context;

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// now - retention in whole milliseconds, rounded down.
int64_t RetentionCutoff(int64_t nowMs, std::chrono::nanoseconds retention) {
  // The product must fit in int64_t, which holds for nowMs up to about 9.2e12. With nowMs 10 and a
  // retention of 1,500,000 ns this is 8,500,000, giving 8 ms.
  const int64_t ns = nowMs * kNanosPerMilli - retention.count();
  int64_t ms = ns / kNanosPerMilli;
  // Division truncates towards zero, so a negative remainder needs one more step down: -1,500,000
  // ns gives -1 with remainder -500,000, and the result is -2.
  if (ns % kNanosPerMilli < 0) --ms;
  return ms;
}

// Calls op up to kGroupRetentionMaxCalls times while a call handles a full
// batch; the first error ends the calls.
template <class Op>
base::Status RepeatWhileFull(Op op) {
  // The cap bounds the work of one run under a large backlog. Reaching it is not an error; what is
  // left waits for the next run.
  for (int i = 0; i < kGroupRetentionMaxCalls; ++i) {
    auto n = op();
    if (!n) return base::Fail(n.error());
    // A batch that is not full means that nothing more was due: two full batches and a short one
    // make three calls.
    if (*n < kGroupRetentionBatch) break;
  }
  return base::Ok();
}

}  // namespace

std::chrono::nanoseconds ClampRetention(std::chrono::nanoseconds retention) {
  // Zero and negative values select the longest retention, not none at all, so an unset value
  // cannot delete everything up to now.
  if (retention <= std::chrono::nanoseconds::zero() || retention > kMaxRetention) return kMaxRetention;
  return retention;
}

// R is the cutoff of the configured retention, P that of the fixed protocol retention and N the
// current time. The values in the braces bind to $1 and $2 in order. All are plain integers, so
// swapping two, as in {N, R} against {P, N}, raises no error but deletes the wrong rows.
std::vector<RetentionCleanupStatement> RetentionCleanupStatements(int64_t R, int64_t P, int64_t N, bool group) {
  // The order matters for mesh_delivery_envelopes: an envelope goes only when no receipt refers to
  // it, so the receipts are deleted first and their envelopes can follow in the same pass. In
  // push_notify_outbox the test for terminal_at > 0 keeps rows whose value is still 0, which would
  // otherwise lie below any positive cutoff.
  std::vector<RetentionCleanupStatement> out = {
      {"dm_messages", "DELETE FROM dm_messages WHERE created_at <= $1", {R}},
      {"friend_incoming", "DELETE FROM friend_incoming WHERE created_at <= $1", {R}},
      {"friend_outgoing", "DELETE FROM friend_outgoing WHERE updated_at <= $1", {R}},
      {"friend_receipts", "DELETE FROM friend_receipts WHERE created_at <= $1", {R}},
      {"mesh_friend_controls", "DELETE FROM mesh_friend_controls WHERE expires_at <= $1 OR created_at <= $2", {N, R}},
      {"mesh_friend_control_ack_tombstones",
       "DELETE FROM mesh_friend_control_ack_tombstones WHERE acked_at <= $1",
       {P}},
      {"mesh_friend_control_conflicts", "DELETE FROM mesh_friend_control_conflicts WHERE last_seen_at <= $1", {P}},
      {"mesh_ingress_outbox",
       "DELETE FROM mesh_ingress_outbox WHERE status IN ('delivered', 'dead-letter', 'expired') AND terminal_at <= $1 "
       "AND expires_at <= $2",
       {P, N}},
      {"mesh_delivery_receipts",
       "DELETE FROM mesh_delivery_receipts WHERE durable_at <= $1 AND expires_at <= $2",
       {P, N}},
      {"mesh_delivery_envelopes",
       "DELETE FROM mesh_delivery_envelopes e WHERE last_durable_at <= $1 AND NOT EXISTS (SELECT 1 FROM "
       "mesh_delivery_receipts r WHERE r.envelope_id = e.envelope_id)",
       {P}},
      {"mesh_ingress_outbox_conflicts", "DELETE FROM mesh_ingress_outbox_conflicts WHERE last_seen_at <= $1", {P}},
      {"mesh_envelope_conflicts", "DELETE FROM mesh_envelope_conflicts WHERE last_seen_at <= $1", {P}},
      {"relay_events", "DELETE FROM relay_events WHERE created_at <= $1", {R}},
      {"dm_ack_tombstones", "DELETE FROM dm_ack_tombstones WHERE acked_at <= $1", {P}},
      {"message_envelope_conflicts", "DELETE FROM message_envelope_conflicts WHERE detected_at <= $1", {R}},
      {"mesh_catalog_conflicts", "DELETE FROM mesh_catalog_conflicts WHERE last_detected_at <= $1", {R}},
      {"push_notify_outbox", "DELETE FROM push_notify_outbox WHERE terminal_at > 0 AND terminal_at <= $1", {R}},
      {"api_sessions", "DELETE FROM api_sessions WHERE expires_at <= $1", {N}},
      {"challenges", "DELETE FROM challenges WHERE expires_at <= $1", {N}},
      // Profiles no route pins any longer (published or read from a
      // provider): past their boundary nothing reads them.
      {"mesh_profile_documents", "DELETE FROM mesh_profile_documents WHERE retain_until <= $1", {N}},
  };
  if (group) {
    out.push_back(
        {"group_v2_ingress_results", "DELETE FROM group_v2_ingress_results WHERE message_expires_at <= $1", {N}});
    out.push_back({"group_v2_home_migration_preparations",
                   "DELETE FROM group_v2_home_migration_preparations WHERE valid_until <= $1",
                   {N}});
  }
  return out;
}

// Expires first and purges second; an error while expiring returns before the purge is tried.
// Without a store there is nothing to do, which counts as success.
base::Status RunGroupHomeRetention(const Context& ctx, GroupHomeRetentionStore* store, int64_t nowMs) {
  if (store == nullptr) return base::Ok();
  auto expired = RepeatWhileFull([&]() -> base::Result<int64_t> {
    auto counts = QEL_TRY(store->ExpirePendingHomeDeliveries(ctx, nowMs, kGroupRetentionBatch));
    // The store returns several counts; the number of messages is the one compared with the batch
    // size to decide on another call.
    return counts.messages;
  });
  if (!expired) return base::Fail(expired.error().Wrap("expire pending Home deliveries"));
  auto purged = RepeatWhileFull([&] { return store->PurgeExpiredHomeLifecycle(ctx, nowMs, kGroupRetentionBatch); });
  if (!purged) return base::Fail(purged.error().Wrap("purge expired Home state"));
  return base::Ok();
}

// Follows the same two steps as the Home variant, but the store's count is used as it comes.
base::Status RunGroupInboxRetention(const Context& ctx, GroupInboxRetentionStore* store, int64_t nowMs) {
  if (store == nullptr) return base::Ok();
  auto expired = RepeatWhileFull([&] { return store->ExpirePending(ctx, nowMs, kGroupRetentionBatch); });
  if (!expired) return base::Fail(expired.error().Wrap("expire pending deliveries"));
  auto purged = RepeatWhileFull([&] { return store->PurgeExpiredLifecycle(ctx, nowMs, kGroupRetentionBatch); });
  if (!purged) return base::Fail(purged.error().Wrap("purge expired state"));
  return base::Ok();
}

std::unique_ptr<RetentionJanitor> RetentionJanitor::NewRetentionJanitor(std::shared_ptr<base::pg::Pool> db,
                                                                        std::chrono::nanoseconds retention,
                                                                        RetentionJanitorStores stores,
                                                                        std::shared_ptr<const base::Clock> clock) {
  // Without a database there is no janitor at all, so callers must be ready for a null pointer.
  if (!db) return nullptr;
  auto j = std::make_unique<RetentionJanitor>(std::move(db), retention, std::move(stores), std::move(clock));
  (void)j->Start();  // starting the worker cannot fail
  return j;
}

// The worker's function captures this, so the object must stay at its address. It is started
// separately, after construction, because the thread uses the other members. A null clock is
// replaced by the default one.
RetentionJanitor::RetentionJanitor(std::shared_ptr<base::pg::Pool> db, std::chrono::nanoseconds retention,
                                   RetentionJanitorStores stores, std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)),
      retention_(ClampRetention(retention)),
      stores_(std::move(stores)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      worker_("retention janitor", [this](const Context& ctx) { Loop(ctx); }) {}

RetentionJanitor::~RetentionJanitor() = default;

base::Status RetentionJanitor::Start() {
  worker_.Start();
  return base::Ok();
}

base::Status RetentionJanitor::Close(const Context& ctx) { return worker_.Close(ctx); }

// Decides whether the second thread is needed. A join store alone is enough here, whereas the
// Group tables in the cleanup statements depend on the Home and Inbox stores only.
bool RetentionJanitor::HasGroupStores() const {
  return stores_.groupHome != nullptr || stores_.groupInbox != nullptr || stores_.groupJoin != nullptr;
}

void RetentionJanitor::Loop(const Context& ctx) {
  // The Group task ends with the janitor's context, or with this task if it
  // ever leaves early; it is joined before this task returns, so close
  // waits for both.
  const Context groupCtx = ctx.WithCancel();
  std::jthread group;
  // Declared after the thread, so it is destroyed first and cancels before joining. The jthread's
  // own destructor would only request a stop, which GroupLoop does not look at, and the join could
  // then wait without end. This also covers leaving Loop by an exception.
  struct EndGroup {
    const Context& ctx;
    std::jthread& thread;
    ~EndGroup() {
      ctx.Cancel();
      if (thread.joinable()) thread.join();
    }
  } endGroup{groupCtx, group};
  if (HasGroupStores()) {
    group = std::jthread([this, groupCtx] {
      // An exception leaving a thread's function would terminate the process. Caught here, it ends
      // only the Group rounds; the full passes go on.
      try {
        GroupLoop(groupCtx);
      } catch (const std::exception& e) {
        base::Logf("retention janitor: Group expiry task ended: internal error: {}", e.what());
      }
    });
  }
  RunOnceContext(ctx, clock_->NowMillis());
  if (ctx.Done()) return;
  // Created after the first pass, so no tick can fall due while that pass is still running.
  base::Ticker ticker(kRetentionInterval);
  while (ticker.Wait(ctx) == base::Ticker::Event::kTick) RunOnceContext(ctx, clock_->NowMillis());
}

void RetentionJanitor::GroupLoop(const Context& ctx) {
  // The first round does not wait for a tick, so deliveries that ran out while the process was
  // down are handled at start.
  ExpireGroups(ctx, clock_->NowMillis());
  base::Ticker ticker(kGroupExpiryInterval);
  while (ticker.Wait(ctx) == base::Ticker::Event::kTick) ExpireGroups(ctx, clock_->NowMillis());
}

void RetentionJanitor::RunOnceContext(const Context& ctx, int64_t nowMs) {
  if (!db_) return;
  // One time limit covers the whole pass: a slow early statement leaves less time for the stores
  // further down.
  const Context pass = ctx.WithTimeout(kRetentionPassTimeout);
  const int64_t N = nowMs;
  // Clamping again changes nothing for a value the constructor has clamped, since the result
  // always lies within the range.
  const int64_t R = RetentionCutoff(nowMs, ClampRetention(retention_));
  const int64_t P = nowMs - kProtocolRetentionMs;
  const bool group = stores_.groupHome != nullptr || stores_.groupInbox != nullptr;

  for (const auto& st : RetentionCleanupStatements(R, P, N, group)) {
    auto done = db_->Exec(pass, st.query, st.args);
    // Once the pass has timed out or the janitor is closing, errors are not logged; otherwise each
    // remaining table could add a line for the same cause.
    if (!done && !pass.Done())
      base::Logf("QelServer retention cleanup failed for {}: {}", st.name, done.error().Text());
  }

  // The two join lines are written even while shutting down.
  if (auto* join = stores_.groupJoin.get()) {
    auto expired = RepeatWhileFull([&] { return join->ExpirePendingWelcomes(pass, nowMs, kGroupRetentionBatch); });
    if (!expired) base::Logf("Group join expiry failed: {}", expired.error().Text());
    // The join store is purged even if its expiry failed, unlike the Inbox and Home stores, where
    // an expiry error skips the purge.
    auto purged = RepeatWhileFull([&] { return join->Purge(pass, nowMs, kGroupRetentionBatch); });
    if (!purged) base::Logf("Group join retention failed: {}", purged.error().Text());
  }
  if (auto st = RunGroupInboxRetention(pass, stores_.groupInbox.get(), nowMs); !st && !pass.Done()) {
    base::Logf("QelServer retention cleanup failed for Group Inbox lifecycle: {}", st.error().Text());
  }
  if (auto st = RunGroupHomeRetention(pass, stores_.groupHome.get(), nowMs); !st && !pass.Done()) {
    base::Logf("QelServer retention cleanup failed for Group Home lifecycle: {}", st.error().Text());
  }
  if (auto* catalog = stores_.catalog.get()) {
    // Uses the protocol cutoff, so the configured retention has no influence on how long catalog
    // changes are kept.
    if (auto st = catalog->PurgeChangesBefore(pass, P); !st && !pass.Done()) {
      base::Logf("QelServer retention cleanup failed for mesh catalog changes: {}", st.error().Text());
    }
  }
  if (auto* peers = stores_.peerState.get()) {
    // Called once per pass, without the repetition used for the DHT records below.
    if (auto st = peers->PurgeExpiredPeerState(pass, nowMs, 1000); !st && !pass.Done()) {
      base::Logf("QelServer retention cleanup failed for mesh peer state: {}", st.error().Text());
    }
  }
  if (auto* dht = stores_.dht.get()) {
    auto purged = RepeatWhileFull([&] { return dht->PurgeExpired(pass, nowMs, kGroupRetentionBatch); });
    if (!purged && !pass.Done()) {
      base::Logf("QelServer retention cleanup failed for mesh DHT records: {}", purged.error().Text());
    }
  }
  pass.Cancel();
}

// Only expires and never purges; purging is left to the full pass. Each store gets a time limit of
// its own, so a slow one does not use up the time of the next.
void RetentionJanitor::ExpireGroups(const Context& ctx, int64_t nowMs) {
  if (auto* join = stores_.groupJoin.get()) {
    const Context step = ctx.WithTimeout(kGroupExpiryStepTimeout);
    // Tests ctx and not step: a step that runs into its own time limit is logged, while errors
    // during shutdown are not.
    if (auto n = join->ExpirePendingWelcomes(step, nowMs, 100); !n && !ctx.Done()) {
      base::Logf("Group join expiry failed: {}", n.error().Text());
    }
    step.Cancel();
  }
  if (auto* inbox = stores_.groupInbox.get()) {
    const Context step = ctx.WithTimeout(kGroupExpiryStepTimeout);
    // Written out instead of using RepeatWhileFull so that each batch that expired something is
    // logged. All batches share the one step limit.
    for (int i = 0; i < kGroupRetentionMaxCalls; ++i) {
      auto refs = inbox->ExpirePending(step, nowMs, kGroupRetentionBatch);
      if (!refs) {
        if (!ctx.Done()) base::Logf("Group Inbox expiry failed: {}", refs.error().Text());
        break;
      }
      if (*refs > 0) base::Logf("Group Inbox expiry: refs={}", *refs);
      if (*refs < kGroupRetentionBatch) break;
    }
    step.Cancel();
  }
  if (auto* home = stores_.groupHome.get()) {
    const Context step = ctx.WithTimeout(kGroupExpiryStepTimeout);
    // A single call per round; messages beyond its limit wait for the next round or the full pass.
    auto counts = home->ExpirePendingHomeDeliveries(step, nowMs, 100);
    if (!counts) {
      if (!ctx.Done()) base::Logf("Group Home expiry failed: {}", counts.error().Text());
    } else if (counts->messages > 0) {
      base::Logf("Group Home expiry: messages={} bodies={} outbox={}", counts->messages, counts->bodiesReleased,
                 counts->outboxItems);
    }
    step.Cancel();
  }
}

}  // namespace qel::core
