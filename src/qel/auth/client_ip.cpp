/*
 * Works out which address a request is charged to and reduces it to one canonical text. Parsing
 * yields raw bytes plus a family flag, and formatting turns those bytes back into text, so
 * different spellings of one address compare equal. TrustedProxies keeps its networks in the same
 * byte form and decides whether the TCP peer's forwarding headers are read at all. If they are,
 * the X-Forwarded-For entries are walked from the right, then X-Real-IP is tried, then the peer
 * itself. ClientAddressGroup is a separate step that widens an IPv6 address to its network for
 * per-client limits.
 */
#include "qel/auth/client_ip.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"

namespace qel::auth {
namespace {

// For IPv4 only the first four bytes are used and the rest stay zero.
struct ParsedIP {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Strict literal: dotted decimal (no leading zeros) or IPv6 without a zone.
// IPv4-mapped IPv6 becomes IPv4.
std::optional<ParsedIP> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  ParsedIP out;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
  if (IsV4Mapped(out.bytes)) {
    std::array<uint8_t, 16> v4{};
    // The IPv4 part sits in the last four bytes; moving it to the front gives the same bytes as
    // parsing the dotted form.
    std::memcpy(v4.data(), out.bytes.data() + 12, 4);
    out.bytes = v4;
    out.v4 = true;
  }
  return out;
}

// RFC 5952: lower-case hex without leading zeros; the longest run of two or
// more zero groups (the first of equal runs) written "::".
std::string FormatIPv6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two runs of
    // length 2, best stays 2, and the result is 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i supplies the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there, so another colon would spoil the text.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string FormatIP(const ParsedIP& ip) {
  if (ip.v4) return fmt::format("{}.{}.{}.{}", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
  return FormatIPv6(ip.bytes);
}

// Needs bits between 0 and the family's width, which Parse enforces. For 20 bits, two whole bytes
// are compared and then the top four bits of the third under mask 0xf0. With 128 bits the early
// return on rest == 0 keeps index 16 from being read.
bool PrefixMatch(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

base::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  size_t start = 0;
  // The bound is inclusive so that the empty piece after a trailing comma is still visited; start
  // then becomes size + 1 and ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view entry = config::TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    auto invalid = [&] {
      return base::Failf("{}: invalid address or network {}", kTrustedProxiesEnv, base::QuoteText(entry));
    };
    std::string_view addr = entry;
    std::optional<int> bits;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::string_view len = entry.substr(slash + 1);
      // Three digits at most keep n within 999, so the sum cannot overflow before the range check
      // below.
      if (len.empty() || len.size() > 3) return invalid();
      int n = 0;
      for (char c : len) {
        if (c < '0' || c > '9') return invalid();
        n = n * 10 + (c - '0');
      }
      if (len.size() > 1 && len[0] == '0') return invalid();
      bits = n;
    }
    // A mapped IPv6 literal with a prefix stays IPv6 so that its length keeps
    // its meaning; without one it is the IPv4 host it names.
    ParsedIP ip;
    std::string a(addr);
    if (a.find(':') != std::string::npos && bits) {
      if (inet_pton(AF_INET6, a.c_str(), ip.bytes.data()) != 1) return invalid();
    } else {
      auto p = ParseIP(addr);
      if (!p) return invalid();
      ip = *p;
    }
    int maxBits = ip.v4 ? 32 : 128;
    if (bits && *bits > maxBits) return invalid();
    // An entry without a length covers exactly one host, 32 or 128 bits. Host bits are stored as
    // written, since PrefixMatch looks only at the leading bits.
    out.nets_.push_back(Net{ip.v4, ip.bytes, bits.value_or(maxBits)});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (nets_.empty()) return false;
  std::string canonical = NormalizeClientIPCandidate(address);
  if (canonical.empty()) return false;
  auto ip = ParseIP(canonical);
  if (!ip) return false;
  for (const Net& n : nets_) {
    if (n.v4 == ip->v4 && PrefixMatch(n.bytes, ip->bytes, n.bits)) return true;
  }
  return false;
}

std::vector<std::string> ForwardedForCandidates(std::string_view value) {
  std::vector<std::string> out;
  if (config::TrimSpace(value).empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string_view item =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(config::TrimSpace(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string NormalizeClientIPCandidate(std::string_view text) {
  std::string_view t = config::TrimSpace(text);
  if (t.empty()) return {};
  std::string host(t);
  if (t.find(':') != std::string_view::npos) {
    // A failed split leaves host as the whole text, which is how a bare IPv6 address, full of
    // colons itself, gets through to ParseIP.
    if (auto hp = base::http::SplitHostPort(t)) host = hp->first;
  }
  std::string_view h = config::TrimSpace(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  auto ip = ParseIP(h);
  if (!ip) return {};
  return FormatIP(*ip);
}

ClientAddress ClientAddressFromRequest(const base::http::Request& r, const TrustedProxies& trusted) {
  std::string peer = r.RemoteAddr();
  if (!trusted.Empty() && trusted.Contains(peer)) {
    // Each proxy appends the address it received from, so only the entries
    // at the right were written by proxies we trust; everything to the left
    // of the first untrusted one is the client's own text.
    std::string joined;
    // Repeated header lines are joined in order, so the walk from the right begins with the last
    // line's last entry.
    for (const std::string& v : r.headers.Values("X-Forwarded-For")) {
      if (!joined.empty()) joined += ",";
      joined += v;
    }
    std::vector<std::string> entries = ForwardedForCandidates(joined);
    std::string leftmostTrusted;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      std::string ip = NormalizeClientIPCandidate(*it);
      if (ip.empty()) break;  // nothing left of unreadable text is believed
      if (!trusted.Contains(ip)) return {ip, true};
      // Overwritten at each step left, so it ends as the furthest trusted entry reached before the
      // walk stopped.
      leftmostTrusted = std::move(ip);
    }
    if (!leftmostTrusted.empty()) return {leftmostTrusted, true};
    // Reached only when the walk accepted no entry, because the header was missing or its
    // rightmost entry was unreadable.
    if (std::string ip = NormalizeClientIPCandidate(r.headers.Get("X-Real-IP")); !ip.empty()) return {ip, true};
  }
  return {NormalizeClientIPCandidate(peer), false};
}

std::string ClientIPFromRequest(const base::http::Request& r, const TrustedProxies& trusted) {
  return ClientAddressFromRequest(r, trusted).ip;
}

std::string ClientAddressGroup(std::string_view ip, int v6Bits) {
  std::string_view t = config::TrimSpace(ip);
  auto addr = base::http::IPAddr::Parse(t);
  if (!addr) return std::string(t);
  if (addr->Is4()) return addr->String();
  // Rounds down to whole bytes: 64 keeps 8 bytes, while 60 would keep 7 and be labelled /56. The
  // label is built from the kept bytes, so it matches what was zeroed.
  const size_t keep = static_cast<size_t>(std::clamp(v6Bits, 0, 128) / 8);
  std::fill(addr->bytes.begin() + static_cast<std::ptrdiff_t>(keep), addr->bytes.end(), uint8_t{0});
  // ChallengeIssueLimiter::Allow looks for the "/64" ending to decide whether to charge a /48
  // bucket as well, so this form must not change alone.
  return fmt::format("{}/{}", addr->String(), keep * 8);
}

}  // namespace qel::auth
