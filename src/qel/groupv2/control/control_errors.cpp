/*
 * Builds stored-state errors in two forms: one keeps a specific code with ErrStoredGroupState as
 * cause, the other leads with ErrStoredGroupState itself.
 */
#include "qel/groupv2/control/control_errors.hpp"

#include <fmt/format.h>

namespace qel::groupv2 {

base::Error StoredStateError(const base::ErrorCode& code) {
  return base::Error::Coded(code, std::string(code.text), base::Error(ErrStoredGroupState));
}

base::Error StoredStateError(std::string_view step, const base::Error& cause) {
  return base::Error::Coded(ErrStoredGroupState, fmt::format("{}: {}", step, cause.Text()), cause);
}

}  // namespace qel::groupv2
