/*
 * Judges a received record by rebuilding its envelope from the payload and comparing the two.
 * VerifyDHTRecord picks the payload type from the record type, decodes it under a size limit,
 * passes it to the matching Prepare function and ends in VerifyDHTRecordMetadata, which names the
 * first difference. Host lookups made on the way go through a resolver created for that single
 * call, which counts distinct names. The answers themselves sit in a mutex-guarded cache shared by
 * the calls of one verifier.
 */
#include "qel/mesh/dht/record_verifier.hpp"

#include <map>
#include <mutex>
#include <set>

#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Host answers shared by the verifications of one verifier.
class VerificationHostCache {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr std::chrono::seconds kTTL{60};

  // The addresses are returned as a copy, so the caller holds nothing that points into the map
  // once the lock is released.
  std::optional<std::vector<base::http::IPAddr>> Find(const std::string& host) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(host);
    if (it == entries_.end()) return std::nullopt;
    // The steady clock keeps a wall-clock change from stretching or cutting an entry's life. An
    // entry is already stale at exactly `until`.
    if (std::chrono::steady_clock::now() >= it->second.until) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.addresses;
  }

  void Put(const std::string& host, std::vector<base::http::IPAddr> addresses) {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    // A full cache first drops its stale entries. If all 1024 are still fresh, the first one in
    // host name order goes, because the map is sorted by name and keeps no record of age.
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [&](const auto& e) { return now >= e.second.until; });
      if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    }
    entries_[host] = Entry{std::move(addresses), now + kTTL};
  }

 private:
  struct Entry {
    std::vector<base::http::IPAddr> addresses;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

namespace {

// The resolver of one verification: at most kMaxVerificationHostLookups
// distinct names, each answered from the shared cache or the real resolver.
// Cached names count too, so one record gets one verdict whatever the cache
// holds.
class BoundedVerificationResolver final : public base::http::IPResolver {
 public:
  BoundedVerificationResolver(std::shared_ptr<const base::http::IPResolver> inner,
                              std::shared_ptr<VerificationHostCache> cache)
      : inner_(std::move(inner)), cache_(std::move(cache)) {}

  // The lock covers only the set of names, not the cache or the real lookup, so a slow lookup does
  // not hold up another thread. A name is counted before it is resolved and stays counted if that
  // fails. With 64 names in the set, a repeat of one of them still passes, and a 65th is refused.
  Result<std::vector<base::http::IPAddr>> LookupIPAddr(const Context& ctx, const std::string& host) const override {
    {
      std::lock_guard lk(mu_);
      if (!looked_.contains(host)) {
        if (looked_.size() >= kMaxVerificationHostLookups) return Fail(ErrVerificationLookupBudget);
        looked_.insert(host);
      }
    }
    if (auto hit = cache_->Find(host)) return *hit;
    // A failed lookup returns here, before Put, so failures are not cached and the next call asks
    // the resolver again.
    auto addresses = QEL_TRY(inner_->LookupIPAddr(ctx, host));
    cache_->Put(host, addresses);
    return addresses;
  }

 private:
  std::shared_ptr<const base::http::IPResolver> inner_;
  std::shared_ptr<VerificationHostCache> cache_;
  // Mutable because LookupIPAddr is const in the interface yet has to record the names it has
  // seen.
  mutable std::mutex mu_;
  mutable std::set<std::string> looked_;
};

// The size is tested before parsing, so an oversized body costs no decoding work. A body of
// exactly `limit` bytes passes. `name` only goes into the error text.
template <class Signed>
Result<Signed> DecodePayload(const DHTRecord& record, size_t limit, std::string_view name) {
  if (record.payload.text.size() > limit) return Fail(Error(std::string(name) + " exceeds its encoded body limit"));
  Signed decoded;
  if (auto st = unsea::DecodeStrictJSON(record.payload.text, decoded); !st) {
    return Fail(st.error().Wrap("decode " + std::string(name)));
  }
  return decoded;
}

}  // namespace

ProtocolDHTRecordVerifier::ProtocolDHTRecordVerifier(base::http::EndpointPolicy policy,
                                                     std::shared_ptr<GroupRelayAuthorityResolver> authority)
    : authority_(std::move(authority)), hosts_(std::make_shared<VerificationHostCache>()) {
  validation_.endpointPolicy = std::move(policy);
}

// Leaves authority_ null. The flag alone lets the relay set branch of VerifyDHTRecord go on
// without it.
std::shared_ptr<ProtocolDHTRecordVerifier> ProtocolDHTRecordVerifier::SelfPublished(base::http::EndpointPolicy policy) {
  auto v = std::make_shared<ProtocolDHTRecordVerifier>(std::move(policy));
  v->selfPublished_ = true;
  return v;
}

Status ProtocolDHTRecordVerifier::VerifyDHTRecord(const Context& parent, const DHTRecord& record, MeshTime at) const {
  const MeshTime now = MeshNowOr(at);
  // Checks the envelope's own form first, so a malformed record fails before any decoding or host
  // lookup.
  QEL_CHECK(ValidateDHTRecord(record));
  const Context ctx = parent.WithTimeout(kVerificationTimeout);
  // A copy for each call: the time and the resolver set below belong to this call, and validation_
  // stays unchanged for calls running at the same moment.
  RouteValidationOptions options = validation_;
  options.now = now;
  std::shared_ptr<const base::http::IPResolver> inner =
      options.endpointPolicy.resolver ? options.endpointPolicy.resolver : base::http::SystemIPResolver();
  // A new resolver starts with an empty set, so each call gets the full budget, while hosts_
  // carries answers over from earlier calls.
  options.endpointPolicy.resolver = std::make_shared<BoundedVerificationResolver>(std::move(inner), hosts_);

  DHTRecord rebuilt;
  if (record.recordType == kUserRelayRouteRecordType) {
    auto route = QEL_TRY(DecodePayload<UserRelayRouteRecord>(record, kMaxRoutePayloadBytes, "user relay route"));
    rebuilt = QEL_TRY(PrepareUserRelayRoute(ctx, route, options));
  } else if (record.recordType == kGroupDeliveryRouteRecordType) {
    auto route =
        QEL_TRY(DecodePayload<GroupDeliveryRouteRecord>(record, kMaxRoutePayloadBytes, "group delivery route"));
    rebuilt = QEL_TRY(PrepareGroupDeliveryRoute(ctx, route, options));
  } else if (record.recordType == kGroupRelaySetRecordType) {
    // Tested ahead of the authority, so an oversized set gets the size error even when no
    // authority is present.
    if (record.payload.text.size() > kMaxGroupRelaySetPayloadBytes) {
      return Fail(Error("group relay set exceeds its encoded body limit"));
    }
    if (!authority_ && !selfPublished_) {
      return Fail(Error::Wrapped(std::string(ErrGroupRelayAuthorityUnavailable.text) + " for GroupRelaySetRecordV1",
                                 Error(ErrGroupRelayAuthorityUnavailable)));
    }
    auto set = QEL_TRY(DecodePayload<GroupRelaySetRecord>(record, kMaxGroupRelaySetPayloadBytes, "group relay set"));
    // Self-published: the owner's signature is still required below, only
    // the owner is the publisher's word.
    std::string owner = selfPublished_
                            ? record.publisher
                            : QEL_TRY(authority_->ResolveGroupRelayOwner(ctx, set), "resolve current group owner");
    // The owner is brought to canonical form before the comparison, so another spelling of the
    // same key in the authority's answer does not cause a mismatch. The publisher must equal the
    // canonical text exactly.
    auto canonical = unsea::CanonicalPublicKey(owner);
    if (!canonical) return Fail(Error("current group owner is invalid"));
    if (record.publisher != *canonical) {
      return Fail(Error("DHT group relay publisher does not match current group owner"));
    }
    // The lease state cannot come from the payload, so the received one is passed in. The final
    // comparison then requires it to equal the state that the rebuild returns.
    rebuilt = QEL_TRY(PrepareGroupRelaySetWithLeaseState(ctx, record.groupRelayLeaseState, *canonical, set, options));
  } else {
    return Fail(ErrUnsupportedDHTRecordType);
  }
  return VerifyDHTRecordMetadata(record, rebuilt);
}

// The order of the checks decides which error a record with several differences reports: the type
// comes first, the lease state last.
Status VerifyDHTRecordMetadata(const DHTRecord& received, const DHTRecord& rebuilt) {
  if (received.recordType != rebuilt.recordType) return Fail(Error("DHT record type does not match its payload"));
  if (received.key != rebuilt.key) return Fail(Error("DHT record key does not match its payload"));
  if (!base::ConstantTimeEqual(received.valueHash, rebuilt.valueHash)) {
    return Fail(Error("DHT record value hash does not match its payload"));
  }
  if (received.version != rebuilt.version) return Fail(Error("DHT record version does not match its payload"));
  if (received.expiresAt != rebuilt.expiresAt) return Fail(Error("DHT record expiry does not match its payload"));
  if (received.publisher != rebuilt.publisher) {
    return Fail(Error("DHT record publisher does not match its payload authority"));
  }
  if (received.groupRelayLeaseStateHash != rebuilt.groupRelayLeaseStateHash) {
    return Fail(Error("DHT group relay lease state hash does not match its proof set"));
  }
  if (received.groupRelayLeaseState != rebuilt.groupRelayLeaseState) {
    return Fail(Error("DHT group relay lease state does not match its canonical proof set"));
  }
  return base::Ok();
}

}  // namespace qel::mesh::dht
