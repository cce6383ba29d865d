// The tokenizer behind every decoder, the strict structural walk and the
// end-of-input check.

#include <charconv>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "qel/base/json/json.hpp"
#include "qel/base/json/json_internal.hpp"

namespace qel::base {

using json_internal::AppendRune;
using json_internal::DecodeRune;

namespace {

// The character of a syntax error as the messages print it: 'x', '\'',
// '"', '\n', '\x00', or the character U+0080..U+00FF for a high byte.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  AppendRune(s, c);
  std::string q = QuoteText(s);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t HexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- JsonReader ----

bool JsonReader::Fail(Error err) {
  // The first error is kept. Callers that fail again while unwinding cannot replace the original
  // cause, and the false result lets them write return Fail(...).
  if (!err_) err_ = std::move(err);
  return false;
}

bool JsonReader::SyntaxError(unsigned char c, std::string_view context) {
  return Fail(Error(fmt::format("invalid character {} {}", QuoteChar(c), context)));
}

bool JsonReader::UnexpectedEnd() { return Fail(Error("unexpected end of JSON input")); }

void JsonReader::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// False means either trailing text or an earlier failure, so a caller that needs to tell them
// apart tests Ok() first, as EnsureJSONEOF does. On trailing text pos_ rests on its first byte.
bool JsonReader::AtEnd() {
  if (!Ok()) return false;
  SkipSpace();
  return pos_ == text_.size();
}

// Names the next value's kind from its first byte without consuming it, so tru is still kBool and
// fails later in Literal. Since it skips space and refuses a failed reader, the Read and Begin
// methods call it to land on the value.
bool JsonReader::Peek(JsonKind& kind) {
  if (!Ok()) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return UnexpectedEnd();
  unsigned char c = static_cast<unsigned char>(text_[pos_]);
  switch (c) {
    case '{': kind = JsonKind::kObject; return true;
    case '[': kind = JsonKind::kArray; return true;
    case '"': kind = JsonKind::kString; return true;
    case 't':
    case 'f': kind = JsonKind::kBool; return true;
    case 'n': kind = JsonKind::kNull; return true;
    default:
      if (c == '-' || IsDigit(c)) {
        kind = JsonKind::kNumber;
        return true;
      }
      return SyntaxError(c, "looking for beginning of value");
  }
}

// Compares byte by byte so the error names the exact mismatch: nul is an unexpected end, nulx
// blames x and expects l. What follows the word is not examined; the x in nullx is left for the
// container or end check.
bool JsonReader::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return UnexpectedEnd();
    unsigned char c = static_cast<unsigned char>(text_[pos_ + i]);
    if (c != static_cast<unsigned char>(word[i])) {
      return SyntaxError(
          c, fmt::format("in literal {} (expecting {})", word, QuoteChar(static_cast<unsigned char>(word[i]))));
    }
  }
  pos_ += word.size();
  return true;
}

bool JsonReader::ReadNull() {
  JsonKind k;
  if (!Peek(k)) return false;
  return Literal("null");
}

bool JsonReader::ReadBool(bool& value) {
  JsonKind k;
  if (!Peek(k)) return false;
  value = text_[pos_] == 't';
  return Literal(value ? "true" : "false");
}

// Checks the number against the JSON grammar and returns a view into the input, leaving conversion
// to the caller. The view lives only as long as that text.
bool JsonReader::ReadNumber(std::string_view& literal) {
  JsonKind k;
  if (!Peek(k)) return false;
  const size_t n = text_.size();
  const size_t start = pos_;
  auto cur = [&] { return static_cast<unsigned char>(text_[pos_]); };
  auto digits = [&] {
    while (pos_ < n && IsDigit(cur())) ++pos_;
  };
  if (cur() == '-') {
    ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
  }
  // A leading zero ends the integer part. For 01 the literal is 0, and the 1 is left for the
  // caller's next step to refuse.
  if (cur() == '0') {
    ++pos_;
  } else if (IsDigit(cur())) {
    digits();
  } else {
    return SyntaxError(cur(), "in numeric literal");
  }
  if (pos_ < n && cur() == '.') {
    ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
    if (!IsDigit(cur())) return SyntaxError(cur(), "after decimal point in numeric literal");
    digits();
  }
  if (pos_ < n && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (pos_ < n && (cur() == '+' || cur() == '-')) ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
    if (!IsDigit(cur())) return SyntaxError(cur(), "in exponent of numeric literal");
    digits();
  }
  literal = text_.substr(start, pos_ - start);
  return true;
}

// Decodes from the opening quote, where pos_ must stand, to past the closing one. A null out makes
// the same checks without storing text, which SkipValue uses. On failure out may hold the part
// decoded so far.
bool JsonReader::ScanString(std::string* out) {
  const size_t n = text_.size();
  ++pos_;  // opening quote
  if (out) out->clear();
  auto read4 = [&](uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n) return UnexpectedEnd();
      unsigned char h = static_cast<unsigned char>(text_[pos_]);
      if (!IsHex(h)) return SyntaxError(h, "in \\u hexadecimal character escape");
      v = (v << 4) | HexValue(h);
      ++pos_;
    }
    return true;
  };
  while (true) {
    size_t run = pos_;
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (out) out->append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return UnexpectedEnd();
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return SyntaxError(c, "in string literal");
    if (c >= 0x80) {
      auto r = DecodeRune(text_, pos_);
      if (out) {
        // Malformed UTF-8 is replaced rather than refused, so a caller that must reject it has to
        // test the text beforehand, as CheckStrictJSON does.
        if (r.cp < 0) {
          AppendRune(*out, 0xFFFD);
        } else {
          out->append(text_.data() + pos_, r.size);
        }
      }
      pos_ += r.size;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
    unsigned char e = static_cast<unsigned char>(text_[pos_++]);
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!read4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with an immediately following low
          // one; otherwise it stands alone and becomes U+FFFD.
          uint32_t lo = 0;
          bool paired = false;
          // This looks ahead without moving pos_. If the next escape is no low surrogate it is
          // read again as its own character: D83D followed by an escaped 0041 becomes U+FFFD and
          // then A.
          if (pos_ + 6 <= n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            bool hex = true;
            for (size_t k = 2; k < 6; ++k) {
              unsigned char h = static_cast<unsigned char>(text_[pos_ + k]);
              if (!IsHex(h)) {
                hex = false;
                break;
              }
              lo = (lo << 4) | HexValue(h);
            }
            paired = hex && lo >= 0xDC00 && lo < 0xE000;
          }
          if (paired) {
            pos_ += 6;
            // D83D and DE02 give 0x10000 + 0xF400 + 0x202, which is 0x1F602.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        if (out) AppendRune(*out, cp);
        continue;
      }
      default: return SyntaxError(e, "in string escape code");
    }
    if (out) out->push_back(plain);
  }
}

// The caller must already know that a string comes next, because ScanString steps over the first
// byte without looking at it. BeginObject and BeginArray expect the same of their brackets.
bool JsonReader::ReadString(std::string& out) {
  JsonKind k;
  if (!Peek(k)) return false;
  return ScanString(&out);
}

// depth_ counts open containers; NextMember and NextElement lower it when they consume the closing
// bracket. With a limit of 1000 the 1001st nested container fails.
bool JsonReader::Enter() {
  if (++depth_ > maxDepth_) return Fail(Error("exceeded max depth"));
  return true;
}

bool JsonReader::BeginObject() {
  JsonKind k;
  if (!Peek(k)) return false;
  ++pos_;
  return Enter();
}

bool JsonReader::BeginArray() {
  JsonKind k;
  if (!Peek(k)) return false;
  ++pos_;
  return Enter();
}

// Call with first true right after BeginObject, then with false once the member's value has been
// consumed. more true leaves pos_ just past the colon; more false means the closing brace is
// consumed and the object is done. With a null key the name is checked but not stored.
bool JsonReader::NextMember(bool first, std::string* key, bool& more) {
  if (!Ok()) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return UnexpectedEnd();
  unsigned char c = static_cast<unsigned char>(text_[pos_]);
  if (c == '}' && first) {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (c == '}') {
      ++pos_;
      --depth_;
      more = false;
      return true;
    }
    if (c != ',') return SyntaxError(c, "after object key:value pair");
    ++pos_;
    SkipSpace();
    if (pos_ >= text_.size()) return UnexpectedEnd();
    c = static_cast<unsigned char>(text_[pos_]);
  }
  if (c != '"') return SyntaxError(c, "looking for beginning of object key string");
  if (!ScanString(key)) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return UnexpectedEnd();
  c = static_cast<unsigned char>(text_[pos_]);
  if (c != ':') return SyntaxError(c, "after object key");
  ++pos_;
  more = true;
  return true;
}

bool JsonReader::NextElement(bool first, bool& more) {
  if (!Ok()) return false;
  SkipSpace();
  if (pos_ >= text_.size()) return UnexpectedEnd();
  unsigned char c = static_cast<unsigned char>(text_[pos_]);
  if (c == ']') {
    ++pos_;
    --depth_;
    more = false;
    return true;
  }
  if (!first) {
    if (c != ',') return SyntaxError(c, "after array element");
    ++pos_;
  }
  // A closing bracket straight after a comma is not noticed here: more is true, and the caller's
  // Peek then refuses the bracket as the start of a value.
  more = true;
  return true;
}

// Walks one value with an explicit stack instead of recursion, so nesting costs a byte of string
// per level, not a call frame; Enter still applies the depth limit. raw, if given, receives the
// value's bytes without surrounding space.
bool JsonReader::SkipValue(std::string_view* raw) {
  if (!Ok()) return false;
  SkipSpace();
  const size_t start = pos_;
  std::string stack;  // 'o' or 'a' per open container
  while (true) {
    JsonKind k;
    if (!Peek(k)) return false;
    bool more = false;
    switch (k) {
      case JsonKind::kObject:
        if (!BeginObject()) return false;
        stack.push_back('o');
        if (!NextMember(true, nullptr, more)) return false;
        if (more) continue;
        stack.pop_back();
        break;
      case JsonKind::kArray:
        if (!BeginArray()) return false;
        stack.push_back('a');
        if (!NextElement(true, more)) return false;
        if (more) continue;
        stack.pop_back();
        break;
      case JsonKind::kString:
        if (!ScanString(nullptr)) return false;
        break;
      case JsonKind::kNumber: {
        std::string_view lit;
        if (!ReadNumber(lit)) return false;
        break;
      }
      case JsonKind::kBool: {
        bool b;
        if (!ReadBool(b)) return false;
        break;
      }
      case JsonKind::kNull:
        if (!ReadNull()) return false;
        break;
    }
    // A value is complete: close every container that ends here.
    while (!stack.empty()) {
      // For {"a":[1]} the stack is oa when 1 ends: NextElement consumes the bracket and a is
      // popped, NextMember consumes the brace and o is popped, and the empty stack ends the walk.
      bool ok_step = stack.back() == 'o' ? NextMember(false, nullptr, more) : NextElement(false, more);
      if (!ok_step) return false;
      if (more) break;
      stack.pop_back();
    }
    if (stack.empty()) {
      if (raw) *raw = text_.substr(start, pos_ - start);
      return true;
    }
  }
}

// ---- checks ----

Status EnsureJSONEOF(JsonReader& r) {
  if (!r.Ok()) return Fail(r.error());
  if (r.AtEnd()) return Ok();
  // Trailing text that starts with a valid value gives the multiple-values error, as in 1 2;
  // otherwise the syntax error met while skipping it is returned, as in 1 x.
  if (r.SkipValue()) return Fail(ErrJSONMultipleValues);
  return Fail(r.error());
}

namespace {

// validateStrictJSONValue: the top value has depth 0, each member value and
// array element one more than its container.
bool WalkStrict(JsonReader& r, int depth) {
  if (depth > kStrictJSONMaxDepth) {
    return r.Fail(Error(fmt::format("JSON nesting exceeds {} levels", kStrictJSONMaxDepth)));
  }
  JsonKind k;
  if (!r.Peek(k)) return false;
  bool more = false;
  if (k == JsonKind::kObject) {
    if (!r.BeginObject()) return false;
    // The set belongs to this one object, so sibling or nested objects may reuse a name. Names are
    // compared after decoding, which makes a and its escaped form 0061 duplicates.
    std::unordered_set<std::string> seen;
    std::string key;
    for (bool first = true;; first = false) {
      if (!r.NextMember(first, &key, more)) return false;
      if (!more) return true;
      if (!seen.insert(key).second) {
        return r.Fail(Error(fmt::format("duplicate JSON object key {}", QuoteText(key))));
      }
      if (!WalkStrict(r, depth + 1)) return false;
    }
  }
  if (k == JsonKind::kArray) {
    if (!r.BeginArray()) return false;
    for (bool first = true;; first = false) {
      if (!r.NextElement(first, more)) return false;
      if (!more) return true;
      if (!WalkStrict(r, depth + 1)) return false;
    }
  }
  return r.SkipValue();
}

}  // namespace

Status CheckStrictJSON(std::string_view body) {
  if (body.empty()) return Fail(ErrJSONBodyEmpty);
  // UTF-8 is tested before the walk because the reader would replace malformed bytes without an
  // error. A byte order mark is valid UTF-8 and passes, so it needs its own test to get its own
  // error.
  if (!IsValidUTF8(body)) return Fail(ErrJSONBodyNotUTF8);
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") return Fail(ErrJSONBodyBOM);
  JsonReader r(body);
  if (!WalkStrict(r, 0)) return Fail(r.error());
  return EnsureJSONEOF(r);
}

namespace json_detail {

Status CheckTrailingSyntax(std::string_view body) {
  JsonReader r(body);
  if (!r.SkipValue()) return Fail(r.error());
  // AtEnd has skipped the space, so offset() is at the first extra byte. Unlike EnsureJSONEOF,
  // this blames that byte even when it starts a valid value.
  if (!r.AtEnd()) {
    r.SyntaxError(static_cast<unsigned char>(body[r.offset()]), "after top-level value");
    return Fail(r.error());
  }
  return Ok();
}

std::string_view KindWord(JsonKind k) {
  switch (k) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "value";
}

bool TypeError(JsonReader& r, const DecodeContext& ctx, std::string_view value, const std::string& type) {
  if (ctx.field.empty()) {
    return r.Fail(Error(fmt::format("json: cannot unmarshal {} into value of type {}", value, type)));
  }
  return r.Fail(
      Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", value, ctx.record, ctx.field, type)));
}

// A raw NUL byte is refused by ScanString as a control character, but the escape with four zeros
// decodes to one, so decoded text needs this test.
bool RefuseNUL(JsonReader& r, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return true;
  return r.Fail(Error(ErrJSONStringNUL));
}

bool UnknownField(JsonReader& r, std::string_view key) {
  return r.Fail(Error(fmt::format("json: unknown field {}", QuoteText(key))));
}

bool DecodeDouble(JsonReader& r, double& v, const DecodeContext& ctx) {
  std::string_view lit;
  if (!r.ReadNumber(lit)) return false;
  if (!json_internal::ParseDoubleLiteral(lit, v)) return TypeError(r, ctx, "number " + std::string(lit), "float64");
  return true;
}

bool DecodeRaw(JsonReader& r, RawJSON& v) {
  JsonKind k;
  if (!r.Peek(k)) return false;
  if (k == JsonKind::kNull) {
    v.text.clear();
    return r.ReadNull();
  }
  std::string_view raw;
  if (!r.SkipValue(&raw)) return false;
  v.text.assign(raw);
  return true;
}

namespace {
Result<boost::json::value> ParseChecked(std::string_view raw) {
  boost::json::parse_options opts;
  // These options keep the Boost parser in step with JsonReader, which has already accepted the
  // text: the reader's default nesting limit, and malformed UTF-8 let through.
  opts.max_depth = JsonReader::kDefaultMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(raw.data(), raw.size()), ec, {}, opts);
  if (ec) return Fail("json: " + ec.message());
  return v;
}
}  // namespace

bool DecodeValue(JsonReader& r, boost::json::value& v) {
  std::string_view raw;
  // SkipValue finds where the value ends and reports syntax errors in the reader's own words; the
  // slice is then parsed a second time by Boost. v is assigned on success alone.
  if (!r.SkipValue(&raw)) return false;
  auto parsed = ParseChecked(raw);
  if (!parsed) return r.Fail(parsed.error());
  v = std::move(*parsed);
  return true;
}

}  // namespace json_detail

Result<boost::json::value> ParseJSONValue(std::string_view text) {
  QEL_CHECK(json_detail::CheckTrailingSyntax(text));
  return json_detail::ParseChecked(text);
}

namespace json_internal {

// Returns true with the value, or with a signed zero when the number is too small for double;
// false on overflow or when the literal is not consumed whole.
bool ParseDoubleLiteral(std::string_view lit, double& out) {
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec == std::errc() && end == lit.data() + lit.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: tell underflow (zero) from overflow by the decimal
  // magnitude of the literal.
  bool neg = !lit.empty() && lit.front() == '-';
  std::string_view body = neg ? lit.substr(1) : lit;
  size_t epos = body.find_first_of("eE");
  std::string_view mant = body.substr(0, epos);
  long long exp10 = 0;
  if (epos != std::string_view::npos) {
    std::string_view es = body.substr(epos + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    if (std::from_chars(es.data(), es.data() + es.size(), exp10).ec != std::errc()) {
      // An exponent too long for long long is replaced by a large one of the same sign, since the
      // sum below is tested for little more than its sign.
      exp10 = (!es.empty() && es.front() == '-') ? -100000 : 100000;
    }
  }
  size_t dot = mant.find('.');
  size_t int_digits = dot == std::string_view::npos ? mant.size() : dot;
  long long first_nonzero = -1;
  long long idx = 0;
  for (char c : mant) {
    if (c == '.') continue;
    if (c != '0') {
      first_nonzero = idx;
      break;
    }
    ++idx;
  }
  // The sum places the decimal point relative to the first nonzero digit, counting digits without
  // the dot. 1e-400 gives 1 - 0 - 400 = -399, so it is zero; 0.001e400 gives 1 - 3 + 400 = 398, so
  // it overflows. A mantissa of zeros is zero whatever its exponent.
  if (first_nonzero < 0 || static_cast<long long>(int_digits) - first_nonzero + exp10 <= 0) {
    out = neg ? -0.0 : 0.0;
    return true;
  }
  return false;
}

}  // namespace json_internal

}  // namespace qel::base
