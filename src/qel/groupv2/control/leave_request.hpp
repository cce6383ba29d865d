#pragma once

// The leave request: a member's signed wish to leave a group, which the
// Home stores and another member completes with a member_leave control
// record carrying it. Every refusal apart from the group id check is
// ErrControlActorUnauthorized, so callers treat a bad request as an
// authorisation failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kGroupLeaveRequestDomain = "qel:group:leave-request:v1";

struct GroupLeavePayload {
  int64_t version = 0;  // 1
  std::string groupId;
  std::string userPub;
  uint64_t joinedControlSeq = 0;
  int64_t createdAt = 0;  // Unix ms
  bool operator==(const GroupLeavePayload&) const = default;
};
QEL_JSON(GroupLeavePayload, version, groupId, userPub, joinedControlSeq, createdAt)

struct GroupLeaveRequest : GroupLeavePayload {
  std::string signature;
  bool operator==(const GroupLeaveRequest&) const = default;
};
QEL_JSON_EXTENDS(GroupLeaveRequest, GroupLeavePayload, signature)

// No clock: how far ahead createdAt may lie is the store's decision.
base::Status ValidateGroupLeaveRequest(const GroupLeaveRequest& request);

}  // namespace qel::groupv2
