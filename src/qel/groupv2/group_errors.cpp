#include "qel/groupv2/group_errors.hpp"

#include <fmt/format.h>

namespace qel::groupv2 {

base::Error WrapNamed(const base::ErrorCode& code, std::string_view reason) {
  return base::Error::Wrapped(fmt::format("{}: {}", code.text, reason), base::Error(code));
}

}  // namespace qel::groupv2
