#pragma once

// Named failures of the Home's application intake and delivery store. The
// peer routes, the dispatchers and the transit handler tell them apart by
// identity (Is(err, ErrX)), never by their text.

#include "qel/base/error.hpp"
#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {

// ---- application intake ----
inline constexpr base::ErrorCode ErrApplicationStoreNotInitialized{"Group V2 application store is not initialized"};
inline constexpr base::ErrorCode ErrApplicationRouteInvalid{"Group V2 writable Home route is invalid"};
inline constexpr base::ErrorCode ErrApplicationRouteNotWritable{
    "Group V2 application was submitted to a non-writable Home route"};
inline constexpr base::ErrorCode ErrApplicationProgressHalted{
    "Group V2 application progress is halted by a control fork"};
inline constexpr base::ErrorCode ErrApplicationEpochStale{
    "Group V2 application message does not reference the current MLS epoch"};
inline constexpr base::ErrorCode ErrApplicationHeadStale{
    "Group V2 application message does not reference the current control head"};
inline constexpr base::ErrorCode ErrMessageIdentityConflict{
    "Group V2 message identity conflicts with a different ciphertext"};
inline constexpr base::ErrorCode ErrApplicationBodyReleased{"Group V2 application ciphertext body has been released"};

// ---- Home delivery store ----
inline constexpr base::ErrorCode ErrHomeDeliveryNotInitialized{"Group V2 Home delivery store is not initialized"};
inline constexpr base::ErrorCode ErrHomeOutboxNotInitialized{"Group Home delivery store is not initialized"};
inline constexpr base::ErrorCode ErrHomeDeliveryInconsistent{"Group V2 Home delivery state is inconsistent"};
inline constexpr base::ErrorCode ErrNotWritableHome{"Group V2 delivery store is not the writable Home"};
inline constexpr base::ErrorCode ErrDeliveryRouteConflict{
    "Group V2 delivery route has conflicting highest-version records"};
inline constexpr base::ErrorCode ErrDeliveryRouteUnresolved{"Group V2 delivery route is unresolved"};
inline constexpr base::ErrorCode ErrHomeOutboxLeaseLost{"Group Home delivery outbox lease was lost"};
inline constexpr base::ErrorCode ErrDeliveryBatchConflict{"Group V2 delivery batch conflicts with durable state"};
inline constexpr base::ErrorCode ErrSettlementStale{"Group V2 delivery settlement sequence is stale"};
inline constexpr base::ErrorCode ErrSettlementConflict{
    "Group V2 delivery settlement conflicts with durable Home state"};

// A failure of the database itself (unreachable, serialization, a broken
// statement run), which a caller may retry later. A refused row (a
// constraint or data rule of the schema) is a fault of the input and not
// transient, whatever step text it carries.
bool IsTransientHomeDeliveryError(const base::Error& err);

// Every operation of the intake and the delivery store returns its
// transient failures so marked: Is(err, ErrHomeStoreUnavailable) holds
// while the text stays the step's own ("begin ...: cause").
inline constexpr base::ErrorCode ErrHomeStoreUnavailable{"Group V2 Home store is temporarily unavailable"};
base::Error ClassifyHomeStoreError(const base::Error& err);
template <class T>
base::Result<T> ClassifyHomeStoreResult(base::Result<T> r) {
  if (!r) return base::Fail(ClassifyHomeStoreError(r.error()));
  return r;
}

}  // namespace qel::groupv2
