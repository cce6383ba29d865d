#pragma once

// The check of every DHT record that reaches this relay from elsewhere (a
// record another relay asks it to store, one a lookup finds, one read
// through the DHT): the envelope's members are only the sender's claims, so
// the verifier decodes the payload as the type the envelope names,
// validates the signed record at the verification time, rebuilds from it
// the envelope this relay would publish and requires the received one to
// agree member by member.
//
// Records name relay hosts, and validating them resolves those names. One
// verification looks at most kMaxVerificationHostLookups distinct names
// within kVerificationTimeout, cached or not, so its verdict does not depend
// on the cache; answers are shared between verifications for a minute, so a
// peer cannot make this relay resolve without bound.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/dht/dht_record.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrGroupRelayAuthorityUnavailable{"group relay authority resolver is unavailable"};
inline constexpr base::ErrorCode ErrVerificationLookupBudget{
    "DHT record verification exceeds its relay host lookup budget"};

inline constexpr size_t kMaxVerificationHostLookups = 64;
inline constexpr std::chrono::seconds kVerificationTimeout{10};

// The one operation every user of verification holds.
class DHTRecordVerifier {
 public:
  virtual ~DHTRecordVerifier() = default;
  // Nothing when the record is genuine and valid at `now` (zero: the
  // current time).
  virtual base::Status VerifyDHTRecord(const base::Context& ctx, const DHTRecord& record, MeshTime now) const = 0;
};

// The source of a group's current owner (the Group V2 authority store).
class GroupRelayAuthorityResolver {
 public:
  virtual ~GroupRelayAuthorityResolver() = default;
  virtual base::Result<std::string> ResolveGroupRelayOwner(const base::Context& ctx,
                                                           const GroupRelaySetRecord& set) = 0;
};

class VerificationHostCache;

class ProtocolDHTRecordVerifier final : public DHTRecordVerifier {
 public:
  // Only the endpoint policy of `validation` is kept; the time is each
  // call's and the skew the validators' default.
  explicit ProtocolDHTRecordVerifier(base::http::EndpointPolicy policy,
                                     std::shared_ptr<GroupRelayAuthorityResolver> authority = nullptr);

  // A verifier for a relay's first contact with a group it has not met:
  // a group relay set counts as genuine when its publisher signed it as
  // owner, whoever the group's owner is. Only the relay-set resolver's
  // lookup uses it, and it decides by itself what such a set is worth.
  static std::shared_ptr<ProtocolDHTRecordVerifier> SelfPublished(base::http::EndpointPolicy policy);

  base::Status VerifyDHTRecord(const base::Context& ctx, const DHTRecord& record, MeshTime now) const override;

  bool hasGroupRelayAuthority() const { return authority_ != nullptr; }

 private:
  RouteValidationOptions validation_;
  std::shared_ptr<GroupRelayAuthorityResolver> authority_;
  bool selfPublished_ = false;
  std::shared_ptr<VerificationHostCache> hosts_;
};

// The first disagreement between a received envelope and the one rebuilt
// from its payload.
base::Status VerifyDHTRecordMetadata(const DHTRecord& received, const DHTRecord& rebuilt);

}  // namespace qel::mesh::dht
