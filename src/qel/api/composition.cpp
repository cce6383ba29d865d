#include "qel/api/composition.hpp"

#include <algorithm>
#include <iterator>

namespace qel::api {

namespace {

using namespace std::chrono_literals;

std::unique_ptr<base::KeyedLimiter> limiter(double rate, double burst, int maxKeys, std::chrono::nanoseconds idle) {
  return std::make_unique<base::KeyedLimiter>(rate, burst, maxKeys, idle);
}

}  // namespace

ServerLimiters newServerLimiters() {
  ServerLimiters l;
  l.meshLimit = limiter(10, 100, 10000, 10min);
  l.meshPeerLimit = limiter(2, 20, 100000, 10min);
  l.dhtLimit = limiter(2, 40, 100000, 10min);
  l.identityLimit = limiter(2, 20, 100000, 10min);
  l.catalogLim = limiter(0.5, 20, 100000, 30min);
  l.statusProbeLim = limiter(20, 60, 100000, 30min);
  l.statusImportLim = limiter(0.5, 10, 100000, 30min);
  l.socialLimit = limiter(20, 100, 100000, 10min);
  l.socialByteLimit = limiter(2097152, 8388608, 100000, 10min);
  return l;
}

bool CompositionContext::featureEnabled(std::string_view id) const {
  auto it = features.find(std::string(id));
  return it != features.end() && it->second;
}

std::optional<base::http::Response> CompositionContext::admitSocialRequest(const base::http::Request* r,
                                                                           std::string_view kind, int64_t bytes,
                                                                           const std::vector<std::string>& keys) const {
  return base::http::admitSocialRequest(
      base::http::SocialBudgets{limiters.socialLimit.get(), limiters.socialByteLimit.get(), clock.get()}, r, kind,
      bytes, keys);
}

base::http::SocialAdmission CompositionContext::socialAdmission() const {
  return [this](const base::http::Request& r, std::string_view kind, int64_t bytes,
                const std::vector<std::string>& keys) { return admitSocialRequest(&r, kind, bytes, keys); };
}

ComponentList::~ComponentList() {
  while (!entries_.empty()) entries_.pop_back();
}

void ComponentList::Append(ComponentList&& other) {
  std::move(other.entries_.begin(), other.entries_.end(), std::back_inserter(entries_));
  other.entries_.clear();
}

std::vector<std::unique_ptr<base::Component>> ComponentList::TakeInStartOrder() {
  // Stable: within a stage the order of adding is the start order.
  std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::unique_ptr<base::Component>> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(std::move(e.second));
  entries_.clear();
  return out;
}

}  // namespace qel::api
