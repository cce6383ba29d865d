#pragma once

// Random identifiers of client messaging: data item ids (16 bytes), direct
// message row ids (12 bytes) and push notify nonces (18 bytes).

#include <string>

#include "qel/base/error.hpp"
#include "qel/base/random.hpp"

namespace qel::messaging {

inline constexpr base::ErrorCode ErrRandomDataIDLength{"invalid random length"};

// n bytes from the cryptographic source as unpadded base64url. n of zero or
// less fails; a failure of the source is returned unchanged.
base::Result<std::string> randomDataID(int n, const base::RandomSource& random = *base::DefaultRandom());

}  // namespace qel::messaging
