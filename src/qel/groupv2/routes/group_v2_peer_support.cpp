#include "qel/groupv2/routes/group_v2_peer_support.hpp"

#include "qel/base/http/problem.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"

namespace qel::groupv2 {

std::expected<const mesh::AuthenticatedMeshPeer*, base::http::Response> openGroupV2PeerRoute(
    const base::http::Request& r, std::string_view method) {
  if (r.method != method) return std::unexpected(groupV2MethodNotAllowed(method));
  const mesh::AuthenticatedMeshPeer* peer = mesh::meshPeerFromContext(r);
  if (peer == nullptr) {
    return std::unexpected(
        base::http::problemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required."));
  }
  return peer;
}

bool groupInboxBatchConflict(const base::Error& err) {
  return err.Is(ErrGroupInboxBatchIdentityConflict) || err.Is(ErrGroupInboxMessageIdentityConflict) ||
         err.Is(ErrGroupInboxRecipientIdentityConflict);
}

bool groupV2DeliveryFlagsOn(const GroupV2Routes& s) {
  return s.enabled(config::FlagGroupV2Enabled) && s.enabled(config::FlagGroupV2DeliveryEnabled);
}

}  // namespace qel::groupv2
