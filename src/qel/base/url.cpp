/*
 * Splits a URL into its parts by cutting delimiters off a shrinking view of the input, and escapes
 * single path segments. ParseURL peels off the fragment, scheme, query and authority in that
 * order, and what is left is the path. The helpers before it check character sets and escape
 * syntax but decode nothing, so the parts stay percent-encoded. The first failed check ends the
 * parse with an error. EscapePathSegment works alone and shares only IsAlnum with the parser.
 */
#include "qel/base/url.hpp"

namespace qel::base {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Call only on a character that IsHex accepts: whatever is not a digit or a to f is computed as A
// to F.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every "%" must start a two-digit hex escape.
base::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The size test comes first to keep both reads in bounds: "%4" has size 2, and 0 + 2 >= 2
    // rejects it before s[2] is read.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(Error("invalid URL escape"));
    i += 2;
  }
  return base::Ok();
}

// Takes the port with its colon: empty, ":" and ":8080" pass. Only digits are checked, not the
// numeric range.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Status CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // last "]": "[::1]:80" leaves ":80".
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Fail(Error("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(end + 1))) return Fail(Error("invalid port after host"));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return Fail(Error("invalid port after host"));
  }
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    // Bytes from 0x80 up pass, so a host may hold raw UTF-8.
    if (c >= 0x80 || IsAlnum(host[i])) continue;
    if (c == '%') {
      // Only "%25" (a zone separator) may be escaped among ASCII bytes.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) {
        return Fail(Error("invalid URL escape"));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is below 0x80 and refused; "%C3" gives 195 and passes.
      int v = HexVal(host[i + 1]) * 16 + HexVal(host[i + 2]);
      if (v < 0x80 && v != 0x25) return Fail(Error("invalid URL escape"));
      i += 2;
      continue;
    }
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
      case '-':
      case '_':
      case '.':
      case '~': continue;
      default: return Fail(Error(fmt::format("invalid character \"{}\" in host name", static_cast<char>(c))));
    }
  }
  return base::Ok();
}

// Lets "%" through without looking at what follows; ParseURL runs CheckEscapes on the same text
// afterwards.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Fail(Error("invalid control character in URL"));
  }
  URLParts u;
  std::string_view rest = raw;
  // Cut first, so a "?" or ":" after the "#" stays in the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    QEL_CHECK(CheckEscapes(u.fragment));
  }

  // Scheme: a letter, then letters, digits, "+", "-", "."; up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means no scheme rather than an error here: "1a:b" goes on to the
      // colon test on the first path segment and fails there.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    // Stops at the first character that cannot be in a scheme, so "/a:b" ends at "/" with no
    // scheme.
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.hasAuthority = true;
    u.authority = std::string(authority);
    std::string_view host = authority;
    // The last "@" separates the two, so "u:p@x@h" gives the host "h" and the userinfo "u:p@x".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
      QEL_CHECK(CheckHost(host));
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(Error("invalid userinfo"));
      QEL_CHECK(CheckEscapes(userinfo));
      u.hasUserinfo = true;
    } else {
      QEL_CHECK(CheckHost(host));
    }
    u.host = std::string(host);
  }
  QEL_CHECK(CheckEscapes(rest));
  u.path = std::string(rest);
  return u;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    bool keep = IsAlnum(c);
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':
      case '$':
      case '&':
      case '+':
      case ',':
      case ':':
      case ';':
      case '=':
      case '@': keep = true; break;
      default: break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15 for bytes of 0x80 and up as well.
      // "/" is 0x2F and becomes "%2F".
      unsigned char b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace qel::base
