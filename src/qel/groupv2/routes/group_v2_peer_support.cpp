/*
 * Opens a mesh-peer route, sorts Inbox failures and tests the delivery flags. A caller stops at
 * the response carried as the error, or goes on with a peer pointer that is never null.
 */
#include "qel/groupv2/routes/group_v2_peer_support.hpp"

#include "qel/base/http/problem.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"

namespace qel::groupv2 {

std::expected<const mesh::AuthenticatedMeshPeer*, base::http::Response> OpenGroupV2PeerRoute(
    const base::http::Request& r, std::string_view method) {
  // The method is checked before the peer, so a wrong method gets 405 even when no peer is
  // authenticated.
  if (r.method != method) return std::unexpected(GroupV2MethodNotAllowed(method));
  const mesh::AuthenticatedMeshPeer* peer = mesh::MeshPeerFromContext(r);
  if (peer == nullptr) {
    return std::unexpected(
        base::http::ProblemReply(401, "peer_unauthorized", "An authenticated mesh peer session is required."));
  }
  return peer;
}

bool GroupInboxBatchConflict(const base::Error& err) {
  // Any one of the three identity conflicts is enough; other errors, a full share among them, give
  // false.
  return err.Is(ErrGroupInboxBatchIdentityConflict) || err.Is(ErrGroupInboxMessageIdentityConflict) ||
         err.Is(ErrGroupInboxRecipientIdentityConflict);
}

base::http::Response GroupInboxShareFullProblem() {
  return base::http::ProblemReply(
      429, "group_resource_quota",
      "The Group Inbox holds all it keeps for this caller until what it holds is acknowledged or expires.", 60000);
}

bool GroupV2DeliveryFlagsOn(const GroupV2Routes& s) {
  return s.Enabled(config::FlagGroupV2Enabled) && s.Enabled(config::FlagGroupV2DeliveryEnabled);
}

}  // namespace qel::groupv2
