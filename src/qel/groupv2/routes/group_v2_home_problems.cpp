/*
 * Turns the errors of a Group Home's two doors, submissions and settlements, into HTTP answers.
 * For a submission, a shared table first classifies the error by road, and the result is written
 * as a stale-route body, a plain problem or the answer of another mapper. For a settlement, the
 * errors are tested here in order, and the road decides how far down the list the tests go.
 * Neither function keeps state; both depend on the order of their checks.
 */
#include "qel/groupv2/routes/group_v2_home_problems.hpp"

#include "qel/base/http/problem.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_settlement_intake.hpp"
#include "qel/groupv2/ingress/group_home_refusals.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/routes/group_v2_application_problems.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"

namespace qel::groupv2 {

using base::http::ProblemReply;
using base::http::Response;

namespace {

constexpr size_t kRouteStaleLimit = 64 * kKiB;

}  // namespace

// The current relay set is tested first because its answer needs a body that a plain problem
// cannot carry. A status of 0 means the table chose no answer itself, and only then does the
// mapper decide who words the error.
Response WriteGroupHomeIntakeProblem(const base::Error& err, GroupHomeRoad road) {
  const GroupHomeRefusal refusal = GroupHomeIntakeRefusal(err, road);
  if (refusal.currentRelaySet) {
    groupRouteStaleResultV1 body{{"group_route_stale", "The submitted Group Home route is no longer current.", 0},
                                 *refusal.currentRelaySet};
    return WriteBoundedGroupV2JSON(409, body, kRouteStaleLimit);
  }
  if (refusal.status != 0) {
    return ProblemReply(refusal.status, refusal.code, refusal.message, refusal.retryAfterMs);
  }
  if (refusal.mapper == GroupHomeRefusalMapper::kRelayResolution) return WriteGroupRelayResolutionProblem(err);
  return WriteGroupApplicationProblem(err);
}

Response WriteGroupSettlementProblem(const base::Error& err, GroupHomeRoad road) {
  if (err.Is(ErrGroupSettlementExpired)) {
    return ProblemReply(410, "group_object_expired", "The Group delivery settlement has expired.");
  }
  if (err.Is(ErrGroupSettlementOtherHome)) {
    return ProblemReply(422, "group_target_mismatch", "The settlement targets another Group Home.");
  }
  if (err.Is(ErrGroupSettlementSenderNotInbox)) {
    return ProblemReply(422, "group_inbox_peer_mismatch",
                        road == GroupHomeRoad::kPeer
                            ? "The authenticated peer is not the Inbox identity that signed the settlement."
                            : "The signed transit origin is not the Inbox identity that signed the settlement.");
  }
  if (err.Is(ErrGroupSettlementInvalid)) {
    return ProblemReply(422, "invalid_group_settlement",
                        "The Group delivery settlement failed signature or semantic validation.");
  }
  // The checks above hold for both roads, those below for the peer road alone, so this line must
  // stay between them. ErrGroupNotFound, for instance, gives a peer 404 but gives transit 503 with
  // a retry after 1000 ms.
  if (road == GroupHomeRoad::kTransit) {
    return ProblemReply(503, "group_settlement_unavailable", "The Home could not durably apply this settlement.", 1000);
  }
  if (err.Is(ErrSettlementStale)) {
    return ProblemReply(409, "group_settlement_stale", "The settlement sequence is older than durable Home state.");
  }
  if (err.Is(ErrSettlementConflict)) {
    return ProblemReply(409, "group_settlement_conflict", "The settlement conflicts with durable Home state.");
  }
  if (err.Is(ErrGroupNotFound)) {
    return ProblemReply(404, "group_unavailable", "The referenced Group delivery batch is not present on this Home.");
  }
  if (err.Is(ErrNotWritableHome)) {
    return ProblemReply(422, "group_target_mismatch", "This relay is not the Home identity for the referenced batch.");
  }
  return ProblemReply(503, "group_settlement_unavailable", "The Group Home could not apply the settlement.", 1000);
}

}  // namespace qel::groupv2
