/*
 * Delivers outbox rows by target type. A route job is turned into rows for the mailboxes of the
 * recipient's current route. A mailbox row is sent directly, and if the send fails for a reason a
 * newer route could cure, the route is checked and the row is rewritten or ended. Route jobs share
 * lookups through a table that detached threads own jointly with the dispatcher, while failed
 * sends share refreshes through a separate map of calls in flight. Failures go back mostly as
 * coded errors whose permanent flag separates finished rows from those to be tried again.
 */
#include "qel/mesh/delivery/outbox_dispatcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qel/base/diagnostics.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/mailbox_quota.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using outbox::NewOutboxDeliveryError;
using outbox::OutboxEntry;

namespace {

Status coded(std::string code, bool permanent, std::optional<Error> cause) {
  return Fail(NewOutboxDeliveryError(std::move(code), permanent, std::move(cause)));
}

// The dispatcher's own steps as registered deliverers; the registry lives
// in the dispatcher, so they never outlive it.
class StepDeliverer final : public outbox::OutboxDeliverer {
 public:
  explicit StepDeliverer(std::function<Status(const Context&, const OutboxEntry&)> step) : step_(std::move(step)) {}
  Status Deliver(const Context& ctx, const OutboxEntry& entry) override { return step_(ctx, entry); }

 private:
  std::function<Status(const Context&, const OutboxEntry&)> step_;
};

}  // namespace

// One route refresh in flight for one recipient key. The caller that created it runs the refresh
// and sets err and done under mu; callers that find it meanwhile block in wait and get the same
// result.
struct MeshOutboxDispatcher::MeshRouteRefreshCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;

  // Until the call ends or ctx does; ctx's error in the second case.
  Status wait(const Context& ctx) {
    // Registered before mu is taken because the callback locks mu itself. That lock closes the gap
    // between the ctx.Err check and the sleep, where a bare notification would be lost.
    base::CancelRegistration reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    while (!done) {
      if (auto e = ctx.Err()) return Fail(*e);
      if (auto left = ctx.Remaining()) {
        cv.wait_for(lock, *left);
      } else {
        cv.wait(lock);
      }
    }
    if (err) return Fail(*err);
    return base::Ok();
  }
};

// The table through which route jobs of one recipient share a lookup. A lookup enters byKey and
// running together, under mu, and leaves running when it ends; a successful one stays in byKey to
// show that the route was looked up at endedAt. Worker threads hold the table by shared pointer,
// so it outlives the dispatcher if they do.
struct MeshOutboxDispatcher::RouteJobLookups {
  using Steady = std::chrono::steady_clock;
  struct Lookup {
    Steady::time_point waitUntil;  // how long route jobs wait for it
    bool done = false;
    MeshTime endedAt{};
    std::optional<Error> err;
  };

  std::mutex mu;               // guards everything below
  std::condition_variable cv;  // a lookup ended
  // Per key the running lookup, or the last successful one.
  std::map<std::string, std::shared_ptr<Lookup>> byKey;
  int running = 0;
  Context base = Context::Background().WithCancel();

  // Ends a lookup and wakes every waiting job. On failure the entry is erased only while the table
  // still points to this very lookup, so a newer one under the same key stays; jobs already
  // waiting hold the lookup itself and still read its err.
  void finish(const std::string& key, const std::shared_ptr<Lookup>& lookup, std::optional<Error> err,
              MeshTime endedAt) {
    std::lock_guard lock(mu);
    lookup->done = true;
    lookup->endedAt = endedAt;
    // A failed lookup leaves no trace: the next job looks up again.
    if (auto it = byKey.find(key); err && it != byKey.end() && it->second == lookup) byKey.erase(it);
    lookup->err = std::move(err);
    --running;
    cv.notify_all();
  }

  // Room for one more running lookup; false when too many run. A full
  // table lets go of its ended lookups: the running ones, fewer than
  // kMaxRunningRouteLookups, always leave room.
  bool MakeRoom() {
    static_assert(kMaxRunningRouteLookups < kMaxRouteRefreshEntries);
    if (running >= kMaxRunningRouteLookups) return false;
    if (byKey.size() >= kMaxRouteRefreshEntries) std::erase_if(byKey, [](const auto& e) { return e.second->done; });
    return true;
  }
};

// Codes of a failed send that may come from an outdated route rather than from the envelope.
// Matching is exact, and a code outside the list leaves the failure as it was.
bool IsMeshRouteCheckCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"route_stale",
                                                "route_unresolved",
                                                "target_unresolved",
                                                "target_unreachable",
                                                "multihop_unavailable",
                                                "multihop_no_closer_peer",
                                                "multihop_route_unavailable",
                                                "target_endpoint_changed",
                                                "target_endpoint_invalid",
                                                "target_identity_invalid",
                                                "target_identity_mismatch",
                                                "target_identity_unavailable",
                                                "target_resolution_failed",
                                                "target_advertisement_stale",
                                                "target_advertisement_invalid",
                                                "target_advertisement_conflict",
                                                "target_capability_unavailable"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Epochs decide first, and the mailbox list only on a tie. A row made at epoch 4 is superseded by
// a route of epoch 5; a row made at 6 is not, since that route is the older one. With both at 5
// the row stands while the route still names its target with validUntil after now.
bool MeshRouteSupersedesTarget(uint64_t envelopeRouteEpoch, std::string_view targetNodeID, MeshTime now,
                               const dht::UserRelayRouteRecord& route) {
  if (envelopeRouteEpoch < route.routeEpoch) return true;
  if (envelopeRouteEpoch > route.routeEpoch) return false;
  for (const dht::UserRelayMailbox& m : route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{})) {
    if (m.nodeId == targetNodeID && m.validUntil > UnixMilli(now)) return false;
  }
  return true;
}

// Turns a failure to expand a route job into a coded outbox error. A route error is looked for
// first, so its own code survives, and it is marked not permanent whatever that code is. Only
// identity conflicts and expiry are permanent; quota errors are not, since room may appear before
// the next attempt.
Status ClassifyMeshRouteExpansionError(const Status& st) {
  if (st) return st;
  const Error& err = st.error();
  if (const MeshMailboxRouteError* route = FindMeshMailboxRouteError(err)) {
    return coded(route->code.empty() ? "route_unresolved" : route->code, false, err);
  }
  if (err.Is(outbox::ErrIngressOutboxIdentityConflict) || err.Is(ErrDestinationDeliveryIdentityConflict) ||
      err.Is(messaging::ErrMessageIDConflict) || err.Is(ErrMeshFriendControlIdentity)) {
    return coded("delivery_conflict", true, err);
  }
  if (err.Is(outbox::ErrIngressOutboxEntryExpired)) return coded("expired", true, err);
  if (err.Is(outbox::ErrIngressOutboxQuotaExceeded)) return coded("mesh_outbox_quota_exceeded", false, err);
  if (err.Is(messaging::ErrDestinationMailboxQuotaExceeded)) return coded("mailbox_quota_exceeded", false, err);
  // The worker classifies an attempt cut short itself.
  if (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) return st;
  return coded("route_expansion_failed", false, err.Wrap("expand mailbox route"));
}

MeshOutboxDispatcher::MeshOutboxDispatcher(std::shared_ptr<const MailboxRouting> routing,
                                           std::shared_ptr<outbox::OutboxDeliverer> direct,
                                           std::shared_ptr<const base::Clock> clock)
    : routing_(std::move(routing)),
      direct_(std::move(direct)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      lookups_(std::make_shared<RouteJobLookups>()) {
  deliverers_.Register(outbox::kOutboxTargetMailboxRoute,
                       std::make_shared<StepDeliverer>(
                           [this](const Context& ctx, const OutboxEntry& entry) { return ExpandDMRoute(ctx, entry); }));
  deliverers_.Register(outbox::kOutboxTargetMailbox,
                       std::make_shared<StepDeliverer>([this](const Context& ctx, const OutboxEntry& entry) {
                         Status delivered = direct_->Deliver(ctx, entry);
                         if (delivered) return delivered;
                         return RefreshStaleDMRoute(ctx, delivered.error(), entry);
                       }));
  deliverers_.Register(
      outbox::kOutboxTargetGroupHomeRoute, std::make_shared<StepDeliverer>([](const Context&, const OutboxEntry&) {
        return coded("group_ingress_unavailable", false, Error("Group ingress runtime is unavailable"));
      }));
}

MeshOutboxDispatcher::~MeshOutboxDispatcher() {
  // The threads own what they use; this only keeps them from outliving the
  // relay's stop by long.
  lookups_->base.Cancel();
  std::unique_lock lock(lookups_->mu);
  lookups_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return lookups_->running == 0; });
}

MeshTime MeshOutboxDispatcher::Now() const { return FromUnixMilli(clock_->NowMillis()); }

int MeshOutboxDispatcher::RunningRouteLookups() const {
  std::lock_guard lock(lookups_->mu);
  return lookups_->running;
}

size_t MeshOutboxDispatcher::RefreshedKeys() const {
  std::lock_guard lock(routeRefreshMu_);
  return routeRefreshedAt_.size();
}

Status MeshOutboxDispatcher::Deliver(const Context& ctx, const OutboxEntry& entry) {
  if (!routing_ || !direct_ || !clock_) {
    return coded("outbox_dispatcher_unavailable", false, Error("mesh outbox dispatcher is not initialized"));
  }
  if (auto deliverer = deliverers_.Find(entry.targetType)) return deliverer->Deliver(ctx, entry);
  return direct_->Deliver(ctx, entry);
}

// Handles a route job: checks the content, finds the recipient's route and fans the content out.
// The job succeeds once at least one mailbox is durable or queued, because
// EnqueueResolvedMeshDMWithQuota returns an error only when none is.
Status MeshOutboxDispatcher::ExpandDMRoute(const Context& ctx, const OutboxEntry& entry) {
  auto content = DecodeMeshEnvelopeContent(entry.payload);
  if (!content) return coded("route_job_payload_invalid", true, content.error());
  const base::MessageStageFunc timing = base::BeginMessageTiming("route", content->envelopeId, content->messageId);
  const MeshTime at = Now();
  // The content was validated at ingress, before the job was queued.
  if (auto st = RecheckMeshEnvelopeContent(at, *content); !st) {
    return coded("route_job_payload_invalid", true, st.error());
  }
  // The row's own fields must agree with the content it carries. EnqueueUnresolvedMeshDMWithQuota
  // writes the envelope id into both, and a mismatch cannot heal by retrying, so it is permanent.
  if (content->envelopeId != entry.envelopeID || content->envelopeId != entry.payloadHash) {
    return coded("route_job_binding_invalid", true, Error("route job identity does not match its signed content"));
  }
  auto key = dht::UserRelayRouteKey(content->toPub);
  if (!key) return coded("route_job_binding_invalid", true, key.error());
  if (*key != entry.targetNodeID) {
    return coded("route_job_binding_invalid", true, Error("route job target does not match the recipient route key"));
  }
  auto route = RouteForJob(ctx, *key, content->toPub, entry.createdAt, at);
  timing("resolved", base::DiagnosticFields{{"ok", route.has_value()}, {"routeEpoch", route ? route->routeEpoch : 0}});
  if (!route) return ClassifyMeshRouteExpansionError(Fail(route.error()));
  auto routed = routing_->EnqueueResolvedMeshDMWithQuota(ctx, at, *content, *route, entry.quotaScope);
  if (!routed) return ClassifyMeshRouteExpansionError(Fail(routed.error()));
  timing("expanded");
  return base::Ok();
}

// Goes from cheap to costly: a stored route that will do, then a finished lookup recent enough for
// this job, then a running one to wait for, then a new one on its own thread. A shared lookup
// passes back only success or an error; each job then loads the route itself.
Result<dht::UserRelayRouteRecord> MeshOutboxDispatcher::RouteForJob(const Context& ctx, const std::string& key,
                                                                    const std::string& toPub, MeshTime queuedAt,
                                                                    MeshTime at) {
  using Steady = RouteJobLookups::Steady;
  const base::http::EndpointPolicy policy = routing_->mesh().EndpointPolicy();
  MeshUserRouteReader* reader = routing_->routes();
  // Without a DHT nothing is looked up: the stored route is the answer.
  if (reader == nullptr || !reader->offersRefresh()) return ResolveCurrentMeshUserRoute(ctx, reader, toPub, at, policy);
  if (auto fresh = LoadResolvedMeshUserRoute(ctx, reader, toPub, at, policy)) return fresh;

  RouteJobLookups& l = *lookups_;
  std::shared_ptr<RouteJobLookups::Lookup> lookup;
  {
    std::unique_lock lock(l.mu);
    if (auto it = l.byKey.find(key); it != l.byKey.end()) {
      // Freshness is measured against the time of queueing, not the present. If it were 60 s, a
      // lookup ended at second 100 would serve a job queued at 159 even when that job runs at 500,
      // while one queued at 160 would look up again.
      const RouteJobLookups::Lookup& e = *it->second;
      // Fresh when the job was queued, or made since: the answer stored
      // then is the job's, however long it waited for a slot.
      if (e.done && !e.err && e.endedAt + dht::kDHTResolutionFreshness > queuedAt) {
        lock.unlock();
        return LoadCurrentMeshUserRoute(ctx, reader, toPub, at, policy);
      }
      if (!e.done) lookup = it->second;
    }
    if (!lookup) {
      // Too many lookups running: this job looks up under its own
      // context, as it would without the table.
      if (!l.MakeRoom()) {
        lock.unlock();
        return ResolveCurrentMeshUserRoute(ctx, reader, toPub, at, policy);
      }
      lookup = std::make_shared<RouteJobLookups::Lookup>();
      // Fixed once for all jobs that join this lookup. A job that joins halfway waits only the
      // other half, and one that joins after this time leaves at once unless the lookup has ended.
      lookup->waitUntil = Steady::now() + kRouteJobLookupWait;
      // Entry and count are made before the thread starts. finish needs mu, which is held here
      // until the thread is detached, so it cannot run ahead of them.
      l.byKey[key] = lookup;
      ++l.running;
      // The lookup keeps the job's values but none of its cancellation: it
      // goes on when the job gives its slot back.
      const Context own = ctx.Detached().WithCancel();
      std::thread worker;
      try {
        // The captures are copies and shared pointers, without this, because the thread may
        // outlive the dispatcher. The reader is fetched through routing, which the thread keeps
        // alive.
        worker =
            std::thread([lookups = lookups_, routing = routing_, clock = clock_, lookup, key, toPub, at, policy, own] {
              auto stop = lookups->base.OnCancel([own] { own.Cancel(); });
              std::optional<Error> err;
              // No exception may leave the thread function, as that would end the process. finish
              // must also run in each case, or running would stay too high and the waiting jobs
              // would see no result.
              try {
                auto route = ResolveCurrentMeshUserRoute(own.WithTimeout(kRouteJobLookupTimeout), routing->routes(),
                                                         toPub, at, policy);
                if (!route) err = route.error();
              } catch (const std::exception& e) {
                err = Error::Coded(base::ErrInternal, std::string("look up user route: ") + e.what());
              } catch (...) {
                err = Error::Coded(base::ErrInternal, "look up user route: unknown exception");
              }
              lookups->finish(key, lookup, std::move(err), FromUnixMilli(clock->NowMillis()));
            });
      } catch (const std::system_error&) {
        // No thread to be had: nothing may be left waiting for this lookup.
        l.byKey.erase(key);
        --l.running;
        lock.unlock();
        return ResolveCurrentMeshUserRoute(ctx, reader, toPub, at, policy);
      }
      worker.detach();
    }
  }

  {
    auto wake = ctx.OnCancel([&l] {
      std::lock_guard lock(l.mu);
      l.cv.notify_all();
    });
    std::unique_lock lock(l.mu);
    Steady::time_point until = lookup->waitUntil;
    if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
    l.cv.wait_until(lock, until, [&] { return lookup->done || ctx.Done(); });
    // An unfinished lookup means either a cancelled job, reported as such, or a spent wait, which
    // ClassifyMeshRouteExpansionError turns into a route_unresolved that is not permanent.
    if (!lookup->done) {
      if (auto err = ctx.Err()) return Fail(*err);
      // The slot goes back to rows that can be sent now; the lookup's
      // answer waits here for the job's next attempt.
      return Fail(NewMeshMailboxRouteError("route_unresolved", true, 0,
                                           Error("the recipient's route lookup is still running")));
    }
    if (lookup->err) return Fail(*lookup->err);
  }
  return LoadCurrentMeshUserRoute(ctx, reader, toPub, at, policy);
}

// Decides what a failed mailbox send means. A permanent failure, an uncoded one or a code outside
// the route check list is returned unchanged. Otherwise the stored route is tried first, and a
// refresh follows only if that route is absent or does not supersede the row's target.
Status MeshOutboxDispatcher::RefreshStaleDMRoute(const Context& ctx, const Error& failure, const OutboxEntry& entry) {
  const auto* delivery = failure.As<outbox::OutboxDeliveryError>();
  if (delivery == nullptr || delivery->permanent || !IsMeshRouteCheckCode(delivery->code)) return Fail(failure);
  auto envelope = DecodeMeshEnvelope(entry.payload);
  if (!envelope) return coded("outbox_envelope_invalid", true, envelope.error());
  const MeshTime at = Now();
  const MeshEnvelopeContent& content = *envelope;
  const base::http::EndpointPolicy policy = routing_->mesh().EndpointPolicy();
  MeshUserRouteReader* reader = routing_->routes();

  auto current = LoadCurrentMeshUserRoute(ctx, reader, content.toPub, at, policy);
  if (!current || !MeshRouteSupersedesTarget(envelope->transit.routeEpoch, entry.targetNodeID, at, *current)) {
    if (reader == nullptr || !reader->offersRefresh()) return Fail(failure);
    auto key = dht::UserRelayRouteKey(content.toPub);
    if (!key) return coded("route_refresh_failed", false, key.error());
    if (auto st = RefreshDMRoute(ctx, *key, at); !st) return coded("route_refresh_failed", false, st.error());
    current = LoadCurrentMeshUserRoute(ctx, reader, content.toPub, at, policy);
    if (!current) return coded("route_refresh_failed", false, current.error());
    // The route is current and still names the target: the row is retried
    // as the failure says.
    if (!MeshRouteSupersedesTarget(envelope->transit.routeEpoch, entry.targetNodeID, at, *current)) {
      return Fail(failure);
    }
  }
  return RequeueSupersededDMRoute(ctx, at, failure, entry, content, *current);
}

// Makes concurrent failures for one recipient share one refresh. A caller returns at once on a
// recent success, waits on a call in flight, or becomes the one that runs it. Only successes are
// remembered, so after a failure the next caller tries again.
Status MeshOutboxDispatcher::RefreshDMRoute(const Context& ctx, const std::string& key, MeshTime at) {
  std::shared_ptr<MeshRouteRefreshCall> call;
  {
    std::unique_lock lock(routeRefreshMu_);
    if (auto it = routeRefreshedAt_.find(key); it != routeRefreshedAt_.end()) {
      // Callers take their times independently, so a recorded time can lie ahead of at; the
      // negative age is not taken as recent.
      const auto age = at - it->second;
      if (age >= std::chrono::nanoseconds::zero() && age < kRouteRefreshReuse) return base::Ok();
    }
    if (auto it = routeRefreshes_.find(key); it != routeRefreshes_.end()) {
      call = it->second;
      lock.unlock();
      return call->wait(ctx);
    }
    call = std::make_shared<MeshRouteRefreshCall>();
    // Published under the same lock that found no call, so two callers cannot both start one.
    routeRefreshes_.emplace(key, call);
  }

  std::optional<Error> err;
  MeshUserRouteReader* reader = routing_->routes();
  // The entry must be completed and removed whatever the refresh does: a
  // throw that left it in flight would make every later check of this
  // recipient wait for a call that never ends.
  try {
    if (reader == nullptr || !reader->offersRefresh()) {
      err = Error("user route refresher is not initialized");
    } else if (auto refreshed = reader->Refresh(ctx, dht::kUserRelayRouteRecordType, key, at); !refreshed) {
      err = refreshed.error();
    }
  } catch (const std::exception& e) {
    err = Error::Coded(base::ErrInternal, std::string("refresh user route: ") + e.what());
  } catch (...) {
    err = Error::Coded(base::ErrInternal, "refresh user route: unknown exception");
  }

  {
    std::lock_guard lock(routeRefreshMu_);
    if (!err) {
      // Trimmed only when a new key meets a full map: first the entries too old to be reused,
      // then, if it is still full, entries from the front whatever their age. Losing an entry only
      // means that recipient is refreshed again sooner.
      if (!routeRefreshedAt_.contains(key) && routeRefreshedAt_.size() >= kMaxRouteRefreshEntries) {
        std::erase_if(routeRefreshedAt_, [&](const auto& e) { return !(e.second > at - kRouteRefreshReuse); });
        while (routeRefreshedAt_.size() >= kMaxRouteRefreshEntries) routeRefreshedAt_.erase(routeRefreshedAt_.begin());
      }
      routeRefreshedAt_[key] = at;
    }
    // Removed in the same locked step that records a success, so a newcomer finds either the call
    // in flight or the fresh time. The waiters are served afterwards through their own pointer to
    // the call.
    routeRefreshes_.erase(key);
  }
  {
    std::lock_guard lock(call->mu);
    call->err = err;
    call->done = true;
  }
  call->cv.notify_all();
  if (err) return Fail(*err);
  return base::Ok();
}

// Moves a row on to a newer route. The current mailboxes are served before this row is ended, so
// the message is not left without a target in between. Say a row for A at epoch 4 meets a route of
// epoch 5. If it lists B and C, both are enqueued and A ends as route_superseded; if it lists A
// and B, B is enqueued and A's payload is rewritten for epoch 5.
Status MeshOutboxDispatcher::RequeueSupersededDMRoute(const Context& ctx, MeshTime at, const Error& triggering,
                                                      const OutboxEntry& entry, const MeshEnvelopeContent& content,
                                                      const dht::UserRelayRouteRecord& route) {
  // Every unexpired mailbox of the current route gets its row (or its local
  // delivery); a target that has a row, this one included, keeps it.
  auto routed = routing_->EnqueueResolvedMeshDMWithQuota(ctx, at, content, route, entry.quotaScope);
  if (!routed) return coded("route_refresh_failed", false, routed.error());

  const dht::UserRelayMailbox* target = nullptr;
  // A named copy, because target points into it and is used further down.
  const std::vector<dht::UserRelayMailbox> mailboxes = route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{});
  for (const dht::UserRelayMailbox& m : mailboxes) {
    if (m.nodeId == entry.targetNodeID && m.validUntil > UnixMilli(at)) {
      target = &m;
      break;
    }
  }
  if (target == nullptr) return coded("route_superseded", true, triggering);

  auto envelope = routing_->MeshEnvelopeForMailbox(content, *target, route.routeEpoch);
  if (!envelope) return coded("route_refresh_failed", false, envelope.error());
  auto payload = base::EncodeJSON(*envelope);
  if (!payload) return coded("route_refresh_failed", false, payload.error());
  // The rewrite is tied to the lease this attempt holds; without one the row is left as it is.
  auto lease = entry.Lease();
  if (!lease) return coded("route_refresh_failed", false, Error(outbox::ErrIngressOutboxLeaseLost));
  outbox::OutboxEnqueueRequest request;
  request.envelopeID = content.envelopeId;
  request.payloadHash = content.envelopeId;
  request.targetType = std::string(outbox::kOutboxTargetMailbox);
  request.targetNodeID = target->nodeId;
  request.quotaScope = entry.quotaScope;
  request.payload = std::move(*payload);
  request.expiresAt = FromUnixMilli(content.expiresAt);
  if (!routing_->outbox()) return coded("route_refresh_failed", false, Error("mesh ingress is not initialized"));
  if (auto replaced = routing_->outbox()->ReplaceLeasedPayload(ctx, *lease, request); !replaced) {
    return coded("route_refresh_failed", false, replaced.error());
  }
  // The next attempt, at the retry policy's time, sends the rewritten row.
  return coded("route_refreshed", false, triggering);
}

}  // namespace qel::mesh::delivery
