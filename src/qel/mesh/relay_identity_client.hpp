#pragma once

// Fetches another relay's signed advertisement from its identity route and
// accepts it only when it verifies completely and lists the very endpoint it
// was fetched from.
//
// Failures fall in three classes that callers test for: the endpoint must
// not be contacted (ErrRelayIdentityEndpointRejected), a passing failure
// that a later attempt may get past (ErrRelayIdentityUnavailable), or a bad
// answer from the peer (ErrRelayIdentityRejected). A context that ended
// surfaces as its own error. The client never retries and logs nothing.
//
// Holds no mutable state: safe from any number of threads; copies share one
// connection pool.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr base::ErrorCode ErrRelayIdentityEndpointRejected{"relay identity endpoint rejected"};
inline constexpr base::ErrorCode ErrRelayIdentityUnavailable{"relay identity unavailable"};
inline constexpr base::ErrorCode ErrRelayIdentityRejected{"relay identity rejected"};

inline constexpr std::string_view kRelayIdentityPath = "/api/mesh/v1/identity";
// Largest identity answer accepted, and the most of an error answer read.
inline constexpr size_t kMaxRelayIdentityBodyBytes = 32768;
inline constexpr size_t kMaxRelayIdentityErrorBodyBytes = 4096;

class RelayIdentityClient {
 public:
  // Not initialized: every call fails as unavailable.
  RelayIdentityClient() = default;
  // Over the policy's HTTP client (timeout 10 s when
  // zero or less) and the system clock.
  RelayIdentityClient(base::http::EndpointPolicy policy, std::chrono::milliseconds timeout);
  // A ready HTTP client (made from the same policy) and a clock (null: the
  // system clock).
  RelayIdentityClient(base::http::EndpointPolicy policy, base::http::PolicyHTTPClient client,
                      std::shared_ptr<const base::Clock> clock);

  // Fetches and verifies the advertisement served at the endpoint's origin.
  base::Result<RelayAdvertisement> Discover(const base::Context& ctx, std::string_view endpoint) const;
  // Discover, then demands the expected node id and key (compared in
  // canonical form); a bad expectation fails before any network traffic.
  base::Result<RelayAdvertisement> Fetch(const base::Context& ctx, std::string_view endpoint,
                                         std::string_view expectedNodeID, std::string_view expectedServerPub) const;
  void CloseIdleConnections() const;
  // Gives up on a host that does not answer the connect within `timeout`
  // (positive only), well before the whole request's timeout: a silent
  // relay then holds a delivery slot for seconds, not the whole attempt.
  void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }

 private:
  base::http::EndpointPolicy policy_;
  std::optional<base::http::PolicyHTTPClient> client_;
  std::shared_ptr<const base::Clock> now_;
  std::chrono::milliseconds connectTimeout_{0};
};

// Media type of a Content-Type value, lower-cased, parameters checked for
// syntax and dropped; nullopt when it does not parse.
std::optional<std::string> ParseMediaType(std::string_view value);

}  // namespace qel::mesh
