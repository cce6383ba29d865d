#pragma once

// The projection of a group's accepted control chain on its Home: member
// rows with their roles, device rows with their readiness, and the
// descriptor checkpoint; the rule of which role may submit which action;
// and the small readers that the control store, leave claims, Welcomes and
// the application intake share. Everything runs in the caller's open
// transaction and never commits or rolls back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"

namespace qel::groupv2 {

// The most active devices a member may hold in a group: a delivery batch
// carries at most this many devices of one recipient, and one recipient is
// never split over several batches. A control record that would give a
// member more is refused with ErrRetainedResourceQuota.
inline constexpr int64_t kMaxMemberActiveDevices = 256;

// A member row's role text and active flag; empty and false for no row.
struct MemberRole {
  std::string role;
  bool active = false;
};

base::Result<MemberRole> ReadMemberRoleTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view groupID,
                                          std::string_view userPub);

// Whether an actor holding `role` may submit the record. Reads only the
// action, the actor, the target and whether a leave request is carried.
bool ControlActionAuthorized(std::string_view role, const GroupControlPayload& record);

// Applies one accepted submission to members, devices and the descriptor;
// a failed check is ErrControlActionConflict wrapped with its reason
// (ErrOwnerTransferUnsupported, ErrControlActorUnauthorized and
// ErrRetainedResourceQuota bare).
base::Status ApplyControlProjectionTx(const base::Context& ctx, base::pg::Execer& tx, int64_t nowMs,
                                      const ControlSubmission& submission);

// An active member joined at control sequence 0 (a plain insert).
base::Status UpsertInitialMemberTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view groupID,
                                   std::string_view userPub, GroupRole role, int64_t nowMs);

base::Result<bool> DeviceActiveTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view groupID,
                                  std::string_view userPub, std::string_view deviceID);
base::Result<bool> DeviceReadyTx(const base::Context& ctx, base::pg::Execer& tx, std::string_view groupID,
                                 std::string_view userPub, std::string_view deviceID);
// Ordered by device id as the database orders text.
base::Result<std::vector<std::string>> ActiveDeviceIDsTx(const base::Context& ctx, base::pg::Execer& tx,
                                                         std::string_view groupID, std::string_view userPub);
// The active admins (the owner not included), ordered by key.
base::Result<std::vector<std::string>> ActiveAdminPubsTx(const base::Context& ctx, base::pg::Execer& tx,
                                                         std::string_view groupID);
// The stored descriptor; ErrGroupNotFound without one.
base::Result<GroupDescriptor> ReadDescriptorTx(const base::Context& ctx, base::pg::Execer& tx,
                                               std::string_view groupID);

// Same texts with the same multiplicities, in any order.
bool SameStringSet(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace qel::groupv2
