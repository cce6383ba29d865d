#pragma once

// A relay's signed description of itself: node id and key, the endpoints at
// which it can be reached, its capabilities, a sequence number and a
// lifetime. A relay makes its own with NewRelayAdvertisement; every relay
// checks every advertisement it meets with ValidateRelayAdvertisement.
//
// An advertisement has exactly one valid form: validation normalises a copy
// and refuses anything that normalisation would change, so two relays never
// disagree about the bytes a signature covers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

inline constexpr std::string_view kRelayAdvertisementDomain = "qel:mesh:relay-advertisement:v1";
inline constexpr std::string_view kMeshProtocolV1 = "qel-mesh/1";
inline constexpr size_t kMaxRelayEndpoints = 8;
inline constexpr size_t kMaxRelayProtocols = 16;
inline constexpr size_t kMaxRelayEndpointURLBytes = 2048;
inline constexpr size_t kMaxRelayProtocolChars = 64;
inline constexpr int64_t kMaxRelayEndpointPriority = 1000;
inline constexpr size_t kMaxRelayAdvertisementBytes = 32768;
inline constexpr std::chrono::hours kDefaultAdvertisementMaxTTL{48};

inline constexpr base::ErrorCode ErrRelayAdvertisementNotCanonical{"relay advertisement is not canonically encoded"};
inline constexpr base::ErrorCode ErrRelayAdvertisementSignature{"invalid relay advertisement signature"};
inline constexpr base::ErrorCode ErrRelayAdvertisementTooLarge{"relay advertisement exceeds the protocol body limit"};
inline constexpr base::ErrorCode ErrRelayAdvertisementFuture{"relay advertisement issue time is too far in the future"};

struct RelayEndpoint {
  std::string url;
  std::string transport;
  int64_t priority = 0;
  bool operator==(const RelayEndpoint&) const = default;
};
QEL_JSON(RelayEndpoint, url, transport, priority)

struct RelayCapabilities {
  bool clientMailbox = false;
  bool discoveryProvider = false;
  std::string catalogMode;
  bool meshRouting = false;
  bool meshForwarding = false;  // requires meshRouting
  bool profileProvider = false;
  bool groupHome = false;
  bool groupInbox = false;
  std::vector<std::string> protocols;
  bool operator==(const RelayCapabilities&) const = default;
};
QEL_JSON(RelayCapabilities, clientMailbox, discoveryProvider, catalogMode, meshRouting, meshForwarding, profileProvider,
         groupHome, groupInbox, protocols)

// The signed part: every member but the signature.
struct RelayAdvertisementPayload {
  int64_t version = 0;
  std::string scope;  // "public" or "local-development"
  std::string nodeId;
  std::string serverPub;
  std::vector<RelayEndpoint> endpoints;
  RelayCapabilities capabilities;
  uint64_t seq = 0;
  int64_t issuedAt = 0;   // Unix ms
  int64_t expiresAt = 0;  // Unix ms
  bool operator==(const RelayAdvertisementPayload&) const = default;
};
QEL_JSON(RelayAdvertisementPayload, version, scope, nodeId, serverPub, endpoints, capabilities, seq, issuedAt,
         expiresAt)

struct RelayAdvertisement : RelayAdvertisementPayload {
  std::string signature;
  bool operator==(const RelayAdvertisement&) const = default;
};
QEL_JSON_EXTENDS(RelayAdvertisement, RelayAdvertisementPayload, signature)

struct AdvertisementValidationOptions {
  MeshTime now{};                        // unset: the current time
  std::chrono::nanoseconds clockSkew{};  // <= 0: 5 minutes
  std::chrono::nanoseconds maxTTL{};     // <= 0: 48 hours
  ::qel::base::http::EndpointPolicy endpointPolicy;
};

// Signs the caller's payload in canonical form: version, nodeId and
// serverPub come from the identity; endpoint order and letter case do not
// matter. No clock and no name resolution are consulted.
base::Result<RelayAdvertisement> NewRelayAdvertisement(const unsea::SigningIdentity& identity,
                                                       const RelayAdvertisementPayload& payload);

// The context bounds the name resolution of the endpoint policy. Expiry is
// not compared with the clock: an expired but otherwise valid
// advertisement passes.
base::Status ValidateRelayAdvertisement(const base::Context& ctx, const RelayAdvertisement& advertisement,
                                        const AdvertisementValidationOptions& options);

base::Status ValidateRelayAdvertisementEncodedSize(const RelayAdvertisement& advertisement);

// ---- inner steps ----

base::Status NormalizeAdvertisementPayload(const base::Context& ctx, RelayAdvertisementPayload& payload,
                                           const base::http::EndpointPolicy& policy);
base::Status ValidateAdvertisementStructuralFields(std::chrono::nanoseconds maxTTL,
                                                   const RelayAdvertisementPayload& payload);
bool IsLoopbackWireHost(std::string_view host);

// The resolver a relay signs its own advertisement with, so that signing
// never waits on the network: "localhost" is 127.0.0.1 and every other name
// the public address 1.1.1.1, which is never contacted.
class IdentityEndpointResolver final : public base::http::IPResolver {
 public:
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const base::Context& ctx,
                                                             const std::string& host) const override;
};

}  // namespace qel::mesh
