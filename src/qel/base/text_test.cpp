#include "qel/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::base {
namespace {

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");      // invalid bytes are not spaces
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(" \xc2\xa0"), "");
  EXPECT_EQ(TrimSpace("\xc2 "), "\xc2");  // a truncated sequence stops the trim
  // HTTP's optional white space is spaces and tabs only.
  EXPECT_EQ(TrimOWS(" \t a b\t "), "a b");
  EXPECT_EQ(TrimOWS("\r\na\xC2\xA0"), "\r\na\xC2\xA0");
  EXPECT_EQ(ToLowerASCII("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
}

TEST(ParseInt64, SignDigitsAndRange) {
  struct Case {
    std::string text;
    std::expected<int64_t, ParseIntError> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected(ParseIntError::kRange)},
      {"-9223372036854775809", std::unexpected(ParseIntError::kRange)},
      {"", std::unexpected(ParseIntError::kSyntax)},
      {"+", std::unexpected(ParseIntError::kSyntax)},
      {"-", std::unexpected(ParseIntError::kSyntax)},
      {"++1", std::unexpected(ParseIntError::kSyntax)},
      {"+-1", std::unexpected(ParseIntError::kSyntax)},
      {"--1", std::unexpected(ParseIntError::kSyntax)},
      {" 1", std::unexpected(ParseIntError::kSyntax)},
      {"1 ", std::unexpected(ParseIntError::kSyntax)},
      {"1.0", std::unexpected(ParseIntError::kSyntax)},
      {"0x10", std::unexpected(ParseIntError::kSyntax)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;
}

TEST(ParseUint64, DigitsOnly) {
  EXPECT_EQ(ParseUint64("0"), 0u);
  EXPECT_EQ(ParseUint64("1048577"), 1048577u);
  EXPECT_EQ(ParseUint64("18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"", "18446744073709551616", "+1", "-1", " 1", "1 ", "1a", "0x1"}) {
    EXPECT_EQ(ParseUint64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qel::base
