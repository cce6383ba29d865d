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
// BackoffDHTPeerClient puts the relay's shared per-peer failure back-off in
// front: a peer whose recent calls failed (other than by refusing a request
// on its merits) is not called until its back-off has passed, and every
// call's outcome feeds the back-off. It also spends each peer's DHT budget
// as the peer grants it (DHTPeerPacer): a call waits for its token instead
// of being refused with 429, and a 429 that comes anyway is sent once more
// after its Retry-After.
//
// DHTPeerClient keeps no state of its own and never retries.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
std::string_view DhtPeerErrorClassToWire(DHTPeerErrorClass c);

// The classified failure of one peer call. As an error value (ToError) it
// reads "DHT peer <class>[ <code>][: <cause>]", keeps its cause in the chain
// and carries itself, its diagnostic code and its retry delay as details.
struct DHTPeerError {
  DHTPeerErrorClass errorClass = DHTPeerErrorClass::kTransport;
  std::string code;
  int httpStatus = 0;
  std::chrono::nanoseconds retryAfter{0};
  std::optional<base::Error> cause;

  std::string Text() const;
  base::Error ToError() const;
  std::string_view DiagnosticCode() const { return code; }
};

// A fixed value and the specific error, found either way by a chain search.
base::Error JoinDHTCause(const base::ErrorCode& fixed, const base::Error& specific);

// A failed relay call as a DHTPeerError.
DHTPeerError MapDHTPeerForwardError(const base::Error& err);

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

  std::expected<transport::ForwardTarget, DHTPeerError> ResolveTarget(const base::Context& ctx,
                                                                      const RoutingPeer& peer) const;

 private:
  template <class Request, class Response>
  std::expected<Response, DHTPeerError> Post(const base::Context& ctx, const RoutingPeer& peer, std::string_view path,
                                             const Request& request) const;

  DHTAuthenticatedPost post_;
  DHTPeerAdvertisementLookup resolver_;
  std::shared_ptr<const base::Clock> clock_;
};

// What a peer's DHT routes grant one calling relay: 2 requests a second
// with a burst of 40, per operation.
inline constexpr double kDHTPeerBudgetRate = 2;
inline constexpr double kDHTPeerBudgetBurst = 40;
// Tokens this relay leaves in the peer's bucket, so that calls the network
// delivers bunched up still find one there.
inline constexpr double kDHTPeerBudgetReserve = 2;

// The longest a call without a deadline waits for its token; a longer wait
// is refused here, as the peer would have refused the call.
inline constexpr std::chrono::seconds kDHTPeerPaceWaitLimit{15};

// Zero fields take their defaults.
struct DHTPeerPacerOptions {
  std::shared_ptr<const base::Clock> clock;  // monotonic time only; null: the process clock
  double rate = 0;                           // kDHTPeerBudgetRate
  double burst = 0;                          // kDHTPeerBudgetBurst - kDHTPeerBudgetReserve
};

// One token bucket per operation and peer, mirroring the peer's limiter.
// Calls reserve tokens ahead, so waiting callers are served in the order
// they came and each learns at once how long it waits. A 429 empties the
// bucket and holds it for the Retry-After the peer sent. In memory only;
// one mutex, never held while calling out.
class DHTPeerPacer {
 public:
  using Steady = std::chrono::steady_clock;

  explicit DHTPeerPacer(DHTPeerPacerOptions options = {});
  DHTPeerPacer(const DHTPeerPacer&) = delete;
  DHTPeerPacer& operator=(const DHTPeerPacer&) = delete;

  // Takes the next token of the operation at the peer: the wait until it is
  // due, zero when it is due now. Nothing is taken, and nullopt returned,
  // when that wait is longer than `limit`.
  std::optional<Steady::duration> Reserve(std::string_view operation, std::string_view peer, Steady::duration limit);
  // The peer answered 429: its bucket is empty and stays closed for
  // `retryAfter` (one token's time at least).
  void Refused(std::string_view operation, std::string_view peer, Steady::duration retryAfter);

  double rate() const { return rate_; }
  double burst() const { return burst_; }
  // The time one token takes to refill.
  Steady::duration OneToken() const {
    return std::chrono::ceil<Steady::duration>(std::chrono::duration<double>(1 / rate_));
  }

 private:
  struct Bucket {
    double tokens = 0;  // negative: reserved ahead
    Steady::time_point refilledAt{};
    Steady::time_point notBefore{};
  };
  Bucket& entry(const std::string& key, Steady::time_point at);
  void Refill(Bucket& b, Steady::time_point at) const;
  void Prune(Steady::time_point at);

  std::shared_ptr<const base::Clock> clock_;
  double rate_ = 0;
  double burst_ = 0;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// How a paced call waits for its token; false when the context ended first.
using DHTPeerPaceWait = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds wait)>;

class BackoffDHTPeerClient final : public DHTPeerClientOps {
 public:
  // `health` null: every call is allowed and nothing is recorded. `pacer`
  // null: a pacer of its own at the default budget; `wait` null: sleeps
  // within the context.
  BackoffDHTPeerClient(std::shared_ptr<DHTPeerClientOps> inner,
                       std::shared_ptr<transport::MeshPeerBackoffTracker> health,
                       std::shared_ptr<const base::Clock> clock, std::shared_ptr<DHTPeerPacer> pacer = nullptr,
                       DHTPeerPaceWait wait = nullptr);

  base::Result<DHTFindNodeResponse> FindNode(const base::Context& ctx, const RoutingPeer& peer,
                                             std::string_view targetKey, int64_t limit) override;
  base::Result<DHTFindRecordResponse> FindRecord(const base::Context& ctx, const RoutingPeer& peer,
                                                 std::string_view recordType, std::string_view recordKey,
                                                 int64_t peerLimit, int64_t recordLimit) override;
  base::Result<DHTStoreAck> StoreRecord(const base::Context& ctx, const RoutingPeer& peer,
                                        const DHTRecord& record) override;

 private:
  base::Status Before(const base::Context& ctx, const RoutingPeer& peer) const;
  void After(const base::Context& ctx, const RoutingPeer& peer, const std::optional<base::Error>& err) const;
  // Waits for the operation's token at the peer; a token not due before the
  // context ends is refused at once as a local hold ("peer_backoff").
  base::Status Pace(const base::Context& ctx, std::string_view operation, const RoutingPeer& peer) const;
  // The back-off, the pace, the call, and once more after a 429.
  template <class T, class Call>
  base::Result<T> call(const base::Context& ctx, std::string_view operation, const RoutingPeer& peer,
                       const Call& send) const;
  MeshTime Now() const;

  std::shared_ptr<DHTPeerClientOps> inner_;
  std::shared_ptr<transport::MeshPeerBackoffTracker> health_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<DHTPeerPacer> pacer_;
  DHTPeerPaceWait wait_;
};

}  // namespace qel::mesh::dht
