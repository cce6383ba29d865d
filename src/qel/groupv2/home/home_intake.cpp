/*
 * Takes a message into this relay's Home and slows the senders of a group whose delivery lags. The
 * two halves are separate: AcceptSubmitted and Accept run Admit and end in Store, while
 * DeliveryWait and TakeTurn only hand out waits for the caller to make beforehand. Those waits
 * live in LagState, shared by pointer and guarded by one mutex, and RunLagWatch keeps reading the
 * lag that ends them. Wake callbacks run after the mutex is released, since one may come straight
 * back into this code.
 */
#include "qel/groupv2/home/home_intake.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

using namespace std::chrono_literals;

// How often a waiting group's lag is read again; how long a group found
// within its lead is taken to stay so (a few more messages past the lead at
// most, and no read per message for a group that keeps up); how many
// groups' verdicts are kept between reads.
constexpr auto kLagRecheck = 20ms;
constexpr auto kLagTrusted = 250ms;
// A group's messages in the door at once after their wait (see TakeTurn).
constexpr int kTurns = 2;
// DeliveryBehind adds no entry past this size; Enlist and TakeTurn still do, because a wait or a
// turn needs an entry to live in.
constexpr size_t kLagChecksKept = 4096;

struct CurrentRoute {
  mesh::dht::GroupRelaySetRecord record;
};

}  // namespace

Error GroupHomeRouteStale(const mesh::dht::GroupRelaySetRecord& current, std::optional<Error> cause) {
  Error err = cause ? WrapCoded(ErrGroupHomeRouteStale, std::move(*cause)) : Error(ErrGroupHomeRouteStale);
  return std::move(err).WithDetail(CurrentRoute{current});
}

// The pointer leads into the error's detail, so use it only while the error lives.
const mesh::dht::GroupRelaySetRecord* CurrentGroupHomeRoute(const Error& err) {
  if (!err.Is(ErrGroupHomeRouteStale)) return nullptr;
  const CurrentRoute* route = err.As<CurrentRoute>();
  return route ? &route->record : nullptr;
}

// An envelope counts as expired at expiresAt itself: with expiresAt 5000 it is taken at 4999 and
// refused at 5000. A null submission skips the wrapper check.
base::Status GroupHomeIntake::Admit(const GroupHomeSubmission* submission, const GroupApplicationEnvelope& envelope,
                                    mesh::MeshTime now) const {
  if (!o_.writable) return Fail(ErrGroupHomeWritesDisabled);
  if (submission && !GroupHomeSubmissionWrapperValid(*submission)) return Fail(ErrGroupHomeSubmissionInvalid);
  if (envelope.expiresAt <= base::UnixMilli(now)) {
    return Fail(WrapCoded(ErrGroupHomeSubmissionExpired, Error(ErrApplicationExpired)));
  }
  return base::Ok();
}

Result<GroupHomeAcceptance> GroupHomeIntake::AcceptSubmitted(const Context& ctx, const GroupHomeSubmission& submission,
                                                             GroupHomeRoad road, mesh::MeshTime now) {
  const GroupApplicationEnvelope& envelope = submission.envelope;
  const mesh::dht::GroupRelaySetRecord& route = submission.relaySet;
  QEL_CHECK(Admit(&submission, envelope, now));
  if (!o_.relaySets) return Fail(WrapCoded(ErrGroupHomeRouteUnresolved, Error(ErrResolverNotInitialized)));
  // The sender's set is only a hint here; what decides is the hash comparison below, against the
  // set the resolver returned.
  auto resolved = o_.relaySets->Resolve(ctx, envelope.groupId, route, now);
  if (!resolved) return Fail(WrapCoded(ErrGroupHomeRouteUnresolved, resolved.error()));
  // Relays that only carry a submission vouch for nothing: through transit
  // the set itself must verify, whatever its content.
  if (road == GroupHomeRoad::kTransit && resolved->hintStatus == GroupRelaySetHintStatus::kInvalid) {
    return Fail(ErrGroupHomeRouteNotAuthoritative);
  }
  auto submitted = mesh::dht::GroupRelaySetHash(route);
  if (!submitted) return Fail(WrapCoded(ErrGroupHomeRouteInvalid, submitted.error()));
  if (*submitted != resolved->recordHash) return Fail(GroupHomeRouteStale(resolved->record));
  return Store(ctx, envelope, *resolved, now);
}

Result<GroupHomeAcceptance> GroupHomeIntake::Accept(const Context& ctx, const GroupApplicationEnvelope& envelope,
                                                    const GroupRelaySetResolution& resolved, mesh::MeshTime now) {
  QEL_CHECK(Admit(nullptr, envelope, now));
  return Store(ctx, envelope, resolved, now);
}

Result<GroupHomeAcceptance> GroupHomeIntake::Store(const Context& ctx, const GroupApplicationEnvelope& envelope,
                                                   const GroupRelaySetResolution& resolved, mesh::MeshTime now) {
  const mesh::dht::RelayLocation& primary = resolved.record.primary;
  if (primary.nodeId != o_.localNodeID || primary.serverPub != o_.localServerPub) {
    return Fail(GroupHomeRouteStale(resolved.record));
  }
  if (!o_.applications) return Fail(ErrApplicationStoreNotInitialized);
  auto accepted = o_.applications->AcceptAtHome(ctx, envelope, o_.localNodeID, resolved.record.relayEpoch, now);
  if (!accepted) {
    if (!accepted.error().Is(ErrApplicationRouteNotWritable)) return Fail(accepted.error());
    // The route moved between the resolution and the write: say which set
    // is current when another one is.
    if (o_.relaySets) {
      // Resolved without a hint this time. If that fails or gives the same hash, the refusal below
      // says the Home changed, with the store's error as its cause.
      auto current = o_.relaySets->Resolve(ctx, envelope.groupId, std::nullopt, now);
      if (current && current->recordHash != resolved.recordHash) {
        return Fail(GroupHomeRouteStale(current->record, accepted.error()));
      }
    }
    return Fail(WrapCoded(ErrGroupHomeRouteChanged, accepted.error()));
  }
  // Keeps the promise of GroupHomeAcceptance: a sequence from 1, a positive time and one of two
  // dispositions.
  if (accepted->groupSeq == 0 || accepted->acceptedAt <= 0) return Fail(ErrGroupHomeResultIncomplete);
  if (accepted->disposition != ApplicationAcceptDisposition::kAccepted &&
      accepted->disposition != ApplicationAcceptDisposition::kDuplicate) {
    return Fail(ErrGroupHomeDispositionUnsupported);
  }
  return GroupHomeAcceptance{std::move(*accepted), resolved.record};
}

// The caller holds the mutex and runs the returned callbacks after releasing it. Emptying the map
// also disarms the handles: when one is dropped later its id is gone, so `waiting` is not lowered
// twice.
std::vector<std::function<void()>> GroupHomeIntake::LagState::TakeWaiters(GroupLag& g) {
  std::vector<std::function<void()>> out;
  out.reserve(g.waiters.size());
  for (auto& [id, wake] : g.waiters) out.push_back(std::move(wake));
  waiting -= g.waiters.size();
  g.waiters.clear();
  return out;
}

Result<bool> GroupHomeIntake::DeliveryBehind(const Context& ctx, const std::string& groupID) {
  LagState& s = *lag_;
  // Taken before the read, so a verdict's age includes the read itself: after a read of 15 ms, a
  // verdict of behind stays fresh for 5 ms more.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(s.mu);
    auto it = s.groups.find(groupID);
    if (it == s.groups.end() && s.groups.size() >= kLagChecksKept) {
      // Only groups without waiters, a read under way or a held turn may go, since the entry is
      // where those are kept. If none can go, a new group reads without an entry and shares no
      // verdict.
      std::erase_if(s.groups, [&](const auto& e) {
        const GroupLag& g = e.second;
        return g.Idle() && now - g.at >= kLagTrusted;
      });
    }
    if (it == s.groups.end() && s.groups.size() < kLagChecksKept) it = s.groups.try_emplace(groupID).first;
    if (it != s.groups.end()) {
      GroupLag& g = it->second;
      if (g.known && now - g.at < (g.behind ? kLagRecheck : kLagTrusted)) return g.behind;
      // While another caller reads, the last verdict serves. With none yet the answer is "not
      // behind", so messages arriving during a group's first read go on without waiting.
      if (g.reading) return g.known && g.behind;
      g.reading = true;
    }
  }
  // Read without the mutex, so a slow read holds up no other group.
  auto behind = o_.deliveryBehind(ctx, groupID, o_.deliveryLead);
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.groups.find(groupID); it != s.groups.end()) {
      GroupLag& g = it->second;
      g.reading = false;
      if (behind) {
        g.known = true;
        g.behind = *behind;
        g.at = now;
      }
      // A failed read lets the waiting messages through (the store answers
      // for the database itself), unless the read failed for its caller
      // going away.
      if (behind ? !*behind : !ctx.Done()) wake = s.TakeWaiters(g);
    }
  }
  for (auto& w : wake) w();
  return behind;
}

std::optional<GroupHomeDeliveryWait> GroupHomeIntake::DeliveryWait(const Context& ctx, const std::string& groupID) {
  if (!o_.deliveryBehind) return std::nullopt;
  auto behind = DeliveryBehind(ctx, groupID);
  if (!behind || !*behind) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // With a deliveryWait of 1000 ms and 600 ms left to the caller, the wait ends after 300 ms. With
  // 30 ms left it would be 15 ms, under kLagRecheck, so no wait is made.
  auto until = now + o_.deliveryWait;
  // Half of what the caller has left stays for the store and the answer.
  if (auto left = ctx.Remaining()) until = std::min(until, now + *left / 2);
  if (until - now < kLagRecheck) return std::nullopt;
  // Holds the state and not the intake, so a parked wait stays valid after the intake is gone.
  return GroupHomeDeliveryWait{[state = lag_, groupID](std::function<void()> wake) {
                                 return Enlist(
                                     state, groupID, &GroupLag::waiters,
                                     [](const GroupLag& g, uint64_t) { return g.known && !g.behind; }, 0,
                                     std::move(wake));
                               },
                               until};
}

// Tests `ready` and adds the callback under one lock, so a new verdict or a freed turn cannot slip
// in between and leave the message asleep.
std::shared_ptr<void> GroupHomeIntake::Enlist(const std::shared_ptr<LagState>& state, const std::string& groupID,
                                              Waiters GroupLag::*list, bool (*ready)(const GroupLag&, uint64_t id),
                                              uint64_t id, std::function<void()> wake) {
  // Ends the wait of one message when dropped.
  struct Enlisted {
    std::shared_ptr<LagState> state;
    std::string groupID;
    Waiters GroupLag::*list;
    uint64_t id = 0;
    // When a ticket is used again, its old handle must be dropped first, or it would remove the
    // new callback.
    ~Enlisted() {
      std::lock_guard lock(state->mu);
      auto it = state->groups.find(groupID);
      if (it != state->groups.end() && (it->second.*list).erase(id) > 0 && list == &GroupLag::waiters) {
        --state->waiting;
      }
    }
  };
  std::unique_lock lock(state->mu);
  GroupLag& g = state->groups[groupID];
  if (ready(g, id)) {
    lock.unlock();
    wake();
    return nullptr;
  }
  if (id == 0) id = state->nextWaiter++;
  (g.*list).insert_or_assign(id, std::move(wake));
  // RunLagWatch sleeps on this count. Messages in line for a turn stay out of it, since a dropped
  // Turn wakes them.
  if (list == &GroupLag::waiters) {
    ++state->waiting;
    state->watched.notify_all();
  }
  return std::make_shared<Enlisted>(state, groupID, list, id);
}

GroupHomeTurn GroupHomeIntake::TakeTurn(const std::string& groupID, uint64_t& ticket) {
  // Gives the turn back when dropped, and wakes the message first in line.
  struct Turn {
    std::shared_ptr<LagState> state;
    std::string groupID;
    // The woken message holds nothing yet: it has to call TakeTurn again with its ticket to get
    // the turn.
    ~Turn() {
      std::function<void()> next;
      {
        std::lock_guard lock(state->mu);
        GroupLag& g = state->groups[groupID];
        --g.turns;
        if (auto first = g.turnWaiters.begin(); first != g.turnWaiters.end()) {
          next = std::move(first->second);
          g.turnWaiters.erase(first);
        }
      }
      if (next) next();
    }
  };
  std::lock_guard lock(lag_->mu);
  GroupLag& g = lag_->groups[groupID];
  if (TurnFree(g, ticket)) {
    ++g.turns;
    return {std::make_shared<Turn>(lag_, groupID), nullptr};
  }
  if (ticket == 0) ticket = lag_->nextWaiter++;
  return {nullptr, [state = lag_, groupID, id = ticket](std::function<void()> wake) {
            return Enlist(state, groupID, &GroupLag::turnWaiters, &TurnFree, id, std::move(wake));
          }};
}

// Say both turns are held, C has ticket 7 and D ticket 8. When a turn is dropped, C leaves the
// line and asks again with 7: the line now begins at 8, so C passes, while a newcomer with 0 is
// held back as long as D waits.
bool GroupHomeIntake::TurnFree(const GroupLag& g, uint64_t ticket) {
  // Nobody who asked before this message still waits.
  return g.turns < kTurns && (g.turnWaiters.empty() || (ticket != 0 && ticket <= g.turnWaiters.begin()->first));
}

base::Status GroupHomeIntake::RunLagWatch(const Context& ctx) {
  if (!o_.deliveryBehind) return base::Ok();
  LagState& s = *lag_;
  // Notifies under the mutex, so the signal cannot fall between the watcher's test of ctx and its
  // sleep, where it would be lost.
  base::CancelRegistration onCancel = ctx.OnCancel([state = lag_] {
    std::lock_guard lock(state->mu);
    state->watched.notify_all();
  });
  while (!ctx.Done()) {
    std::vector<std::string> watched;
    {
      std::unique_lock lock(s.mu);
      s.watched.wait(lock, [&] { return ctx.Done() || s.waiting > 0; });
      if (ctx.Done()) break;
      // Copies the ids first, because DeliveryBehind locks the same mutex.
      for (const auto& [id, g] : s.groups) {
        if (!g.waiters.empty()) watched.push_back(id);
      }
    }
    // A verdict under an interval old stands: its read woke whom it could.
    for (const std::string& groupID : watched) (void)DeliveryBehind(ctx, groupID);
    if (!ctx.SleepFor(kLagRecheck)) break;
  }
  // Nobody watches any more: the waiting messages go on now.
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, g] : s.groups) {
      for (auto& w : s.TakeWaiters(g)) wake.push_back(std::move(w));
    }
  }
  for (auto& w : wake) w();
  return base::Ok();
}

}  // namespace qel::groupv2
