/*
 * Refuses a bad length before the cast, since a negative n would become a huge size_t.
 */
#include "qel/messaging/random_id.hpp"

#include "qel/base/random.hpp"

namespace qel::messaging {

base::Result<std::string> randomDataID(int n, const base::RandomSource& random) {
  if (n <= 0) return base::Fail(ErrRandomDataIDLength);
  return base::RandomToken(random, static_cast<size_t>(n));
}

}  // namespace qel::messaging
