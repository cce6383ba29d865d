/*
 * Rewrites a group id by way of its canonical hex: input that differs from that hex was base64url,
 * so the hex is returned.
 */
#include "qel/groupv2/group_id.hpp"

#include "qel/base/base64.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

base::Result<std::string> OtherGroupIDWriting(std::string_view groupID) {
  std::string hex = QEL_TRY(mesh::dht::CanonicalGroupIDHex(groupID));
  if (hex != groupID) return hex;
  std::vector<uint8_t> bytes = QEL_TRY(base::HexDecode(hex));
  return base::Base64URLEncode(std::span<const uint8_t>(bytes));
}

}  // namespace qel::groupv2
