#pragma once

// The abuse guard of the social operations (direct messages, friend
// controls, profiles, identity publication and resolution, envelope ingress
// and forwarding). Per operation kind it spends one request token and the
// request's bytes on every key the caller names and on the caller's TCP peer
// address, and refuses with 429 as soon as one budget is exhausted.
//
// Budget keys are kind ":" key, kind ":ip:" address, or kind ":unknown"
// when neither gives one. Tokens taken for earlier keys stay spent when a
// later key is refused.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/keyed_limiter.hpp"

namespace qel::base::http {

// The guard as the routes of the social operations see it: nullopt admits
// the request; otherwise the 429 answer it made. An empty function admits
// everything. kind names the operation ("legacy-dm"); keys are what the
// caller names (owner, peer), charged before the caller's address.
using SocialAdmission = std::function<std::optional<base::http::Response>(
    const base::http::Request& r, std::string_view kind, int64_t bytes, const std::vector<std::string>& keys)>;

inline constexpr std::string_view kSocialRateLimitedCode = "rate_limited";
inline constexpr std::string_view kSocialByteQuotaExceededCode = "byte_quota_exceeded";

// The hub's two social budgets; a missing limiter is not consulted.
struct SocialBudgets {
  KeyedLimiter* requests = nullptr;    // socialLimit: one token per request
  KeyedLimiter* bytes = nullptr;       // socialByteLimit: one token per byte
  const base::Clock* clock = nullptr;  // null: the process clock
};

// The limiter keys in the order they are charged.
std::vector<std::string> SocialBudgetKeys(const base::http::Request* r, std::string_view kind,
                                          const std::vector<std::string>& keys);

// Nothing when admitted; otherwise the complete 429 answer.
std::optional<base::http::Response> AdmitSocialRequest(const SocialBudgets& budgets, const base::http::Request* r,
                                                       std::string_view kind, int64_t bytes,
                                                       const std::vector<std::string>& keys);

// Retry-After "1" and the retryable problem with the code.
base::http::Response WriteSocialRateLimitProblem(std::string_view code);

}  // namespace qel::base::http
