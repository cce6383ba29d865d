/*
 * Runs the field checks over tables of inputs and expected error texts, with values chosen on both
 * sides of each limit. An empty expected text means the input is accepted. A few checks by error
 * code follow where the text alone does not prove which error it is.
 */
#include "qel/groupv2/field_validators.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::groupv2 {
namespace {

std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string Text(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

constexpr int64_t kNow = 1'700'000'000'000;
// The fixed current time of the lifetime cases, so that their results do not depend on the clock.
const mesh::MeshTime kAt = mesh::FromUnixMilli(kNow);

TEST(FieldValidators, DeviceAndOpaqueIDs) {
  struct Case {
    std::string id;
    std::string device;
    std::string opaque;
  };
  // Lengths 128 and 129 lie on either side of the limit. The accented letter is two bytes outside
  // ASCII, and both are refused as characters.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), "", ""},
      {"A-z_0.9~:x", "", ""},
      {std::string(129, 'a'), "deviceId must contain 1-128 characters", "messageId must contain 1-128 characters"},
      {"", "deviceId must contain 1-128 characters", "messageId must contain 1-128 characters"},
      {"a/b", "deviceId contains unsupported characters", "messageId contains unsupported characters"},
      {"caf\xc3\xa9", "deviceId contains unsupported characters", "messageId contains unsupported characters"},
      {"a b", "deviceId contains unsupported characters", "messageId contains unsupported characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(ValidateDeviceID(c.id)), c.device) << c.id;
    EXPECT_EQ(Text(ValidateOpaqueID(c.id, "messageId")), c.opaque) << c.id;
  }
  // The text names the field, yet the error must still match the code of its template.
  EXPECT_TRUE(ValidateOpaqueID("", "reservationId").error().Is(ErrOpaqueIDLength));
  EXPECT_TRUE(ValidateOpaqueID("a/b", "reservationId").error().Is(ErrOpaqueIDCharacters));
}

TEST(FieldValidators, SHA256Hex) {
  EXPECT_EQ(Text(ValidateSHA256Hex(std::string(64, 'a'))), "");
  EXPECT_EQ(Text(ValidateSHA256Hex(std::string(64, 'A'))), "hash must use canonical lowercase hexadecimal");
  EXPECT_EQ(Text(ValidateSHA256Hex(std::string(63, 'a') + "g")), "hash must use canonical lowercase hexadecimal");
  EXPECT_EQ(Text(ValidateSHA256Hex(std::string(63, 'a'))), "hash must contain 64 hexadecimal characters");
  // The space brings the text to 64 characters, so it passes the length test and fails on
  // decoding: nothing is trimmed.
  EXPECT_EQ(Text(ValidateSHA256Hex(" " + std::string(63, 'a'))), "hash must use canonical lowercase hexadecimal");
}

TEST(FieldValidators, Lifetime) {
  const auto skew = std::chrono::minutes(5);
  const int64_t skewMs = 300'000;
  struct Case {
    int64_t issued, expires;
    std::string want;
  };
  // The skew limit itself is accepted and one millisecond more is not. A record whose expiresAt
  // equals now has expired. The last two rows sit on either side of 2^53-1, the largest expiresAt
  // allowed.
  const std::vector<Case> cases = {
      {kNow, kNow + 1, ""},
      {kNow + skewMs, kNow + skewMs + 1, ""},
      {kNow + skewMs + 1, kNow + skewMs + 2, "issuedAt is too far in the future"},
      {kNow - 10, kNow, "record has expired"},
      {kNow, kNow, "issuedAt and expiresAt must form a positive JSON-safe interval"},
      {-1, kNow + 1, "issuedAt and expiresAt must form a positive JSON-safe interval"},
      {0, 9007199254740992, "issuedAt and expiresAt must form a positive JSON-safe interval"},
      {0, 9007199254740991, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(ValidateLifetime(c.issued, c.expires, kAt, skew)), c.want) << c.issued << " " << c.expires;
  }
  // The skew counts in whole milliseconds and is used as given.
  EXPECT_EQ(Text(ValidateLifetime(kNow + 1, kNow + 2, kAt, std::chrono::microseconds(1999))), "");
  // Without skew, an issuedAt one millisecond ahead is already in the future; the 1999
  // microseconds above count as the 1 ms that admits it.
  EXPECT_EQ(Text(ValidateLifetime(kNow + 1, kNow + 2, kAt, std::chrono::nanoseconds(0))),
            "issuedAt is too far in the future");
}

TEST(FieldValidators, BoundedBase64URL) {
  // 16 characters of 6 bits are 96 bits, which is exactly 12 bytes.
  const std::string twelve = "AAECAwQFBgcICQoL";  // 12 bytes
  struct Case {
    std::string text;
    int64_t bound;
    std::string want;
  };
  // A bound of 12 admits 16 characters, so 17 and 18 are refused by length alone. "AB" carries 12
  // bits for one byte; the 4 left over are not zero, and re-encoding gives "AA" instead. A bound
  // of 96 admits 128 characters, and -1 turns the bound off, so 1000 characters pass.
  const std::vector<Case> cases = {
      {twelve, 12, ""},
      {twelve + "D", 12, "base64url value exceeds its decoded size boundary"},
      {"AAECAwQFBgcICQoLDA", 12, "base64url value exceeds its decoded size boundary"},
      {"AB", 12, "base64url value is not canonical"},  // spare bits set
      {"AA", 12, ""},
      {"AA==", 12, "base64url value must be non-empty and unpadded"},
      {"", 0, "base64url value must be non-empty and unpadded"},
      {" AA", 0, "base64url value is not canonical"},
      {"AA\nAA", 0, "base64url value is not canonical"},
      {"A+", 0, "base64url value is not canonical"},
      {std::string(128, 'A'), 96, ""},
      {std::string(129, 'A'), 96, "base64url value exceeds its decoded size boundary"},
      {std::string(1000, 'A'), -1, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeCanonicalBase64URL(c.text, c.bound);
    EXPECT_EQ(Text(r), c.want) << c.text;
  }
  EXPECT_EQ(DecodeCanonicalBase64URL(twelve, 12).value().size(), 12u);
  // A bound of 0 lifts only the size limit; the canonical form is still required.
  EXPECT_TRUE(DecodeCanonicalBase64URL("AB", 0).error().Is(ErrBase64URLNotCanonical));
}

}  // namespace
}  // namespace qel::groupv2
