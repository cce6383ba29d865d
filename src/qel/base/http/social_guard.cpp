/*
 * Turns a request into a list of budget keys and charges each in turn until one is refused. A
 * refusal becomes a finished 429 answer, and an empty result means admitted. The limiters hold all
 * the state; these functions keep none.
 */
#include "qel/base/http/social_guard.hpp"

#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"

namespace qel::base::http {

std::vector<std::string> SocialBudgetKeys(const base::http::Request* r, std::string_view kind,
                                          const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size() + 1);
  for (const auto& key : keys) {
    std::string_view k = base::TrimSpace(key);
    if (k.empty()) continue;
    out.push_back(std::string(kind) + ":" + std::string(k));
  }
  if (r != nullptr) {
    // The TCP peer only: forwarding headers are the caller's to choose.
    std::string ip = RemoteAddressIP(r);
    // An address that does not parse yields kind ":ip:unknown", which is a different budget from
    // the kind ":unknown" used below when there are no keys at all.
    if (!ip.empty()) out.push_back(std::string(kind) + ":ip:" + ip);
  }
  if (out.empty()) out.push_back(std::string(kind) + ":unknown");
  return out;
}

std::optional<base::http::Response> AdmitSocialRequest(const SocialBudgets& budgets, const base::http::Request* r,
                                                       std::string_view kind, int64_t bytes,
                                                       const std::vector<std::string>& keys) {
  const base::Clock& clock = budgets.clock != nullptr ? *budgets.clock : *base::DefaultClock();
  // One reading for every key of the request.
  const KeyedLimiter::TimePoint now = FromUnixMilli(clock.NowMillis());
  // Both budgets of a key are charged before the next key. A byte refusal therefore comes after
  // that key's request token is already spent. Repeated keys are charged once per occurrence.
  for (const auto& key : SocialBudgetKeys(r, kind, keys)) {
    if (budgets.requests != nullptr && !budgets.requests->AllowN(key, now, 1)) {
      return WriteSocialRateLimitProblem(kSocialRateLimitedCode);
    }
    if (bytes > 0 && budgets.bytes != nullptr && !budgets.bytes->AllowN(key, now, static_cast<double>(bytes))) {
      return WriteSocialRateLimitProblem(kSocialByteQuotaExceededCode);
    }
  }
  return std::nullopt;
}

base::http::Response WriteSocialRateLimitProblem(std::string_view code) {
  // The 1000 ms in the body and the "1" second in the header state the same delay, so change them
  // together.
  base::http::Response resp = ProblemReply(429, code, "Retry the social operation later.", 1000);
  resp.headers.Set("Retry-After", "1");
  return resp;
}

}  // namespace qel::base::http
