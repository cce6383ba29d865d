#pragma once

// Named failures that more than one Group V2 subsystem reports. Each keeps
// its identity through wrapping, so callers and the problem mappers compare
// with Is(err, ErrX), never by text.

#include "qel/base/error.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrGroupNotFound{"Group V2 was not found"};
inline constexpr base::ErrorCode ErrGroupClosed{"Group V2 is closed"};
inline constexpr base::ErrorCode ErrControlActorUnauthorized{"Group V2 control actor is not authorized"};
inline constexpr base::ErrorCode ErrRetainedResourceQuota{"Group V2 retained resource quota exceeded"};
inline constexpr base::ErrorCode ErrHomeMigrationNotPrepared{
    "Group Home migration was not prepared for the signed relay set"};
inline constexpr base::ErrorCode ErrHomeMigrationIntegrity{"Group Home migration integrity verification failed"};

// Why an Inbox refused a delivery batch before storing it, whichever road
// the batch came by: each road answers these in its own words.
inline constexpr base::ErrorCode ErrGroupInboxBatchNotOpened{"open sealed Group delivery batch"};
inline constexpr base::ErrorCode ErrGroupInboxHomeNotSender{
    "Group delivery batch was handed over by a relay other than the Home that signed it"};
inline constexpr base::ErrorCode ErrGroupInboxHomeUnresolved{"resolve the Group Home of the delivery batch"};
inline constexpr base::ErrorCode ErrGroupInboxHomeMismatch{
    "Group delivery batch was signed by a relay other than the group's Home"};
inline constexpr base::ErrorCode ErrGroupInboxRoutesRefused{"authorize Group delivery recipient routes"};

// "%w: reason": the named error's text, a colon and the reason, keeping the
// identity.
base::Error WrapNamed(const base::ErrorCode& code, std::string_view reason);

// "step: cause" where the step is a named error's text: both the step's
// and the cause's identities answer Is.
base::Error WrapCoded(const base::ErrorCode& step, const base::Error& cause);

}  // namespace qel::groupv2
