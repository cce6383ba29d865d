#pragma once

// JSON of the system: one encoder (compact, members in declared order, HTML
// characters escaped, exact 64-bit integers), three decoders into bound
// records (strict for mesh and group records, the plain request decoder of
// older client routes, and a lenient one), a literal-preserving tree and its
// RFC 8785 canonical form. Records are bound with QEL_JSON (json_bind.hpp).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"

namespace qel::base {

inline constexpr ErrorCode ErrJSONMultipleValues{"multiple JSON values are not allowed"};
inline constexpr ErrorCode ErrEmptyRequestBody{"empty request body"};
inline constexpr ErrorCode ErrJSONBodyEmpty{"JSON body is empty"};
inline constexpr ErrorCode ErrJSONBodyNotUTF8{"JSON body is not valid UTF-8"};
inline constexpr ErrorCode ErrJSONBodyBOM{"JSON body must not contain a byte-order mark"};
// A bound string or map key that decodes to text holding U+0000.
inline constexpr ErrorCode ErrJSONStringNUL{"json: a string must not contain a NUL character"};

// Containers a strictly decoded body may nest around a value.
inline constexpr int kStrictJSONMaxDepth = 16;

// ---- encoding ----

// Compact JSON of any bound value. Fails only for raw JSON members that are
// not one valid JSON value and for non-finite doubles.
template <class T>
Result<std::string> EncodeJSON(const T& v) {
  JsonEncoder enc;
  if (!json_detail::Encode(enc, v)) return Fail(*enc.err);
  return std::move(enc.out);
}

// The body of a JSON answer: the encoding followed by one newline.
template <class T>
Result<std::string> EncodeJSONBody(const T& v) {
  JsonEncoder enc;
  if (!json_detail::Encode(enc, v)) return Fail(*enc.err);
  enc.out.push_back('\n');
  return std::move(enc.out);
}

// A text as one JSON string under the encoder's escaping rules.
std::string JSONString(std::string_view text);

// ---- decoding ----

// Reads what follows the first value: nothing but white space passes; a
// further complete value is ErrJSONMultipleValues; anything else is the
// reader's syntax error.
Status EnsureJSONEOF(JsonReader& r);

// Checks of the strict decoder before any binding, in this order: empty body,
// invalid UTF-8, leading byte-order mark, then a walk over every token
// (nesting beyond 16 containers, duplicate keys within one object, syntax)
// and EnsureJSONEOF.
Status CheckStrictJSON(std::string_view body);

namespace json_detail {
template <class T>
Status DecodeWhole(std::string_view body, T& out, bool refuse_unknown, bool syntax_checked) {
  // Syntax of the whole first value is checked before any member is bound,
  // so a syntax error anywhere wins over a type error or unknown member.
  if (!syntax_checked) {
    JsonReader probe(body);
    if (!probe.SkipValue()) return Fail(probe.error());
  }
  JsonReader r(body);
  DecodeContext ctx;
  ctx.refuseUnknown = refuse_unknown;
  if (!Decode(r, out, ctx)) return Fail(r.error());
  return EnsureJSONEOF(r);
}
Status CheckTrailingSyntax(std::string_view body);
}  // namespace json_detail

// The decoder of every mesh and group wire record: CheckStrictJSON, then the
// body bound to out with unknown members, wrong types and out-of-range
// numbers refused, then EnsureJSONEOF again. On failure out is unusable.
template <class T>
Status DecodeJSONStrict(std::string_view body, T& out) {
  QEL_CHECK(CheckStrictJSON(body));
  return json_detail::DecodeWhole(body, out, true, true);
}

// The request decoder of older client routes: a non-empty body
// (ErrEmptyRequestBody), unknown members refused, exactly one value
// (ErrJSONMultipleValues). Duplicate keys (the last wins) and depth are not
// checked.
template <class T>
Status DecodeJSONRequest(std::string_view body, T& out) {
  if (body.empty()) return Fail(ErrEmptyRequestBody);
  return json_detail::DecodeWhole(body, out, true, false);
}

// Unknown members ignored; the text must be exactly one value.
template <class T>
Status DecodeJSONLenient(std::string_view body, T& out) {
  QEL_CHECK(json_detail::CheckTrailingSyntax(body));
  return json_detail::DecodeWhole(body, out, false, true);
}

// ---- generic values ----

// Any JSON text as one boost::json::value (integers as int64 or uint64).
// Declared here, defined in json_decode.cpp; include <boost/json/value.hpp>
// to use the result.
Result<boost::json::value> ParseJSONValue(std::string_view text);

// A parsed JSON value that keeps every number as its literal text.
struct JsonNode {
  JsonKind kind = JsonKind::kNull;
  bool boolean = false;
  std::string text;               // decoded string, or a number's literal
  std::vector<std::string> keys;  // object member names, parallel to items
  std::vector<JsonNode> items;    // array elements or object member values
};

// Exactly one value (EnsureJSONEOF); object members in text order, repeats
// kept.
Result<JsonNode> ParseJSONTree(std::string_view text);

// Calls fn with the literal of every number, depth first in text order, and
// stops at the first error.
Status WalkJSONNumbers(const JsonNode& node, const std::function<Status(std::string_view literal)>& fn);

// RFC 8785: members sorted by the UTF-16 code units of their names (a
// repeated name is refused), no white space, the RFC's string escapes,
// numbers in ECMAScript form.
Result<std::string> WriteCanonicalJSON(const JsonNode& node);
// ParseJSONTree then WriteCanonicalJSON.
Result<std::string> CanonicalizeJSON(std::string_view text);

// ECMAScript Number::toString of a finite double (shortest round-trip
// digits); nullopt for NaN and infinities.
std::optional<std::string> FormatES6Number(double v);

// ---- text helpers ----

// Valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(std::string_view text);

// A text in double quotes with escapes, as the system's messages quote
// outside text: printable characters as they are, \" \\ \a \b \f \n \r \t \v,
// other bytes below 0x20, 0x7F and invalid UTF-8 as \xHH, other
// unprintable characters as \uHHHH or \UHHHHHHHH.
std::string QuoteText(std::string_view text);

}  // namespace qel::base
