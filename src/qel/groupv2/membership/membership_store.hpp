#pragma once

// The atomic join: a member_add or device_add control record and one
// Welcome per added device, in one serializable transaction on the group's
// Home. The chain never holds an Add whose Welcomes were not stored, no
// Welcome exists for an Add that did not happen, and each Welcome consumes
// exactly the key package it was built from. The added devices are not
// ready until each acknowledges its own Welcome.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/membership/welcome_store.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrMembershipStoreNotInitialized{"Group V2 membership store is not initialized"};
inline constexpr base::ErrorCode ErrMembershipStoreParts{
    "Group V2 membership store requires control and Welcome stores"};
inline constexpr base::ErrorCode ErrMembershipStoreBoundary{
    "Group V2 membership stores must share one database transaction boundary"};
inline constexpr base::ErrorCode ErrJoinAction{"Group V2 membership join requires member_add or device_add"};
inline constexpr base::ErrorCode ErrJoinNotDurable{"Group V2 join control did not reach a durable accepted state"};

struct MembershipWelcome {
  GroupWelcomeEnvelope envelope;
  std::string reservationID;  // under which the recipient device's key package was reserved
};

struct MembershipJoinSubmission {
  ControlSubmission control;
  std::vector<MembershipWelcome> welcomes;
};

struct MembershipJoinResult {
  ControlApplyResult control;
  std::vector<StoredWelcome> welcomes;  // in submission order
  std::vector<WelcomeWriteDisposition> welcomeDispositions;
};

class MembershipStore {
 public:
  // Both stores present and on one pool, which the join's transaction uses.
  static base::Result<MembershipStore> Create(std::shared_ptr<ControlStore> controls,
                                              std::shared_ptr<WelcomeStore> welcomes);

  // A zero now is the Welcome store clock's time. The control store's
  // failures come back unchanged: a parked ("pending_gap") record is
  // committed on its own, and its error, like that of a record conflicting
  // with the chain ("forked"), carries the ControlApplyResult
  // (As<ControlApplyResult>(err)); every other failure leaves nothing behind.
  // Run once: a serialization failure is returned.
  base::Result<MembershipJoinResult> ApplyJoin(const base::Context& ctx, const MembershipJoinSubmission& submission,
                                               mesh::MeshTime now);

  // The Welcomes matched one to one with the record's added devices and
  // validated, in submission order; any mismatch is ErrJoinWelcomesMismatch.
  // Touches no database.
  base::Result<std::vector<PreparedWelcomeStoreRequest>> PrepareWelcomes(
      std::string_view controlRecordHash, mesh::MeshTime now, const MembershipJoinSubmission& submission) const;

 private:
  MembershipStore(std::shared_ptr<ControlStore> controls, std::shared_ptr<WelcomeStore> welcomes);

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<ControlStore> controls_;
  std::shared_ptr<WelcomeStore> welcomes_;
};

// Clears `ready` on each device the accepted record adds; every device must
// be exactly one active row, else ErrJoinWelcomesMismatch.
base::Status MarkJoinDevicesPendingTx(const base::Context& ctx, base::pg::Execer& tx, int64_t nowMs,
                                      const GroupControlPayload& record);

}  // namespace qel::groupv2
