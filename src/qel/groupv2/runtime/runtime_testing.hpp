#pragma once

// Test helpers of the Group V2 runtime and routes (included by tests only).

#include <stdexcept>
#include <string>
#include <vector>

#include "qel/groupv2/runtime/group_v2_runtime.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::groupv2::runtimetest {

// A group delivery route of `owner` naming one Inbox at https://<host>,
// issued at kNow for an hour.
inline mesh::dht::GroupDeliveryRouteRecord DeliveryRoute(const unsea::SigningIdentity& owner, uint64_t epoch,
                                                         const unsea::SigningIdentity& inbox,
                                                         std::string host = "inbox.example.com") {
  using namespace mesh::dht::dhttest;
  mesh::dht::GroupDeliveryRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = epoch;
  r.inboxes = std::vector<mesh::dht::UserRelayMailbox>{Mailbox(inbox, host, kNow + kHour)};
  r.issuedAt = kNow;
  r.expiresAt = kNow + kHour;
  r.signature =
      owner.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r))
          .value();
  return r;
}

// The Inbox key-encryption key and the delivery machinery's neighbours of a
// relay wired for mesh delivery, over clients that these tests never reach.
inline void WireDelivery(GroupV2Runtime::Options& o, std::shared_ptr<base::pg::Pool> db,
                         const base::http::EndpointPolicy& policy) {
  auto must = [](auto r) {
    if (!r) throw std::runtime_error(r.error().Text());
    return std::move(*r);
  };
  o.transportKEK = DeriveGroupTransportKEK("", "runtime-test-secret");
  mesh::transport::DirectClientOptions direct;
  direct.endpointPolicy = policy;
  const auto self = must(unsea::SigningIdentity::Create(o.serverPub, o.serverPriv));
  direct.localAdvertisement = [ad = mesh::dht::dhttest::SignedAd(self, "relay.example.com")] { return ad; };
  o.wiring.direct = must(mesh::transport::DirectClient::Create(self, direct));
  o.wiring.catalog = must(mesh::CatalogStore::Create(db, o.clock));
  o.wiring.outbox = must(mesh::outbox::SQLOutboxRepository::Create(db));
  o.wiring.advertisementPolicy = policy;
}

}  // namespace qel::groupv2::runtimetest
