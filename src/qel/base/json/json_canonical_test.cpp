/*
 * Checks canonical JSON output, ES6 number formatting and the literal-preserving tree against
 * fixed expectations. Vector files under QEL_VECTORS_DIR are read from disk and compared byte for
 * byte, while the other tests carry their inputs inline. The loops over files and cases stream the
 * current name, literal or bit pattern into their comparisons, so a mismatch shows which entry
 * caused it.
 */
#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "qel/base/json/json.hpp"

namespace qel::base {
namespace {

// A file that cannot be opened yields an empty string, which is why the vector test asserts that
// both texts are non-empty. Binary mode keeps line endings as stored.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonCanonical, PublishedVectors) {
  for (const char* name : {"arrays", "french", "structures", "unicode", "values", "weird"}) {
    std::string dir = std::string(QEL_VECTORS_DIR) + "/jcs/";
    std::string input = ReadFile(dir + "input/" + name + ".json");
    std::string want = ReadFile(dir + "output/" + name + ".json");
    ASSERT_FALSE(input.empty()) << name;
    ASSERT_FALSE(want.empty()) << name;
    auto got = CanonicalizeJSON(input);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << name;
    // Canonical form is a fixed point.
    EXPECT_EQ(*CanonicalizeJSON(*got), want) << name;
  }
}

// Bit patterns pin the exact double. 0x444b1ae4d6e2ef50 is 1e21, where exponent form begins, and
// the pattern one below still prints as plain digits; 0.000001 and its lower neighbour mark the
// other switch. Negative zero loses its sign, and infinity is refused.
TEST(JsonCanonical, ES6Numbers) {
  struct Case {
    uint64_t bits;
    const char* want;
  };
  // Lines of the ES6 number test file, plus boundary values.
  const Case cases[] = {
      {0x4340000000000001, "9007199254740994"},
      {0x4340000000000002, "9007199254740996"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x8000000000000000, "0"},
      {0x0, "0"},
      {0x0000000000000001, "5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x3ff0000000000001, "1.0000000000000002"},
      {0xbff8000000000000, "-1.5"},
      {0x4059000000000000, "100"},
  };
  for (const auto& c : cases) {
    auto s = FormatES6Number(std::bit_cast<double>(c.bits));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.want) << std::hex << c.bits;
  }
  EXPECT_FALSE(FormatES6Number(std::bit_cast<double>(uint64_t{0x7ff0000000000000})).has_value());
}

TEST(JsonCanonical, NumberLiterals) {
  struct Case {
    const char* in;
    const char* want;
  };
  // -0 takes the integer path and -0.0 the double path, yet both give 0. 9007199254740993 lies one
  // past 2^53 and rounds to the even neighbour.
  const Case cases[] = {
      {"-0", "0"},
      {"9007199254740993", "9007199254740992"},
      {"1E2", "100"},
      {"-0.0", "0"},
      {"1e-400", "0"},
      {"0.5e1", "5"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalizeJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // 1e-400 above underflows to zero, but overflow has no JSON form and fails.
  EXPECT_FALSE(CanonicalizeJSON("1e400").has_value());
}

TEST(JsonCanonical, OrderEscapesAndRefusals) {
  // UTF-16 order puts U+1F602 (surrogates D83D..) before U+FB33.
  EXPECT_EQ(*CanonicalizeJSON("{\"\xEF\xAC\xB3\":1,\"\xF0\x9F\x98\x82\":2,\"b\":3,\"a\":[true,null]}"),
            "{\"a\":[true,null],\"b\":3,\"\xF0\x9F\x98\x82\":2,\"\xEF\xAC\xB3\":1}");
  // Only the RFC's escapes remain; HTML characters and U+2028 stand as they are.
  EXPECT_EQ(*CanonicalizeJSON(R"(" \u003c\u0026\u003e\u2028\u001f\u007f\/")"), "\" <&>\xE2\x80\xA8\\u001f\x7f/\"");
  // The parser keeps both members; the refusal comes from the writer, once sorting has put the
  // equal names side by side.
  EXPECT_EQ(CanonicalizeJSON(R"({"a":1,"a":2})").error().Text(), R"(duplicate object key "a")");
  EXPECT_EQ(CanonicalizeJSON("1 2").error().Text(), "multiple JSON values are not allowed");
  EXPECT_EQ(CanonicalizeJSON("").error().Text(), "unexpected end of JSON input");
}

TEST(JsonTree, KeepsLiteralsInTextOrder) {
  auto tree = ParseJSONTree(R"({"b":[1.50,-0],"a":{"x":1e3},"c":"s"})");
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkJSONNumbers(*tree, [&](std::string_view lit) -> Status {
                seen.emplace_back(lit);
                return Ok();
              }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1.50", "-0", "1e3"}));
  // 1.50 is the first literal in the text, so a callback that fails at once shows that the walk
  // stops there.
  auto st = WalkJSONNumbers(*tree, [](std::string_view lit) -> Status { return Failf("stop at {}", lit); });
  EXPECT_EQ(st.error().Text(), "stop at 1.50");
}

}  // namespace
}  // namespace qel::base
