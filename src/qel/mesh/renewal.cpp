/*
 * RenewIfDue and TransitionCatalogMode follow the same path: allocate a sequence, prepare the
 * advertisement, publish it, commit it. An error at any of these steps goes through FailAttempt,
 * which marks the runtime and raises failures_; a full pass resets the count. Run ignores the
 * returned attempt and picks its next delay from the runtime's status and, when that is not ready,
 * from failures_.
 */
#include "qel/mesh/renewal.hpp"

#include <algorithm>
#include <utility>

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;

namespace {
constexpr std::string_view kNotInitialized = "renewal controller is not initialized";
}  // namespace

Result<std::unique_ptr<RenewalController>> RenewalController::Create(RenewalOptions options) {
  // Only the allocator is checked here. An absent runtime is accepted and reported by each later
  // renewal or transition call.
  if (!options.allocate) return Fail(Error("advertisement sequence allocator is required"));
  return std::unique_ptr<RenewalController>(new RenewalController(std::move(options)));
}

RenewalController::RenewalController(RenewalOptions options) : opts_(std::move(options)) {
  if (!opts_.now) opts_.now = base::DefaultClock();
  // The task captures this, so the controller must keep its address for as long as the worker
  // exists.
  worker_ = std::make_unique<base::Worker>("mesh advertisement renewal", [this](const Context& ctx) { Run(ctx); });
}

RenewalController::~RenewalController() = default;

MeshTime RenewalController::ClockNow() const { return FromUnixMilli(opts_.now->NowMillis()); }

RenewalAttempt RenewalController::RenewIfDue(const Context& ctx, MeshTime now) {
  const Runtime& rt = opts_.runtime;
  if (!rt || !opts_.allocate) return {false, Fail(Error(std::string(kNotInitialized)))};
  // Taken before the due check, so a caller that waited behind a successful renewal sees the new
  // schedule and does not renew twice. It stays held through allocate and publish: those callbacks
  // must not call back into a renewal or transition on this controller, or they deadlock.
  std::lock_guard op(operationMu_);
  // A default time means the controller's clock, read after the lock so that time spent waiting is
  // counted.
  if (now == MeshTime{}) now = ClockNow();
  if (!rt.RenewalDue(now)) return {false, Ok()};

  // A sequence taken here is spent even when a later step fails.
  auto seq = opts_.allocate(ctx, 0, now);
  if (!seq) return FailAttempt(kRenewalSequenceAllocationFailed, now, seq.error());
  auto ad = rt.PrepareRenewal(ctx, *seq, now);
  if (!ad) return FailAttempt(kRenewalAdvertisementBuildFailed, now, ad.error());
  // The catalog learns the new advertisement before peers are shown it.
  if (opts_.publish) {
    if (auto st = opts_.publish(ctx, *ad, now); !st)
      return FailAttempt(kRenewalAdvertisementPublishFailed, now, st.error());
  }
  // The commit can still be refused, for example when a higher sequence became current during
  // publish. The publication is not undone here.
  if (auto st = rt.CommitRenewal(now, *ad); !st) return FailAttempt(kRenewalAdvertisementCommitFailed, now, st.error());
  ResetFailures();
  return {true, Ok()};
}

void RenewalController::Run(const Context& ctx) {
  if (!opts_.runtime) return;
  while (!ctx.Done()) {
    MeshTime now = ClockNow();
    RuntimeStatus st = opts_.runtime.Status(now);
    std::chrono::nanoseconds delay = FromUnixMilli(st.renewAfter) - now;
    if (st.state != "ready") delay = RetryDelay();
    // An overdue renewal runs at once: renewAfter 5000 ms at time 7000 ms gives -2 s, raised to 0.
    if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
    bool slept =
        opts_.sleep ? opts_.sleep(ctx, delay) : ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(delay));
    // An interrupted wait must end the loop here, before another sequence is taken.
    if (!slept || ctx.Done()) return;
    // A failure is visible through the runtime's status; nothing to log here.
    (void)RenewIfDue(ctx, ClockNow());
  }
}

base::Status RenewalController::SetCatalogModeSequenceAllocator(AdvertisementCatalogModeSequenceAllocator allocator) {
  if (!allocator) return Fail(Error("catalog mode sequence allocator is required"));
  std::lock_guard op(operationMu_);
  allocateMode_ = std::move(allocator);
  return Ok();
}

RenewalAttempt RenewalController::TransitionCatalogMode(const Context& ctx, std::string_view mode, MeshTime now) {
  const Runtime& rt = opts_.runtime;
  if (!rt || !opts_.allocate) return {false, Fail(Error(std::string(kNotInitialized)))};
  std::lock_guard op(operationMu_);
  if (now == MeshTime{}) now = ClockNow();
  // Already in the requested mode: nothing is spent, and neither the mode allocator nor a
  // publisher is needed.
  if (rt.Advertisement().capabilities.catalogMode == mode) return {false, Ok()};
  if (!allocateMode_) {
    return FailAttempt(kRenewalCatalogModeSequenceAllocationFailed, now,
                       Error("catalog mode sequence allocator is not configured"));
  }
  // Publication is optional for a plain renewal but required here. Both configuration checks come
  // before allocation, so they spend no sequence, yet they count as failures like any other step.
  if (!opts_.publish) {
    return FailAttempt(kRenewalCatalogModePublishFailed, now,
                       Error("catalog mode transition requires advertisement publication"));
  }
  auto seq = allocateMode_(ctx, 0, mode, now);
  if (!seq) return FailAttempt(kRenewalCatalogModeSequenceAllocationFailed, now, seq.error());
  // The mode is first validated here, so an unsupported one has already used up a sequence.
  auto ad = rt.PrepareCatalogModeTransition(ctx, mode, *seq, now);
  if (!ad) return FailAttempt(kRenewalCatalogModeAdvertisementBuildFailed, now, ad.error());
  if (auto st = opts_.publish(ctx, *ad, now); !st)
    return FailAttempt(kRenewalCatalogModePublishFailed, now, st.error());
  if (auto st = rt.CommitRenewal(now, *ad); !st) return FailAttempt(kRenewalCatalogModeCommitFailed, now, st.error());
  ResetFailures();
  return {true, Ok()};
}

// Called with operationMu_ held; mu_ is taken only around the counter, after the runtime has been
// marked. Wrapping the cause keeps it matchable with Is, while the text gains the code in front.
RenewalAttempt RenewalController::FailAttempt(std::string_view code, MeshTime now, const Error& cause) {
  opts_.runtime.MarkRenewalFailure(code, now);
  {
    std::lock_guard lk(mu_);
    ++failures_;
  }
  return {true, Fail(Error::Wrapped(std::string(code) + ": " + cause.Text(), cause))};
}

// With 1 s and 30 s, zero or one failure gives 1 s, five give 16 s, and six reach 32 s, cut to 30
// s. Stopping at the ceiling also keeps a long run of failures from overflowing the delay.
std::chrono::nanoseconds RenewalController::RetryDelay() {
  std::lock_guard lk(mu_);
  std::chrono::nanoseconds delay = opts_.retryInterval;
  // One doubling per failure beyond the first, never above the ceiling.
  for (int64_t i = 1; i < failures_ && delay < opts_.maxRetryInterval; ++i) delay *= 2;
  return std::min(delay, opts_.maxRetryInterval);
}

void RenewalController::ResetFailures() {
  std::lock_guard lk(mu_);
  failures_ = 0;
}

base::Status RenewalController::Start() {
  worker_->Start();
  return base::Ok();
}

base::Status RenewalController::Close(const Context& ctx) { return worker_->Close(ctx); }

}  // namespace qel::mesh
