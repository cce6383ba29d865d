/*
 * Converts one 32-byte id between its two writings in both directions and checks the error for a
 * string that is neither.
 */
#include "qel/groupv2/group_id.hpp"

#include <gtest/gtest.h>

#include "qel/base/base64.hpp"

namespace qel::groupv2 {
namespace {

TEST(GroupID, OtherWritingOfTheSameBytes) {
  std::vector<uint8_t> bytes(32);
  // The values run from 1 to 31 * 7 + 1 = 218, so they fit a byte and differ.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string hex = base::HexEncode(std::span<const uint8_t>(bytes));
  const std::string b64 = base::Base64URLEncode(std::span<const uint8_t>(bytes));
  EXPECT_EQ(OtherGroupIDWriting(hex).value(), b64);
  EXPECT_EQ(OtherGroupIDWriting(b64).value(), hex);
  EXPECT_EQ(OtherGroupIDWriting("short").error().Text(),
            "groupId must be canonical 32-byte base64url or lowercase hexadecimal");
}

}  // namespace
}  // namespace qel::groupv2
