#pragma once

// Named failures of Group V2 device identity and membership that callers
// and the problem mappers test by identity (Is(err, ErrX)): device
// credentials, key packages, Welcomes and the atomic join. The fixed texts
// of record validation live beside each record.

#include "qel/base/error.hpp"
#include "qel/groupv2/group_errors.hpp"

namespace qel::groupv2 {

// ---- device credentials ----
inline constexpr base::ErrorCode ErrDeviceCredentialConflict{"device credential conflicts at the same epoch"};
inline constexpr base::ErrorCode ErrDeviceCredentialNotFound{"device credential was not found"};
inline constexpr base::ErrorCode ErrDeviceCredentialRevoked{"device credential has been revoked"};

// ---- key packages ----
inline constexpr base::ErrorCode ErrKeyPackageNotFound{"group key package was not found"};
inline constexpr base::ErrorCode ErrKeyPackageExpired{"group key package has expired"};
inline constexpr base::ErrorCode ErrKeyPackageConsumed{"group key package has already been consumed"};
inline constexpr base::ErrorCode ErrKeyPackageRevoked{"group key package has been revoked"};
inline constexpr base::ErrorCode ErrKeyPackageReserved{"group key package is reserved by another operation"};
inline constexpr base::ErrorCode ErrKeyPackageReservationRequired{"group key package requires an active reservation"};
inline constexpr base::ErrorCode ErrKeyPackageReservationExpired{"group key package reservation has expired"};
inline constexpr base::ErrorCode ErrKeyPackageConflict{"group key package reference conflicts with an existing record"};
inline constexpr base::ErrorCode ErrKeyPackageCredentialMismatch{
    "group key package does not reference the current device credential"};

// ---- Welcomes ----
inline constexpr base::ErrorCode ErrWelcomeNotFound{"Group V2 Welcome was not found"};
inline constexpr base::ErrorCode ErrWelcomeExpired{"Group V2 Welcome has expired"};
inline constexpr base::ErrorCode ErrWelcomeConflict{"Group V2 Welcome conflicts with an existing KeyPackage binding"};
inline constexpr base::ErrorCode ErrWelcomeControlMismatch{
    "Group V2 Welcome does not match its confirmed Add control record"};
inline constexpr base::ErrorCode ErrWelcomeRecipientInactive{
    "Group V2 Welcome recipient is no longer an active group device"};

// ---- atomic join ----
inline constexpr base::ErrorCode ErrJoinWelcomesMismatch{"Group V2 join Welcomes do not match the added MLS devices"};

}  // namespace qel::groupv2
