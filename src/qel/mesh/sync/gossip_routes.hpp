#pragma once

// The HTTP face of digest gossip: the two peer-only routes that run the
// answering side here, and GossipPeerClient, which carries this relay's
// gossip requests to another relay at the address of its catalog record.
// Handler and client are immutable; the limiter and the direct client lock
// themselves.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/catalog/catalog_reads.hpp"
#include "qel/mesh/outbox/advertisement_resolver.hpp"
#include "qel/mesh/sync/gossip.hpp"
#include "qel/mesh/sync/peer_route_support.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::mesh::sync {

inline constexpr std::string_view kGossipExchangePath = "/api/mesh/v1/gossip/exchange";
inline constexpr std::string_view kGossipAdvertisementsPath = "/api/mesh/v1/gossip/advertisements";

inline constexpr base::ErrorCode ErrGossipPeerAdvertisementUnavailable{
    "catalog gossip peer advertisement is unavailable"};
inline constexpr base::ErrorCode ErrGossipPeerRequestInvalid{"catalog gossip request is invalid"};
inline constexpr base::ErrorCode ErrRemoteGossipValidationRejected{
    "remote catalog gossip validation rejected the request"};
inline constexpr base::ErrorCode ErrRemoteGossipServiceUnavailable{"remote catalog gossip service is unavailable"};
inline constexpr base::ErrorCode ErrRemoteGossipServiceProblem{"remote catalog gossip service returned a problem"};
inline constexpr base::ErrorCode ErrRemoteGossipResponseInvalid{"remote catalog gossip response is invalid"};
inline constexpr base::ErrorCode ErrRemoteGossipResponseTooLarge{
    "remote catalog gossip response exceeds the protocol limit"};

// Every failure of the gossip peer client, attached to its error value.
struct GossipPeerError {
  std::string errorClass;  // request_validation, response_validation, resolve, transport, remote_problem
  std::string code;
  int httpStatus = 0;
  std::chrono::nanoseconds retryAfter{0};
  std::optional<base::Error> cause;

  std::string Text() const;
  base::Error ToError() const;
};

class MeshGossipHandler {
 public:
  MeshGossipHandler(std::shared_ptr<const MeshGossipService> service, std::shared_ptr<base::KeyedLimiter> limiter,
                    std::shared_ptr<const base::Clock> clock)
      : service_(std::move(service)), limiter_(std::move(limiter)), clock_(std::move(clock)) {}

  base::http::Reply HandleExchange(base::http::Request& r) const;
  base::http::Reply HandleAdvertisements(base::http::Request& r) const;

 private:
  std::expected<std::string, base::http::Response> RequirePeerRequest(const base::http::Request& r,
                                                                      std::string_view word) const;

  std::shared_ptr<const MeshGossipService> service_;
  std::shared_ptr<base::KeyedLimiter> limiter_;
  std::shared_ptr<const base::Clock> clock_;
};

// The service error table of the gossip routes.
base::http::Response WriteMeshGossipServiceError(const base::Error& err);

// One authenticated JSON POST to a resolved relay.
using GossipPeerTransport = std::function<transport::AuthenticatedJSONOutcome(
    const base::Context& ctx, const transport::ForwardTarget& target, std::string_view path, std::string_view body)>;

class GossipPeerClient final : public CatalogGossipPeer {
 public:
  GossipPeerClient(std::shared_ptr<transport::DirectClient> client,
                   std::shared_ptr<outbox::AdvertisementResolver> resolver, std::shared_ptr<const base::Clock> clock);
  GossipPeerClient(GossipPeerTransport transport, std::shared_ptr<outbox::AdvertisementResolver> resolver,
                   std::shared_ptr<const base::Clock> clock)
      : transport_(std::move(transport)), resolver_(std::move(resolver)), clock_(std::move(clock)) {}

  base::Result<GossipExchangeResponseV1> ExchangeCatalogDigests(const base::Context& ctx, std::string_view peerNodeID,
                                                                const GossipExchangeRequestV1& request) override;
  base::Result<GossipAdvertisementsResponseV1> PullCatalogAdvertisements(
      const base::Context& ctx, std::string_view peerNodeID, const GossipAdvertisementsRequestV1& request) override;

 private:
  base::Result<transport::ForwardTarget> ResolveTarget(const base::Context& ctx, std::string_view peerNodeID) const;
  template <class Req, class Resp>
  base::Status Post(const base::Context& ctx, std::string_view peerNodeID, std::string_view path, const Req& request,
                    Resp& response) const;

  GossipPeerTransport transport_;
  std::shared_ptr<outbox::AdvertisementResolver> resolver_;
  std::shared_ptr<const base::Clock> clock_;
};

// A failure of the direct client as a GossipPeerError.
base::Error MapGossipPeerForwardError(const base::Error& err);

}  // namespace qel::mesh::sync
