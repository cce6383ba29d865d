/*
 * Turns n random bytes into base64url text; n is checked first, since a negative one would become
 * a huge size.
 */
#include "qel/api/random_id.hpp"

#include "qel/base/base64.hpp"

namespace qel::api {

base::Result<std::string> randomDataID(int n, const base::RandomSource& random) {
  if (n <= 0) return base::Fail(ErrRandomDataIDLength);
  auto bytes = QEL_TRY(base::RandomBytes(random, static_cast<size_t>(n)));
  return base::Base64URLEncode(bytes);
}

}  // namespace qel::api
