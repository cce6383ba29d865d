/*
 * Pins the JSON encoder and the strict, request and lenient decoders to exact output and exact
 * error texts. Small records are described to the library with the QEL_JSON macros, and Enc turns
 * a value into text for comparison with a literal written by hand, so a change in member order,
 * naming, omission or escaping shows up as a failure. The decoder tests then feed in literals or
 * earlier output and check the resulting fields or the message. Several inputs are given to more
 * than one decoder, because the three differ on unknown members, repeated keys, nesting depth and
 * trailing data.
 */
#include "qel/base/json/json.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

namespace qel::base {
namespace {

struct Endpoint {
  std::string url;
  std::string transport;
  int64_t priority = 0;
  bool operator==(const Endpoint&) const = default;
};
// The order of names here is the order of members in the output, and the type name appears in
// messages such as "type []Endpoint".
QEL_JSON(Endpoint, url, transport, priority)

struct Inner {
  std::string a;
  int32_t b = 0;
  bool operator==(const Inner&) const = default;
};
QEL_JSON(Inner, a, b)

struct Body {
  int64_t version = 0;
  std::string nodeID;
  std::vector<Endpoint> endpoints;
  // An unset optional is written as null and a set but empty list as [], so the two states survive
  // a round trip. The plain endpoints vector is written as [] when empty.
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, int64_t> counts;
  std::optional<Inner> inner;
  uint64_t seq = 0;
  bool flag = false;
  // Holds JSON text: encoding compacts and escapes it, decoding keeps the bytes as received.
  RawJSON payload;
  std::string note;
  bool operator==(const Body&) const = default;
};
// nodeID travels as nodeId. OmitEmpty members vanish when empty or false, whereas seq, which lacks
// it, is written even as 0.
QEL_JSON(Body, version, (nodeID, Name("nodeId")), endpoints, tags, counts, inner, seq, (flag, OmitEmpty),
         (payload, OmitEmpty), (note, OmitEmpty))

struct SignedBody : Body {
  std::string signature;
};
// The members of Body come first and signature last, all in one object; an empty signature leaves
// exactly the text of the Body part.
QEL_JSON_EXTENDS(SignedBody, Body, (signature, OmitEmpty))

struct Flattened {
  std::string first;
  Inner in;
  std::string last;
};
// Embed writes the members of in between first and last, with no key named "in".
QEL_JSON(Flattened, first, (in, Embed), last)

struct Empty {};
QEL_JSON(Empty)

struct Numbers {
  int64_t i64 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  uint16_t u16 = 0;
  double f = 0;
};
QEL_JSON(Numbers, i64, u64, i32, u16, f)

struct Any {
  boost::json::value v;
  std::map<std::string, boost::json::value> m;
};
// Both members are omitted when empty, so a default Any encodes as {}.
QEL_JSON(Any, (v, OmitEmpty), (m, OmitEmpty))

// Concatenation without `"lit" + std::string`, which trips GCC 12's
// -Wrestrict false positive at -O3.
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

// A failed encoding is recorded as a non-fatal test failure and yields an empty string, so the
// caller's comparison still runs without reading a missing value.
template <class T>
std::string Enc(const T& v) {
  auto r = EncodeJSON(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-character case gives its length, 3, because a string built from the bare literal
  // would stop at the leading NUL and be empty.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x82", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x82\""},
      // Invalid UTF-8: each offending byte becomes one \ufffd.
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(c.in), c.want) << c.want;
    EXPECT_EQ(JSONString(c.in), c.want);
  }
}

TEST(JsonEncode, IntegersAreExact) {
  // Takes the lowest int64_t and the highest uint64_t, where any detour through another number
  // type would show.
  Numbers n{std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), -5, 65535, 0};
  EXPECT_EQ(Enc(n), R"({"i64":-9223372036854775808,"u64":18446744073709551615,"i32":-5,"u16":65535,"f":0})");
  Numbers back;
  ASSERT_TRUE(DecodeJSONStrict(Enc(n), back).has_value());
  EXPECT_EQ(back.i64, n.i64);
  EXPECT_EQ(back.u64, n.u64);
  // This is 2^53 + 1, the first whole number a double cannot hold; passing through one would give
  // 9007199254740992.
  EXPECT_EQ(Enc(int64_t{9007199254740993}), "9007199254740993");
}

TEST(JsonEncode, DoublesUseShortestForm) {
  EXPECT_EQ(Enc(1.5), "1.5");
  // The first power of ten in exponent form: its decimal point position is 22, past the limit of
  // 21.
  EXPECT_EQ(Enc(1e21), "1e+21");
  // The point position is -6, just outside the range written as 0.000...
  EXPECT_EQ(Enc(1.5e-7), "1.5e-7");
  EXPECT_EQ(Enc(100.0), "100");
  auto nan = EncodeJSON(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonEncode, RecordLayout) {
  Body b;
  b.version = 1;
  b.nodeID = "n<1>";
  b.endpoints = {{"https://a", "https", 5}};
  // Entered as z, a, B but expected as B, a, z: names are ordered by byte value, and capitals come
  // before small letters.
  b.counts = {{"z", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(
      Enc(b),
      R"({"version":1,"nodeId":"n\u003c1\u003e","endpoints":[{"url":"https://a","transport":"https","priority":5}],)"
      R"("tags":null,"counts":{"B":3,"a":2,"z":1},"inner":null,"seq":0})");

  // Present empty list versus absent; omitted members appear when set.
  b.endpoints.clear();
  b.tags = std::vector<std::string>{};
  b.inner = Inner{"x", 2};
  b.flag = true;
  // White space outside strings must go, while the characters inside the string must come out
  // escaped, including the separator E2 80 A8.
  b.payload.text = " { \"k\" : [1, 2], \"h\": \"<&>\xE2\x80\xA8\" } ";
  b.note = "n";
  EXPECT_EQ(Enc(b),
            R"({"version":1,"nodeId":"n\u003c1\u003e","endpoints":[],"tags":[],"counts":{"B":3,"a":2,"z":1},)"
            R"("inner":{"a":"x","b":2},"seq":0,"flag":true,"payload":{"k":[1,2],"h":"\u003c\u0026\u003e\u2028"},)"
            R"("note":"n"})");
}

TEST(JsonEncode, EmbeddedMembersAreFlattened) {
  SignedBody s;
  // The signature is still empty here, so the output has no trace of it.
  s.version = 2;
  EXPECT_EQ(Enc(s), R"({"version":2,"nodeId":"","endpoints":[],"tags":null,"counts":{},"inner":null,"seq":0})");
  s.signature = "sig";
  EXPECT_EQ(
      Enc(s),
      R"({"version":2,"nodeId":"","endpoints":[],"tags":null,"counts":{},"inner":null,"seq":0,"signature":"sig"})");
  // The signed part alone is the same object without the signature.
  EXPECT_EQ(Enc(static_cast<const Body&>(s)).back(), '}');
  EXPECT_EQ(Enc(static_cast<const Body&>(s)).find("signature"), std::string::npos);

  Flattened f;
  f.first = "1";
  f.in.a = "in";
  f.in.b = 7;
  f.last = "2";
  EXPECT_EQ(Enc(f), R"({"first":"1","a":"in","b":7,"last":"2"})");
  Flattened back;
  // Members arrive out of order, with last standing between the two that belong to in; decoding
  // goes by name, not position.
  ASSERT_TRUE(DecodeJSONStrict(R"({"b":9,"last":"L","a":"A","first":"F"})", back).has_value());
  EXPECT_EQ(back.in, (Inner{"A", 9}));
  EXPECT_EQ(back.last, "L");

  EXPECT_EQ(Enc(Empty{}), "{}");
}

TEST(JsonEncode, InvalidRawJSONFails) {
  Body b;
  // A complete object followed by more text: the reader's message is expected behind the encoder's
  // own prefix.
  b.payload.text = "{\"a\":1} x";
  auto r = EncodeJSON(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: invalid raw JSON value: invalid character 'x' after top-level value");
  b.payload.text = "{";
  EXPECT_FALSE(EncodeJSON(b).has_value());
}

TEST(JsonEncode, GenericValuesSortKeysAndKeepIntegers) {
  Any a;
  // Boost.JSON reads a list of string-and-value pairs as an object. The number under "a" is too
  // large for int64_t and must be written through the unsigned kind; the names are given unsorted
  // on purpose of the check.
  a.v = boost::json::value{{"z", 1}, {"a", boost::json::value(std::numeric_limits<uint64_t>::max())}, {"m", "<"}};
  // A map holding only a null is not empty, so m is written.
  a.m = {{"k", nullptr}};
  EXPECT_EQ(Enc(a), R"({"v":{"a":18446744073709551615,"m":"\u003c","z":1},"m":{"k":null}})");
  EXPECT_EQ(Enc(Any{}), "{}");
}

TEST(JsonEncode, BodyEndsWithOneNewline) {
  // The body form is the same text as EncodeJSON gives plus a closing newline.
  auto body = EncodeJSONBody(Endpoint{"u", "t", 1});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "{\"url\":\"u\",\"transport\":\"t\",\"priority\":1}\n");
}

TEST(JsonDecode, RoundTripsThroughEveryDecoder) {
  SignedBody in;
  in.version = 7;
  in.nodeID = "node";
  in.endpoints = {{"https://a", "https", 1}, {"https://b", "h2", -2}};
  // Set but empty: it must come back as a set optional, or the comparison below fails.
  in.tags = std::vector<std::string>{};
  in.counts = {{"x", 1}};
  in.inner = Inner{"\xF0\x9F\x98\x82 <&>", -3};
  in.seq = std::numeric_limits<uint64_t>::max();
  in.flag = true;
  // Already compact and free of characters that get escaped, so encoding leaves it unchanged and
  // the raw text can be compared byte for byte.
  in.payload.text = R"({"a":[1,{"b":null}]})";
  in.note = "line\nfeed";
  in.signature = "sig";
  std::string text = Enc(in);
  for (int mode = 0; mode < 3; ++mode) {
    SignedBody out;
    Status st = mode == 0   ? DecodeJSONStrict(text, out)
                : mode == 1 ? DecodeJSONRequest(text, out)
                            : DecodeJSONLenient(text, out);
    ASSERT_TRUE(st.has_value()) << mode << ": " << st.error().Text();
    // Body's comparison does not cover signature, which is why that is checked on its own.
    EXPECT_EQ(static_cast<const Body&>(out), static_cast<const Body&>(in)) << mode;
    EXPECT_EQ(out.signature, in.signature);
  }
}

TEST(JsonDecode, NullLeavesFieldsEmpty) {
  Body b;
  ASSERT_TRUE(
      DecodeJSONStrict(R"({"tags":null,"note":null,"payload":null,"inner":null,"endpoints":null,"seq":null})", b)
          .has_value());
  EXPECT_FALSE(b.tags.has_value());
  EXPECT_TRUE(b.note.empty());
  EXPECT_TRUE(b.payload.empty());
  // Covers seq and endpoints too: null leaves a number at its default and a list empty.
  EXPECT_EQ(b, Body{});
  ASSERT_TRUE(DecodeJSONStrict(R"({"tags":[]})", b).has_value());
  ASSERT_TRUE(b.tags.has_value());
  EXPECT_TRUE(b.tags->empty());
}

TEST(JsonDecode, RawMemberKeepsItsBytes) {
  Body b;
  // White space around the raw value is dropped but that within it stays, and neither 1.50e3 nor
  // the escape is rewritten.
  ASSERT_TRUE(DecodeJSONStrict("{\"payload\": {\"x\" : 1.50e3 , \"y\":\"\\u0041\"} }", b).has_value());
  EXPECT_EQ(b.payload.text, "{\"x\" : 1.50e3 , \"y\":\"\\u0041\"}");
}

TEST(JsonDecode, StringEscapesAndReplacement) {
  std::string s;
  // The pair d83d de02 joins into one character: 0x10000 + (0x3D << 10) + 0x202 = 0x1F602. The
  // lone halves d800 and dc00 each become U+FFFD, bytes EF BF BD.
  ASSERT_TRUE(DecodeJSONLenient(R"("\u0041\n\/\"\\\ud83d\ude02\ud800x\udc00")", s).has_value());
  EXPECT_EQ(s, "A\n/\"\\\xF0\x9F\x98\x82\xEF\xBF\xBDx\xEF\xBF\xBD");
  ASSERT_TRUE(DecodeJSONLenient("\"a\xFFz\"", s).has_value());
  EXPECT_EQ(s, "a\xEF\xBF\xBDz");
}

// PostgreSQL text cannot hold U+0000 and would keep only what precedes it:
// every decoder refuses a bound string or map key holding one.
TEST(JsonDecode, NULInBoundTextIsRefusedByEveryDecoder) {
  // Places the NUL in a direct member, a record inside a list, a map key and an optional list, so
  // that each route to bound text is tried.
  for (std::string body : {R"({"note":"secret\u0000tail"})", R"({"endpoints":[{"url":"\u0000"}]})",
                           R"({"counts":{"a\u0000b":1}})", R"({"tags":["x","\u0000"]})"}) {
    Body b;
    for (const auto& st : {DecodeJSONStrict(body, b), DecodeJSONRequest(body, b), DecodeJSONLenient(body, b)}) {
      ASSERT_FALSE(st) << body;
      EXPECT_TRUE(Is(st.error(), ErrJSONStringNUL)) << body;
      EXPECT_EQ(st.error().Text(), "json: a string must not contain a NUL character");
    }
  }
  // Raw members keep their escaped bytes, and any other escape still decodes.
  Body b;
  ASSERT_TRUE(DecodeJSONStrict(R"({"payload":{"x":"\u0000"},"note":"\u0001"})", b).has_value());
  EXPECT_EQ(b.payload.text, R"({"x":"\u0000"})");
  EXPECT_EQ(b.note, "\x01");
}

TEST(JsonDecodeStrict, Errors) {
  struct Case {
    std::string body;
    std::string want;
  };
  std::string deep_ok, deep_bad;
  // 17 arrays, the innermost empty: the deepest value sits at depth 16.
  for (int i = 0; i < 16; ++i) deep_ok += "[";
  deep_ok += "[]";
  for (int i = 0; i < 16; ++i) deep_ok += "]";
  // Also 17 arrays, but the number inside the innermost one sits at depth 17, one too deep.
  for (int i = 0; i < 17; ++i) deep_bad += "[";
  deep_bad += "1";
  for (int i = 0; i < 17; ++i) deep_bad += "]";
  const Case cases[] = {
      {"", "JSON body is empty"},
      {"{\"note\":\"\xFF\"}", "JSON body is not valid UTF-8"},
      {"\xEF\xBB\xBF{}", "JSON body must not contain a byte-order mark"},
      {R"({"note":"a","note":"b"})", R"(duplicate JSON object key "note")"},
      {R"({"inner":{"a":"x","b":1,"a":"y"}})", R"(duplicate JSON object key "a")"},
      {R"({"\u006eote":"a","note":"b"})", R"(duplicate JSON object key "note")"},
      {"{} {}", "multiple JSON values are not allowed"},
      {"{} 1", "multiple JSON values are not allowed"},
      {"{} ]", "invalid character ']' looking for beginning of value"},
      {"{} {", "unexpected end of JSON input"},
      {"{\"zzz\":1}", R"(json: unknown field "zzz")"},
      {R"({"inner":{"c":1}})", R"(json: unknown field "c")"},
      {R"({"version":"1"})", "json: cannot unmarshal string into field Body.version of type int64"},
      {R"({"version":1.5})", "json: cannot unmarshal number 1.5 into field Body.version of type int64"},
      {R"({"version":1e2})", "json: cannot unmarshal number 1e2 into field Body.version of type int64"},
      {R"({"version":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Body.version of type int64"},
      {R"({"seq":-1})", "json: cannot unmarshal number -1 into field Body.seq of type uint64"},
      {R"({"seq":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Body.seq of type uint64"},
      {R"({"inner":{"b":2147483648}})", "json: cannot unmarshal number 2147483648 into field Inner.b of type int32"},
      {R"({"note":1})", "json: cannot unmarshal number into field Body.note of type string"},
      {R"({"endpoints":{}})", "json: cannot unmarshal object into field Body.endpoints of type []Endpoint"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Body.flag of type bool"},
      {R"([])", "json: cannot unmarshal array into value of type SignedBody"},
      {R"({"note" "x"})", "invalid character '\"' after object key"},
      {R"({"note":"x",})", "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"endpoints":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"endpoints":[}})", "invalid character '}' looking for beginning of value"},
      {R"({"note":"x"])", "invalid character ']' after object key:value pair"},
      {R"({"version":01})", "invalid character '1' after object key:value pair"},
      {R"({"version":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"note\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {R"({"note":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"note":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"version":-})", "invalid character '}' in numeric literal"},
      {R"({"version":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"version":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"note":"abc)", "unexpected end of JSON input"},
      {deep_bad, "JSON nesting exceeds 16 levels"},
      {Cat("[", deep_ok, "]"), "JSON nesting exceeds 16 levels"},
  };
  for (const auto& c : cases) {
    SignedBody out;
    auto st = DecodeJSONStrict(c.body, out);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().Text(), c.want) << c.body;
  }
  // The target is a string, yet the second value is reported rather than the array's type
  // mismatch. deep_ok is decoded as input just below, so this failed call must leave its text
  // alone.
  EXPECT_TRUE(Is(DecodeJSONStrict("[] []", deep_ok).error(), ErrJSONMultipleValues));

  boost::json::value v;
  EXPECT_TRUE(DecodeJSONStrict(deep_ok, v).has_value());
  // Sixteen arrays put the number at depth 16, the last one allowed.
  std::string sixteen_around_number(16, '[');
  sixteen_around_number += Cat("1", std::string(16, ']'));
  EXPECT_TRUE(DecodeJSONStrict(sixteen_around_number, v).has_value());
  // The same key in different objects is no repeat; white space may follow.
  SignedBody out;
  EXPECT_TRUE(DecodeJSONStrict(R"({"inner":{"a":"1"},"endpoints":[{"url":"a"},{"url":"a"}]} )"
                               "\n",
                               out)
                  .has_value());
}

TEST(JsonDecodeRequest, PlainRules) {
  Body b;
  EXPECT_EQ(DecodeJSONRequest("", b).error().Text(), "empty request body");
  // Checks the error's identity as well as its text, since callers may test it with Is.
  EXPECT_TRUE(Is(DecodeJSONRequest("", b).error(), ErrEmptyRequestBody));
  EXPECT_EQ(DecodeJSONRequest(R"({"x":1})", b).error().Text(), R"(json: unknown field "x")");
  EXPECT_EQ(DecodeJSONRequest("{}{}", b).error().Text(), "multiple JSON values are not allowed");
  EXPECT_EQ(DecodeJSONRequest("{} x", b).error().Text(), "invalid character 'x' looking for beginning of value");
  // A syntax error anywhere in the value wins over a type error before it.
  EXPECT_EQ(DecodeJSONRequest(R"({"version":"x","note":})", b).error().Text(),
            "invalid character '}' looking for beginning of value");
  // Repeated keys: the last one wins; no depth limit of 16.
  ASSERT_TRUE(DecodeJSONRequest(R"({"note":"a","note":"b"} )", b).has_value());
  EXPECT_EQ(b.note, "b");
  boost::json::value v;
  // Forty levels would fail in the strict decoder.
  EXPECT_TRUE(DecodeJSONRequest(std::string(40, '[') + std::string(40, ']'), v).has_value());
}

TEST(JsonDecodeLenient, IgnoresUnknownMembers) {
  Body b;
  // The unknown member holds a brace inside a string, so skipping it by merely counting brackets
  // would stop too early.
  ASSERT_TRUE(DecodeJSONLenient(R"({"x":{"deep":[1,{"y":"}"}]},"note":"kept","z":null})", b).has_value());
  EXPECT_EQ(b.note, "kept");
  EXPECT_EQ(DecodeJSONLenient("{} x", b).error().Text(), "invalid character 'x' after top-level value");
  // Even a well-formed second value is reported as a stray character here, unlike in the other two
  // decoders.
  EXPECT_EQ(DecodeJSONLenient("{} {}", b).error().Text(), "invalid character '{' after top-level value");
  // Leniency covers unknown members only; a known one of the wrong type still fails.
  EXPECT_EQ(DecodeJSONLenient(R"({"version":true})", b).error().Text(),
            "json: cannot unmarshal bool into field Body.version of type int64");
}

TEST(JsonDecode, DeepNestingFailsWithoutCrashing) {
  // One level more than the reader's default limit. The strict decoder reports its own lower limit
  // of 16 instead.
  std::string deep(JsonReader::kDefaultMaxDepth + 1, '[');
  deep += std::string(JsonReader::kDefaultMaxDepth + 1, ']');
  boost::json::value v;
  EXPECT_EQ(DecodeJSONRequest(deep, v).error().Text(), "exceeded max depth");
  EXPECT_EQ(DecodeJSONStrict(deep, v).error().Text(), "JSON nesting exceeds 16 levels");
  EXPECT_FALSE(ParseJSONTree(deep).has_value());
}

TEST(JsonDecode, GenericValues) {
  Any a;
  ASSERT_TRUE(
      DecodeJSONStrict(R"({"v":{"n":-9223372036854775808,"u":18446744073709551615,"s":"x"},"m":{"k":[true]}})", a)
          .has_value());
  // as_int64 and as_uint64 throw on a different kind, so these lines check the stored kind along
  // with the value.
  EXPECT_EQ(a.v.at("n").as_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a.v.at("u").as_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a.m.at("k").at(0).as_bool());
  auto parsed = ParseJSONValue(" [1, \"a\"] ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->as_array().size(), 2u);
  // ParseJSONValue allows white space around the value, as above, but not a second value.
  EXPECT_FALSE(ParseJSONValue("[1] 2").has_value());
}

TEST(JsonText, QuoteText) {
  EXPECT_EQ(QuoteText("a"), R"("a")");
  EXPECT_EQ(QuoteText("q\"b\\"), R"("q\"b\\")");
  // DEL is escaped here, while the JSON encoder passes it through unchanged.
  EXPECT_EQ(QuoteText(std::string("\n\t\x01\x7f", 4)), R"("\n\t\x01\x7f")");
  EXPECT_EQ(QuoteText("\xC3\xA9\xE2\x82\xAC"), "\"\xC3\xA9\xE2\x82\xAC\"");
  EXPECT_EQ(QuoteText("\xFF"), R"("\xff")");
  // Both are separators, so neither counts as printable although they are valid characters.
  EXPECT_EQ(QuoteText("\xE2\x80\xA8\xC2\xA0"), R"("\u2028\u00a0")");
  // The four bytes decode to U+E0001, a format character above U+FFFF, which needs the eight-digit
  // form.
  EXPECT_EQ(QuoteText("\xF3\xA0\x80\x81"), R"("\U000e0001")");
  EXPECT_TRUE(IsValidUTF8("\xF0\x9F\x98\x82"));
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));
}

}  // namespace
}  // namespace qel::base
