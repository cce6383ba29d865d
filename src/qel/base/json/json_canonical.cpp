// The literal-preserving tree and RFC 8785 canonical form.

#include <algorithm>
#include <charconv>
#include <numeric>

#include "qel/base/json/json.hpp"
#include "qel/base/json/json_internal.hpp"

namespace qel::base {

namespace {

// Trees are built and written recursively; this bounds the stack.
constexpr int kTreeMaxDepth = 1000;

// Fills node from the next value, recursing for elements and members. The reader counts open
// containers and fails past kTreeMaxDepth, which is what ends the recursion on deeply nested
// input. On false the node may be partly filled and the reader holds the error.
bool ParseNode(JsonReader& r, JsonNode& node) {
  JsonKind k;
  if (!r.Peek(k)) return false;
  node.kind = k;
  bool more = false;
  switch (k) {
    case JsonKind::kNull: return r.ReadNull();
    case JsonKind::kBool: return r.ReadBool(node.boolean);
    case JsonKind::kString: return r.ReadString(node.text);
    case JsonKind::kNumber: {
      std::string_view lit;
      if (!r.ReadNumber(lit)) return false;
      // The literal is kept as written, so 1.50 stays 1.50 and a large integer loses no digits
      // until the canonical writer converts it.
      node.text.assign(lit);
      return true;
    }
    case JsonKind::kArray:
      if (!r.BeginArray()) return false;
      for (bool first = true;; first = false) {
        if (!r.NextElement(first, more)) return false;
        if (!more) return true;
        node.items.emplace_back();
        if (!ParseNode(r, node.items.back())) return false;
      }
    case JsonKind::kObject: {
      if (!r.BeginObject()) return false;
      std::string key;
      for (bool first = true;; first = false) {
        if (!r.NextMember(first, &key, more)) return false;
        if (!more) return true;
        // keys and items grow together, so keys[i] names items[i]; the canonical writer depends on
        // that pairing. Repeated names are stored as they come and refused at write time.
        node.keys.push_back(key);
        node.items.emplace_back();
        if (!ParseNode(r, node.items.back())) return false;
      }
    }
  }
  return true;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto r = json_internal::DecodeRune(s, i);
    uint32_t cp = r.cp < 0 ? 0xFFFD : static_cast<uint32_t>(r.cp);
    if (cp >= 0x10000) {
      // U+1F602 leaves 0xF602 here: the top ten bits, 0x3D, give D83D and the low ten, 0x202, give
      // DE02.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += r.size;
  }
  return out;
}

void AppendCanonicalString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up other than the quote and backslash stay in the pending run, which
    // includes 0x7F and UTF-8 bytes. The unsigned cast matters: a signed high byte would compare
    // below 0x20.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: json_internal::AppendU4(out, c); break;
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

Status AppendCanonicalNumber(std::string& out, std::string_view lit) {
  // Integers up to 2^53 in magnitude convert to double exactly, so the integer path prints what
  // the double path would. 9007199254740993 is past the limit and goes through double, giving
  // 9007199254740992.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    // -0 parses to 0 and so prints without its sign; a literal too large for int64 sets ec and
    // falls through to the double path.
    if (ec == std::errc() && end == lit.data() + lit.size() && v >= -kExact && v <= kExact) {
      AppendJSONInt(out, v);
      return Ok();
    }
  }
  double d = 0;
  if (!json_internal::ParseDoubleLiteral(lit, d)) return Failf("number {} is out of range", lit);
  auto s = FormatES6Number(d);
  if (!s) return Failf("number {} is out of range", lit);
  out += *s;
  return Ok();
}

Status AppendCanonical(std::string& out, const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::kNull: out += "null"; return Ok();
    case JsonKind::kBool: out += node.boolean ? "true" : "false"; return Ok();
    case JsonKind::kString: AppendCanonicalString(out, node.text); return Ok();
    case JsonKind::kNumber: return AppendCanonicalNumber(out, node.text);
    case JsonKind::kArray:
      out.push_back('[');
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i) out.push_back(',');
        QEL_CHECK(AppendCanonical(out, node.items[i]));
      }
      out.push_back(']');
      return Ok();
    case JsonKind::kObject: {
      // UTF-16 order equals byte order unless a name holds a character
      // above U+007F; only then are the names converted.
      bool ascii = std::all_of(node.keys.begin(), node.keys.end(), [](const std::string& k) {
        return std::all_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      });
      std::vector<std::u16string> names;
      if (!ascii) {
        names.reserve(node.keys.size());
        for (const auto& k : node.keys) names.push_back(ToUTF16(k));
      }
      auto less = [&](size_t a, size_t b) { return ascii ? node.keys[a] < node.keys[b] : names[a] < names[b]; };
      // Sorting positions rather than the keys keeps each name tied to its value and leaves the
      // const node untouched.
      std::vector<size_t> order(node.keys.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::sort(order.begin(), order.end(), less);
      out.push_back('{');
      for (size_t i = 0; i < order.size(); ++i) {
        if (i) {
          // After sorting, neighbours that are not strictly ascending must be equal, so one
          // comparison finds a duplicate. By then earlier members are already in out;
          // WriteCanonicalJSON drops that partial text when it returns the error.
          if (!less(order[i - 1], order[i])) {
            return Failf("duplicate object key {}", QuoteText(node.keys[order[i]]));
          }
          out.push_back(',');
        }
        AppendCanonicalString(out, node.keys[order[i]]);
        out.push_back(':');
        QEL_CHECK(AppendCanonical(out, node.items[order[i]]));
      }
      out.push_back('}');
      return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<JsonNode> ParseJSONTree(std::string_view text) {
  JsonReader r(text, kTreeMaxDepth);
  JsonNode node;
  if (!ParseNode(r, node)) return Fail(r.error());
  // ParseNode stops after one value, so what follows it has to be checked separately; 1 2 fails
  // here.
  QEL_CHECK(EnsureJSONEOF(r));
  return node;
}

// Visits number literals depth first in stored order, which for a parsed tree is text order. The
// first failure from fn ends the walk and is returned. The view given to fn points into the node.
Status WalkJSONNumbers(const JsonNode& node, const std::function<Status(std::string_view literal)>& fn) {
  if (node.kind == JsonKind::kNumber) return fn(node.text);
  for (const auto& item : node.items) QEL_CHECK(WalkJSONNumbers(item, fn));
  return Ok();
}

Result<std::string> WriteCanonicalJSON(const JsonNode& node) {
  std::string out;
  QEL_CHECK(AppendCanonical(out, node));
  return out;
}

Result<std::string> CanonicalizeJSON(std::string_view text) {
  auto node = QEL_TRY(ParseJSONTree(text));
  return WriteCanonicalJSON(node);
}

}  // namespace qel::base
