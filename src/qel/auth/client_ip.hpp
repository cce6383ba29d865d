#pragma once

// The client address of a request: what authentication-failure bans and the
// IP statistics count.
//
// Forwarding headers ("X-Forwarded-For", then "X-Real-IP") are believed only
// when the TCP peer is one of the configured trusted proxies; otherwise a
// client could pick its own address and walk out of a ban. The address is
// always returned in canonical form (dotted decimal for IPv4 and
// IPv4-mapped IPv6, RFC 5952 for other IPv6), so one client has one key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"

namespace qel::auth {

// Comma-separated addresses or CIDR networks of the reverse proxies in front
// of the relay; empty (the default) trusts no one.
inline constexpr std::string_view kTrustedProxiesEnv = "QELSERVER_TRUSTED_PROXIES";

class TrustedProxies {
 public:
  // Entries are trimmed; empty entries are skipped. An entry is an IPv4 or
  // IPv6 address (one host) or address "/" prefix length (host bits are
  // ignored). Anything else fails with
  // `QELSERVER_TRUSTED_PROXIES: invalid address or network "<entry>"`.
  static base::Result<TrustedProxies> Parse(std::string_view list);

  // True when the address text (any form normalizeClientIPCandidate takes)
  // lies in one of the networks.
  bool Contains(std::string_view address) const;
  bool Empty() const { return nets_.empty(); }

 private:
  struct Net {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    int bits = 0;
  };
  std::vector<Net> nets_;
};

// The entries of an "X-Forwarded-For" value in order, each trimmed; empty
// entries stay (they normalise to nothing). A blank value gives none.
std::vector<std::string> ForwardedForCandidates(std::string_view value);

// Canonical address text of "ip", "ip:port", "[ipv6]:port" or "[ipv6]";
// empty for anything else (host names, zones, garbage).
std::string NormalizeClientIPCandidate(std::string_view text);

struct ClientAddress {
  std::string ip;          // canonical; empty when nothing usable is found
  bool forwarded = false;  // taken from "X-Forwarded-For" or "X-Real-IP"
};

// The request's client address. With a trusted TCP peer, "X-Forwarded-For"
// is walked from the right past trusted proxies: the first untrusted entry
// is the client (an unreadable entry ends the walk; when every entry walked
// is trusted, the leftmost of them); then "X-Real-IP". Always last the TCP
// peer.
ClientAddress ClientAddressFromRequest(const base::http::Request& r, const TrustedProxies& trusted);
// Its address alone.
std::string ClientIPFromRequest(const base::http::Request& r, const TrustedProxies& trusted);

// The unit one client is held to: an IPv4 address as itself ("192.0.2.1",
// also when IPv4-mapped), an IPv6 address by its network of `v6Bits` (64 or
// 48: "2001:db8:1:2::/64"), since one host commonly holds a whole /64. Text
// that is no address stays as trimmed.
std::string ClientAddressGroup(std::string_view ip, int v6Bits = 64);

}  // namespace qel::auth
