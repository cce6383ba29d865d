/*
 * Claims outbox rows under a lease, hands each to the deliverer on its own thread or slot, and
 * settles it as delivered or failed. Run repeats this until its context ends: it waits for a
 * result, a wake or the poll time, joins finished attempts, claims for the free slots and starts
 * them. Attempt threads touch only the shared event queue, so the loop's task map and counters
 * need no lock. With a pacer, ClaimRows takes a slot at the target and ProcessEntry reports how
 * the attempt ended. RunOnce makes a single pass and returns when its rows are done.
 */
#include "qel/mesh/outbox/outbox_worker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qel/base/diagnostics.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDefaultWorkerID = "mesh-outbox";
constexpr Duration kDefaultPollInterval = std::chrono::seconds(1);
constexpr Duration kMaxPollInterval = std::chrono::hours(1);
constexpr Duration kDefaultLeaseDuration = std::chrono::seconds(30);
// Five seconds shorter than the default lease, which leaves time to settle the row after a
// timeout.
constexpr Duration kDefaultAttemptTimeout = std::chrono::seconds(25);
constexpr int kDefaultClaimLimit = 32;
constexpr int kDefaultMaxConcurrent = 4;

// An exception escaping a deliverer is a failed attempt, never a lost row.
Status DeliverGuarded(OutboxDeliverer& deliverer, const Context& ctx, const OutboxEntry& entry) {
  try {
    return deliverer.Deliver(ctx, entry);
  } catch (const std::exception& e) {
    // Carries no delivery code, so it is classed as delivery_failed, or as delivery_timeout if the
    // attempt ran out of time. Neither is permanent.
    return Fail(Error::Wrapped(fmt::format("outbox deliverer failed: {}", e.what()), Error(base::ErrInternal)));
  } catch (...) {
    return Fail(Error::Wrapped("outbox deliverer failed", Error(base::ErrInternal)));
  }
}

// An unset time counts as no wait and gives 0, not the span since the epoch. A time still ahead
// gives a negative number.
int64_t WholeMillisSince(OutboxTime now, OutboxTime t) {
  if (t == OutboxTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
}

}  // namespace

// ---- coded failures ----

Error NewOutboxDeliveryError(std::string code, bool permanent, std::optional<Error> cause) {
  // A bad code yields a plain error: the permanent flag and the cause are dropped, and
  // classification later falls back to its general codes.
  if (!unsea::IsOutboxDeliveryErrorCode(code)) {
    return Error(fmt::format("invalid outbox delivery error code {}", base::QuoteText(code)));
  }
  return OutboxDeliveryError{std::move(code), permanent, std::move(cause)}.ToError();
}

Error NewOutboxDeliveryError(std::string code, bool permanent, std::string_view cause) {
  return NewOutboxDeliveryError(std::move(code), permanent, Error(std::string(cause)));
}

// A valid code from the deliverer wins, even if the attempt's time also ran out. The code is
// checked again because an OutboxDeliveryError can be built without NewOutboxDeliveryError.
OutboxFailure ClassifyOutboxDeliveryFailure(const Error& deliveryError, const std::optional<Error>& attemptError) {
  if (const auto* coded = deliveryError.As<OutboxDeliveryError>();
      coded && unsea::IsOutboxDeliveryErrorCode(coded->code)) {
    return {coded->code, coded->permanent};
  }
  // Either side may show the timeout: the deliverer can return an unrelated error after the
  // attempt's context has expired.
  if ((attemptError && base::Is(*attemptError, base::ErrDeadlineExceeded)) ||
      base::Is(deliveryError, base::ErrDeadlineExceeded)) {
    return {"delivery_timeout", false};
  }
  return {"delivery_failed", false};
}

// ---- construction ----

Result<std::shared_ptr<OutboxWorker>> OutboxWorker::Create(std::shared_ptr<OutboxRepository> repository,
                                                           std::shared_ptr<OutboxDeliverer> deliverer,
                                                           OutboxWorkerOptions o) {
  if (!repository) return Fail("outbox worker requires a repository");
  if (!deliverer) return Fail("outbox worker requires a deliverer");
  if (o.workerID.empty()) o.workerID = std::string(kDefaultWorkerID);
  if (o.pollInterval <= Duration::zero()) o.pollInterval = kDefaultPollInterval;
  if (o.leaseDuration <= Duration::zero()) o.leaseDuration = kDefaultLeaseDuration;
  if (o.attemptTimeout <= Duration::zero()) o.attemptTimeout = kDefaultAttemptTimeout;
  if (o.claimLimit <= 0) o.claimLimit = kDefaultClaimLimit;
  if (o.maxConcurrent <= 0) o.maxConcurrent = kDefaultMaxConcurrent;
  // Runs after the defaults are filled in, so a claimLimit of 2 with maxConcurrent unset gives 2
  // and not 4.
  o.maxConcurrent = std::min(o.maxConcurrent, o.claimLimit);
  QEL_CHECK(ValidateOutboxClaim(o.workerID, o.leaseDuration, o.claimLimit));
  if (o.pollInterval > kMaxPollInterval) return Fail("outbox worker poll interval is too large");
  // The lease is what reserves the row, so an attempt may last as long as it but no longer.
  // Setting only a 10 s lease fails here, because the attempt timeout has already become 25 s.
  if (o.attemptTimeout > o.leaseDuration) return Fail("outbox worker attempt timeout cannot exceed its lease duration");

  std::shared_ptr<OutboxWorker> w(new OutboxWorker());
  w->repository_ = std::move(repository);
  w->deliverer_ = std::move(deliverer);
  w->workerID_ = std::move(o.workerID);
  w->pollInterval_ = o.pollInterval;
  w->leaseDuration_ = o.leaseDuration;
  w->attemptTimeout_ = o.attemptTimeout;
  w->claimLimit_ = o.claimLimit;
  w->maxConcurrent_ = o.maxConcurrent;
  w->onError_ = std::move(o.onError);
  w->pacer_ = std::move(o.pacer);
  // Run waits on wake_, so a wake starts a cycle without waiting for the poll time.
  w->repository_->WakeOnEnqueue(w->wake_);
  return w;
}

// The thread's function uses this, so it is let go while the other members still exist.
OutboxWorker::~OutboxWorker() { thread_.reset(); }

// The worker thread is made on the first call and kept for later ones. Run's status is dropped
// because it returns only once its context has ended, so it carries no news.
void OutboxWorker::Start() {
  if (!thread_) {
    thread_ =
        std::make_unique<base::Worker>("outbox worker " + workerID_, [this](const Context& ctx) { (void)Run(ctx); });
  }
  thread_->Start();
}

Status OutboxWorker::Close(const Context& ctx) {
  if (!thread_) return Ok();
  return thread_->Close(ctx);
}

// Silent once the context is done, since errors caused by stopping are expected. ClaimRows may
// call it with the pacer's claim turn held, so the handler must not take that mutex.
void OutboxWorker::ReportError(const Context& ctx, const Error& err) const {
  if (onError_ && !ctx.Done()) onError_(err);
}

// ---- one attempt ----

Status OutboxWorker::ProcessEntry(const Context& loopCtx, const OutboxEntry& entry) {
  base::MessageStageFunc stage = base::BeginMessageTiming("outbox", entry.envelopeID, "");
  Context ctx = loopCtx;
  if (base::DiagnosticsEnabled()) {
    ctx = base::WithDiagnosticTraceID(loopCtx, "envelope-" + entry.envelopeID);
    const OutboxTime now = FromUnixMilli(base::DefaultClock()->NowMillis());
    base::DiagnosticFields f;
    f["queueAgeMs"] = WholeMillisSince(now, entry.createdAt);
    f["readyWaitMs"] = WholeMillisSince(now, entry.nextAttemptAt);
    f["attempt"] = entry.attemptCount;
    f["targetType"] = entry.targetType;
    f["targetNodeId"] = entry.targetNodeID;
    stage("claimed", std::move(f));
  }
  // The pacer learns how the attempt ended; a path that never reached the
  // deliverer only gives its slot back.
  struct Paced {
    OutboxTargetPacer* pacer;
    const std::string& target;
    // Only the first end counts, so the destructor adds nothing after a real outcome.
    bool ended = false;
    void end(const std::optional<Error>& failure) {
      if (pacer && !ended) pacer->End(target, failure);
      ended = true;
    }
    // A cancellation says nothing about the relay: End frees the slot and leaves its back-off and
    // failing mark alone.
    ~Paced() { end(Error(base::ErrCanceled)); }
  } pacing{pacer_.get(), entry.targetNodeID};
  // Comes after pacing is set up, so a row without a valid lease still gives its slot back on
  // return.
  const OutboxLease lease = QEL_TRY(entry.Lease());

  // Without a target there is nobody to deliver to, so the row is failed as not permanent. The
  // pacer ignores empty names, so no slot is involved.
  if (entry.targetNodeID.empty()) {
    auto settled = repository_->MarkFailed(ctx, lease, {"target_unresolved", false});
    if (!settled) return Fail(settled.error());
    return Ok();
  }

  std::optional<Error> attemptError;
  Status delivered;
  {
    // A child of the loop's context: its timeout ends this attempt only, while ctx tells whether
    // the whole worker is stopping.
    const Context attempt = ctx.WithTimeout(std::chrono::duration_cast<Context::Duration>(attemptTimeout_));
    const OutboxEntry copy = entry;
    delivered = DeliverGuarded(*deliverer_, attempt, copy);
    // Read right after the delivery and inside the block, while the attempt's context still
    // exists.
    attemptError = attempt.Err();
  }
  // The relay's slot is freed before the row is settled, so a slow store does not hold it. When
  // stopping, the failure is not passed on, and the relay is not blamed for our own cancel.
  if (delivered) {
    pacing.end(std::nullopt);
  } else if (!ctx.Done()) {
    pacing.end(delivered.error());
  }
  {
    base::DiagnosticFields f;
    if (base::DiagnosticsEnabled()) f["ok"] = delivered.has_value();
    stage("delivery", std::move(f));
  }

  if (delivered) {
    // Uses ctx and not the attempt's context, which may already have run out.
    auto settled = repository_->MarkDelivered(ctx, lease);
    if (base::DiagnosticsEnabled()) {
      base::DiagnosticFields f;
      f["ok"] = settled.has_value();
      stage("settled", std::move(f));
    }
    // A row that expired in the meantime counts as settled; other store errors go back to the
    // caller.
    if (!settled && !base::Is(settled.error(), ErrIngressOutboxEntryExpired)) return Fail(settled.error());
    return Ok();
  }
  // Stopping: the row stays leased until its lease runs out.
  if (auto err = ctx.Err()) return Fail(*err);
  const OutboxFailure failure = ClassifyOutboxDeliveryFailure(delivered.error(), attemptError);
  auto settled = repository_->MarkFailed(ctx, lease, failure);
  if (!settled && !base::Is(settled.error(), ErrIngressOutboxEntryExpired)) return Fail(settled.error());
  return Ok();
}

// ---- the loop ----

namespace {

// What the loop waits on: attempt results, wakes and the context's end.
struct LoopEvents {
  std::mutex mu;
  std::condition_variable cv;
  // Task id with its error, or nothing for success; guarded by mu.
  std::deque<std::pair<uint64_t, std::optional<Error>>> results;

  // Taking mu keeps a notice from falling between the loop's check of its condition and its going
  // to sleep, where it would be lost.
  void Notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// An exception leaving a thread's function would end the process. Deliverer exceptions are caught
// further in so the row can still be marked failed; one caught here, say from the store, may leave
// the row leased.
Status GuardedAttempt(OutboxWorker& w, const Context& ctx, const OutboxEntry& entry) {
  try {
    return w.ProcessEntry(ctx, entry);
  } catch (const std::exception& e) {
    return Fail(Error::Wrapped(fmt::format("outbox attempt failed: {}", e.what()), Error(base::ErrInternal)));
  }
}

}  // namespace

// Only this thread uses tasks, nextTask, inFlight and pollAt. The wake is taken before the claim,
// so one that comes during the claim stays pending and leads to another cycle. A failed claim or
// sweep is reported and tried again in a later cycle.
Status OutboxWorker::Run(const Context& ctx) {
  // Shared, because callbacks and attempt threads keep their own reference to it.
  auto events = std::make_shared<LoopEvents>();
  base::CancelRegistration onCancel = ctx.OnCancel([events] { events->Notify(); });
  std::map<uint64_t, std::jthread> tasks;
  uint64_t nextTask = 0;
  int inFlight = 0;
  Steady::time_point pollAt = Steady::now();  // the first cycle runs at once

  for (;;) {
    {
      // Subscribed before mu is locked and dropped after it is released, because the callback
      // takes mu itself.
      base::WakeSubscription onWake = wake_.OnWake([events] { events->Notify(); });
      std::unique_lock lock(events->mu);
      Steady::time_point until = pollAt;
      if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
      events->cv.wait_until(lock, until, [&] {
        return ctx.Done() || !events->results.empty() || wake_.Pending() || Steady::now() >= pollAt;
      });
    }
    std::deque<std::pair<uint64_t, std::optional<Error>>> results;
    {
      std::lock_guard lock(events->mu);
      // Swapped out under the lock, so that joining and reporting run without it and other
      // attempts can post meanwhile.
      results.swap(events->results);
    }
    for (auto& [id, err] : results) {
      if (auto it = tasks.find(id); it != tasks.end()) {
        // Posting the result is the attempt's last step, so this join is short.
        it->second.join();
        tasks.erase(it);
      }
      --inFlight;
      if (err) ReportError(ctx, *err);
    }
    (void)wake_.TryTake();
    if (ctx.Done()) break;

    // Claims no more rows than can start now, so no lease runs down while its row waits for a
    // thread.
    const int free = maxConcurrent_ - inFlight;
    if (free > 0) {
      auto claimed = ClaimRows(ctx, free);
      if (!claimed) {
        ReportError(ctx, claimed.error());
      } else {
        for (OutboxEntry& entry : *claimed) {
          const uint64_t id = nextTask++;
          ++inFlight;
          // The result slot never waits: at most maxConcurrent are in flight.
          tasks.emplace(id, std::jthread([this, events, ctx, id, entry = std::move(entry)] {
                          Status st = GuardedAttempt(*this, ctx, entry);
                          std::lock_guard lock(events->mu);
                          events->results.emplace_back(id, st ? std::nullopt : std::optional<Error>(st.error()));
                          events->cv.notify_all();
                        }));
        }
        // Sweeps only when idle. With a pacer, an empty claim can also mean that the targets of
        // the waiting rows are blocked.
        if (claimed->empty() && inFlight == 0) {
          auto swept = repository_->Sweep(ctx, claimLimit_);
          if (!swept) ReportError(ctx, swept.error());
        }
      }
    }
    pollAt = Steady::now() + std::chrono::duration_cast<Steady::duration>(pollInterval_);
    // A relay held back for a token or a back-off is looked at again as soon
    // as it may be tried, not a poll later.
    if (pacer_ && inFlight < maxConcurrent_) {
      // With an empty bucket at 20 tokens a second this wakes the loop after 50 ms and not after
      // the 1 s poll. When all slots are taken it is skipped, since a finishing attempt wakes the
      // loop anyway.
      if (auto release = pacer_->NextRelease()) pollAt = std::min(pollAt, Steady::now() + *release);
    }
  }

  // Attempts use this worker's members, so none may outlive the call.
  for (auto& [id, t] : tasks) t.join();
  return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
}

// With a pacer, rows are claimed one by one, because each Begin can block its relay for the next
// claim. With 4 free slots and ten rows for one answering relay, the default cap of 2 lets two
// through and leaves the rest to other relays.
Result<std::vector<OutboxEntry>> OutboxWorker::ClaimRows(const Context& ctx, int free) {
  if (!pacer_) return repository_->Claim(ctx, workerID_, leaseDuration_, free);
  std::vector<OutboxEntry> out;
  // Held until the last Begin, so another worker cannot read Blocked between this one's claim and
  // its charge.
  std::lock_guard turn(pacer_->claimTurn());
  while (static_cast<int>(out.size()) < free) {
    auto rows = repository_->Claim(ctx, workerID_, leaseDuration_, 1, pacer_->Blocked());
    if (!rows) {
      // Rows already claimed are leased and charged to the pacer, so they are returned for
      // delivery and the error is only reported.
      if (out.empty()) return Fail(rows.error());
      ReportError(ctx, rows.error());
      break;
    }
    if (rows->empty()) break;
    for (OutboxEntry& row : *rows) {
      // Paired with the End that ProcessEntry makes, so each returned row must go through it.
      pacer_->Begin(row.targetNodeID);
      out.push_back(std::move(row));
    }
  }
  return out;
}

OutboxWorker::PassResult OutboxWorker::RunOnce(const Context& ctx) {
  auto claimed = repository_->Claim(ctx, workerID_, leaseDuration_, claimLimit_);
  if (!claimed) return {0, claimed.error()};
  std::vector<OutboxEntry>& rows = *claimed;
  if (rows.empty()) {
    auto swept = repository_->Sweep(ctx, claimLimit_);
    return {0, swept ? std::nullopt : std::optional<Error>(swept.error())};
  }
  // Each row waits for one of maxConcurrent slots; a row still waiting when
  // the context ends is not attempted.
  std::vector<std::optional<Error>> results(rows.size());
  // Hands each index to exactly one thread, so results needs no lock.
  std::atomic<size_t> next{0};
  auto slot = [&] {
    for (size_t i = next++; i < rows.size(); i = next++) {
      if (auto err = ctx.Err()) {
        // The loop goes on, so each remaining row records the context's error.
        results[i] = *err;
        continue;
      }
      Status st = GuardedAttempt(*this, ctx, rows[i]);
      if (!st) results[i] = st.error();
    }
  };
  {
    std::vector<std::jthread> slots;
    // 32 rows with 4 slots start 4 threads, 2 rows start 2.
    const size_t n = std::min(rows.size(), static_cast<size_t>(maxConcurrent_));
    // The threads work on this function's locals by reference. They join at the end of this block,
    // before results is read.
    for (size_t i = 0; i < n; ++i) slots.emplace_back(slot);
  }
  std::vector<Error> errors;
  for (auto& r : results) {
    if (r) errors.push_back(*r);
  }
  // Counts the claimed rows, including those that failed or were not attempted.
  const int n = static_cast<int>(rows.size());
  if (!errors.empty()) return {n, Error::Join(std::move(errors))};
  return {n, std::nullopt};
}

}  // namespace qel::mesh::outbox
