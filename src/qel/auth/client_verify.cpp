#include "qel/auth/client_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/json/json.hpp"
#include "qel/config/env.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::auth {
namespace {

using base::http::appendServerTiming;
using base::http::badRequest;
using base::http::ErrRequestBodyTooLarge;
using base::http::extractOwnerPubFromPath;
using base::http::Handler;
using base::http::Identity;
using base::http::internalError;
using base::http::isGroupV2PubPath;
using base::http::kAuthDurationContextKey;
using base::http::kIdentityContextKey;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::storeFailure;
using base::http::tooManyRequests;
using base::http::unauthorized;
using base::http::writeJSON;

// The sealed code as the client receives it.
struct SealedCode {
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
};
QEL_JSON(SealedCode, ciphertext, iv, sender, timestamp)

struct ChallengeEnvelope {
  std::string type = "challenge";
  std::string challengeId;
  SealedCode challenge;
};
QEL_JSON(ChallengeEnvelope, type, challengeId, challenge)

std::string trimmedHeader(const Request& r, std::string_view name) {
  return std::string(config::TrimSpace(r.headers.Get(name)));
}

bool startsWithBearer(std::string_view h) {
  static constexpr std::string_view kScheme = "bearer ";
  if (h.size() < kScheme.size()) return false;
  return base::http::EqualFold(h.substr(0, kScheme.size()), kScheme);
}

// Loopback callers share the machine (local tools, load drivers, a proxy
// whose forwarding is not trusted): one bucket for all of them would refuse
// ordinary clients, so the per-address bound leaves them out. Only a real
// loopback connection counts: a forwarded address is text a client chose.
bool fromLoopback(const ClientAddress& addr) {
  if (addr.forwarded) return false;
  auto ip = base::http::IPAddr::Parse(addr.ip);
  return ip && ip->IsLoopback();
}

class Verifier {
 public:
  Verifier(APIVerifyOptions opts, Handler next)
      : opts_(std::move(opts)), next_(std::move(next)), issued_(opts_.challengeLimits) {
    if (!opts_.clock) opts_.clock = base::DefaultClock();
    if (!opts_.random) opts_.random = base::DefaultRandom();
  }

  Reply Serve(Request& r) const {
    const auto t0 = std::chrono::steady_clock::now();
    if (!r.path.starts_with("/api/") || r.path == "/api/secure/request" || r.path == "/api/secure/verify" ||
        r.method == "OPTIONS") {
      return next_(r);
    }
    if (isGroupV2PubPath(r.path)) r.response_headers.Set("Cache-Control", "no-store");

    const std::string pub = trimmedHeader(r, "X-Qel-Pub");
    if (pub.empty()) return badRequest("missing X-Qel-Pub");

    const ClientAddress caller = opts_.clientAddress ? opts_.clientAddress(r) : ClientAddress{};
    const std::string& ip = caller.ip;
    const int64_t t1 = opts_.clock->NowMillis();
    if (opts_.authFails) {
      if (auto [banned, until] = opts_.authFails->isBanned(ip, t1); banned) return tooManyRequests(banMessage(until));
    }

    // Bearer session. Anything but a live session of this very key falls
    // through to a challenge without counting a failure.
    const std::string token = bearerToken(r);
    if (!token.empty()) {
      auto found = session(r, token, pub);
      // A failed lookup is the store's failure, never the caller's.
      if (!found) return storeFailure(found.error());
      if (const auto& s = *found) {
        Identity id{pub, true, false, {}, {}};
        if (!s->deviceID.empty()) {
          if (!deviceBound(r, *s, t1)) {
            opts_.sessions->del(r.ctx, token);
            fail(ip, t1);
            return unauthorized("device_session_binding_invalid");
          }
          id.deviceBound = true;
          id.deviceID = s->deviceID;
          id.credentialHash = s->credentialHash;
        }
        return admit(r, std::move(id), ip, t1, t0);
      }
    }

    auto body = readAndRestoreBody(r);
    if (!body) return badRequest(body.error());
    const std::string reqSig = buildReqSig(r, *body);

    const std::string challengeID = trimmedHeader(r, "X-Qel-Challenge-Id");
    const std::string code = trimmedHeader(r, "X-Qel-Code");
    if (!challengeID.empty() && !code.empty()) {
      base::Result<std::optional<ChallengeEntry>> found = std::nullopt;
      if (opts_.challenges) found = opts_.challenges->get(r.ctx, challengeID);
      // A store that cannot answer counts nothing toward a ban.
      if (!found) return storeFailure(found.error());
      const std::optional<ChallengeEntry>& entry = *found;
      if (!entry) return refuse(ip, t1, "challenge_not_found");
      if (entry->expiresAt < t1) {
        opts_.challenges->del(r.ctx, challengeID);
        return refuse(ip, t1, "challenge_expired");
      }
      if (entry->pub != pub) return refuse(ip, t1, "challenge_pub_mismatch");
      if (entry->reqSig != reqSig) return refuse(ip, t1, "challenge_request_mismatch");
      // A wrong code leaves the challenge open until it expires.
      if (!base::ConstantTimeEqual(base::Sha256Hex(code), entry->code)) return refuse(ip, t1, "invalid_code");
      // One challenge admits one request: of concurrent identical answers
      // only the one whose delete removed the row goes on.
      auto consumed = opts_.challenges->consume(r.ctx, challengeID);
      if (!consumed) return storeFailure(consumed.error());
      if (!*consumed) return refuse(ip, t1, "challenge_not_found");
      return admit(r, Identity{pub, false, false, {}, {}}, ip, t1, t0);
    }

    if (!opts_.challenges) return internalError();
    // Each challenge stores its request signature until it expires: the
    // target it binds and how many one address may ask for are bounded.
    if (r.path.size() + 1 + r.raw_query.size() > opts_.challengeLimits.maxTarget) {
      return base::http::uriTooLong("request target too long");
    }
    if (!fromLoopback(caller) && !issued_.Allow(ip, ChallengeIssueLimiter::TimePoint(std::chrono::milliseconds(t1)))) {
      Response limited = tooManyRequests("challenge_rate_limited");
      limited.headers.Set("Retry-After", "1");
      return limited;
    }
    auto issued = opts_.challenges->create(r.ctx, pub, reqSig);
    if (!issued) return storeFailure(issued.error());
    auto sealed = unsea::EncryptMessageWithMeta(issued->code, pub, *opts_.random, *opts_.clock);
    if (!sealed) {
      opts_.challenges->del(r.ctx, issued->id);
      return badRequest(sealed.error());
    }
    ChallengeEnvelope env;
    env.challengeId = issued->id;
    env.challenge = SealedCode{sealed->ciphertext, sealed->iv, sealed->sender, sealed->timestamp};
    Response resp = writeJSON(401, env);
    appendServerTiming(resp, "auth_challenge", std::chrono::steady_clock::now() - t0);
    resp.headers.Set("Cache-Control", "no-store");
    return resp;
  }

  // The path's large body limit for a caller whose bearer session passes
  // from the headers alone; the ordinary limit for everyone else (a
  // challenge binds the body's digest, so it cannot be checked before the
  // body). Nothing is counted or changed here: the request is verified in
  // full once its body is read.
  size_t GrantBodyLimit(const Request& head) const {
    const size_t limit = requestBodyLimit(head.path);
    const std::string pub = trimmedHeader(head, "X-Qel-Pub");
    const std::string token = bearerToken(head);
    if (limit <= base::http::kDefaultBodyLimit || pub.empty() || token.empty()) return base::http::kDefaultBodyLimit;
    const int64_t now = opts_.clock->NowMillis();
    if (opts_.authFails) {
      const ClientAddress caller = opts_.clientAddress ? opts_.clientAddress(head) : ClientAddress{};
      if (opts_.authFails->isBanned(caller.ip, now).first) return base::http::kDefaultBodyLimit;
    }
    auto found = session(head, token, pub);
    if (!found || !*found) return base::http::kDefaultBodyLimit;
    if (!(*found)->deviceID.empty() && !deviceBound(head, **found, now)) return base::http::kDefaultBodyLimit;
    return limit;
  }

 private:
  std::string bearerToken(const Request& r) const {
    const std::string authz = trimmedHeader(r, "Authorization");
    if (!startsWithBearer(authz) || !opts_.sessions) return {};
    return std::string(config::TrimSpace(std::string_view(authz).substr(7)));
  }

  // The live session of the token when it belongs to pub.
  base::Result<std::optional<SessionEntry>> session(const Request& r, std::string_view token,
                                                    std::string_view pub) const {
    auto found = opts_.sessions->get(r.ctx, token);
    if (!found) return base::Fail(found.error());
    if (*found && (*found)->pub != pub) return std::optional<SessionEntry>();
    return found;
  }

  // A device-bound session serves only its device, while its credential is
  // the device's current one.
  bool deviceBound(const Request& r, const SessionEntry& s, int64_t now) const {
    return trimmedHeader(r, "X-Qel-Device-Id") == s.deviceID &&
           currentDeviceSessionBinding(opts_.deviceCredentials, r.ctx, now, s.pub, s.deviceID, s.credentialHash);
  }

  void fail(const std::string& ip, int64_t t1) const {
    if (opts_.authFails) opts_.authFails->recordFailure(ip, t1);
  }

  Response refuse(const std::string& ip, int64_t t1, std::string_view message) const {
    fail(ip, t1);
    return unauthorized(message);
  }

  Reply admit(Request& r, Identity id, const std::string& ip, int64_t t1,
              std::chrono::steady_clock::time_point t0) const {
    if (opts_.authFails) opts_.authFails->reset(ip, t1);
    const std::string pub = id.pub;
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    r.ctx = r.ctx.WithValue(kIdentityContextKey, std::move(id)).WithValue(kAuthDurationContextKey, took);
    // Writes go only into the caller's own tree; no failure is counted.
    if (isMutationMethod(r.method)) {
      std::string owner = extractOwnerPubFromPath(r.path);
      if (!owner.empty() && owner != pub) return unauthorized("owner_pub_mismatch");
    }
    return next_(r);
  }

  APIVerifyOptions opts_;
  Handler next_;
  mutable ChallengeIssueLimiter issued_;  // challenges issued per client address
};

}  // namespace

ChallengeIssueLimiter::ChallengeIssueLimiter(const ChallengeIssueLimits& limits)
    : limits_(limits),
      // Room for a /64 and its /48 at least, so one never evicts the other.
      max_(static_cast<size_t>(std::max(limits.maxAddresses, 2))),
      relay_{"", limits.relayBurst, TimePoint{}, limits.relayPerSecond, limits.relayBurst} {}

std::string ChallengeIssueLimiter::GroupKey(std::string_view ip) {
  std::string key = clientAddressGroup(ip);
  return key.empty() ? std::string("unknown") : key;
}

void ChallengeIssueLimiter::Bucket::Refill(TimePoint now) {
  if (lastSeen == TimePoint{}) {
    lastSeen = now;
    return;
  }
  if (auto elapsed = now - lastSeen; elapsed > elapsed.zero()) {
    tokens = std::min(burst, tokens + std::chrono::duration<double>(elapsed).count() * rate);
    lastSeen = now;  // a clock that steps back neither refills nor rewinds
  }
}

ChallengeIssueLimiter::Bucket& ChallengeIssueLimiter::TouchLocked(std::string key, double rate, double burst,
                                                                  TimePoint now) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    // A full table forgets its least recently seen client rather than
    // refusing a new one.
    if (lru_.size() >= max_) {
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Bucket{std::move(key), burst, now, rate, burst});
    it = index_.emplace(lru_.front().key, lru_.begin()).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  Bucket& b = *it->second;
  b.Refill(now);
  return b;
}

bool ChallengeIssueLimiter::Allow(std::string_view ip, TimePoint now) {
  std::string key = GroupKey(ip);
  std::string key48;
  if (key.ends_with("/64")) key48 = clientAddressGroup(ip, 48);
  std::lock_guard lk(mu_);
  std::vector<Bucket*> buckets{&TouchLocked(std::move(key), limits_.perSecond, limits_.burst, now)};
  if (!key48.empty()) buckets.push_back(&TouchLocked(std::move(key48), limits_.perSecond48, limits_.burst48, now));
  relay_.Refill(now);
  buckets.push_back(&relay_);
  for (const Bucket* b : buckets) {
    if (b->tokens < 1) return false;
  }
  for (Bucket* b : buckets) b->tokens -= 1;
  return true;
}

size_t ChallengeIssueLimiter::Tracked() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

size_t requestBodyLimit(std::string_view path) {
  if (path == "/api/mesh/v1/groups/operations" || path == "/api/mesh/v1/groups/transit") return kLargeBodyLimit;
  if (!isGroupV2PubPath(path)) return base::http::kDefaultBodyLimit;
  // The Group V2 routes as their switch tells them apart: the segments
  // after "groups/v2".
  auto pub = base::http::splitPubPath(path);
  if (!pub || pub->segments.size() < 3) return base::http::kDefaultBodyLimit;
  const std::span<const std::string> rest = std::span<const std::string>(pub->segments).subspan(2);
  if (rest[0].empty() || rest[0] == "device-credentials") return base::http::kDefaultBodyLimit;
  if (rest.size() == 1) {
    if (rest[0] == "operations") return kLargeBodyLimit;
    if (rest[0] == "home-identity" || rest[0] == "delivery-route") return base::http::kDefaultBodyLimit;
    return kGroupControlBodyLimit;  // creation
  }
  if (rest.size() == 2) {
    if (rest[1] == "control" || rest[1] == "relay-lease") return kGroupControlBodyLimit;
    if (rest[1] == "joins") return kGroupJoinBodyLimit;
  }
  return base::http::kDefaultBodyLimit;
}

base::Result<std::string_view> readAndRestoreBody(const Request& r) {
  if (r.body_too_large || r.body.size() > requestBodyLimit(r.path)) return base::Fail(ErrRequestBodyTooLarge);
  return std::string_view(r.body);
}

std::string buildReqSig(const Request& r, std::string_view body) {
  return fmt::format("{} {}?{} {}", r.method, r.path, r.raw_query, base::Sha256Hex(body));
}

bool isMutationMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Handler withAPIVerify(APIVerifyOptions opts, Handler next) {
  auto v = std::make_shared<const Verifier>(std::move(opts), std::move(next));
  return Handler([v](Request& r) { return v->Serve(r); },
                 [](const Request& head) { return requestBodyLimit(head.path); })
      .WithHeadCheck([v](const Request& head) { return v->GrantBodyLimit(head); });
}

}  // namespace qel::auth
