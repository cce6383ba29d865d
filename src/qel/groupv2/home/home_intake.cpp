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
constexpr size_t kLagChecksKept = 4096;

struct CurrentRoute {
  mesh::dht::GroupRelaySetRecord record;
};

}  // namespace

Error GroupHomeRouteStale(const mesh::dht::GroupRelaySetRecord& current, std::optional<Error> cause) {
  Error err = cause ? WrapCoded(ErrGroupHomeRouteStale, std::move(*cause)) : Error(ErrGroupHomeRouteStale);
  return std::move(err).WithDetail(CurrentRoute{current});
}

const mesh::dht::GroupRelaySetRecord* CurrentGroupHomeRoute(const Error& err) {
  if (!err.Is(ErrGroupHomeRouteStale)) return nullptr;
  const CurrentRoute* route = err.As<CurrentRoute>();
  return route ? &route->record : nullptr;
}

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
  AwaitDelivery(ctx, envelope.groupId);
  auto accepted = o_.applications->AcceptAtHome(ctx, envelope, o_.localNodeID, resolved.record.relayEpoch, now);
  if (!accepted) {
    if (!accepted.error().Is(ErrApplicationRouteNotWritable)) return Fail(accepted.error());
    // The route moved between the resolution and the write: say which set
    // is current when another one is.
    if (o_.relaySets) {
      auto current = o_.relaySets->Resolve(ctx, envelope.groupId, std::nullopt, now);
      if (current && current->recordHash != resolved.recordHash) {
        return Fail(GroupHomeRouteStale(current->record, accepted.error()));
      }
    }
    return Fail(WrapCoded(ErrGroupHomeRouteChanged, accepted.error()));
  }
  if (accepted->groupSeq == 0 || accepted->acceptedAt <= 0) return Fail(ErrGroupHomeResultIncomplete);
  if (accepted->disposition != ApplicationAcceptDisposition::kAccepted &&
      accepted->disposition != ApplicationAcceptDisposition::kDuplicate) {
    return Fail(ErrGroupHomeDispositionUnsupported);
  }
  return GroupHomeAcceptance{std::move(*accepted), resolved.record};
}

Result<bool> GroupHomeIntake::DeliveryBehind(const Context& ctx, const std::string& groupID) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(lag_->mu);
    auto it = lag_->byGroup.find(groupID);
    if (it != lag_->byGroup.end() && now - it->second.at < (it->second.behind ? kLagRecheck : kLagTrusted)) {
      return it->second.behind;
    }
  }
  const bool behind = QEL_TRY(o_.deliveryBehind(ctx, groupID, o_.deliveryLead));
  std::lock_guard lock(lag_->mu);
  if (lag_->byGroup.size() >= kLagChecksKept) {
    std::erase_if(lag_->byGroup, [&](const auto& e) { return now - e.second.at >= kLagTrusted; });
  }
  if (lag_->byGroup.size() < kLagChecksKept) lag_->byGroup[groupID] = LagCheck{now, behind};
  return behind;
}

void GroupHomeIntake::AwaitDelivery(const Context& ctx, const std::string& groupID) {
  if (!o_.deliveryBehind) return;
  auto until = std::chrono::steady_clock::now() + o_.deliveryWait;
  // Half of what the caller has left stays for the store and the answer.
  if (auto left = ctx.Remaining()) until = std::min(until, std::chrono::steady_clock::now() + *left / 2);
  for (;;) {
    // A failed check lets the message through: the store answers for the
    // database itself.
    auto behind = DeliveryBehind(ctx, groupID);
    if (!behind || !*behind) return;
    if (std::chrono::steady_clock::now() + kLagRecheck > until) return;
    if (!ctx.SleepFor(kLagRecheck)) return;
  }
}

}  // namespace qel::groupv2
