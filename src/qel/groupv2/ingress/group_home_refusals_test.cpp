/*
 * Runs Home intake failures through the refusal mapping and compares each field of the answer with
 * a table of expected values. A row pairs one failure with one road, because the same failure may
 * be answered differently by road. The failures are built once at the top and shared by the rows.
 * The newer-route failure is checked on its own after the table, since its refusal on two of the
 * roads carries a pointer to a relay set instead of a code.
 */
#include "qel/groupv2/ingress/group_home_refusals.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"

namespace qel::groupv2 {
namespace {

using base::Error;
using Road = GroupHomeRoad;
using Mapper = GroupHomeRefusalMapper;

// The one table of the Home's application door, road by road: the submit
// route, a transit envelope, and this relay's own ingress.
TEST(GroupHomeIntakeRefusalTest, EachRoadFromTheOneTable) {
  const mesh::dht::GroupRelaySetRecord current{};
  // Must outlive the refusals made from it: a refusal holds a plain pointer looked up through this
  // error and owns nothing.
  const Error stale = GroupHomeRouteStale(current, Error(ErrApplicationRouteNotWritable));
  const Error changed = WrapCoded(ErrGroupHomeRouteChanged, Error(ErrApplicationRouteNotWritable));
  const Error expired = WrapCoded(ErrGroupHomeSubmissionExpired, Error(ErrApplicationExpired));
  const Error unresolved = WrapCoded(ErrGroupHomeRouteUnresolved, Error(ErrGroupRelaySetNotFound));
  struct Case {
    std::string name;
    Error err;
    Road road;
    int status;
    std::string code;
    std::string message;
    // Rows that leave this out expect no mapper, so the answer is either the fields themselves or
    // the failure as it stands.
    Mapper mapper = Mapper::kNone;
  };
  const std::vector<Case> cases = {
      {"writes off, submit", Error(ErrGroupHomeWritesDisabled), Road::kPeer, 404, "group_unavailable",
       "New Group V2 Home writes are disabled on this server."},
      {"writes off, transit", Error(ErrGroupHomeWritesDisabled), Road::kTransit, 404, "group_unavailable",
       "The target Group Home role is not writable on this relay."},
      // No HTTP answer: the retryable failure the ingress queues.
      {"writes off, own ingress", Error(ErrGroupHomeWritesDisabled), Road::kIngress, 0, "group_home_unavailable", ""},
      {"wrapper", Error(ErrGroupHomeSubmissionInvalid), Road::kPeer, 400, "invalid_group_submission",
       "The Group Home submission wrapper is invalid."},
      {"expired, submit", expired, Road::kPeer, 410, "group_object_expired",
       "The Group application envelope has expired."},
      {"expired, transit", expired, Road::kTransit, 0, "", "", Mapper::kApplication},
      {"expired, own ingress", expired, Road::kIngress, 0, "", ""},
      {"unresolved", unresolved, Road::kTransit, 0, "", "", Mapper::kRelayResolution},
      {"not authoritative", Error(ErrGroupHomeRouteNotAuthoritative), Road::kTransit, 422, "invalid_group_relay_set",
       "The transit Group relay set is not authoritative."},
      {"moved under the write", changed, Road::kPeer, 503, "group_route_changed",
       "The current Group Home changed while the request was being accepted."},
      // The store's refusal stands: an unreachable Home to the ingress.
      {"moved under the write, own ingress", changed, Road::kIngress, 0, "", ""},
      {"newer set, own ingress", stale, Road::kIngress, 0, "", ""},
      {"the store's own", Error(ErrApplicationEpochStale), Road::kPeer, 0, "", "", Mapper::kApplication},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the rows share the same expectation lines.
    SCOPED_TRACE(c.name);
    const GroupHomeRefusal r = GroupHomeIntakeRefusal(c.err, c.road);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.mapper, c.mapper);
    // Holds for the stale row too: it comes by the ingress road, which returns before a current
    // set is looked for.
    EXPECT_EQ(r.currentRelaySet, nullptr);
  }
  // The ingress road is absent here because its answer to the same failure, an empty refusal, is a
  // row above.
  for (Road road : {Road::kPeer, Road::kTransit}) {
    const GroupHomeRefusal r = GroupHomeIntakeRefusal(stale, road);
    EXPECT_EQ(r.status, 409);
    // Compares addresses, so the refusal must hand on the very record the lookup finds; an equal
    // copy would fail.
    EXPECT_EQ(r.currentRelaySet, CurrentGroupHomeRoute(stale));
  }
}

}  // namespace
}  // namespace qel::groupv2
