#pragma once

// The admission rules for every address this relay connects to on behalf of
// the mesh (relay endpoints, seed and bootstrap URLs, probes, identity
// fetches). A policy turns an endpoint URL into one canonical origin and
// refuses what the operator has not allowed (plain HTTP, private or reserved
// networks, loopback); its HTTP client can only ever connect to addresses the
// same rules admit, checked again when each connection is made, so a name
// cannot be pointed at a forbidden address between validation and use.
//
// PolicyHTTPClient is the only outbound client mesh code uses: it can be
// made only from a policy.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_client.hpp"

namespace qel::base::http {

// Connection-time refusals wrap this, so a policy refusal can be told from a
// network failure.
inline constexpr base::ErrorCode ErrEndpointAddressRejected{"endpoint address rejected by policy"};

// An IP address. IPv4 is held IPv4-mapped, so an IPv4-mapped IPv6 address is
// the IPv4 address it maps. A default value is no address.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool valid = false;
  std::string zone;

  // IPv4 dotted quad or IPv6 text without zone; nullopt otherwise.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool Is4() const;
  bool IsLoopback() const;
  // 0.0.0.0 (also IPv4-mapped) and ::, which the kernel connects to this host.
  bool IsUnspecified() const;
  // 169.254.0.0/16 and fe80::/10.
  bool IsLinkLocalUnicast() const;
  // "192.0.2.1", "2001:db8::1", "fe80::1%eth0"; "" for no address.
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

// Resolves a host name to every address it has.
class IPResolver {
 public:
  virtual ~IPResolver() = default;
  virtual base::Result<std::vector<IPAddr>> LookupIPAddr(const base::Context& ctx, const std::string& host) const = 0;
};

// A blocking lookup of one host name.
using IPLookupFn = std::function<base::Result<std::vector<IPAddr>>(const std::string& host)>;

// Runs `lookup` on `threads` fixed threads: at most that many lookups run at
// once and at most `queued` wait; one beyond fails at once ("lookup HOST: too
// many name lookups in progress"). A caller whose context ends stops waiting,
// and its lookup is dropped if it has not started. Destroying the resolver
// waits for running lookups.
std::shared_ptr<const IPResolver> NewPooledIPResolver(IPLookupFn lookup, int threads, size_t queued);

// The system's resolver: getaddrinfo on a pool of kSystemLookupThreads with
// kSystemLookupQueue waiting, abandoned by a caller when its context ends.
inline constexpr int kSystemLookupThreads = 8;
inline constexpr size_t kSystemLookupQueue = 256;
std::shared_ptr<const IPResolver> SystemIPResolver();

class PolicyHTTPClient;

// Transport replacing the network in tests. It sees a request only after the
// policy has admitted every address of its host.
using PolicyTestTransport =
    std::function<base::Result<base::http::ClientResponse>(const base::Context&, const base::http::ClientRequest&)>;

// An immutable value: copy it freely and use it from any thread.
struct EndpointPolicy {
  // Absent: the system resolver.
  std::shared_ptr<const IPResolver> resolver;
  bool allowHTTP = false;
  bool allowPrivateNetworks = false;
  bool allowLoopback = false;
  // Link-local unicast is decided by this alone, never by AllowPrivateNetworks:
  // it reaches cloud metadata services and neighbours on the local link.
  bool allowLinkLocal = false;

  // The canonical origin ("https://host[:port]") of an endpoint URL, or the
  // first rule it breaks. May block on name resolution under ctx.
  base::Result<std::string> NormalizeAndValidate(const base::Context& ctx, std::string_view raw) const;

  // True when every address of the URL's host is a loopback address. An
  // address this policy refuses is an error, not false.
  base::Result<bool> IsLoopbackEndpoint(const base::Context& ctx, std::string_view raw) const;

  // A client whose every connection goes to an address this policy admits.
  // Zero or less: 10 s.
  PolicyHTTPClient NewHTTPClient(std::chrono::milliseconds timeout) const;

  // Tests only: the same client with the network replaced. No configuration
  // reaches it.
  PolicyHTTPClient NewHTTPClientForTest(std::chrono::milliseconds timeout, PolicyTestTransport transport) const;

  // The host's addresses, each admitted by this policy; an IP literal is
  // its own single address. One refused address refuses the whole host.
  base::Result<std::vector<IPAddr>> ResolveAllowedIPs(const base::Context& ctx, const std::string& host) const;
  base::Status ValidateIP(const IPAddr& ip) const;
};

// Private, link-local, multicast, zero-address and reserved ranges (IPv4 and
// IPv4-mapped IPv6 judged as IPv4). Loopback is not among them.
bool IsPrivateOrReservedIP(const IPAddr& ip);
// True only for a non-empty list of loopback addresses (the unspecified
// addresses count as loopback: a connection to them lands on this host).
bool AllLoopbackIPs(const std::vector<IPAddr>& ips);

// The outbound HTTP client of the mesh. Redirects are handed back as
// responses, never followed; no proxy; TLS verified against the URL's host.
// Safe for concurrent requests; copies share one connection pool.
class PolicyHTTPClient {
 public:
  // Errors read `<Method> "<url>": <cause>`; a refused address keeps
  // ErrEndpointAddressRejected testable.
  base::Result<base::http::ClientResponse> Do(const base::Context& ctx, const base::http::ClientRequest& request) const;
  void CloseIdleConnections() const;
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  friend struct EndpointPolicy;
  PolicyHTTPClient(EndpointPolicy policy, std::chrono::milliseconds timeout, std::optional<base::http::Client> client,
                   PolicyTestTransport transport)
      : policy_(std::move(policy)), timeout_(timeout), client_(std::move(client)), transport_(std::move(transport)) {}

  EndpointPolicy policy_;
  std::chrono::milliseconds timeout_;
  std::optional<base::http::Client> client_;
  PolicyTestTransport transport_;
};

}  // namespace qel::base::http
