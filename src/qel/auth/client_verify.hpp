#pragma once

// Client verification of every "/api/" request that no mesh route takes.
//
// A client names its P-256 public key in "X-Qel-Pub" and proves it holds the
// private key either with a bearer session token ("Authorization: Bearer")
// or by answering a challenge: the first request gets 401 with a code sealed
// to the named key and bound to that exact request (method, decoded path,
// raw query, body digest); the client repeats the identical request with
// "X-Qel-Challenge-Id" and "X-Qel-Code". One challenge admits one request.
//
// On success the caller's Identity goes into the request context. A writing
// request must then be addressed to the caller's own "/api/pub/{ownerPub}/"
// tree; reading requests may address any owner.
//
// Failed attempts are counted per client address; a banned address gets 429.
// An unknown, expired or foreign bearer token is not a failure: the request
// simply receives a fresh challenge.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/auth/auth_fail_guard.hpp"
#include "qel/auth/challenge_store.hpp"
#include "qel/auth/client_ip.hpp"
#include "qel/auth/device_credentials.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/random.hpp"

namespace qel::auth {

// Body limits by path: 24 MiB for Group V2 operation submissions and Group
// transit; below "/api/pub/{ownerPub}/groups/v2/" 2 MiB for group creation,
// control and relay lease and 8 MiB for joins; 1 MiB for every other path.
// Beyond 1 MiB only for a caller whose session passed from the headers (see
// withAPIVerify); the route's own limit then applies.
inline constexpr size_t kLargeBodyLimit = 25165824;
inline constexpr size_t kGroupControlBodyLimit = 2097152;
inline constexpr size_t kGroupJoinBodyLimit = 8388608;
size_t RequestBodyLimit(std::string_view path);

// The request body, or "request body too large" when it went over the
// path's limit. The body stays in the request for the handler.
base::Result<std::string_view> ReadAndRestoreBody(const base::http::Request& r);

// METHOD " " decoded-path "?" raw-query " " hex-sha256(body).
std::string BuildReqSig(const base::http::Request& r, std::string_view body);

// "POST", "PUT", "PATCH" and "DELETE" (case-sensitive).
bool IsMutationMethod(std::string_view method);

// Bounds on issuing challenges, which each cost a stored row holding the
// request signature: per client address a token bucket (a normal client asks
// for one challenge per request it makes), and the length of the request
// target (decoded path, "?", raw query) a challenge may bind. Beyond the
// bucket the answer is 429 "challenge_rate_limited" with Retry-After; beyond
// the target length 414 "request target too long". Neither is a failure that
// counts toward a ban. Loopback addresses have no bucket: they are the
// machine itself, or every client of a proxy that is not trusted to forward.
struct ChallengeIssueLimits {
  double perSecond = 10;
  double burst = 120;
  // Every /64 of a /48 would otherwise be a fresh bucket: the /48 shares one
  // more, and the relay as a whole one beyond that (loopback aside).
  double perSecond48 = 40;
  double burst48 = 480;
  double relayPerSecond = 300;
  double relayBurst = 3000;
  // Addresses tracked at once; beyond it the least recently seen is
  // forgotten (its bucket is the likeliest to be full again).
  int maxAddresses = 65536;
  size_t maxTarget = 8192;  // bytes
};

// The token buckets of ChallengeIssueLimits. IPv6 clients are grouped by
// their /64 (one host commonly holds the whole prefix) and again by their
// /48, IPv4 and IPv4-mapped IPv6 clients by address; one bucket for the
// relay spans them all. A challenge takes one token from each bucket it
// falls in, or none when one is empty. Thread-safe.
class ChallengeIssueLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  explicit ChallengeIssueLimiter(const ChallengeIssueLimits& limits);

  // Spends one token of each of the client's buckets, or refuses and spends
  // nothing.
  bool Allow(std::string_view ip, TimePoint now);
  size_t Tracked() const;

  // The bucket an address falls in: "192.0.2.1", "2001:db8:1:2::/64".
  static std::string GroupKey(std::string_view ip);

 private:
  struct Bucket {
    std::string key;
    double tokens = 0;
    TimePoint lastSeen;
    double rate = 0;
    double burst = 0;
    void Refill(TimePoint now);
  };
  Bucket& TouchLocked(std::string key, double rate, double burst, TimePoint now);

  const ChallengeIssueLimits limits_;
  const size_t max_;
  Bucket relay_;
  mutable std::mutex mu_;
  std::list<Bucket> lru_;                                                    // most recently seen first
  std::unordered_map<std::string_view, std::list<Bucket>::iterator> index_;  // views into lru_ keys
};

// What verification works with. The pointers are borrowed from the hub and
// must outlive the handler. A null guard counts nothing and bans no one; a
// null device credential source makes every device-bound session invalid.
struct APIVerifyOptions {
  ChallengeStore* challenges = nullptr;
  SessionStore* sessions = nullptr;
  AuthFailGuard* authFails = nullptr;
  // The request's client address (clientAddressFromRequest with the
  // configured trusted proxies).
  std::function<ClientAddress(const base::http::Request&)> clientAddress;
  const DeviceCredentials* deviceCredentials = nullptr;
  std::shared_ptr<const base::Clock> clock;          // null: the process clock
  std::shared_ptr<const base::RandomSource> random;  // null: the process generator (sealing)
  ChallengeIssueLimits challengeLimits;
};

// Wraps the client route table. The returned handler also sets the body
// limit of every path it serves (requestBodyLimit), granted before the body
// is read only to a caller with a live bearer session of its X-Qel-Pub (and,
// for a device-bound session, its current device); a challenge caller keeps
// the ordinary 1 MiB.
base::http::Handler WithAPIVerify(APIVerifyOptions opts, base::http::Handler next);

}  // namespace qel::auth
