#include "qel/groupv2/control/control_errors.hpp"

namespace qel::groupv2 {

base::Error StoredStateError(const base::ErrorCode& code) {
  return base::Error::Coded(code, std::string(code.text), base::Error(ErrStoredGroupState));
}

}  // namespace qel::groupv2
