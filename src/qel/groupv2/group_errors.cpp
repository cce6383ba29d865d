/*
 * Builds errors that read as a named text, a colon and a detail, with the named code still there
 * for Is to find.
 */
#include "qel/groupv2/group_errors.hpp"

#include <fmt/format.h>

namespace qel::groupv2 {

base::Error WrapNamed(const base::ErrorCode& code, std::string_view reason) {
  return base::Error::Wrapped(fmt::format("{}: {}", code.text, reason), base::Error(code));
}

base::Error WrapCoded(const base::ErrorCode& step, const base::Error& cause) {
  return base::Error::Coded(step, fmt::format("{}: {}", step.text, cause.Text()), cause);
}

}  // namespace qel::groupv2
