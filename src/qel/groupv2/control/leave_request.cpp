/*
 * Checks a leave request by itself: group id first, whose error is passed on as it is, then key,
 * version and number ranges, and the signature last, since it is the costliest test.
 */
#include "qel/groupv2/control/leave_request.hpp"

#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

base::Status ValidateGroupLeaveRequest(const GroupLeaveRequest& request) {
  QEL_CHECK(mesh::dht::GroupRelaySetKey(request.groupId));
  // The view as the base type leaves out the signature, which cannot cover itself.
  const GroupLeavePayload& payload = request;
  if (!mesh::IsCanonicalPublicKey(payload.userPub) || payload.version != 1 ||
      !IsJSONSafeUint(payload.joinedControlSeq) || !IsJSONSafeMillis(payload.createdAt) ||
      !unsea::VerifySignature(kGroupLeaveRequestDomain, payload, request.signature, payload.userPub)) {
    return base::Fail(ErrControlActorUnauthorized);
  }
  return base::Ok();
}

}  // namespace qel::groupv2
