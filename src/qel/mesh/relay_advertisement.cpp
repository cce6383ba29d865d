/*
 * Builds, normalises and checks signed relay advertisements. Making one and checking one share the
 * same two steps: normalisation, which rewrites a payload into its single canonical form, and the
 * structural checks on version, sequence and times. The maker normalises first and then signs the
 * result. The receiver normalises a copy, demands that nothing changed, and verifies the signature
 * over the members as received. Endpoint rules depend on the policy passed in, so the two sides
 * may judge the same endpoint differently.
 */
#include "qel/mesh/relay_advertisement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Failf;
using base::Ok;
using base::Result;
using base::Status;

namespace {

constexpr int64_t kDefaultSkewMs = 5 * 60 * 1000;

// Truncates toward zero: 1.9 ms becomes 1, and a positive duration below one millisecond becomes
// 0.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Error WrapAs(std::string text, const Error& cause) { return Error::Wrapped(text + ": " + cause.Text(), cause); }

// Scheme and host of an origin in the policy's form:
// "scheme://host[:port]" or "scheme://[v6]:port".
std::string_view SchemeOf(std::string_view origin) { return origin.substr(0, origin.find("://")); }

std::string_view HostOf(std::string_view origin) {
  size_t sep = origin.find("://");
  std::string_view rest = sep == std::string_view::npos ? origin : origin.substr(sep + 3);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

}  // namespace

Result<std::vector<base::http::IPAddr>> IdentityEndpointResolver::LookupIPAddr(const Context& /*ctx*/,
                                                                               const std::string& host) const {
  return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse(host == "localhost" ? "127.0.0.1" : "1.1.1.1")};
}

bool IsLoopbackWireHost(std::string_view host) {
  std::string h = TrimLower(host);
  if (h == "localhost") return true;
  auto ip = base::http::IPAddr::Parse(h);
  return ip && ip->IsLoopback();
}

// Rewrites the payload in place and stops at the first error, which leaves it partly rewritten.
// Both callers here therefore hand in a copy of their own.
Status NormalizeAdvertisementPayload(const Context& ctx, RelayAdvertisementPayload& p,
                                     const base::http::EndpointPolicy& policy) {
  auto pub = unsea::CanonicalPublicKey(p.serverPub);
  if (!pub) return Fail(WrapAs("invalid serverPub", pub.error()));
  p.serverPub = std::move(*pub);

  p.scope = TrimLower(p.scope);
  if (p.scope != "public" && p.scope != "local-development") {
    return Fail(Error("unsupported relay advertisement scope"));
  }
  bool local = p.scope == "local-development";
  // Only the letter case is settled here; whether the id belongs to serverPub is checked by the
  // receiver with ValidateNodeID.
  p.nodeId = TrimLower(p.nodeId);

  if (p.endpoints.empty() || p.endpoints.size() > kMaxRelayEndpoints) {
    return Failf("relay advertisement must contain 1-{} endpoints", kMaxRelayEndpoints);
  }
  // Loopback follows the scope alone, whatever the operator allows for other
  // traffic: a public advertisement must never point peers at themselves.
  base::http::EndpointPolicy scoped = policy;
  scoped.allowPrivateNetworks = !local && policy.allowPrivateNetworks;
  scoped.allowLoopback = local;
  scoped.allowLinkLocal = !local && policy.allowLinkLocal;
  for (size_t i = 0; i < p.endpoints.size(); ++i) {
    RelayEndpoint& e = p.endpoints[i];
    // This is a view into e.url, so e.url must not be replaced before the policy has read it.
    std::string_view raw = config::TrimSpace(e.url);
    if (raw.size() > kMaxRelayEndpointURLBytes) {
      return Failf("endpoint {} URL exceeds {} bytes", i, kMaxRelayEndpointURLBytes);
    }
    auto url = scoped.NormalizeAndValidate(ctx, raw);
    if (!url) return Fail(WrapAs(fmt::format("invalid endpoint {}", i), url.error()));
    if (local) {
      // Local endpoints pass two tests. The host text must be localhost or a loopback literal,
      // which rules out other names that happen to resolve to loopback; then the resolved
      // addresses must be loopback, which catches a localhost mapped elsewhere.
      if (!IsLoopbackWireHost(HostOf(*url))) {
        return Fail(Error("local-development advertisements require localhost or a loopback IP literal"));
      }
      auto loopback = scoped.IsLoopbackEndpoint(ctx, *url);
      if (!loopback) return Fail(WrapAs(fmt::format("validate local endpoint {}", i), loopback.error()));
      if (!*loopback) return Fail(Error("local-development advertisements require loopback endpoints"));
    }
    e.url = std::move(*url);
    std::string scheme(SchemeOf(e.url));
    e.transport = TrimLower(e.transport);
    // Filling in an empty transport helps the maker only: in a received advertisement the filled
    // value is a change, and so not canonical.
    if (e.transport.empty()) e.transport = scheme;
    if (e.transport != scheme) return Fail(Error("endpoint transport does not match URL scheme"));
    if (e.priority < 0 || e.priority > kMaxRelayEndpointPriority) {
      return Fail(Error("endpoint priority must be between 0 and 1000"));
    }
    for (size_t j = 0; j < i; ++j) {
      if (p.endpoints[j].url == e.url) return Fail(Error("duplicate relay endpoint"));
    }
  }
  // Duplicates are gone by now, so the URL settles every tie in priority and the order no longer
  // depends on the input order.
  std::sort(p.endpoints.begin(), p.endpoints.end(), [](const RelayEndpoint& a, const RelayEndpoint& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.url < b.url;
  });

  RelayCapabilities& caps = p.capabilities;
  caps.catalogMode = TrimLower(caps.catalogMode);
  if (caps.catalogMode != "full" && caps.catalogMode != "adaptive" && caps.catalogMode != "routing-only") {
    return Fail(Error("unsupported catalog mode"));
  }
  if (caps.discoveryProvider && caps.catalogMode == "routing-only") {
    return Fail(Error("routing-only nodes cannot claim discovery provider capability"));
  }
  if (caps.meshForwarding && !caps.meshRouting) return Fail(Error("mesh forwarding requires mesh routing capability"));
  if (local &&
      (caps.discoveryProvider || caps.meshRouting || caps.meshForwarding || caps.groupHome || caps.groupInbox)) {
    return Fail(Error("local-development advertisements cannot publish routable capabilities"));
  }

  // Counted before repeats are dropped: 17 entries are refused even if they are all the same.
  if (caps.protocols.empty() || caps.protocols.size() > kMaxRelayProtocols) {
    return Failf("relay advertisement must contain 1-{} protocols", kMaxRelayProtocols);
  }
  std::vector<std::string> kept;
  for (const std::string& raw : caps.protocols) {
    std::string_view proto = config::TrimSpace(raw);
    if (proto.size() > kMaxRelayProtocolChars || !unsea::IsRelayProtocolID(proto)) {
      return Fail(Error("invalid relay protocol identifier"));
    }
    if (std::find(kept.begin(), kept.end(), proto) == kept.end()) kept.emplace_back(proto);
  }
  if (std::find(kept.begin(), kept.end(), kMeshProtocolV1) == kept.end()) {
    return Failf("relay advertisement must include {}", kMeshProtocolV1);
  }
  // Together with the removal of repeats, sorting makes the list depend only on the set of
  // protocols.
  std::sort(kept.begin(), kept.end());
  caps.protocols = std::move(kept);
  return Ok();
}

// Checks without changing anything. A maxTTL of zero or less selects the default.
Status ValidateAdvertisementStructuralFields(std::chrono::nanoseconds maxTTL, const RelayAdvertisementPayload& p) {
  if (p.version != 1) return Fail(Error("unsupported relay advertisement version"));
  if (p.seq == 0) return Fail(Error("relay advertisement seq must be positive"));
  if (p.seq > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Fail(Error("relay advertisement seq exceeds JSON safe integer range"));
  }
  // Must precede the lifetime check: with both times non-negative, the subtraction below cannot
  // overflow.
  if (p.issuedAt < 0 || p.issuedAt > unsea::kMaxSafeJSONInteger || p.expiresAt < 0 ||
      p.expiresAt > unsea::kMaxSafeJSONInteger) {
    return Fail(Error("relay advertisement timestamp exceeds JSON safe integer range"));
  }
  if (p.expiresAt <= p.issuedAt) return Fail(Error("relay advertisement expiry must follow issue time"));
  int64_t limit = maxTTL.count() > 0 ? WholeMillis(maxTTL) : WholeMillis(kDefaultAdvertisementMaxTTL);
  if (p.expiresAt - p.issuedAt > limit) return Fail(Error("relay advertisement TTL exceeds policy"));
  return Ok();
}

Status ValidateRelayAdvertisementEncodedSize(const RelayAdvertisement& advertisement) {
  auto encoded = base::EncodeJSON(advertisement);
  if (!encoded) return Fail(WrapAs("encode relay advertisement", encoded.error()));
  // The signature counts towards the size. Exactly 32768 bytes is still accepted.
  if (encoded->size() > kMaxRelayAdvertisementBytes) return Fail(ErrRelayAdvertisementTooLarge);
  return Ok();
}

Result<RelayAdvertisement> NewRelayAdvertisement(const unsea::SigningIdentity& identity,
                                                 const RelayAdvertisementPayload& payload) {
  RelayAdvertisement ad;
  // A reference to the base part of ad, so normalising p edits the advertisement that is returned.
  RelayAdvertisementPayload& p = ad;
  p = payload;
  p.version = 1;
  p.nodeId = identity.NodeID();
  p.serverPub = identity.ServerPub();
  // Any host name counts as public here; only "localhost" and loopback
  // literals count as loopback. Receivers resolve for real.
  base::http::EndpointPolicy policy;
  // With the other permissions below, this leaves the choice of acceptable networks to each
  // receiver's policy. Loopback is still decided by scope.
  policy.resolver = std::make_shared<IdentityEndpointResolver>();
  policy.allowHTTP = true;
  policy.allowPrivateNetworks = true;
  policy.allowLoopback = true;
  policy.allowLinkLocal = true;
  QEL_CHECK(NormalizeAdvertisementPayload(Context::Background(), p, policy));
  QEL_CHECK(ValidateAdvertisementStructuralFields(kDefaultAdvertisementMaxTTL, p));
  // Signing must follow normalisation; a signature over the raw payload would not match the form
  // that is sent.
  ad.signature = QEL_TRY(identity.Sign(kRelayAdvertisementDomain, p));
  QEL_CHECK(ValidateRelayAdvertisementEncodedSize(ad));
  return ad;
}

Status ValidateRelayAdvertisement(const Context& ctx, const RelayAdvertisement& advertisement,
                                  const AdvertisementValidationOptions& options) {
  // Bounds the work: nothing is resolved or verified for an oversized advertisement.
  QEL_CHECK(ValidateRelayAdvertisementEncodedSize(advertisement));
  int64_t nowMs = UnixMilli(MeshNowOr(options.now));
  int64_t skewMs = options.clockSkew.count() > 0 ? WholeMillis(options.clockSkew) : kDefaultSkewMs;
  std::chrono::nanoseconds maxTTL = options.maxTTL.count() > 0 ? options.maxTTL : kDefaultAdvertisementMaxTTL;

  const RelayAdvertisementPayload& given = advertisement;
  RelayAdvertisementPayload normalized = given;
  QEL_CHECK(NormalizeAdvertisementPayload(ctx, normalized, options.endpointPolicy));
  // Comparison covers the order of endpoints and protocols as well as spelling, so a mere swap is
  // refused.
  if (normalized != given) return Fail(ErrRelayAdvertisementNotCanonical);
  QEL_CHECK(ValidateAdvertisementStructuralFields(maxTTL, given));
  // The limit is inclusive. With the default skew, an issue time of now + 300000 ms passes and now
  // + 300001 ms fails.
  if (given.issuedAt > nowMs + skewMs) return Fail(ErrRelayAdvertisementFuture);
  // The signature is checked against the key inside the advertisement, which alone proves nothing
  // about nodeId; this ties the id to that key.
  QEL_CHECK(unsea::ValidateNodeID(given.nodeId, given.serverPub));
  if (!unsea::VerifySignature(kRelayAdvertisementDomain, given, advertisement.signature, given.serverPub)) {
    return Fail(ErrRelayAdvertisementSignature);
  }
  return Ok();
}

}  // namespace qel::mesh
