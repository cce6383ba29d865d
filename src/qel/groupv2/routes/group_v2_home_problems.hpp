#pragma once

// The Home's answers to the refusals of its two doors (home_intake.hpp,
// home_settlement_intake.hpp), in the words of the road the request came
// by: the submit and settlements peer routes, or a Group transit envelope
// that ends here. One table per door, so the roads cannot drift apart; the
// application door's table (group_home_refusals.hpp) also serves this
// relay's own ingress.

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/groupv2/home/home_intake.hpp"

namespace qel::groupv2 {

// A refusal of GroupHomeIntake::AcceptSubmitted (road kPeer or kTransit);
// the store's own failures as WriteGroupApplicationProblem answers them.
base::http::Response WriteGroupHomeIntakeProblem(const base::Error& err, GroupHomeRoad road);

// A refusal of GroupHomeSettlementIntake::Apply. Transit answers a stale
// settlement itself (a signed duplicate) and every failure of the store as
// unavailable.
base::http::Response WriteGroupSettlementProblem(const base::Error& err, GroupHomeRoad road);

}  // namespace qel::groupv2
