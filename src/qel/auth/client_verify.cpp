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

using base::http::AppendServerTiming;
using base::http::BadRequest;
using base::http::ErrRequestBodyTooLarge;
using base::http::ExtractOwnerPubFromPath;
using base::http::Handler;
using base::http::Identity;
using base::http::InternalError;
using base::http::IsGroupV2PubPath;
using base::http::kAuthDurationContextKey;
using base::http::kIdentityContextKey;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::StoreFailure;
using base::http::TooManyRequests;
using base::http::Unauthorized;
using base::http::WriteJSON;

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

std::string TrimmedHeader(const Request& r, std::string_view name) {
  return std::string(config::TrimSpace(r.headers.Get(name)));
}

bool StartsWithBearer(std::string_view h) {
  static constexpr std::string_view kScheme = "bearer ";
  if (h.size() < kScheme.size()) return false;
  return base::http::EqualFold(h.substr(0, kScheme.size()), kScheme);
}

// Loopback callers share the machine (local tools, load drivers, a proxy
// whose forwarding is not trusted): one bucket for all of them would refuse
// ordinary clients, so the per-address bound leaves them out. Only a real
// loopback connection counts: a forwarded address is text a client chose.
bool FromLoopback(const ClientAddress& addr) {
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
    if (IsGroupV2PubPath(r.path)) r.responseHeaders.Set("Cache-Control", "no-store");

    const std::string pub = TrimmedHeader(r, "X-Qel-Pub");
    if (pub.empty()) return BadRequest("missing X-Qel-Pub");

    const ClientAddress caller = opts_.clientAddress ? opts_.clientAddress(r) : ClientAddress{};
    const std::string& ip = caller.ip;
    const int64_t t1 = opts_.clock->NowMillis();
    if (opts_.authFails) {
      if (auto [banned, until] = opts_.authFails->IsBanned(ip, t1); banned) return TooManyRequests(BanMessage(until));
    }

    // Bearer session. Anything but a live session of this very key falls
    // through to a challenge without counting a failure.
    const std::string token = BearerToken(r);
    if (!token.empty()) {
      auto found = session(r, token, pub);
      // A failed lookup is the store's failure, never the caller's.
      if (!found) return StoreFailure(found.error());
      if (const auto& s = *found) {
        Identity id{pub, true, false, {}, {}};
        if (!s->deviceID.empty()) {
          auto bound = DeviceBound(r, *s, t1);
          // A credential store that could not answer says nothing about the
          // session: it is kept, and nothing is counted against the caller.
          if (!bound) return StoreFailure(bound.error());
          if (!*bound) {
            opts_.sessions->Del(r.ctx, token);
            fail(ip, t1);
            return Unauthorized("device_session_binding_invalid");
          }
          id.deviceBound = true;
          id.deviceID = s->deviceID;
          id.credentialHash = s->credentialHash;
        }
        return Admit(r, std::move(id), ip, t1, t0);
      }
    }

    auto body = ReadAndRestoreBody(r);
    if (!body) return BadRequest(body.error());
    const std::string reqSig = BuildReqSig(r, *body);

    const std::string challengeID = TrimmedHeader(r, "X-Qel-Challenge-Id");
    const std::string code = TrimmedHeader(r, "X-Qel-Code");
    if (!challengeID.empty() && !code.empty()) {
      base::Result<std::optional<ChallengeEntry>> found = std::nullopt;
      if (opts_.challenges) found = opts_.challenges->get(r.ctx, challengeID);
      // A store that cannot answer counts nothing toward a ban.
      if (!found) return StoreFailure(found.error());
      const std::optional<ChallengeEntry>& entry = *found;
      if (!entry) return Refuse(ip, t1, "challenge_not_found");
      if (entry->expiresAt < t1) {
        opts_.challenges->Del(r.ctx, challengeID);
        return Refuse(ip, t1, "challenge_expired");
      }
      if (entry->pub != pub) return Refuse(ip, t1, "challenge_pub_mismatch");
      if (entry->reqSig != reqSig) return Refuse(ip, t1, "challenge_request_mismatch");
      // A wrong code leaves the challenge open until it expires.
      if (!base::ConstantTimeEqual(base::Sha256Hex(code), entry->code)) return Refuse(ip, t1, "invalid_code");
      // One challenge admits one request: of concurrent identical answers
      // only the one whose delete removed the row goes on.
      auto consumed = opts_.challenges->Consume(r.ctx, challengeID);
      if (!consumed) return StoreFailure(consumed.error());
      if (!*consumed) return Refuse(ip, t1, "challenge_not_found");
      return Admit(r, Identity{pub, false, false, {}, {}}, ip, t1, t0);
    }

    if (!opts_.challenges) return InternalError();
    // Each challenge stores its request signature until it expires: the
    // target it binds and how many one address may ask for are bounded.
    if (r.path.size() + 1 + r.rawQuery.size() > opts_.challengeLimits.maxTarget) {
      return base::http::UriTooLong("request target too long");
    }
    if (!FromLoopback(caller) && !issued_.Allow(ip, ChallengeIssueLimiter::TimePoint(std::chrono::milliseconds(t1)))) {
      Response limited = TooManyRequests("challenge_rate_limited");
      limited.headers.Set("Retry-After", "1");
      return limited;
    }
    auto issued = opts_.challenges->Create(r.ctx, pub, reqSig);
    if (!issued) return StoreFailure(issued.error());
    auto sealed = unsea::EncryptMessageWithMeta(issued->code, pub, *opts_.random, *opts_.clock);
    if (!sealed) {
      opts_.challenges->Del(r.ctx, issued->id);
      return BadRequest(sealed.error());
    }
    ChallengeEnvelope env;
    env.challengeId = issued->id;
    env.challenge = SealedCode{sealed->ciphertext, sealed->iv, sealed->sender, sealed->timestamp};
    Response resp = WriteJSON(401, env);
    AppendServerTiming(resp, "auth_challenge", std::chrono::steady_clock::now() - t0);
    resp.headers.Set("Cache-Control", "no-store");
    return resp;
  }

  // The path's large body limit for a caller whose bearer session passes
  // from the headers alone; the ordinary limit for everyone else (a
  // challenge binds the body's digest, so it cannot be checked before the
  // body). Nothing is counted or changed here: the request is verified in
  // full once its body is read.
  size_t GrantBodyLimit(const Request& head) const {
    const size_t limit = RequestBodyLimit(head.path);
    const std::string pub = TrimmedHeader(head, "X-Qel-Pub");
    const std::string token = BearerToken(head);
    if (limit <= base::http::kDefaultBodyLimit || pub.empty() || token.empty()) return base::http::kDefaultBodyLimit;
    const int64_t now = opts_.clock->NowMillis();
    if (opts_.authFails) {
      const ClientAddress caller = opts_.clientAddress ? opts_.clientAddress(head) : ClientAddress{};
      if (opts_.authFails->IsBanned(caller.ip, now).first) return base::http::kDefaultBodyLimit;
    }
    auto found = session(head, token, pub);
    if (!found || !*found) return base::http::kDefaultBodyLimit;
    if (!(*found)->deviceID.empty()) {
      auto bound = DeviceBound(head, **found, now);
      if (!bound || !*bound) return base::http::kDefaultBodyLimit;
    }
    return limit;
  }

 private:
  std::string BearerToken(const Request& r) const {
    const std::string authz = TrimmedHeader(r, "Authorization");
    if (!StartsWithBearer(authz) || !opts_.sessions) return {};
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
  base::Result<bool> DeviceBound(const Request& r, const SessionEntry& s, int64_t now) const {
    if (TrimmedHeader(r, "X-Qel-Device-Id") != s.deviceID) return false;
    return CheckDeviceSessionBinding(opts_.deviceCredentials, r.ctx, now, s.pub, s.deviceID, s.credentialHash);
  }

  void fail(const std::string& ip, int64_t t1) const {
    if (opts_.authFails) opts_.authFails->RecordFailure(ip, t1);
  }

  Response Refuse(const std::string& ip, int64_t t1, std::string_view message) const {
    fail(ip, t1);
    return Unauthorized(message);
  }

  Reply Admit(Request& r, Identity id, const std::string& ip, int64_t t1,
              std::chrono::steady_clock::time_point t0) const {
    if (opts_.authFails) opts_.authFails->reset(ip, t1);
    const std::string pub = id.pub;
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    r.ctx = r.ctx.WithValue(kIdentityContextKey, std::move(id)).WithValue(kAuthDurationContextKey, took);
    // Writes go only into the caller's own tree; no failure is counted.
    if (IsMutationMethod(r.method)) {
      std::string owner = ExtractOwnerPubFromPath(r.path);
      if (!owner.empty() && owner != pub) return Unauthorized("owner_pub_mismatch");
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
  std::string key = ClientAddressGroup(ip);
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
  if (key.ends_with("/64")) key48 = ClientAddressGroup(ip, 48);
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

size_t RequestBodyLimit(std::string_view path) {
  if (path == "/api/mesh/v1/groups/operations" || path == "/api/mesh/v1/groups/transit") return kLargeBodyLimit;
  if (!IsGroupV2PubPath(path)) return base::http::kDefaultBodyLimit;
  // The Group V2 routes as their switch tells them apart: the segments
  // after "groups/v2".
  auto pub = base::http::SplitPubPath(path);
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

base::Result<std::string_view> ReadAndRestoreBody(const Request& r) {
  if (r.bodyTooLarge || r.body.size() > RequestBodyLimit(r.path)) return base::Fail(ErrRequestBodyTooLarge);
  return std::string_view(r.body);
}

std::string BuildReqSig(const Request& r, std::string_view body) {
  return fmt::format("{} {}?{} {}", r.method, r.path, r.rawQuery, base::Sha256Hex(body));
}

bool IsMutationMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

Handler WithAPIVerify(APIVerifyOptions opts, Handler next) {
  auto v = std::make_shared<const Verifier>(std::move(opts), std::move(next));
  return Handler([v](Request& r) { return v->Serve(r); },
                 [](const Request& head) { return RequestBodyLimit(head.path); })
      .WithHeadCheck([v](const Request& head) { return v->GrantBodyLimit(head); });
}

}  // namespace qel::auth
