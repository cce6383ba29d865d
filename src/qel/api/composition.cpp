/*
 * Implements what the composers share: the rate limiters, the context's per-request decisions and
 * the list that owns components. The request helpers derive a client address through the trusted
 * proxies, and social admission draws on two of the limiters. The list collects components by
 * stage, then gives them up in start order or destroys them last to first.
 */
#include "qel/api/composition.hpp"

#include <algorithm>
#include <iterator>

namespace qel::api {

namespace {

using namespace std::chrono_literals;

std::unique_ptr<base::KeyedLimiter> Limiter(double rate, double burst, int maxKeys, std::chrono::nanoseconds idle) {
  return std::make_unique<base::KeyedLimiter>(rate, burst, maxKeys, idle);
}

}  // namespace

ServerLimiters NewServerLimiters() {
  ServerLimiters l;
  l.meshLimit = Limiter(10, 100, 10000, 10min);
  l.meshPeerLimit = Limiter(2, 20, 100000, 10min);
  l.dhtLimit = Limiter(2, 40, 100000, 10min);
  l.identityLimit = Limiter(2, 20, 100000, 10min);
  // Refill is slow against the burst: an emptied bucket needs 20 / 0.5 = 40 of the rate's time
  // units to fill, where meshLimit needs 100 / 10 = 10.
  l.catalogLim = Limiter(0.5, 20, 100000, 30min);
  l.statusProbeLim = Limiter(20, 60, 100000, 30min);
  l.statusImportLim = Limiter(0.5, 10, 100000, 30min);
  l.socialLimit = Limiter(20, 100, 100000, 10min);
  l.socialByteLimit = Limiter(2097152, 8388608, 100000, 10min);
  return l;
}

bool CompositionContext::FeatureEnabled(std::string_view id) const {
  // Uses find because the method is const and a lookup must not add the flag.
  auto it = features.find(std::string(id));
  return it != features.end() && it->second;
}

std::string CompositionContext::WorkerTurn(const base::http::Request& r) const {
  std::string turn = ClientIP(r);
  // By the path alone any address would have a second turn: a caller
  // without a peer session verified here takes its transit in its own.
  if (r.path == "/api/mesh/v1/groups/transit" && peerAuth && peerAuth->PresentsVerifiedSession(r, clock->NowMillis())) {
    turn += " transit";
  }
  return turn;
}

std::string CompositionContext::CountedClientAddress(const base::http::Request& r) const {
  auth::ClientAddress a = clientAddress(r);
  if (!a.forwarded) {
    // Without a forwarded address, an address that does not parse is also left uncounted; a
    // forwarded one is returned without these checks.
    auto ip = base::http::IPAddr::Parse(a.ip);
    if (!ip || ip->IsLoopback() || trustedProxies.Contains(a.ip)) return {};
  }
  return std::move(a.ip);
}

std::optional<base::http::Response> CompositionContext::AdmitSocialRequest(const base::http::Request* r,
                                                                           std::string_view kind, int64_t bytes,
                                                                           const std::vector<std::string>& keys) const {
  // The qualification is needed: inside the class the bare name finds this method, not the free
  // function.
  return base::http::AdmitSocialRequest(
      base::http::SocialBudgets{limiters.socialLimit.get(), limiters.socialByteLimit.get(), clock.get()}, r, kind,
      bytes, keys);
}

base::http::SocialAdmission CompositionContext::socialAdmission() const {
  // Captures this, so the context must outlive each copy; all copies spend from the same two
  // budgets.
  return [this](const base::http::Request& r, std::string_view kind, int64_t bytes,
                const std::vector<std::string>& keys) { return AdmitSocialRequest(&r, kind, bytes, keys); };
}

// The explicit loop fixes the order, which a vector's own destructor does not promise.
ComponentList::~ComponentList() {
  while (!entries_.empty()) entries_.pop_back();
}

void ComponentList::Append(ComponentList&& other) {
  std::move(other.entries_.begin(), other.entries_.end(), std::back_inserter(entries_));
  // Moving leaves null pointers behind; clearing keeps them from being handed out later as
  // components.
  other.entries_.clear();
}

// Sorts by the enum's declaration order: components added as kDiscovery, kMessaging, kDelivery
// come out as kMessaging, kDelivery, kDiscovery. Ownership passes to the caller.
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
