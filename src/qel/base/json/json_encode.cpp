// The encoder: compact output, HTML-significant characters and the two
// JavaScript line separators escaped so that a body is safe inside a page,
// invalid UTF-8 replaced byte by byte, integers exact.

#include <algorithm>
#include <charconv>
#include <cmath>

#include <utf8proc.h>
#include <boost/json/value.hpp>

#include "qel/base/json/json.hpp"
#include "qel/base/json/json_internal.hpp"

namespace qel::base {

using json_internal::AppendU4;
using json_internal::DecodeRune;
using json_internal::kHexDigits;

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU4(out, c); break;
      }
      start = ++i;
      continue;
    }
    auto r = DecodeRune(s, i);
    if (r.cp < 0) {
      flush();
      // Only one byte is skipped, so decoding resumes at the very next one: the truncated pair E2
      // 82 gives two replacements, not one.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush();
      AppendU4(out, static_cast<uint32_t>(r.cp));
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out.push_back('"');
}

void AppendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  // The longest value, -9223372036854775808, has 20 characters, so the buffer cannot run out and
  // res.ec needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendJSONUint(std::string& out, uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string JSONString(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

// Lays a double out as ECMAScript does: take the shortest digits and the exponent, then choose
// plain or exponent form from where the decimal point falls. NaN and the infinities have no JSON
// form and give nullopt, which EncodeDouble turns into an error.
std::optional<std::string> FormatES6Number(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0) return "0";  // also -0
  char buf[40];
  // With no precision given, to_chars writes the fewest digits that read back as the same double,
  // in the form 1.5e-07.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // from_chars accepts a minus sign but not a plus; left in place, the plus would make the parse
  // fail and exp stay 0.
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int k = static_cast<int>(digits.size());
  const int n = exp + 1;  // position of the decimal point relative to the digits
  // Whole numbers: 100.0 has digits "1" and exp 2, so k is 1, n is 3 and two zeros are added. 1e21
  // has n = 22 and falls through to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits "125" and n = 2, giving "12", the point,
    // then "5".
    out.append(digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.001 has digits "1" and n = -2, so two zeros go between the point and the
    // digit.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // For 1.5e-7 the digits are "15" and n is -6, so the exponent printed is n - 1 = -7, without
    // the zero padding to_chars uses. A single digit gets no point, as in 1e+21.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

namespace json_detail {

bool EncodeDouble(JsonEncoder& enc, double v) {
  auto s = FormatES6Number(v);
  if (!s) {
    return enc.Fail(Error(std::isnan(v) ? "json: unsupported value: NaN"
                                        : (v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf")));
  }
  enc.out += *s;
  return true;
}

// Checks the whole text before writing, so a malformed value adds nothing to enc.out. Empty text
// stands for null. Numbers and existing escapes keep their spelling, because the text is filtered
// and not decoded.
bool EncodeRaw(JsonEncoder& enc, std::string_view raw) {
  if (raw.empty()) {
    enc.out += "null";
    return true;
  }
  {
    JsonReader r(raw);
    if (!r.SkipValue() || !r.AtEnd()) {
      // Here the value itself was good but something follows it, so the reader holds no error yet;
      // one must be recorded before r.error() is read.
      if (r.Ok()) r.SyntaxError(static_cast<unsigned char>(raw[r.offset()]), "after top-level value");
      return enc.Fail(Error("json: invalid raw JSON value: " + r.error().Text()));
    }
  }
  // Compact: white space outside strings dropped, HTML characters and line
  // separators inside strings escaped; everything else kept byte for byte.
  std::string& out = enc.out;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The character after a backslash is copied without being looked at, so the quote in \" does
    // not end the string.
    if (escaped) {
      escaped = false;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\') {
      escaped = true;
      out.push_back('\\');
    } else if (c == '"') {
      in_string = false;
      out.push_back('"');
    } else if (c == '<' || c == '>' || c == '&') {
      AppendU4(out, c);
    } else if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the mask above ignores the lowest bit to accept
      // both, and the difference from A8 adds 0 or 1.
      AppendU4(out, 0x2028u + (static_cast<unsigned char>(raw[i + 2]) - 0xA8u));
      // Together with the loop's own ++i this passes all three bytes.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return true;
}

bool IsNullValue(const boost::json::value& v) { return v.is_null(); }

// Recurses into arrays and objects. The first failure is passed straight up, leaving what was
// already written in enc.out.
bool EncodeValue(JsonEncoder& enc, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: enc.out += "null"; return true;
    case boost::json::kind::bool_: enc.out += v.get_bool() ? "true" : "false"; return true;
    case boost::json::kind::int64: AppendJSONInt(enc.out, v.get_int64()); return true;
    case boost::json::kind::uint64: AppendJSONUint(enc.out, v.get_uint64()); return true;
    case boost::json::kind::double_: return EncodeDouble(enc, v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendJSONString(enc.out, std::string_view(s.data(), s.size()));
      return true;
    }
    case boost::json::kind::array: {
      enc.out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) enc.out.push_back(',');
        first = false;
        if (!EncodeValue(enc, e)) return false;
      }
      enc.out.push_back(']');
      return true;
    }
    case boost::json::kind::object: {
      // Like a map: members in byte order of their names.
      const auto& obj = v.get_object();
      // Pointers are sorted instead of members, so the const object stays as it is and no value is
      // copied. Names are unique within an object, which makes the order fully determined.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      enc.out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) enc.out.push_back(',');
        first = false;
        AppendJSONString(enc.out, std::string_view(kv->key().data(), kv->key().size()));
        enc.out.push_back(':');
        if (!EncodeValue(enc, kv->value())) return false;
      }
      enc.out.push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace json_detail

// Accepts exactly what DecodeRune accepts, so AppendJSONString makes no replacements in text that
// passes. Empty text is valid.
bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = DecodeRune(text, i);
    if (r.cp < 0) return false;
    i += r.size;
  }
  return true;
}

namespace {

// Separators, control, format, private-use and unassigned characters are left out. The plain space
// is a separator too and has to be admitted by hand, while U+00A0 stays unprintable.
bool IsPrintable(int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto r = DecodeRune(s, i);
    if (r.cp < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      ++i;
      continue;
    }
    int32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(s.data() + i, r.size);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            out += "\\x";
            out.push_back(kHexDigits[cp >> 4]);
            out.push_back(kHexDigits[cp & 15]);
          } else if (cp < 0x10000) {
            AppendU4(out, static_cast<uint32_t>(cp));
          } else {
            out += "\\U";
            // Writes eight hex digits from the highest down, so U+E0001 becomes \U000e0001.
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(cp >> shift) & 15]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace qel::base
