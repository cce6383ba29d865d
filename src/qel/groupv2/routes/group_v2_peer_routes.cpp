#include "qel/base/http/problem.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"

namespace qel::groupv2 {

using base::http::problemReply;
using base::http::Request;
using base::http::Response;

namespace {
Response notBuilt() { return problemReply(404, "not_found", "The Group V2 route was not found."); }
}  // namespace

Response GroupV2Routes::handleGroupV2HomeSubmit(Request&) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2InboxTransportKey(Request&) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2InboxDeliver(Request&) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2Settlement(Request&) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2Transit(Request&) const { return notBuilt(); }

}  // namespace qel::groupv2
