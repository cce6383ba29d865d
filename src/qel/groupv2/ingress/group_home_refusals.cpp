#include "qel/groupv2/ingress/group_home_refusals.hpp"

#include <utility>

namespace qel::groupv2 {

namespace {

constexpr int64_t kRetryMs = 1000;

GroupHomeRefusal Problem(int status, std::string code, std::string message, int64_t retryAfterMs = 0) {
  return {status, std::move(code), std::move(message), retryAfterMs};
}

GroupHomeRefusal Mapper(GroupHomeRefusalMapper mapper) {
  GroupHomeRefusal r;
  r.mapper = mapper;
  return r;
}

}  // namespace

GroupHomeRefusal GroupHomeIntakeRefusal(const base::Error& err, GroupHomeRoad road) {
  const bool peer = road == GroupHomeRoad::kPeer;
  if (road == GroupHomeRoad::kIngress) {
    // This relay is the Home but takes no writes: worth another attempt,
    // queued as an unreachable Home. The store's refusals, a route that
    // moved under the write among them, stand as they are.
    if (err.Is(ErrGroupHomeWritesDisabled)) return Problem(0, "group_home_unavailable", "");
    return {};
  }
  if (err.Is(ErrGroupHomeWritesDisabled)) {
    return Problem(404, "group_unavailable",
                   peer ? "New Group V2 Home writes are disabled on this server."
                        : "The target Group Home role is not writable on this relay.");
  }
  if (err.Is(ErrGroupHomeSubmissionInvalid)) {
    return Problem(400, "invalid_group_submission", "The Group Home submission wrapper is invalid.");
  }
  // The submit route refuses an expired envelope itself; transit answers it
  // as the application store would.
  if (err.Is(ErrGroupHomeSubmissionExpired)) {
    if (!peer) return Mapper(GroupHomeRefusalMapper::kApplication);
    return Problem(410, "group_object_expired", "The Group application envelope has expired.");
  }
  if (err.Is(ErrGroupHomeRouteUnresolved)) return Mapper(GroupHomeRefusalMapper::kRelayResolution);
  if (err.Is(ErrGroupHomeRouteNotAuthoritative)) {
    return Problem(422, "invalid_group_relay_set", "The transit Group relay set is not authoritative.");
  }
  if (err.Is(ErrGroupHomeRouteInvalid)) {
    return Problem(422, "invalid_group_relay_set", "The supplied Group relay set is invalid.");
  }
  if (const mesh::dht::GroupRelaySetRecord* current = CurrentGroupHomeRoute(err)) {
    GroupHomeRefusal r;
    r.status = 409;
    r.currentRelaySet = current;
    return r;
  }
  if (err.Is(ErrGroupHomeRouteChanged)) {
    return Problem(503, "group_route_changed", "The current Group Home changed while the request was being accepted.",
                   kRetryMs);
  }
  if (err.Is(ErrGroupHomeResultIncomplete)) {
    return Problem(503, "group_home_unavailable", "The Group Home durable result is incomplete.", kRetryMs);
  }
  if (err.Is(ErrGroupHomeDispositionUnsupported)) {
    return Problem(503, "group_home_unavailable", "The Group Home returned an unsupported durable disposition.",
                   kRetryMs);
  }
  return Mapper(GroupHomeRefusalMapper::kApplication);
}

}  // namespace qel::groupv2
