// Exact user resolution: a user's key becomes its single current signed
// route and the signed profile that route names, with nothing chosen,
// merged or guessed.

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "qel/base/diagnostic_scope.hpp"
#include "qel/base/diagnostics.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/identity/identity_runtime.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/mesh/transport/relay_call.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::identity {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using transport::ForwardClassification;
using transport::ForwardError;

namespace {

using Steady = std::chrono::steady_clock;

// Joins its thread when it goes; the thread ends on its cancelled context.
struct JoiningTask {
  std::thread thread;
  // Destroying a std::thread that is still joinable terminates the process, so the join must
  // happen on every way out.
  ~JoiningTask() {
    if (thread.joinable()) thread.join();
  }
};

// One profile preparation announced by the lookup observer.
struct PreparationState {
  PreparationState(Context c, std::string key, std::string owner, MeshTime t)
      : ctx(std::move(c)), routeKey(std::move(key)), ownerPub(std::move(owner)), at(t) {}
  // A cancellable context of its own, so the preparation can be stopped without cancelling the
  // resolution.
  const Context ctx;
  const std::string routeKey;
  const std::string ownerPub;
  const MeshTime at;
  // Guards announced, cid, done and the thread handle in task.
  std::mutex mu;
  std::condition_variable cv;
  // Set once a valid route naming a profile is known; cid is filled in under the same lock.
  bool announced = false;
  std::string cid;
  // Set after the read has ended, whether it succeeded or failed.
  bool done = false;
  // Makes the start one-shot: the first matching record wins and later ones are ignored.
  std::atomic<bool> started{false};
  JoiningTask task;
};

// Cancels the preparation and joins its thread.
struct EndPreparation {
  std::shared_ptr<PreparationState> p;
  ~EndPreparation() {
    // Cancelling first keeps the join short, as the thread is working under this context.
    p->ctx.Cancel();
    std::thread t;
    {
      // The handle is moved out under the lock and joined after it is released. PrepareProfile
      // takes the same mutex to announce and to finish, so joining while holding it would
      // deadlock.
      std::lock_guard lock(p->mu);
      t = std::move(p->task.thread);
    }
    if (t.joinable()) t.join();
  }
};

// The route of the announced record, and its profile read into the store;
// traced as "profile_preparation_start" and "profile_preparation_complete".
void PrepareProfile(MeshIdentityRuntime& rt, PreparationState& prep, const dht::DHTRecord& record) {
  auto route = ValidateStoredUserRoute(prep.ctx, prep.routeKey, prep.ownerPub, prep.at, record,
                                       rt.IdentityValidationPolicy(prep.ctx));
  // Leaves announced false, so AwaitPreparation does not wait for a preparation that has nothing
  // to read.
  if (!route || route->profileCid.empty()) return;
  {
    std::lock_guard l(prep.mu);
    prep.announced = true;
    prep.cid = route->profileCid;
  }
  {
    base::DiagnosticScope trace([&](const base::DiagnosticScope& s) {
      base::Diagnostic(
          "profile_preparation_complete",
          {{"routeKey", prep.routeKey},
           {"profileCID", route->profileCid},
           {"elapsedMs", std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - s.Started()).count()},
           {"success", !s.Outcome()}});
    });
    base::Diagnostic("profile_preparation_start", {{"routeKey", prep.routeKey}, {"profileCID", route->profileCid}});
    // An exception leaving a thread's function would terminate the process, and done would stay
    // unset.
    try {
      // The profile itself is not handed over. A successful ResolveProfile leaves it in the store,
      // where the resolution's own call finds it.
      if (auto profile = rt.ResolveProfile(prep.ctx, prep.at, *route); !profile) trace.SetOutcome(profile.error());
    } catch (const std::exception& e) {
      trace.SetOutcome(Error(e.what()));
    }
  }
  // A failed preparation is reported as done too; the resolution then makes its own attempt.
  std::lock_guard l(prep.mu);
  prep.done = true;
  prep.cv.notify_all();
}

// The lookup's context, whose first verified record of the key starts the
// preparation on its own thread.
Context WithPreparationStart(MeshIdentityRuntime& rt, const Context& ctx, std::shared_ptr<PreparationState> prep) {
  return dht::WithDHTVerifiedRecordObserver(ctx, [&rt, prep](const dht::DHTRecord& record) {
    // A lookup can verify other records on the way, so those of another type or key are passed
    // over.
    if (record.recordType != dht::kUserRelayRouteRecordType || record.key != prep->routeKey) return;
    if (prep->started.exchange(true)) return;
    // Held while the handle is stored, so that EndPreparation sees either no thread or the
    // complete one.
    std::lock_guard lock(prep->mu);
    // The thread owns copies of the record and the shared state. It borrows the runtime, which
    // holds because EndPreparation joins it before ResolveUser returns.
    prep->task.thread = std::thread([&rt, prep, record] { PrepareProfile(rt, *prep, record); });
  });
}

// A preparation of the profile the route names is waited for, so that the
// profile is read once.
base::Status AwaitPreparation(const Context& ctx, const std::shared_ptr<PreparationState>& prep,
                              const std::string& profileCid) {
  std::unique_lock lock(prep->mu);
  // If nothing is announced yet, or another profile is being prepared, waiting would gain nothing
  // and the caller reads for itself.
  if (!prep->announced || prep->cid != profileCid) return base::Ok();
  auto wake = ctx.OnCancel([prep] {
    std::lock_guard l(prep->mu);
    prep->cv.notify_all();
  });
  while (!prep->done && !ctx.Done()) prep->cv.wait_for(lock, std::chrono::milliseconds(100));
  // A cancelled caller gets its error even when the preparation has finished.
  if (auto err = ctx.Err()) return Fail(*err);
  return base::Ok();
}

// Carries the refresh thread's answer to the waiting loop; result is empty until the refresh has
// ended.
struct RefreshState {
  std::mutex mu;
  std::optional<Result<dht::DHTRecordRead>> result;
};

// False for errors that are not a ForwardError, so those remain open to the fallback.
bool HasPermanentForwardError(const Error& err) {
  const auto* f = err.As<ForwardError>();
  return f != nullptr && f->classification == ForwardClassification::kPermanent;
}

}  // namespace

// ---- slots and waiters ----

base::Status MeshIdentityRuntime::AcquireSlot(const Context& ctx) {
  // Blocks until fewer than kMaxConcurrentResolutions are running or the context ends. Each
  // success must be paired with one ReleaseSlot.
  std::unique_lock lock(slotMu_);
  auto wake = ctx.OnCancel([this] {
    std::lock_guard l(slotMu_);
    slotCv_.notify_all();
  });
  while (slotsInUse_ >= kMaxConcurrentResolutions) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto wait = std::chrono::duration_cast<Steady::duration>(std::chrono::milliseconds(100));
    // Near a deadline the wait shrinks to what is left: with 30 ms remaining it is 30 ms and not
    // 100. An overdue deadline gives zero, not a negative wait.
    if (auto left = ctx.Remaining()) wait = std::min(wait, std::max(*left, Steady::duration::zero()));
    slotCv_.wait_for(lock, wait);
  }
  // A slot may be free although the context has ended, and it must not be taken then.
  if (auto err = ctx.Err()) return Fail(*err);
  ++slotsInUse_;
  return base::Ok();
}

void MeshIdentityRuntime::ReleaseSlot() {
  std::lock_guard lock(slotMu_);
  --slotsInUse_;
  // One slot came free, so one waiter is woken. If that waiter has just been cancelled, the others
  // notice the slot at their next 100 ms poll.
  slotCv_.notify_one();
}

int MeshIdentityRuntime::ActiveResolutions() const {
  std::lock_guard lock(slotMu_);
  return slotsInUse_;
}

// Registers a waiter that NotifyRoutePublication signals for this key. The caller must unsubscribe
// it, since the map shares its ownership.
std::shared_ptr<MeshIdentityRuntime::RouteWaiter> MeshIdentityRuntime::SubscribeRoutePublication(
    const std::string& routeKey) {
  auto waiter = std::make_shared<RouteWaiter>();
  std::lock_guard lock(routeWaitMu_);
  routeWaiters_[routeKey].insert(waiter);
  return waiter;
}

void MeshIdentityRuntime::UnsubscribeRoutePublication(const std::string& routeKey,
                                                      const std::shared_ptr<RouteWaiter>& waiter) {
  std::lock_guard lock(routeWaitMu_);
  auto it = routeWaiters_.find(routeKey);
  if (it == routeWaiters_.end()) return;
  it->second.erase(waiter);
  // Dropping the empty set keeps the map from growing with every key ever waited for.
  if (it->second.empty()) routeWaiters_.erase(it);
}

// Locks routeWaitMu_ and then the waiter's mutex. Code that holds a waiter's mutex must therefore
// not take routeWaitMu_.
void MeshIdentityRuntime::NotifyRoutePublication(const std::string& routeKey) {
  std::lock_guard lock(routeWaitMu_);
  auto it = routeWaiters_.find(routeKey);
  if (it == routeWaiters_.end()) return;
  for (const auto& w : it->second) {
    std::lock_guard wl(w->mu);
    // The flag outlasts the notification, so a publication that arrives between two waits is still
    // noticed.
    w->signaled = true;
    w->cv.notify_all();
  }
}

size_t MeshIdentityRuntime::RouteWaiterCount() const {
  std::lock_guard lock(routeWaitMu_);
  size_t n = 0;
  for (const auto& [key, set] : routeWaiters_) n += set.size();
  return n;
}

// ---- route reads ----

Result<dht::DHTRecordRead> MeshIdentityRuntime::ReadCurrentRoute(const Context& ctx, const std::string& routeKey,
                                                                 MeshTime t) {
  auto first = d_.routes->Get(ctx, dht::kUserRelayRouteRecordType, routeKey, t);
  if (!first) return Fail(WrapSentinel(errUserRouteTemporarilyUnavailable, first.error()));
  if (first->found) return first;
  // Without a network lookup, a local miss is the final answer.
  if (!d_.refresh) return first;

  // Subscribing comes before the second read. A publication before the subscription is seen by
  // that read, and a later one signals the waiter, so none falls in between.
  auto waiter = SubscribeRoutePublication(routeKey);
  struct Unsubscribe {
    MeshIdentityRuntime* rt;
    const std::string& key;
    std::shared_ptr<RouteWaiter> w;
    ~Unsubscribe() { rt->UnsubscribeRoutePublication(key, w); }
  } guard{this, routeKey, waiter};

  // Reads at the present time, not at t, since the route may have been written after t.
  auto second = d_.routes->Get(ctx, dht::kUserRelayRouteRecordType, routeKey, Now());
  if (!second || second->found) return second;

  // The network lookup runs beside the wait; a publication here, a peer's
  // DHT write or the lookup itself may bring the route first.
  const Context refreshCtx = ctx.WithCancel();
  auto state = std::make_shared<RefreshState>();
  JoiningTask task;
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  };
  // Shared state and values are captured by copy. The thread stores its result first and signals
  // second, so a loop woken by that signal finds the result.
  task.thread = std::thread([refresh = d_.refresh, refreshCtx, state, waiter, routeKey, t] {
    Result<dht::DHTRecordRead> r = Fail(Error("DHT refresh did not run"));
    try {
      r = refresh(refreshCtx, dht::kUserRelayRouteRecordType, routeKey, t);
    } catch (const std::exception& e) {
      r = Fail(Error(e.what()));
    }
    {
      std::lock_guard lock(state->mu);
      state->result = std::move(r);
    }
    // The state's mutex has already been released here, so the two locks are not nested.
    std::lock_guard wl(waiter->mu);
    waiter->signaled = true;
    waiter->cv.notify_all();
  });
  // Declared after the task: cancels before the task is joined.
  CancelOnExit cancel{refreshCtx};
  // Wakes the loop on cancellation, so it does not sit out the rest of its poll interval.
  auto wake = ctx.OnCancel([waiter] {
    std::lock_guard wl(waiter->mu);
    waiter->cv.notify_all();
  });

  while (true) {
    {
      std::unique_lock wl(waiter->mu);
      auto wait = std::chrono::duration_cast<Steady::duration>(kRouteWaitPoll);
      if (auto left = ctx.Remaining()) wait = std::min(wait, std::max(*left, Steady::duration::zero()));
      // The timeout matters as well: a write that does not notify this waiter is found by the
      // local read after the poll interval.
      waiter->cv.wait_for(wl, wait, [&] { return waiter->signaled || ctx.Done(); });
      waiter->signaled = false;
    }
    if (auto err = ctx.Err()) return Fail(*err);
    std::optional<Result<dht::DHTRecordRead>> refreshed;
    {
      std::lock_guard lock(state->mu);
      // Taken before the local read below, so that read also sees whatever the refresh left in the
      // store.
      if (state->result) refreshed = std::move(state->result);
    }
    auto local = d_.routes->Get(ctx, dht::kUserRelayRouteRecordType, routeKey, Now());
    if (refreshed) {
      // The local store comes before the refresh answer, whether it has the route or fails.
      if (!local || local->found) return local;
      if (!*refreshed) return Fail(WrapSentinel(errUserRouteTemporarilyUnavailable, refreshed->error()));
      // The lookup has ended, so its answer is final even when it found nothing.
      return std::move(*refreshed);
    }
    if (!local) return Fail(WrapSentinel(errUserRouteTemporarilyUnavailable, local.error()));
    if (local->found) return local;
  }
}

Result<MeshUserRouteRead> MeshIdentityRuntime::ReadUserRoute(const Context& ctx, std::string_view owner) {
  if (!d_.routes) return Fail(errMeshIdentityRuntimeUnavailable);
  // One time serves the lookup, the validation and the reported read time.
  const MeshTime at = Now();
  const std::string key = QEL_TRY(dht::UserRelayRouteKey(owner));
  auto read = QEL_TRY(ReadCurrentRoute(ctx, key, at));
  if (!read.found || !read.set.current) return Fail(errNoCurrentUserRoute);
  // Conflicting records are refused, not ranked, even though a current one exists.
  if (!read.set.conflicts.empty()) return Fail(errUserRouteEpochConflict);
  auto route = QEL_TRY(ValidateStoredUserRoute(ctx, key, owner, at, *read.set.current, IdentityValidationPolicy(ctx)));
  return MeshUserRouteRead{std::string(owner), key, read.set.current->valueHash, std::move(route), UnixMilli(at)};
}

// ---- resolution ----

Result<MeshUserResolution> MeshIdentityRuntime::ResolveUser(const Context& ctx, std::string_view target) {
  if (!d_.routes || !d_.profiles) return Fail(errMeshIdentityRuntimeUnavailable);
  QEL_CHECK(AcquireSlot(ctx));
  // Declared before the preparation guard and so destroyed after it: the slot stays taken until
  // the preparation thread has been joined.
  struct Release {
    MeshIdentityRuntime* rt;
    ~Release() { rt->ReleaseSlot(); }
  } slot{this};

  const MeshTime at = Now();
  const std::string routeKey = QEL_TRY(dht::UserRelayRouteKey(target));
  const std::string owner(target);

  // The profile is prepared while a network lookup goes on. The preparation
  // never writes Server-Timing stages (its context masks the observer).
  auto prep = std::make_shared<PreparationState>(WithIdentityTimingObserver(ctx, IdentityTimingObserver{}).WithCancel(),
                                                 routeKey, owner, at);
  // Ends the preparation on every return below, including the early errors.
  EndPreparation prepGuard{prep};
  // This context carries the observer and is used for the route lookup alone; the later steps use
  // ctx.
  const Context lookupCtx = WithPreparationStart(*this, ctx, prep);

  auto read = QEL_TRY(ReadCurrentRoute(lookupCtx, routeKey, at));
  if (!read.found || !read.set.current) return Fail(errNoCurrentUserRoute);
  if (!read.set.conflicts.empty()) return Fail(errUserRouteEpochConflict);
  dht::DHTRecord record = *read.set.current;
  auto route = QEL_TRY(ValidateStoredUserRoute(ctx, routeKey, owner, at, record, IdentityValidationPolicy(ctx)));
  // The signed route is valid but names no profile, so there is nothing to resolve.
  if (route.profileCid.empty()) return Fail(errRouteWithoutProfileCID);

  QEL_CHECK(AwaitPreparation(ctx, prep, route.profileCid));
  // A preparation still running at this point is not for this profile, or not yet announced, and
  // its result is no longer needed.
  prep->ctx.Cancel();

  // May replace record and route with newer ones, so the result below must be built after this
  // call.
  auto profile = QEL_TRY(ResolveProfileOrRefresh(ctx, routeKey, owner, at, record, route));
  MeshUserResolution out;
  out.ownerPub = owner;
  out.routeKey = routeKey;
  out.routeRecordHash = record.valueHash;
  out.profileCid = route.profileCid;
  // Moved after profileCid has been copied from it.
  out.route = std::move(route);
  out.profile = std::move(profile);
  out.resolvedAt = UnixMilli(at);
  return out;
}

// Allows for a route that has gone stale: if its profile cannot be read, the route is looked up
// once more and the profile read once more. When the lookup yields no usable route, the first
// profile error is returned, because it says more about the cause.
Result<ProfileDocument> MeshIdentityRuntime::ResolveProfileOrRefresh(const Context& ctx, const std::string& routeKey,
                                                                     const std::string& owner, MeshTime at,
                                                                     dht::DHTRecord& record,
                                                                     dht::UserRelayRouteRecord& route) {
  auto profile = ResolveProfile(ctx, at, route);
  if (profile) return profile;
  if (!d_.refresh) return Fail(profile.error());
  auto refreshed = d_.refresh(ctx, dht::kUserRelayRouteRecordType, routeKey, at);
  // Here the lookup itself failed, and its error replaces the profile error.
  if (!refreshed) return Fail(refreshed.error());
  if (!refreshed->found || !refreshed->set.current) return Fail(profile.error());
  if (!refreshed->set.conflicts.empty()) return Fail(profile.error());
  auto newer =
      ValidateStoredUserRoute(ctx, routeKey, owner, at, *refreshed->set.current, IdentityValidationPolicy(ctx));
  if (!newer || newer->profileCid.empty()) return Fail(profile.error());
  profile = ResolveProfile(ctx, at, *newer);
  if (!profile) return Fail(profile.error());
  // Replaced once the newer profile is in hand, so that record, route and profile belong together.
  record = *refreshed->set.current;
  route = std::move(*newer);
  return profile;
}

// Looks in the local store first, then asks the route's mailboxes one at a time until one gives a
// valid document. It runs both on the preparation thread and in the resolution itself.
Result<ProfileDocument> MeshIdentityRuntime::ResolveProfile(const Context& ctx, MeshTime t,
                                                            const dht::UserRelayRouteRecord& route) {
  auto stored = QEL_TRY(d_.profiles->Get(ctx, route.profileCid, t));
  if (stored) {
    // The content id matches but the owner does not, so asking another provider for the same id
    // could not help.
    if (stored->ownerPub != route.ownerPub) return Fail(errProfileOwnerMismatch);
    return std::move(*stored);
  }
  if (!d_.direct || !d_.identity) return Fail(errNoAuthorizedProfileProvider);

  std::vector<dht::UserRelayMailbox> mailboxes = route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{});
  // Highest priority first, ties by node id, which makes the order independent of the list's.
  // Priorities 5 for b, 9 for c and 5 for a give c, a, b.
  std::stable_sort(mailboxes.begin(), mailboxes.end(), [](const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.nodeId < b.nodeId;
  });
  const int64_t tMs = UnixMilli(t);
  std::optional<Error> last;
  bool conflict = false;
  for (const auto& mailbox : mailboxes) {
    // A mailbox whose validity ends exactly at t is already skipped.
    if (mailbox.validUntil <= tMs) continue;
    auto answer = ReadProviderProfile(ctx, route.ownerPub, route.profileCid, mailbox);
    if (!answer) {
      if (answer.error().Is(errAuthorizedProviderConflict)) conflict = true;
      // A failing provider does not end the walk; its error is kept for the case where none
      // succeeds.
      last = answer.error();
      continue;
    }
    if (answer->version != 1 || answer->profileCid != route.profileCid || answer->profile.ownerPub != route.ownerPub) {
      last = Error(errProviderResponseMismatch);
      conflict = true;
      continue;
    }
    // The document must hash to the id in the signed route, so a provider cannot substitute
    // another one.
    if (auto st = ValidateProfileDocumentCID(route.profileCid, answer->profile); !st) {
      last = st.error();
      conflict = true;
      continue;
    }
    // Kept here until the route expires; a refused write ends the walk.
    QEL_TRY(d_.profiles->Put(ctx, t, FromUnixMilli(route.expiresAt), answer->profile));
    return std::move(answer->profile);
  }
  // A conflict outranks other failures wherever it occurred. If the first mailbox conflicts and
  // the second times out, the result is the conflict sentinel around the timeout, the last error
  // seen.
  if (conflict) return Fail(WrapSentinel(errAuthorizedProviderConflict, *last));
  if (last) return Fail(WrapSentinel(errNoAuthorizedProfileProvider, *last));
  // Reached when there were no mailboxes or all had expired.
  return Fail(errNoAuthorizedProfileProvider);
}

// Tries one mailbox in stages: an advertisement from the catalog or fetched from the relay, then a
// direct read, then the fallback query. Bad content or a missing capability ends the read, while a
// failure to reach the relay may go on to the fallback.
Result<ProfileReadResponse> MeshIdentityRuntime::ReadProviderProfile(const Context& ctx, std::string_view owner,
                                                                     std::string_view cid,
                                                                     const dht::UserRelayMailbox& mailbox) {
  // Every read goes to a relay the user's own signed route names, through
  // the endpoint policy of the identity client and the direct client, and
  // within 2 s and 16 KiB.
  const Context bounded = ctx.WithTimeout(kProviderReadTimeout);
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{bounded};

  std::optional<RelayAdvertisement> advertisement;
  const MeshTime at = Now();
  if (d_.catalog) {
    auto found = d_.catalog(bounded, mailbox.nodeId, at);
    if (found && *found) {
      const auto& ad = **found;
      const bool listed = std::any_of(ad.endpoints.begin(), ad.endpoints.end(),
                                      [&](const RelayEndpoint& e) { return e.url == mailbox.baseUrl; });
      // A catalog entry counts only if it has the node id and key from the signed route, is
      // unexpired and lists the mailbox's URL. Otherwise the relay is asked for its advertisement.
      if (ad.nodeId == mailbox.nodeId && ad.serverPub == mailbox.serverPub && UnixMilli(at) < ad.expiresAt && listed) {
        advertisement = ad;
      }
    }
  }
  std::optional<Error> failure;
  if (!advertisement) {
    auto fetched = d_.identity->Fetch(bounded, mailbox.baseUrl, mailbox.nodeId, mailbox.serverPub);
    if (fetched) {
      advertisement = std::move(*fetched);
    } else {
      failure = fetched.error();
    }
  }
  if (advertisement) {
    // The relay was identified but does not offer the service, which the fallback could not
    // change.
    if (!advertisement->capabilities.meshRouting || !advertisement->capabilities.profileProvider) {
      return Fail(Error(errAuthorizedProviderConflict));
    }
    transport::ForwardTarget target{*advertisement, mailbox.baseUrl};
    auto outcome = d_.direct(bounded, target, std::string(kProfileReadPath) + std::string(cid), kMaxProfileAnswerBytes);
    if (!outcome.err) {
      ProfileReadResponse answer;
      // The relay did answer, so a malformed body is a conflict and not a reason to try another
      // path.
      if (auto st = unsea::DecodeStrictJSON(outcome.result.body, answer); !st) {
        return Fail(WrapSentinel(errAuthorizedProviderConflict, st.error()));
      }
      if (auto st = ValidateProfileReadResponse(owner, cid, answer); !st) {
        return Fail(WrapSentinel(errAuthorizedProviderConflict, st.error()));
      }
      return answer;
    }
    failure = *outcome.err;
  }
  bounded.Cancel();
  // Checks the caller's context, not the bounded one. A read that merely ran out of its own time
  // goes on to the fallback, while a cancelled caller stops here.
  if (auto err = ctx.Err()) return Fail(*err);
  // From here failure is set: either the fetch or the direct read has failed. A rejected identity
  // or endpoint must not be bypassed through other relays.
  if (failure->Is(ErrRelayIdentityRejected) || failure->Is(ErrRelayIdentityEndpointRejected)) return Fail(*failure);
  // A permanent refusal is the relay's answer, so a second route to it would be pointless.
  if (HasPermanentForwardError(*failure)) return Fail(*failure);
  if (!d_.profileFallback) return Fail(*failure);
  // Uses the caller's context because the bounded one has been cancelled.
  auto viaQuery = d_.profileFallback(ctx, owner, cid, mailbox);
  if (!viaQuery) {
    const auto* f = viaQuery.error().As<ForwardError>();
    // These two codes say that an answer arrived but was wrong, so they count as a conflict, as
    // they do for a direct read. Other fallback errors are returned unchanged.
    if (f != nullptr && (f->code == "profile_response_invalid" || f->code == "profile_target_mismatch")) {
      return Fail(WrapSentinel(errAuthorizedProviderConflict, viaQuery.error()));
    }
  }
  return viaQuery;
}

}  // namespace qel::mesh::identity
