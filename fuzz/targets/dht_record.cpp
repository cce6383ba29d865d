// DHT records: the envelope every record travels and is stored in, checked
// and verified the way a relay verifies what peers store at it, and the
// signed records inside it (user relay routes, group delivery routes, group
// relay sets and their lease states). The first byte picks the record
// (modulo 5); a lease state is checked against the relay set on the first
// line. The fixture key 0 is every group's owner.

#include "qel/mesh/dht/dht_record.hpp"
#include "fuzz/fuzz_support.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/record_verifier.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::dht;

class FixtureOwner final : public GroupRelayAuthorityResolver {
 public:
  base::Result<std::string> ResolveGroupRelayOwner(const base::Context&, const GroupRelaySetRecord&) override {
    return fuzz::FixturePublicKey();
  }
};

RouteValidationOptions options() {
  RouteValidationOptions o;
  o.now = fuzz::Now();
  o.endpointPolicy = fuzz::Policy();
  return o;
}

const ProtocolDHTRecordVerifier& verifier() {
  static const ProtocolDHTRecordVerifier v(fuzz::Policy(), std::make_shared<FixtureOwner>());
  return v;
}

// What this relay would publish, it accepts from a peer.
void VerifyOwn(const base::Result<DHTRecord>& prepared) {
  if (!prepared) return;
  auto ctx = base::Context::Background();
  auto verified = verifier().VerifyDHTRecord(ctx, *prepared, fuzz::Now());
  QEL_FUZZ_ASSERT(verified.has_value(), verified ? "" : verified.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  fuzz::Fields f(body);
  auto ctx = base::Context::Background();
  const std::string& owner = fuzz::FixturePublicKey();

  switch (data[0] % 5) {
    case 0: {
      DHTRecord record;
      if (!fuzz::DecodeStrict(body, record)) break;
      fuzz::Note("validate record", ValidateDHTRecord(record));
      if (!fuzz::Note("verify record", verifier().VerifyDHTRecord(ctx, record, fuzz::Now()))) break;
      // A verified record merged with itself stays as it is.
      auto merged = MergeDHTRecordLeaseMetadata(record, record);
      QEL_FUZZ_ASSERT(merged && !merged->second, record.key);
      break;
    }
    case 1: {
      UserRelayRouteRecord route;
      if (!fuzz::DecodeStrict(body, route)) break;
      VerifyOwn(PrepareUserRelayRoute(ctx, route, options()));
      break;
    }
    case 2: {
      GroupDeliveryRouteRecord route;
      if (!fuzz::DecodeStrict(body, route)) break;
      fuzz::Note("validate delivery route", ValidateGroupDeliveryRoute(ctx, route, options()));
      (void)GroupDeliveryRouteKey(route.ownerPub);
      VerifyOwn(PrepareGroupDeliveryRoute(ctx, route, options()));
      break;
    }
    case 3: {
      GroupRelaySetRecord set;
      if (!fuzz::DecodeStrict(body, set)) break;
      fuzz::Note("validate relay set", ValidateGroupRelaySet(ctx, owner, set, options()));
      (void)GroupRelaySetKey(set.groupId);
      (void)GroupRelaySetHash(set);
      VerifyOwn(PrepareGroupRelaySetWithLeaseState(ctx, std::nullopt, owner, set, options()));
      break;
    }
    default: {
      GroupRelaySetRecord set;
      GroupRelayLeaseState state;
      if (!fuzz::DecodeStrict(f.at(0), set) || !fuzz::DecodeStrict(f.rest(1), state)) break;
      (void)GroupRelayLeaseStateHash(state);
      fuzz::Note("validate lease state", ValidateGroupRelayLeaseState(ctx, state, owner, set, options()));
      if (auto merged = MergeGroupRelayLeaseStates(state, state)) (void)NewGroupRelayLeaseState(state.proofs);
      VerifyOwn(PrepareGroupRelaySetWithLeaseState(ctx, state, owner, set, options()));
      break;
    }
  }
  return 0;
}
