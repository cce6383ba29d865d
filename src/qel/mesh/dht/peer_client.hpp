#pragma once

// The calling side of the DHT peer protocol. One call asks one relay,
// named by a routing-table entry, through the relay's authenticated
// relay-to-relay client: the request is checked before anything is sent,
// the entry is resolved to the relay's current catalog advertisement (an
// older or conflicting one is refused), and the answer is decoded strictly
// and checked against the request. Every failure is one DHTPeerError with a
// class and a code, so that the lookup, the replicator and the per-peer
// back-off can tell a refusing peer from an unreachable one.
//
// backoffDHTPeerClient puts the relay's shared per-peer failure back-off in
// front: a peer whose recent calls failed (other than by refusing a request
// on its merits) is not called until its back-off has passed, and every
// call's outcome feeds the back-off.
//
// Neither keeps state of its own nor retries.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/mesh/transport/peer_backoff.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTPeerAdvertisementUnavailable{"DHT peer advertisement is unavailable"};
inline constexpr base::ErrorCode ErrDHTPeerRequestInvalid{"DHT peer request is invalid"};
inline constexpr base::ErrorCode ErrRemoteDHTValidationRejected{"remote DHT validation rejected the request"};
inline constexpr base::ErrorCode ErrRemoteDHTStateConflict{"remote DHT state conflicts with the request"};
inline constexpr base::ErrorCode ErrRemoteDHTServiceUnavailable{"remote DHT service is unavailable"};
inline constexpr base::ErrorCode ErrRemoteDHTServiceProblem{"remote DHT service returned a problem"};
inline constexpr base::ErrorCode ErrRemoteDHTResponseInvalid{"remote DHT response is invalid"};
inline constexpr base::ErrorCode ErrRemoteDHTResponseTooLarge{"remote DHT response exceeds the protocol limit"};

enum class DHTPeerErrorClass { kTransport, kRequestValidation, kResponseValidation, kResolve, kRemoteProblem };

// "transport", "request_validation", "response_validation", "resolve",
// "remote_problem".
std::string_view dhtPeerErrorClassToWire(DHTPeerErrorClass c);

// The classified failure of one peer call. As an error value (ToError) it
// reads "DHT peer <class>[ <code>][: <cause>]", keeps its cause in the chain
// and carries itself, its diagnostic code and its retry delay as details.
struct DHTPeerError {
  DHTPeerErrorClass Class = DHTPeerErrorClass::kTransport;
  std::string Code;
  int HTTPStatus = 0;
  std::chrono::nanoseconds RetryAfter{0};
  std::optional<base::Error> Cause;

  std::string Text() const;
  base::Error ToError() const;
  std::string_view DiagnosticCode() const { return Code; }
};

// A fixed value and the specific error, found either way by a chain search.
base::Error joinDHTCause(const base::ErrorCode& fixed, const base::Error& specific);

// A failed relay call as a DHTPeerError.
DHTPeerError mapDHTPeerForwardError(const base::Error& err);

// The relay's current valid catalog advertisement of a node; nullopt when
// the catalog holds none.
using DHTPeerAdvertisementLookup = std::function<base::Result<std::optional<RelayAdvertisement>>(
    const base::Context& ctx, std::string_view nodeID, MeshTime now)>;

// One authenticated JSON POST to another relay (DirectClient's).
using DHTAuthenticatedPost = std::function<transport::AuthenticatedJSONOutcome(
    const base::Context& ctx, const transport::ForwardTarget& target, std::string_view path, std::string_view body,
    int64_t answerLimit)>;

class DHTPeerClient final : public DHTPeerClientOps {
 public:
  DHTPeerClient(DHTAuthenticatedPost post, DHTPeerAdvertisementLookup resolver,
                std::shared_ptr<const base::Clock> clock)
      : post_(std::move(post)), resolver_(std::move(resolver)), clock_(std::move(clock)) {}

  base::Result<DHTFindNodeResponse> FindNode(const base::Context& ctx, const RoutingPeer& peer,
                                             std::string_view targetKey, int64_t limit) override;
  base::Result<DHTFindRecordResponse> FindRecord(const base::Context& ctx, const RoutingPeer& peer,
                                                 std::string_view recordType, std::string_view recordKey,
                                                 int64_t peerLimit, int64_t recordLimit) override;
  base::Result<DHTStoreAck> StoreRecord(const base::Context& ctx, const RoutingPeer& peer,
                                        const DHTRecord& record) override;

  std::expected<transport::ForwardTarget, DHTPeerError> resolveTarget(const base::Context& ctx,
                                                                      const RoutingPeer& peer) const;

 private:
  template <class Request, class Response>
  std::expected<Response, DHTPeerError> post(const base::Context& ctx, const RoutingPeer& peer, std::string_view path,
                                             const Request& request) const;

  DHTAuthenticatedPost post_;
  DHTPeerAdvertisementLookup resolver_;
  std::shared_ptr<const base::Clock> clock_;
};

class backoffDHTPeerClient final : public DHTPeerClientOps {
 public:
  // `health` null: every call is allowed and nothing is recorded.
  backoffDHTPeerClient(std::shared_ptr<DHTPeerClientOps> inner,
                       std::shared_ptr<transport::meshPeerBackoffTracker> health,
                       std::shared_ptr<const base::Clock> clock)
      : inner_(std::move(inner)), health_(std::move(health)), clock_(std::move(clock)) {}

  base::Result<DHTFindNodeResponse> FindNode(const base::Context& ctx, const RoutingPeer& peer,
                                             std::string_view targetKey, int64_t limit) override;
  base::Result<DHTFindRecordResponse> FindRecord(const base::Context& ctx, const RoutingPeer& peer,
                                                 std::string_view recordType, std::string_view recordKey,
                                                 int64_t peerLimit, int64_t recordLimit) override;
  base::Result<DHTStoreAck> StoreRecord(const base::Context& ctx, const RoutingPeer& peer,
                                        const DHTRecord& record) override;

 private:
  base::Status before(const base::Context& ctx, const RoutingPeer& peer) const;
  void after(const base::Context& ctx, const RoutingPeer& peer, const std::optional<base::Error>& err) const;
  MeshTime now() const;

  std::shared_ptr<DHTPeerClientOps> inner_;
  std::shared_ptr<transport::meshPeerBackoffTracker> health_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::mesh::dht
