#pragma once

// A group is named by the writing of its 32-byte id that its genesis
// descriptor used (43 characters of base64url or 64 of lowercase hex).
// Group V2 keys tables, records and the relay set's DHT key by that text;
// the other writing of the same bytes names no group here, and a second
// group may not be created under it.

#include <string>
#include <string_view>

#include "qel/base/error.hpp"

namespace qel::groupv2 {

// The same 32 bytes in the other writing (hex for a base64url id and the
// reverse); the group id check's error for an invalid id.
base::Result<std::string> OtherGroupIDWriting(std::string_view groupID);

}  // namespace qel::groupv2
