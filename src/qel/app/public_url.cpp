/*
 * Derives the URLs under which the server announces itself: the mesh public URL, taken as
 * configured or built for an automatic mode, and the LAN URL that start-up logs. An automatic URL
 * joins a scheme, a host and the port of the listen address. For a LAN host, the system's
 * interfaces are read into plain records first and an IPv4 address is then picked from those
 * records, so the choice itself depends on its argument alone. Nothing is cached, so a later call
 * sees the interfaces as they are then.
 */
#include "qel/app/public_url.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "qel/base/http/http_server.hpp"
#include "qel/config/env.hpp"

namespace qel::app {

namespace {

using base::Error;
using base::Fail;
using base::http::SplitHostPort;
using config::TrimSpace;

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An IP literal (IPv4 dotted decimal or IPv6) as 16 bytes, IPv4 mapped.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// Reads the first 12 bytes; callers pass 16-byte addresses only.
bool IsMappedV4(const uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

bool IsUnspecified(const std::array<uint8_t, 16>& ip) {
  if (IsMappedV4(ip.data())) return ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

bool IsLoopback(const std::array<uint8_t, 16>& ip) {
  if (IsMappedV4(ip.data())) return ip[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

// The four IPv4 bytes of a 4-byte or IPv4-mapped 16-byte address.
std::optional<std::array<uint8_t, 4>> ToIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && IsMappedV4(ip.data())) return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  return std::nullopt;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means IPv6, which needs brackets to keep its colons apart from the port's:
  // ::1 and 8980 give [::1]:8980.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> ResolveMeshPublicURL(std::string_view value, std::string_view listener_address,
                                               std::string_view scheme) {
  return ResolveMeshPublicURLWithLANIP(value, listener_address, scheme, [] { return PickLanIP(); });
}

base::Result<std::string> ResolveMeshPublicURLWithLANIP(std::string_view value, std::string_view listener_address,
                                                        std::string_view scheme, const LanIPResolver& resolver) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) v = "auto-lan";
  bool loopback = EqualFold(v, "auto-loopback");
  // Any value but the two keywords is returned trimmed and otherwise unexamined; the listen
  // address and scheme then play no part.
  if (!loopback && !EqualFold(v, "auto-lan")) return std::string(v);

  auto hp = SplitHostPort(listener_address);
  if (!hp || hp->second.empty()) return Fail(Error("automatic mesh URL requires a TCP listen address with a port"));
  // A view into hp, which has to outlive it.
  std::string_view port = hp->second;
  std::string_view out_scheme = scheme == "https" ? "https" : "http";

  std::string host;
  if (loopback) {
    std::string_view h = TrimBrackets(hp->first);
    auto ip = ParseIP(h);
    if (h.empty() || (ip && IsUnspecified(*ip))) {
      host = "127.0.0.1";
    } else if (EqualFold(h, "localhost") || (ip && IsLoopback(*ip))) {
      host = std::string(h);
    } else {
      return Fail(Error("auto-loopback requires an unspecified or loopback listen address"));
    }
  } else {
    if (!resolver) return Fail(Error("auto-lan requires a LAN address resolver"));
    std::string found = resolver();
    std::string_view h = TrimSpace(found);
    auto ip = ParseIP(h);
    // PickLanIP reports "none found" as an empty string, which fails to parse and so ends here as
    // an error.
    if (!ip || IsUnspecified(*ip) || IsLoopback(*ip)) {
      return Fail(Error("auto-lan could not resolve a non-loopback LAN IP address"));
    }
    host = std::string(h);
  }
  return fmt::format("{}://{}", out_scheme, JoinHostPort(host, port));
}

// Falls back step by step when the address does not split into a host and a non-empty port; an
// empty result means no port was found.
std::string ResolvePort(std::string_view address) {
  if (auto hp = SplitHostPort(address); hp && !hp->second.empty()) return hp->second;
  if (address.starts_with(":")) return std::string(address.substr(1));
  if (address.find(':') != std::string_view::npos) {
    if (auto hp = SplitHostPort(fmt::format("0.0.0.0{}", address))) return hp->second;
    return std::string(address.substr(address.rfind(':') + 1));
  }
  return "";
}

// Empty when either the LAN address or the port is missing, and the caller then logs no LAN line.
// PickLanIP yields only IPv4, so the host needs no brackets.
std::string BuildLanURL(std::string_view listener_address, std::string_view scheme) {
  std::string ip = PickLanIP();
  if (ip.empty()) return "";
  std::string port = ResolvePort(listener_address);
  if (port.empty()) return "";
  return fmt::format("{}://{}:{}", scheme == "https" ? "https" : "http", ip, port);
}

std::string ExtractIPv4(const InterfaceAddress& addr) {
  auto v4 = ToIPv4(addr.ip);
  // Loopback is refused by address here, in addition to the interface flag that PickLanIPFrom
  // checks.
  if (!v4 || (*v4)[0] == 127) return "";
  return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
}

bool IsPrivateIPv4(const std::vector<uint8_t>& ip) {
  auto v4 = ToIPv4(ip);
  if (!v4) return false;
  auto [a, b, c, d] = *v4;
  (void)c;
  (void)d;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::string PickLanIPFrom(const std::vector<NetInterface>& interfaces) {
  std::string first;
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& addr : itf.addresses) {
      std::string ip = ExtractIPv4(addr);
      if (ip.empty()) continue;
      if (IsPrivateIPv4(addr.ip)) return ip;
      if (first.empty()) first = ip;
    }
  }
  return first;
}

std::string PickLanIP() { return PickLanIPFrom(ListInterfaces()); }

std::vector<NetInterface> ListInterfaces() {
  ifaddrs* list = nullptr;
  // A failed query looks like a machine without interfaces, so callers find no LAN address.
  if (getifaddrs(&list) != 0) return {};
  // getifaddrs returns one entry per address, so an interface can appear several times. The map
  // gathers them under one index and fixes the order in which PickLanIPFrom sees the interfaces.
  std::map<unsigned, NetInterface> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    unsigned index = if_nametoindex(a->ifa_name);
    auto& itf = by_index[index];
    itf.name = a->ifa_name;
    itf.up = (a->ifa_flags & IFF_UP) != 0;
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      // The bytes are in network order, so the first one is the leading part of the dotted form.
      // They are copied because the list is freed below.
      itf.addresses.push_back({std::vector<uint8_t>(b, b + 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      itf.addresses.push_back({std::vector<uint8_t>(b, b + 16)});
    }
  }
  freeifaddrs(list);
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, itf] : by_index) out.push_back(std::move(itf));
  return out;
}

}  // namespace qel::app
