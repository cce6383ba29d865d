/*
 * Round-trips the base64url and hex codecs and pins the decoder's exact error texts and its
 * leniencies.
 */
#include "qel/base/base64.hpp"

#include <gtest/gtest.h>

namespace qel::base {
namespace {

TEST(Base64URL, RoundTripAndLengths) {
  std::vector<uint8_t> bytes;
  // The input starts empty and grows by one byte per pass, so lengths 0 to 69 cover every tail
  // size.
  for (int n = 0; n < 70; ++n) {
    auto text = Base64URLEncode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() * 8 + 5) / 6);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = Base64URLDecode(text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, bytes);
    // The cast wraps modulo 256, giving 250, 31, 68 and so on, a mix of high and low bytes.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

TEST(Base64URL, DecoderRules) {
  struct Case {
    std::string in;
    std::string err;  // empty: success
  } cases[] = {
      {"AQID", ""},
      {"AQ\r\nID", ""},  // line breaks skipped
      {"AQ=", "illegal base64 data at input byte 2"},
      {"AQ+D", "illegal base64 data at input byte 2"},
      {"AQIDB", "illegal base64 data at input byte 4"},  // lone last character
      {"AR", ""},                                        // spare low bits ignored by the decoder
  };
  for (const auto& c : cases) {
    auto r = Base64URLDecode(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

TEST(Hex, RoundTrip) {
  // The explicit length is needed because the leading zero byte would otherwise end the string at
  // once.
  std::string raw("\x00\xff\x10", 3);
  EXPECT_EQ(HexEncode(raw), "00ff10");
  // Upper-case digits must decode too, although the encoder writes lower case.
  auto back = HexDecode("00FF10");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), raw);
  EXPECT_FALSE(HexDecode("0g"));
}

}  // namespace
}  // namespace qel::base
