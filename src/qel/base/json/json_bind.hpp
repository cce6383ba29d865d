#pragma once

// Declarative JSON binding of wire records. A record lists its members once,
// beside its definition, in wire order:
//
//   struct Endpoint {
//     std::string url;
//     std::string transport;
//     int64_t priority = 0;
//   };
//   QEL_JSON(Endpoint, url, transport, priority)
//
// An entry is a member name (written under that name) or a parenthesised
// member with options from qel::base::json_options:
//
//   QEL_JSON(Problem, code, message, (retryAfterMs, OmitEmpty))
//   QEL_JSON(Peer, (nodeID, Name("nodeId")), (extra, Embed))
//
// OmitEmpty leaves the member out when it is "", 0, false, an absent
// optional, an empty list, map or raw text. Embed writes the members of a
// record member flattened into the enclosing object. A record that derives
// from another gets the base's members first (the signed part of a record
// and the full record that adds its signature):
//
//   QEL_JSON_EXTENDS(SignedAd, UnsignedAd, signature)
//
// Member types: bool, integers (exact 64-bit, never through double), double,
// std::string, RawJSON (JSON text written as that value), boost::json::value
// (any JSON; include <boost/json/value.hpp> where it is used),
// std::optional<T> (absent -> null), std::vector<T> (always an array),
// std::map<std::string, T> (an object in key order), other bound records, and
// types with a JsonCodec specialization. std::optional<std::vector<T>> tells
// an absent list (null) from an empty one ([]).
//
// The macros go in the namespace of the record (they define functions found
// by argument-dependent lookup); a record may have at most 63 entries.

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/punctuation/is_begin_parens.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "qel/base/error.hpp"

namespace boost::json {
class value;
}  // namespace boost::json

namespace qel::base {

// JSON text held as is and written as the JSON value it contains. Empty
// text stands for an absent value and is written as null.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

inline constexpr unsigned kJsonOmitEmpty = 1;
inline constexpr unsigned kJsonEmbed = 2;

struct FieldOptions {
  std::string_view name;  // JSON member name; empty: the C++ member name
  unsigned flags = 0;
  constexpr FieldOptions operator|(FieldOptions o) const {
    return FieldOptions{o.name.empty() ? name : o.name, flags | o.flags};
  }
};

namespace json_options {
inline constexpr FieldOptions OmitEmpty{{}, kJsonOmitEmpty};
inline constexpr FieldOptions Embed{{}, kJsonEmbed};
constexpr FieldOptions Name(std::string_view name) { return FieldOptions{name, 0}; }
}  // namespace json_options

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A pull reader over one JSON text. Every call returns false on failure and
// keeps the first error; the reader is then unusable. Syntax errors read as
// "invalid character 'x' looking for beginning of value" or "unexpected end
// of JSON input".
class JsonReader {
 public:
  static constexpr int kDefaultMaxDepth = 10000;

  explicit JsonReader(std::string_view text, int max_depth = kDefaultMaxDepth) : text_(text), maxDepth_(max_depth) {}

  // Skips white space; true when nothing else remains.
  bool AtEnd();
  // Skips white space and tells what value starts next.
  bool Peek(JsonKind& kind);
  bool ReadNull();
  bool ReadBool(bool& value);
  // The number's literal text, checked against the JSON grammar.
  bool ReadNumber(std::string_view& literal);
  // Decoded text; invalid UTF-8 and lone surrogates become U+FFFD.
  bool ReadString(std::string& out);
  // Objects: BeginObject consumes "{"; each NextMember consumes "," or "}"
  // and then the key and ":" (more is false at "}"). key may be null.
  bool BeginObject();
  bool NextMember(bool first, std::string* key, bool& more);
  bool BeginArray();
  bool NextElement(bool first, bool& more);
  // Skips one whole value (without recursion); raw receives its text.
  bool SkipValue(std::string_view* raw = nullptr);

  bool Fail(Error err);
  // "invalid character 'c' <context>".
  bool SyntaxError(unsigned char c, std::string_view context);
  bool Ok() const { return !err_.has_value(); }
  const Error& error() const { return *err_; }
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  void SkipSpace();
  bool UnexpectedEnd();
  bool Literal(std::string_view word);
  bool ScanString(std::string* out);
  bool Enter();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  int maxDepth_;
  std::optional<Error> err_;
};

// Customization point for types outside the list above:
//   template <> struct JsonCodec<T> {
//     static bool Encode(JsonEncoder& enc, const T& v);
//     static bool Decode(JsonReader& r, T& v);
//     static bool IsEmpty(const T& v);  // optional, for OmitEmpty
//   };
template <class T>
struct JsonCodec;

// Output of the encoder; encoding stops at the first error.
struct JsonEncoder {
  std::string out;
  std::optional<Error> err;
  bool Fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
};

// Writers shared by the encoder and hand-built JSON texts.
// A JSON string with "<", ">", "&", U+2028, U+2029 and controls escaped and
// invalid UTF-8 written as \ufffd.
void AppendJSONString(std::string& out, std::string_view text);
void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);

namespace json_detail {

bool EncodeDouble(JsonEncoder& enc, double v);
bool EncodeRaw(JsonEncoder& enc, std::string_view raw);
bool EncodeValue(JsonEncoder& enc, const boost::json::value& v);
bool DecodeValue(JsonReader& r, boost::json::value& v);
bool DecodeRaw(JsonReader& r, RawJSON& v);
bool IsNullValue(const boost::json::value& v);

// What the decoder does with members the record does not have.
struct DecodeContext {
  bool refuseUnknown = true;
  std::string_view record;  // record and member being decoded, for messages
  std::string_view field;
};
bool TypeError(JsonReader& r, const DecodeContext& ctx, std::string_view value, const std::string& type);
// Fails with ErrJSONStringNUL (json.hpp) when a decoded text holds U+0000: PostgreSQL
// text cannot store it and would cut the text there, so a bound string or
// map key with one is refused before it reaches any store.
bool RefuseNUL(JsonReader& r, std::string_view text);
bool UnknownField(JsonReader& r, std::string_view key);
std::string_view KindWord(JsonKind k);

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*ptr;
  unsigned flags;
};

template <class C, class B>
struct BaseField {};

template <class Self, class C, class M>
constexpr Field<C, M> MakeField(std::string_view member, M C::*ptr, FieldOptions opts) {
  static_assert(std::is_base_of_v<C, Self>);
  return Field<C, M>{opts.name.empty() ? member : opts.name, ptr, opts.flags};
}

constexpr FieldOptions MergeOptions() { return {}; }
template <class... More>
constexpr FieldOptions MergeOptions(FieldOptions first, More... more) {
  return first | MergeOptions(more...);
}

template <class T>
concept Record = requires {
  qelJsonFields(static_cast<const T*>(nullptr));
};
template <class T>
concept HasCodec = requires {
  sizeof(JsonCodec<T>);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (kIsText<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return "RawJSON";
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return "value";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return std::string(qelJsonRecordName(static_cast<const T*>(nullptr)));
  } else {
    return "value";
  }
}

template <class T>
constexpr auto FieldsOf() {
  return qelJsonFields(static_cast<const T*>(nullptr));
}

// ---- encoding ----

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsText<T> || std::is_same_v<T, RawJSON> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return IsNullValue(v);
  } else if constexpr (requires { JsonCodec<T>::IsEmpty(v); }) {
    return JsonCodec<T>::IsEmpty(v);
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
bool Encode(JsonEncoder& enc, const T& v);

template <class T>
bool EncodeMembers(JsonEncoder& enc, const T& obj, bool& first);
template <class T, class C, class B>
bool EncodeBase(JsonEncoder& enc, const T& obj, const BaseField<C, B>&, bool& first);

template <class T, class F>
bool EncodeEntry(JsonEncoder& enc, const T& obj, const F& f, bool& first) {
  if constexpr (requires { f.ptr; }) {
    using M = std::remove_cvref_t<decltype(obj.*(f.ptr))>;
    const M& m = obj.*(f.ptr);
    if constexpr (Record<M>) {
      if (f.flags & kJsonEmbed) return EncodeMembers(enc, m, first);
    }
    if ((f.flags & kJsonOmitEmpty) && IsEmpty(m)) return true;
    if (!first) enc.out.push_back(',');
    first = false;
    AppendJSONString(enc.out, f.name);
    enc.out.push_back(':');
    return Encode(enc, m);
  } else {
    return EncodeBase(enc, obj, f, first);
  }
}

template <class T, class C, class B>
bool EncodeBase(JsonEncoder& enc, const T& obj, const BaseField<C, B>&, bool& first) {
  return EncodeMembers(enc, static_cast<const B&>(obj), first);
}

template <class T>
bool EncodeMembers(JsonEncoder& enc, const T& obj, bool& first) {
  static constexpr auto kFields = FieldsOf<T>();
  return std::apply([&](const auto&... f) { return (EncodeEntry(enc, obj, f, first) && ...); }, kFields);
}

template <class T>
bool Encode(JsonEncoder& enc, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    enc.out += v ? "true" : "false";
    return true;
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendJSONInt(enc.out, static_cast<int64_t>(v));
    } else {
      AppendJSONUint(enc.out, static_cast<uint64_t>(v));
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return EncodeDouble(enc, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendJSONString(enc.out, std::string_view(v));
    return true;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return EncodeRaw(enc, v.text);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return EncodeValue(enc, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      enc.out += "null";
      return true;
    }
    return Encode(enc, *v);
  } else if constexpr (IsVector<T>::value) {
    enc.out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) enc.out.push_back(',');
      first = false;
      if (!Encode(enc, e)) return false;
    }
    enc.out.push_back(']');
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    enc.out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates in byte order of keys
      if (!first) enc.out.push_back(',');
      first = false;
      AppendJSONString(enc.out, k);
      enc.out.push_back(':');
      if (!Encode(enc, e)) return false;
    }
    enc.out.push_back('}');
    return true;
  } else if constexpr (Record<T>) {
    enc.out.push_back('{');
    bool first = true;
    if (!EncodeMembers(enc, v, first)) return false;
    enc.out.push_back('}');
    return true;
  } else if constexpr (HasCodec<T>) {
    return JsonCodec<T>::Encode(enc, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON binding (QEL_JSON or JsonCodec)");
    return false;
  }
}

// ---- decoding ----

template <class T>
bool Decode(JsonReader& r, T& v, const DecodeContext& ctx);

template <class T>
bool DecodeMember(JsonReader& r, T& obj, std::string_view key, const DecodeContext& ctx, bool& found);
template <class T, class C, class B>
bool DecodeBase(JsonReader& r, T& obj, const BaseField<C, B>&, std::string_view key, const DecodeContext& ctx,
                bool& found);

template <class T, class F>
bool DecodeDirect(JsonReader& r, T& obj, const F& f, std::string_view key, const DecodeContext& ctx, bool& found) {
  if constexpr (requires { f.ptr; }) {
    using M = std::remove_cvref_t<decltype(obj.*(f.ptr))>;
    if constexpr (Record<M>) {
      if (f.flags & kJsonEmbed) return true;
    }
    if (found || f.name != key) return true;
    found = true;
    DecodeContext inner = ctx;
    inner.field = f.name;
    return Decode(r, obj.*(f.ptr), inner);
  } else {
    return true;
  }
}

template <class T, class F>
bool DecodeEmbedded(JsonReader& r, T& obj, const F& f, std::string_view key, const DecodeContext& ctx, bool& found) {
  if (found) return true;
  if constexpr (requires { f.ptr; }) {
    using M = std::remove_cvref_t<decltype(obj.*(f.ptr))>;
    if constexpr (Record<M>) {
      if (f.flags & kJsonEmbed) return DecodeMember(r, obj.*(f.ptr), key, ctx, found);
    }
    return true;
  } else {
    return DecodeBase(r, obj, f, key, ctx, found);
  }
}

template <class T, class C, class B>
bool DecodeBase(JsonReader& r, T& obj, const BaseField<C, B>&, std::string_view key, const DecodeContext& ctx,
                bool& found) {
  return DecodeMember(r, static_cast<B&>(obj), key, ctx, found);
}

// Direct members win over members of embedded records of the same name.
template <class T>
bool DecodeMember(JsonReader& r, T& obj, std::string_view key, const DecodeContext& ctx, bool& found) {
  static constexpr auto kFields = FieldsOf<T>();
  DecodeContext here = ctx;
  here.record = qelJsonRecordName(static_cast<const T*>(nullptr));
  bool ok = std::apply([&](const auto&... f) { return (DecodeDirect(r, obj, f, key, here, found) && ...); }, kFields);
  if (!ok || found) return ok;
  return std::apply([&](const auto&... f) { return (DecodeEmbedded(r, obj, f, key, ctx, found) && ...); }, kFields);
}

template <class T>
bool DecodeInteger(JsonReader& r, T& v, const DecodeContext& ctx) {
  std::string_view lit;
  if (!r.ReadNumber(lit)) return false;
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide w{};
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), w);
  if (ec != std::errc() || end != lit.data() + lit.size() || w < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      w > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return TypeError(r, ctx, "number " + std::string(lit), TypeName<T>());
  }
  v = static_cast<T>(w);
  return true;
}

bool DecodeDouble(JsonReader& r, double& v, const DecodeContext& ctx);

template <class T>
bool Decode(JsonReader& r, T& v, const DecodeContext& ctx) {
  JsonKind kind;
  if (!r.Peek(kind)) return false;
  if constexpr (std::is_same_v<T, RawJSON>) {
    return DecodeRaw(r, v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return DecodeValue(r, v);
  } else if constexpr (HasCodec<T>) {
    return JsonCodec<T>::Decode(r, v);
  } else {
    if (kind == JsonKind::kNull) {
      // null leaves a value as it is and empties an optional, list or map.
      if constexpr (IsOptional<T>::value) v.reset();
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
      return r.ReadNull();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != JsonKind::kBool) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      return r.ReadBool(v);
    } else if constexpr (kIsInteger<T>) {
      if (kind != JsonKind::kNumber) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      return DecodeInteger(r, v, ctx);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != JsonKind::kNumber) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      double d = 0;
      if (!DecodeDouble(r, d, ctx)) return false;
      v = static_cast<T>(d);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != JsonKind::kString) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      return r.ReadString(v) && RefuseNUL(r, v);
    } else if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
      return Decode(r, *v, ctx);
    } else if constexpr (IsVector<T>::value) {
      if (kind != JsonKind::kArray) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      v.clear();
      if (!r.BeginArray()) return false;
      for (bool first = true;; first = false) {
        bool more = false;
        if (!r.NextElement(first, more)) return false;
        if (!more) return true;
        typename T::value_type e{};
        if (!Decode(r, e, ctx)) return false;
        v.push_back(std::move(e));
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (kind != JsonKind::kObject) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      v.clear();
      if (!r.BeginObject()) return false;
      std::string key;
      for (bool first = true;; first = false) {
        bool more = false;
        if (!r.NextMember(first, &key, more)) return false;
        if (!more) return true;
        if (!RefuseNUL(r, key)) return false;
        typename T::mapped_type e{};
        if (!Decode(r, e, ctx)) return false;
        v.insert_or_assign(key, std::move(e));
      }
    } else if constexpr (Record<T>) {
      if (kind != JsonKind::kObject) return TypeError(r, ctx, KindWord(kind), TypeName<T>());
      if (!r.BeginObject()) return false;
      std::string key;
      for (bool first = true;; first = false) {
        bool more = false;
        if (!r.NextMember(first, &key, more)) return false;
        if (!more) return true;
        bool found = false;
        if (!DecodeMember(r, v, key, ctx, found)) return false;
        if (found) continue;
        if (ctx.refuseUnknown) return UnknownField(r, key);
        if (!r.SkipValue()) return false;
      }
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON binding (QEL_JSON or JsonCodec)");
      return false;
    }
  }
}

}  // namespace json_detail
}  // namespace qel::base

#define QEL_JSON(Type, ...)                                                                    \
  [[maybe_unused]] constexpr std::string_view qelJsonRecordName(const Type*) { return #Type; } \
  [[maybe_unused]] constexpr auto qelJsonFields(const Type*) {                                 \
    using QelJsonSelf [[maybe_unused]] = Type;                                                 \
    return std::make_tuple(__VA_OPT__(QEL_JSON_DETAIL_ENTRIES(__VA_ARGS__)));                  \
  }

#define QEL_JSON_EXTENDS(Type, Base, ...)                                                      \
  [[maybe_unused]] constexpr std::string_view qelJsonRecordName(const Type*) { return #Type; } \
  [[maybe_unused]] constexpr auto qelJsonFields(const Type*) {                                 \
    using QelJsonSelf [[maybe_unused]] = Type;                                                 \
    static_assert(std::is_base_of_v<Base, Type>);                                              \
    return std::make_tuple(::qel::base::json_detail::BaseField<Type, Base> {} __VA_OPT__(, )   \
                               __VA_OPT__(QEL_JSON_DETAIL_ENTRIES(__VA_ARGS__)));              \
  }

#define QEL_JSON_DETAIL_ENTRIES(...) \
  BOOST_PP_SEQ_FOR_EACH_I(QEL_JSON_DETAIL_ENTRY, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))
#define QEL_JSON_DETAIL_ENTRY(r, data, i, e) \
  BOOST_PP_COMMA_IF(i) BOOST_PP_IIF(BOOST_PP_IS_BEGIN_PARENS(e), QEL_JSON_DETAIL_OPTS, QEL_JSON_DETAIL_PLAIN)(e)
#define QEL_JSON_DETAIL_PLAIN(m) \
  ::qel::base::json_detail::MakeField<QelJsonSelf>(#m, &QelJsonSelf::m, ::qel::base::FieldOptions{})
#define QEL_JSON_DETAIL_OPTS(e) QEL_JSON_DETAIL_OPTS_I e
#define QEL_JSON_DETAIL_OPTS_I(m, ...)                                       \
  ::qel::base::json_detail::MakeField<QelJsonSelf>(#m, &QelJsonSelf::m, [] { \
    using namespace ::qel::base::json_options;                               \
    return ::qel::base::json_detail::MergeOptions(__VA_ARGS__);              \
  }())
