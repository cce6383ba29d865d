#pragma once

// Client operations at the ingress and at the target: the ingress forwards
// a sealed operation to its target (a transit envelope posted straight to
// the target, else bounded multi-hop transit); the target opens it, proves
// its bindings, replays the inner request through its own Group V2 route
// switch under the owner's identity and answers with a signed result whose
// response is sealed back to the ingress. A target runs an operation at
// most once per request hash; a repetition gets the stored result.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/membership/client_operation.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr size_t kGroupOperationBodyLimit = 24 * kMiB;
inline constexpr size_t kGroupOperationCaptureLimit = 8 * kMiB;

inline constexpr base::ErrorCode ErrGroupOperationTargetUnavailable{"Group operation target unavailable"};
inline constexpr base::ErrorCode ErrGroupOperationBindingMismatch{"Group operation binding mismatch"};
inline constexpr base::ErrorCode ErrGroupOperationCredentialsUnavailable{"device credentials unavailable"};
inline constexpr base::ErrorCode ErrGroupOperationCredentialNotCurrent{"device credential is not current"};
inline constexpr base::ErrorCode ErrGroupOperationResponseTooLarge{"Group operation response exceeds limit"};
inline constexpr base::ErrorCode ErrGroupOperationAlreadyRun{
    "Group operation is already running or ended without a result"};
inline constexpr base::ErrorCode ErrGroupOperationTargetRole{"Group operation target identity or role mismatch"};
inline constexpr base::ErrorCode ErrGroupOperationRouteUnavailable{"Group operation route unavailable"};

// The inner route's answer as the client gets it: its status and body,
// headers dropped; a body above 8 MiB fails.
base::Result<ClientOperationResponse> CaptureGroupOperationResponse(const base::http::Response& inner);

// At the target: runs the sealed operation once and gives its signed
// result (the stored one when it ran before).
base::Result<ClientOperationResult> ExecuteGroupV2Operation(const GroupV2Routes& routes, const base::Context& ctx,
                                                            const SealedClientOperation& sealed);

// At the ingress: the origin-signed "client_operation" envelope, already
// advanced past this relay.
base::Result<GroupTransitEnvelope> GroupV2OperationTransit(const GroupV2Routes& routes, mesh::MeshTime now,
                                                           const SealedClientOperation& sealed);

// At the ingress: the target's result, fetched directly or over multi-hop
// transit. A failure emits the "group_operation_failed" diagnostic. What the
// operation would leave held at the target for the client's address is
// reserved first (ForwardedShareStore): beyond the address's share it fails
// with ErrRetainedResourceQuota and nothing is sent.
base::Result<ClientOperationResult> ForwardGroupV2Operation(const GroupV2Routes& routes, const base::Context& ctx,
                                                            mesh::MeshTime now, const ClientOperation& operation,
                                                            const SealedClientOperation& sealed);
base::Result<ClientOperationResult> ForwardGroupV2OperationMultihop(const GroupV2Routes& routes,
                                                                    const base::Context& ctx, mesh::MeshTime now,
                                                                    const SealedClientOperation& sealed);

}  // namespace qel::groupv2
