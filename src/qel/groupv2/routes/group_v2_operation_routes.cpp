#include "qel/base/http/problem.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"

namespace qel::groupv2 {

using base::http::problemReply;
using base::http::Request;
using base::http::Response;

namespace {
Response notBuilt() { return problemReply(404, "not_found", "The Group V2 route was not found."); }
}  // namespace

Response GroupV2Routes::handleGroupV2OperationIngress(Request&, std::string_view) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2HomeIdentity(Request&, std::string_view) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2OperationTarget(Request&) const { return notBuilt(); }
Response GroupV2Routes::handleGroupV2TransitClientOperation(Request&, const GroupTransitEnvelope&) const {
  return notBuilt();
}

}  // namespace qel::groupv2
